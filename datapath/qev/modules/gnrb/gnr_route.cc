// The instances' IPv4 route tables: entries on the radix tree with up to
// eight next-hop slots, the add and delete rules with their refusals, the
// lookups, and the flushes (whole table, a LIF's routes, soft flush).
// Every change of a tree takes the radix update lock, since all tables
// share the mask tree.
#include <cstdio>

#include "gnr_int.h"
#include "gnr_ipv6.h"
#include "gnr_lpm.h"
#include "ozn_fc.h"

// Keeps the IPv4 routes of each instance as entries that carry their own tree nodes and key, so
// adding a route links the entry itself and a lookup casts the node found back to it. Flushes have
// two steps: a walk links the routes that must go into a list, then DeleteCollected takes each out
// of the tree, drops its next hops and gives up a reference. The instance lock is taken before the
// update lock, which the insert, remove and masked find calls take themselves. GnrRouteGlobalInit
// has to run before a table is made.
GnrLock gnrRadixTreeUpdateLock = kNoLock;

namespace {

constexpr int kKeyLen = 8;
// The longest key any table uses: an IPv6 one.
constexpr int kMaxKeyLen = 20;
// Skips the length byte and the three zero bytes, so a /24 mask gets index 32 + 24 = 56.
constexpr int kKeyOffsetBits = 32;
constexpr uint32_t kInvalidateInstance = 1;
constexpr size_t kErrTextMax = GNR_ERROR_TEXT_LEN;

// The address stays in network order: the tree reads bytes in memory order and so meets the high
// address bits first.
GnrRouteKey KeyOf(uint32_t addrNet) { return {kKeyLen, {0, 0, 0}, addrNet}; }

GnrRouteEntry* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrRouteEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrRouteEntry, link));
}

// A collected route leaves the table with its next hops.
void DeleteCollected(GnrInstance* inst, ozn_ListLink* list) {
  // GnrRouteUnref may free rt, so it comes last, after every step that still reads the entry.
  while (!ozn_ListEmpty(list)) {
    GnrRouteEntry* rt = OfLink(list->next);
    ozn_ListUnlink(&rt->link);
    GnrRouteDelete(rt, inst->routeTable);
    GnrRouteDeleteAllNH(rt, inst);
    GnrRouteChanged(inst);
    inst->routeCount--;
    GnrRouteUnref(rt);
  }
}

// Argument of the collecting walks. Routes are chained through their own link, so collecting needs
// no memory, but an entry can be on only one such list at a time.
struct Collect {
  ozn_ListLink list;
  GnrLif* lif;
  GnrInstance* inst;
};

// The tree keeps its shape during the walk: pick only links routes, and they are removed once it
// has ended.
template <class Pick>
void CollectAndDelete(GnrInstance* inst, GnrLif* lif, Pick pick) {
  Collect c{{nullptr, nullptr}, lif, inst};
  ozn_ListInit(&c.list);
  rn_walktree(inst->routeTable, pick, &c);
  DeleteCollected(inst, &c.list);
}

int CollectAll(radix_node* rn, void* arg) {
  // The cast holds only while the tree nodes sit at the very start of GnrRouteEntry.
  ozn_ListAppend(&static_cast<Collect*>(arg)->list, &reinterpret_cast<GnrRouteEntry*>(rn)->link);
  return 0;
}

// The LIF's slots of a multipath route go at once; a route left without
// slots, or whose one slot is the LIF's, is collected.
int CollectLif(radix_node* rn, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  auto* rt = reinterpret_cast<GnrRouteEntry*>(rn);
  // Slots go from last to first because their number shrinks on the way. A single slot is left in
  // place here, as DeleteCollected removes all next hops of a route.
  if (GnrRouteSlots(rt) > 1) {
    for (uint32_t i = GnrRouteSlots(rt); i-- > 0;)
      if (rt->slot[i].nh->lif == c->lif) GnrRouteDeleteNextHop(c->inst, rt, &rt->slot[i]);
    if (GnrRouteSlots(rt) == 0) ozn_ListAppend(&c->list, &rt->link);
  } else if (GnrRouteSlots(rt) == 1 && rt->slot[0].nh->lif == c->lif) {
    ozn_ListAppend(&c->list, &rt->link);
  }
  return 0;
}

