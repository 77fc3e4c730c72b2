// Samples summed per endpoint pair and type on the CPU that took them; a
// world steals every CPU's table once per period and turns each entry into
// a record of the statistics ring.
#include <cstdio>
#include <cstring>

#include "lat_int.h"

namespace ozn::latency {
namespace {

#pragma pack(push, 1)
// Gathers latency samples in per-CPU hash tables and publishes them as averaged records.
// LAT_StoreLatencyData adds to the current CPU's table under that CPU's lock; AggregationFunc
// splices the lists into a private table under the same lock and drops it before Helper looks up
// names and fills the ring, which has a lock of its own. LAT_ReadStats copies the ring out for a
// caller. LAT_InitLatencyData has to build the slab and the per-CPU storage before it starts the
// world, and LAT_DestroyLatencyData stops the world before it takes them down.
struct LatDataKey {
  uint8_t kind;  // 1 port ids, 2 VIF ids
  uint8_t type;
  uint8_t ids[33];
};
#pragma pack(pop)
static_assert(sizeof(LatDataKey) == 35);

// The link has to stay the first member, because EntryOf turns a link pointer into an entry by a
// plain cast. Entries come from dataSlab and are freed there, by Helper or by FreeEntries.
struct LatDataEntry {
  ozn_HashLink link;
  LatDataKey key;
  uint64_t sum;
  uint64_t min;
  uint64_t max;
  uint64_t count;
};
static_assert(offsetof(LatDataEntry, key) == 16);

// A null table marks a CPU whose setup failed; the code that stores, aggregates and destroys tests
// the table before it touches the lock.
struct PcpuElement {
  ozn_HashTable* table;
  ozn_Spinlock lock;
};
static_assert(sizeof(PcpuElement) == 16);

struct Stats {
  LatStatsRecord ring[LAT_STATS_RECORDS];
  ozn_Spinlock lock = OZN_INVALID_LOCK;
  // Writing the record at index 4095 sets this to 0x10000: the next write goes to index 0, and the
  // wrapped bit tells readers that all 4096 slots hold records.
  uint32_t finger = 0;  // bits 0-15 next index, bit 16 wrapped
  std::atomic<uint32_t> periodUs{1000000};
};
Stats latStats;

constexpr uint32_t kWrapped = 0x10000;

hxk_Slab dataSlab = nullptr;
hxk_PCPUStorage dataHandle = nullptr;
std::atomic<uint32_t> cpuNum{0};
hxk_WorldID aggrWorldID = 0;
std::atomic<bool> aggrExitFlag{false};
bool lockMade = false;

// The bucket count must be a nonzero power of two, otherwise the result is null. The per-CPU
// tables and the world's local table all take their size from here, which is what lets
// AggregationFunc move lists between equal bucket indexes.
ozn_HashTable* NewTable() {
  uint32_t n = latScale->dataBuckets;
  if (n == 0 || (n & (n - 1)) != 0) return nullptr;
  auto* t = static_cast<ozn_HashTable*>(LAT_HeapAlloc(OZN_HASH_LIST_TABLE_SIZE(n)));
  if (t == nullptr) return nullptr;
  ozn_HashListInit(t, reinterpret_cast<hxk_uint64>(latHeap), n, sizeof(LatDataKey), offsetof(LatDataEntry, key),
                   offsetof(LatDataEntry, link), OZN_HASH_KEY_BYTES, kDataBucketLimit, nullptr, nullptr);
  return t;
}

LatDataEntry* EntryOf(ozn_HashLink* l) { return reinterpret_cast<LatDataEntry*>(l); }

void Ctor(hxk_PCPU cpu, void* element, void*) {
  auto* e = static_cast<PcpuElement*>(element);
  uint32_t seen = cpuNum.load();
  // Raises cpuNum to the highest CPU number seen. A failed exchange reloads seen, so the loop ends
  // once this CPU's number is stored or a higher one is already there.
  while (seen < cpu && !cpuNum.compare_exchange_weak(seen, cpu)) {
  }
  char name[32];
  std::snprintf(name, sizeof name, "LAT_DataTable[%u]", cpu);
  HXK_ReturnStatus st = LockCreate(name, kRankData, false, &e->lock);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to create data lock for CPU[%u] : %s\n", cpu, LAT_STATUS(st));
    e->lock = OZN_INVALID_LOCK;
    return;
  }
  if ((e->table = NewTable()) == nullptr) {
    LAT_FAIL(HXK_NO_MEMORY, "Failed to create data table for CPU[%u] : %s\n", cpu, LAT_STATUS(HXK_NO_MEMORY));
    ozn_SpinlockDestroy(&e->lock);
  }
}

void FreeEntries(ozn_HashTable* t) {
  ozn_HashListBucket* b = ozn_HashListBuckets(t);
  for (uint32_t i = 0; i <= t->mask; ++i) {
    // The loop ends only because removing an entry lowers the bucket's count, so every entry has
    // to leave through ozn_HashListRemove before it is freed.
    while (b[i].count > 0) {
      LatDataEntry* e = EntryOf(b[i].head.next);
      ozn_HashListRemove(t, &b[i], &e->link);
      hxk_SlabFree(dataSlab, e);
    }
  }
}

void Dtor(hxk_PCPU, void* element, void*) {
  auto* e = static_cast<PcpuElement*>(element);
  if (e->table == nullptr) return;
  hxk_SpinlockLock(L(e->lock));
  FreeEntries(e->table);
  hxk_SpinlockUnlock(L(e->lock));
  ozn_SpinlockDestroy(&e->lock);
  LAT_HeapFree(e->table);
  e->table = nullptr;
}

// Both forms fit the 48-byte output: a UUID takes 36 characters and a terminator, and any other id
// is copied as 16 raw bytes with a terminator at index 16.
void FormatVif(const uint8_t* id, bool uuid, char* out) {
  if (uuid) {
    std::snprintf(out, 48, "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
                  id[14], id[15]);
  } else {
    std::memcpy(out, id, 16);
    out[16] = '\0';
  }
}

// The name of one end of a port pair; false logs why.
bool PortName(hxk_Portset* ps, hxk_PortID port, char* out) {
  uint32_t type = 0;
  hxk_PortGetClientType(port, &type);
  // An uplink is named by its client name, while any other port is named by its VIF from the
  // switch's port cache. The caller holds the portset during both lookups.
  if (type == HXK_PORT_CLIENT_UPLINK) {
    char name[64] = {};
    HXK_ReturnStatus st = hxk_PortClientNameGet(port, name, sizeof name);
    if (st != HXK_OK) {
      LAT_FAIL(st, "PortID %u: Failed to get client name : %s\n", port, LAT_STATUS(st));
      return false;
    }
    hxk_Strlcpy(out, name, 48);
    return true;
  }
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  if (sw == nullptr) {
    LAT_FAIL(HXK_FAILURE, "Portset %s: Failed to get switch data : %s\n", hxk_PortsetName(ps), LAT_STATUS(HXK_FAILURE));
    return false;
  }
  uint8_t vif[16];
  uint8_t isUuid = 0;
  HXK_ReturnStatus st = LAT_PortCacheFindVIF(sw, port, vif, &isUuid);
  if (st != HXK_OK) {
    LAT_FAIL(st, "PortID %u: Failed to get VIF : %s\n", port, LAT_STATUS(st));
    return false;
  }
  FormatVif(vif, isUuid != 0, out);
  return true;
}

// Turns one stolen entry into a ring record and consumes it. The entry is unlinked and freed even
// when an end can't be named, in which case no record is written; this also guarantees progress
// for the caller's loop.
void Helper(ozn_HashTable* local, ozn_HashListBucket* bucket, LatDataEntry* e) {
  char src[48] = {}, dst[48] = {};
  bool named = true;
  if (e->key.kind == 2) {
    // Byte 32 holds one flag per end: bit 0 for the source, bit 1 for the destination. A value of
    // 2 means that only the destination id is formatted as a UUID.
    uint8_t flags = e->key.ids[32];
    FormatVif(e->key.ids, flags & 1, src);
    FormatVif(e->key.ids + 16, flags & 2, dst);
  } else {
    hxk_PortID s, d;
    std::memcpy(&s, e->key.ids, 4);
    std::memcpy(&d, e->key.ids + 4, 4);
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(s, 0, &ps);
    if (st != HXK_OK) {
      LAT_FAIL(st, "Failed to acquire portset for portID %u : %s\n", s, LAT_STATUS(st));
      named = false;
    } else {
      named = PortName(ps, s, src) && PortName(ps, d, dst);
      hxk_PortsetRelease(ps);
    }
  }
  if (named) {
    hxk_SpinlockWriteLock(L(latStats.lock));
    LatStatsRecord& r = latStats.ring[latStats.finger & 0xffff];
    std::memset(&r, 0, sizeof r);
    r.vifIds = e->key.kind == 2 ? 1 : 0;
    r.type = e->key.type;
    std::memcpy(r.source, src, sizeof r.source);
    std::memcpy(r.destination, dst, sizeof r.destination);
    r.source[47] = r.destination[47] = '\0';
    // Integer division drops the fraction: two samples of 10 and 11 give a sum of 21 and an
    // average of 10.
    r.average = e->count ? e->sum / e->count : 0;
    r.maximum = e->max;
    r.minimum = e->min;
    ++latStats.finger;
    if ((latStats.finger & 0xffff) == LAT_STATS_RECORDS) {
      latStats.finger = kWrapped;
      if (LogLevel() > 4) LAT_LOG(5, "Latency statistic table overflowed\n");
    }
    hxk_SpinlockWriteUnlock(L(latStats.lock));
  }
  ozn_HashListRemove(local, bucket, &e->link);
  hxk_SlabFree(dataSlab, e);
}

void AggregationFunc(void*) {
  if (dataHandle == nullptr) {
    LAT_FAIL(HXK_NOT_READY, "PCPU latency data storage uninitialized : %s\n", LAT_STATUS(HXK_NOT_READY));
    return;
  }
  ozn_HashTable* local = NewTable();
  if (local == nullptr) {
    LAT_FAIL(HXK_NO_MEMORY, "Failed to allocate local latency data table : %s\n", LAT_STATUS(HXK_NO_MEMORY));
    return;
  }
  while (!aggrExitFlag.load()) {
    if (latActivatedPortset.load() != 0) {
      // The bound is inclusive because cpuNum is the highest CPU number and not a count: with CPUs
      // 0 to 3 it is 3.
      for (uint32_t cpu = 0; cpu <= cpuNum.load(); ++cpu) {
        auto* e = static_cast<PcpuElement*>(hxk_PCPUStorageLookUpByPCPU(dataHandle, cpu));
        if (e == nullptr || e->table == nullptr) {
          LAT_FAIL(HXK_NOT_FOUND, "Failed to lookup storage of CPU[%u] : %s\n", cpu, LAT_STATUS(HXK_NOT_FOUND));
          continue;
        }
        // The lock is held only while lists are relinked, so a CPU storing samples doesn't wait
        // for name lookups or ring writes.
        hxk_SpinlockLock(L(e->lock));
        if (ozn_HashCount(e->table) > 0) {
          ozn_HashListBucket* from = ozn_HashListBuckets(e->table);
          ozn_HashListBucket* to = ozn_HashListBuckets(local);
          for (uint32_t i = 0; i <= e->table->mask; ++i) {
            if (from[i].count == 0) continue;
            // The whole list moves onto the local bucket of the same index.
            ozn_HashLink* first = from[i].head.next;
            // Splicing doesn't merge equal keys, so a pair sampled on two CPUs in one period
            // yields two records. It also takes no notice of kDataBucketLimit, which is checked
            // only when a sample is stored.
            ozn_HashLink* last = from[i].head.prev;
            first->prev = to[i].head.prev;
            to[i].head.prev->next = first;
            last->next = &to[i].head;
            to[i].head.prev = last;
            to[i].count += from[i].count;
            from[i].head.next = from[i].head.prev = &from[i].head;
            from[i].count = 0;
          }
          // The splice bypasses the hash library's insert and remove, so both table totals have to
          // be corrected by hand to match the bucket counts.
          __atomic_add_fetch(&local->count, ozn_HashCount(e->table), __ATOMIC_RELAXED);
          __atomic_store_n(&e->table->count, 0, __ATOMIC_RELAXED);
        }
        hxk_SpinlockUnlock(L(e->lock));
      }
      ozn_HashListBucket* b = ozn_HashListBuckets(local);
      for (uint32_t i = 0; i <= local->mask && ozn_HashCount(local) > 0; ++i) {
        while (b[i].count > 0) Helper(local, &b[i], EntryOf(b[i].head.next));
      }
    }
    // The period is read anew for each sleep, so a changed value applies from the next sleep and
    // doesn't shorten the one in progress.
    if (hxk_WorldSleep(latStats.periodUs.load()) == HXK_DEATH_PENDING) break;
  }
  FreeEntries(local);  // what a stop left behind
  LAT_HeapFree(local);
}

}  // namespace

