// LIF records: construction, the instance's LIF list, lookup by name, the
// reference count that frees them, removal with its detach, enable and
// disable, and the detach of every LIF when an instance or a connection
// goes. Adding and addresses are gnr_lif_add.
#include "gnr_int.h"
#include "gnr_ipv6.h"
#include "gnr_ipv6_ra.h"

namespace {

GnrLif* OfInstLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink));
}

bool OverlayWithRef(const GnrLif* lif) { return lif->type == kLifTypeOverlay && !(lif->flags & kLifLink); }
bool ConnDown(const GnrConnection* conn) { return conn == nullptr || (conn->flags & kConnBeingRemoved); }


// Detaches every LIF the filter picks; their policy-table references are
// handed back for the caller to drop outside the locks.
void DetachWhere(GnrInstance* inst, GnrConnection* only, ozn_ListLink* refs) {
  GnrLifLockForChange(inst);
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList;) {
    GnrLif* lif = OfInstLink(l);
    l = l->next;
    if ((only != nullptr && lif->conn != only) || (lif->flags & (kLifDetaching | kLifDetached))) continue;
    ozn_ListLink empty, old;
    ozn_ListInit(&empty);
    GnrLifPolicyTableRefSync(lif, &empty, &old);
    ozn_ListSplice(refs, &old);
    GnrLifDetach(inst, lif);
  }
  GnrLifUnlockForChange(inst);
}

// The neighbour tables and locks of a new LIF; false when one cannot be
// made, leaving what was made for UnmakeTables.
bool MakeTables(GnrLif* lif) {
  return GnrCreateLock(kRankLifArp, "gnrLifArpTable", "", &lif->arpLock) == HXK_OK &&
         GnrArpTableInit(lif) == HXK_OK &&
         GnrCreateLock(kRankLifArp, "gnrLifProxyArpTable", "", &lif->proxyLock) == HXK_OK &&
         GnrProxyArpTableInit(lif) == HXK_OK &&
         GnrCreateSPLock(kRankLifRef, "gnrLifRef", "", &lif->refLock) == HXK_OK;
}

void UnmakeTables(GnrLif* lif) {
  GNR_Free(lif->arp.bucket);
  GNR_Free(lif->arp6.bucket);
  lif->arp.bucket = lif->arp6.bucket = nullptr;
  GnrProxyArpTableDestroy(lif);
  GnrDestroyLock(&lif->arpLock);
  GnrDestroyLock(&lif->proxyLock);
  GnrDestroySPLock(&lif->refLock);
}

void DropRefs(ozn_ListLink* refs) {
  // The policy hash lock ranks below the instance lock.
  GnrLifUnrefPolicyTable(refs);
  GnrLifPolicyTableFreeRefList(refs);
}

}  // namespace

void GnrLifLockForChange(GnrInstance* inst) {
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  GnrWriteLock(inst->lock);
}

void GnrLifUnlockForChange(GnrInstance* inst) {
  GnrWriteUnlock(inst->lock);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
}

GnrInstance* GnrLifLockInstance(uint32_t instId) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(instId);
  if (inst != nullptr) GnrLifLockForChange(inst);
  GnrReadUnlock(gnrListLock);
  return inst;
}

GnrLif* GnrAllocLif(const char* name, uint32_t lifId, uint32_t type) {
  auto* lif = static_cast<GnrLif*>(GNR_Align(sizeof(GnrLif)));
  if (lif == nullptr) return nullptr;
  std::memset(static_cast<void*>(lif), 0, sizeof *lif);
  std::memcpy(lif->name, name, GNR_NAME_LEN);
  lif->type = type;
  lif->lifId = lifId;
  lif->state = kLifStateEnabled;
  lif->createdAt = GnrNowSec();
  ozn_ListInit(&lif->policyRefs);
  ozn_ListInit(&lif->v6Addrs);
  lif->arpLock = lif->proxyLock = lif->refLock = kNoLock;
  if (!MakeTables(lif)) {
    UnmakeTables(lif);
    GNR_Free(lif);
    return nullptr;
  }
  lif->refCount.store(1);
  return lif;
}

void GnrFreeLif(GnrLif* lif) {
  GnrLifRaCleanup(lif);
  GnrCleanupIpv6AddrInfo(lif);
  if (lif->arp.bucket != nullptr) GnrArpTableDestroy(lif, 1);
  if (lif->proxy.bucket != nullptr) GnrProxyArpTableClear(lif);
  UnmakeTables(lif);
  GNR_Free(lif->dhcpRelay);
  lif->dhcpRelay = nullptr;
  lif->inst = nullptr;
  lif->flags = (lif->flags & ~kLifDetaching) | kLifDetached;
  gnrLifPolicyDestroy(lif);
  GnrLifUnref(lif);
}

