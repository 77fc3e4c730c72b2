// Receive filters on the uplinks: each MAC behind a vNIC is programmed into
// every uplink so that the NIC steers its frames to the lowest receive queue
// the vNIC's lcore polls there. Requests are recorded under the context's
// lock; one pass at a time (the owner, idle = 0) carries them out and talks
// to the NICs without the lock.
#include <cstdio>

#include "hxk/world.h"
#include "quillan_int.h"

namespace ozn::quillan {

// Seeds the hash in Bucket for both filter classes. It must not change while filters are in the
// table, or Lookup would search the wrong chain and miss them.
uint32_t quillanTesQHashValue = 0;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint8_t kNoQueue = 0xFF;
constexpr uint16_t kNoSlot = 255;
constexpr uint32_t kUplinkSlots = 8;
constexpr uint32_t kBuckets = 8192;
constexpr uint32_t kMaxKeys = 4096;
constexpr uint16_t kMaxFree = 512;
constexpr uint32_t kClsMac = 1, kClsEncap = 16;
// kPfAllocFail is not a flag but a step: the bits from 3 up count failed filter allocations.
// Starting from 0x2, two failures give 0xA and then 0x12. The three low flag bits are untouched,
// even when the count wraps.
constexpr uint16_t kPfGen = 0x1, kPfEnabled = 0x2, kPfUplink = 0x4, kPfAllocFail = 8;
constexpr uint64_t kCapGeneveFilter = 1ull << 38;
constexpr uint32_t kMacListCap = 4096;
// A 16-byte header and 4096 entries of 16 bytes, 65552 bytes in all.
constexpr size_t kMacListLen = 16 + 16 * kMacListCap;
constexpr uint64_t kStaleMacVersion = ~0ull;  // no generation the switch gives

// Circular list node embedded in its owner. An empty list is a head that points to itself, so
// inserting and removing need no null checks.
struct Link {
  Link* prev;
  Link* next;
};
void LInit(Link* h) { h->prev = h->next = h; }
void LAddTail(Link* h, Link* n) {
  n->prev = h->prev;
  n->next = h;
  h->prev->next = n;
  h->prev = n;
}
void LAddHead(Link* h, Link* n) {
  n->next = h->next;
  n->prev = h;
  h->next->prev = n;
  h->next = n;
}
void LDel(Link* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  // The node is left pointing to itself, so it can go into another list, and removing it again
  // does no harm.
  n->prev = n->next = n;
}

// Key: mac(6) | overlay mac(6) | vni(4); a MAC filter's key is its MAC with
// the rest zero.
struct QuillanTesQFilter {
  // Has to stay the first member, because OfBucketLink casts without an offset. The free list uses
  // this link too, as a free filter is in no bucket.
  Link bucketLink;
  Link portLink;
  uint16_t port;
  // Bit s is set while the filter is programmed on uplink slot s. queue[s] and filterId[s] have a
  // meaning only while that bit is set.
  uint16_t applied;
  uint16_t cls;
  uint8_t flags;
  uint8_t key[16];
  uint8_t queue[kUplinkSlots];
  uint8_t pad;
  uint32_t filterId[kUplinkSlots];
};
static_assert(sizeof(QuillanTesQFilter) == 96);

QuillanTesQFilter* OfBucketLink(Link* l) { return reinterpret_cast<QuillanTesQFilter*>(l); }
QuillanTesQFilter* OfPortLink(Link* l) {
  return reinterpret_cast<QuillanTesQFilter*>(reinterpret_cast<uint8_t*>(l) - offsetof(QuillanTesQFilter, portLink));
}

struct QuillanTesQPortState {
  Link filters;
  uint32_t slotOrVni;  // uplink: its uplink slot; vNIC: the overlay network id
  // curCore is the core the filters are programmed for; targetCore is what a migration request
  // asked for. A pass copies the second to the first once the old filters are off the NICs.
  uint32_t curCore;
  uint32_t targetCore;
  uint16_t nrFilters;
  uint8_t overlay;
  uint8_t overlayMac[6];
  uint8_t pad;
  uint16_t portSlot;
  uint64_t macVersion;
  uint16_t flags;
  uint8_t uplinkFlags;  // bit 0: the uplink takes filters
  uint8_t pad2[5];
};
static_assert(sizeof(QuillanTesQPortState) == 56);

}  // namespace

// The lock guards the request masks and idle. The filters, their lists, macList and scratch belong
// to whichever world has set idle to 0, and it works on them without the lock. A world must give
// ownership back through Release, or later passes and queries would wait for it.
struct QuillanTesQContext {
  QuillanSwitch* sw;
  uint16_t uplinkPort[kUplinkSlots];
  uint32_t nrFilters;
  uint32_t idle;
  uint16_t uplinkSlots;
  uint16_t noTesqSlots;
  uint16_t nrFree;
  Link freeList;
  uint16_t refreshSlots;
  uint64_t enabled[2];
  // Requests wait in these masks, a bit per port slot, until a pass takes them. Several calls can
  // so be served by one pass, and asking twice for the same port costs nothing more.
  uint64_t disableReq[2];
  uint64_t overlayReq[2];
  uint64_t migrateReq[2];
  uint32_t dissocLcore;
  uint32_t dissocTarget;
  // Counts the owner as well as the worlds waiting for their turn.
  std::atomic<uint32_t> waiters;
  uint32_t applyFailures;
  // Number of completed passes, from which a waiter can tell that its request has been served.
  uint64_t generation;
  uint8_t* macList;
  hxk_Spinlock lock;
  hxk_ModuleID vswitchID;
  QuillanLearnedMacFn learnedMac;
  bool listFresh;  // macList holds what the switch just answered
  QuillanTesQPortState port[QUILLAN_MAX_PORTS];
  Link buckets[kBuckets];
  uint8_t scratch[kMaxKeys][16];
};

