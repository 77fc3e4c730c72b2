// Reading routes out for the device: the prefixes of a table, and one
// route with its next hops in the form the device converts.
#include <cstddef>

#include "gnr_int.h"

namespace {

constexpr char kBlackholeName[] = "Null";

struct Fill {
  GnrRouteKeyList* keys;
  bool full;
};

// A nonzero return ends rn_walktree, so the walk stops at the first route that finds the list
// full. The full mark is therefore set only when a route was left out: four routes in a list of
// capacity 4 end with count 4 and no mark.
int PutKey(radix_node* rn, void* arg) {
  auto* f = static_cast<Fill*>(arg);
  auto* rt = reinterpret_cast<GnrRouteEntry*>(rn);
  if (f->keys->count == f->keys->capacity) {
    f->full = true;
    return 1;
  }
  f->keys->key[f->keys->count++] = {rt->key.addr, GnrLenToMask(rt->prefixLen)};
  return 0;
}

void PutHop(GnrRouteInfo* rec, uint32_t i, const GnrRouteSlot& slot, uint64_t now) {
  const GnrNextHop* nh = slot.nh;
  rec->hop[i].gateway = nh->address.addr;
  rec->hop[i].age = now - slot.added;
  // A gateway's record may have no LIF; its name stays empty.
  if (nh->lif != nullptr) std::memcpy(rec->hop[i].lif, nh->lif->name, GNR_NAME_LEN);
}

}  // namespace

// The header and its keys share one zeroed block, so count starts at 0. A request for no keys
// still gets room for one.
GnrRouteKeyList* GnrRouteKeyListAlloc(uint32_t n) {
  if (n == 0) n = 1;
  const size_t bytes = offsetof(GnrRouteKeyList, key) + size_t(n) * sizeof(GnrRouteKeyList::key[0]);
  auto* keys = static_cast<GnrRouteKeyList*>(GNR_Alloc(bytes));
  if (keys == nullptr) return nullptr;
  std::memset(static_cast<void*>(keys), 0, bytes);
  keys->capacity = n;
  return keys;
}

HXK_ReturnStatus GnrGetRoutes(GnrRouteKeyList* keys, radix_node_head* table) {
  if (table == nullptr) return HXK_NOT_FOUND;
  Fill f{keys, false};
  rn_walktree(table, PutKey, &f);
  return f.full ? HXK_LIMIT_EXCEEDED : HXK_OK;
}

HXK_ReturnStatus GnrGetLookupRoute(uint32_t addr, uint32_t mask, uint32_t src, GnrRouteInfo* rec,
                                   radix_node_head* table, uint8_t select) {
  // The match may be shorter than the mask asked for, so the answer carries the route's own prefix
  // and mask. When nothing matches, rec is left untouched.
  GnrRouteEntry* rt = GnrRouteLookup(addr, GnrMaskToLen(mask), table);
  if (rt == nullptr) return HXK_NOT_FOUND;
  *rec = {};
  rec->prefix = rt->key.addr;
  rec->mask = GnrLenToMask(rt->prefixLen);
  const uint32_t slots = GnrRouteSlots(rt);
  const uint64_t now = GnrNowSec();
  if ((rt->flags & kRtGateway) && slots > 0) {
    // With select set, the source and destination pick one of the equal-cost hops; otherwise every
    // hop is listed.
    if (select) {
      PutHop(rec, 0, rt->slot[GnrEcmpIndex(src, addr, slots)], now);
      rec->hopCount = 1;
    } else {
      for (uint32_t i = 0; i < slots; ++i) PutHop(rec, i, rt->slot[i], now);
      rec->hopCount = static_cast<uint8_t>(slots);
    }
  } else if ((rt->flags & kRtInterface) && slots > 0) {
    PutHop(rec, 0, rt->slot[0], now);
    rec->hop[0].gateway = 0;
    rec->hopCount = 1;
  }
  if ((rt->flags & kRtBlackhole) && slots > 0) {
    // The whole name is cleared first, because the five bytes copied next would leave the tail of
    // a longer LIF name behind them.
    std::memset(rec->hop[0].lif, 0, sizeof rec->hop[0].lif);
    std::memcpy(rec->hop[0].lif, kBlackholeName, sizeof kBlackholeName);
    rec->hop[0].age = now - rt->slot[0].added;
    rec->hopCount = 1;
  }
  rec->flags = rt->flags;
  rec->refCount = static_cast<uint32_t>(rt->refCount.load());
  rec->lookups = rt->lookups.load();
  return HXK_OK;
}
