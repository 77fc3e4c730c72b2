// The counter kinds of the network layer: object gauges, event counters and
// byte counters. "v~" aggregates run over the counter's life, "s~" ones over
// the current report interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

#include "common/core/spin_lock.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/serializer.h"

namespace ozn::net {

namespace detail {

namespace agg = ozn::metrics::aggregation;

// Aggregator sets; the structs hold one interval's data in report order.
struct net_freq_agg {
  agg::value_num value_num;
  agg::sample_num sample_num;
  agg::sample_frequency sample_frequency;

  // 50 events in 2000 ms give 25 per second. An interval of no length gives 0 and avoids the
  // division.
  void compute(int64_t elapsed_ms) {
    sample_frequency.freq =
        elapsed_ms <= 0 ? 0.0 : static_cast<double>(sample_num.num) * 1000.0 / elapsed_ms;
  }
  // Only the lifetime count goes on; the interval fields of the next slot keep their fresh values.
  void carry_into(net_freq_agg& next) const { next.value_num = value_num; }
  // The amount is ignored, but the signature must match the other sets because fold() calls
  // absorb() on whichever one it holds.
  void absorb(uint64_t events, uint64_t) {
    value_num.num += events;
    sample_num.num += events;
  }
  void serialize(ozn::metrics::Serializer& s) const {
    s.set_impl(value_num);
    s.set_impl(sample_num);
    s.set_impl(sample_frequency);
  }
  void format(std::ostream& os) const {
    os << "v~num: " << value_num.num << ", s~num: " << sample_num.num
       << ", s~freq: " << sample_frequency.freq;
  }
};

struct net_object_agg {
  agg::value_last value_last;
  agg::value_num value_num;
  agg::value_min_max value_min_max;
  agg::sample_num sample_num;
  agg::sample_min_max sample_min_max;
  agg::sample_frequency sample_frequency;

  // The first value sets both bounds, or a minimum that starts at zero would never rise: 3 and
  // then 5 give 3 and 5. Lifetime and interval test their own counts, so the interval's bounds
  // start afresh after a collect while the lifetime's carry on.
  void feed(uint64_t v) {
    if (value_num.num++ == 0) {
      value_min_max.min = value_min_max.max = v;
    } else {
      if (v < value_min_max.min) value_min_max.min = v;
      if (v > value_min_max.max) value_min_max.max = v;
    }
    if (sample_num.num++ == 0) {
      sample_min_max.min = sample_min_max.max = v;
    } else {
      if (v < sample_min_max.min) sample_min_max.min = v;
      if (v > sample_min_max.max) sample_min_max.max = v;
    }
  }
  void compute(int64_t elapsed_ms) {
    sample_frequency.freq =
        elapsed_ms <= 0 ? 0.0 : static_cast<double>(sample_num.num) * 1000.0 / elapsed_ms;
  }
  // Object counters feed each change straight into the slot under the lock and leave nothing
  // pending to fold in.
  void absorb(uint64_t, uint64_t) {}
  // The last value must be carried along, because the next change counts on from it.
  void carry_into(net_object_agg& next) const {
    next.value_last = value_last;
    next.value_num = value_num;
    next.value_min_max = value_min_max;
  }
  void serialize(ozn::metrics::Serializer& s) const {
    s.set_impl(value_last);
    s.set_impl(value_num);
    s.set_impl(value_min_max);
    s.set_impl(sample_num);
    s.set_impl(sample_min_max);
    s.set_impl(sample_frequency);
  }
  void format(std::ostream& os) const {
    os << "v~last: " << value_last.last << ", v~num: " << value_num.num
       << ", v~min: " << value_min_max.min << ", v~max: " << value_min_max.max
       << ", s~num: " << sample_num.num << ", s~min: " << sample_min_max.min
       << ", s~max: " << sample_min_max.max << ", s~freq: " << sample_frequency.freq;
  }
};

struct net_rate_agg {
  agg::value_sum value_sum;
  agg::sample_sum sample_sum;
  agg::sample_rate sample_rate;

  void compute(int64_t elapsed_ms) {
    // 3000 bytes in 1500 ms give 2000 per second.
    sample_rate.rate = elapsed_ms <= 0 ? 0.0 : sample_sum.sum * 1000.0 / elapsed_ms;
  }
  void carry_into(net_rate_agg& next) const { next.value_sum = value_sum; }
  void absorb(uint64_t, uint64_t amount) {
    value_sum.sum += static_cast<double>(amount);
    sample_sum.sum += static_cast<double>(amount);
  }
  void serialize(ozn::metrics::Serializer& s) const {
    s.set_impl(value_sum);
    s.set_impl(sample_sum);
    s.set_impl(sample_rate);
  }
  void format(std::ostream& os) const {
    os << "v~sum: " << value_sum.sum << ", s~sum: " << sample_sum.sum
       << ", s~rate: " << sample_rate.rate;
  }
};

// Two slots: updates go to "current"; collect() closes it into "collected".
// Event and amount counters add to two atomics instead, on the path of every
// message; whoever reads or closes the slots folds them in first, under the
// lock, so every reader sees every update made before it.
template <typename Data>
class NetCounterBase : public ozn::metrics::MetricValue {
 public:
  typedef Data data_t;

  NetCounterBase(uint64_t type_id, std::string units)
      : ozn::metrics::MetricValue(type_id), units_(std::move(units)) {}

  std::string string(bool current) const override {
    std::lock_guard<SpinLock> guard(lock_);
    fold();
    if (current) {
      // The open slot is computed on a copy, so reading it does not alter the running interval.
      // The collected slot was computed when it was closed.
      Data d = data_[current_];
      d.compute(since_reset() / 1000000);
      return format(d);
    }
    return format(data_[1 - current_]);
  }

