// Next hops: one shared record per gateway of an instance, private ones for
// interface and blackhole routes, filling and emptying a route's eight
// slots, and the choice of one slot among several.
#include "gnr_int.h"

namespace {

constexpr uint8_t kAddrFamilyIpv4 = 2;
constexpr size_t kNameMax = GNR_NAME_LEN;

GnrNextHop* OfInstLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrNextHop*>(reinterpret_cast<char*>(l) - offsetof(GnrNextHop, instLink));
}

// The newest gateway record of that address, looking at most nhCount back.
GnrNextHop* FindGateway(GnrInstance* inst, uint32_t gw) {
  uint32_t left = inst->nhCount;
  for (ozn_ListLink* l = inst->nhList.prev; l != &inst->nhList && left-- > 0; l = l->prev)
    if (OfInstLink(l)->address.addr == gw) return OfInstLink(l);
  return nullptr;
}

HXK_ReturnStatus FillSlot(GnrRouteEntry* rt, GnrNextHop* nh, GnrRouteSlot** out) {
  uint32_t n = GnrRouteSlots(rt);
  rt->slot[n] = {nh, GnrNowSec(), 0};
  if (out) *out = &rt->slot[n];
  GnrRouteSetSlots(rt, n + 1);
  if (n + 1 >= 2) {
    rt->flags |= kRtEcmp;
    rt->nhByte = static_cast<uint8_t>((rt->nhByte & 0xf0) | 1);
  }
  return HXK_OK;
}

}  // namespace

void GnrNextHopHashInit(GnrInstance* inst) {
  ozn_ListInit(&inst->nhList);
  ozn_ListInit(&inst->nhList6);
  inst->nhCount = 0;
}

void GnrNextHopHashFree(GnrInstance*) {}

HXK_ReturnStatus GnrAllocNextHopEntry(GnrInstance* inst, uint32_t gw, GnrLif* lif, GnrNextHop** out, char* err,
                                      uint32_t* errLen) {
  auto* nh = static_cast<GnrNextHop*>(GNR_Align(sizeof(GnrNextHop)));
  if (nh == nullptr) return HXK_NO_MEMORY;
  std::memset(static_cast<void*>(nh), 0, sizeof *nh);
  nh->address.len = 8;
  nh->address.family = kAddrFamilyIpv4;
  nh->address.addr = gw;
  if (gw != 0) {
    GnrRouteEntry* conn = GnrRouteLookup(gw, 32, inst->routeTable);
    if (conn == nullptr || !(conn->flags & kRtConnected) || GnrRouteSlots(conn) == 0) {
      GNR_Free(nh);
      GnrErrText(err, errLen, "No existing LIF found for Gateway address: 0x%08x", gw);
      return HXK_FAILURE;
    }
    nh->lif = conn->slot[0].nh->lif;
    ozn_ListAppend(&inst->nhList, &nh->instLink);
    inst->nhCount++;
    nh->flags = kNhGateway;
  } else {
    nh->lif = lif;
  }
  nh->refCount.store(1);
  *out = nh;
  return HXK_OK;
}

HXK_ReturnStatus GnrRouteAddNextHop(GnrInstance* inst, GnrRouteEntry* rt, uint32_t gw, uint32_t flags,
                                    const char* lifName, uint32_t nameLen, GnrRouteSlot** out, char* err,
                                    uint32_t* errLen) {
  if (GnrRouteSlots(rt) >= kEcmpSlots) {
    GnrErrText(err, errLen, "Max next hops reached");
    return HXK_LIMIT_EXCEEDED;
  }
  GnrNextHop* nh = nullptr;
  HXK_ReturnStatus st;
  if ((flags & kRtInterface) && !(flags & kRtGateway)) {
    if (lifName == nullptr || nameLen > kNameMax) return HXK_BAD_PARAM;
    if (GnrRouteSlots(rt) != 0) {
      GnrErrText(err, errLen, "Cannot have existing nextHops for interface entry");
      return HXK_BAD_PARAM;
    }
    char name[kNameMax + 1] = {};
    std::memcpy(name, lifName, nameLen);
    GnrLif* lif = GnrGetLifByName(name, inst);
    if (lif == nullptr) return HXK_NOT_FOUND;
    if ((st = GnrAllocNextHopEntry(inst, 0, lif, &nh, err, errLen)) != HXK_OK) return st;
    rt->flags |= kRtInterface;
  } else if ((flags & kRtBlackhole) && !(flags & (kRtGateway | kRtInterface))) {
    if (GnrRouteSlots(rt) != 0) {
      GnrErrText(err, errLen, "Cannot have existing nextHops for blackhole route entry");
      return HXK_BAD_PARAM;
    }
    if ((st = GnrAllocNextHopEntry(inst, 0, nullptr, &nh, err, errLen)) != HXK_OK) return st;
  } else if (flags & kRtGateway) {
    if (rt->flags & kRtInterface) {
      GnrErrText(err, errLen, "rtEntry already has FLAGS_INTERFACE marked");
      return HXK_BAD_PARAM;
    }
    if ((nh = FindGateway(inst, gw)) != nullptr)
      nh->refCount.fetch_add(1);
    else if ((st = GnrAllocNextHopEntry(inst, gw, nullptr, &nh, err, errLen)) != HXK_OK)
      return st;
  } else {
    return HXK_BAD_PARAM;
  }
  return FillSlot(rt, nh, out);
}

