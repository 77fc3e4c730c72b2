// The forwarding-lookup cache (gnr_flcache): its tables, one per PCPU, and
// its entries, which hold their route (and a connected destination's
// neighbour) alive until they go.
#pragma once

#include "gnr_int.h"

constexpr uint32_t kFLBuckets = 1024;
constexpr uint32_t kFLFreshSec = 50;
constexpr uint8_t kFLInTable = 1, kFLDeleted = 2;
constexpr uint8_t kFLKindV4 = 1, kFLKindPerLif = 0x80;

// Bytes 0-3 the instance id; IPv4: 4-7 the LIF type and 8-11 its id when
// keyed per LIF, 12-15 the destination; byte 23 the kind.
struct GnrFLKey {
  uint64_t w[3];
};
static_assert(sizeof(GnrFLKey) == 24);

struct alignas(64) GnrFLEntry {
  GnrFLKey key;
  GnrRouteEntry* route;  // one reference held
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
void GnrFLEntryDelete(GnrFLTable* t, GnrFLEntry* e);
void GnrFLEntryDeleteLocked(GnrFLTable* t, GnrFLEntry* e);