void GnrLifUnref(GnrLif* lif) {
  if (lif->refCount.fetch_sub(1) == 1) GNR_Free(lif);
}

GnrLif* GnrGetLifByName(const char* name, GnrInstance* inst) {
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next) {
    GnrLif* lif = OfInstLink(l);
    if (!(lif->flags & kLifDetaching) && strncmp(lif->name, name, GNR_NAME_LEN) == 0) return lif;
  }
  return nullptr;
}

void GnrLifForEach(GnrInstance* inst, GnrLifCB cb, void* arg) {
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList;) {
    GnrLif* lif = OfInstLink(l);
    l = l->next;
    if (!cb(lif, arg)) return;
  }
}

void GnrAddLifToGnrInstance(GnrLif* lif, GnrInstance* inst) {
  lif->inst = inst;
  ozn_ListAppend(&inst->lifList, &lif->instLink);
}

void GnrRemoveLifFromGnrInstance(GnrLif* lif) { ozn_ListUnlink(&lif->instLink); }

bool GnrLifOnSameMARROW(GnrInstance* inst, GnrConnection* conn) {
  return ozn_ListEmpty(&inst->lifList) || OfInstLink(inst->lifList.next)->conn == conn;
}

void GnrAddDiLifToList(GnrLif* lif, GnrConnection* conn) {
  if (!ozn_ListLinked(&lif->diLink)) ozn_ListAppend(&conn->diLifList, &lif->diLink);
}

void GnrRemoveDiLifFromList(GnrLif* lif) {
  if (ozn_ListLinked(&lif->diLink)) ozn_ListUnlink(&lif->diLink);
}

HXK_ReturnStatus GnrLifDetachCompleteAndFree(GnrLif* lif) {
  GnrInstance* inst = lif->inst;
  GnrConnection* conn = lif->conn;
  if (conn != nullptr) {
    conn->lifCount.fetch_sub(1);
    if (OverlayWithRef(lif) && conn->overlayLifCount.fetch_sub(1) == 1) {
      GNR_LOG(1, "Last LIF detached on marrow %s. Requesting vxlan trunk delete.", conn->switchName);
      if (!ConnDown(conn)) GnrConnCtrlEnqueue(conn, kOpTrunkDestroy, nullptr);
    }
  }
  if (inst->lifCount.fetch_sub(1) == 1 && inst->type == kInstTypeLocal && !ConnDown(conn))
    GnrConnCtrlEnqueue(conn, kOpPmacRefresh, nullptr);
  GnrRemoveLifFromGnrInstance(lif);
  GnrCountCp(inst, kCpLifDel);
  GNR_LIF_LOG(1, lif, "Detach complete");
  GnrFreeLif(lif);
  return HXK_OK;
}

HXK_ReturnStatus GnrLifDetach(GnrInstance* inst, GnrLif* lif) {
  if (lif->flags & (kLifDetaching | kLifDetached)) {
    GNR_LOG(2, "[0x%x:%s]: Already detached: lifFlags = 0x%x", inst->id, lif->name, lif->flags);
    return HXK_OK;
  }
  GnrRemoveDiLifFromList(lif);
  GnrMcastLifDetach(inst, lif);
  if (lif->flags & kLifRouting) {
    BridgeUnParingWithGnrLif(lif);
    GnrRemoveLifFromHash(lif);
  }
  GnrDeleteLifAssociatedRoutesLocked(inst, lif);
  GnrDeleteLifAssociatedRoutesLockedv6(inst, lif);
  GnrLifRaCleanup(lif);
  lif->flags |= kLifDetaching;
  GNR_Free(lif->dhcpRelay);
  lif->dhcpRelay = nullptr;
  lif->flags &= ~kLifDhcpRelay;
  GnrProxyArpTableClear(lif);
  GnrLifPolicyClear(lif);
  // The overlay's reference goes in the connection's dispatch world; where
  // that cannot take it, the detach completes here.
  if (OverlayWithRef(lif) && !ConnDown(lif->conn) && GnrConnCtrlEnqueue(lif->conn, kOpDetachLif, lif) == HXK_OK)
    return HXK_BUSY;
  return GnrLifDetachCompleteAndFree(lif);
}