// The world is created last because it uses the lock, the slab and the per-CPU storage at once.
// Every failure after the lock is made goes through LAT_DestroyLatencyData, which skips whatever
// doesn't exist yet.
HXK_ReturnStatus LAT_InitLatencyData() {
  HXK_ReturnStatus st = LockCreate("LAT_Stats", kRankStats, true, &latStats.lock);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to create RW lock for latency stats store : %s\n", LAT_STATUS(st));
    latStats.lock = OZN_INVALID_LOCK;
    return st;
  }
  lockMade = true;
  std::memset(latStats.ring, 0, sizeof latStats.ring);
  latStats.finger = 0;
  latStats.periodUs.store(1000000);
  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "oznt-latency_data");
  sp.moduleID = latModuleID;
  sp.heapID = latHeap;
  sp.objSize = sizeof(LatDataEntry);
  sp.alignment = 64;
  sp.minObjects = 128;
  sp.maxObjects = latScale->dataMax;
  if ((st = hxk_SlabCreate(&sp, &dataSlab)) != HXK_OK) {
    LAT_FAIL(st, "oznt-latency_data: Failed to create fast slab : %s\n", LAT_STATUS(st));
    dataSlab = nullptr;
    LAT_DestroyLatencyData();
    return st;
  }
  hxk_PCPUStorageProps pp{};
  hxk_NameInitialize(&pp.name, "oznt-latency_PCPU_Data");
  pp.moduleID = latModuleID;
  pp.heapID = latHeap;
  pp.size = sizeof(PcpuElement);
  pp.align = 8;
  pp.constructor = Ctor;
  pp.destructor = Dtor;
  if ((st = hxk_PCPUStorageCreate(&pp, &dataHandle)) != HXK_OK) {
    LAT_FAIL(st, "oznt-latency_PCPU_Data: Failed to create PCPU storage : %s\n", LAT_STATUS(st));
    dataHandle = nullptr;
    LAT_DestroyLatencyData();
    return st;
  }
  aggrExitFlag.store(false);
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, "LAT_Aggr_World");
  wp.moduleID = latModuleID;
  wp.startFunc = AggregationFunc;
  wp.heapID = latHeap;
  if ((st = hxk_WorldCreate(&wp, &aggrWorldID)) != HXK_OK) {
    LAT_FAIL(st, "Failed to create latency aggregation world : %s\n", LAT_STATUS(st));
    aggrWorldID = 0;
    LAT_DestroyLatencyData();
    return st;
  }
  return HXK_OK;
}