namespace {

bool TestBit(const uint64_t* m, uint32_t i) { return (m[i / 64] >> (i % 64)) & 1u; }
void SetBit(uint64_t* m, uint32_t i) { m[i / 64] |= 1ull << (i % 64); }
void ClearBit(uint64_t* m, uint32_t i) { m[i / 64] &= ~(1ull << (i % 64)); }
template <typename F>
void ForEachBit(const uint64_t* m, F f) {
  // Works on a copy of each word, so the callback may clear bits in the mask it is walking. A word
  // of 0b1010 gives 1 and then 3.
  for (uint32_t w = 0; w < 2; ++w)
    for (uint64_t b = m[w]; b; b &= b - 1) f(w * 64 + static_cast<uint32_t>(__builtin_ctzll(b)));
}

uint64_t U64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t Bucket(uint32_t cls, const uint8_t* key) {
  uint32_t h;
  if (cls == kClsMac) {
    alignas(8) uint8_t mac[8];  // the table form reads whole words
    std::memcpy(mac, key, 6);
    h = Quillan_CrcBytes(mac, 6, quillanTesQHashValue);
  }
  else if (cls == kClsEncap)
    h = Quillan_Crc64(U64(key + 8), Quillan_Crc64(U64(key), quillanTesQHashValue));
  else
    return 0;
  // Folds the upper half into the lower before cutting to the table size, which must be a power of
  // two. A hash of 0x00030005 becomes 0x00030006 and lands in bucket 6.
  return (h ^ (h >> 16)) & (kBuckets - 1);
}

// Enabled and not an uplink. The difference matters because slotOrVni holds an uplink slot for one
// kind and a network id for the other.
bool IsVnic(const QuillanTesQPortState& ps) { return (ps.flags & (kPfEnabled | kPfUplink)) == kPfEnabled; }
bool SlotInUse(const QuillanTesQContext* c, uint32_t s) { return (c->uplinkSlots >> s) & 1u; }
// In use and able to take filters.
bool SlotUsable(const QuillanTesQContext* c, uint32_t s) {
  return SlotInUse(c, s) && !((c->noTesqSlots >> s) & 1u);
}
QuillanPort* UplinkOf(QuillanTesQContext* c, uint32_t s) { return &c->sw->ports[c->uplinkPort[s]]; }
bool EncapCapable(QuillanTesQContext* c, uint32_t s) { return (UplinkOf(c, s)->uplinkCaps[0] & kCapGeneveFilter) != 0; }

void Lock(QuillanTesQContext* c) { hxk_SpinlockLock(c->lock); }
void Unlock(QuillanTesQContext* c) { hxk_SpinlockUnlock(c->lock); }

uint8_t QuillanTesQGetUplinkQIDByCtxID(QuillanTesQContext* c, uint32_t s, uint32_t core) {
  if (!SlotInUse(c, s) || core == kNone || core >= QUILLAN_MAX_FASTPATHS) return kNoQueue;
  uint64_t m = rte_port_uplink_get_lqm(UplinkOf(c, s)->reader, core);
  // The mask has a bit for each receive queue the core polls on this uplink, and the lowest one is
  // taken: 0b1100 gives queue 2. An empty mask gives kNoQueue, and callers then program nothing.
  return m == 0 ? kNoQueue : static_cast<uint8_t>(__builtin_ctzll(m));
}

uint16_t QuillanTesQGetUplinkQIDsByCtxID(QuillanTesQContext* c, uint8_t* q, uint32_t core) {
  uint16_t mask = 0;
  for (uint32_t s = 0; s < kUplinkSlots; ++s) {
    q[s] = SlotInUse(c, s) ? QuillanTesQGetUplinkQIDByCtxID(c, s, core) : kNoQueue;
    if (q[s] != kNoQueue) mask = static_cast<uint16_t>(mask | (1u << s));
  }
  return mask;
}

// f->port must already name the new owner, since the port list and both counts follow from it.
void QuillanTesQInsertRxFilter(QuillanTesQContext* c, QuillanTesQFilter* f) {
  LAddTail(&c->buckets[Bucket(f->cls, f->key)], &f->bucketLink);
  LAddTail(&c->port[f->port].filters, &f->portLink);
  ++c->nrFilters;
  ++c->port[f->port].nrFilters;
}

void QuillanTesQRemoveRxFilter(QuillanTesQContext* c, QuillanTesQFilter* f) {
  LDel(&f->bucketLink);
  LDel(&f->portLink);
  --c->nrFilters;
  --c->port[f->port].nrFilters;
}

void QuillanTesQFreeRxFilter(QuillanTesQContext* c, QuillanTesQFilter* f) {
  // Up to 512 filters are kept for reuse, the rest go back to the heap. The filter must be off the
  // NICs and out of both lists before it comes here.
  if (c->nrFree < kMaxFree) {
    LAddHead(&c->freeList, &f->bucketLink);
    ++c->nrFree;
  } else {
    Quillan_HeapFree(f);
  }
}

QuillanTesQFilter* AllocFilter(QuillanTesQContext* c) {
  QuillanTesQFilter* f;
  if (c->nrFree > 0) {
    Link* l = c->freeList.next;
    LDel(l);
    --c->nrFree;
    f = OfBucketLink(l);
  } else {
    f = static_cast<QuillanTesQFilter*>(Quillan_HeapAlign(sizeof(QuillanTesQFilter), 64));
    if (f == nullptr) return nullptr;
  }
  // A recycled filter still holds its old contents. Wiping it clears applied, so that no uplink is
  // taken to have it already.
  std::memset(static_cast<void*>(f), 0, sizeof *f);
  LInit(&f->bucketLink);
  LInit(&f->portLink);
  return f;
}

QuillanTesQFilter* Lookup(QuillanTesQContext* c, uint32_t cls, const uint8_t* key) {
  Link* h = &c->buckets[Bucket(cls, key)];
  for (Link* l = h->next; l != h; l = l->next) {
    QuillanTesQFilter* f = OfBucketLink(l);
    // The whole 16 bytes are compared, so a MAC filter is found only if the bytes after its MAC
    // are zero, as QuillanTesQSyncPortRxFilters makes them.
    if (f->cls == cls && std::memcmp(f->key, key, 16) == 0) return f;
  }
  return nullptr;
}

void RemoveFromNic(QuillanTesQContext* c, QuillanTesQFilter* f, uint32_t s) {
  HXK_ReturnStatus st = rte_port_uplink_remove_rxf(UplinkOf(c, s)->reader, f->queue[s], f->filterId[s]);
  if (st != HXK_OK)
    QLOG("Remove tesq filter in uplink(%u) with qid(%u) and filter id(%u) failed\n", c->uplinkPort[s], f->queue[s],
         f->filterId[s]);
  f->applied = static_cast<uint16_t>(f->applied & ~(1u << s));
}

// Programs f on queue q of slot s, moving it off another queue first.
HXK_ReturnStatus PlaceOnQueue(QuillanTesQContext* c, QuillanTesQFilter* f, uint32_t s, uint8_t q) {
  // A filter that is already on the right queue costs no NIC call, which lets the apply functions
  // run over all filters of a port again and again. If it is on queue 2 and queue 5 is wanted, it
  // is removed from 2 and then added on 5 with a new filter id.
  if ((f->applied >> s) & 1u) {
    if (f->queue[s] == q) return HXK_OK;
    RemoveFromNic(c, f, s);
  }
  QuillanRxFilterDesc d{f->cls, f->key};
  uint32_t id = 0;
  HXK_ReturnStatus st = rte_port_uplink_apply_rxf(UplinkOf(c, s)->reader, q, &d, &id);
  if (st == HXK_OK) {
    f->queue[s] = q;
    f->filterId[s] = id;
    f->applied = static_cast<uint16_t>(f->applied | (1u << s));
  } else {
    // With the bit clear, the next apply over this port tries the filter again.
    f->applied = static_cast<uint16_t>(f->applied & ~(1u << s));
    ++c->applyFailures;
  }
  return st;
}

template <typename F>
void ForEachFilter(QuillanTesQContext* c, uint32_t port, F f) {
  Link* h = &c->port[port].filters;
  for (Link* l = h->next; l != h;) {
    // Read before the callback runs, because the callback may unlink and free the current filter.
    Link* next = l->next;
    f(OfPortLink(l));
    l = next;
  }
}

void QuillanTesQApplyPortRxFiltersOnOneUplink(QuillanTesQContext* c, uint32_t port, uint32_t s) {
  if (!SlotUsable(c, s)) return;
  uint8_t q = QuillanTesQGetUplinkQIDByCtxID(c, s, c->port[port].curCore);
  // A port without a core, or whose core polls no queue here, gets no filter on this uplink.
  if (q == kNoQueue) return;
  bool encap = EncapCapable(c, s);
  // Overlay filters are left out on an uplink that cannot match them, while plain MAC filters are
  // still programmed.
  ForEachFilter(c, port, [&](QuillanTesQFilter* f) {
    if (f->cls == kClsEncap && !encap) return;
    (void)PlaceOnQueue(c, f, s, q);
  });
}

void QuillanTesQApplyPortRxFiltersOnAllUplinks(QuillanTesQContext* c, uint32_t port) {
  for (uint32_t s = 0; s < kUplinkSlots; ++s)
    if (SlotInUse(c, s)) QuillanTesQApplyPortRxFiltersOnOneUplink(c, port, s);
}

[[maybe_unused]] HXK_ReturnStatus QuillanTesQApplyRxFilterOnOneUplink(QuillanTesQContext* c, QuillanTesQFilter* f,
                                                                      uint32_t s) {
  if (!SlotInUse(c, s)) return HXK_BAD_PARAM;
  if (!SlotUsable(c, s)) return HXK_OK;
  uint8_t q = QuillanTesQGetUplinkQIDByCtxID(c, s, c->port[f->port].curCore);
  if (q == kNoQueue) return HXK_BAD_PARAM;
  if (f->cls == kClsEncap && !EncapCapable(c, s)) return HXK_FAILURE;
  return PlaceOnQueue(c, f, s, q);
}

[[maybe_unused]] void QuillanTesQApplyRxFilterOnAllUplinks(QuillanTesQContext* c, QuillanTesQFilter* f) {
  for (uint32_t s = 0; s < kUplinkSlots; ++s)
    if (SlotInUse(c, s)) (void)QuillanTesQApplyRxFilterOnOneUplink(c, f, s);
}

void QuillanTesQRemoveRxFilterOnOneUplink(QuillanTesQContext* c, QuillanTesQFilter* f, uint32_t s) {
  // Works only while the slot is in use and marked as taking filters. Code that retires a slot
  // therefore has to remove the filters before it changes those marks.
  if (SlotUsable(c, s) && ((f->applied >> s) & 1u)) RemoveFromNic(c, f, s);
}

void QuillanTesQRemoveRxFilterOnAllUplinks(QuillanTesQContext* c, QuillanTesQFilter* f) {
  for (uint32_t s = 0; s < kUplinkSlots; ++s) QuillanTesQRemoveRxFilterOnOneUplink(c, f, s);
}

void QuillanTesQRemovePortRxFiltersOnOneUplink(QuillanTesQContext* c, uint32_t port, uint32_t s) {
  if (!SlotUsable(c, s)) return;
  ForEachFilter(c, port, [&](QuillanTesQFilter* f) { QuillanTesQRemoveRxFilterOnOneUplink(c, f, s); });
}

void QuillanTesQRemovePortRxFiltersOnAllUplinks(QuillanTesQContext* c, uint32_t port) {
  for (uint32_t s = 0; s < kUplinkSlots; ++s) QuillanTesQRemovePortRxFiltersOnOneUplink(c, port, s);
}

// Off every NIC, out of the table, back to the free list.
void DropAllFilters(QuillanTesQContext* c, uint32_t port) {
  ForEachFilter(c, port, [&](QuillanTesQFilter* f) {
    // Taken off the NICs first, while the filter still holds the queue and filter id that the
    // removal needs.
    QuillanTesQRemoveRxFilterOnAllUplinks(c, f);
    QuillanTesQRemoveRxFilter(c, f);
    QuillanTesQFreeRxFilter(c, f);
  });
}

// Makes the port's filters match the MACs wanted now: the keys are gathered in scratch, filters
// are found or made for them and marked, and those left unmarked are dropped. New filters are only
// entered in the tables here; an apply afterwards puts them on the NICs.
void QuillanTesQSyncPortRxFilters(QuillanTesQContext* c, uint32_t port) {
  QuillanTesQPortState& ps = c->port[port];
  if (!IsVnic(ps)) return;
  const QuillanPort& qp = c->sw->ports[port];
  uint32_t n = 0;
  static const uint8_t kZero[6] = {};
  // The port's own MAC goes first, so a long learned list cannot crowd it out. An all-zero address
  // or a group address, with the low bit of the first byte set, is skipped.
  if (std::memcmp(qp.staticMac, kZero, 6) != 0 && !(qp.staticMac[0] & 1u)) std::memcpy(c->scratch[n++], qp.staticMac, 6);
  uint16_t learned;
  std::memcpy(&learned, c->macList + 6, 2);
  for (uint32_t i = 0; i < learned && i < kMacListCap && n < kMaxKeys; ++i)
    std::memcpy(c->scratch[n++], c->macList + 16 + 16 * i, 6);
  // The list has been used up. A zero count keeps the next sync, perhaps for another port, from
  // taking these MACs as its own.
  std::memset(c->macList + 6, 0, 2);
  // Without a fresh list the learned MACs' filters go below; the next ask
  // must bring them back, whatever generation it saw last.
  if (!c->listFresh) ps.macVersion = kStaleMacVersion;
  const uint32_t cls = ps.overlay ? kClsEncap : kClsMac;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* k = c->scratch[i];
    if (cls == kClsEncap) {
      std::memcpy(k + 6, ps.overlayMac, 6);
      std::memcpy(k + 12, &ps.slotOrVni, 4);
    } else {
      std::memset(k + 6, 0, 10);
    }
  }
  // The mark is one bit that flips at each sync, so old marks need no clearing. If it becomes 1,
  // the wanted filters are set to 1 and the last loop drops those still at 0. A MAC that is both
  // static and learned finds the filter made for its first copy, so there is one filter per key.
  ps.flags ^= kPfGen;
  const uint8_t gen = ps.flags & kPfGen;
  for (uint32_t i = 0; i < n; ++i) {
    QuillanTesQFilter* f = Lookup(c, cls, c->scratch[i]);
    if (f != nullptr && f->port != port) {
      // the MAC now lives behind this port: its frames go to this port's core
      if (c->port[f->port].curCore != ps.curCore) QuillanTesQRemoveRxFilterOnAllUplinks(c, f);
      // Has to run while f->port still names the old port, whose list and count are being
      // corrected. When both ports are on the same core the NIC filter is left in place, as its
      // queue is the same.
      QuillanTesQRemoveRxFilter(c, f);
      f->port = static_cast<uint16_t>(port);
      QuillanTesQInsertRxFilter(c, f);
    }
    if (f == nullptr) {
      f = AllocFilter(c);
      if (f == nullptr) {
        ps.flags = static_cast<uint16_t>(ps.flags + kPfAllocFail);
        continue;
      }
      f->port = static_cast<uint16_t>(port);
      f->cls = static_cast<uint16_t>(cls);
      std::memcpy(f->key, c->scratch[i], 16);
      QuillanTesQInsertRxFilter(c, f);
    }
    f->flags = static_cast<uint8_t>((f->flags & ~1u) | gen);
  }
  // The sweep: a filter without the current mark belongs to a MAC that is gone, or to one missing
  // from this list.
  ForEachFilter(c, port, [&](QuillanTesQFilter* f) {
    if ((f->flags & 1u) == gen) return;
    QuillanTesQRemoveRxFilterOnAllUplinks(c, f);
    QuillanTesQRemoveRxFilter(c, f);
    QuillanTesQFreeRxFilter(c, f);
  });
}

