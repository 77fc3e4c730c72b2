// Kernel services of the engine on the platform.
#include "pf_kern.h"

#include <cpuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hxk/chardev.h"
#include "hxk/heap_ex.h"
#include "hxk/lock_checks.h"
#include "ozn_heap.h"

namespace lumo {

LumoContext gLumo;

// Each type holds the address of a heap field and not the heap itself, so these can be set up
// statically, before any heap exists. The heap is read at the time of each call.
malloc_type M_TEMP[1] = {{"temp", &gLumo.moduleHeap}};
malloc_type M_IFADDR[1] = {{"ifaddr", &gLumo.moduleHeap}};
malloc_type M_RTABLE[1] = {{"rtable", &gLumo.rulesHeap}};
malloc_type M_IFMADDR[1] = {{"ifmaddr", &gLumo.attrHeap}};

// ---- memory ---------------------------------------------------------------

namespace {

// Falls back to the module heap when the type is null or its heap has not been created. Allocation
// and free both come through here, so a block must be freed under the type it was allocated with.
hxk_HeapID HeapOf(malloc_type* type) {
  hxk_HeapID heap = type && type->heap ? *type->heap : nullptr;
  return heap ? heap : gLumo.moduleHeap;
}

}  // namespace

// Kept out of line so that the return address recorded with the block is that of the code calling
// malloc. A request for 0 bytes gets 16, and flags has no effect.
__attribute__((noinline)) void* malloc(size_t size, malloc_type* type, int flags) {
  if (size == 0) size = 16;
  return ozn_HeapZallocWithRA(HeapOf(type), size, __builtin_return_address(0));
}

__attribute__((noinline)) void* malloc_uncleared(size_t size, malloc_type* type) {
  return hxk_HeapAllocWithRA(HeapOf(type), size ? size : 16, __builtin_return_address(0));
}

void free(void* p, malloc_type* type) { ozn_HeapFree(HeapOf(type), p); }

void* hxk_realloc(void* p, size_t oldSize, size_t newSize, malloc_type* type, int flags) {
  // The leading :: picks the platform's function; without it the name would find this wrapper
  // first. The old size comes from the caller and must be the block's real one.
  return ::hxk_realloc(p, oldSize, newSize, HeapOf(type), uint32_t(flags));
}

void* realloc_uncleared(void* p, size_t oldSize, size_t newSize, malloc_type* type) {
  return ::hxk_realloc(p, oldSize, newSize, HeapOf(type), HXK_REALLOC_UNCLEARED);
}

void bzero(void* p, size_t n) { memset(p, 0, n); }
// Source comes first here and destination second, the reverse of memmove. Overlapping ranges are
// fine.
void bcopy(const void* from, void* to, size_t n) { memmove(to, from, n); }
// Gives 0 or 1, so it tells equality but no order.
int bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n) != 0; }

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = hxk_Vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// ---- user copy ----------------------------------------------------------------

int copyin(uint64_t user_src, void* kernel_dst, size_t len) {
  // Starts as a failure so that a length beyond 32 bits is refused. Cast without the test,
  // 0x100000001 would become a copy of 1 byte reported as complete.
  HXK_ReturnStatus st = HXK_BAD_PARAM;
  if (len <= UINT32_MAX) st = hxk_CopyFromUser(kernel_dst, user_src, uint32_t(len));
  if (st == HXK_OK) return 0;
  hxk_LogLevel(gLumo.log, 8, "copyin: %lu: %#x(%d)\n", (unsigned long)len, unsigned(st), int(st));
  return EFAULT;
}

int copyout(const void* kernel_src, uint64_t user_dst, size_t len) {
  HXK_ReturnStatus st = HXK_BAD_PARAM;
  // Same bound as in copyin: the platform takes a 32-bit length, and a longer one must fail
  // instead of being cut.
  if (len <= UINT32_MAX) st = hxk_CopyToUser(user_dst, kernel_src, uint32_t(len));
  if (st == HXK_OK) return 0;
  hxk_LogLevel(gLumo.log, 8, "copyout: %lu: %#x(%d)\n", (unsigned long)len, unsigned(st), int(st));
  return EFAULT;
}

