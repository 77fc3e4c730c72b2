// Adding a LIF (or updating the one of that name in place), its address
// set and delete, and the connected route of its subnet. Every step of an
// add that fails undoes the steps before it.
#include "gnr_int.h"
#include "gnr_ipv6.h"
#include "gnr_rtm.h"

namespace {

// "%u.%u.%u.%u" of an address in network order.
#define GNR_IPF "%u.%u.%u.%u"
#define GNR_IPA(a)                                                                                    \
  reinterpret_cast<const uint8_t*>(&(a))[0], reinterpret_cast<const uint8_t*>(&(a))[1],             \
      reinterpret_cast<const uint8_t*>(&(a))[2], reinterpret_cast<const uint8_t*>(&(a))[3]

// What GnrLifLockInstance took beyond the instance lock.
void UnlockOuter() {
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
}

bool OverlayWithRef(const GnrLif* lif) { return lif->type == kLifTypeOverlay && !(lif->flags & kLifLink); }

struct AddArgs {
  const char* name;
  const char* switchId;
  uint32_t addr, mask, type, lifId, diAddr, flags, mcastAddr, urpfMode;
  const uint8_t* mac;
};

// Another LIF of the instance on the same subnet.
GnrLif* SameSubnet(GnrInstance* inst, uint32_t addr, uint32_t mask) {
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next) {
    auto* o = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink));
    if (!(o->flags & kLifDetaching) && o->addr != 0 && o->mask != 0 && (o->addr & o->mask) == (addr & mask))
      return o;
  }
  return nullptr;
}

void SetDesignated(GnrInstance* inst, GnrLif* lif) {
  uint32_t cp = GnrCpIpAddressGet(inst);
  lif->designated = lif->diAddr != 0 && lif->diAddr == cp;
  if (lif->designated)
    GnrAddDiLifToList(lif, lif->conn);
  else
    GnrRemoveDiLifFromList(lif);
}

// The add's undo, with the three locks held; the LIF is freed by the
// caller once they are released.
void UndoAdd(GnrInstance* inst, GnrLif* lif, bool hashed) {
  if (hashed) {
    BridgeUnParingWithGnrLif(lif);
    GnrRemoveLifFromHash(lif);
  }
  GnrRemoveDiLifFromList(lif);
  GnrRtmRemoveLifFromHash(lif);
  inst->lifCount.fetch_sub(1);
  lif->conn->lifCount.fetch_sub(1);
  GnrRemoveLifFromGnrInstance(lif);
  if (OverlayWithRef(lif)) lif->conn->overlayLifCount.fetch_sub(1);
  GnrDeleteLifAssociatedRoutesLocked(inst, lif);
  GnrDeleteLifAssociatedRoutesLockedv6(inst, lif);
}

