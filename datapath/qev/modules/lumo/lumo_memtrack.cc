// Per-heap counts of the accounted allocations: lock-free, two atomic
// additions per allocation and per free.
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Counters of one heap. The number of live objects is not stored but derived as allocs minus
// frees.
struct Track {
  uint64_t in_use;
  uint64_t allocs;
  uint64_t frees;
  uint64_t hwm_bytes;
  uint64_t hwm_objs;
};

// Indexed by the heap type that LUMOHeapGetType returns; a type of LUMO_NUM_HEAPS or above has no
// entry and is refused by the functions below.
Track gTrack[LUMO_NUM_HEAPS];

// Relaxed order makes each value whole but relates none to another, so several loads in a row are
// not one consistent snapshot.
uint64_t Load(const uint64_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

}  // namespace

uint32_t lumo_memtrack_init(uint32_t heaps) {
  // A plain, non-atomic assignment: it must run before other threads account allocations on these
  // heaps.
  for (uint32_t i = 0; i < heaps && i < LUMO_NUM_HEAPS; ++i) gTrack[i] = Track{};
  return 0;
}

// Stamps the header and counts the allocation. For an unknown heap it returns 0xFFFFFFFF and
// leaves the header untouched.
uint32_t lumo_memtrack_add(hxk_HeapID heap, lumo_memtrack_hdr* hdr, uint32_t size) {
  uint32_t t = LUMOHeapGetType(heap);
  if (t >= LUMO_NUM_HEAPS) return 0xFFFFFFFFu;
  hxk_LogLevel(LUMOLogThrottled, 6, "Memtracker: Heap %s adding %d bytes\n", LUMOHeapGetName(t), int(size));
  hdr->magic = kLumoMemtrackMagic;
  hdr->size = size;
  Track& k = gTrack[t];
  uint64_t allocs = __atomic_fetch_add(&k.allocs, 1, __ATOMIC_RELAXED);
  // The fetch returns the value before the addition, hence the added size here and the + 1 below.
  // With 100 bytes in use, 4 allocs and 1 free, adding 50 bytes gives bytes = 150 and objs = 4.
  uint64_t bytes = __atomic_fetch_add(&k.in_use, size, __ATOMIC_RELAXED) + size;
  uint64_t objs = allocs + 1 - Load(k.frees);
  // Indicators only: a concurrent larger value may be missed.
  if (bytes > Load(k.hwm_bytes)) __atomic_store_n(&k.hwm_bytes, bytes, __ATOMIC_RELAXED);
  if (objs > Load(k.hwm_objs)) __atomic_store_n(&k.hwm_objs, objs, __ATOMIC_RELAXED);
  return 0;
}

uint32_t lumo_memtrack_delete(hxk_HeapID heap, lumo_memtrack_hdr* hdr) {
  uint32_t t = LUMOHeapGetType(heap);
  if (t >= LUMO_NUM_HEAPS) return 0xFFFFFFFFu;
  Track& k = gTrack[t];
  // The size in the header is used only after the magic shows that lumo_memtrack_add stamped it.
  // Each failed check returns before any counter changes.
  if (hdr->magic != kLumoMemtrackMagic) {
    hxk_LogLevel(gLumo.log, 3, "ERROR in memtrack_delete, e->mag_no = 0x%x\n", hdr->magic);
    return 0xFFFFFFFFu;
  }
  // Subtracting more than is in use would wrap the unsigned counter to a huge value; the next
  // check likewise keeps frees from passing allocs.
  if (hdr->size > Load(k.in_use)) {
    hxk_LogLevel(gLumo.log, 3, "ERROR in memtrack_delete, nbytes = %d, mem_in_use = %ld\n", int(hdr->size),
                 long(Load(k.in_use)));
    return 0xFFFFFFFFu;
  }
  if (Load(k.allocs) == Load(k.frees)) {
    hxk_LogLevel(gLumo.log, 3, "ERROR in memtrack_delete, num_entries = 0\n");
    return 0xFFFFFFFFu;
  }
  hxk_LogLevel(LUMOLogThrottled, 6, "Memtracker: Heap %s freeing %d bytes\n", LUMOHeapGetName(t), int(hdr->size));
  __atomic_fetch_add(&k.frees, 1, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&k.in_use, uint64_t(hdr->size), __ATOMIC_RELAXED);
  return 0;
}

uint32_t lumo_memtrack_dump(uint32_t index) {
  // An index past the end returns the number of heaps, while a dumped heap returns 0.
  if (index >= LUMO_NUM_HEAPS) return LUMO_NUM_HEAPS;
  const Track& k = gTrack[index];
  // Read once, so that the object count printed below agrees with the two totals beside it.
  uint64_t allocs = Load(k.allocs), frees = Load(k.frees);
  hxk_LogLevel(gLumo.log, 5, "Heap %s\n", LUMOHeapGetName(index));
  hxk_LogLevel(gLumo.log, 5, "    Mem In Use = %ld, Obj In Use = %ld, Alloc = %ld, Free = %ld\n", long(Load(k.in_use)),
               long(allocs - frees), long(allocs), long(frees));
  hxk_LogLevel(gLumo.log, 5, "    HWM_Mem = %ld, HWM_Obj = %ld\n", long(Load(k.hwm_bytes)), long(Load(k.hwm_objs)));
  return 0;
}

void lumo_memtrack_check_empty(uint32_t heaps) {
  for (uint32_t i = 0; i < heaps && i < LUMO_NUM_HEAPS; ++i) {
    const Track& k = gTrack[i];
    // Both tests matter: an outstanding allocation of size 0 shows only in the object counts.
    if (Load(k.in_use) == 0 && Load(k.allocs) == Load(k.frees)) continue;
    hxk_LogLevel(gLumo.log, 3, "Heap %s, alloc = %ld, free = %ld, mem_in_use = %ld\n", LUMOHeapGetName(i),
                 long(Load(k.allocs)), long(Load(k.frees)), long(Load(k.in_use)));
  }
}

// Nothing to release, since the counters live in static storage.
void lumo_memtrack_cleanup(uint32_t) {}

// Each output pointer may be null when that value is not wanted. A bad index returns -1 and writes
// nothing.
int lumo_memtrack_get_stat(uint32_t index, uint64_t* in_use, uint64_t* allocs, uint64_t* frees) {
  if (index >= LUMO_NUM_HEAPS) return -1;
  if (in_use) *in_use = Load(gTrack[index].in_use);
  if (allocs) *allocs = Load(gTrack[index].allocs);
  if (frees) *frees = Load(gTrack[index].frees);
  return 0;
}

// heap_id is the input and the other fields are outputs; for an unknown heap they keep what the
// caller put there.
void lumo_memtrack_get_usage(lumo_heap_usage* r) {
  uint32_t t = LUMOHeapGetType(reinterpret_cast<hxk_HeapID>(r->heap_id));
  if (t >= LUMO_NUM_HEAPS) return;
  const Track& k = gTrack[t];
  r->allocs = Load(k.allocs);
  r->frees = Load(k.frees);
  r->in_use = Load(k.in_use);
  r->hwm_bytes = Load(k.hwm_bytes);
  r->hwm_objs = Load(k.hwm_objs);
  // Bytes of tracking header per allocation, not a total for the heap.
  r->overhead = sizeof(lumo_memtrack_hdr);
}

}  // namespace lumo
