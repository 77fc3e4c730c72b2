// A LIF's IPv6 addresses: each added address becomes two static neighbour
// entries of the router's own (the address and its solicited-node group,
// both with the LIF's MAC) and the routes that lead to them, so that the
// forwarding path finds packets for the router the way it finds any
// neighbour. A delete takes the LIF's whole IPv6 configuration.
#include <cstring>

#include "gnr_hxklink.h"
#include "gnr_ipv6.h"
#include "gnr_ipv6_ra.h"

namespace {

const uint8_t kSolicitedPrefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
constexpr uint32_t kGroupLen = 128;

#define IP6F "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x"
#define IP6A(a)                                                                                              \
  (a)[0] << 8 | (a)[1], (a)[2] << 8 | (a)[3], (a)[4] << 8 | (a)[5], (a)[6] << 8 | (a)[7], (a)[8] << 8 | (a)[9], \
      (a)[10] << 8 | (a)[11], (a)[12] << 8 | (a)[13], (a)[14] << 8 | (a)[15]

GnrIpv6AddrInfo* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrIpv6AddrInfo*>(reinterpret_cast<char*>(l) - offsetof(GnrIpv6AddrInfo, link));
}

bool Unspecified(const uint8_t* a) {
  static const uint8_t kZero[kIpv6AddrLen] = {};
  return std::memcmp(a, kZero, kIpv6AddrLen) == 0;
}

