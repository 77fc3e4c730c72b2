// The firewall module's memory: its ten heaps and their sizing from the
// host's memory, the accounted allocator every layer uses, the tracker
// that counts it per heap, keyed hash tables and the heap report of the
// memory-information command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

enum : uint32_t {
  LUMO_HEAP_MODULE = 0,
  LUMO_HEAP_STATE = 1,
  LUMO_HEAP_RULES = 2,
  LUMO_HEAP_PELIX_STATE = 3,
  LUMO_HEAP_PELIX_RULES = 4,
  LUMO_HEAP_FLOW = 5,
  LUMO_HEAP_ATTR = 6,
  LUMO_HEAP_FQDN = 7,
  LUMO_HEAP_SI = 8,
  LUMO_HEAP_FPRULES = 9,
  LUMO_NUM_HEAPS = 10,
};

// Heap ids of the types above that have no slot in the engine's context.
extern hxk_HeapID LUMOPelixStateHeapID, LUMOPelixRulesHeapID, LUMODropHeapID, LUMOFqdnHeapID, LUMOSiHeapID;

uint32_t LUMOHeapGetMaxHeaps();
const char* LUMOHeapGetName(uint32_t type);      // null above 9
hxk_HeapID LUMOHeapGetHeapID(uint32_t type);     // null above 9
uint32_t LUMOHeapGetType(hxk_HeapID heap);       // 0xFFFFFFFF for none of the ten
uint64_t LUMOHeapGetMaxSizeMB(uint32_t type);    // 0 above 9

// Sizes of one heap in bytes.
struct LumoHeapSize {
  uint64_t min;
  uint64_t max;
};

// Checks the sizes against the host's memory; sizes left at their defaults
// take the host's tier instead.  0 or 0xbad0001.
HXK_ReturnStatus LUMOCheckAdjustHeapValues(uint64_t* min, uint64_t* max, uint64_t physMem, uint32_t type);
// The built-in default of a heap type, in bytes.
LumoHeapSize LumoDefaultHeapSize(uint32_t type);

// The state and rules heaps of a Pktfil agent: the service-insertion ones
// for "talvor-si", the firewall's for every other.  0.
HXK_ReturnStatus LUMOInitAgentHeaps(const char* agentName, hxk_HeapID* stateHeap, hxk_HeapID* rulesHeap);
HXK_ReturnStatus LUMODeInitAgentHeaps(hxk_HeapID* stateHeap, hxk_HeapID* rulesHeap);

// Creates heap `type` with the sizes given (after the check) and records its
// id for the accessors above and the engine; destroyed in LumoHeapsDestroy.
HXK_ReturnStatus LumoHeapCreate(uint32_t type, const LumoHeapSize& size);
// Destroys every heap but the module heap, in the unload order, then the
// module heap when `all`.
void LumoHeapsDestroy(bool all);

// ---- accounted allocation ---------------------------------------------------
// Accounting mode: 0 no header, 1 header and tracking, other header only.
void* LUMOAllocFromHeapWithRA(hxk_HeapID heap, uint32_t size, const void* ra, uint32_t account);
void* LUMOAllocFromHeap(hxk_HeapID heap, uint32_t size);
void* LUMOAllocWithRA(uint32_t size, const void* ra);
void* LUMOAlloc(uint32_t size);
void LUMOFreeFromHeap(hxk_HeapID heap, void* block);
void LUMOFree(void* block);
void LUMOFreeFromHeapWithoutAccounting(hxk_HeapID heap, void* block);

// ---- tracker ----------------------------------------------------------------
struct lumo_memtrack_hdr {
  uint32_t magic;
  uint32_t size;
};
static_assert(sizeof(lumo_memtrack_hdr) == 8);
constexpr uint32_t kLumoMemtrackMagic = 0xa1b2c3d5;