// ---- zones ------------------------------------------------------------------

namespace {

uma_zone z_zones[UMA_ZONE_MAX];
// Index of the next unused zone record. It only grows until uma_reset_zones; destroying a zone
// does not give its index back.
uint32_t z_idx = 0;
// Keeps the last slab failure, since uma_zcreate itself still succeeds in that case.
HXK_ReturnStatus z_slab_create_error = HXK_OK;

struct ZonePlace {
  const char* name;
  hxk_HeapID* heap;
  uint32_t slabMax;  // 0: no slab; 1: half the state table
};

// A slab with no maximum of its own: the zone's maximum and its heap's
// bound it.
constexpr uint32_t kSlabUnbounded = UINT32_MAX;

// Fragment entries come and go once per fragment: a slab of their
// maximum (the normalization's fragment limit) hands them out without a
// heap allocation each.
constexpr uint32_t kFragEntrySlab = 5000;

// Matched by exact zone name. A zone not listed here lives on the module heap without a slab.
// Heaps are held by address because they are created after this table.
const ZonePlace kZonePlaces[] = {
    {"pfstatepl", &gLumo.stateHeap, 1},         {"pfstaterttpl", &gLumo.stateHeap, 1},
    {"pffrag", &gLumo.stateHeap, 0},            {"pffrent", &gLumo.stateHeap, kFragEntrySlab},
    {"pffrag6", &gLumo.stateHeap, 0},           {"pffrent6", &gLumo.stateHeap, kFragEntrySlab},
    {"pfalgport", &gLumo.stateHeap, 0},         {"pfalgbuff", &gLumo.stateHeap, 0},
    {"pfsyncachepl", &gLumo.stateHeap, 0},      {"pfrulepl", &gLumo.rulesHeap, 0},
    {"pfrktable", &gLumo.rulesHeap, 0},         {"pfrkentry", &gLumo.rulesHeap, 0},
    {"pfrkentry2", &gLumo.rulesHeap, 0},        {"pfpooladdrpl", &gLumo.rulesHeap, 0},
    {"pfiaddrpl", &gLumo.rulesHeap, 0},         {"pfkeytree", &gLumo.attrHeap, 0},
    {"pfkeyke", &gLumo.attrHeap, 0},            {"pfa_fastpath_sid_pl", &gLumo.attrHeap, 0},
    {"pfa_fastpath_sid_table_pl", &gLumo.attrHeap, 0},
    {"pffprulenode", &gLumo.fprulesHeap, 4000000}, {"pf_fastpath_wc", &gLumo.fprulesHeap, 4000000},
    {"pftbrulenode", &gLumo.fprulesHeap, 1000000}, {"pf_fastpath", &gLumo.fprulesHeap, 0},
    {"pf_fastpath_port", &gLumo.fprulesHeap, 0}, {"pf_rule_list", &gLumo.fprulesHeap, 0},
    // Resolved addresses are looked up at random by the packet path: a slab
    // keeps them side by side.
    {"pffqdnippl", &gLumo.attrHeap, kSlabUnbounded},
};

}  // namespace

