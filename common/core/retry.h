// Bounded exponential back-off for reconnecting clients, and a budget of
// seconds handed out in shrinking portions.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/chrono/duration.hpp>

#include "common/core/spin_lock.h"

namespace ozn {

class RetryPolicy {
 public:
  static constexpr uint32_t kUnlimitedAttempts = std::numeric_limits<uint32_t>::max();

  RetryPolicy();
  explicit RetryPolicy(std::chrono::milliseconds max_delay);
  RetryPolicy(std::chrono::milliseconds initial_delay, std::chrono::milliseconds max_delay,
              double backoff_mult, uint32_t max_attempts);
  RetryPolicy(boost::chrono::milliseconds initial_delay, boost::chrono::milliseconds max_delay,
              double backoff_mult, uint32_t max_attempts);

  // Copies carry the position in the sequence; the lock stays per object.
  RetryPolicy(const RetryPolicy& other);
  RetryPolicy& operator=(const RetryPolicy& other);

  // Milliseconds to wait before the next attempt, or -1 once the attempts
  // are used up. Delays are never negative otherwise.
  int64_t NextDelay();
  void Reset();
  std::string ToString();

 private:
  int64_t initial_delay_;
  int64_t max_delay_;
  double backoff_mult_;
  uint32_t max_attempts_;
  uint64_t attempts_ = 0;
  bool capped_ = false;
  SpinLock lock_;
};

class ExponentialDecay {
 public:
  // Throws std::invalid_argument for a negative budget or a base below 2.
  ExponentialDecay(std::chrono::seconds budget, int32_t base);

  // Each full step hands out (base-1)/base of what remains; a half step hands
  // out half of that. The portions of one budget add up to the budget; once
  // it is used up every call returns 0.
  int64_t next_delay() { return next_delay_internal(false); }
  int64_t half_next_delay() { return next_delay_internal(true); }
  void reset_state();
  bool budget_reached() const;
  std::string to_string();

 private:
  int64_t next_delay_internal(bool half);

  int64_t total_;
  int32_t base_;
  mutable SpinLock lock_;
  bool reached_ = false;
  int64_t remaining_;
};

}  // namespace ozn
