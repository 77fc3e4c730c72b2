// The forwarding-lookup cache: per destination, the route (and for a
// connected destination the neighbour) the last routing decision used, so
// that later packets skip the route lookup. One table per PCPU, touched
// only from its own PCPU, so the tables take no lock; the cleaner world
// "GnrFLCleaner" ages entries out once a minute on every PCPU.
#include "gnr_flcache.h"

#include <array>
#include <bit>

#include "gnr_ipv6.h"

#include "hxk/pcpu.h"
#include "hxk/slab.h"
#include "hxk/world.h"

namespace {

constexpr uint32_t kFLEntriesDefault = 8192, kFLEntriesUnit = 1024;
constexpr uint32_t kCleanerIdle = 0, kCleanerRunning = 1, kCleanerExited = 2;
constexpr uint64_t kCleanPeriodUs = 60000ull * 1000;
constexpr int kStartPolls = 500;
constexpr uint64_t kStartPollUs = 10000;

// Taken alone, so any rank above every other.
constexpr hxk_LockRank kRankFLStart = kRankRadix + 1;

struct GnrFLCtxt {
  uint16_t numTables;
  hxk_WorldID cleaner;
  std::atomic<uint32_t> cleanerState;
  hxk_Slab slab;
  hxk_PCPUStorage tables;
  uint32_t maxFLEntries;
  GnrLock startLock;  // the cleaner's start is told under it, so it is never missed
};
GnrFLCtxt gnrFLCtxt = {0, 0, {kCleanerIdle}, nullptr, nullptr, kFLEntriesDefault, kNoLock};

hxk_WorldEventID StartEvent() { return reinterpret_cast<hxk_WorldEventID>(&gnrFLCtxt.cleanerState); }

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

GnrFLEntry* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrFLEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrFLEntry, link));
}

bool SameKey(const GnrFLKey& a, const GnrFLKey& b) {
  return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2];
}

void TableInit(hxk_PCPU, void* element, void*) {
  auto* t = static_cast<GnrFLTable*>(element);
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  for (ozn_ListLink& b : t->bucket) ozn_ListInit(&b);
  t->id = gnrFLCtxt.numTables++;
  t->state = 1;
}

void TableDestroy(hxk_PCPU, void* element, void*) { static_cast<GnrFLTable*>(element)->state = 0; }

void EntryZero(void* object, hxk_uint32 size, void*) { std::memset(object, 0, size); }

// Empties a table (every entry when all, else the deleted and the stale).
void Clean(GnrFLTable* t, bool all) {
  const uint8_t now = GnrFLNow();
  for (ozn_ListLink& b : t->bucket) {
    for (ozn_ListLink* l = b.next; l != &b;) {
      GnrFLEntry* e = OfLink(l);
      l = l->next;
      if (all || e->state == kFLDeleted || !GnrFLFresh(e->stamp, now)) {
        if (!all) t->ctr[kFLAgedOut]++;
        GnrFLEntryDeleteLocked(t, e);
      }
    }
  }
  t->lastClean = GnrNowSec();
}

void CleanThisPCPU(hxk_PCPU pcpu, void* all) {
  auto* t = static_cast<GnrFLTable*>(hxk_PCPUStorageLookUpByPCPU(gnrFLCtxt.tables, pcpu));
  if (t != nullptr && (all != nullptr || t->state == 1)) Clean(t, all != nullptr);
}

void GnrFLCleanerProc(void*) {
  GnrSpLock(gnrFLCtxt.startLock);
  gnrFLCtxt.cleanerState.store(kCleanerRunning);
  hxk_WorldWakeup(StartEvent());
  GnrSpUnlock(gnrFLCtxt.startLock);
  while (hxk_WorldWait(reinterpret_cast<hxk_WorldEventID>(&gnrFLCtxt), nullptr, kCleanPeriodUs,
                       "FLTable scrubber") != HXK_DEATH_PENDING)
    hxk_PCPUExecuteOnAll(CleanThisPCPU, nullptr);
  hxk_PCPUExecuteOnAll(CleanThisPCPU, &gnrFLCtxt);
  gnrFLCtxt.cleanerState.store(kCleanerExited);
  GNR_LOG(1, "SYS:Exiting GnrFLCleaner world");
}