void SyncAndApply(QuillanTesQContext* c, uint32_t port) {
  QuillanTesQSyncPortRxFilters(c, port);
  QuillanTesQApplyPortRxFiltersOnAllUplinks(c, port);
}

// Waits with the lock held until no pass or report runs; false when the
// caller is to give up (dying, or `stopAfter` passes completed meanwhile).
bool WaitIdle(QuillanTesQContext* c, const char* why, uint64_t g0, uint64_t stopAfter) {
  // The state is tested again after each wait, because another waiter may have become the owner
  // first. The generation is compared as a difference from g0, the value at the start.
  while (c->idle == 0) {
    // The wait gives the lock back before it returns.
    HXK_ReturnStatus st = hxk_WorldWait(reinterpret_cast<hxk_WorldEventID>(c), c->lock, 1000000, why);
    if (st == HXK_DEATH_PENDING || hxk_WorldIsDeathPending() || c->generation - g0 > stopAfter) return false;
  }
  return true;
}

// Ownership for a query of the filters, once no pass or report runs; the
// lock stays held. False, and nothing held, when the caller is dying.
bool TakeForQuery(QuillanTesQContext* c) {
  Lock(c);
  ++c->waiters;
  // A query has no request that another pass could serve, so its limit is one that is never
  // reached and it waits for its own turn.
  if (!WaitIdle(c, "wait for tesq idle", c->generation, ~0ull)) {
    --c->waiters;
    Unlock(c);
    return false;
  }
  c->idle = 0;
  return true;
}

