// Heaps: malloc-backed blocks counted against a maximum.  Each block carries
// a header in front of it (its heap, size, allocating return address and
// links into the heap's list of live blocks), so an allocation or a free is
// one malloc or free and a few stores under the heap's lock.
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "hxk/heap_ex.h"
#include "hxk/heap_host.h"
#include "platform/hxk/src/internal.h"
#include "platform/hxk/src/pointer_set.h"

namespace hxk {

struct HeapImpl;

namespace {

// The tag sits last, next to the block: the allocator's free-list words land
// at the front of a freed chunk, so a second free still reads the dead tag.
// It is bound to the header's own address, so a copy of a header elsewhere
// is no block.
struct BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  HeapImpl* heap;
  uint64_t size;
  const void* ra;
  uint32_t offset;  // from the malloc'd start to the block
  uint32_t tag;
};
static_assert(sizeof(BlockHeader) % 16 == 0, "blocks stay 16-byte aligned");

constexpr uint32_t kLiveTag = 0x48424c4b;
constexpr uint32_t kDeadTag = 0x44454144;

uint32_t TagFor(const BlockHeader* h, uint32_t kind) {
  uintptr_t a = uintptr_t(h);
  return kind ^ uint32_t(a >> 4) ^ uint32_t(a >> 36);
}

BlockHeader* HeaderOf(const void* block) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                        sizeof(BlockHeader));
}

void* BlockOf(BlockHeader* h) { return reinterpret_cast<char*>(h) + sizeof(BlockHeader); }

}  // namespace

struct HeapImpl {
  static constexpr uint32_t kMagic = 0x48454150;
  uint32_t magic = kMagic;
  Host::Impl* host;
  std::string name;
  hxk_ModuleID module;
  uint64_t initial;
  uint64_t max;
  uint64_t largeBytes = 0;  // of the host's large-page memory
  uint64_t memAffinity = 0;
  SpinWord mu;
  uint64_t used = 0;
  uint64_t count = 0;
  uint64_t refusedSize = 0;  // RefuseAllocations: this size fails
  uint32_t refusals = 0;     // so many more times
  BlockHeader* first = nullptr;  // oldest first, as leaks are listed
  BlockHeader* last = nullptr;
  // The headers of the live blocks. What a free or a look-up names is found
  // here before anything in front of it is read: a block freed already may
  // have gone back to the system, and other memory is no header.
  PointerSet live;

  void Link(BlockHeader* h) {
    live.Insert(h);
    h->prev = last;
    h->next = nullptr;
    (last ? last->next : first) = h;
    last = h;
    used += h->size;
    ++count;
  }
  void Unlink(BlockHeader* h) {
    live.Erase(h);
    (h->prev ? h->prev->next : first) = h->next;
    (h->next ? h->next->prev : last) = h->prev;
    used -= h->size;
    --count;
  }
};