void DestroyStorage() {
  if (gnrFLCtxt.startLock != kNoLock) GnrDestroySPLock(&gnrFLCtxt.startLock);
  gnrFLCtxt.startLock = kNoLock;
  if (gnrFLCtxt.tables != nullptr) hxk_PCPUStorageDestroy(gnrFLCtxt.tables);
  gnrFLCtxt.tables = nullptr;
  if (gnrFLCtxt.slab != nullptr) hxk_SlabDestroy(gnrFLCtxt.slab);
  gnrFLCtxt.slab = nullptr;
  gnrFLCtxt.numTables = 0;
}

// The current PCPU's table, or null; release what it gives.
GnrFLTable* Current() {
  void* t = nullptr;
  if (gnrFLCtxt.tables == nullptr || hxk_PCPUStorageLookUp(gnrFLCtxt.tables, &t) != HXK_OK) return nullptr;
  return static_cast<GnrFLTable*>(t);
}

}  // namespace

uint8_t GnrFLNow() { return static_cast<uint8_t>(GnrNowSec() & 0xff); }

bool GnrFLFresh(uint8_t t, uint8_t n) {
  if (t <= n) return t + kFLFreshSec >= n;
  return t + kFLFreshSec >= n + 256u;
}

namespace {

// 33 to the power n, modulo 2^32: n zero bytes of the hash in one step.
constexpr std::array<uint32_t, 9> kPow33 = [] {
  std::array<uint32_t, 9> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 33u;
  return p;
}();

}  // namespace

// Most key bytes are zero (the unused LIF fields, the padding), and a zero
// byte only multiplies by 33: each word's zero bytes at either end are
// taken with one multiplication, the rest byte by byte.
uint32_t GnrFLBucketOf(const GnrFLKey& key) {
  static_assert(std::endian::native == std::endian::little, "key words are read low byte first");
  uint32_t h = 5381;
  for (uint64_t w : key.w) {
    if (w == 0) {
      h *= kPow33[8];
      continue;
    }
    const int low = std::countr_zero(w) / 8, high = std::countl_zero(w) / 8;
    h *= kPow33[low];
    for (int i = low; i < 8 - high; ++i) h = (h * 33) ^ static_cast<uint8_t>(w >> (8 * i));
    h *= kPow33[high];
  }
  return h & (kFLBuckets - 1);
}

HXK_ReturnStatus GnrFLInit() {
  gnrFLCtxt.maxFLEntries = kFLEntriesDefault;
  const uint32_t cpus = hxk_MaxSupportedPCPUs();
  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "GnrFLEntrySlab");
  sp.moduleID = gnrModuleID;
  sp.heapID = gnrHeapID;
  sp.objSize = sizeof(GnrFLEntry);
  sp.alignment = 64;
  sp.minObjects = kFLEntriesDefault;
  sp.maxObjects = kFLEntriesDefault * cpus;
  sp.constructor = EntryZero;
  HXK_ReturnStatus st = hxk_SlabCreate(&sp, &gnrFLCtxt.slab);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:fle slab creation failed status: %s", St(st));
    gnrFLCtxt.slab = nullptr;
    return st;
  }
  hxk_PCPUStorageProps pp{};
  hxk_NameInitialize(&pp.name, "GnrFLTblStorage");
  pp.moduleID = gnrModuleID;
  pp.heapID = gnrHeapID;
  pp.size = sizeof(GnrFLTable);
  pp.align = 8;
  pp.constructor = TableInit;
  pp.destructor = TableDestroy;
  if ((st = hxk_PCPUStorageCreate(&pp, &gnrFLCtxt.tables)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:fltbl PCPU Storage creation failed status: %s", St(st));
    gnrFLCtxt.tables = nullptr;
    DestroyStorage();
    return st;
  }
  gnrFLCtxt.cleanerState.store(kCleanerIdle);
  if ((st = GnrCreateSPLock(kRankFLStart, "gnrFL", "startLock", &gnrFLCtxt.startLock)) != HXK_OK) {
    DestroyStorage();
    return st;
  }
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, "GnrFLCleaner");
  wp.moduleID = gnrModuleID;
  wp.startFunc = GnrFLCleanerProc;
  wp.heapID = gnrHeapID;
  if ((st = hxk_WorldCreate(&wp, &gnrFLCtxt.cleaner)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:World_New failed for GnrFLCleaner world: %s", St(st));
    gnrFLCtxt.cleaner = 0;
    DestroyStorage();
    return st;
  }
  GnrSpLock(gnrFLCtxt.startLock);
  for (int i = 0; i < kStartPolls && gnrFLCtxt.cleanerState.load() != kCleanerRunning; ++i) {
    GNR_LOG(1, "SYS:Waiting for GnrFLCleaner to start...");
    hxk_WorldWait(StartEvent(), L(gnrFLCtxt.startLock), kStartPollUs, "GnrFLCleaner start");
  }
  GnrSpUnlock(gnrFLCtxt.startLock);
  if (gnrFLCtxt.cleanerState.load() != kCleanerRunning) {
    // The router runs on without the cache.
    GNR_LOG(2, "SYS:gnrFLCleaner didn't start after 5 secs");
    GnrFLCleanup();
    return HXK_OK;
  }
  GNR_LOG(1, "SYS:Initialized FL. gnrFLCleanerWid=%x", static_cast<unsigned>(gnrFLCtxt.cleaner));
  return HXK_OK;
}

