// Values that hang at metric keys: the counted base, the double-buffered
// counters, the string metric and the latency stopwatch.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

#include "common/core/ref_counted.h"
#include "common/core/spin_lock.h"
#include "common/metrics/serializer.h"

namespace ozn::metrics {

// Counted base of the values at keys. The public calls are not virtual and forward to the
// protected hooks, so derived classes supply only their own data handling while serialize() writes
// the common header. An interval starts at construction and again at each reset() or collect().
class MetricValue : public RefCounted<MetricValue, IRefCountable> {
 public:
  explicit MetricValue(uint64_t type_id);
  ~MetricValue() override = default;

  // Text of the running interval when current is true, else of the last closed one.
  virtual std::string string(bool current) const = 0;

  // Metric compares this with T::kTypeId before it casts the value to T, so the id has to match
  // the class that was really constructed.
  uint64_t type_id() const { return type_id_; }
  void reset() { reset_impl(); }
  void collect() { collect_impl(); }
  void serialize(Serializer& serializer, bool current) const;

  // Nanoseconds since the current interval started.
  int64_t since_reset() const;
  // Wall-clock start of the current interval, ms since the Unix epoch.
  int64_t reset_epoch_ms() const;

 protected:
  // The defaults only restart the interval. An override has to call reset_base() itself, as the
  // counters and the string metric do.
  virtual void reset_impl() { reset_base(); }
  virtual void collect_impl() { reset_base(); }
  virtual void serialize_impl(Serializer& serializer, bool current) const = 0;

  // Stamps both clocks with the present time. The derived classes here call it under their lock,
  // so the times change together with the data.
  void reset_base();

 private:
  const uint64_t type_id_;
  // Atomic so readers outside the value's own lock never see a torn time.
  std::atomic<int64_t> reset_time_ns_{0};
  std::atomic<int64_t> reset_epoch_ns_{0};
};

using MetricValuePtr = boost::intrusive_ptr<MetricValue>;

namespace aggregation {

// An ordered set of aggregations over samples of type T.
template <typename T, typename... Aggs>
struct aggregator_set {};

template <typename T, typename A1, typename A2>
using set2 = aggregator_set<T, A1, A2>;
template <typename T, typename A1, typename A2, typename A3, typename A4>
using set4 = aggregator_set<T, A1, A2, A3, A4>;

using empty_set = aggregator_set<unsigned long>;

}  // namespace aggregation

using unit_aggregators =
    aggregation::set2<unsigned long, aggregation::sample_num, aggregation::sample_min_max>;
using latency_aggregators =
    aggregation::set4<unsigned long, aggregation::sample_num, aggregation::sample_min_max,
                      aggregation::sample_sum, aggregation::sample_avg>;
using frequency_aggregators =
    aggregation::set2<unsigned long, aggregation::sample_num, aggregation::sample_frequency>;
using rate_aggregators =
    aggregation::set2<unsigned long, aggregation::sample_sum, aggregation::sample_rate>;

namespace detail {

// Left undefined on purpose: only the specialization below, which takes an aggregator_set apart,
// can be instantiated.
template <typename Agg, typename Set>
struct counter_data;

// One buffer: the fields of `Agg`, then those of each aggregation in order.
template <typename Agg, typename T, typename... Aggs>
struct counter_data<Agg, aggregation::aggregator_set<T, Aggs...>> : Agg, Aggs... {
  // Tells at compile time whether a buffer has the fields of P, so that counters can leave out
  // code for fields they lack. It is a template, hence evaluated on use, when the struct is
  // complete as is_base_of needs.
  template <typename P>
  static constexpr bool has = std::is_base_of_v<P, counter_data>;

  // Names the base explicitly, which picks the right field where bases use the same member name,
  // such as last in value_last and sample_last.
  template <typename P>
  P& as() {
    return static_cast<P&>(*this);
  }
  template <typename P>
  const P& as() const {
    return static_cast<const P&>(*this);
  }

  // The comma fold runs left to right, so the serializer gets the parts in the declared order, the
  // counter's own value first.
  void serialize(Serializer& s) const {
    serialize_one<Agg>(s);
    (serialize_one<Aggs>(s), ...);
  }

  // A UnitCounter without units after update(3) and update(7) reads "v~last: 7, s~num: 2, s~min:
  // 3, s~max: 7".
  void format(std::ostream& os) const {
    // Shared by the calls below, so a comma goes before each label except the first one really
    // written.
    bool first = true;
    format_one<Agg>(os, first);
    (format_one<Aggs>(os, first), ...);
  }