// The order matters: the world is waited for first, since it reads the per-CPU tables and frees
// entries to the slab. The storage goes next, because Dtor returns leftover entries to the slab,
// and only then the slab itself. Handles are cleared along the way, so a second call finds nothing
// to destroy.
void LAT_DestroyLatencyData() {
  aggrExitFlag.store(true);
  if (aggrWorldID) {
    hxk_WorldDestroy(aggrWorldID);
    hxk_WorldWaitForDeath(aggrWorldID);
    aggrWorldID = 0;
  }
  if (dataHandle) hxk_PCPUStorageDestroy(dataHandle);
  dataHandle = nullptr;
  cpuNum.store(0);
  if (dataSlab) hxk_SlabDestroy(dataSlab);
  dataSlab = nullptr;
  std::memset(latStats.ring, 0, sizeof latStats.ring);
  latStats.finger = 0;
  if (lockMade) ozn_SpinlockDestroy(&latStats.lock);
  lockMade = false;
  latStats.lock = OZN_INVALID_LOCK;
}

void LAT_StoreLatencyData(const LatSample& sample) {
  LAT_StoreLatencyData(sample, sample.latency, sample.latency, sample.latency, 1);
}

// Merges an already summed batch into the pair's entry. A batch of 3 samples with sum 30, min 8
// and max 12 adds 30 and 3 to the totals and can only widen the range.
void LAT_StoreLatencyData(const LatSample& sample, uint64_t sum, uint64_t min, uint64_t max, uint64_t count) {
  void* element = nullptr;
  if (dataHandle == nullptr) return;
  HXK_ReturnStatus st = hxk_PCPUStorageLookUp(dataHandle, &element);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to lookup storage of CPU[%u] : %s\n", hxk_PCPUGet(), LAT_STATUS(st));
    return;
  }
  auto* e = static_cast<PcpuElement*>(element);
  if (e->table != nullptr) {
    // Zeroing the key matters because keys are hashed and compared over all 35 bytes, while a pair
    // of port ids fills just 8 of the 33 id bytes.
    LatDataKey key{};
    if (sample.vifIds) {
      key.kind = 2;
      std::memcpy(key.ids, sample.ids, 32);
      key.ids[32] = sample.idFlags;
    } else {
      key.kind = 1;
      std::memcpy(key.ids, sample.ids, 8);
    }
    key.type = sample.type;
    hxk_SpinlockLock(L(e->lock));
    ozn_HashListBucket* b = ozn_HashListBucketOf(e->table, &key);
    ozn_HashLink* found = nullptr;
    for (ozn_HashLink* l = b->head.next; l != &b->head; l = l->next) {
      if (std::memcmp(&EntryOf(l)->key, &key, sizeof key) == 0) {
        found = l;
        break;
      }
    }
    if (found != nullptr) {
      LatDataEntry* d = EntryOf(found);
      d->sum += sum;
      if (min < d->min) d->min = min;
      if (max > d->max) d->max = max;
      d->count += count;
    } else if (b->count < kDataBucketLimit) {
      auto* d = static_cast<LatDataEntry*>(hxk_SlabAlloc(dataSlab));
      if (d == nullptr) {
        if (LogLevel() > 0) LAT_LOG(1, "Failed to allocate latency data entry : %s\n", LAT_STATUS(HXK_NO_MEMORY));
      } else {
        std::memset(d, 0, sizeof *d);
        d->key = key;
        d->sum = sum;
        d->min = min;
        d->max = max;
        d->count = count;
        ozn_HashListInsertTail(e->table, b, &d->link);
      }
    }
    hxk_SpinlockUnlock(L(e->lock));
  }
  // Pairs with the successful lookup above, and so runs even when this CPU has no table.
  hxk_PCPUStorageRelease(dataHandle, element);
}