uma_zone_t uma_zcreate(const char* name, size_t size) {
  // The table is full for good: a refused zone takes no index, so the
  // index never runs past the table.
  uint32_t idx = __atomic_load_n(&z_idx, __ATOMIC_SEQ_CST);
  // A failed exchange reloads idx with the current value, so the bound is tested again on each try
  // and two callers cannot get the same record.
  do {
    if (idx >= UMA_ZONE_MAX) {
      hxk_LogLevel(gLumo.log, 3, "no room for zone %s: all %d zones are in use\n", name ? name : "",
                   int(UMA_ZONE_MAX));
      return nullptr;
    }
  } while (!__atomic_compare_exchange_n(&z_idx, &idx, idx + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  uma_zone* z = &z_zones[idx];
  memset(z, 0, sizeof *z);
  z->size = uint32_t(size);
  // Practically no limit until uma_zone_set_max is called.
  z->max = 0x7fffffff;
  hxk_Strlcpy(z->name, name ? name : "", sizeof z->name);
  z->heap = gLumo.moduleHeap;
  uint32_t slabMax = 0;
  for (const ZonePlace& place : kZonePlaces) {
    if (name && strcmp(place.name, name) == 0) {
      // If the listed heap does not exist yet, the module heap set above stays.
      if (*place.heap) z->heap = *place.heap;
      // The value 1 is a marker, not a size. With a table of 8388608 entries the slab takes
      // 4194304 objects, with 65536 it takes 32768.
      slabMax = place.slabMax == 1 ? pf_get_hash_table_size(2) / 2 : place.slabMax;
      break;
    }
  }
  if (slabMax) {
    hxk_SlabCreateProps props{};
    hxk_NameInitialize(&props.name, z->name);
    props.moduleID = gLumo.module;
    props.heapID = z->heap;
    props.objSize = uint32_t(size);
    // Starts each object on a cache line of its own.
    props.alignment = 64;
    props.maxObjects = slabMax;
    HXK_ReturnStatus st = hxk_SlabCreate(&props, &z->slab);
    if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "Error creating slab for zone %s, size: %lu maxobj %d status %s\n", z->name,
                   (unsigned long)size, int(slabMax), hxk_StatusToString(st));
      // The zone is still handed out and works from its heap, because uma_zalloc_arg and the free
      // path go by a null slab. The error is kept for pf_get_slab_creation_status, where the
      // caller can treat it as fatal.
      z_slab_create_error = st;
      z->slab = nullptr;
    } else {
      hxk_LogLevel(gLumo.logDatapath, 5, "created slab for zone %s, size: %lu maxobj %d status %s\n", z->name,
                   (unsigned long)size, int(slabMax), hxk_StatusToString(st));
    }
  }
  hxk_LogLevel(gLumo.log, 4, "created zone %s, size: %lu\n", z->name, (unsigned long)size);
  return z;
}

// The record stays in the table. Size 0 marks it dead, which makes uma_check_empty skip it. Items
// must be back before this runs, as the slab goes with the zone.
void uma_zdestroy(uma_zone_t z) {
  if (!z) return;
  if (z->slab) hxk_SlabDestroy(z->slab);
  z->slab = nullptr;
  z->size = 0;
}

// Changes only the zone's own count limit; a slab keeps the maximum it was created with, so the
// smaller of the two decides.
void uma_zone_set_max(uma_zone_t z, uint32_t count) { z->max = count; }

// Counts first and looks afterwards, so that two callers cannot both take the last place. With a
// maximum of 2, callers that see 0 and 1 pass, and one that sees 2 takes its count back. The count
// can briefly exceed the maximum meanwhile.
bool uma_zone_reserve(uma_zone_t z) {
  uint64_t prev = __atomic_fetch_add(&z->inuse, 1, __ATOMIC_SEQ_CST);
  if (prev < z->max) return true;
  hxk_LogLevel(gLumo.logDatapathThr, 6, "failed to alloc from zone: %s, curItems: %ld, maxItems: %d\n", z->name,
               long(prev), int(z->max));
  __atomic_fetch_add(&z->failures, 1, __ATOMIC_SEQ_CST);
  __atomic_fetch_sub(&z->inuse, 1, __ATOMIC_SEQ_CST);
  return false;
}

// Gives back n places at once. They must have been reserved before, as the unsigned count would
// wrap below zero.
void uma_zone_unreserve(uma_zone_t z, uint32_t n) { __atomic_fetch_sub(&z->inuse, uint64_t(n), __ATOMIC_SEQ_CST); }

void* uma_zalloc_arg(uma_zone_t z, void* arg, int flags) {
  // The place is reserved before memory is sought, so the maximum holds however many callers
  // arrive together. If the memory then fails, the place is returned below.
  if (!uma_zone_reserve(z)) return nullptr;
  void* item;
  if (z->slab) {
    item = hxk_SlabAlloc(z->slab);
  } else {
    item = ozn_HeapZallocWithRA(z->heap, z->size, __builtin_return_address(0));
  }
  if (!item) {
    __atomic_fetch_add(&z->failures, 1, __ATOMIC_SEQ_CST);
    uma_zone_unreserve(z);
  }
  return item;
}

