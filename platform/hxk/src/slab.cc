// Slabs over heaps: objects constructed once and kept on a free list.
//
// Each object is followed by a small trailer naming its slab and whether it
// is out, so a free checks the object in place instead of searching a set of
// all objects; the lock around the free list is a single lock word.  The
// trailer fits the 16 bytes per object that heap sizing allows for.
//
// Objects are carved from runs of consecutive objects, each run one heap
// block, so that a slab's objects sit densely instead of each carrying heap
// headers beside it; runs grow as the slab does, the big ones reaching the
// size the heap backs with huge pages.  Each object is still constructed
// when first handed out.  Under the address sanitizer everything of a run but
// the objects themselves stays poisoned (the slab opens a trailer only while
// it reads or writes it), so an overflow out of an object is still reported
// although its neighbours share its heap block.
#include <algorithm>

#include <sanitizer/asan_interface.h>

#include "hxk/sanitized.h"
#include "platform/hxk/src/internal.h"

namespace hxk {

namespace {

struct ObjectTrailer {
  uintptr_t owner;  // the slab's address mixed with kOwnerSalt
  uint32_t out;     // 1 while allocated
};
constexpr uintptr_t kOwnerSalt = 0x51ab0b1ec7ed5a17ull;
constexpr uint64_t kFirstRunObjects = 8;
// The heap asks the kernel for huge pages behind blocks of this size.
constexpr uint64_t kRunBytesMax = 4ull << 20;
constexpr uint64_t kCacheLine = 64;

}  // namespace

struct hxk_SlabState {
  static constexpr uint32_t kMagic = 0x534c4142;
  uint32_t magic = kMagic;
  Host::Impl* host;
  std::string name;
  hxk_HeapID heap;
  hxk_SlabCreateProps props;
  uint64_t trailerAt;  // the object's size rounded up to 8
  uint64_t stride;     // from one object of a run to the next
  SpinWord mu;
  std::vector<void*> free;
  std::vector<void*> all;   // objects, for destruction
  struct Run {
    void* at;
    uint64_t bytes;
  };
  std::vector<Run> runs;    // heap blocks the objects are carved from
  char* carve = nullptr;    // the next object of the newest run
  uint64_t carveLeft = 0;   // objects left in it

  uintptr_t tag() const { return uintptr_t(this) ^ kOwnerSalt; }
  ObjectTrailer* TrailerOf(void* obj) const {
    return reinterpret_cast<ObjectTrailer*>(static_cast<char*>(obj) + trailerAt);
  }
  ObjectTrailer* OpenTrailer(void* obj) const {
    ObjectTrailer* t = TrailerOf(obj);
    ASAN_UNPOISON_MEMORY_REGION(t, sizeof *t);
    return t;
  }
  void ShutTrailer(void* obj) const { ASAN_POISON_MEMORY_REGION(TrailerOf(obj), sizeof(ObjectTrailer)); }
};

namespace {

hxk_SlabState* Valid(hxk_Slab s) {
  auto* slab = reinterpret_cast<hxk_SlabState*>(s);
  return slab && slab->magic == hxk_SlabState::kMagic ? slab : nullptr;
}

// A new run for the objects to come, smaller when the heap cannot give the
// size asked for.  Called with mu held.
bool NewRun(hxk_SlabState* s) {
  uint64_t want = std::max<uint64_t>(kFirstRunObjects, s->all.size());
  const uint64_t fullRun = std::max<uint64_t>(1, kRunBytesMax / s->stride);
  want = std::min(want, fullRun);
  if (s->props.maxObjects) want = std::min<uint64_t>(want, s->props.maxObjects - s->all.size());
  uint32_t align = s->props.alignment ? s->props.alignment : 16;
  for (; want >= 1; want /= 2) {
    // A full run takes the whole huge pages, the bytes after its last
    // object with them: one that stops short of its last huge page loses it.
    uint64_t bytes = want == fullRun && fullRun * s->stride < kRunBytesMax ? kRunBytesMax : want * s->stride;
    void* run = hxk_HeapAlignWithRA(s->heap, bytes, align, __builtin_return_address(0));
    if (!run) continue;
    ASAN_POISON_MEMORY_REGION(run, bytes);
    s->runs.push_back({run, bytes});
    s->carve = static_cast<char*>(run);
    s->carveLeft = want;
    return true;
  }
  return false;
}

// Called with mu held.
void* Make(hxk_SlabState* s) {
  if (s->props.maxObjects && s->all.size() >= s->props.maxObjects) return nullptr;
  if (s->carveLeft == 0 && !NewRun(s)) return nullptr;
  void* obj = s->carve;
  s->carve += s->stride;
  s->carveLeft--;
  ASAN_UNPOISON_MEMORY_REGION(obj, s->props.objSize);
  memset(obj, 0, s->props.objSize);
  *s->OpenTrailer(obj) = ObjectTrailer{s->tag(), 0};
  s->ShutTrailer(obj);
  if (s->props.constructor) s->props.constructor(obj, s->props.objSize, s->props.arg);
  s->all.push_back(obj);
  return obj;
}

// Whether `object` carries this slab's trailer.  A pointer that is not an
// object of any slab may have its would-be trailer anywhere: the sanitizer's
// marks there are put back as they were.
bool OwnedBy(const hxk_SlabState* s, void* object) {
  ObjectTrailer* t = s->TrailerOf(object);
#if defined(HXK_ADDRESS_SANITIZED)
  bool shut = __asan_region_is_poisoned(t, sizeof *t) != nullptr;
  ASAN_UNPOISON_MEMORY_REGION(t, sizeof *t);
  bool owned = t->owner == s->tag();
  if (shut) ASAN_POISON_MEMORY_REGION(t, sizeof *t);
  return owned;
#else
  return t->owner == s->tag();
#endif
}

void UnmakeAll(hxk_SlabState* s) {
  if (s->props.destructor) {
    for (void* o : s->all) s->props.destructor(o, s->props.objSize, s->props.arg);
  }
  for (const hxk_SlabState::Run& run : s->runs) {
    ASAN_UNPOISON_MEMORY_REGION(run.at, run.bytes);
    hxk_HeapFree(s->heap, run.at);
  }
  s->all.clear();
  s->runs.clear();
  s->carveLeft = 0;
}

}  // namespace
}  // namespace hxk