bool LinkLocal(const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

template <typename Pick>
GnrIpv6AddrInfo* Find(GnrLif* lif, Pick pick) {
  for (ozn_ListLink* l = lif->v6Addrs.next; l != &lif->v6Addrs; l = l->next)
    if (pick(OfLink(l))) return OfLink(l);
  return nullptr;
}

GnrIpv6AddrInfo* NewRecord(const uint8_t addr[kIpv6AddrLen], uint8_t len, uint8_t kind) {
  auto* r = static_cast<GnrIpv6AddrInfo*>(GNR_Alloc(sizeof(GnrIpv6AddrInfo)));
  if (r == nullptr) return nullptr;
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  std::memcpy(r->addr, addr, kIpv6AddrLen);
  r->prefixLen = len;
  r->kind = kind;
  return r;
}

uint32_t NameLen(const GnrLif* lif) { return static_cast<uint32_t>(strnlen(lif->name, GNR_NAME_LEN)); }

// The address's and its group's neighbour entries, under the ARP lock; a
// group another address made is shared. *madeGroup says whether it was made.
HXK_ReturnStatus AddOwnEntries(GnrLif* lif, const uint8_t key[16], const uint8_t group[16], bool* madeGroup) {
  GnrWriteLock(lif->arpLock);
  HXK_ReturnStatus st = GnrNdAddEntry(lif, key, lif->mac, kArpInterface);
  if (st != HXK_OK) {
    GnrWriteUnlock(lif->arpLock);
    GNR_LIF_LOG(1, lif, "Failed to add Interface ND for IP: " IP6F, IP6A(key));
    return st;
  }
  *madeGroup = GnrNdLookup(lif, 0, group) == nullptr;
  if (*madeGroup && (st = GnrNdAddEntry(lif, group, lif->mac, kArpInterface)) != HXK_OK) {
    GnrNdLookup(lif, kArpLookupDelete, key);
    GNR_LIF_LOG(1, lif, "Failed to add Interface ND for IPv6: " IP6F, IP6A(group));
  }
  GnrWriteUnlock(lif->arpLock);
  return st;
}

void DeleteOwnEntries(GnrLif* lif, const uint8_t key[16], const uint8_t group[16], bool madeGroup) {
  GnrWriteLock(lif->arpLock);
  GnrNdLookup(lif, kArpLookupDelete, key);
  if (madeGroup) GnrNdLookup(lif, kArpLookupDelete, group);
  GnrWriteUnlock(lif->arpLock);
}

// The routes to the address (its subnet, or the scoped address itself when
// link-local) and to its group; on failure neither stays.
HXK_ReturnStatus AddOwnRoutes(GnrInstance* inst, GnrLif* lif, const uint8_t addr[16], uint32_t len,
                              const uint8_t key[16], const uint8_t group[16]) {
  static const uint8_t kNoGw[kIpv6AddrLen] = {};
  const uint32_t own = kRtConnected | kRtInterface, scoped = own | kRtLinkScoped;
  const bool ll = LinkLocal(addr);
  HXK_ReturnStatus st = GnrUpdateRouteLockedv6(inst, kRouteOpAdd, ll ? scoped : own, ll ? key : addr,
                                               ll ? kGroupLen : len, kNoGw, lif->name, NameLen(lif));
  if (st != HXK_OK) return st;
  // A group two addresses share keeps its route: a connected add succeeds.
  if ((st = GnrUpdateRouteLockedv6(inst, kRouteOpAdd, scoped, group, kGroupLen, kNoGw, lif->name, NameLen(lif))) !=
      HXK_OK)
    GnrUpdateRouteLockedv6(inst, kRouteOpDelete, own, ll ? key : addr, ll ? kGroupLen : len, kNoGw, lif->name,
                           NameLen(lif));
  return st;
}

void PublishOnOverlay(GnrLif* lif, const uint8_t addr[16], uint8_t op) {
  if (lif->type != kLifTypeOverlay || (lif->flags & kLifLink) || lif->conn == nullptr) return;
  GnrLifIpOp rec{};
  rec.lif = lif;
  std::memcpy(rec.addr, addr, kIpv6AddrLen);
  rec.family = kArpFamilyV6;
  rec.op = op;
  if (GnrConnCtrlEnqueue(lif->conn, kOpLifIp, nullptr, &rec) != HXK_OK)
    GNR_LOG(1, "[0x%x]: Failed to enqueue request for %s static ND for LIF %s", lif->inst->id,
            op == kLifIpAdd ? "adding" : "deleting", lif->name);
}

HXK_ReturnStatus Add(GnrInstance* inst, GnrLif* lif, const uint8_t addr[16], uint32_t len) {
  if (len == 0 || len > 128 || Unspecified(addr) || addr[0] == 0xff) {
    GNR_LIF_LOG(1, lif, "Rejected Setting invalid IP/mask combination: " IP6F "/%d", IP6A(addr), static_cast<int>(len));
    return HXK_BAD_PARAM;
  }
  const bool ll = LinkLocal(addr);
  const uint8_t storedLen = static_cast<uint8_t>(ll ? kGroupLen : len);
  if (GnrIpv6AddrInfo* have = GnrGetIpv6Info(lif, addr)) return have->prefixLen == storedLen ? HXK_OK : HXK_EXISTS;
  uint8_t key[16], group[16], groupKey[16];
  GnrIpv6ScopeKey(addr, lif->lifId, key);
  GnrIpv6SolicitedNode(addr, group);
  GnrIpv6ScopeKey(group, lif->lifId, groupKey);
  const uint8_t kind = ll ? kV6LinkLocal : (lif->flags & kLifLink) ? kV6LinkLif : kV6Global;
  GnrIpv6AddrInfo* rec = NewRecord(addr, storedLen, kind);
  GnrIpv6AddrInfo* groupRec = NewRecord(group, 0, kV6Mcast);
  if (rec == nullptr || groupRec == nullptr) {
    GNR_Free(rec);
    GNR_Free(groupRec);
    return HXK_NO_MEMORY;
  }
  const uint32_t oldFlags = lif->flags;
  lif->flags = (lif->flags & ~kLifEmpty) | kLifRouting;
  bool madeGroup = false;
  HXK_ReturnStatus st = AddOwnEntries(lif, key, groupKey, &madeGroup);
  if (st == HXK_OK) {
    BridgeParingWithGnrLif(lif);
    if ((st = AddOwnRoutes(inst, lif, addr, len, key, groupKey)) != HXK_OK) {
      DeleteOwnEntries(lif, key, groupKey, madeGroup);
      BridgeUnParingWithGnrLif(lif);
    }
  }
  if (st != HXK_OK) {
    lif->flags = oldFlags;
    GNR_Free(rec);
    GNR_Free(groupRec);
    return st;
  }
  ozn_ListAppend(&lif->v6Addrs, &rec->link);
  ozn_ListAppend(&lif->v6Addrs, &groupRec->link);
  lif->v6State = lif->v6State == kLifV6Removed ? kLifV6Again : kLifV6Configured;
  GnrCountCp(inst, kCpLifIpAdd);
  PublishOnOverlay(lif, addr, kLifIpAdd);
  return HXK_OK;
}

HXK_ReturnStatus Delete(GnrInstance* inst, GnrLif* lif, const uint8_t addr[16], uint32_t len) {
  if (!(lif->flags & kLifRouting)) return HXK_NOT_FOUND;
  GnrIpv6AddrInfo* r = GnrGetIpv6Info(lif, addr);
  if (r == nullptr || (r->kind != kV6LinkLocal && r->prefixLen != len)) {
    GNR_LIF_LOG(1, lif, "Lif does not have requested IPv6 address" IP6F "/%d set. IPv6 Addr deletion failure.",
                IP6A(addr), static_cast<int>(len));
    return HXK_FAILURE;
  }
  BridgeUnParingWithGnrLif(lif);
  for (ozn_ListLink* l = lif->v6Addrs.next; l != &lif->v6Addrs; l = l->next)
    if (OfLink(l)->kind != kV6Mcast) PublishOnOverlay(lif, OfLink(l)->addr, kLifIpDel);
  lif->v6State = kLifV6Removed;
  GnrCleanupIpv6AddrInfo(lif);
  if (lif->addr == 0) lif->flags = (lif->flags & ~kLifRouting) | kLifEmpty;
  GnrDeleteLifAssociatedRoutesLockedv6(inst, lif);
  GnrArpTableDestroyTable(lif, &lif->arp6, 0);
  GnrCountCp(inst, kCpLifIpDel);
  return HXK_OK;
}

constexpr uint8_t kEntryFamilyV6 = 24;
constexpr uint32_t kEntryLen = 21;

// One address of a control-plane LIF update: {family, prefix length (big
// endian), 16 bytes}.
struct __attribute__((packed)) UpdateEntry {
  uint8_t family;
  uint8_t lenBe[4];
  uint8_t addr[kIpv6AddrLen];
};
static_assert(sizeof(UpdateEntry) == kEntryLen);

uint32_t LenOf(const UpdateEntry& e) {
  return static_cast<uint32_t>(e.lenBe[0]) << 24 | e.lenBe[1] << 16 | e.lenBe[2] << 8 | e.lenBe[3];
}

}  // namespace

