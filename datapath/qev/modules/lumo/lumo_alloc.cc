// The accounted allocator, keyed hash tables, worlds of the module and the
// heap report.
#include <cstring>

#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Allocates zeroed memory with a tracking header in front, and builds the module's hash tables,
// worlds and heap report on top. The public allocation calls pass a heap and a return address down
// to LUMOAllocFromHeapWithRA, and the matching free steps back over the header to reach the real
// start of the block. Hash tables are themselves accounted blocks that remember their heap, so
// they can be released without naming it. A block must be freed by the call that fits the way it
// was allocated.
constexpr uint32_t kHdr = sizeof(lumo_memtrack_hdr);

}  // namespace

void* LUMOAllocFromHeapWithRA(hxk_HeapID heap, uint32_t size, const void* ra, uint32_t account) {
  // Summed in 64 bits, so that a size close to 4 GB plus the header is refused below and does not
  // wrap to a small block.
  uint64_t total = uint64_t(size) + (account ? kHdr : 0);
  if (!heap || total > 0xFFFFFFFFull) return nullptr;
  auto* p = static_cast<uint8_t*>(hxk_HeapAllocWithRA(heap, total, ra));
  if (!p) return nullptr;
  // Clears the header as well as the block; callers in the module rely on starting from zeros.
  memset(p, 0, size_t(total));
  // With account 0 there is no header, so such a block must go back through
  // LUMOFreeFromHeapWithoutAccounting.
  if (!account) return p;
  auto* hdr = reinterpret_cast<lumo_memtrack_hdr*>(p);
  // Account 1 registers the block with the tracker. Other nonzero values only stamp magic and
  // size, so the header is there but the tracker is not told.
  if (account == 1) {
    lumo_memtrack_add(heap, hdr, size);
  } else {
    hdr->magic = kLumoMemtrackMagic;
    hdr->size = size;
  }
  return p + kHdr;
}

void* LUMOAllocFromHeap(hxk_HeapID heap, uint32_t size) {
  // The return address is taken here and not deeper down, so that the block is charged to the
  // caller of this function.
  return LUMOAllocFromHeapWithRA(heap, size, __builtin_return_address(0), 1);
}

void* LUMOAllocWithRA(uint32_t size, const void* ra) { return LUMOAllocFromHeapWithRA(gLumo.moduleHeap, size, ra, 1); }

void* LUMOAlloc(uint32_t size) {
  return LUMOAllocFromHeapWithRA(gLumo.moduleHeap, size, __builtin_return_address(0), 1);
}

void LUMOFreeFromHeap(hxk_HeapID heap, void* block) {
  if (!block) return;
  // Valid only for blocks that have a header: for one allocated with account 0 this would point
  // before the start of the block.
  auto* hdr = reinterpret_cast<lumo_memtrack_hdr*>(static_cast<uint8_t*>(block) - kHdr);
  // A refused header is logged by the tracker; the block goes back anyway.
  lumo_memtrack_delete(heap, hdr);
  hxk_HeapFree(heap, hdr);
}

void LUMOFree(void* block) { LUMOFreeFromHeap(gLumo.moduleHeap, block); }

void LUMOFreeFromHeapWithoutAccounting(hxk_HeapID heap, void* block) {
  if (block) hxk_HeapFree(heap, block);
}

// ---- hash tables ----------------------------------------------------------------

namespace {

HXK_ReturnStatus MakeTable(hxk_HeapID heap, uint32_t buckets, uint32_t keyOffset, uint32_t keySize,
                           uint32_t linkOffset, uint8_t flags, LumoHashTable** out) {
  *out = nullptr;
  // The mask needs a power of two: 8 gives the mask 7, while 6 & 5 is 4 and is refused. Zero is
  // tested by itself because it would pass the bit test.
  if (buckets == 0 || (buckets & (buckets - 1)) != 0) return HXK_BAD_PARAM;
  uint64_t size = sizeof(LumoHashTable) + uint64_t(buckets) * sizeof(LumoHashBucket);
  if (size > 0xFFFFFFFFull) return HXK_NO_MEMORY;
  auto* t = static_cast<LumoHashTable*>(LUMOAllocFromHeap(heap, uint32_t(size)));
  if (!t) return HXK_NO_MEMORY;
  t->heap = heap;
  t->key_size = keySize;
  t->key_offset = keyOffset;
  t->link_offset = linkOffset;
  t->mask = buckets - 1;
  t->flags = flags;
  t->reserved = 0xffff;
  // An empty bucket is a ring of one, its head linked to itself. The zeros from the allocator
  // would not do as an empty ring.
  for (uint32_t i = 0; i < buckets; ++i) t->buckets[i].next = t->buckets[i].prev = &t->buckets[i];
  *out = t;
  return HXK_OK;
}

}  // namespace