// Gives ownership back; entered with the lock held, leaves it released.
void Release(QuillanTesQContext* c, bool countPass) {
  // Only real passes are counted. Counting a query would make a waiter in QuillanTesQProcessTesQ
  // believe that its request had been carried out.
  if (countPass) ++c->generation;
  c->idle = 1;
  // fetch_sub returns the old value, which still includes the caller: 1 means nobody else is
  // waiting and the wakeup can be skipped.
  bool others = c->waiters.fetch_sub(1) > 1;
  Unlock(c);
  if (others) hxk_WorldWakeup(reinterpret_cast<hxk_WorldEventID>(c));
}

// The virtual switch module's learned-MAC export, looked up for each pass:
// the module may load after the switch was made, or go, and without it the
// filters follow the ports' own MACs.
void ResolveLearnedMac(QuillanTesQContext* c) {
  c->learnedMac = nullptr;
  hxk_ModuleID vs = 0;
  // Tries the plain module name first and then the one with the build number at its end.
  if (hxk_ModuleFindByName("ozn-vswitch", &vs) != HXK_OK) {
    char name[32];
    std::snprintf(name, sizeof name, "ozn-vswitch-%u", OZN_BUILD_NUMBER);
    if (hxk_ModuleFindByName(name, &vs) != HXK_OK) return;
  }
  void* fn = nullptr;
  if (hxk_ModuleLookupSymbol(vs, "Quillan_PortGetLearnedMAC", &fn) != HXK_OK) return;
  c->vswitchID = vs;
  c->learnedMac = reinterpret_cast<QuillanLearnedMacFn>(fn);
}

void LearnedMacs(QuillanTesQContext* c, uint32_t port) {
  if (c->learnedMac == nullptr) return;
  QuillanTesQPortState& ps = c->port[port];
  uint8_t* l = c->macList;
  uint32_t id = c->sw->ports[port].portID;
  uint16_t cap = kMacListCap, count = 0;
  // The request starts with the port id (4 bytes), the room for entries (2), the count (2) and the
  // last version seen (8). The answer comes back in the same buffer, with its entries from byte 16
  // on.
  std::memcpy(l, &id, 4);
  std::memcpy(l + 4, &cap, 2);
  std::memcpy(l + 6, &count, 2);
  std::memcpy(l + 8, &ps.macVersion, 8);
  hxk_ModulePushId(c->vswitchID, reinterpret_cast<const void*>(c->learnedMac), nullptr);
  HXK_ReturnStatus st = c->learnedMac(l);
  hxk_ModulePopId();
  uint64_t version = U64(l + 8);
  // An unchanged version means the filters are still right and nothing is done. HXK_LIMIT_EXCEEDED
  // is treated like success, so the entries that fitted are used.
  if ((st == HXK_OK || st == HXK_LIMIT_EXCEEDED) && version != ps.macVersion) {
    ps.macVersion = version;
    // Set just around this sync. A sync for another reason has no learned list, and then marks the
    // port's version stale so that the list is asked for again.
    c->listFresh = true;
    SyncAndApply(c, port);
    c->listFresh = false;
  }
  std::memset(l + 6, 0, 2);
}