HXK_ReturnStatus GnrRemoveLif(const char* name, uint32_t instId, uint32_t options) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(instId);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  GnrLifLockForChange(inst);
  GnrReadUnlock(gnrListLock);
  GnrLif* lif = GnrGetLifByName(name, inst);
  HXK_ReturnStatus st = HXK_OK;
  if (lif == nullptr)
    st = HXK_NOT_FOUND;
  else if ((options & kLifRemoveByDevice) && !(lif->flags & kLifLocal))
    st = HXK_BUSY;
  else if (!(options & kLifRemoveByDevice) && (lif->flags & kLifLocal))
    st = HXK_FAILURE;
  else if (lif->conn == nullptr) {
    GnrCountCp(inst, kCpLifGenericErr);
    st = HXK_FAILURE;
  }
  if (st != HXK_OK) {
    GnrCountCp(inst, kCpLifDelErr);
    GnrLifUnlockForChange(inst);
    return st;
  }
  ozn_ListLink empty, refs;
  ozn_ListInit(&empty);
  GnrLifPolicyTableRefSync(lif, &empty, &refs);
  const bool unlink = (lif->flags & kLifLink) && lif->addr != 0;
  const uint32_t lifId = lif->lifId, type = lif->type, addr = lif->addr, id = inst->id;
  char lifName[GNR_NAME_LEN + 1] = {};
  std::memcpy(lifName, lif->name, GNR_NAME_LEN);
  // The port stops receiving the groups of the LIF's IPv6 addresses that no
  // other LIF of the connection uses.
  GnrPortFilterMacs macs{};
  GnrReleaseIpv6Groups(lif);
  GnrCollectPortFilter(lif, &macs);
  st = GnrLifDetach(inst, lif);
  GnrWriteUnlock(inst->lock);
  if (unlink) GnrUnsetLifLink(lifId, type, addr);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  GnrApplyPortFilter(&macs);
  DropRefs(&refs);
  if (st == HXK_OK)
    GNR_LOG(1, "LIF: [I:0x%x,L:%s,LI:%u]: Successfully Deleted", id, lifName, lifId);
  else if (st == HXK_BUSY)
    GNR_LOG(1, "LIF: [I:0x%x,L:%s,LI:%u]: Delaying Deletion", id, lifName, lifId);
  if (st == HXK_BUSY) return HXK_OK;
  return st;
}

HXK_ReturnStatus GnrEnableLif(GnrLif* lif, GnrInstance* inst) {
  GnrLifLockForChange(inst);
  HXK_ReturnStatus st = HXK_OK;
  if (!(lif->state & kLifStateEnabled) && !(lif->flags & (kLifDetaching | kLifDetached))) {
    lif->state |= kLifStateEnabled;
    GnrCountCp(inst, kCpLifStatus);
    // As at add, only a LIF with an address is found by its segment.
    if ((lif->flags & kLifRouting) && (st = GnrAddLifToHash(lif)) != HXK_OK) lif->state &= ~kLifStateEnabled;
  }
  GnrLifUnlockForChange(inst);
  return st;
}

HXK_ReturnStatus GnrDisableLif(GnrLif* lif, GnrInstance* inst) {
  GnrLifLockForChange(inst);
  if ((lif->state & kLifStateEnabled) && !(lif->flags & (kLifDetaching | kLifDetached))) {
    lif->state &= ~kLifStateEnabled;
    GnrCountCp(inst, kCpLifStatus);
    if (lif->flags & kLifRouting) GnrRemoveLifFromHash(lif);
  }
  GnrLifUnlockForChange(inst);
  return HXK_OK;
}

HXK_ReturnStatus GnrStatusChangeLif(GnrInstance* inst, const char* name, uint8_t down) {
  GnrReadLock(inst->lock);
  GnrLif* lif = GnrGetLifByName(name, inst);
  if (lif != nullptr) GNR_LIF_LOG(1, lif, "Status Change: status = %s", down == 1 ? "DOWN" : "UP");
  const bool sedimented = lif != nullptr && (lif->flags & kLifSedimented);
  // Held across the change: a removal in between must not free it.
  if (sedimented) lif->refCount.fetch_add(1);
  GnrReadUnlock(inst->lock);
  if (lif == nullptr) return HXK_NOT_FOUND;
  if (!sedimented) return HXK_OK;
  HXK_ReturnStatus st = down == 1 ? GnrDisableLif(lif, inst) : GnrEnableLif(lif, inst);
  GnrLifUnref(lif);
  return st;
}