// One heap's record of the memory report (2152 bytes):
//   0 u64 heap id | 8 name [32] | 40 u64 max MiB | 48 u64 allocs | 56 u64
//   frees | 64 u64 bytes in use | 72 u64 peak bytes | 80 u64 peak objects |
//   88 u32 overhead (8) | 92 u32 0 | 96 u32 zone count | 100 u32 0 |
//   104 zones, 32 of 64 bytes: u32 index | name [32] | u32 max | u32 size |
//   u32 0 | u64 in use | u64 failures
struct __attribute__((packed)) lumo_zone_usage {
  uint32_t index;
  char name[32];
  uint32_t max;
  uint32_t size;
  uint32_t zero;
  uint64_t inuse;
  uint64_t failures;
};
struct __attribute__((packed)) lumo_heap_usage {
  uint64_t heap_id;
  char name[32];
  uint64_t max_mb;
  uint64_t allocs;
  uint64_t frees;
  uint64_t in_use;
  uint64_t hwm_bytes;
  uint64_t hwm_objs;
  uint32_t overhead;
  uint32_t zero1;
  uint32_t zone_count;
  uint32_t zero2;
  lumo_zone_usage zones[32];
};
static_assert(sizeof(lumo_zone_usage) == 64);
static_assert(sizeof(lumo_heap_usage) == 2152);

// The memory report (21536 bytes): 0 u32 version (1) | 4 u32 total size |
// 8 u32 heap count | 12 u32 0 | heap records from 16.
struct __attribute__((packed)) lumo_mem_report {
  uint32_t version;
  uint32_t total;
  uint32_t heaps;
  uint32_t zero;
  lumo_heap_usage heap[LUMO_NUM_HEAPS];
};
static_assert(sizeof(lumo_mem_report) == 21536);

uint32_t lumo_memtrack_init(uint32_t heaps);
uint32_t lumo_memtrack_add(hxk_HeapID heap, lumo_memtrack_hdr* hdr, uint32_t size);
uint32_t lumo_memtrack_delete(hxk_HeapID heap, lumo_memtrack_hdr* hdr);
uint32_t lumo_memtrack_dump(uint32_t index);
void lumo_memtrack_check_empty(uint32_t heaps);
void lumo_memtrack_cleanup(uint32_t heaps);
int lumo_memtrack_get_stat(uint32_t index, uint64_t* in_use, uint64_t* allocs, uint64_t* frees);
void lumo_memtrack_get_usage(lumo_heap_usage* record);

// Fills the report for at most `maxHeaps` heaps and `maxZones` zones per
// heap; 0, or 0xFFFFFFFF when fewer than ten heaps fit.
uint32_t LUMOGetHeapInfo(lumo_mem_report* report, uint32_t maxHeaps, uint32_t maxZones);

// ---- keyed hash tables --------------------------------------------------------
struct LumoHashBucket {
  void* next;
  void* prev;
  uint32_t count;
};
struct LumoHashTable {
  hxk_HeapID heap;
  uint32_t key_size;
  uint32_t key_offset;
  uint32_t link_offset;
  uint32_t mask;
  uint32_t count;  // atomic
  uint8_t flags;   // 1 byte keys, 2 string keys
  uint16_t reserved;
  uint32_t (*hash)(const void* key, uint32_t size);
  int (*compare)(const void* a, const void* b, uint32_t size);
  LumoHashBucket buckets[];
};
enum : uint8_t { LUMO_HASH_BYTE_KEYS = 1, LUMO_HASH_STR_KEYS = 2 };

HXK_ReturnStatus LUMOHashAlloc(hxk_HeapID heap, uint32_t buckets, uint32_t keyOffset, uint32_t linkOffset,
                               LumoHashTable** out);
HXK_ReturnStatus LUMOHashAllocKeySize(hxk_HeapID heap, uint32_t buckets, uint32_t keyOffset, uint32_t keySize,
                                      uint32_t linkOffset, LumoHashTable** out);
HXK_ReturnStatus LUMOHashAllocWithStrKeys(hxk_HeapID heap, uint32_t keySize, uint32_t buckets, uint32_t keyOffset,
                                          uint32_t linkOffset, LumoHashTable** out);
HXK_ReturnStatus LUMOHashRelease(LumoHashTable* table);

// A kernel world of the module on the module heap.
HXK_ReturnStatus LUMOWorldCreate(const char* name, void (*start)(void*), void* data, hxk_WorldID* out);

}  // namespace lumo