 private:
  template <typename P>
  void serialize_one(Serializer& s) const {
    // no_value has nothing to report, so the part is skipped at compile time.
    if constexpr (!std::is_same_v<P, aggregation::no_value>) s.set_impl(as<P>());
  }

  static void label(std::ostream& os, bool& first, const char* text) {
    if (!first) os << ", ";
    first = false;
    os << text;
  }

  // A type without a branch, such as no_value, prints nothing and leaves first set, so the next
  // part still starts without a comma.
  template <typename P>
  void format_one(std::ostream& os, bool& first) const {
    namespace a = aggregation;
    if constexpr (std::is_same_v<P, a::value_last>) {
      label(os, first, "v~last: ");
      os << as<P>().last;
    } else if constexpr (std::is_same_v<P, a::sample_last>) {
      label(os, first, "s~last: ");
      os << as<P>().last;
    } else if constexpr (std::is_same_v<P, a::sample_num>) {
      label(os, first, "s~num: ");
      os << as<P>().num;
    } else if constexpr (std::is_same_v<P, a::sample_min_max>) {
      label(os, first, "s~min: ");
      // Both numbers come from one part, so the second label is written here with its own comma.
      os << as<P>().min << ", s~max: " << as<P>().max;
    } else if constexpr (std::is_same_v<P, a::sample_sum>) {
      label(os, first, "s~sum: ");
      os << as<P>().sum;
    } else if constexpr (std::is_same_v<P, a::sample_avg>) {
      label(os, first, "s~avg: ");
      os << as<P>().avg;
    } else if constexpr (std::is_same_v<P, a::sample_frequency>) {
      label(os, first, "s~freq: ");
      os << as<P>().freq;
    } else if constexpr (std::is_same_v<P, a::sample_rate>) {
      label(os, first, "s~rate: ");
      os << as<P>().rate;
    }
  }
};

// Updates of event and amount counters, made without the lock: the next
// reader folds them into the current buffer under it.
struct pending_events {
  // Events counted by operator++ since the last fold.
  std::atomic<uint64_t> num{0};
  // Amounts passed to add() since the last fold, summed as integers and turned into double only
  // when folded.
  std::atomic<uint64_t> sum{0};
};
// Empty type for the counters that take the lock on each update.
struct no_pending {};

}  // namespace detail

// A double-buffered aggregating counter: updates change the current buffer,
// collect() closes it and reports read the previous one.
//
// Frequency and rate counters sit on the path of every message of a
// daemon, updated from several threads: an update is one atomic add instead
// of the lock, and whoever reads or closes the buffers folds the adds in
// first, under the lock, so every reader sees every update made before it
// and none is counted twice. Counters that keep several fields a sample
// (gauges, latencies) keep the lock: atomics for each field cost more than
// the one lock.
template <typename T, typename Agg, typename Aggregators>
class BaseCounter : public MetricValue {
 public:
  using data_t = detail::counter_data<Agg, Aggregators>;
  template <typename P>
  static constexpr bool has = data_t::template has<P>;
  // True for counters without a value of their own, which are the frequency and rate counters.
  // Their updates go to pending_; for the others fold() has an empty body.
  static constexpr bool kFolds = std::is_same_v<Agg, aggregation::no_value>;

  BaseCounter(uint64_t type_id, std::string units)
      : MetricValue(type_id), units_(std::move(units)) {}

  std::string string(bool current) const override {
    std::lock_guard<SpinLock> guard(lock_);
    fold();
    if (current) {
      // Averages and rates are not kept up to date by updates, so they are worked out here. The
      // previous buffer got its own when collect_impl() closed it.
      compute(data_[current_]);
      return format(data_[current_]);
    }
    return format(data_[previous_]);
  }

  // Sets the value (gauges) or records a sample (latencies).
  void update(T v) requires(has<aggregation::value_last> || has<aggregation::sample_last>) {
    std::lock_guard<SpinLock> guard(lock_);
    data_t& d = data_[current_];
    set_last(d, v);
    record_sample(d, v);
    // Only sets with an average or rate keep a sum. A latency counter given 4 and then 6 holds num
    // 2 and sum 10, from which compute() makes the average 5.
    if constexpr (has<aggregation::sample_sum>) d.template as<aggregation::sample_sum>().sum += v;
  }