  // Returns the raw sums of the running interval; this call does not work out its frequency or
  // rate.
  data_t current_data() const {
    std::lock_guard<SpinLock> guard(lock_);
    fold();
    return data_[current_];
  }
  data_t collected_data() const {
    std::lock_guard<SpinLock> guard(lock_);
    // No fold is needed, since pending updates belong to the current slot.
    return data_[1 - current_];
  }
  const std::string& units() const { return units_; }

 protected:
  // The order matters. Pending updates are folded in first so that they count in the closing
  // interval, and its rate is computed before reset_base() is called. The slots swap last, once
  // the other one is ready.
  void collect_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    fold();
    Data& closed = data_[current_];
    closed.compute(since_reset() / 1000000);
    reset_base();
    Data& fresh = data_[1 - current_];
    // This slot still holds the interval before; without the wipe its samples would be added to
    // the new one.
    fresh = Data{};
    closed.carry_into(fresh);
    current_ = 1 - current_;
  }

  // Drops the running interval's samples but keeps the lifetime values. The slots do not swap, so
  // the collected data stays as it was.
  void reset_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    // Folding first puts pending updates into the lifetime values; left pending, they would count
    // in the new interval instead.
    fold();
    reset_base();
    Data fresh{};
    data_[current_].carry_into(fresh);
    data_[current_] = fresh;
  }

  void serialize_impl(ozn::metrics::Serializer& s, bool current) const override {
    std::lock_guard<SpinLock> guard(lock_);
    fold();
    const Data& d = data_[current ? current_ : 1 - current_];
    s.set_units(units_);
    s.set_str(format(d));
    d.serialize(s);
  }

  // Call with the lock held, and do not keep the reference after releasing it: a collect changes
  // which slot is current.
  Data& cur() { return data_[current_]; }

  // Relaxed order is enough because the atomic carries nothing but its own count. An add that
  // comes after a fold waits for the next one.
  void add_events(uint64_t n) { pending_events_.fetch_add(n, std::memory_order_relaxed); }
  void add_amount(uint64_t n) { pending_amount_.fetch_add(n, std::memory_order_relaxed); }

  mutable SpinLock lock_;

 private:
  std::string format(const Data& d) const {
    std::ostringstream os;
    if (!units_.empty()) os << "units: " << units_ << ", ";
    d.format(os);
    return os.str();
  }

  // Lock held.
  void fold() const {
    // The exchange reads and clears in one step, so an add from another thread cannot be lost
    // between the two.
    const uint64_t events = pending_events_.exchange(0, std::memory_order_relaxed);
    const uint64_t amount = pending_amount_.exchange(0, std::memory_order_relaxed);
    if (events != 0 || amount != 0) data_[current_].absorb(events, amount);
  }

  const std::string units_;
  // Mutable, like the pending counts, because the const readers fold too.
  mutable Data data_[2] = {};
  int current_ = 0;
  mutable std::atomic<uint64_t> pending_events_{0};
  mutable std::atomic<uint64_t> pending_amount_{0};
};

}  // namespace detail

// Counts events: each one adds one to the lifetime and the interval count.
template <typename T>
class NetFreqCounterT : public detail::NetCounterBase<detail::net_freq_agg> {
 public:
  static constexpr uint64_t kTypeId = 0x2080000800ULL;
  NetFreqCounterT() : detail::NetCounterBase<detail::net_freq_agg>(kTypeId, "") {}

  // Takes no lock; the count reaches the slot when someone next reads, collects or resets.
  NetFreqCounterT& operator++() {
    add_events(1);
    return *this;
  }
  void increment() { ++*this; }
};

// Counts objects that exist now; each change feeds the new value to the
// count and min/max aggregates.
template <typename T>
class NetObjectCounterT : public detail::NetCounterBase<detail::net_object_agg> {
 public:
  static constexpr uint64_t kTypeId = 0x2180001800ULL;
  NetObjectCounterT() : detail::NetCounterBase<detail::net_object_agg>(kTypeId, "objects") {}

  // The new value is what gets fed: with two objects alive, one more feeds 3. The lock keeps the
  // last value, the counts and the bounds in step.
  NetObjectCounterT& operator++() {
    std::lock_guard<SpinLock> guard(lock_);
    detail::net_object_agg& d = cur();
    d.feed(++d.value_last.last);
    return *this;
  }
  // A decrease is a sample as well. One object made and then gone leaves a last value of 0, a
  // count of 2, a minimum of 0 and a maximum of 1.
  NetObjectCounterT& operator--() {
    std::lock_guard<SpinLock> guard(lock_);
    detail::net_object_agg& d = cur();
    d.feed(--d.value_last.last);
    return *this;
  }
  uint64_t value() const {
    std::lock_guard<SpinLock> guard(lock_);
    // The cast is there only because cur() is not const; the slot is just read.
    return const_cast<NetObjectCounterT*>(this)->cur().value_last.last;
  }
};

// Adds amounts (bytes) to the lifetime and the interval sum.
template <typename T>
class NetRateCounterT : public detail::NetCounterBase<detail::net_rate_agg> {
 public:
  static constexpr uint64_t kTypeId = 0x1800008000ULL;
  NetRateCounterT() : detail::NetCounterBase<detail::net_rate_agg>(kTypeId, "bytes") {}

  // The conversion to floating point waits until the fold, so an update costs a single atomic add.
  void update(T amount) { add_amount(static_cast<uint64_t>(amount)); }
};

typedef NetFreqCounterT<unsigned long> NetFreqCounter;
typedef NetObjectCounterT<unsigned long> NetObjectCounter;
typedef NetRateCounterT<unsigned long> NetRateCounter;

}  // namespace ozn::net
