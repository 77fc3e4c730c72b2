// Per-CPU storage: one element per PCPU; a look-up holds the PCPU's slot.
#include "platform/hxk/src/internal.h"

namespace hxk {

// Keeps one zeroed, aligned block of memory per PCPU of the host and hands a thread the block of
// its current PCPU. Creation fills the blocks in PCPU order, so a block's index is its PCPU
// number. A look-up locks that PCPU's slot and returns with it locked; the release, made on the
// same PCPU, unlocks it. The slots belong to the host, so its storages share them, and the run
// over all PCPUs takes the same ones.
struct PCPUStorageImpl {
  static constexpr uint32_t kMagic = 0x50435055;
  uint32_t magic = kMagic;
  Host::Impl* host;
  hxk_HeapID heap;
  hxk_PCPUStorageProps props;
  std::vector<void*> elements;
};

namespace {

PCPUStorageImpl* Valid(hxk_PCPUStorage s) {
  auto* storage = reinterpret_cast<PCPUStorageImpl*>(s);
  return storage && storage->magic == PCPUStorageImpl::kMagic ? storage : nullptr;
}

void FreeElements(PCPUStorageImpl* s) {
  // Holds just the elements whose allocation succeeded, so a failed create can use this too: when
  // element 2 cannot be had, 0 and 1 are destructed and freed.
  for (size_t k = 0; k < s->elements.size(); ++k) {
    void* e = s->elements[k];
    if (!e) continue;
    if (s->props.destructor) s->props.destructor(hxk_PCPU(k), e, s->props.data);
    if (s->heap) {
      hxk_HeapFree(s->heap, e);
    } else {
      free(e);
    }
  }
  s->elements.clear();
}

}  // namespace
}  // namespace hxk

using namespace hxk;

extern "C" {

hxk_uint32 hxk_MaxSupportedPCPUs(void) {
  Host::Impl* host = CurrentHost();
  return host ? host->config.pcpus : 1;
}

hxk_PCPU hxk_PCPUGet(void) {
  Host::Impl* host = CurrentHost();
  return host ? hxk_PCPU(CurrentPCPU(*host)) : 0;
}

HXK_ReturnStatus hxk_PCPUStorageCreate(const hxk_PCPUStorageProps* props, hxk_PCPUStorage* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out || props->size == 0) return HXK_BAD_PARAM;
  size_t align = props->align ? props->align : 16;
  // Powers of two pass: 16 & 15 is 0, while 24 & 23 is 16 and is refused.
  if ((align & (align - 1)) != 0) return HXK_BAD_PARAM;
  auto* s = new PCPUStorageImpl();
  s->host = host;
  s->props = *props;
  s->heap = props->heapID ? props->heapID : hxk_ModuleGetHeapID(props->moduleID);
  for (unsigned k = 0; k < host->config.pcpus; ++k) {
    void* e = nullptr;
    if (s->heap) {
      e = hxk_HeapAlignWithRA(s->heap, props->size, align, __builtin_return_address(0));
    } else if (posix_memalign(&e, align < sizeof(void*) ? sizeof(void*) : align, props->size)) {
      e = nullptr;
    }
    if (!e) {
      FreeElements(s);
      delete s;
      return HXK_NO_MEMORY;
    }
    memset(e, 0, props->size);
    s->elements.push_back(e);
    if (props->constructor) props->constructor(hxk_PCPU(k), e, props->data);
  }
  *out = reinterpret_cast<hxk_PCPUStorage>(s);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PCPUStorageDestroy(hxk_PCPUStorage storage) {
  PCPUStorageImpl* s = Valid(storage);
  if (!s) return HXK_INVALID_HANDLE;
  FreeElements(s);
  s->magic = 0;
  delete s;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PCPUStorageLookUp(hxk_PCPUStorage storage, void** element) {
  PCPUStorageImpl* s = Valid(storage);
  if (!s || !element) return HXK_BAD_PARAM;
  int k = CurrentPCPU(*s->host);
  s->host->pcpuSlots[k].lock();
  *element = s->elements[size_t(k)];
  return HXK_OK;
}

void hxk_PCPUStorageRelease(hxk_PCPUStorage storage, void* element) {
  PCPUStorageImpl* s = Valid(storage);
  if (!s) return;
  int k = CurrentPCPU(*s->host);
  // The element's address shows whether the thread is still on the PCPU whose slot it locked; on a
  // mismatch no slot is unlocked.
  if (s->elements[size_t(k)] != element) {
    Panic("per-CPU element released on another PCPU than it was looked up on");
    return;
  }
  s->host->pcpuSlots[k].unlock();
}

// Takes no slot, so the caller gets no exclusion from a thread that has looked the element up.
void* hxk_PCPUStorageLookUpByPCPU(hxk_PCPUStorage storage, hxk_PCPU pcpu) {
  PCPUStorageImpl* s = Valid(storage);
  if (!s || pcpu >= s->elements.size()) return nullptr;
  return s->elements[pcpu];
}

// Runs func on the calling thread for one PCPU after another, posing as each with its slot held,
// then restores the thread's own PCPU.
HXK_ReturnStatus hxk_PCPUExecuteOnAll(hxk_PCPUFunc func, void* data) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!func) return HXK_BAD_PARAM;
  ThreadContext& ctx = Ctx();
  int own = CurrentPCPU(*host);
  for (unsigned k = 0; k < host->config.pcpus; ++k) {
    std::lock_guard<SlotWord> slot(host->pcpuSlots[k]);
    ctx.pcpu = int(k);
    func(hxk_PCPU(k), data);
  }
  ctx.pcpu = own;
  return HXK_OK;
}

}  // extern "C"