// One marked slot is enough to collect the route, and returning right after the append keeps it
// from being linked twice.
int CollectSoftFlushed(radix_node* rn, void* arg) {
  auto* rt = reinterpret_cast<GnrRouteEntry*>(rn);
  for (uint32_t i = 0; i < GnrRouteSlots(rt); ++i) {
    if (!(rt->slot[i].flags & kSlotSoftFlush)) continue;
    if (gnrExtendedLog) {
      uint32_t a = ntohl(rt->key.addr);
      GNR_LOG(1, "CP:\t Adding Route Entry (SF)for NH deletion %u.%u.%u.%u PrefixLen : %d", a >> 24, (a >> 16) & 255,
              (a >> 8) & 255, a & 255, rt->prefixLen);
    }
    ozn_ListAppend(&static_cast<Collect*>(arg)->list, &rt->link);
    return 0;
  }
  return 0;
}

struct Mark {
  uint32_t flag;
};
// Marks every slot of the routes that carry the wanted flag. Nothing is removed before
// GnrRouteProcessSoftFlushComplete.
int MarkSlots(radix_node* rn, void* arg) {
  auto* rt = reinterpret_cast<GnrRouteEntry*>(rn);
  if (!(rt->flags & static_cast<Mark*>(arg)->flag)) return 0;
  for (uint32_t i = 0; i < GnrRouteSlots(rt); ++i) {
    rt->slot[i].flags |= kSlotSoftFlush;
    if (gnrExtendedLog) {
      uint32_t a = ntohl(rt->key.addr), g = ntohl(rt->slot[i].nh->address.addr);
      GNR_LOG(1, "CP:\t Marking Route Entry for (SF) Prefix %u.%u.%u.%u, PrefixLen : %d, NH:%u.%u.%u.%u", a >> 24,
              (a >> 16) & 255, (a >> 8) & 255, a & 255, rt->prefixLen, g >> 24, (g >> 16) & 255, (g >> 8) & 255,
              g & 255);
    }
  }
  return 0;
}

}  // namespace

void GnrRouteChanged(GnrInstance* inst) {
  inst->routeGen.fetch_add(1);
  FC_InvalidateFlows(kInvalidateInstance, inst->id);
}

GnrRouteEntry* GnrAllocateRtByPrefix(uint32_t netNet, uint32_t len) {
  auto* rt = static_cast<GnrRouteEntry*>(GNR_Align(sizeof(GnrRouteEntry)));
  if (rt == nullptr) return nullptr;
  std::memset(static_cast<void*>(rt), 0, sizeof *rt);
  rt->key = KeyOf(netNet & GnrLenToMask(len));
  rt->prefixLen = static_cast<uint8_t>(len);
  return rt;
}

// Host keys go in without a mask.
HXK_ReturnStatus GnrRadixInsert(const GnrRouteKey* key, uint32_t len, radix_node_head* table, radix_node nodes[2]) {
  GnrRouteKey mask = KeyOf(GnrLenToMask(len));
  GnrSpLock(gnrRadixTreeUpdateLock);
  radix_node* rn = GnrLpmAddRoute(key, len == 32 ? nullptr : &mask, table, nodes);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  return rn != nullptr ? HXK_OK : HXK_FAILURE;
}

HXK_ReturnStatus GnrRadixRemove(const GnrRouteKey* key, uint32_t len, radix_node_head* table) {
  GnrRouteKey mask = KeyOf(GnrLenToMask(len));
  GnrSpLock(gnrRadixTreeUpdateLock);
  radix_node* rn = GnrLpmDeleteRoute(key, len == 32 ? nullptr : &mask, table);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  return rn != nullptr ? HXK_OK : HXK_FAILURE;
}

// A /32 search does not take the update lock, so the caller's table lock has to cover it.
radix_node* GnrRadixFind(uint32_t addr, uint32_t len, radix_node_head* table) {
  if (table == nullptr) return nullptr;
  if (len == 32) return GnrLpmFind(addr, table);
  GnrRouteKey key = KeyOf(addr);
  // The mask tree and its scratch key are shared by every table: a lookup
  // with a mask must not meet another instance's insert or delete.
  GnrRouteKey mask = KeyOf(GnrLenToMask(len));
  // Every key of a route or policy table is stored under its mask, so a
  // key its mask keeps whole is found without the best-match search.
  const bool masked = (addr & GnrLenToMask(len)) == addr;
  GnrSpLock(gnrRadixTreeUpdateLock);
  radix_node* rn = masked ? GnrLpmFindExact(addr, len, table) : rn_lookup(&key, &mask, table);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  // End nodes are part of the head and not of a route entry, so they must not reach a caller that
  // casts the result.
  return rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : rn;
}