void GnrFLCleanup() {
  GNR_LOG(1, "SYS:Into gnrFLCleanup()");
  if (gnrFLCtxt.cleaner != 0 && gnrFLCtxt.cleanerState.load() != kCleanerExited) {
    if (hxk_WorldDestroy(gnrFLCtxt.cleaner) != HXK_OK)
      GNR_LOG(2, "SYS:GnrFLCleanerProc failed to be destroyed");
    else if (hxk_WorldWaitForDeath(gnrFLCtxt.cleaner) != HXK_OK)
      GNR_LOG(2, "SYS:GnrFLCleanerProc failed to exit");
  }
  gnrFLCtxt.cleaner = 0;
  // A cleaner that never ran left its entries behind.
  if (gnrFLCtxt.tables != nullptr && gnrFLCtxt.cleanerState.load() != kCleanerExited)
    hxk_PCPUExecuteOnAll(CleanThisPCPU, &gnrFLCtxt);
  DestroyStorage();
}

HXK_ReturnStatus GnrFLSetMaxFLEntries(uint32_t max) {
  if (max == 0) return HXK_BAD_PARAM;
  uint32_t rounded = (max + kFLEntriesUnit - 1) / kFLEntriesUnit * kFLEntriesUnit;
  if (rounded < gnrFLCtxt.maxFLEntries)
    GNR_LOG(1, "SYS:FL maxEntries value reduced to %u. This may get reflected after system is in a quiescent state.",
            rounded);
  else
    GNR_LOG(1, "SYS:FL maxEntries set to %u.", rounded);
  gnrFLCtxt.maxFLEntries = rounded;
  return HXK_OK;
}

uint32_t GnrFLGetMaxFLEntries() { return gnrFLCtxt.maxFLEntries; }
uint16_t GnrFLGetNumTbl() { return gnrFLCtxt.numTables; }

GnrFLTable* GnrFLTableGet() { return Current(); }
void GnrFLTablePut(GnrFLTable* t) {
  if (t != nullptr) hxk_PCPUStorageRelease(gnrFLCtxt.tables, t);
}

GnrFLEntry* GnrFLEntryAlloc(GnrFLTable* t) {
  if (t == nullptr || t->state != 1 || gnrFLCtxt.slab == nullptr) return nullptr;
  auto* e = static_cast<GnrFLEntry*>(hxk_SlabAlloc(gnrFLCtxt.slab));
  if (e == nullptr) {
    t->ctr[kFLAllocFailures]++;
    return nullptr;
  }
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  t->ctr[kFLAllocs]++;
  return e;
}

void GnrFLEntryFree(GnrFLTable* t, GnrFLEntry* e) {
  hxk_SlabFree(gnrFLCtxt.slab, e);
  if (t != nullptr) t->ctr[kFLFrees]++;
}

