// The instances' IPv6 route tables: the add and delete rules with their
// refusals, interface, gateway and blackhole next hops, longest-prefix
// lookup and the flush. Every change of the tree takes the radix update
// lock, since all tables share the mask tree.
#include "gnr_ipv6.h"

#include <vector>

#include "gnr_hxklink.h"
#include "ozn_fc.h"
#include "ozn_hash_words.h"

namespace {

constexpr uint8_t kKeyLenv6 = 20;
constexpr uint8_t kNhRecordLen = 20, kNhFamilyV6 = 28;
constexpr uint32_t kFullLen = 128;
constexpr uint32_t kSlotVacated = 0xffffffffu;

GnrRouteKeyv6 KeyOf(const uint8_t addr[kIpv6AddrLen], uint32_t len) {
  GnrRouteKeyv6 k{kKeyLenv6, {0, 0, 0}, {}};
  for (uint32_t i = 0; i < kIpv6AddrLen; ++i) {
    const uint32_t bits = len >= 8 * (i + 1) ? 8 : (len > 8 * i ? len - 8 * i : 0);
    k.addr[i] = static_cast<uint8_t>(addr[i] & (0xff00u >> bits));
  }
  return k;
}

GnrRouteKeyv6 MaskOf(uint32_t len) {
  uint8_t ones[kIpv6AddrLen];
  std::memset(ones, 0xff, sizeof ones);
  return KeyOf(ones, len);
}

bool IsZero(const uint8_t a[kIpv6AddrLen]) {
  static const uint8_t zero[kIpv6AddrLen] = {};
  return std::memcmp(a, zero, kIpv6AddrLen) == 0;
}

void SetSlots(GnrRouteEntryv6* rt, uint32_t n) { rt->nhByte = static_cast<uint8_t>((n << 4) | (rt->nhByte & 0xf)); }

radix_node_head* Table(GnrInstance* inst) { return inst->routeTable6; }

GnrRouteEntryv6* Exact(GnrInstance* inst, const uint8_t prefix[kIpv6AddrLen], uint32_t len) {
  if (Table(inst) == nullptr) return nullptr;
  GnrRouteKeyv6 key = KeyOf(prefix, len), mask = MaskOf(len);
  GnrSpLock(gnrRadixTreeUpdateLock);
  radix_node* rn = rn_lookup(&key, len == kFullLen ? nullptr : &mask, Table(inst));
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  return rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : reinterpret_cast<GnrRouteEntryv6*>(rn);
}

void Changed(GnrInstance* inst) {
  inst->routeGen.fetch_add(1);
  FC_InvalidateFlows(1, inst->id);
}

void Unref(GnrRouteEntryv6* rt) {
  if (rt->refCount.fetch_sub(1) == 1) GNR_Free(rt);
}

// The last slot moves into the vacated one.
void DeleteSlot(GnrRouteEntryv6* rt, uint32_t i) {
  const uint32_t n = GnrRouteSlotsv6(rt);
  GnrNextHopv6* nh = rt->slot[i].nh;
  if (nh->refCount.fetch_sub(1) == 1) {
    GnrNextHopv6Uncache(nh);
    GNR_Free(nh);
  }
  rt->slot[i] = rt->slot[n - 1];
  rt->slot[n - 1] = {nullptr, 0, kSlotVacated};
  SetSlots(rt, n - 1);
}

void DeleteAllSlots(GnrRouteEntryv6* rt) {
  for (uint32_t i = GnrRouteSlotsv6(rt); i-- > 0;) DeleteSlot(rt, i);
}

int FindSlot(const GnrRouteEntryv6* rt, const uint8_t gw[kIpv6AddrLen], const GnrLif* lif) {
  for (uint32_t i = 0; i < GnrRouteSlotsv6(rt); ++i)
    if (std::memcmp(rt->slot[i].nh->address.addr, gw, kIpv6AddrLen) == 0 && (lif == nullptr || rt->slot[i].nh->lif == lif))
      return static_cast<int>(i);
  return -1;
}

// The egress LIF of a next hop: a gateway's connected route, or the named LIF.
HXK_ReturnStatus EgressOf(GnrInstance* inst, uint32_t flags, const uint8_t gw[kIpv6AddrLen], const char* name,
                          uint32_t nameLen, GnrLif** lif) {
  *lif = nullptr;
  if (flags & kRtGateway) {
    GnrRouteEntryv6* via = GnrRouteLookupv6(inst, gw, kFullLen);
    if (via == nullptr || !(via->flags & kRtConnected) || GnrRouteSlotsv6(via) == 0) return HXK_FAILURE;
    *lif = via->slot[0].nh->lif;
    return *lif != nullptr ? HXK_OK : HXK_FAILURE;
  }
  if (flags & kRtInterface) {
    if (name == nullptr || nameLen == 0 || nameLen >= GNR_NAME_LEN) return HXK_BAD_PARAM;
    char buf[GNR_NAME_LEN] = {};
    std::memcpy(buf, name, nameLen);
    *lif = GnrGetLifByName(buf, inst);
    return *lif != nullptr ? HXK_OK : HXK_NOT_FOUND;
  }
  return (flags & kRtBlackhole) ? HXK_OK : HXK_BAD_PARAM;
}

HXK_ReturnStatus AddNextHop(GnrInstance* inst, GnrRouteEntryv6* rt, uint32_t flags, const uint8_t gw[kIpv6AddrLen],
                            const char* name, uint32_t nameLen) {
  const uint32_t n = GnrRouteSlotsv6(rt);
  if (n == kEcmpSlots) return HXK_LIMIT_EXCEEDED;
  if ((flags & kRtGateway) && (rt->flags & kRtInterface)) return HXK_BAD_PARAM;
  if (!(flags & kRtGateway) && n != 0) return HXK_BAD_PARAM;
  GnrLif* lif = nullptr;
  HXK_ReturnStatus st = EgressOf(inst, flags, gw, name, nameLen, &lif);
  if (st != HXK_OK) return st;
  auto* nh = static_cast<GnrNextHopv6*>(GNR_Align(sizeof(GnrNextHopv6)));
  if (nh == nullptr) return HXK_NO_MEMORY;
  std::memset(static_cast<void*>(nh), 0, sizeof *nh);
  nh->lif = lif;
  nh->refCount.store(1);
  nh->address.len = kNhRecordLen;
  nh->address.family = kNhFamilyV6;
  if (flags & kRtGateway) std::memcpy(nh->address.addr, gw, kIpv6AddrLen);
  if (flags & kRtInterface) rt->flags |= kRtInterface;
  rt->slot[n] = {nh, GnrNowSec(), 0};
  SetSlots(rt, n + 1);
  if (n + 1 >= 2) rt->flags |= kRtEcmp;
  return HXK_OK;
}

// Takes the route out of the tree; the caller drops the table's reference.
void Remove(GnrInstance* inst, GnrRouteEntryv6* rt) {
  GnrRouteKeyv6 mask = MaskOf(rt->prefixLen);
  GnrSpLock(gnrRadixTreeUpdateLock);
  rn_delete(&rt->key, rt->prefixLen == kFullLen ? nullptr : &mask, Table(inst));
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  rt->flags |= kRtDeleted;
  DeleteAllSlots(rt);
  Changed(inst);
  inst->routeCount6--;
}

HXK_ReturnStatus AddToExisting(GnrInstance* inst, GnrRouteEntryv6* rt, uint32_t flags, const uint8_t gw[16],
                               const char* name, uint32_t nameLen, bool* replaced) {
  *replaced = false;
  if ((flags | rt->flags) & kRtBlackhole) {
    if (rt->flags & kRtConnected) {
      GnrCountCp(inst, kCpRouteAddErr);
      return HXK_EADDRINUSE;
    }
    if ((flags & rt->flags) & kRtBlackhole) {
      if (inst->flags & kInstRouteSoftFlush) {
        rt->slot[0].flags &= ~kSlotSoftFlush;
        return HXK_OK;
      }
      GnrCountCp(inst, kCpRouteDup);
      return HXK_EADDRINUSE;
    }
    Remove(inst, rt);
    Unref(rt);
    *replaced = true;
    return HXK_OK;
  }
  GnrLif* lif = nullptr;
  if ((flags & kRtInterface) && EgressOf(inst, flags, gw, name, nameLen, &lif) != HXK_OK) lif = nullptr;
  const int at = FindSlot(rt, gw, (flags & kRtInterface) ? lif : nullptr);
  if (at >= 0) {
    if (inst->flags & kInstRouteSoftFlush) {
      rt->slot[at].flags &= ~kSlotSoftFlush;
      return HXK_OK;
    }
    if (flags & kRtConnected) return HXK_OK;
    GnrCountCp(inst, kCpRouteDup);
    return HXK_EADDRINUSE;
  }
  HXK_ReturnStatus st = AddNextHop(inst, rt, flags, gw, name, nameLen);
  if (st == HXK_OK) {
    Changed(inst);
  } else {
    GnrCountCp(inst, kCpNhAddErr);
    inst->fibQueryPending = 1;
  }
  return st;
}

HXK_ReturnStatus Add(GnrInstance* inst, uint32_t flags, const uint8_t prefix[16], uint32_t len, const uint8_t gw[16],
                     const char* name, uint32_t nameLen) {
  if ((flags & kRtGateway) && IsZero(gw)) return HXK_BAD_PARAM;
  if (GnrRouteEntryv6* rt = Exact(inst, prefix, len)) {
    bool replaced = false;
    HXK_ReturnStatus st = AddToExisting(inst, rt, flags, gw, name, nameLen, &replaced);
    if (!replaced) return st;
  }
  GnrRouteEntryv6* cover = GnrRouteLookupv6(inst, prefix, kFullLen);
  if (cover != nullptr && (cover->flags & kRtConnected) && cover->prefixLen == len) {
    GnrCountCp(inst, kCpRouteAddErr);
    return HXK_EADDRINUSE;
  }
  auto* rt = static_cast<GnrRouteEntryv6*>(GNR_Align(sizeof(GnrRouteEntryv6)));
  if (rt == nullptr) {
    GnrCountCp(inst, kCpRouteAddErr);
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(rt), 0, sizeof *rt);
  rt->key = KeyOf(prefix, len);
  rt->prefixLen = static_cast<uint16_t>(len);
  rt->flags = flags | kRtUp;
  if (len == kFullLen) rt->flags |= kRtHost;
  HXK_ReturnStatus st = AddNextHop(inst, rt, flags, gw, name, nameLen);
  if (st != HXK_OK) {
    GnrCountCp(inst, kCpNhAddErr);
    inst->fibQueryPending = 1;
    GNR_Free(rt);
    return st;
  }
  GnrRouteKeyv6 mask = MaskOf(len);
  GnrSpLock(gnrRadixTreeUpdateLock);
  radix_node* rn = rn_addroute(&rt->key, len == kFullLen ? nullptr : &mask, Table(inst), rt->nodes);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  if (rn == nullptr) {
    GnrCountCp(inst, kCpRouteAddErr);
    DeleteAllSlots(rt);
    GNR_Free(rt);
    return HXK_FAILURE;
  }
  GnrCountCp(inst, kCpRouteAdd);
  rt->refCount.store(1);
  inst->routeCount6++;
  Changed(inst);
  return HXK_OK;
}

HXK_ReturnStatus Delete(GnrInstance* inst, uint32_t flags, const uint8_t prefix[16], uint32_t len,
                        const uint8_t gw[16]) {
  GnrRouteEntryv6* rt = Exact(inst, prefix, len);
  if (rt == nullptr) {
    GnrCountCp(inst, kCpRouteNotFound);
    return HXK_NOT_FOUND;
  }
  if (((rt->flags & kRtConnected) && !(flags & kRtConnected)) || ((flags & kRtStatic) && !(rt->flags & kRtStatic))) {
    GnrCountCp(inst, kCpRouteDelErr);
    return HXK_NOT_FOUND;
  }
  if (!(rt->flags & kRtInterface) && !IsZero(gw)) {
    const int at = FindSlot(rt, gw, nullptr);
    if (at < 0) {
      GnrCountCp(inst, kCpNhDelErr);
      return HXK_NOT_FOUND;
    }
    DeleteSlot(rt, static_cast<uint32_t>(at));
    Changed(inst);
    if (GnrRouteSlotsv6(rt) != 0) return HXK_OK;
  }
  GnrCountCp(inst, kCpRouteDel);
  Remove(inst, rt);
  Unref(rt);
  return HXK_OK;
}

struct LifRoutes {
  GnrLif* lif;
  std::vector<GnrRouteEntryv6*> empty;
};

// The LIF's slots go at once; a route left without slots is collected.
int CollectLif(radix_node* rn, void* arg) {
  auto* c = static_cast<LifRoutes*>(arg);
  auto* rt = reinterpret_cast<GnrRouteEntryv6*>(rn);
  const uint32_t had = GnrRouteSlotsv6(rt);
  for (uint32_t i = had; i-- > 0;)
    if (rt->slot[i].nh->lif == c->lif) DeleteSlot(rt, i);
  if (had != 0 && GnrRouteSlotsv6(rt) == 0) c->empty.push_back(rt);
  return 0;
}

int CollectAll(radix_node* rn, void* arg) {
  static_cast<std::vector<GnrRouteEntryv6*>*>(arg)->push_back(reinterpret_cast<GnrRouteEntryv6*>(rn));
  return 0;
}

}  // namespace