namespace {

HeapImpl* Valid(hxk_HeapID h) {
  auto* heap = reinterpret_cast<HeapImpl*>(h);
  return heap && heap->magic == HeapImpl::kMagic ? heap : nullptr;
}

// The header of `heap`'s live block at `block`, or null. Heap's lock held.
BlockHeader* LiveHeader(HeapImpl* heap, const void* block) {
  if (uintptr_t(block) < sizeof(BlockHeader) || uintptr_t(block) % 8 != 0) return nullptr;
  BlockHeader* h = HeaderOf(block);
  return heap->live.Contains(h) && h->tag == TagFor(h, kLiveTag) ? h : nullptr;
}

// The heap of the host's whose live block `block` is, for what a refused
// free says.
std::string OwnerName(Host::Impl* host, const void* block) {
  std::lock_guard<std::mutex> lk(host->heapMu);
  for (HeapImpl* heap : host->heaps) {
    std::lock_guard<SpinWord> hl(heap->mu);
    if (LiveHeader(heap, block)) return heap->name;
  }
  return "";
}

constexpr uint64_t kHugePage = 2ull << 20;
// Below this a block holds too few whole huge pages to be worth the kernel's
// work of gathering them.
constexpr uint64_t kHugeAdviceMin = 4ull << 20;

// Big blocks are mostly tables looked up at random, and over 4 KiB pages
// nearly every look-up misses the TLB; the kernel backs memory with huge
// pages only where asked. Only the whole huge pages inside the block are
// named, so no neighbour's memory is touched. It is advice: a refusal is
// no fault. A heap of large pages asks for every block that holds one.
bool HugeBlock(const HeapImpl* heap, uint64_t size) { return size >= (heap->largeBytes ? kHugePage : kHugeAdviceMin); }

void AdviseHugePages(const HeapImpl* heap, void* block, uint64_t size) {
  if (!HugeBlock(heap, size)) return;
  uintptr_t start = (uintptr_t(block) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (uintptr_t(block) + size) & ~(kHugePage - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Alignments up to this are carved out of a plain malloc'd block. Under the
// address sanitizer none are: the slack behind a carved block would hide an
// overflow that its own aligned block reports.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kCarvedAlignMax = 0;
#else
constexpr uint64_t kCarvedAlignMax = 256;
#endif

void Release(BlockHeader* h) {
  h->tag = TagFor(h, kDeadTag);
  free(reinterpret_cast<char*>(h) - h->offset);
}

void* Allocate(hxk_HeapID h, uint64_t size, uint64_t align, const void* ra) {
  HeapImpl* heap = Valid(h);
  if (!heap) {
    Panic(Format("allocation from %p, which is not a live heap", (void*)h));
    return nullptr;
  }
  // Beyond the maximum nothing could be had anyway; checked again below
  // against what the heap holds then.
  if (size == 0 || size > heap->max) return nullptr;
  // A big block starts on a huge page: a block that starts anywhere else
  // loses the huge page it starts in, half of a 4 MiB one.  What the
  // alignment skips is address space only, never touched.
  if (align < kHugePage && HugeBlock(heap, size)) align = kHugePage;
  void* base = nullptr;
  uint64_t offset = sizeof(BlockHeader);
  if (align <= 16) {
    base = malloc(offset + size);
  } else if (align <= kCarvedAlignMax) {
    // Carved out of a plain block with room to slide: the C library's
    // aligned allocation splits a bigger chunk and frees the pieces around
    // it, which costs more than the few bytes skipped here.
    base = malloc(offset + align - alignof(std::max_align_t) + size);
    if (base) offset = (uintptr_t(base) + offset + align - 1) / align * align - uintptr_t(base);
  } else {
    offset = (offset + align - 1) / align * align;
    if (posix_memalign(&base, align, offset + size) != 0) base = nullptr;
  }
  if (!base) return nullptr;
  AdviseHugePages(heap, static_cast<char*>(base) + offset, size);
  auto* hdr = reinterpret_cast<BlockHeader*>(static_cast<char*>(base) + offset - sizeof(BlockHeader));
  hdr->heap = heap;
  hdr->size = size;
  hdr->ra = ra;
  hdr->offset = uint32_t(offset - sizeof(BlockHeader));
  hdr->tag = TagFor(hdr, kLiveTag);
  {
    std::lock_guard<SpinWord> lk(heap->mu);
    if (heap->refusals != 0 && size == heap->refusedSize) {
      --heap->refusals;
    } else if (size <= heap->max - heap->used) {
      heap->Link(hdr);
      return BlockOf(hdr);
    }
  }
  Release(hdr);
  return nullptr;
}

void ReportAndFree(HeapImpl* heap) {
  for (BlockHeader* h = heap->first; h;) {
    BlockHeader* next = h->next;
    heap->host->leak(Format("heap \"%s\": %llu bytes at %p from %s", heap->name.c_str(),
                            (unsigned long long)h->size, BlockOf(h), DescribeAddress(h->ra).c_str()));
    Release(h);
    h = next;
  }
  heap->first = heap->last = nullptr;
  heap->used = heap->count = 0;
  heap->live = PointerSet();
}

}  // namespace

void DestroyRemainingHeaps(Host::Impl& host) {
  std::set<HeapImpl*> heaps;
  {
    std::lock_guard<std::mutex> lk(host.heapMu);
    heaps.swap(host.heaps);
  }
  for (HeapImpl* heap : heaps) {
    host.leak(Format("heap \"%s\" never destroyed", heap->name.c_str()));
    ReportAndFree(heap);
    heap->magic = 0;
    delete heap;
  }
}

std::vector<std::pair<std::string, uint64_t>> Host::liveHeaps() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  std::lock_guard<std::mutex> lk(impl_->heapMu);
  for (HeapImpl* heap : impl_->heaps) {
    std::lock_guard<SpinWord> hl(heap->mu);
    out.emplace_back(heap->name, heap->used);
  }
  return out;
}

}  // namespace hxk

using namespace hxk;

extern "C" {

HXK_ReturnStatus hxk_HeapCreate(const hxk_HeapCreateProps* props, hxk_HeapID* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  // A heap keeps the memory it grew to.  The C library would hand the top
  // of its arena back to the system whenever more than 128 KiB lay free
  // there, so a module that takes and returns a datagram's worth of blocks
  // per packet paid a page fault for every page of it each time.
  // Setting the threshold also fixes the C library's mmap threshold at
  // 128 KiB, so every block from there up was a mapping of its own, given
  // back on its free and faulted in page by page when made again: blocks
  // below the huge-page size come from the arenas and are kept like the
  // rest.
  static std::once_flag keep;
  std::call_once(keep, [] {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, int(kHugeAdviceMin));
  });
  if (!props || !out || props->max == 0 || props->initial > props->max) return HXK_BAD_PARAM;
  if (props->max > host->config.machineMemory) return HXK_NO_MEMORY;
  auto* heap = new HeapImpl();
  heap->host = host;
  heap->name.assign(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  heap->module = props->moduleID;
  heap->initial = props->initial;
  heap->max = props->max;
  {
    std::lock_guard<std::mutex> lk(host->heapMu);
    host->heaps.insert(heap);
  }
  *out = reinterpret_cast<hxk_HeapID>(heap);
  return HXK_OK;
}

HXK_ReturnStatus hxk_HeapGetPageProps(hxk_HeapID h, hxk_uint32* pageSize, hxk_uint64* memAffinity) {
  HeapImpl* heap = Valid(h);
  if (!heap) return HXK_INVALID_HANDLE;
  if (pageSize) *pageSize = heap->largeBytes ? 2097152u : 4096u;
  if (memAffinity) *memAffinity = heap->memAffinity;
  return HXK_OK;
}

HXK_ReturnStatus hxk_HeapCreateEx(const hxk_HeapCreatePropsEx* props, hxk_HeapID* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out || props->pageType > HXK_HEAP_PAGE_LARGE) return HXK_BAD_PARAM;
  hxk_HeapCreateProps p{};
  p.name = props->name;
  p.moduleID = props->moduleID;
  HXK_ReturnStatus st = hxk_HeapDetermineMaxSize(&props->initial, 1, &p.initial);
  if (st == HXK_OK) st = hxk_HeapDetermineMaxSize(&props->max, 1, &p.max);
  if (st != HXK_OK) return st;
  constexpr uint64_t kLargePage = 2ull << 20;
  uint64_t large = 0;
  if (props->pageType == HXK_HEAP_PAGE_LARGE) {
    large = (p.max + kLargePage - 1) / kLargePage * kLargePage;
    uint64_t total = 4096ull << 20;
    {
      std::lock_guard<std::mutex> lk(host->optionMu);
      auto it = host->config.options.find("Mem/LargePageMemoryMB");
      if (it != host->config.options.end()) total = std::strtoull(it->second.c_str(), nullptr, 10) << 20;
    }
    std::lock_guard<std::mutex> lk(host->heapMu);
    if (host->largePagesUsed > total || large > total - host->largePagesUsed) return HXK_NO_MEMORY;
    host->largePagesUsed += large;
  }
  st = hxk_HeapCreate(&p, out);
  std::lock_guard<std::mutex> lk(host->heapMu);
  if (st != HXK_OK) {
    host->largePagesUsed -= large;
    return st;
  }
  HeapImpl* heap = reinterpret_cast<HeapImpl*>(*out);
  heap->largeBytes = large;
  heap->memAffinity = props->memAffinity;
  return HXK_OK;
}

HXK_ReturnStatus hxk_HeapDestroy(hxk_HeapID h) {
  HeapImpl* heap = Valid(h);
  if (!heap) return HXK_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lk(heap->host->heapMu);
    heap->host->heaps.erase(heap);
    heap->host->largePagesUsed -= heap->largeBytes;
  }
  bool leaked = heap->first != nullptr;
  ReportAndFree(heap);
  heap->magic = 0;
  delete heap;
  return leaked ? HXK_BUSY : HXK_OK;
}