  // Open to gauges that count samples and to pure event counters. Latency counters are left out
  // because they need a measured value, and rate counters because they keep no event count.
  BaseCounter& operator++() requires((has<aggregation::value_last> &&
                                      has<aggregation::sample_num>) ||
                                     (std::is_same_v<Agg, aggregation::no_value> &&
                                      has<aggregation::sample_num> &&
                                      !has<aggregation::sample_min_max>)) {
    if constexpr (kFolds) {
      // Relaxed order is enough: the addition itself cannot be lost, and no other data is
      // published through this counter.
      pending_.num.fetch_add(1, std::memory_order_relaxed);
      return *this;
    }
    std::lock_guard<SpinLock> guard(lock_);
    data_t& d = data_[current_];
    if constexpr (has<aggregation::value_last>) {
      auto& last = d.template as<aggregation::value_last>().last;
      ++last;
      // The new value counts as a sample. If a gauge starts an interval with a carried-over 5, one
      // ++ gives last 6, num 1 and min = max = 6; the 5 itself is no sample.
      record_sample(d, last);
    } else {
      ++d.template as<aggregation::sample_num>().num;
    }
    return *this;
  }

  BaseCounter& operator--() requires(has<aggregation::value_last>&& has<aggregation::sample_num>) {
    return subtract(1);
  }

  BaseCounter& operator-=(T n) requires(
      has<aggregation::value_last>&& has<aggregation::sample_num>) {
    return subtract(n);
  }

  // Adds an amount to the interval's sum (rates).
  void add(T amount) requires(
      std::is_same_v<Agg, aggregation::no_value>&& has<aggregation::sample_sum>) {
    // Lock-free like the event count; the amount becomes visible in the buffer at the next fold().
    pending_.sum.fetch_add(amount, std::memory_order_relaxed);
  }

  // Copies of one buffer, for tests and in-process readers.
  data_t current_data() const {
    std::lock_guard<SpinLock> guard(lock_);
    // Brings in pending adds but does not run compute(), so averages and rates in the copy are
    // those last worked out for this buffer.
    fold();
    return data_[current_];
  }
  data_t previous_data() const {
    std::lock_guard<SpinLock> guard(lock_);
    // No fold is needed, since pending adds belong to the current buffer.
    return data_[previous_];
  }
  const std::string& units() const { return units_; }

 protected:
  void serialize_impl(Serializer& s, bool current) const override {
    std::lock_guard<SpinLock> guard(lock_);
    fold();
    // Chosen under the lock, so a concurrent collect() cannot swap the buffers while one is being
    // written.
    const data_t& d = data_[current ? current_ : previous_];
    s.set_units(units_);
    s.set_str(format(d));
    d.serialize(s);
  }

  void collect_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    // Adds made up to here belong to the interval being closed; one that arrives later stays
    // pending and counts in the next.
    fold();
    data_t& closed = data_[current_];
    // Must come before reset_base(): rates divide by the time since the interval started, which
    // would be about zero afterwards.
    compute(closed);
    reset_base();
    data_t& fresh = data_[previous_];
    // Empties the older buffer for the new interval, taking a gauge's value from the one just
    // closed.
    clear(fresh, closed);
    // Swapping the indexes turns the closed buffer into the previous one without copying it.
    std::swap(current_, previous_);
  }

  void reset_impl() override {
    std::lock_guard<SpinLock> guard(lock_);
    // Moves pending adds into the buffer that is about to be cleared; left pending, they would
    // show up in the new interval.
    fold();
    reset_base();
    data_t& d = data_[current_];
    // Source and target are the same, so a gauge keeps its value and loses only its samples. The
    // previous buffer is not touched.
    clear(d, d);
  }

 private:
  // Lock held.
  void fold() const {
    if constexpr (kFolds) {
      data_t& d = data_[current_];
      if constexpr (has<aggregation::sample_num>) {
        // exchange reads and zeroes in one step, so a concurrent add lands either in this fold or
        // in the next, never in both. With num 5 and 7 pending, num becomes 12 and pending 0.
        d.template as<aggregation::sample_num>().num += pending_.num.exchange(0, std::memory_order_relaxed);
      }
      if constexpr (has<aggregation::sample_sum>) {
        d.template as<aggregation::sample_sum>().sum +=
            static_cast<double>(pending_.sum.exchange(0, std::memory_order_relaxed));
      }
    }
  }

  // Like operator++, this records the new value as a sample: taking 3 from 10 leaves last 7 and
  // adds one sample of 7.
  BaseCounter& subtract(T n) {
    std::lock_guard<SpinLock> guard(lock_);
    data_t& d = data_[current_];
    auto& last = d.template as<aggregation::value_last>().last;
    last -= n;
    record_sample(d, last);
    return *this;
  }