// Frees the memory but keeps the place counted, for callers that return places separately with
// uma_zone_unreserve, for instance many in one step. Slab or heap is chosen as in the allocation,
// so z->slab must not change while items are out.
void uma_zfree_uncounted(uma_zone_t z, void* item) {
  if (!item) return;
  if (z->slab) {
    hxk_SlabFree(z->slab, item);
  } else {
    hxk_HeapFree(z->heap, item);
  }
}

void uma_zfree_arg(uma_zone_t z, void* item, void* arg) {
  // A null item took no place, so the count must not drop for it.
  if (!item) return;
  uma_zfree_uncounted(z, item);
  uma_zone_unreserve(z);
}

HXK_ReturnStatus pf_get_slab_creation_status() { return z_slab_create_error; }

// Returns how many live zones still have items out, not how many items. Each one is logged with
// its count and failures, which helps to find what was not freed.
int uma_check_empty() {
  int busy = 0;
  uint32_t n = __atomic_load_n(&z_idx, __ATOMIC_SEQ_CST);
  for (uint32_t i = 0; i < n && i < UMA_ZONE_MAX; ++i) {
    uma_zone* z = &z_zones[i];
    uint64_t inuse = __atomic_load_n(&z->inuse, __ATOMIC_SEQ_CST);
    if (z->size && inuse) {
      hxk_LogLevel(gLumo.log, 6, "UMA Zone %d (%s), ObjInUse = %ld, maxItems = %d, itemSize = %d, failures = %ld\n",
                   int(i), z->name, long(inuse), int(z->max), int(z->size), long(z->failures));
      ++busy;
    }
  }
  return busy;
}

// Zone records are handed out once per module load.
void uma_reset_zones() {
  // Forgets the slabs without destroying them, so the zones must have gone through uma_zdestroy
  // first. Pointers to zones handed out earlier lead to blank records afterwards.
  memset(z_zones, 0, sizeof z_zones);
  z_idx = 0;
  z_slab_create_error = HXK_OK;
}

// ---- locks ------------------------------------------------------------------

namespace {

struct RankRow {
  const char* name;
  hxk_LockRank rank;
};
// Found by exact name. Some ranks appear under two names, such as 12 for "state extgwy" and "pf
// kif ext gwy lock". Renaming a lock without changing its row drops it to the default rank.
const RankRow kLockRanks[] = {
    {"pf task mtx", 11},         {"pf kif lock", 10},
    {"pf kif lan ext lock", 13}, {"pf kif ext gwy lock", 12},
    {"pf kif id lock", 14},      {"pf kif state list lock", 16},
    {"state bucket lock", 43},   {"attribute hash", 17},
    {"attribute id hash", 18},   {"state extgwy", 12},
    {"state lanext", 13},        {"state id", 14},
    {"syncache bucket lock", 15}, {"pf kif alg lock", 44},
    {"pf kif frag lock", 19},    {"pf kif l2 lock", 43},
    {"global lbs hmap lock", 52}, {"lb rcu queue lock", 53},
    {"pf kif lb sip persist lock", 54}, {"lb event buffer lock", 55},
    // Shared tables: taken after the instance and task locks, before the
    // radix mask tree's.
    {"pfr global lock", 60},
    // Taken alone, from under any of the packet, purge and command locks.
    {"pf kif deferred lock", 61},
};

constexpr unsigned kMtxSpinRounds = 64;

// The rank comes from type when one is given, otherwise from name. On failure the handle is set to
// null, so the destroy functions find nothing to release.
int MakeLock(hxk_Spinlock* out, const char* name, const char* type, uint32_t kind) {
  HXK_ReturnStatus st = ozn_HeapLockCreate({gLumo.module, gLumo.moduleHeap, gLumo.domain}, name ? name : "", kind,
                                           PfLockType2Rank(type ? type : name), out);
  if (st != HXK_OK) {
    *out = nullptr;
    hxk_LogLevel(gLumo.log, 3, "Error  %s, creating lock: %s\n", hxk_StatusToString(st), name ? name : "");
    return int(st);
  }
  return 0;
}

}  // namespace