void GnrRouteUnrefv6(GnrRouteEntryv6* rt) { Unref(rt); }

void GnrNextHopv6Uncache(GnrNextHopv6* nh) { GnrArpEntryDropHeld(&nh->arp); }

void GnrNextHopv6Cache(GnrNextHopv6* nh, const uint8_t key[kIpv6AddrLen]) {
  GnrLif* out = nh->lif;
  auto usable = [](const GnrArpEntry* e) { return e != nullptr && (e->state & kArpValid) && !(e->state & kArpDeleted); };
  GnrReadLock(out->arpLock);
  const bool keep = usable(nh->arp);
  GnrReadUnlock(out->arpLock);
  if (keep) return;
  GnrWriteLock(out->arpLock);
  if (!usable(nh->arp)) {
    GnrNextHopv6Uncache(nh);
    GnrArpEntry* e = GnrNdLookup(out, 0, key);
    if (usable(e) && (e->flags & kArpFlagStaticMark) && !(e->flags & kArpFlagIface)) {
      e->refCount.fetch_add(1);
      out->refCount.fetch_add(1);
      nh->arp = e;
    }
  }
  GnrWriteUnlock(out->arpLock);
}

uint32_t GnrIpv6EcmpIndex(const uint8_t first[kIpv6AddrLen], const uint8_t second[kIpv6AddrLen], uint32_t n) {
  if (n <= 1) return 0;
  uint32_t w[8];
  std::memcpy(w, first, kIpv6AddrLen);
  std::memcpy(w + 4, second, kIpv6AddrLen);
  // Scaled rather than divided: the hash's top bits pick the slot.
  return static_cast<uint32_t>((static_cast<uint64_t>(ozn_HashWords(w, 8, 0)) * n) >> 32);
}