GnrRouteSlot* GnrRouteLookupNextHop(GnrRouteEntry* rt, uint32_t gw, const char* lifName, uint32_t nameLen) {
  for (uint32_t i = 0; i < GnrRouteSlots(rt); ++i) {
    GnrNextHop* nh = rt->slot[i].nh;
    if (nh->address.addr != gw) continue;
    if (lifName != nullptr && nameLen != 0 &&
        (nh->lif == nullptr || strncmp(nh->lif->name, lifName, std::min<size_t>(nameLen, kNameMax)) != 0))
      continue;
    return &rt->slot[i];
  }
  return nullptr;
}

void GnrNextHopUncache(GnrNextHop* nh) { GnrArpEntryDropHeld(&nh->arp); }

void GnrNextHopCache(GnrNextHop* nh, uint32_t addr) {
  GnrLif* out = nh->lif;
  GnrReadLock(out->arpLock);
  GnrArpEntry* now = GnrArpLookup(out, 0, addr);
  const bool same = nh->arp == now;
  GnrReadUnlock(out->arpLock);
  if (same) return;
  GnrWriteLock(out->arpLock);
  now = GnrArpLookup(out, 0, addr);
  if (nh->arp != now) {
    GnrNextHopUncache(nh);
    if (now != nullptr && (now->state & kArpValid) && !(now->flags & kArpFlagIface)) {
      now->refCount.fetch_add(1);
      out->refCount.fetch_add(1);
      nh->arp = now;
    }
  }
  GnrWriteUnlock(out->arpLock);
}

HXK_ReturnStatus GnrRouteDeleteNextHop(GnrInstance* inst, GnrRouteEntry* rt, GnrRouteSlot* slot) {
  GnrNextHop* nh = slot->nh;
  if (nh->refCount.fetch_sub(1) == 1) {
    if (nh->flags & kNhGateway) {
      ozn_ListUnlink(&nh->instLink);
      inst->nhCount--;
    }
    GnrNextHopUncache(nh);
    GNR_Free(nh);
  }
  uint32_t n = GnrRouteSlots(rt);
  GnrRouteSlot* last = &rt->slot[n - 1];
  if (slot != last) *slot = *last;
  *last = {nullptr, 0, 0};
  GnrRouteSetSlots(rt, n - 1);
  return HXK_OK;
}

HXK_ReturnStatus GnrRouteDeleteNextHopByIpAddr(GnrInstance* inst, GnrRouteEntry* rt, uint32_t gw,
                                               const char* lifName, uint32_t nameLen) {
  GnrRouteSlot* slot = GnrRouteLookupNextHop(rt, gw, lifName, nameLen);
  if (slot == nullptr) return HXK_NOT_FOUND;
  return GnrRouteDeleteNextHop(inst, rt, slot);
}

HXK_ReturnStatus GnrRouteDeleteAllNH(GnrRouteEntry* rt, GnrInstance* inst) {
  HXK_ReturnStatus first = HXK_OK;
  while (GnrRouteSlots(rt) > 0) {
    HXK_ReturnStatus st = GnrRouteDeleteNextHop(inst, rt, &rt->slot[0]);
    if (st != HXK_OK && first == HXK_OK) first = st;
  }
  return first;
}

// Symmetric in the two addresses, and the same for every packet of a
// flow: the XOR of both, folded to a byte, then to four bits.
uint32_t GnrEcmpIndex(uint32_t src, uint32_t dst, uint32_t n) {
  if (n <= 1) return 0;
  uint32_t x = src ^ dst;
  uint8_t b = static_cast<uint8_t>(x ^ (x >> 8) ^ (x >> 16) ^ (x >> 24));
  return ((b >> 4) ^ (b & 0xf)) % n;
}

uint8_t GnrRouteGetDefaultEcmpMethod() { return 1; }
uint8_t GnrRouteGetCurrentEcmpMethod() { return 1; }
// Any method asked for keeps the one the module has.
void GnrRouteSetCurrentEcmpMethod(uint8_t) {}
