// A range whose every memory page takes writes is also readable, so it is
// copied in place; any other goes through the kernel, which gives the
// answer (and the partial write) a bad range has always had.
#include "platform/hxkdev/self_copy.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(HXK_ADDRESS_SANITIZED)
#include <sanitizer/asan_interface.h>
#endif

namespace hxk::dev {
namespace {

constexpr uint64_t kPage = 4096;

std::atomic<pid_t> g_pid{0};

void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }

// The child of a fork reads its own id on its first copy.
[[maybe_unused]] const int g_forget_on_fork = ::pthread_atfork(nullptr, nullptr, ForgetPid);

struct StackBounds {
  uint64_t base = 0;
  uint64_t top = 0;  // 0: not read yet
};

// The calling thread's stack, read once per thread.
const StackBounds& ThisStack() {
  static thread_local StackBounds bounds;
  if (bounds.top != 0) return bounds;
  pthread_attr_t attr;
  void* base = nullptr;
  size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    if (::pthread_attr_getstack(&attr, &base, &size) != 0) size = 0;
    ::pthread_attr_destroy(&attr);
  }
  const uint64_t lo = reinterpret_cast<uint64_t>(base);
  // An empty span where the bounds are not known: every range is probed.
  bounds = size != 0 ? StackBounds{lo, lo + size} : StackBounds{1, 1};
  return bounds;
}

// Whether [addr, addr + len) may be copied with memcpy.
bool InPlace(uint64_t addr, size_t len) {
  uint64_t last;
  if (__builtin_add_overflow(addr, len - 1, &last)) return false;
  const uint64_t live = LiveStackBytes(addr, len);
  // Each page is probed at a word of the range itself: the page's start
  // may be memory the caller does not own (below the stack pointer).
  for (uint64_t page = (addr + live) / kPage; live < len && page <= last / kPage; ++page) {
    if (!WritablePage(std::max(addr + live, page * kPage))) return false;
  }
#if defined(HXK_ADDRESS_SANITIZED)
  // Memory the sanitizer guards (past an object, freed) is the kernel's
  // to read, as it was: a caller's range may run over its object.
  if (__asan_region_is_poisoned(reinterpret_cast<void*>(addr), len) != nullptr) return false;
#endif
  return true;
}

}  // namespace

pid_t SelfPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// An atomic add of 0 on the page's word, which the kernel refuses with
// EFAULT where a copy out would fail. It changes no byte, and its wake
// counts are zero, so no waiter on either word is woken.
bool WritablePage(uint64_t addr) {
  static thread_local int unwatched = 0;
  const uint64_t word = addr & ~uint64_t{3};
  return ::syscall(SYS_futex, &unwatched, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0, nullptr,
                   reinterpret_cast<int*>(word), FUTEX_OP(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_LT, 0)) >= 0;
}

uint64_t LiveStackBytes(uint64_t addr, uint64_t len) {
  const StackBounds& stack = ThisStack();
  // This frame lies below the caller's, so everything from it up is live.
  const uint64_t frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  if (frame < stack.base || frame >= stack.top || addr < frame || addr >= stack.top) return 0;
  return std::min(len, stack.top - addr);
}

ssize_t ReadSelf(void* into, uint64_t from, size_t len) {
  if (len == 0) return 0;
  if (InPlace(from, len)) {
    std::memmove(into, reinterpret_cast<const void*>(from), len);
    return static_cast<ssize_t>(len);
  }
  iovec local{into, len};
  iovec remote{reinterpret_cast<void*>(from), len};
  return ::process_vm_readv(SelfPid(), &local, 1, &remote, 1, 0);
}

ssize_t WriteSelf(uint64_t into, const void* from, size_t len) {
  if (len == 0) return 0;
  if (InPlace(into, len)) {
    std::memmove(reinterpret_cast<void*>(into), from, len);
    return static_cast<ssize_t>(len);
  }
  iovec local{const_cast<void*>(from), len};
  iovec remote{reinterpret_cast<void*>(into), len};
  return ::process_vm_writev(SelfPid(), &local, 1, &remote, 1, 0);
}

}  // namespace hxk::dev