bool GnrIpv6IsScoped(const uint8_t a[kIpv6AddrLen]) {
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;
  uint32_t w[4];
  std::memcpy(w, a, sizeof w);
  return ntohl(w[0]) == 0xff020000u && w[1] == 0 && (ntohl(w[2]) & ~0xeu) == 1 && a[12] == 0xff;
}

void GnrIpv6ScopeKey(const uint8_t addr[kIpv6AddrLen], uint32_t lifId, uint8_t key[kIpv6AddrLen]) {
  std::memcpy(key, addr, kIpv6AddrLen);
  if (GnrIpv6IsScoped(addr)) std::memcpy(key + 2, &lifId, sizeof lifId);
}

HXK_ReturnStatus GnrRouteInitv6(GnrInstance* inst) {
  if (inst->routeTable6 != nullptr) return HXK_OK;
  GnrSpLock(gnrRadixTreeUpdateLock);
  int made = rn_inithead(reinterpret_cast<void**>(&inst->routeTable6), 32);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  return made ? HXK_OK : HXK_NO_MEMORY;
}

void GnrRouteTableFlushv6(GnrInstance* inst) {
  if (Table(inst) == nullptr) return;
  std::vector<GnrRouteEntryv6*> all;
  rn_walktree(Table(inst), CollectAll, &all);
  for (GnrRouteEntryv6* rt : all) {
    Remove(inst, rt);
    Unref(rt);
  }
}

