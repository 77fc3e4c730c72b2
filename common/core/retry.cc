#include "common/core/retry.h"

#include <cmath>
#include <boost/thread/lock_guard.hpp>
#include <stdexcept>

#include "common/core/strings.h"

namespace ozn {

namespace {
// A negative delay would read as "give up" (-1) or as an instant retry.
int64_t not_negative(int64_t delay) { return delay < 0 ? 0 : delay; }
}  // namespace

RetryPolicy::RetryPolicy()
    : initial_delay_(100), max_delay_(60000), backoff_mult_(2.0),
      max_attempts_(kUnlimitedAttempts) {}

RetryPolicy::RetryPolicy(std::chrono::milliseconds max_delay)
    : initial_delay_(100), max_delay_(max_delay.count()), backoff_mult_(2.0),
      max_attempts_(kUnlimitedAttempts) {}

RetryPolicy::RetryPolicy(std::chrono::milliseconds initial_delay,
                         std::chrono::milliseconds max_delay, double backoff_mult,
                         uint32_t max_attempts)
    : initial_delay_(initial_delay.count()), max_delay_(max_delay.count()),
      backoff_mult_(backoff_mult), max_attempts_(max_attempts) {}

RetryPolicy::RetryPolicy(boost::chrono::milliseconds initial_delay,
                         boost::chrono::milliseconds max_delay, double backoff_mult,
                         uint32_t max_attempts)
    : initial_delay_(initial_delay.count()), max_delay_(max_delay.count()),
      backoff_mult_(backoff_mult), max_attempts_(max_attempts) {}

RetryPolicy::RetryPolicy(const RetryPolicy& other)
    : initial_delay_(other.initial_delay_), max_delay_(other.max_delay_),
      backoff_mult_(other.backoff_mult_), max_attempts_(other.max_attempts_),
      attempts_(other.attempts_), capped_(other.capped_) {}

RetryPolicy& RetryPolicy::operator=(const RetryPolicy& other) {
  initial_delay_ = other.initial_delay_;
  max_delay_ = other.max_delay_;
  backoff_mult_ = other.backoff_mult_;
  max_attempts_ = other.max_attempts_;
  attempts_ = other.attempts_;
  capped_ = other.capped_;
  return *this;
}

int64_t RetryPolicy::NextDelay() {
  boost::lock_guard<SpinLock> guard(lock_);
  const uint64_t n = attempts_++;
  if (max_attempts_ != kUnlimitedAttempts && uint64_t{max_attempts_} < n + 1) {
    return -1;
  }
  if (n == 0) {
    return not_negative(initial_delay_);
  }
  if (capped_) {
    return not_negative(max_delay_);
  }
  const double product = std::pow(backoff_mult_, static_cast<double>(n)) *
                         static_cast<double>(initial_delay_);
  // Compared as doubles, so a product beyond the 64-bit range (or NaN) caps
  // instead of overflowing the conversion.
  if (product < static_cast<double>(max_delay_)) {
    if (product <= 0.0) {
      return 0;
    }
    return static_cast<int64_t>(product);
  }
  capped_ = true;
  return not_negative(max_delay_);
}

void RetryPolicy::Reset() {
  boost::lock_guard<SpinLock> guard(lock_);
  attempts_ = 0;
  capped_ = false;
}

std::string RetryPolicy::ToString() {
  boost::lock_guard<SpinLock> guard(lock_);
  const std::string attempts =
      max_attempts_ == kUnlimitedAttempts ? std::string("unlimited") : std::to_string(max_attempts_);
  return string_format("RetryPolicy(initial_delay=%li, max_delay=%li, backoff_mult=%f, max-attempts=%s)",
                       static_cast<long>(initial_delay_), static_cast<long>(max_delay_),
                       backoff_mult_, attempts.c_str());
}

ExponentialDecay::ExponentialDecay(std::chrono::seconds budget, int32_t base)
    : total_(budget.count()), base_(base), remaining_(budget.count()) {
  if (base < 2) {
    throw std::invalid_argument(string_format("ExponentialDecay: base %d is below 2", base));
  }
  if (total_ < 0) {
    throw std::invalid_argument(
        string_format("ExponentialDecay: negative budget %li", static_cast<long>(total_)));
  }
}

int64_t ExponentialDecay::next_delay_internal(bool half) {
  boost::lock_guard<SpinLock> guard(lock_);
  if (reached_) {
    return 0;
  }
  const int64_t q = remaining_ / base_;
  int64_t d = remaining_ - q;
  if (half) {
    d = (d + 1) / 2;
    remaining_ -= d;
  } else {
    remaining_ = q;
  }
  if (remaining_ == 0) {
    reached_ = true;
  }
  return d;
}

void ExponentialDecay::reset_state() {
  boost::lock_guard<SpinLock> guard(lock_);
  remaining_ = total_;
  reached_ = false;
}

bool ExponentialDecay::budget_reached() const {
  boost::lock_guard<SpinLock> guard(lock_);
  return reached_;
}

std::string ExponentialDecay::to_string() {
  boost::lock_guard<SpinLock> guard(lock_);
  return string_format("ExponentialDecay(budget:total=%li,remaining=%li,reached=%s base=%d)",
                       static_cast<long>(total_), static_cast<long>(remaining_),
                       reached_ ? "YES" : "NO", base_);
}

}  // namespace ozn