HXK_ReturnStatus UpdateDuplicateLocked(GnrInstance* inst, GnrLif* lif, const AddArgs& a) {
  GnrCountCp(inst, kCpLifDup);
  if (lif->lifId != a.lifId || lif->type != a.type) return HXK_EXISTS;
  HXK_ReturnStatus queued = HXK_OK;
  if (lif->type == kLifTypeOverlay) {
    bool changed = false;
    if ((lif->flags ^ a.flags) & kLifOverlayCP) {
      lif->flags = (lif->flags & ~kLifOverlayCP) | (a.flags & kLifOverlayCP);
      GNR_LIF_LOG(1, lif, "Updated CPEnabled. new value=%d", static_cast<int>(lif->flags & kLifOverlayCP));
      changed = true;
    }
    if (lif->mcastAddr != a.mcastAddr) {
      lif->mcastAddr = a.mcastAddr;
      GNR_LIF_LOG(1, lif, "Updated vxlanMulticastIp " GNR_IPF, GNR_IPA(a.mcastAddr));
      changed = true;
    }
    if (changed && (lif->flags & (kLifOverlayRef | kLifRefPending)) && !(lif->flags & kLifLink) &&
        (queued = GnrConnCtrlEnqueue(lif->conn, kOpUpdateVxlan, lif)) != HXK_OK)
      GNR_LIF_LOG(2, lif, "Cannot add Vxlan parameters Update action to Control Queue:  status: %s",
                  hxk_StatusToString(queued));
    if ((lif->flags ^ a.flags) & kLifMcastRouting) {
      HXK_ReturnStatus st =
          GnrConnCtrlEnqueue(lif->conn, (a.flags & kLifMcastRouting) ? kOpMcastEnable : kOpMcastDisable, lif);
      if (queued == HXK_OK) queued = st;
    }
  }
  std::memcpy(lif->mac, a.mac, 6);
  if (lif->urpfMode != a.urpfMode) {
    GNR_LIF_LOG(1, lif, "Updating urpf_mode from %d to %d", static_cast<int>(lif->urpfMode),
                static_cast<int>(a.urpfMode));
    lif->urpfMode = a.urpfMode;
  }
  if (!(lif->flags & kLifBridge) && (lif->addr != a.addr || lif->mask != a.mask)) {
    if (lif->addr != 0) GnrLifIpSetLocked(inst, lif, kLifIpDel, lif->addr, lif->mask);
    if (a.addr != 0) GnrLifIpSetLocked(inst, lif, kLifIpAdd, a.addr, a.mask);
  }
  if (lif->type == kLifTypeVlan && !(lif->flags & kLifSedimented)) {
    bool was = lif->designated;
    lif->diAddr = a.diAddr;
    SetDesignated(inst, lif);
    if (lif->designated && !was) GnrSendGARPRequest(lif->conn->portId, lif, 0, 0);
  }
  if (inst->flags & kInstLifSoftFlush) lif->state &= ~kLifStateSoftFlush;
  if (queued != HXK_OK) return queued;
  return HXK_EXISTS;
}

// Steps of a new LIF up to its linking; null with *st set when refused.
GnrLif* MakeLif(GnrInstance* inst, const AddArgs& a, HXK_ReturnStatus* st) {
  *st = HXK_OK;
  if (a.addr != 0 && a.mask != 0) {
    if (GnrLif* dup = SameSubnet(inst, a.addr, a.mask)) {
      GNR_LIF_LOG(2, dup, "Duplicate Subnet with Lif Ip " GNR_IPF "/" GNR_IPF, GNR_IPA(dup->addr), GNR_IPA(dup->mask));
      GnrCountCp(inst, kCpLifDup);
      *st = HXK_EADDRINUSE;
      return nullptr;
    }
  }
  if (numVniLifHashEntries >= kMaxVniLifHashEntries) {
    GNR_LOG(2, "SYS:[I:0x%x,L:%s]: Error: Already at max LIF limit at the host", inst->id, a.name);
    GnrCountCp(inst, kCpLifAddErr);
    gnrConfigRealizationGlobalState.lifLimit = 1;
    return nullptr;
  }
  GnrLif* lif = GnrAllocLif(a.name, a.lifId, a.type);
  if (lif == nullptr) {
    GNR_LOG(2, "SYS:[I:0x%x,L:%s]: Error: Unable to allocate Lif", inst->id, a.name);
    return nullptr;
  }
  lif->addr = a.addr;
  lif->mask = a.mask;
  lif->flags = a.flags;
  lif->urpfMode = a.urpfMode;
  if ((a.flags & kLifSedimented) && inst->edgeActive != 1) lif->state &= ~kLifStateEnabled;
  lif->inst = inst;
  GnrConnection* conn = GnrFindConnectionInfoByMarrowId(a.switchId);
  if (conn == nullptr || !GnrLifOnSameMARROW(inst, conn)) {
    if (conn == nullptr)
      GNR_LOG(2, "[I:0x%x,L:%s]: Error: Unable to find the GNR connection for marrow Id :%s \n", inst->id, a.name,
              a.switchId);
    else
      GNR_LOG(2, "[I:0x%x,L:%s]: Error: MARROW %s is not same as other LIFs'\n", inst->id, a.name, a.switchId);
    GnrCountCp(inst, kCpLifGenericErr);
    GnrFreeLif(lif);
    *st = HXK_FAILURE;
    return nullptr;
  }
  lif->conn = conn;
  std::memcpy(lif->mac, a.mac, 6);
  return lif;
}