hxk_LockRank PfLockType2Rank(const char* name) {
  if (name) {
    for (const RankRow& row : kLockRanks) {
      if (strcmp(row.name, name) == 0) return row.rank;
    }
  }
  // Rank for a null name or one missing from the table.
  return 0xffff;
}

// One word serves two kinds of lock. With lock checks off it is the lock itself, marked by
// kMtxOwnWord; with checks on it holds the handle of a platform lock, created with a rank. The
// marker bit must therefore be clear in such handles.
int mtx_init(mtx* m, const char* name, const char* type, int opts) {
  if (!hxk_LockChecksEnabled()) {
    m->word = kMtxOwnWord;
    return 0;
  }
  hxk_Spinlock lock;
  int err = MakeLock(&lock, name, type, HXK_SPINLOCK);
  // After a failure the handle is null, so the word is 0 and mtx_destroy does nothing with it.
  m->word = reinterpret_cast<uintptr_t>(lock);
  return err;
}

void mtx_destroy(mtx* m) {
  uintptr_t w = m->word;
  if (w == (kMtxOwnWord | kMtxHeld)) panic("lock %p destroyed while held", static_cast<void*>(m));
  // The platform's destroy is called only for a real handle: neither for the lock kept in the word
  // nor for 0. The word is then cleared, so a second destroy has no effect.
  if (w != 0 && (w & kMtxOwnWord) == 0) hxk_SpinlockDestroy(reinterpret_cast<hxk_Spinlock>(w));
  m->word = 0;
}

