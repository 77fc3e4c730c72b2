/*
 * Implements the interval times that metric values share, and the string metric. The base stamps
 * the start of an interval on two clocks, the steady one for elapsed time and the wall clock for
 * reports, and writes type and epoch ahead of a value's own fields. MetricString keeps two texts
 * under a spin lock: updates change the current one, and collect() copies it to the previous one.
 */
#include "common/metrics/metric_value.h"

namespace ozn::metrics {

namespace {
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t SystemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

MetricValue::MetricValue(uint64_t type_id) : type_id_(type_id) { reset_base(); }

void MetricValue::reset_base() {
  reset_epoch_ns_.store(SystemNowNs(), std::memory_order_relaxed);
  reset_time_ns_.store(SteadyNowNs(), std::memory_order_relaxed);
}

int64_t MetricValue::since_reset() const {
  return SteadyNowNs() - reset_time_ns_.load(std::memory_order_relaxed);
}

int64_t MetricValue::reset_epoch_ms() const {
  return reset_epoch_ns_.load(std::memory_order_relaxed) / 1000000;
}

void MetricValue::serialize(Serializer& serializer, bool current) const {
  serializer.set_type(type_id_);
  // After a collect() this is the time of that collection, also when the closed data is written.
  serializer.set_epoch(reset_epoch_ms());
  serialize_impl(serializer, current);
}

MetricString::MetricString(std::string initial)
    : MetricValue(kTypeId), current_(std::move(initial)) {}

MetricString::~MetricString() {
  std::lock_guard<SpinLock> guard(lock_);
  current_.clear();
  previous_.clear();
}

void MetricString::update(const std::string& text) {
  std::lock_guard<SpinLock> guard(lock_);
  current_ = text;
}

MetricString& MetricString::operator+=(const std::string& text) {
  std::lock_guard<SpinLock> guard(lock_);
  current_ += text;
  return *this;
}

std::string MetricString::current() const {
  std::lock_guard<SpinLock> guard(lock_);
  return current_;
}

std::string MetricString::previous() const {
  std::lock_guard<SpinLock> guard(lock_);
  return previous_;
}

std::string MetricString::string(bool current) const {
  std::lock_guard<SpinLock> guard(lock_);
  return current ? current_ : previous_;
}

void MetricString::collect_impl() {
  std::lock_guard<SpinLock> guard(lock_);
  reset_base();
  // Copied, not moved: the text stays current until it is updated or reset.
  previous_ = current_;
}

void MetricString::reset_impl() {
  std::lock_guard<SpinLock> guard(lock_);
  reset_base();
  // previous_ is kept, so reports show the last collected text until the next collect().
  current_.clear();
}

void MetricString::serialize_impl(Serializer& s, bool current) const {
  std::lock_guard<SpinLock> guard(lock_);
  s.set_str(current ? current_ : previous_);
}

}  // namespace ozn::metrics