// Keys are compared as 8 bytes here; other sizes go through LUMOHashAllocKeySize.
HXK_ReturnStatus LUMOHashAlloc(hxk_HeapID heap, uint32_t buckets, uint32_t keyOffset, uint32_t linkOffset,
                               LumoHashTable** out) {
  return MakeTable(heap, buckets, keyOffset, 8, linkOffset, LUMO_HASH_BYTE_KEYS, out);
}

HXK_ReturnStatus LUMOHashAllocKeySize(hxk_HeapID heap, uint32_t buckets, uint32_t keyOffset, uint32_t keySize,
                                      uint32_t linkOffset, LumoHashTable** out) {
  return MakeTable(heap, buckets, keyOffset, keySize, linkOffset, LUMO_HASH_BYTE_KEYS, out);
}

// The key size comes before the bucket count here, unlike in LUMOHashAllocKeySize. All of these
// are uint32_t, so the compiler does not notice a swap.
HXK_ReturnStatus LUMOHashAllocWithStrKeys(hxk_HeapID heap, uint32_t keySize, uint32_t buckets, uint32_t keyOffset,
                                          uint32_t linkOffset, LumoHashTable** out) {
  return MakeTable(heap, buckets, keyOffset, keySize, linkOffset, LUMO_HASH_STR_KEYS, out);
}

// Frees the table alone. Elements still linked in it stay with their owner, and null is accepted.
HXK_ReturnStatus LUMOHashRelease(LumoHashTable* table) {
  if (table) LUMOFreeFromHeap(table->heap, table);
  return HXK_OK;
}

HXK_ReturnStatus LUMOWorldCreate(const char* name, void (*start)(void*), void* data, hxk_WorldID* out) {
  hxk_WorldCreateProps props{};
  hxk_NameInitialize(&props.name, name);
  props.moduleID = gLumo.module;
  props.startFunc = start;
  props.data = data;
  props.schedClass = 1;
  props.heapID = gLumo.moduleHeap;
  return hxk_WorldCreate(&props, out);
}

// ---- heap report ------------------------------------------------------------------

// Zone entries are left as the caller sent them: the engine's zones report
// their own usage.
uint32_t LUMOGetHeapInfo(lumo_mem_report* report, uint32_t maxHeaps, uint32_t) {
  // Checked before anything is written, so a caller with too little room gets its report back
  // unchanged.
  if (maxHeaps < LUMO_NUM_HEAPS) {
    hxk_LogLevel(gLumo.log, 4, "GetHeapInfo Invalid max_heaps %d  < %d\n", int(maxHeaps), int(LUMO_NUM_HEAPS));
    return 0xFFFFFFFFu;
  }
  report->version = 1;
  report->total = sizeof(lumo_mem_report);
  report->heaps = LUMO_NUM_HEAPS;
  for (uint32_t t = 0; t < LUMO_NUM_HEAPS; ++t) {
    lumo_heap_usage& h = report->heap[t];
    h.heap_id = reinterpret_cast<uintptr_t>(LUMOHeapGetHeapID(t));
    memset(h.name, 0, sizeof h.name);
    hxk_Strlcpy(h.name, LUMOHeapGetName(t), sizeof h.name);
    h.max_mb = LUMOHeapGetMaxSizeMB(t);
    // Gets nothing but the entry, so the heap id must be filled in before this call.
    lumo_memtrack_get_usage(&h);
  }
  return 0;
}

}  // namespace lumo
