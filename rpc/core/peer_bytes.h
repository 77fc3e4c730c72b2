// What the process holds for its peers, all connections and services
// together: the frames being read and the answers waiting to go out, and
// what a service keeps for a call that has not ended (a write stream). Each
// connection bounds what one peer makes it hold; this bounds the sum, which
// many peers, or one peer over many connections, would otherwise take as
// far as they like.
//
// Past the budget new calls are refused with RESOURCE_EXHAUSTED (the text
// of OverText), a frame whose body would take the sum further closes its
// connection, and a stream message that would is refused as one over its
// connection's send queue; connection control traffic always goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace ozn::rpc {

class PeerBytes {
 public:
  static constexpr uint64_t kDefaultBudget = uint64_t{1} << 30;

  static void SetBudget(uint64_t bytes) { budget_.store(bytes, std::memory_order_relaxed); }
  static uint64_t budget() { return budget_.load(std::memory_order_relaxed); }
  static uint64_t held() { return held_.load(std::memory_order_relaxed); }

  // Takes `bytes` when the sum stays within the budget; false (nothing
  // taken) otherwise.
  static bool TryTake(uint64_t bytes);
  // Takes `bytes` whatever the sum (what is already held elsewhere moves
  // here, or must go out anyway).
  static void Take(uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  static void Give(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  static bool Over() { return held() >= budget(); }
  // Why a peer's new work is refused: "<what> is refused: the process holds
  // N bytes for its peers, its budget is M".
  static std::string OverText(const std::string& what);

 private:
  static std::atomic<uint64_t> budget_;
  static std::atomic<uint64_t> held_;
};

// Bytes taken from the budget for as long as the object lives; moves, does
// not copy.
class HeldBytes {
 public:
  HeldBytes() = default;
  ~HeldBytes() { Release(); }
  HeldBytes(HeldBytes&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  HeldBytes& operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
      Release();
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // False, nothing more taken, when `more` would take the sum past the budget.
  bool TryGrow(uint64_t more) {
    if (!PeerBytes::TryTake(more)) return false;
    bytes_ += more;
    return true;
  }
  void Grow(uint64_t more) {
    PeerBytes::Take(more);
    bytes_ += more;
  }
  void Shrink(uint64_t less) {
    if (less > bytes_) less = bytes_;
    PeerBytes::Give(less);
    bytes_ -= less;
  }
  void Release() { Shrink(bytes_); }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

}  // namespace ozn::rpc
