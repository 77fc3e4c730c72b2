// Heap allocations of this process, counted by replacing the global
// operator new. A server's count lives in a shared-memory word named after
// its pid, so the client measuring a window reads it as it reads the
// server's CPU. Sanitizer builds keep their own operator new: counts read 0.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "rpc/bench/bench_sides.h"

namespace rpcbench {
namespace {

// Both atomics are constant-initialized, so they are ready when another file's static initializer
// calls operator new before main.
std::atomic<uint64_t> own_count{0};
// Repointed into shared memory by ShareAllocations; never freed.
std::atomic<std::atomic<uint64_t>*> counter{&own_count};

// Writer and reader derive the same name from the pid alone: 42 gives "/rpcbench-allocs-42".
std::string SharedName(pid_t pid) { return "/rpcbench-allocs-" + std::to_string(pid); }

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCounted = false;
#else
constexpr bool kCounted = true;
#endif

bool AllocationsCounted() { return kCounted; }

uint64_t Allocations() { return counter.load(std::memory_order_relaxed)->load(std::memory_order_relaxed); }

// Must not allocate, since operator new calls it and would recurse. Relaxed order is enough for a
// tally that guards no other data.
void CountAllocation() { counter.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed); }

bool ShareAllocations() {
  const std::string name = SharedName(::getpid());
  // Truncating discards the count left behind by an earlier process that had the same pid.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  void* word = MAP_FAILED;
  // A new object has length zero, and touching a mapped page beyond its end would raise SIGBUS, so
  // it is sized before it is mapped.
  if (::ftruncate(fd, sizeof(std::atomic<uint64_t>)) == 0) {
    word = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (word == MAP_FAILED) {
    ::shm_unlink(name.c_str());
    return false;
  }
  // Starts from the count so far, so the total does not fall back to zero at the switch. The
  // mapping stays valid although the descriptor is closed.
  auto* shared = new (word) std::atomic<uint64_t>(Allocations());
  counter.store(shared);
  return true;
}

// Removes only the name; the mapping remains, so later allocations can still be counted.
void UnshareAllocations() { ::shm_unlink(SharedName(::getpid()).c_str()); }

// Returns 0 when the process shares nothing, which a caller cannot tell from a true count of zero.
uint64_t ProcessAllocations(pid_t pid) {
  const int fd = ::shm_open(SharedName(pid).c_str(), O_RDONLY, 0);
  if (fd < 0) return 0;
  uint64_t value = 0;
  // An object created but not yet sized gives a short read, which counts as 0.
  if (::pread(fd, &value, sizeof value, 0) != sizeof value) value = 0;
  ::close(fd);
  return value;
}

}  // namespace rpcbench

#if !defined(__SANITIZE_ADDRESS__)
namespace {

void* Allocate(std::size_t size) {
  rpcbench::CountAllocation();
  // malloc(0) may return null, which would look like exhaustion, while operator new must return a
  // non-null pointer.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // A new-handler is expected to free memory, throw or install another handler; after it
    // returns, the allocation is tried again.
    handler();
  }
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  rpcbench::CountAllocation();
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128. A
  // size of 0 stays 0 and is replaced by one full alignment below.
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// Catches whatever a new-handler throws as well as bad_alloc, because nothing may leave a noexcept
// function.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
// Every form can end in free, since malloc and aligned_alloc memory are both released that way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