  // Writes whichever kind of last the counter has. The two differ at collect(): value_last is
  // carried into the next interval, sample_last is not.
  static void set_last(data_t& d, T v) {
    if constexpr (has<aggregation::value_last>) d.template as<aggregation::value_last>().last = v;
    if constexpr (has<aggregation::sample_last>) d.template as<aggregation::sample_last>().last = v;
  }

  // Does nothing for a counter without sample_num, such as SimpleUnitCounterT.
  static void record_sample(data_t& d, T v) {
    if constexpr (has<aggregation::sample_num>) {
      uint64_t num = ++d.template as<aggregation::sample_num>().num;
      if constexpr (has<aggregation::sample_min_max>) {
        auto& mm = d.template as<aggregation::sample_min_max>();
        // The first sample sets both bounds, so they do not depend on what a cleared buffer holds.
        // Samples 5, 3, 8 give min 3 and max 8.
        if (num == 1) {
          mm.min = mm.max = v;
        } else {
          if (v < mm.min) mm.min = v;
          if (v > mm.max) mm.max = v;
        }
      }
    }
  }

  // Zeroes a buffer; a gauge's last value carries over from `from`.
  static void clear(data_t& d, const data_t& from) {
    // Saved before d is overwritten, because from may be the same buffer.
    uint64_t last = 0;
    if constexpr (has<aggregation::value_last>)
      last = from.template as<aggregation::value_last>().last;
    d = data_t{};
    if constexpr (has<aggregation::value_last>)
      d.template as<aggregation::value_last>().last = last;
  }

  // Fills in the fields derived from num, sum and elapsed time. Running it again on the same
  // buffer just replaces them. The lock must be held.
  void compute(data_t& d) const {
    if constexpr (has<aggregation::sample_avg>) {
      uint64_t num = d.template as<aggregation::sample_num>().num;
      double sum = d.template as<aggregation::sample_sum>().sum;
      // An interval without samples reports 0 instead of dividing by zero.
      d.template as<aggregation::sample_avg>().avg = num == 0 ? 0.0 : sum / num;
    }
    if constexpr (has<aggregation::sample_frequency> || has<aggregation::sample_rate>) {
      // Whole milliseconds; an interval shorter than one gives 0, and the rates below are then
      // reported as 0.
      int64_t elapsed_ms = since_reset() / 1000000;
      if constexpr (has<aggregation::sample_frequency>) {
        double num = static_cast<double>(d.template as<aggregation::sample_num>().num);
        // Events per second: 30 events in 1500 ms give 30 * 1000 / 1500 = 20.
        d.template as<aggregation::sample_frequency>().freq =
            elapsed_ms == 0 ? 0.0 : num * 1000.0 / static_cast<double>(elapsed_ms);
      }
      if constexpr (has<aggregation::sample_rate>) {
        double sum = d.template as<aggregation::sample_sum>().sum;
        // Amount per second: a sum of 6000 over 3000 ms gives 2000.
        d.template as<aggregation::sample_rate>().rate =
            elapsed_ms == 0 ? 0.0 : sum * 1000.0 / static_cast<double>(elapsed_ms);
      }
    }
  }

  std::string format(const data_t& d) const {
    std::ostringstream os;
    if (!units_.empty()) os << "units: " << units_ << ", ";
    d.format(os);
    return os.str();
  }

  // Guards the buffers and both indexes. Mutable, like the buffers and pending_, because const
  // readers lock, fold and compute.
  mutable SpinLock lock_;
  const std::string units_;
  mutable data_t data_[2] = {};
  // Indexes into data_. One is 0 and the other 1; only collect_impl() changes them, by swapping.
  int current_ = 0;
  int previous_ = 1;
  // Exists in full only for folding counters; for the others the empty type need take no room.
  [[no_unique_address]] mutable std::conditional_t<kFolds, detail::pending_events, detail::no_pending> pending_;
};

// A gauge: its value outlives collect(), and each interval also keeps the number, minimum and
// maximum of the values it was set to.
template <typename T>
class UnitCounterT : public BaseCounter<T, aggregation::value_last, unit_aggregators> {
 public:
  static constexpr uint64_t kTypeId = 0x180000000ULL;
  explicit UnitCounterT(std::string units = "")
      : BaseCounter<T, aggregation::value_last, unit_aggregators>(kTypeId, std::move(units)) {}
};

// A gauge that keeps its last value and nothing else. Without sample_num the ++, -- and -=
// operators are not available, only update().
template <typename T>
class SimpleUnitCounterT : public BaseCounter<T, aggregation::value_last, aggregation::empty_set> {
 public:
  static constexpr uint64_t kTypeId = 0x0ULL;
  explicit SimpleUnitCounterT(std::string units = "")
      : BaseCounter<T, aggregation::value_last, aggregation::empty_set>(kTypeId, std::move(units)) {
  }
};