HXK_ReturnStatus GnrRadixHeadCreate(radix_node_head** head) {
  GnrSpLock(gnrRadixTreeUpdateLock);
  int made = rn_inithead(reinterpret_cast<void**>(head), kKeyOffsetBits);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  return made ? HXK_OK : HXK_NO_MEMORY;
}

void GnrRadixHeadDestroy(radix_node_head** head) {
  GnrSpLock(gnrRadixTreeUpdateLock);
  // Detaching works on the head and so comes before the head is freed.
  GnrLpmDetach(*head);
  rn_destroyhead(*head);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  *head = nullptr;
}

// The tree points into rt from here on, so the entry must not move or be freed before
// GnrRouteDelete has succeeded.
HXK_ReturnStatus GnrRouteAdd(GnrRouteEntry* rt, radix_node_head* table) {
  return GnrRadixInsert(&rt->key, rt->prefixLen, table, rt->nodes);
}

HXK_ReturnStatus GnrRouteDelete(GnrRouteEntry* rt, radix_node_head* table) {
  if (GnrRadixRemove(&rt->key, rt->prefixLen, table) != HXK_OK) return HXK_FAILURE;
  rt->flags |= kRtDeleted;
  return HXK_OK;
}

// err must have room for kErrTextMax bytes. With a null err nothing is written, *errLen included.
void GnrErrText(char* err, uint32_t* errLen, const char* fmt, ...) {
  if (err == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(err, kErrTextMax, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have, so a cut text is reported as
  // kErrTextMax - 1, and an error as 0.
  if (errLen != nullptr) *errLen = n < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(n), kErrTextMax - 1);
}

HXK_ReturnStatus GnrRouteGlobalInit() {
  if (GnrCreateSPLock(kRankRadix, "gnrRadix", "update", &gnrRadixTreeUpdateLock) != HXK_OK) return HXK_FAILURE;
  GnrSpLock(gnrRadixTreeUpdateLock);
  int made = rn_init(kMaxKeyLen);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  if (made == 0) {
    // The lock goes again if the key storage cannot be made, so a failed start leaves nothing
    // behind.
    GnrDestroySPLock(&gnrRadixTreeUpdateLock);
    return HXK_NO_MEMORY;
  }
  return HXK_OK;
}

void GnrRouteGlobalCleanup() {
  // No lock means that the global init never got this far.
  if (gnrRadixTreeUpdateLock == kNoLock) return;
  GnrSpLock(gnrRadixTreeUpdateLock);
  rn_destroy();
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  GnrDestroySPLock(&gnrRadixTreeUpdateLock);
}

namespace {
// The instance's table gets the flat lookup table forwarding uses; policy
// tables stay on the tree alone.
HXK_ReturnStatus AttachLookupTable(radix_node_head* head) {
  GnrSpLock(gnrRadixTreeUpdateLock);
  int made = GnrLpmAttach(head);
  GnrSpUnlock(gnrRadixTreeUpdateLock);
  return made ? HXK_OK : HXK_NO_MEMORY;
}
}  // namespace

HXK_ReturnStatus GnrRouteInit(GnrInstance* inst) {
  if (inst->routeTableCreated) return HXK_OK;
  if (GnrRadixHeadCreate(&inst->routeTable) != HXK_OK || AttachLookupTable(inst->routeTable) != HXK_OK) {
    // A non-null head means it was the lookup table that failed. The head is destroyed and set to
    // null, so a later call can start again.
    if (inst->routeTable != nullptr) GnrRadixHeadDestroy(&inst->routeTable);
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Routing Table initialization failed status: %s",
              hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_FAILURE;
  }
  inst->routeTableCreated = 1;
  GnrNextHopHashInit(inst);
  return HXK_OK;
}

void GnrRouteTableFlushv4(radix_node_head* table, GnrInstance* inst) {
  if (table != nullptr) CollectAndDelete(inst, nullptr, CollectAll);
}

void GnrRouteRemoveAll(GnrInstance* inst) {
  GnrWriteLock(inst->lock);
  GnrRouteTableFlushv4(inst->routeTable, inst);
  GnrWriteUnlock(inst->lock);
}

// The routes go first, because the head must be empty when it is destroyed and their next hops
// must be gone before the next-hop hash is freed.
void GnrRouteCleanup(GnrInstance* inst) {
  if (!inst->routeTableCreated) return;
  GnrWriteLock(inst->lock);
  GnrRouteTableFlushv4(inst->routeTable, inst);
  GnrRouteCleanupv6(inst);
  GnrRadixHeadDestroy(&inst->routeTable);
  inst->routeTableCreated = 0;
  GnrNextHopHashFree(inst);
  GnrWriteUnlock(inst->lock);
}

// Takes no reference, so the entry is good only while the caller keeps it from being deleted. The
// relaxed counter orders nothing; it only counts hits.
GnrRouteEntry* GnrRouteLookup(uint32_t addr, uint32_t len, radix_node_head* table) {
  radix_node* rn = GnrRadixFind(addr, len, table);
  if (rn == nullptr) return nullptr;
  auto* rt = reinterpret_cast<GnrRouteEntry*>(rn);
  rt->lookups.fetch_add(1, std::memory_order_relaxed);
  return rt;
}

void GnrRouteUnref(GnrRouteEntry* rt) {
  if (rt->refCount.fetch_sub(1) == 1) GNR_Free(rt);
}

void GnrDeleteLifAssociatedRoutesLocked(GnrInstance* inst, GnrLif* lif) {
  if (inst->routeTable != nullptr) CollectAndDelete(inst, lif, CollectLif);
  inst->fibQueryPending = 1;
}

// Type 0 deletes all routes at once, IPv6 included. Type 1 marks the slots of routes flagged
// kRtCp, any other type those flagged kRtCp2, and they go on working until the soft flush is
// completed.
HXK_ReturnStatus GnrRouteProcessFlushInstance(GnrInstance* inst, uint8_t type) {
  if (inst->routeTable == nullptr) return HXK_OK;
  GnrCountCp(inst, kCpFlushRoute);
  GnrWriteLock(inst->lock);
  inst->sync->state = 1;
  if (type == 0) {
    GnrRouteTableFlushv4(inst->routeTable, inst);
    GnrRouteTableFlushv6(inst);
  } else {
    inst->flags |= kInstRouteSoftFlush;
    Mark m{type == 1 ? kRtCp : kRtCp2};
    rn_walktree(inst->routeTable, MarkSlots, &m);
  }
  GnrWriteUnlock(inst->lock);
  return HXK_OK;
}

// Ends a soft flush: slots still marked are removed, and a route goes only when none is left. With
// three slots and marks on 0 and 2, slot 1 stays and so does the route.
void GnrRouteProcessSoftFlushComplete(GnrInstance* inst) {
  GnrWriteLock(inst->lock);
  inst->flags &= ~kInstRouteSoftFlush;
  if (inst->routeTable != nullptr) {
    Collect c{{nullptr, nullptr}, nullptr, inst};
    ozn_ListInit(&c.list);
    rn_walktree(inst->routeTable, CollectSoftFlushed, &c);
    // Marked slots go; a route whose slots all went goes with them.
    for (ozn_ListLink* l = c.list.next; l != &c.list;) {
      GnrRouteEntry* rt = OfLink(l);
      // The next link is read first, as rt may be unlinked below.
      l = l->next;
      for (uint32_t i = GnrRouteSlots(rt); i-- > 0;)
        if (rt->slot[i].flags & kSlotSoftFlush) GnrRouteDeleteNextHop(inst, rt, &rt->slot[i]);
      // A route that keeps slots leaves the list, so the change is reported here; for the others
      // DeleteCollected does it.
      if (GnrRouteSlots(rt) != 0) {
        ozn_ListUnlink(&rt->link);
        GnrRouteChanged(inst);
      }
    }
    DeleteCollected(inst, &c.list);
  }
  GnrWriteUnlock(inst->lock);
}