// Entered with the lock held; returns with it released.
void QuillanTesQProcessTesQ(QuillanTesQContext* c) {
  ++c->waiters;
  // One pass may have been running before the request was recorded, but the one after it started
  // later and must have taken it. With g0 at 5, a waiter therefore gives up at 7 and not at 6. A
  // dying caller leaves as well, and its request stays in the masks for a later pass.
  const uint64_t g0 = c->generation;
  if (!WaitIdle(c, "Wait for pending tesq process", g0, 1)) {
    --c->waiters;
    Unlock(c);
    return;
  }
  c->idle = 0;
  uint64_t dis[2], ovl[2], mig[2], macs[2], en[2];
  // The requests are copied and cleared in one hold of the lock, after idle is set. One that
  // arrives while the pass runs stays in the context for the next pass and is not lost.
  for (uint32_t w = 0; w < 2; ++w) {
    dis[w] = c->disableReq[w];
    ovl[w] = c->overlayReq[w];
    mig[w] = c->migrateReq[w];
    en[w] = c->enabled[w];
    c->disableReq[w] = c->overlayReq[w] = c->migrateReq[w] = 0;
    macs[w] = c->sw->staticMacChangedMask[w].exchange(0);
  }
  uint16_t refresh = c->refreshSlots;
  c->refreshSlots = 0;
  uint32_t D = c->dissocLcore, T = c->dissocTarget;
  c->dissocLcore = c->dissocTarget = kNone;
  Unlock(c);

  for (uint32_t w = 0; w < 2; ++w) {
    // A disable overrides whatever else was asked for the same port, since filters programmed now
    // would only have to be removed again.
    ovl[w] &= ~dis[w];
    mig[w] &= ~dis[w];
    macs[w] &= ~dis[w];
    en[w] &= ~dis[w];
  }
  auto vnics = [&](const uint64_t* m, auto f) {
    ForEachBit(m, [&](uint32_t p) {
      if (TestBit(en, p) && IsVnic(c->port[p])) f(p);
    });
  };
  ForEachBit(dis, [&](uint32_t p) {
    QuillanTesQPortState& ps = c->port[p];
    if (ps.flags & kPfUplink) {
      uint32_t s = ps.slotOrVni;
      // Done while the slot still counts as in use; once its bit is cleared, the removal functions
      // would skip it and leave the filters on the NIC.
      if (s < kUplinkSlots) vnics(en, [&](uint32_t v) { QuillanTesQRemovePortRxFiltersOnOneUplink(c, v, s); });
      Lock(c);
      if (s < kUplinkSlots) {
        c->uplinkSlots = static_cast<uint16_t>(c->uplinkSlots & ~(1u << s));
        c->noTesqSlots = static_cast<uint16_t>(c->noTesqSlots & ~(1u << s));
        c->uplinkPort[s] = kNoSlot;
      }
      ps.slotOrVni = kNoSlot;
      ps.flags = static_cast<uint16_t>(ps.flags & ~(kPfEnabled | kPfUplink));
      ClearBit(c->enabled, p);
      Unlock(c);
    } else {
      QuillanTesQRemovePortRxFiltersOnAllUplinks(c, p);
      DropAllFilters(c, p);
      // The lock is taken again for the port's flags and the enabled mask, because
      // Quillan_TesQPortEnable reads and changes them under the lock without waiting for the pass.
      Lock(c);
      ps.overlay = 0;
      ps.flags = static_cast<uint16_t>(ps.flags & ~kPfEnabled);
      ClearBit(c->enabled, p);
      Unlock(c);
    }
  });
  vnics(mig, [&](uint32_t p) {
    QuillanTesQPortState& ps = c->port[p];
    // The filters come off the old queues before curCore changes. This matters when the new core
    // has no queue, or there is no core at all: the apply below then does nothing, and the old
    // filters would keep steering frames.
    QuillanTesQRemovePortRxFiltersOnAllUplinks(c, p);
    if (TestBit(macs, p)) {
      QuillanTesQSyncPortRxFilters(c, p);
      // The MAC change has been dealt with here, so the loop over macs below need not sync this
      // port again.
      ClearBit(macs, p);
    }
    ps.curCore = ps.targetCore;
    QuillanTesQApplyPortRxFiltersOnAllUplinks(c, p);
  });
  vnics(ovl, [&](uint32_t p) {
    // With an overlay the class and the key of each filter change, so the old ones cannot be
    // matched and are dropped first.
    DropAllFilters(c, p);
    c->port[p].overlay = 1;
    SyncAndApply(c, p);
  });
  vnics(macs, [&](uint32_t p) { SyncAndApply(c, p); });
  ResolveLearnedMac(c);
  vnics(en, [&](uint32_t p) { LearnedMacs(c, p); });

  if (D != kNone) {
    uint8_t qd[kUplinkSlots], qt[kUplinkSlots];
    (void)QuillanTesQGetUplinkQIDsByCtxID(c, qd, D);
    (void)QuillanTesQGetUplinkQIDsByCtxID(c, qt, T);
    uint16_t slots = 0;
    // If the leaving core has queue 0 on an uplink and the successor has queue 3, qt becomes 0
    // there, and the successor's ports are steered to queue 0.
    for (uint32_t s = 0; s < kUplinkSlots; ++s) {
      // the leaving core's queue 0 goes to its successor
      if (qd[s] == 0) qt[s] = 0;
      if (qt[s] != kNoQueue && SlotUsable(c, s)) slots = static_cast<uint16_t>(slots | (1u << s));
    }
    vnics(en, [&](uint32_t p) {
      QuillanTesQPortState& ps = c->port[p];
      // Ports already on the successor are included because their queue may have changed to 0 just
      // above. Ports on other cores stay as they are.
      if (ps.targetCore != D && ps.targetCore != T) return;
      ps.curCore = ps.targetCore = T;
      ForEachFilter(c, p, [&](QuillanTesQFilter* f) {
        for (uint32_t s = 0; s < kUplinkSlots; ++s) {
          if (!((slots >> s) & 1u) || (f->cls == kClsEncap && !EncapCapable(c, s))) continue;
          (void)PlaceOnQueue(c, f, s, qt[s]);
        }
      });
    });
  }

  for (uint32_t s = 0; s < kUplinkSlots; ++s) {
    if (!((refresh >> s) & 1u) || !SlotInUse(c, s)) continue;
    uint16_t up = c->uplinkPort[s];
    QuillanTesQPortState& ups = c->port[up];
    if (!TestBit(en, up) || !(ups.flags & kPfUplink)) continue;
    // The uplink is asked again, as its answer may have changed since it was enabled. The two
    // branches differ in order on purpose: applying needs the slot marked usable beforehand, while
    // removing needs it still marked usable until the filters are gone.
    bool ok = rte_port_uplink_is_tesq_supported(UplinkOf(c, s)->reader);
    ups.uplinkFlags = ok ? 1 : 0;
    if (ok) {
      Lock(c);
      c->noTesqSlots = static_cast<uint16_t>(c->noTesqSlots & ~(1u << s));
      Unlock(c);
      vnics(en, [&](uint32_t v) { QuillanTesQApplyPortRxFiltersOnOneUplink(c, v, s); });
    } else {
      vnics(en, [&](uint32_t v) { QuillanTesQRemovePortRxFiltersOnOneUplink(c, v, s); });
      Lock(c);
      c->noTesqSlots = static_cast<uint16_t>(c->noTesqSlots | (1u << s));
      Unlock(c);
    }
  }

  Lock(c);
  // Counts the pass, so that worlds whose requests it served can stop waiting, and releases the
  // lock.
  Release(c, true);
}