void mtx_lock_slow(mtx* m, uintptr_t seen) {
  // seen is the word as the caller read it. Which kind of lock it is does not change while the
  // lock exists, so an older reading is enough for this test.
  if ((seen & kMtxOwnWord) == 0) {
    // The platform's lock, or none: its take checks it.
    hxk_SpinlockLock(reinterpret_cast<hxk_Spinlock>(seen));
    return;
  }
  for (unsigned round = 0;; ++round) {
    // Set anew in each round, because a failed exchange overwrites it with the value found. The
    // plain load before the exchange lets waiters watch the word without fighting over its cache
    // line.
    uintptr_t expected = kMtxOwnWord;
    if (__atomic_load_n(&m->word, __ATOMIC_RELAXED) == kMtxOwnWord &&
        __atomic_compare_exchange_n(&m->word, &expected, kMtxOwnWord | kMtxHeld, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    // A holder that lost its processor gets it back sooner.
    if (round < kMtxSpinRounds) {
      __builtin_ia32_pause();
    } else {
      hxk_WorldYield();
    }
  }
}

void mtx_unlock_slow(mtx* m) {
  uintptr_t w = __atomic_load_n(&m->word, __ATOMIC_RELAXED);
  // A lock held in the word should not get here, so this branch treats it as a release without a
  // holder. Platform locks are released below.
  if (w & kMtxOwnWord) {
    panic("lock %p released while not held", static_cast<void*>(m));
    return;
  }
  hxk_SpinlockUnlock(reinterpret_cast<hxk_Spinlock>(w));
}

int rw_init_flags(rwlock* rw, const char* name, int flags) {
  // No flag is supported, and any given is refused before the lock is created. A creation failure
  // is reported as ENOMEM whatever the platform's status was.
  if (flags != 0) return EINVAL;
  rw->writers_waiting = 0;
  return MakeLock(&rw->lock, name, nullptr, HXK_SPINLOCK_RW) ? ENOMEM : 0;
}
void rw_destroy(rwlock* rw) {
  if (rw->lock) hxk_SpinlockDestroy(rw->lock);
  rw->lock = nullptr;
}
void rw_rlock(rwlock* rw) {
  // The holder's own read goes on: holding off a reader that already holds
  // the lock would leave the writer waiting for it for ever.
  if (__atomic_load_n(&rw->writers_waiting, __ATOMIC_ACQUIRE) != 0 && !hxk_SpinlockIsLocked(rw->lock)) {
    // New readers stand back while a writer waits, so a steady stream of them cannot starve it.
    // They spin 64 rounds, then yield the processor.
    for (unsigned round = 0; __atomic_load_n(&rw->writers_waiting, __ATOMIC_ACQUIRE) != 0; ++round) {
      if (round < 64) {
        __builtin_ia32_pause();
      } else {
        hxk_WorldYield();
      }
    }
  }
  // A writer arriving after the test above is no problem: the platform lock decides who goes
  // first, and the count only gives writers preference.
  hxk_SpinlockReadLock(rw->lock);
}
void rw_runlock(rwlock* rw) { hxk_SpinlockReadUnlock(rw->lock); }
void rw_wlock(rwlock* rw) {
  // Raised before the lock is sought, so that readers stand back during the wait, and lowered once
  // it is held, since the lock itself then keeps them out.
  __atomic_add_fetch(&rw->writers_waiting, 1, __ATOMIC_ACQ_REL);
  hxk_SpinlockWriteLock(rw->lock);
  __atomic_sub_fetch(&rw->writers_waiting, 1, __ATOMIC_ACQ_REL);
}
void rw_wunlock(rwlock* rw) { hxk_SpinlockWriteUnlock(rw->lock); }

// ---- logging ------------------------------------------------------------------

// Console semantics: pieces printed without a line feed (a host, then the
// rest of the message) make up one line, written when the line ends.
int vprintf(const char* fmt, va_list ap) {
  // One buffer per thread, so pieces printed by different threads do not mix within a line.
  thread_local char line[1024];
  thread_local size_t used = 0;
  int n = hxk_Vsnprintf(line + used, sizeof line - used, fmt, ap);
  if (n < 0) return 1;
  // The result can be longer than the room left, so it is capped. With 1000 bytes used, 24 are
  // left; a piece of 50 brings used to 1023 and its tail is dropped.
  used += size_t(n) < sizeof line - used ? size_t(n) : sizeof line - used - 1;
  bool full = used >= sizeof line - 1;
  // Keeps an unfinished line for the next call. A full buffer is written even without a line feed,
  // or nothing more could ever be added.
  if (!full && (used == 0 || line[used - 1] != '\n')) return 1;
  if (used && line[used - 1] == '\n') line[--used] = '\0';
  // Passed as an argument and not as the format, so a percent sign in the message is not
  // interpreted a second time. A lone line feed logs an empty line.
  hxk_LogLevel(gLumo.logDatapath, 5, "%s", line);
  used = 0;
  line[0] = '\0';
  return 1;
}

int printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  return 1;
}

void log(int level, const char* fmt, ...) {
  // Goes straight to the log, without the line buffer of vprintf: each call is a message of its
  // own. Levels above 5 use the separate handle logDatapathThr.
  va_list ap;
  va_start(ap, fmt);
  hxk_vLogLevel(level > 5 ? gLumo.logDatapathThr : gLumo.logDatapath, level, fmt, ap);
  va_end(ap);
}

void panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hxk_vPanic(fmt, ap);
  va_end(ap);
}

void log_nothrottle(const char* line, size_t length, int suppress) {
  // Lines are dropped silently when suppressed, when there is no channel, which is normal after a
  // live upgrade, or once preDualLoadCleanup is set.
  if (suppress || !gLumo.pktlog || gLumo.preDualLoadCleanup) return;
  LogChannel_Write(gLumo.pktlog, line, uint32_t(length));
}

HXK_ReturnStatus log_channels_create_all(bool liveUpgrade) {
  // A live upgrade creates no packet channel and still reports success, so code that writes
  // packets must expect pktlog to be null. The channel made otherwise has 16 MiB.
  if (liveUpgrade) {
    hxk_LogLevel(gLumo.log, 3, "lumo setting log level to warning. LiveUpgrade is Enabled\n");
    hxk_LogSetCurrentLogLevel(gLumo.log, 4);
    return HXK_OK;
  }
  gLumo.pktlog = LogChannel_Create(16777216, "dfwpktlogchannel_ozn");
  if (!gLumo.pktlog) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create lumo dfw log channel\n");
    return HXK_FAILURE;
  }
  return HXK_OK;
}