// Hash slot or segment check; false with *st set when the LIF goes.
bool HashLif(GnrInstance* inst, GnrLif* lif, bool* hashed, HXK_ReturnStatus* st) {
  *hashed = false;
  if ((lif->state & kLifStateEnabled) && (lif->flags & kLifRouting)) {
    if ((*st = GnrAddLifToHash(lif)) != HXK_OK) {
      GNR_LIF_LOG(2, lif, "Failed to Add lif hash entry status: %s", hxk_StatusToString(*st));
      GnrCountCp(inst, kCpLifAddErr);
      return false;
    }
    *hashed = true;
    BridgeParingWithGnrLif(lif);
  } else if (!(lif->flags & kLifLink) && GnrLifInHash(lif->lifId, lif->type, kVniSlotRouter)) {
    GNR_LIF_LOG(2, lif, "Lif hash entry already exists");
    GnrCountCp(inst, kCpLifAddErr);
    *st = HXK_OK;
    return false;
  }
  return true;
}

// Links the LIF into its instance and connection.
void LinkLif(GnrInstance* inst, GnrLif* lif, const AddArgs& a) {
  lif->diAddr = a.type == kLifTypeVlan ? a.diAddr : 0;
  SetDesignated(inst, lif);
  lif->conn->lifCount.fetch_add(1);
  const bool first = inst->lifCount.fetch_add(1) == 0;
  GnrAddLifToGnrInstance(lif, inst);
  // The saved neighbours name their LIF: the new build finds it here.
  if (isLiveUpgrade) GnrRtmAddLifToHash(lif);
  if (inst->type == kInstTypeLocal && first) GnrConnCtrlEnqueue(lif->conn, kOpPmacRefresh, nullptr);
  if (lif->type != kLifTypeOverlay) return;
  lif->mcastAddr = a.mcastAddr;
  lif->flags |= kLifOverlayCP;
  if (lif->flags & kLifLink) {
    lif->flags |= kLifOverlayRef;
  } else {
    lif->flags &= ~(kLifOverlayRef | kLifStaticRef);
    if (lif->conn->overlayLifCount.fetch_add(1) == 0) GnrConnCtrlEnqueue(lif->conn, kOpTrunkCreate, nullptr);
  }
}