// The second escape ends at the s because s is no hex digit; a letter from a to f there would be
// read as part of it.
inline constexpr const char* kMicrosecondUnits = "\xc2\xb5s";

// Keeps last, number, minimum, maximum, sum and average of the samples in an interval. The units
// are only a label, so callers must pass update() values already in that unit.
template <typename Aggregators>
class LatencyCounterT : public BaseCounter<unsigned long, aggregation::sample_last, Aggregators> {
 public:
  static constexpr uint64_t kTypeId = 0xd80000000ULL;
  explicit LatencyCounterT(std::string units = kMicrosecondUnits)
      : BaseCounter<unsigned long, aggregation::sample_last, Aggregators>(kTypeId,
                                                                          std::move(units)) {}
};

// Sizes summed over the interval (bytes written, say), kept like latencies.
template <typename T>
class CumulativeSizeCounterT
    : public BaseCounter<T, aggregation::sample_last, latency_aggregators> {
 public:
  static constexpr uint64_t kTypeId = 0xd80000000ULL;
  explicit CumulativeSizeCounterT(std::string units = "")
      : BaseCounter<T, aggregation::sample_last, latency_aggregators>(kTypeId, std::move(units)) {}
};

// Counts events through operator++ and reports their number and how many there were per second.
class FrequencyCounter
    : public BaseCounter<unsigned long, aggregation::no_value, frequency_aggregators> {
 public:
  static constexpr uint64_t kTypeId = 0x2080000000ULL;
  explicit FrequencyCounter(std::string units = "")
      : BaseCounter<unsigned long, aggregation::no_value, frequency_aggregators>(
            kTypeId, std::move(units)) {}
};

// Sums amounts through add() and reports the sum and the amount per second; it does not count the
// calls.
class RateCounter : public BaseCounter<unsigned long, aggregation::no_value, rate_aggregators> {
 public:
  static constexpr uint64_t kTypeId = 0x1800000000ULL;
  explicit RateCounter(std::string units = "")
      : BaseCounter<unsigned long, aggregation::no_value, rate_aggregators>(kTypeId,
                                                                            std::move(units)) {}
};

// A text metric; reports show the text as it was at the last collection.
class MetricString : public MetricValue {
 public:
  static constexpr uint64_t kTypeId = 0x6ULL;
  explicit MetricString(std::string initial = "");
  // Takes the lock to clear both texts.
  ~MetricString() override;

  void update(const std::string& text);
  MetricString& operator+=(const std::string& text);
  std::string current() const;
  std::string previous() const;
  std::string string(bool current) const override;

 protected:
  void collect_impl() override;
  void reset_impl() override;
  void serialize_impl(Serializer& s, bool current) const override;

 private:
  mutable SpinLock lock_;
  std::string current_;
  // Changed only by collect(), which copies current_ here, and by the destructor; a reset leaves
  // it alone.
  std::string previous_;
};

// Records its own lifetime, in whole microseconds, into a latency counter.
template <typename C>
class LatencyStopwatchT {
 public:
  // A null counter is allowed and records nothing. The pointer is borrowed, so the counter must
  // outlive the stopwatch.
  explicit LatencyStopwatchT(C* counter)
      : counter_(counter), start_(std::chrono::steady_clock::now()) {}
  explicit LatencyStopwatchT(C& counter) : LatencyStopwatchT(&counter) {}
  // A copy would record the same span a second time when it is destroyed.
  LatencyStopwatchT(const LatencyStopwatchT&) = delete;
  LatencyStopwatchT& operator=(const LatencyStopwatchT&) = delete;
  ~LatencyStopwatchT() {
    // Integer division drops the rest: 2999 ns are recorded as 2, and anything below 1000 ns as 0.
    if (counter_ != nullptr) counter_->update(static_cast<unsigned long>(elapsed() / 1000));
  }

  // Nanoseconds so far. It may be called while the stopwatch runs and records nothing.
  int64_t elapsed() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
  }

 private:
  C* counter_;
  std::chrono::steady_clock::time_point start_;
};

using LatencyCounter = LatencyCounterT<latency_aggregators>;
using LatencyStopwatch = LatencyStopwatchT<LatencyCounter>;
using UnitCounter = UnitCounterT<unsigned long>;
using SimpleUnitCounter = SimpleUnitCounterT<unsigned long>;

}  // namespace ozn::metrics
