// Heaps: malloc-backed blocks counted against a maximum, with the allocating
// return address of each block for leak reports.
#include <algorithm>
#include <cstdlib>

#include "platform/hxk/src/internal.h"

namespace hxk {

struct HeapImpl {
  static constexpr uint32_t kMagic = 0x48454150;
  uint32_t magic = kMagic;
  Host::Impl* host;
  std::string name;
  hxk_ModuleID module;
  uint64_t initial;
  uint64_t max;
  std::mutex mu;
  uint64_t used = 0;
  struct Block {
    uint64_t size;
    const void* ra;
  };
  std::map<uintptr_t, Block> blocks;  // by address, for ManagesExtent
};

namespace {

HeapImpl* Valid(hxk_HeapID h) {
  auto* heap = reinterpret_cast<HeapImpl*>(h);
  return heap && heap->magic == HeapImpl::kMagic ? heap : nullptr;
}

void* Allocate(hxk_HeapID h, uint64_t size, uint64_t align, const void* ra) {
  HeapImpl* heap = Valid(h);
  if (!heap) {
    Panic(Format("allocation from %p, which is not a live heap", (void*)h));
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(heap->mu);
  if (size == 0 || size > heap->max - heap->used) return nullptr;
  void* p = nullptr;
  if (align <= 16) {
    p = malloc(size);
  } else if (posix_memalign(&p, align, size) != 0) {
    p = nullptr;
  }
  if (!p) return nullptr;
  heap->used += size;
  heap->blocks[uintptr_t(p)] = {size, ra};
  return p;
}

void ReportAndFree(HeapImpl* heap) {
  for (auto& [address, block] : heap->blocks) {
    heap->host->leak(Format("heap \"%s\": %llu bytes at %#lx from %s", heap->name.c_str(),
                            (unsigned long long)block.size, (unsigned long)address,
                            DescribeAddress(block.ra).c_str()));
    free(reinterpret_cast<void*>(address));
  }
  heap->blocks.clear();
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
    std::lock_guard<std::mutex> hl(heap->mu);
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

HXK_ReturnStatus hxk_HeapDestroy(hxk_HeapID h) {
  HeapImpl* heap = Valid(h);
  if (!heap) return HXK_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lk(heap->host->heapMu);
    heap->host->heaps.erase(heap);
  }
  bool leaked = !heap->blocks.empty();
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
  std::lock_guard<std::mutex> lk(heap->mu);
  auto it = heap->blocks.find(uintptr_t(block));
  if (it == heap->blocks.end()) {
    Panic(Format("free of %p, which is not a block of heap \"%s\"", block, heap->name.c_str()));
    return;
  }
  heap->used -= it->second.size;
  heap->blocks.erase(it);
  free(block);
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
  std::lock_guard<std::mutex> lk(heap->mu);
  memset(out, 0, sizeof *out);
  hxk_NameInitialize(&out->name, heap->name.c_str());
  out->moduleID = heap->module;
  out->initial = heap->initial;
  out->max = heap->max;
  out->used = heap->used;
  out->blocks = heap->blocks.size();
  return HXK_OK;
}

hxk_Bool hxk_HeapManagesExtent(hxk_HeapID h, const void* addr, hxk_uint64 length) {
  HeapImpl* heap = Valid(h);
  if (!heap || !addr) return HXK_FALSE;
  std::lock_guard<std::mutex> lk(heap->mu);
  uintptr_t a = uintptr_t(addr);
  auto it = heap->blocks.upper_bound(a);
  if (it == heap->blocks.begin()) return HXK_FALSE;
  --it;
  return a + length <= it->first + it->second.size ? HXK_TRUE : HXK_FALSE;
}

__attribute__((noinline)) void* hxk_realloc(void* ptr, hxk_uint64 oldSize, hxk_uint64 newSize,
                                            hxk_HeapID heap, hxk_uint32 flags) {
  if (newSize == 0) newSize = 16;
  void* block = Allocate(heap, newSize, 16, __builtin_return_address(0));
  if (!block) return nullptr;
  uint64_t keep = ptr ? std::min(oldSize, newSize) : 0;
  if (keep) memcpy(block, ptr, keep);
  memset(static_cast<char*>(block) + keep, 0, newSize - keep);
  if (ptr) hxk_HeapFree(heap, ptr);
  return block;
}

hxk_uint64 hxk_MachMemMaxAddr(void) {
  Host::Impl* host = CurrentHost();
  return host ? host->config.machineMemory : 0;
}

}  // extern "C"