void* hxk_HeapAllocWithRA(hxk_HeapID heap, hxk_uint64 size, const void* ra) {
  return Allocate(heap, size, 16, ra);
}

void* hxk_HeapAlignWithRA(hxk_HeapID heap, hxk_uint64 size, hxk_uint64 align, const void* ra) {
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  return Allocate(heap, size, align < sizeof(void*) ? sizeof(void*) : align, ra);
}

__attribute__((noinline)) void* hxk_HeapAlloc(hxk_HeapID heap, hxk_uint64 size) {
  return Allocate(heap, size, 16, __builtin_return_address(0));
}

__attribute__((noinline)) void* hxk_HeapAlign(hxk_HeapID heap, hxk_uint64 size, hxk_uint64 align) {
  return hxk_HeapAlignWithRA(heap, size, align, __builtin_return_address(0));
}

void hxk_HeapFree(hxk_HeapID h, void* block) {
  if (!block) return;
  HeapImpl* heap = Valid(h);
  if (!heap) {
    Panic(Format("free of %p to %p, which is not a live heap", block, (void*)h));
    return;
  }
  BlockHeader* hdr = nullptr;
  {
    std::lock_guard<SpinWord> lk(heap->mu);
    // Of two racing frees one wins.
    if ((hdr = LiveHeader(heap, block)) != nullptr) {
      heap->Unlink(hdr);
      hdr->tag = TagFor(hdr, kDeadTag);
    }
  }
  if (!hdr) {
    std::string owner = OwnerName(heap->host, block);
    if (!owner.empty()) {
      Panic(Format("free of %p, which is not a block of heap \"%s\" but of heap \"%s\"", block,
                   heap->name.c_str(), owner.c_str()));
    } else {
      Panic(Format("free of %p, which is not a block of heap \"%s\"", block, heap->name.c_str()));
    }
    return;
  }
  free(reinterpret_cast<char*>(hdr) - hdr->offset);
}