GnrFLEntry* GnrFLEntryFind(GnrFLTable* t, const GnrFLKey& key) {
  if (t == nullptr) return nullptr;
  if (t->state == 1) {
    ozn_ListLink* head = &t->bucket[GnrFLBucketOf(key)];
    for (ozn_ListLink* l = head->next; l != head; l = l->next) {
      GnrFLEntry* e = OfLink(l);
      if (!SameKey(e->key, key)) continue;
      // Already the most recently used one of a bucket mostly.
      if (l->next != head) {
        ozn_ListUnlink(l);
        ozn_ListAppend(head, l);
      }
      t->ctr[kFLHits]++;
      return e;
    }
  }
  t->ctr[kFLMisses]++;
  return nullptr;
}

HXK_ReturnStatus GnrFLEntryAdd(GnrFLTable* t, GnrFLEntry* e, uint16_t gen) {
  if (t == nullptr) return HXK_BAD_PARAM;
  if (t->state != 1) {
    t->ctr[kFLRefusedInactive]++;
    return HXK_IS_DISCONNECTED;
  }
  if (t->count >= gnrFLCtxt.maxFLEntries) {
    t->ctr[kFLRefusedFull]++;
    return HXK_NO_RESOURCES;
  }
  e->state = kFLInTable;
  e->gen = gen;
  e->stamp = GnrFLNow();
  ozn_ListAppend(&t->bucket[GnrFLBucketOf(e->key)], &e->link);
  t->count++;
  t->ctr[kFLAdds]++;
  return HXK_OK;
}

void GnrFLEntryRouteRemove(GnrFLEntry* e) {
  if (e->route != nullptr && GnrFLIsV6(e))
    GnrRouteUnrefv6(static_cast<GnrRouteEntryv6*>(e->route));
  else if (e->route != nullptr)
    GnrRouteUnref(static_cast<GnrRouteEntry*>(e->route));
  e->route = nullptr;
  if (e->neigh != nullptr) {
    GnrLif* lif = e->neigh->lif;
    GnrArpEntryUnref(e->neigh);
    if (lif != nullptr) GnrLifUnref(lif);
  }
  e->neigh = nullptr;
}

void GnrFLEntryDeleteLocked(GnrFLTable* t, GnrFLEntry* e) {
  GnrFLEntryRouteRemove(e);
  ozn_ListUnlink(&e->link);
  t->ctr[kFLDeletes]++;
  t->count--;
  GnrFLEntryFree(t, e);
}

void GnrFLEntryDelete(GnrFLTable* t, GnrFLEntry* e) {
  e->state = kFLDeleted;
  GnrFLEntryDeleteLocked(t, e);
}

void GnrFLRecord(const GnrFLEntry& d, uint16_t gen) {
  GnrFLTable* t = GnrFLTableGet();
  GnrFLEntry* e = nullptr;
  if (t != nullptr && GnrFLEntryFind(t, d.key) == nullptr) e = GnrFLEntryAlloc(t);
  if (e == nullptr) {
    GnrFLEntry dropped = d;
    GnrFLEntryRouteRemove(&dropped);
  } else {
    e->key = d.key;
    e->route = d.route;
    e->neigh = d.neigh;
    if (GnrFLEntryAdd(t, e, gen) != HXK_OK) {
      GnrFLEntryRouteRemove(e);
      GnrFLEntryFree(t, e);
    }
  }
  GnrFLTablePut(t);
}

GnrFLNeigh GnrFLUsableNeigh(GnrLif* out, GnrArpEntry* n, uint8_t mac[6], uint64_t now) {
  // Past these the slow path confirms the neighbour first.
  constexpr uint64_t kConfirmedSec = 180, kProbedSec = 30;
  if (n == nullptr || (n->state & kArpDeleted) || !(n->state & kArpValid) || (n->flags & kArpFlagIface) ||
      (out->flags & kLifDetaching))
    return GnrFLNeigh::kGone;
  // now may be a receive run's start, before a resolution within the run.
  if (!(n->state & kArpStatic) && now > n->resolvedAt + kConfirmedSec && now > n->lastProbe + kProbedSec)
    return GnrFLNeigh::kAgeing;
  std::memcpy(mac, n->mac, 6);
  return GnrFLNeigh::kUsable;
}