void GnrLifCleanUp(GnrInstance* inst) {
  ozn_ListLink refs;
  ozn_ListInit(&refs);
  DetachWhere(inst, nullptr, &refs);
  DropRefs(&refs);
}

void GnrLifCleanupMatchConnection(GnrInstance* inst, GnrConnection* conn) {
  ozn_ListLink refs;
  ozn_ListInit(&refs);
  DetachWhere(inst, conn, &refs);
  DropRefs(&refs);
}

HXK_ReturnStatus GnrLifProcessFlushInstance(GnrInstance* inst, uint8_t type) {
  GnrCountCp(inst, kCpFlushLif);
  if (type == 0) {
    GnrLifCleanUp(inst);
    GnrSetLifUpdate();
    return HXK_OK;
  }
  GnrWriteLock(inst->lock);
  inst->flags |= kInstLifSoftFlush;
  inst->sync->state = 1;
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next) {
    GnrLif* lif = OfInstLink(l);
    if (!(lif->flags & kLifLocal)) lif->state |= kLifStateSoftFlush;
    GnrProxyArpFlushTable(lif);
  }
  GnrWriteUnlock(inst->lock);
  return HXK_OK;
}

void GnrLifProcessSoftFlushComplete(GnrInstance* inst) {
  ozn_ListLink refs;
  ozn_ListInit(&refs);
  bool detached = false;
  GnrLifLockForChange(inst);
  inst->flags &= ~kInstLifSoftFlush;
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList;) {
    GnrLif* lif = OfInstLink(l);
    l = l->next;
    if (lif->flags & (kLifDetaching | kLifDetached)) continue;
    if (lif->state & kLifStateSoftFlush) {
      ozn_ListLink empty, old;
      ozn_ListInit(&empty);
      GnrLifPolicyTableRefSync(lif, &empty, &old);
      ozn_ListSplice(&refs, &old);
      GnrLifDetach(inst, lif);
      detached = true;
    } else if (lif->state & kLifStateProxySoftFlush) {
      GnrProxyArpProcessSoftFlushComplete(lif);
    }
  }
  GnrLifUnlockForChange(inst);
  if (detached) GnrCpGnrReport(inst, 0);
  DropRefs(&refs);
}

namespace {

void LogRelay(GnrLif* lif) {
  GnrDhcpRelayConfig* cfg = lif->dhcpRelay;
  GNR_LIF_LOG(1, lif, "DHCP relay config: lifFlags = 0x%x", lif->flags);
  for (uint32_t i = 0; cfg != nullptr && i < cfg->count; ++i) {
    const uint8_t* a = cfg->server[i].addr;
    if (cfg->server[i].family == kRelayV4) {
      cfg->families = cfg->families == kRelayFamiliesNone ? kRelayV4 : cfg->families == kRelayV6 ? kRelayBoth
                                                                                                  : cfg->families;
      GNR_LIF_LOG(1, lif, "Server[%d]: %u.%u.%u.%u", static_cast<int>(i), a[0], a[1], a[2], a[3]);
    } else {
      cfg->families = cfg->families == kRelayFamiliesNone ? kRelayV6 : cfg->families == kRelayV4 ? kRelayBoth
                                                                                                  : cfg->families;
      GNR_LIF_LOG(1, lif, "Serverv6[%d]: %04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", static_cast<int>(i),
                  a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9],
                  a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
    }
  }
}

}  // namespace

HXK_ReturnStatus GnrLifConfigDhcpRelay(const char* name, uint32_t instId, GnrDhcpRelayConfig* cfg) {
  if (cfg != nullptr && (cfg->count == 0 || cfg->count > kDhcpRelayMaxServers)) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(instId);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  GnrWriteLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  GnrLif* lif = GnrGetLifByName(name, inst);
  if (lif == nullptr) {
    GnrWriteUnlock(inst->lock);
    return HXK_NOT_FOUND;
  }
  GNR_Free(lif->dhcpRelay);
  lif->dhcpRelay = nullptr;
  lif->flags &= ~kLifDhcpRelay;
  if (cfg != nullptr) {
    cfg->families = kRelayFamiliesNone;
    lif->dhcpRelay = cfg;
    lif->flags |= kLifDhcpRelay;
  }
  LogRelay(lif);
  GnrWriteUnlock(inst->lock);
  return HXK_OK;
}