void InitPortState(QuillanTesQPortState& ps, uint32_t slot) {
  Link* h = &ps.filters;
  std::memset(static_cast<void*>(&ps), 0, sizeof ps);
  // The memset has wiped the list head, so it is linked to itself again. The port must own no
  // filters at this point, or they would be cut off from their list.
  LInit(h);
  ps.slotOrVni = kNoSlot;
  ps.curCore = ps.targetCore = kNone;
  ps.portSlot = static_cast<uint16_t>(slot);
}

template <typename T>
void PutLE(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// One report record; returns its length.
uint32_t PutRecord(QuillanTesQContext* c, uint8_t* out, const QuillanTesQFilter* f, int onlySlot) {
  // A record is an 8-byte head, a key of 8 or 16 bytes, and 16 bytes for each uplink listed. An
  // overlay filter on one uplink takes 8 + 16 + 16 = 40 bytes, the room per filter that the uplink
  // report reckons with.
  bool encap = f->cls == kClsEncap;
  uint16_t keyLen = encap ? 16 : 8;
  uint8_t* rec = out;
  uint8_t* k = rec + 8;
  std::memset(k, 0, keyLen);
  if (encap) {
    // The report puts the overlay MAC first, the reverse of the stored key.
    std::memcpy(k, f->key + 6, 6);
    std::memcpy(k + 6, f->key, 6);
    std::memcpy(k + 12, f->key + 12, 4);
  } else {
    std::memcpy(k, f->key, 6);
  }
  uint8_t* pl = k + keyLen;
  uint16_t n = 0;
  for (uint32_t s = 0; s < kUplinkSlots; ++s) {
    if (!((f->applied >> s) & 1u) || (onlySlot >= 0 && s != static_cast<uint32_t>(onlySlot))) continue;
    // The report on an uplink names the vNIC's port here, as the uplink is known; the report on a
    // vNIC names the uplink.
    PutLE<uint32_t>(pl, onlySlot >= 0 ? f->port : c->uplinkPort[s]);
    PutLE<uint32_t>(pl + 4, f->queue[s]);
    PutLE<uint64_t>(pl + 8, f->filterId[s]);
    pl += 16;
    ++n;
  }
  uint16_t len = static_cast<uint16_t>(pl - rec);
  PutLE<uint16_t>(rec, encap ? 1 : 0);
  PutLE<uint16_t>(rec + 2, len);
  PutLE<uint16_t>(rec + 4, keyLen);
  PutLE<uint16_t>(rec + 6, n);
  return len;
}

}  // namespace

HXK_ReturnStatus Quillan_TesQInit(QuillanSwitch* sw) {
  auto* c = static_cast<QuillanTesQContext*>(Quillan_HeapAlign(sizeof(QuillanTesQContext), 64));
  if (c == nullptr) return HXK_NO_MEMORY;
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->macList = static_cast<uint8_t*>(Quillan_HeapAlign(kMacListLen, 64));
  if (c->macList == nullptr) {
    Quillan_HeapFree(c);
    return HXK_NO_MEMORY;
  }
  std::memset(c->macList, 0, kMacListLen);
  HXK_ReturnStatus st = Quillan_CreateLock("QuillanTesQLock", 0x1010, HXK_SPINLOCK, &c->lock);
  if (st != HXK_OK) {
    Quillan_HeapFree(c->macList);
    Quillan_HeapFree(c);
    return st;
  }
  c->sw = sw;
  for (auto& u : c->uplinkPort) u = kNoSlot;
  c->idle = 1;
  c->dissocLcore = c->dissocTarget = kNone;
  LInit(&c->freeList);
  for (auto& b : c->buckets) LInit(&b);
  for (uint32_t i = 0; i < QUILLAN_MAX_PORTS; ++i) InitPortState(c->port[i], i);
  // Set last, so a failed start leaves sw->tesq null. The other entry points and
  // Quillan_TesQCleanup take null to mean that there is no context.
  sw->tesq = c;
  return HXK_OK;
}

void Quillan_TesQCleanup(QuillanSwitch* sw) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr) return;
  // Every filter of a port is also in a bucket, so the buckets and the free list together reach
  // them all. The NICs are not called and the lock is not taken: no pass, query or request may
  // still be running.
  for (auto& b : c->buckets)
    while (b.next != &b) {
      Link* l = b.next;
      LDel(l);
      Quillan_HeapFree(OfBucketLink(l));
    }
  while (c->freeList.next != &c->freeList) {
    Link* l = c->freeList.next;
    LDel(l);
    Quillan_HeapFree(OfBucketLink(l));
  }
  Quillan_DestroyLock(&c->lock);
  Quillan_HeapFree(c->macList);
  Quillan_HeapFree(c);
  sw->tesq = nullptr;
}

