/*
 * Keeps one process-wide byte count in atomics, without a lock.
 */
#include "rpc/core/peer_bytes.h"

namespace ozn::rpc {

std::atomic<uint64_t> PeerBytes::budget_{PeerBytes::kDefaultBudget};
std::atomic<uint64_t> PeerBytes::held_{0};

bool PeerBytes::TryTake(uint64_t bytes) {
  const uint64_t limit = budget();
  uint64_t now = held_.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the limit is checked afresh. With 90 held of 100, 10 more
  // fit and 11 do not.
  do {
    if (now + bytes > limit) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

std::string PeerBytes::OverText(const std::string& what) {
  return what + " is refused: the process holds " + std::to_string(held()) + " bytes for its peers, its budget is " +
         std::to_string(budget());
}

}  // namespace ozn::rpc
