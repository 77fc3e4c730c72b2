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

// Whether [addr, addr + len) may be copied with memcpy.
bool InPlace(uint64_t addr, size_t len) {
  uint64_t last;
  if (__builtin_add_overflow(addr, len - 1, &last)) return false;
  // Each page is probed at a word of the range itself: the page's start
  // may be memory the caller does not own (below the stack pointer).
  for (uint64_t page = addr / kPage; page <= last / kPage; ++page) {
    if (!WritablePage(std::max(addr, page * kPage))) return false;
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