HXK_ReturnStatus Quillan_TesQPortEnable(QuillanSwitch* sw, uint32_t slot) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr || slot >= QUILLAN_MAX_PORTS) return HXK_BAD_PARAM;
  QuillanPort& qp = sw->ports[slot];
  // Ports of other kinds have no receive filters, so enabling them succeeds without leaving a
  // trace.
  if (qp.kind != QUILLAN_PORT_UPLINK && qp.kind != QUILLAN_PORT_VNIC) return HXK_OK;
  HXK_ReturnStatus st = HXK_OK;
  Lock(c);
  QuillanTesQPortState& ps = c->port[slot];
  if (ps.flags & kPfEnabled) {
    st = HXK_EALREADY;
  } else if (ps.nrFilters != 0) {
    // a disable whose pass has not run yet still owns the filters
    st = HXK_BUSY;
  } else {
    InitPortState(ps, slot);
    if (qp.kind == QUILLAN_PORT_UPLINK) {
      uint32_t s = 0;
      while (s < kUplinkSlots && SlotInUse(c, s)) ++s;
      // Slots are given out lowest first: with 0 and 2 in use, the new uplink gets 1. When all
      // eight are taken the port stays disabled.
      if (s == kUplinkSlots) {
        st = HXK_LIMIT_EXCEEDED;
      } else {
        c->uplinkPort[s] = static_cast<uint16_t>(slot);
        c->uplinkSlots = static_cast<uint16_t>(c->uplinkSlots | (1u << s));
        bool ok = rte_port_uplink_is_tesq_supported(qp.reader);
        ps.uplinkFlags = ok ? 1 : 0;
        if (!ok) c->noTesqSlots = static_cast<uint16_t>(c->noTesqSlots | (1u << s));
        ps.slotOrVni = s;
        ps.flags |= kPfUplink;
        // The vNICs that are already there have no filters on this uplink. The refresh request
        // makes the next pass put them on it; nothing is programmed here.
        c->refreshSlots = static_cast<uint16_t>(c->refreshSlots | (1u << s));
      }
    }
    if (st == HXK_OK) {
      ps.flags |= kPfEnabled;
      SetBit(c->enabled, slot);
      // a port enabled again has lost its filters: its own MAC is wanted back
      if (qp.kind == QUILLAN_PORT_VNIC) sw->staticMacChangedMask[slot / 64].fetch_or(1ull << (slot % 64));
    }
  }
  Unlock(c);
  return st;
}

HXK_ReturnStatus Quillan_TesQPortDisable(QuillanSwitch* sw, uint32_t slot) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr || slot >= QUILLAN_MAX_PORTS) return HXK_BAD_PARAM;
  Lock(c);
  if (!TestBit(c->enabled, slot)) {
    Unlock(c);
    return HXK_NOT_FOUND;
  }
  SetBit(c->disableReq, slot);
  // Entered with the lock held and returns without it, so there is no unlock here. The request is
  // recorded in the same hold in which the pass looks for work.
  QuillanTesQProcessTesQ(c);
  return HXK_OK;
}

HXK_ReturnStatus Quillan_TesQPortMigrate(QuillanSwitch* sw, uint32_t slot, uint32_t core, bool runNow) {
  QuillanTesQContext* c = sw->tesq;
  // kNone is accepted as a core: the pass then takes the port's filters off the NICs and puts them
  // nowhere.
  if (c == nullptr || slot >= QUILLAN_MAX_PORTS || (core >= QUILLAN_MAX_FASTPATHS && core != kNone))
    return HXK_BAD_PARAM;
  Lock(c);
  if (!IsVnic(c->port[slot])) {
    Unlock(c);
    return HXK_NOT_FOUND;
  }
  // Only the wish is recorded. With runNow false, several ports can be moved and then carried out
  // in one pass by Quillan_TesQPortMigrateCommit. Two requests for one port before a pass leave
  // just the later core.
  c->port[slot].targetCore = core;
  SetBit(c->migrateReq, slot);
  if (runNow)
    QuillanTesQProcessTesQ(c);
  else
    Unlock(c);
  return HXK_OK;
}

HXK_ReturnStatus Quillan_TesQPortMigrateCommit(QuillanSwitch* sw) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr) return HXK_BAD_PARAM;
  Lock(c);
  // Runs whatever is pending, not just the migrations.
  QuillanTesQProcessTesQ(c);
  return HXK_OK;
}

HXK_ReturnStatus Quillan_TesQPortOverlayFilterConfgSet(QuillanSwitch* sw, uint32_t slot, const uint8_t* conf) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr || slot >= QUILLAN_MAX_PORTS || conf == nullptr) return HXK_BAD_PARAM;
  uint32_t flags;
  uint64_t addr;
  std::memcpy(&flags, conf, 4);
  std::memcpy(&addr, conf + 8, 8);
  if (!(flags & kClsEncap) || addr == 0) return HXK_OK;
  // filter data: the port's MAC, the overlay MAC, the network id
  const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(addr));
  uint32_t vni;
  std::memcpy(&vni, data + 12, 4);
  Lock(c);
  QuillanTesQPortState& ps = c->port[slot];
  // An unchanged setting is ignored, because an overlay request makes the pass drop and rebuild
  // all of the port's filters. A changed one is only recorded and takes effect with the next pass.
  if (IsVnic(ps) && !(ps.overlay && std::memcmp(ps.overlayMac, data + 6, 6) == 0 && ps.slotOrVni == vni)) {
    std::memcpy(ps.overlayMac, data + 6, 6);
    ps.slotOrVni = vni;
    SetBit(c->overlayReq, slot);
  }
  Unlock(c);
  return HXK_OK;
}

HXK_ReturnStatus Quillan_TesQPortRefreshUplinkRxFilter(QuillanSwitch* sw, uint32_t slot, bool runNow) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr || slot >= QUILLAN_MAX_PORTS) return HXK_BAD_PARAM;
  Lock(c);
  QuillanTesQPortState& ps = c->port[slot];
  // Both bits are required, since only for an enabled uplink is slotOrVni an uplink slot, below 8
  // and fit for the shift below.
  if ((ps.flags & (kPfEnabled | kPfUplink)) != (kPfEnabled | kPfUplink)) {
    Unlock(c);
    return HXK_NOT_FOUND;
  }
  c->refreshSlots = static_cast<uint16_t>(c->refreshSlots | (1u << ps.slotOrVni));
  if (runNow)
    QuillanTesQProcessTesQ(c);
  else
    Unlock(c);
  return HXK_OK;
}

uint32_t Quillan_TesQDissociateLcore(QuillanSwitch* sw, uint32_t core) {
  QuillanTesQContext* c = sw->tesq;
  uint32_t target = kNone;
  // The successor is the lowest other lcore of the switch: with 0, 2 and 3 in use, 0 is followed
  // by 2. The caller passes it on to Quillan_FastpathStop, so ports and filters go to the same
  // core. With no other lcore it stays kNone.
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n)
    if (n != core && (sw->fastpathMask & (1ull << n))) {
      target = n;
      break;
    }
  if (c == nullptr) return target;
  Lock(c);
  c->dissocLcore = core;
  c->dissocTarget = target;
  QuillanTesQProcessTesQ(c);
  return target;
}