// The buffer must have room for LAT_STATS_RECORDS records. Records come in slot order, so after a
// wrap the first one isn't necessarily the oldest. The result is 0 when the ring is empty or its
// lock doesn't exist.
uint32_t LAT_ReadStats(LatStatsRecord* out, bool reset) {
  if (latStats.lock == OZN_INVALID_LOCK) return 0;
  hxk_SpinlockReadLock(L(latStats.lock));
  uint32_t n = (latStats.finger & kWrapped) ? LAT_STATS_RECORDS : (latStats.finger & 0xffff);
  if (n) {
    if (LogLevel() > 4) LAT_LOG(5, "Latency stats finger = %u\n", n);
    std::memcpy(out, latStats.ring, sizeof(LatStatsRecord) * n);
    // A reset only rewinds the finger and clears the wrapped bit; the old records stay in the ring
    // until they are overwritten.
    if (reset) __atomic_store_n(&latStats.finger, 0u, __ATOMIC_RELAXED);
  }
  hxk_SpinlockReadUnlock(L(latStats.lock));
  return n;
}

void LAT_SetAggrPeriod(uint32_t us) { latStats.periodUs.store(us); }
uint32_t LAT_GetAggrPeriod() { return latStats.periodUs.load(); }

}  // namespace ozn::latency