void GnrIpv6SolicitedNode(const uint8_t addr[kIpv6AddrLen], uint8_t out[kIpv6AddrLen]) {
  std::memset(out, 0, kIpv6AddrLen);
  std::memcpy(out, kSolicitedPrefix, sizeof kSolicitedPrefix);
  std::memcpy(out + 13, addr + 13, 3);
}

GnrIpv6AddrInfo* GnrGetIpv6Info(GnrLif* lif, const uint8_t addr[kIpv6AddrLen]) {
  return Find(lif, [&](const GnrIpv6AddrInfo* r) {
    return r->kind != kV6Mcast && std::memcmp(r->addr, addr, kIpv6AddrLen) == 0;
  });
}

bool GnrIpv6McastAddrInfoMatch(const uint8_t addr[kIpv6AddrLen], GnrLif* lif) {
  return Find(lif, [&](const GnrIpv6AddrInfo* r) {
           return r->kind == kV6Mcast && std::memcmp(r->addr, addr, kIpv6AddrLen) == 0;
         }) != nullptr;
}

GnrIpv6AddrInfo* GnrIpv6FirstOf(GnrLif* lif, uint8_t kind) {
  return Find(lif, [&](const GnrIpv6AddrInfo* r) { return r->kind == kind; });
}

GnrIpv6AddrInfo* GnrIpv6SourceOf(GnrLif* lif) {
  return GnrIpv6FirstOf(lif, (lif->flags & kLifLink) ? kV6LinkLif : kV6Global);
}

bool GnrLifOfInstance(GnrInstance* inst, const GnrLif* lif) {
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next)
    if (reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink)) == lif)
      return !(lif->flags & (kLifDetaching | kLifDetached));
  return false;
}

bool GnrDadStatusForSlaac(GnrLif* lif) {
  return Find(lif, [](const GnrIpv6AddrInfo* r) { return r->kind == kV6Global && r->dadState == kDadAssigned; }) !=
         nullptr;
}

GnrIpv6AddrInfo* GnrGetAssignedConfInfo(GnrLif* lif) {
  const GnrDadConfig* dad = lif->inst != nullptr ? lif->inst->dad : nullptr;
  if (dad != nullptr && dad->mode == kDadModeStrict && !(lif->flags & kLifLink)) {
    for (uint8_t kind : {kV6Global, kV6LinkLocal})
      if (GnrIpv6AddrInfo* r = Find(lif, [&](const GnrIpv6AddrInfo* a) {
            return a->kind == kind && a->dadState == kDadAssigned;
          }))
        return r;
    return nullptr;
  }
  return Find(lif, [](const GnrIpv6AddrInfo* r) { return r->kind != kV6Mcast; });
}

HXK_ReturnStatus GnrLifIpSetLockedv6(GnrInstance* inst, GnrLif* lif, uint8_t op, const uint8_t addr[16],
                                     uint32_t prefixLen) {
  if (op == kLifIpAdd) return Add(inst, lif, addr, prefixLen);
  if (op == kLifIpDel) return Delete(inst, lif, addr, prefixLen);
  return HXK_BAD_PARAM;
}