HXK_ReturnStatus Quillan_TesQGetRxFilterInfo(QuillanSwitch* sw, uint32_t slot, uint8_t* out, uint32_t* len) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr) return HXK_NOT_READY;
  if (slot >= QUILLAN_MAX_PORTS || len == nullptr) return HXK_BAD_PARAM;
  if (!TakeForQuery(c)) return HXK_DEATH_PENDING;
  const QuillanTesQPortState& ps = c->port[slot];
  bool enabled = TestBit(c->enabled, slot);
  bool uplink = (ps.flags & kPfUplink) != 0;
  // The lock can go because ownership stays: with idle at 0 no pass can change the filters while
  // the report is written.
  Unlock(c);
  HXK_ReturnStatus st = HXK_OK;
  if (!enabled) {
    st = HXK_NOT_READY;
  } else {
    // An upper bound worked out before anything is written. For an uplink each filter of the
    // switch counts, though some may not be on it. A vNIC with 3 filters and 2 uplinks in use
    // needs 3 * (32 + 24) + 16 = 184 bytes.
    uint32_t need = uplink ? c->nrFilters * 40 + 16
                           : ps.nrFilters * (16 * static_cast<uint32_t>(__builtin_popcount(c->uplinkSlots)) + 24) + 16;
    if (*len < need || out == nullptr) {
      *len = need;
      st = HXK_LIMIT_EXCEEDED;
    } else {
      uint32_t at = 16;
      uint16_t records = 0;
      if (uplink) {
        int s = static_cast<int>(ps.slotOrVni);
        ForEachBit(c->enabled, [&](uint32_t v) {
          if (!IsVnic(c->port[v])) return;
          ForEachFilter(c, v, [&](QuillanTesQFilter* f) {
            if (!((f->applied >> s) & 1u)) return;
            at += PutRecord(c, out + at, f, s);
            ++records;
          });
        });
      } else {
        ForEachFilter(c, slot, [&](QuillanTesQFilter* f) {
          at += PutRecord(c, out + at, f, -1);
          ++records;
        });
      }
      // The head is written last, when the length and the number of records are known.
      PutLE<uint32_t>(out, sw->swID);
      PutLE<uint32_t>(out + 4, slot);
      PutLE<uint32_t>(out + 8, at);
      PutLE<uint16_t>(out + 12, uplink ? 1 : 0);
      PutLE<uint16_t>(out + 14, records);
      *len = at;
    }
  }
  Lock(c);
  Release(c, false);
  return st;
}

namespace {

// The NS view of one uplink: 32 receive queues, each a block of a 16-byte
// head (length, entries, queue number) and 24-byte entries, packed after
// the 12-byte response header.
constexpr uint32_t kNsQueues = 32, kNsQueueRoom = 512, kNsEntryLen = 24, kNsBlockHead = 16;
// 16 + 512 * 24 = 12304 bytes for a full block. With 32 blocks, the header and one more byte, a
// caller has to bring 393741 bytes, however few filters there are.
constexpr uint32_t kNsBlockLen = kNsBlockHead + kNsQueueRoom * kNsEntryLen;
constexpr uint32_t kNsHeaderLen = 12, kNsNeeded = kNsHeaderLen + kNsQueues * kNsBlockLen + 1;
constexpr uint32_t kNsEntryMac = 1, kNsEntryEncap = 2;

void PutNsEntry(uint8_t* e, const QuillanTesQFilter* f) {
  // Cleared first, so a MAC entry has zeros where the overlay fields would be.
  std::memset(e, 0, kNsEntryLen);
  PutLE<uint32_t>(e, f->cls == kClsEncap ? kNsEntryEncap : kNsEntryMac);
  PutLE<uint32_t>(e + 4, f->port);
  // mac, overlay mac and network id, as the key holds them
  std::memcpy(e + 8, f->key, f->cls == kClsEncap ? 16 : 6);
}

}  // namespace

HXK_ReturnStatus Quillan_TesQGetRXQFilterInfo(QuillanSwitch* sw, uint32_t slot, uint8_t* out, uint32_t* len) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr) return HXK_NOT_READY;
  if (slot >= QUILLAN_MAX_PORTS || len == nullptr) return HXK_BAD_PARAM;
  if (!TakeForQuery(c)) return HXK_DEATH_PENDING;
  const bool uplink = TestBit(c->enabled, slot) && (c->port[slot].flags & kPfUplink) != 0;
  const uint32_t s = c->port[slot].slotOrVni;
  Unlock(c);
  HXK_ReturnStatus st = HXK_OK;
  if (!uplink || s >= kUplinkSlots) {
    st = HXK_NOT_READY;
  } else if (out == nullptr || *len < kNsNeeded) {
    *len = kNsNeeded;
    st = HXK_LIMIT_EXCEEDED;
  } else {
    // Entries go into their queue's block in place; the blocks are packed
    // down once all are counted.
    uint8_t* blocks = out + kNsHeaderLen;
    uint32_t entries[kNsQueues] = {};
    ForEachBit(c->enabled, [&](uint32_t v) {
      if (!IsVnic(c->port[v])) return;
      ForEachFilter(c, v, [&](QuillanTesQFilter* f) {
        const uint8_t q = f->queue[s];
        // A queue that already has 512 entries takes no more, since the next one would run into
        // the following queue's block.
        if (!((f->applied >> s) & 1u) || q >= kNsQueues || entries[q] == kNsQueueRoom) return;
        PutNsEntry(blocks + q * kNsBlockLen + kNsBlockHead + kNsEntryLen * entries[q]++, f);
      });
    });
    uint32_t at = kNsHeaderLen;
    for (uint32_t q = 0; q < kNsQueues; ++q) {
      const uint32_t blockLen = kNsBlockHead + kNsEntryLen * entries[q];
      // Queues are handled in rising order and a block only moves down, so later ones are not
      // overwritten before their turn; memmove is needed as source and target may overlap. If
      // queue 0 has 2 entries, its block is 64 bytes and queue 1 starts at 76 instead of 12316. An
      // empty queue still gets its 16-byte head.
      std::memmove(out + at + kNsBlockHead, blocks + q * kNsBlockLen + kNsBlockHead, blockLen - kNsBlockHead);
      PutLE<uint32_t>(out + at, blockLen);
      PutLE<uint32_t>(out + at + 4, entries[q]);
      PutLE<uint64_t>(out + at + 8, q);
      at += blockLen;
    }
    const uint32_t head[3] = {0xF00DF00Du, 0, 0x57A72004u};
    std::memcpy(out, head, sizeof head);
    *len = at;
  }
  Lock(c);
  Release(c, false);
  return st;
}

uint32_t Quillan_TesQApplyFailures(QuillanSwitch* sw) {
  QuillanTesQContext* c = sw->tesq;
  if (c == nullptr) return 0;
  Lock(c);
  // The total since the context was made; it is not reset by reading. A switch without a context
  // reports 0.
  uint32_t n = c->applyFailures;
  Unlock(c);
  return n;
}

}  // namespace ozn::quillan
