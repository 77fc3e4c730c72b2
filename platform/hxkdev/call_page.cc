#include "platform/hxkdev/call_page.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace hxk::dev::wire {
namespace {

// Most calls are answered, and most clients call again, within this: it
// costs less to look for it than to sleep and be woken.
constexpr auto kSpin = std::chrono::microseconds(20);
// Looks at the socket once in so many looks at the page: each is a call
// into the kernel.
constexpr unsigned kPagePerSocketLook = 16;

// -1 on an error, else whether the socket has bytes or its end.
int SocketReady(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

uint32_t TakeRegions(const CallPage* page, ArgRegion* out) {
  const uint32_t n = std::min(page->regionCount, kArgRegionsMax);
  uint32_t taken = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const ArgRegion r = page->regions[i];
    uint64_t end;
    if (r.length == 0 || r.offset > kArgBytesMax || r.length > kArgBytesMax - r.offset ||
        __builtin_add_overflow(r.address, r.length, &end))
      break;
    out[taken++] = r;
  }
  return taken;
}

Woke AwaitCall(int fd, const std::atomic<uint32_t>* state, uint32_t want, std::atomic<uint32_t>* asleep,
               bool* flagged) {
  using Clock = std::chrono::steady_clock;
  auto ready = [&] { return state != nullptr && state->load(std::memory_order_acquire) == want; };
  const Clock::time_point until = Clock::now() + kSpin;
  for (unsigned look = 1; Clock::now() < until; ++look) {
    if (ready()) return Woke::kReady;
    if (look % kPagePerSocketLook == 0) {
      int s = SocketReady(fd, 0);
      if (s != 0) return s > 0 ? Woke::kSocket : Woke::kError;
    }
    // Between looks the processor goes to whoever waits for it: on a busy
    // machine that may be the other end.
    ::sched_yield();
  }
  if (state != nullptr && !*flagged) {
    asleep->store(1, std::memory_order_seq_cst);
    *flagged = true;
  }
  // The other end sets the state before it looks at the mark.
  if (state != nullptr && state->load(std::memory_order_seq_cst) == want) return Woke::kReady;
  int s = SocketReady(fd, -1);
  return s > 0 ? Woke::kSocket : Woke::kError;
}

}  // namespace hxk::dev::wire