using namespace hxk;

extern "C" {

HXK_ReturnStatus hxk_SlabCreate(const hxk_SlabCreateProps* props, hxk_Slab* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out || props->objSize == 0) return HXK_BAD_PARAM;
  if (props->maxObjects && props->minObjects > props->maxObjects) return HXK_BAD_PARAM;
  if (props->alignment & (props->alignment - 1)) return HXK_BAD_PARAM;
  hxk_HeapID heap = props->heapID ? props->heapID : hxk_ModuleGetHeapID(OwnerOf(props->moduleID));
  if (!heap) return HXK_BAD_PARAM;
  auto* s = new hxk_SlabState();
  s->host = host;
  s->name.assign(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  s->heap = heap;
  s->props = *props;
  s->trailerAt = (uint64_t(props->objSize) + 7) & ~uint64_t(7);
  uint64_t align = props->alignment ? props->alignment : 16;
  s->stride = (s->trailerAt + sizeof(ObjectTrailer) + align - 1) / align * align;
  {
    std::lock_guard<SpinWord> lk(s->mu);
    s->all.reserve(props->minObjects);
    for (uint32_t i = 0; i < props->minObjects; ++i) {
      void* obj = Make(s);
      if (!obj) {
        UnmakeAll(s);
        delete s;
        return HXK_NO_MEMORY;
      }
      s->free.push_back(obj);
    }
  }
  *out = reinterpret_cast<hxk_Slab>(s);
  return HXK_OK;
}

HXK_ReturnStatus hxk_SlabDestroy(hxk_Slab slab) {
  hxk_SlabState* s = Valid(slab);
  if (!s) return HXK_INVALID_HANDLE;
  size_t inUse = s->all.size() - s->free.size();
  if (inUse) {
    s->host->leak(Format("slab \"%s\": %zu objects still allocated", s->name.c_str(), inUse));
  }
  UnmakeAll(s);
  s->magic = 0;
  delete s;
  return inUse ? HXK_BUSY : HXK_OK;
}

void* hxk_SlabAlloc(hxk_Slab slab) {
  hxk_SlabState* s = Valid(slab);
  if (!s) return nullptr;
  std::lock_guard<SpinWord> lk(s->mu);
  void* obj;
  if (!s->free.empty()) {
    obj = s->free.back();
    s->free.pop_back();
  } else {
    obj = Make(s);
    if (!obj) return nullptr;
  }
  s->OpenTrailer(obj)->out = 1;
  s->ShutTrailer(obj);
  return obj;
}

void hxk_SlabPrefetch(hxk_Slab slab) {
  hxk_SlabState* s = Valid(slab);
  if (!s) return;
  const char* obj = nullptr;
  {
    std::lock_guard<SpinWord> lk(s->mu);
    if (!s->free.empty()) obj = static_cast<const char*>(s->free.back());
    else if (s->carveLeft != 0) obj = s->carve;
  }
  if (!obj) return;
  // The trailer too: the allocation marks it.
  for (uint64_t at = 0; at < s->trailerAt + sizeof(ObjectTrailer); at += kCacheLine) __builtin_prefetch(obj + at, 1);
  __builtin_prefetch(obj + s->trailerAt + sizeof(ObjectTrailer) - 1, 1);
}

void hxk_SlabFree(hxk_Slab slab, void* object) {
  hxk_SlabState* s = Valid(slab);
  if (!s || !object) return;
  if ((uintptr_t(object) & 7) != 0 || !OwnedBy(s, object)) {
    Panic(Format("free of %p, which is not an object of slab \"%s\"", object, s->name.c_str()));
    return;
  }
  std::lock_guard<SpinWord> lk(s->mu);
  ObjectTrailer* h = s->OpenTrailer(object);
  // A second free would put the object on the list twice and hand it out to
  // two owners.
  bool wasOut = h->out;
  h->out = 0;
  s->ShutTrailer(object);
  if (!wasOut) {
    Panic(Format("object %p of slab \"%s\" freed twice", object, s->name.c_str()));
    return;
  }
  s->free.push_back(object);
}

}  // extern "C"