void GnrCleanupIpv6AddrInfo(GnrLif* lif) {
  if (lif->v6Addrs.next == nullptr) return;
  while (!ozn_ListEmpty(&lif->v6Addrs)) {
    GnrIpv6AddrInfo* r = OfLink(lif->v6Addrs.next);
    ozn_ListUnlink(&r->link);
    if (r->kind == kV6Mcast) GnrCleanupIpv6McastFRP(lif, r->addr);
    GnrDadDestroyPeriodic(r);
    GNR_Free(r);
  }
}

void GnrReleaseIpv6Groups(GnrLif* lif) {
  if (lif->v6Addrs.next == nullptr) return;
  for (ozn_ListLink* l = lif->v6Addrs.next; l != &lif->v6Addrs;) {
    GnrIpv6AddrInfo* r = OfLink(l);
    l = l->next;
    if (r->kind != kV6Mcast) continue;
    ozn_ListUnlink(&r->link);
    GnrCleanupIpv6McastFRP(lif, r->addr);
    GNR_Free(r);
  }
}

HXK_ReturnStatus GnrLifIpSetv6(const char* name, uint32_t instId, uint8_t op, const uint8_t addr[16], uint32_t len) {
  GnrInstance* inst = GnrLifLockInstance(instId);
  if (inst == nullptr) return HXK_NOT_FOUND;
  GnrLif* lif = GnrGetLifByName(name, inst);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  GnrPortFilterMacs macs{};
  if (lif != nullptr) {
    st = GnrLifIpSetLockedv6(inst, lif, op, addr, len);
    GNR_LIF_LOG(1, lif, "Lif op:'%s' with IP:" IP6F "/%d. Status: '%s'",
                op == kLifIpAdd ? "AddIP" : op == kLifIpDel ? "DelIP" : "Unknown", IP6A(addr), static_cast<int>(len),
                hxk_StatusToString(st));
    if (st == HXK_OK && op == kLifIpAdd) {
      uint8_t group[16];
      GnrIpv6SolicitedNode(addr, group);
      GnrSetupIpv6McastFRP(lif, group);
    }
    // The port receives the groups' frames, and no longer a deleted one's.
    if (st == HXK_OK) GnrCollectPortFilter(lif, &macs);
  }
  GnrLifUnlockForChange(inst);
  GnrApplyPortFilter(&macs);
  return st;
}

void GnrUpdateLifv6(const char* name, uint32_t instId, const uint8_t* entries, uint32_t n, const uint8_t* profile) {
  GnrInstance* inst = GnrLifLockInstance(instId);
  if (inst == nullptr) return;
  GnrLif* lif = GnrGetLifByName(name, inst);
  auto entry = [&](uint32_t i) {
    UpdateEntry e;
    std::memcpy(&e, entries + i * kEntryLen, sizeof e);
    return e;
  };
  // An update without addresses takes the LIF's; one whose IPv6 addresses
  // the LIF has leaves them.
  bool same = lif != nullptr && (n != 0 || !GnrLifHasIpv6(lif));
  for (uint32_t i = 0; same && i < n; ++i)
    if (entry(i).family == kEntryFamilyV6) same = GnrGetIpv6Info(lif, entry(i).addr) != nullptr;
  GnrPortFilterMacs macs{};
  if (lif != nullptr && !same) {
    // Deleting any one address takes them all.
    if (GnrIpv6AddrInfo* first = Find(lif, [](const GnrIpv6AddrInfo* r) { return r->kind != kV6Mcast; })) {
      uint8_t addr[16];
      std::memcpy(addr, first->addr, sizeof addr);
      Delete(inst, lif, addr, first->prefixLen);
    }
    for (uint32_t i = 0; i < n; ++i) {
      const UpdateEntry e = entry(i);
      if (e.family != kEntryFamilyV6) continue;
      if (Add(inst, lif, e.addr, LenOf(e)) == HXK_OK) {
        uint8_t group[16];
        GnrIpv6SolicitedNode(e.addr, group);
        GnrSetupIpv6McastFRP(lif, group);
      }
    }
    GnrCollectPortFilter(lif, &macs);
    // Hosts hear of the new addresses, or of their end.
    GnrRaAdjustPeriodic(lif, n != 0 ? kRaInitial : kRaFinal);
  }
  if (lif != nullptr) GnrLifRaSetLockedv6(lif, profile);
  GnrLifUnlockForChange(inst);
  GnrApplyPortFilter(&macs);
}