// The interface entry, the connected route, the announcement and the
// queued overlay work of a linked LIF.
HXK_ReturnStatus FinishLif(GnrInstance* inst, GnrLif* lif) {
  HXK_ReturnStatus st;
  bool announce = false;
  if (lif->addr != 0 && lif->mask != 0) {
    GnrWriteLock(lif->arpLock);
    st = GnrArpAddEntry(lif, lif->addr, lif->mac, kArpInterface);
    GnrWriteUnlock(lif->arpLock);
    if (st != HXK_OK) {
      GNR_LIF_LOG(2, lif, "Failed to create permanent ARP for LIF status: %s", hxk_StatusToString(st));
      GnrCountCp(inst, kCpLifAddErr);
      return st;
    }
    announce = GnrLifAddConnectedRoute(inst, lif, lif->addr, lif->mask) == HXK_OK && !(lif->flags & kLifLink);
  }
  if (inst->fibQueryPending) {
    inst->fibQueryPending = 0;
    GnrCpFibQuery(inst);
  }
  if (announce && lif->designated)
    GnrSendGARPRequest(lif->conn->portId, lif, 0, 0);
  else
    lif->garpOwed = announce;
  if (OverlayWithRef(lif) && (st = GnrConnCtrlEnqueue(lif->conn, kOpRefLif, lif)) != HXK_OK) {
    GNR_LOG(1, "[0x%x]: Failed to enqueue request for static ref for LIF %s (0x%x)", inst->id, lif->name, st);
    return st;
  }
  if ((lif->flags & kLifMcastRouting) && (st = GnrConnCtrlEnqueue(lif->conn, kOpMcastEnable, lif)) != HXK_OK) {
    GNR_LIF_LOG(2, lif, "Cannot add Mcast Routing Enable to Control Queue status: %s", hxk_StatusToString(st));
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus AddLocked(GnrInstance* inst, const AddArgs& a, GnrLif** undone) {
  if (GnrLif* lif = GnrGetLifByName(a.name, inst)) return UpdateDuplicateLocked(inst, lif, a);
  HXK_ReturnStatus st;
  GnrLif* lif = MakeLif(inst, a, &st);
  if (lif == nullptr) return st;
  bool hashed = false;
  if (!HashLif(inst, lif, &hashed, &st)) {
    *undone = lif;
    return st;
  }
  LinkLif(inst, lif, a);
  if ((st = FinishLif(inst, lif)) != HXK_OK) {
    UndoAdd(inst, lif, hashed);
    *undone = lif;
    return st;
  }
  GnrCountCp(inst, kCpLifAdd);
  const uint8_t* m = lif->mac;
  GNR_LIF_LOG(1, lif, "Added LIF, flags=0x%x,  ip=" GNR_IPF "/" GNR_IPF, lif->flags, GNR_IPA(lif->addr),
              GNR_IPA(lif->mask));
  GNR_LIF_LOG(1, lif, "mac=%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx, mcastIp=" GNR_IPF ", zvPortID=0x%x", m[0], m[1],
              m[2], m[3], m[4], m[5], GNR_IPA(lif->mcastAddr), lif->conn->portId);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus GnrAddLif(const char* name, uint32_t instId, const char* switchId, uint32_t addr, uint32_t mask,
                           uint32_t type, uint32_t lifId, uint32_t diAddr, uint32_t flags, uint32_t mcastAddr,
                           const uint8_t* mac, uint32_t urpfMode) {
  GnrInstance* inst = GnrLifLockInstance(instId);
  if (inst == nullptr) return HXK_NOT_FOUND;
  AddArgs a{name, switchId, addr, mask, type, lifId, diAddr, flags, mcastAddr, urpfMode, mac};
  GnrLif* undone = nullptr;
  HXK_ReturnStatus st = AddLocked(inst, a, &undone);
  GnrLif* added = st == HXK_OK ? GnrGetLifByName(name, inst) : nullptr;
  // Read before the unlock: the connection's queue changes the flags as
  // soon as it runs the LIF's operations.
  const bool linked = added != nullptr && (added->flags & kLifLink) && added->addr != 0;
  GnrWriteUnlock(inst->lock);
  if (linked && GnrSetupLifLink(added->lifId, added->type, 1) != HXK_OK) {
    GnrWriteLock(inst->lock);
    UndoAdd(inst, added, (added->flags & kLifRouting) && (added->state & kLifStateEnabled));
    GnrWriteUnlock(inst->lock);
    undone = added;
    st = HXK_FAILURE;
  }
  UnlockOuter();
  if (undone != nullptr) GnrFreeLif(undone);
  return st;
}

HXK_ReturnStatus GnrLifAddConnectedRoute(GnrInstance* inst, GnrLif* lif, uint32_t addr, uint32_t mask) {
  uint32_t len = GnrMaskToLen(mask);
  GNR_LOG(1, "Adding Connected Route: " GNR_IPF, GNR_IPA(addr));
  const uint32_t nameLen = static_cast<uint32_t>(strnlen(lif->name, GNR_NAME_LEN));
  GnrRouteEntry* rt = GnrRouteLookup(addr & mask, len, inst->routeTable);
  if (rt != nullptr) {
    if (rt->prefixLen == len && (rt->flags & kRtGateway)) {
      GNR_LOGST(2, HXK_EXISTS, "Conflicting static route deleted, IP: " GNR_IPF " prefix: 0x%08x status: %s",
                GNR_IPA(addr), mask, hxk_StatusToString(HXK_EXISTS));
      GnrUpdateRouteLocked(inst, nullptr, kRouteOpDelete, kRtGateway, addr, mask, 0, lif->name, nameLen, nullptr,
                           nullptr);
    }
  }
  return GnrUpdateRouteLocked(inst, nullptr, kRouteOpAdd, kRtConnected | kRtInterface, addr, mask, 0, lif->name,
                              nameLen, nullptr, nullptr);
}

HXK_ReturnStatus GnrLifIpSetLocked(GnrInstance* inst, GnrLif* lif, uint8_t op, uint32_t addr, uint32_t mask) {
  if (op == kLifIpAdd) {
    if (addr == 0 || mask == 0) {
      GNR_LIF_LOG(1, lif, "Rejected Setting invalid IP/mask combination: " GNR_IPF "/" GNR_IPF, GNR_IPA(addr),
                  GNR_IPA(mask));
      return HXK_BAD_PARAM;
    }
    lif->flags = (lif->flags & ~kLifEmpty) | kLifRouting;
    GnrWriteLock(lif->arpLock);
    HXK_ReturnStatus st = GnrArpAddEntry(lif, addr, lif->mac, kArpInterface);
    GnrWriteUnlock(lif->arpLock);
    if (st != HXK_OK) {
      lif->flags = (lif->flags & ~kLifRouting) | kLifEmpty;
      GNR_LIF_LOG(1, lif, "Failed to add Interface ARP for IP: " GNR_IPF, GNR_IPA(addr));
      return st;
    }
    BridgeParingWithGnrLif(lif);
    if ((st = GnrLifAddConnectedRoute(inst, lif, addr, mask)) != HXK_OK) {
      GnrWriteLock(lif->arpLock);
      GnrArpLookup(lif, kArpLookupDelete, addr);
      GnrWriteUnlock(lif->arpLock);
      BridgeUnParingWithGnrLif(lif);
      lif->flags = (lif->flags & ~kLifRouting) | kLifEmpty;
      return st;
    }
    lif->addr = addr;
    lif->mask = mask;
    if (lif->type == kLifTypeVlan) GnrSendGARPRequest(lif->conn->portId, lif, 0, lif->designated ? 0 : 1);
    GnrCountCp(inst, kCpLifIpAdd);
  } else if (op == kLifIpDel) {
    if (!(lif->flags & kLifRouting)) return HXK_NOT_FOUND;
    if (lif->addr != 0 && lif->mask != 0 && mask != lif->mask) {
      GNR_LIF_LOG(1, lif, "Lif has a different IP set currently: " GNR_IPF "/" GNR_IPF, GNR_IPA(lif->addr),
                  GNR_IPA(lif->mask));
      return HXK_FAILURE;
    }
    BridgeUnParingWithGnrLif(lif);
    // IPv6 addresses keep the LIF routing.
    if (!GnrLifHasIpv6(lif)) lif->flags = (lif->flags & ~kLifRouting) | kLifEmpty;
    lif->addr = lif->mask = 0;
    GnrDeleteLifAssociatedRoutesLocked(inst, lif);
    GnrArpTableDestroyTable(lif, &lif->arp, 0);
    GnrCountCp(inst, kCpLifIpDel);
  } else {
    hxk_Panic("Failed at %s:%d -- NOT REACHED", "datapath/qev/modules/gnrb/gnr_lif", __LINE__);
  }
  if (OverlayWithRef(lif)) {
    GnrLifIpOp rec{};
    rec.lif = lif;
    std::memcpy(rec.addr, &addr, sizeof addr);
    rec.family = kArpFamilyV4;
    rec.op = op;
    HXK_ReturnStatus st = GnrConnCtrlEnqueue(lif->conn, kOpLifIp, nullptr, &rec);
    if (st != HXK_OK) {
      GNR_LOG(1, "[0x%x]: Failed to enqueue request for deleting  static arp for LIF %s (0x%x)", inst->id, lif->name,
              st);
      return st;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus GnrLifIpSet(const char* name, uint32_t instId, uint8_t op, uint32_t addr, uint32_t mask) {
  GnrInstance* inst = GnrLifLockInstance(instId);
  if (inst == nullptr) return HXK_NOT_FOUND;
  GnrLif* lif = GnrGetLifByName(name, inst);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  uint32_t lifId = 0, type = 0, old = 0;
  bool link = false;
  if (lif != nullptr) {
    old = lif->addr;
    st = GnrLifIpSetLocked(inst, lif, op, addr, mask);
    lifId = lif->lifId;
    type = lif->type;
    link = (lif->flags & kLifLink) != 0;
    GNR_LIF_LOG(1, lif, "Lif op:'%s' with IP:" GNR_IPF "/" GNR_IPF ". Status: '%s'",
                op == kLifIpAdd ? "AddIP" : op == kLifIpDel ? "DelIP" : "Unknown", GNR_IPA(addr), GNR_IPA(mask),
                hxk_StatusToString(st));
  }
  GnrWriteUnlock(inst->lock);
  if (st == HXK_OK && link) {
    if (op == kLifIpAdd)
      GnrSetupLifLink(lifId, type, 1);
    else
      GnrUnsetLifLink(lifId, type, old);
  }
  UnlockOuter();
  return st;
}