void GnrDeleteLifAssociatedRoutesLockedv6(GnrInstance* inst, GnrLif* lif) {
  if (Table(inst) != nullptr) {
    LifRoutes c{lif, {}};
    rn_walktree(Table(inst), CollectLif, &c);
    for (GnrRouteEntryv6* rt : c.empty) {
      Remove(inst, rt);
      Unref(rt);
    }
    Changed(inst);
  }
  inst->fibQueryPending = 1;
}

void GnrRouteCleanupv6(GnrInstance* inst) {
  if (Table(inst) == nullptr) return;
  GnrRouteTableFlushv6(inst);
  GnrSpLock(gnrRadixTreeUpdateLock);
  rn_destroyhead(inst->routeTable6);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  inst->routeTable6 = nullptr;
}

HXK_ReturnStatus GnrUpdateRouteLockedv6(GnrInstance* inst, uint32_t op, uint32_t flags,
                                        const uint8_t prefix[kIpv6AddrLen], uint32_t prefixLen,
                                        const uint8_t gateway[kIpv6AddrLen], const char* lifName,
                                        uint32_t lifNameLen) {
  static const uint8_t zero[kIpv6AddrLen] = {};
  if (prefixLen > kFullLen) return HXK_BAD_PARAM;
  if (gateway == nullptr) gateway = zero;
  if (op == kRouteOpAdd) {
    HXK_ReturnStatus st = GnrRouteInitv6(inst);
    return st != HXK_OK ? st : Add(inst, flags, prefix, prefixLen, gateway, lifName, lifNameLen);
  }
  if (op == kRouteOpDelete) return Delete(inst, flags, prefix, prefixLen, gateway);
  return HXK_BAD_PARAM;
}

HXK_ReturnStatus GnrUpdateRoutev6(uint32_t op, uint32_t flags, const uint8_t dst[16], uint32_t len,
                                  const uint8_t gw[16], uint32_t instId, const char* lifName, uint32_t nameLen) {
  GnrInstance* inst = GnrLockInstanceForChange(instId, nullptr, nullptr);
  if (inst == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = GnrUpdateRouteLockedv6(inst, op, flags, dst, len, gw, lifName, nameLen);
  GnrUnlockInstanceForChange(inst);
  return st;
}

GnrRouteEntryv6* GnrRouteLookupv6(GnrInstance* inst, const uint8_t addr[kIpv6AddrLen], uint32_t len) {
  if (Table(inst) == nullptr) return nullptr;
  GnrRouteKeyv6 key = KeyOf(addr, len);
  radix_node* rn = rn_match(&key, Table(inst));
  if (rn == nullptr || (rn->rn_flags & RNF_ROOT)) return nullptr;
  auto* rt = reinterpret_cast<GnrRouteEntryv6*>(rn);
  rt->lookups.fetch_add(1);
  return rt;
}
