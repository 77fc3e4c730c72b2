// The forwarding-lookup cache (gnr_flcache): its tables, one per PCPU, and
// its entries, which hold their route (and a connected destination's
// neighbour) alive until they go.
#pragma once

#include "gnr_int.h"

constexpr uint32_t kFLBuckets = 1024;
constexpr uint32_t kFLFreshSec = 50;
constexpr uint8_t kFLInTable = 1, kFLDeleted = 2;
constexpr uint8_t kFLKindV4 = 1, kFLKindV6 = 3, kFLKindPerLif = 0x80;

// Bytes 0-3 the instance id; IPv4: 4-7 the LIF type and 8-11 its id when
// keyed per LIF, 12-15 the destination; IPv6: 4-19 the destination as the
// in-LIF keys it; byte 23 the kind.
struct GnrFLKey {
  uint64_t w[3];
};
static_assert(sizeof(GnrFLKey) == 24);

struct alignas(64) GnrFLEntry {
  GnrFLKey key;
  void* route;         // GnrRouteEntry, or GnrRouteEntryv6 for IPv6 kinds; one reference held
  GnrArpEntry* neigh;    // connected routes: a reference on it and on its LIF
  ozn_ListLink link;
  uint8_t state;
  uint8_t stamp;  // seconds modulo 256 of the last use
  uint16_t gen;   // the instance's route generation at the add
};
static_assert(sizeof(GnrFLEntry) == 64);

enum GnrFLCounter : uint32_t {
  kFLHits, kFLMisses, kFLAdds, kFLDeletes, kFLAgedOut, kFLAllocs, kFLFrees, kFLAllocFailures, kFLRefusedInactive,
  kFLRefusedFull, kFLCounters
};

struct GnrFLTable {
  ozn_ListLink bucket[kFLBuckets];  // least recently used first
  uint16_t id;
  uint32_t count;
  uint32_t state;  // 1 active, 0 destroyed
  uint64_t lastClean;
  uint64_t ctr[kFLCounters];
};

// The key's bucket: DJB2 in its XOR form over the 24 key bytes.
uint32_t GnrFLBucketOf(const GnrFLKey& key);
uint8_t GnrFLNow();
// Whether an entry stamped t is still fresh at n, both modulo 256.
bool GnrFLFresh(uint8_t t, uint8_t n);
uint16_t GnrFLGetNumTbl();
// The calling PCPU's table, held until put back; null without a cache.
GnrFLTable* GnrFLTableGet();
void GnrFLTablePut(GnrFLTable* t);
GnrFLEntry* GnrFLEntryAlloc(GnrFLTable* t);
void GnrFLEntryFree(GnrFLTable* t, GnrFLEntry* e);
GnrFLEntry* GnrFLEntryFind(GnrFLTable* t, const GnrFLKey& key);
HXK_ReturnStatus GnrFLEntryAdd(GnrFLTable* t, GnrFLEntry* e, uint16_t gen);
void GnrFLEntryRouteRemove(GnrFLEntry* e);
inline bool GnrFLIsV6(const GnrFLEntry* e) { return (reinterpret_cast<const uint8_t*>(e->key.w)[23] & 0xf) == kFLKindV6; }
// The cached neighbour's MAC when it may be used without the slow path's
// checks: resolved, its LIF staying, and confirmed or probed lately, as of
// the seconds clock's nowSec; the LIF's neighbour lock is held.
enum class GnrFLNeigh { kUsable, kAgeing, kGone };
GnrFLNeigh GnrFLUsableNeigh(GnrLif* out, GnrArpEntry* n, uint8_t mac[6], uint64_t nowSec);
// Caches a routing decision unless one is cached under its key: the
// route's reference in d (and its neighbour's, with the neighbour's LIF's)
// pass to the new entry, or are dropped.
void GnrFLRecord(const GnrFLEntry& d, uint16_t gen);
void GnrFLEntryDelete(GnrFLTable* t, GnrFLEntry* e);
void GnrFLEntryDeleteLocked(GnrFLTable* t, GnrFLEntry* e);