void log_channelscleanup(int drain) {
  if (!gLumo.pktlog) return;
  hxk_LogLevel(gLumo.log, 4, "destroying %d log channel\n", 0);
  if (drain) {
    // Gives the reader at most six sleeps to empty the channel, then destroys it regardless, so
    // unload cannot hang on it. With drain set, the caller must be able to sleep.
    int retries = 6;
    while (!LogChannel_BufferIsEmpty(gLumo.pktlog) && retries > 0) {
      hxk_WorldSleep(1000000);
      --retries;
    }
    if (!LogChannel_BufferIsEmpty(gLumo.pktlog)) {
      hxk_LogLevel(gLumo.log, 4, "DFW Packet Log channel still non-empty after %d retries\n", retries);
    }
  }
  LogChannel_Destroy(gLumo.pktlog);
  // Makes log_nothrottle drop later lines and a repeated cleanup return at once.
  gLumo.pktlog = nullptr;
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(int64_t z, uint32_t* year, uint32_t* month, uint32_t* day) {
  // Counts from 1 March of year 0 instead. With years starting in March the leap day comes last
  // and month lengths follow one formula. Day 0 gives z = 719468, era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which is 1 January 1970.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment rounds negative values down, so doe stays
  // within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months are numbered from March, so 10 and 11 are January and February. They belong to the next
  // calendar year, which is why the year gains one below when m is 1 or 2.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = uint32_t(y + (m <= 2));
  *month = uint32_t(m);
  *day = uint32_t(d);
}

}  // namespace

void log_gettime(uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour, uint32_t* minute,
                 uint32_t* second, uint32_t* millisecond) {
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  int64_t secs = tv.sec;
  // Rounds down before 1970 as well: -1 second gives day -1 and a remainder of 86399, that is
  // 23:59:59 of the day before.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  CivilFromDays(days, year, month, day);
  *hour = uint32_t(rem / 3600);
  *minute = uint32_t(rem % 3600 / 60);
  *second = uint32_t(rem % 60);
  *millisecond = uint32_t(tv.usec / 1000);
}

// ---- time and randomness ------------------------------------------------------

int64_t pf_time_second() { return hxk_TimerTCToMS(int64_t(hxk_GetTimerCycles())) / 1000; }
// The same clock as pf_time_second. Both come from the cycle counter and not from the time of day,
// so neither is a calendar time.
int64_t pf_time_uptime() { return pf_time_second(); }
// Ticks of 10 ms, 100 to the second. The 32-bit value wraps after about 497 days, so compare ticks
// by their unsigned difference.
uint32_t pf_ticks() { return uint32_t(hxk_TimerTCToMS(int64_t(hxk_GetTimerCycles())) / 10); }
uint64_t pf_timer_cycles() { return hxk_GetTimerCycles(); }
uint64_t pf_timer_cycles_per_second() { return hxk_TimerCyclesPerSecond(); }

void getmicrouptime(timeval64* tv) {
  hxk_TimeVal t;
  hxk_GetUptime(&t);
  tv->tv_sec = t.sec;
  tv->tv_usec = t.usec;
}

uint32_t arc4random() {
  uint32_t v = 0;
  hxk_RandomGet(&v, sizeof v);
  return v;
}

int read_random(void* buf, int length) {
  // Returned unchanged, as a negative length would become a huge size in the cast.
  if (length < 1) return length;
  hxk_RandomGet(buf, size_t(length));
  return length;
}

// ---- hashing --------------------------------------------------------------------

namespace {

uint32_t crc32c_table[256];
bool crc32c_hw = false;

struct Crc32cInit {
  // Runs as a static constructor, so hashes are valid only after it. Each entry is the remainder
  // of one byte value, worked out bit by bit with the reflected CRC-32C polynomial, the one the
  // SSE4.2 instructions use.
  Crc32cInit() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      crc32c_table[i] = c;
    }
    unsigned a, b, c, d;
    crc32c_hw = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_2);
  }
} crc32c_init;