HXK_ReturnStatus hxk_HeapDetermineMaxSize(const hxk_HeapAllocDesc* descs, hxk_uint32 count,
                                          hxk_uint64* out) {
  if (!out || (count > 0 && !descs)) return HXK_BAD_PARAM;
  unsigned __int128 total = 64 * 1024;
  for (hxk_uint32 i = 0; i < count; ++i) {
    uint64_t align = descs[i].alignment > 16 ? descs[i].alignment : 16;
    if ((align & (align - 1)) != 0) return HXK_BAD_PARAM;
    unsigned __int128 rounded = (descs[i].size + align - 1) / align * align;
    total += (unsigned __int128)descs[i].count * (rounded + 16);
  }
  if (total > UINT64_MAX) return HXK_LIMIT_EXCEEDED;
  *out = uint64_t(total);
  return HXK_OK;
}

HXK_ReturnStatus hxk_HeapGetProperties(hxk_HeapID h, hxk_HeapProps* out) {
  HeapImpl* heap = Valid(h);
  if (!heap) return HXK_INVALID_HANDLE;
  if (!out) return HXK_BAD_PARAM;
  memset(out, 0, sizeof *out);
  hxk_NameInitialize(&out->name, heap->name.c_str());
  out->moduleID = heap->module;
  out->initial = heap->initial;
  out->max = heap->max;
  std::lock_guard<SpinWord> lk(heap->mu);
  out->used = heap->used;
  out->blocks = heap->count;
  return HXK_OK;
}