// The attribute allows these instructions in this function alone. It may be called only when
// crc32c_hw is set, as other processors do not have them.
__attribute__((target("sse4.2"))) uint32_t Crc32cHw(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    // Copied out because the input may be unaligned. An input of 19 bytes takes two such words and
    // then 3 single bytes.
    uint64_t v;
    memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

}  // namespace

// Both ways give the same CRC-32C, so a hash does not depend on the processor: "123456789" gives
// 0xe3069283. An empty input gives 0, since the inverted start value is inverted back.
uint32_t pf_hash_bytes(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xffffffffu;
  if (crc32c_hw) {
    crc = Crc32cHw(crc, p, length);
  } else {
    for (size_t i = 0; i < length; ++i) crc = crc32c_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

// Each result is a power of two. Kind 3 depends on the build type alone; the other kinds also
// depend on memory unless the build is a beta or debug one. Exactly 32 GiB still gives 131072, and
// exactly 64 GiB already gives 8388608.
uint32_t pf_get_hash_table_size(int kind) {
  const char* build = hxk_SystemGetBuildType();
  bool small = build && (strstr(build, "BETA") || strstr(build, "DEBUG"));
  if (kind == 3) return small ? 4096 : 262144;
  if (small) return 65536;
  uint64_t mem = hxk_MachMemMaxAddr();
  if (mem <= (32ull << 30)) return 131072;
  if (mem < (64ull << 30)) return 2097152;
  return 8388608;
}

// ---- MD5 (RFC 1321) ----------------------------------------------------------

namespace {

const uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const uint8_t kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void Md5Block(uint32_t st[4], const uint8_t* block) {
  uint32_t w[16];
  // Words are put together from bytes, lowest first as MD5 demands, so neither alignment nor the
  // machine's byte order matters.
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  // Unrolled, every round's function, word and shift are constants: each
  // rule's hash is taken on load, and the loop's branches were most of it.
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = d;
    d = c;
    c = b;
    uint32_t x = a + f + kMd5K[i] + w[g];
    // A left rotation. The shifts run from 4 to 23, so 32 minus the shift stays a valid shift
    // count.
    b = b + ((x << kMd5S[i]) | (x >> (32 - kMd5S[i])));
    a = t;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  // Counts bits, not bytes. The fill of the buffer is derived from it, so there is no separate
  // field to keep in step.
  ctx->count = 0;
}

void MD5Update(MD5_CTX* ctx, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Bytes left over from earlier calls. With 60 waiting, an input of 10 first gives 4 to complete
  // the block and then leaves 6 in the buffer.
  size_t have = size_t(ctx->count / 8 % 64);
  ctx->count += uint64_t(length) * 8;
  if (have) {
    size_t take = length < 64 - have ? length : 64 - have;
    memcpy(ctx->buffer + have, p, take);
    p += take;
    length -= take;
    // The block is still not full, so the input just waits in the buffer.
    if (have + take < 64) return;
    Md5Block(ctx->state, ctx->buffer);
  }
  // Whole blocks are hashed straight from the input without passing through the buffer.
  while (length >= 64) {
    Md5Block(ctx->state, p);
    p += 64;
    length -= 64;
  }
  memcpy(ctx->buffer, p, length);
}

void MD5Final(uint8_t digest[16], MD5_CTX* ctx) {
  // Taken before the padding, because MD5Update adds the padding to the count as well.
  uint64_t bits = ctx->count;
  uint8_t pad[72] = {0x80};
  size_t have = size_t(bits / 8 % 64);
  // Fills up to 56 bytes modulo 64 and leaves 8 for the length. With 10 bytes waiting it adds 46;
  // with 60 it adds 60 and runs into one more block. The result is 1 to 64, within pad.
  size_t padlen = have < 56 ? 56 - have : 120 - have;
  MD5Update(ctx, pad, padlen);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
  // These 8 bytes complete the last block, so it is hashed here and the state is final.
  MD5Update(ctx, len, 8);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = uint8_t(ctx->state[i] >> (8 * k));
  }
  // Leaves no message data behind. The context has to go through MD5Init before it is used again.
  memset(ctx, 0, sizeof *ctx);
}

}  // namespace lumo