hxk_Bool hxk_HeapManagesExtent(hxk_HeapID h, const void* addr, hxk_uint64 length) {
  HeapImpl* heap = Valid(h);
  if (!heap || !addr) return HXK_FALSE;
  uintptr_t a = uintptr_t(addr);
  auto inside = [&](BlockHeader* b) {
    uintptr_t start = uintptr_t(BlockOf(b));
    return a >= start && a - start <= b->size && length <= b->size - (a - start);
  };
  // The start of a block, as callers that look for a block's heap ask, is
  // answered by its header; an address inside a block by the heap's list.
  std::lock_guard<SpinWord> lk(heap->mu);
  if (BlockHeader* b = LiveHeader(heap, addr)) return inside(b) ? HXK_TRUE : HXK_FALSE;
  for (BlockHeader* b = heap->first; b; b = b->next) {
    uintptr_t start = uintptr_t(BlockOf(b));
    if (a >= start && a - start < b->size) return inside(b) ? HXK_TRUE : HXK_FALSE;
  }
  return HXK_FALSE;
}

__attribute__((noinline)) void* hxk_realloc(void* ptr, hxk_uint64 oldSize, hxk_uint64 newSize,
                                            hxk_HeapID heap, hxk_uint32 flags) {
  if (newSize == 0) newSize = 16;
  const void* ra = __builtin_return_address(0);
  uint64_t keep = ptr ? std::min(oldSize, newSize) : 0;
  auto clear_tail = [&](void* block) {
    if (!(flags & HXK_REALLOC_UNCLEARED)) memset(static_cast<char*>(block) + keep, 0, newSize - keep);
    return block;
  };
  HeapImpl* h = Valid(heap);
  BlockHeader* hdr = nullptr;
  bool live = false;
  if (ptr && h) {
    std::lock_guard<SpinWord> lk(h->mu);
    hdr = LiveHeader(h, ptr);
    live = hdr != nullptr;
    // A block of the C library's own alignment is resized by it, in place
    // where the memory behind it is free; others move.
    if (hdr && hdr->offset != 0) {
      hdr = nullptr;
    } else if (hdr) {
      if (newSize > hdr->size && newSize - hdr->size > h->max - h->used) return nullptr;
      // Out of the list while the C library has it; the bytes it may
      // grow to are held against the maximum meanwhile.
      h->Unlink(hdr);
      h->used += newSize;
      hdr->tag = TagFor(hdr, kDeadTag);
    }
  }
  if (ptr && h && !live) {
    Panic(Format("realloc of %p, which is not a block of heap \"%s\"", ptr, h->name.c_str()));
    return nullptr;
  }
  if (!hdr) {
    void* block = Allocate(heap, newSize, 16, ra);
    if (!block) return nullptr;
    if (keep) memcpy(block, ptr, keep);
    if (ptr) hxk_HeapFree(heap, ptr);
    return clear_tail(block);
  }
  auto* moved = static_cast<BlockHeader*>(realloc(hdr, sizeof(BlockHeader) + newSize));
  {
    std::lock_guard<SpinWord> lk(h->mu);
    h->used -= newSize;
    if (!moved) {
      hdr->tag = TagFor(hdr, kLiveTag);
      h->Link(hdr);
      return nullptr;
    }
    moved->size = newSize;
    moved->ra = ra;
    moved->tag = TagFor(moved, kLiveTag);
    h->Link(moved);
  }
  AdviseHugePages(h, BlockOf(moved), newSize);
  return clear_tail(BlockOf(moved));
}

hxk_uint64 hxk_MachMemMaxAddr(void) {
  Host::Impl* host = CurrentHost();
  return host ? host->config.machineMemory : 0;
}

}  // extern "C"

namespace hxk::heap {

HXK_ReturnStatus RefuseAllocations(hxk_HeapID h, uint64_t size, uint32_t count) {
  HeapImpl* impl = Valid(h);
  if (!impl) return HXK_INVALID_HANDLE;
  std::lock_guard<SpinWord> lk(impl->mu);
  impl->refusedSize = size;
  impl->refusals = count;
  return HXK_OK;
}

}  // namespace hxk::heap
