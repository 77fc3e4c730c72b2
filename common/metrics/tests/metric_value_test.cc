/*
 * Drives the counters through their two intervals: updates go into the running one, collect()
 * closes it, and string(), the data accessors and serialize() read either side, with true for the
 * running interval and false for the closed one. Most tests use one thread and pin exact texts,
 * type ids and buffer contents. The concurrent test lets eight writers race a collecting thread
 * and compares the totals over all intervals. Rates depend on elapsed time, so they are mostly
 * checked by bounds.
 */
#include "common/metrics/metric_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ozn::metrics {
namespace {

TEST(UnitCounterTest, CollectClosesIntervalAndGaugeCarriesOver) {
  UnitCounter c;
  c.update(5);
  c.collect();
  // Counts up from the carried gauge, 5, so the new interval's sample is 6; had collect() cleared
  // the gauge, it would be 1.
  ++c;
  EXPECT_EQ(c.string(false), "v~last: 5, s~num: 1, s~min: 5, s~max: 5");
  EXPECT_EQ(c.string(true), "v~last: 6, s~num: 1, s~min: 6, s~max: 6");

  // A quiet interval still shows the gauge, without samples.
  c.collect();
  // The first collect() closes the interval holding the sample 6, the second an empty one, whose
  // bounds read 0.
  c.collect();
  EXPECT_EQ(c.string(false), "v~last: 6, s~num: 0, s~min: 0, s~max: 0");
}

TEST(UnitCounterTest, ArithmeticWrapsAndRecordsSamples) {
  UnitCounter c;
  // Decrementing 0 wraps to 2^64 - 1 and counts as a sample. The four samples are that value, 10,
  // 10 - 4 = 6 and 20, hence min 6 and the wrapped value as max.
  --c;
  EXPECT_EQ(c.current_data().last, 18446744073709551615ULL);
  c.update(10);
  c -= 4;
  c.update(20);
  EXPECT_EQ(c.string(true), "v~last: 20, s~num: 4, s~min: 6, s~max: 18446744073709551615");
}

TEST(UnitCounterTest, ResetClearsCurrentOnlyAndKeepsLast) {
  UnitCounter c;
  c.update(7);
  c.collect();
  c.update(9);
  // Drops only the samples of the running interval; the gauge stays at 9 and the closed interval
  // still shows 7.
  c.reset();
  EXPECT_EQ(c.string(true), "v~last: 9, s~num: 0, s~min: 0, s~max: 0");
  EXPECT_EQ(c.string(false), "v~last: 7, s~num: 1, s~min: 7, s~max: 7");
}

TEST(CounterTest, TextFormsOfEveryClass) {
  LatencyCounter latency;
  latency.update(10);
  latency.update(30);
  EXPECT_EQ(latency.string(true),
            "units: \xc2\xb5s, s~last: 30, s~num: 2, s~min: 10, s~max: 30, s~sum: 40, s~avg: 20");
  // Unlike the gauge of UnitCounter, the last latency belongs to its interval and starts again
  // from 0. The average over no samples is 0 as well.
  latency.collect();
  EXPECT_EQ(latency.string(true),
            "units: \xc2\xb5s, s~last: 0, s~num: 0, s~min: 0, s~max: 0, s~sum: 0, s~avg: 0");

  SimpleUnitCounter simple;
  simple.update(3);
  simple.collect();
  EXPECT_EQ(simple.string(false), "v~last: 3");
  EXPECT_EQ(simple.string(true), "v~last: 3");

  UnitCounterT<unsigned long> bytes("bytes");
  bytes.update(1);
  EXPECT_EQ(bytes.string(true), "units: bytes, v~last: 1, s~num: 1, s~min: 1, s~max: 1");

  MetricString s("boot");
  // The constructor's text goes into the running value only, so the closed one is empty until
  // collect().
  EXPECT_EQ(s.string(false), "");
  s += "ed";
  s.collect();
  s.update("x");
  EXPECT_EQ(s.previous(), "booted");
  EXPECT_EQ(s.current(), "x");
  s.reset();
  EXPECT_EQ(s.current(), "");
}

TEST(CounterTest, TypeIdsAreFixedPerClass) {
  EXPECT_EQ(SimpleUnitCounter().type_id(), 0u);
  EXPECT_EQ(MetricString().type_id(), 6u);
  EXPECT_EQ(UnitCounter().type_id(), 6442450944u);
  EXPECT_EQ(LatencyCounter().type_id(), 57982058496u);
  EXPECT_EQ(RateCounter().type_id(), 103079215104u);
  EXPECT_EQ(FrequencyCounter().type_id(), 139586437120u);
}

TEST(CounterTest, FrequencyAndRateUseTheIntervalLength) {
  FrequencyCounter freq;
  RateCounter rate("bytes");
  for (int i = 0; i < 50; ++i) ++freq;
  rate.add(1000);
  // Closed within the millisecond of its start, the computed figure is 0.
  freq.collect();
  rate.collect();
  // The exact text is checked only if the interval was too short for a figure; on a slow machine a
  // millisecond may pass and the figure is then positive.
  if (freq.previous_data().freq == 0.0) {
    EXPECT_EQ(freq.string(false), "s~num: 50, s~freq: 0");
  }
  if (rate.previous_data().rate == 0.0) {
    EXPECT_EQ(rate.string(false), "units: bytes, s~sum: 1000, s~rate: 0");
  }

  for (int i = 0; i < 50; ++i) ++freq;
  rate.add(500);
  // Not a wait: the rates need time to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  freq.collect();
  rate.collect();
  double f = freq.previous_data().freq;
  double r = rate.previous_data().rate;
  EXPECT_GT(f, 0.0);
  // The sleep lasts at least 20 ms, so 50 events give at most 50 * 1000 / 20 = 2500 per second,
  // and 500 bytes at most 25000.
  EXPECT_LE(f, 50 * 1000.0 / 20);
  EXPECT_GT(r, 0.0);
  EXPECT_LE(r, 500 * 1000.0 / 20);
}

TEST(CounterTest, SerializeReadsTheRequestedBuffer) {
  LatencyCounter c;
  c.update(4);
  c.collect();
  c.update(100);
  BasicSerializer s;
  c.serialize(s, false);
  const MetricData& d = s.data();
  EXPECT_EQ(d.type_id, LatencyCounter::kTypeId);
  ASSERT_TRUE(d.epoch_ms.has_value());
  EXPECT_EQ(*d.epoch_ms, c.reset_epoch_ms());
  EXPECT_EQ(d.units, "\xc2\xb5s");
  // Ends the test before the dereferences below, which are undefined on an empty optional.
  ASSERT_TRUE(d.sample_last && d.sample_num && d.sample_min_max && d.sample_sum && d.sample_avg);
  EXPECT_EQ(d.sample_last->last, 4u);
  EXPECT_EQ(d.sample_num->num, 1u);
  EXPECT_EQ(d.sample_avg->avg, 4.0);
  EXPECT_FALSE(d.value_last.has_value());
  EXPECT_FALSE(d.sample_rate.has_value());

  BasicSerializer now;
  c.serialize(now, true);
  EXPECT_EQ(now.data().sample_last->last, 100u);

  BasicSerializer only_text;
  only_text.set_name("n");
  only_text.set_str("v");
  EXPECT_EQ(only_text.data().type_id, 0u);
  EXPECT_FALSE(only_text.data().epoch_ms.has_value());
  EXPECT_FALSE(only_text.data().value_last.has_value());
}

TEST(CounterTest, StopwatchRecordsWholeMicroseconds) {
  LatencyCounter c;
  {
    LatencyStopwatch sw(&c);
    // Not a wait: the time the stopwatch measures.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto d = c.current_data();
  EXPECT_EQ(d.num, 1u);
  EXPECT_GE(d.last, 2000u);
  // This bound also catches a wrong unit: 2 ms counted in nanoseconds would be at least 2000000.
  EXPECT_LT(d.last, 2000000u);
}

// Updates from many threads racing with readers and collections: every
// update lands in exactly one interval, and the bounds of the samples are
// neither lost nor made up.
TEST(CounterTest, ConcurrentUpdatesAreNeitherLostNorDoubled) {
  UnitCounter unit;
  LatencyCounter latency;
  FrequencyCounter freq;
  RateCounter rate;
  constexpr int kThreads = 8;
  constexpr int kUpdates = 20000;
  std::atomic<bool> stop{false};
  uint64_t unit_samples = 0, latency_samples = 0, freq_samples = 0;
  uint64_t latency_min = UINT64_MAX, latency_max = 0;
  double latency_sum = 0, rate_sum = 0;
  // Closes one interval on each counter and adds it to plain, unlocked totals. That works because
  // only the collector thread calls it until it is joined, and the main thread afterwards.
  auto harvest = [&] {
    unit.collect();
    latency.collect();
    freq.collect();
    rate.collect();
    unit_samples += unit.previous_data().num;
    auto l = latency.previous_data();
    latency_samples += l.num;
    latency_sum += l.sum;
    // An empty interval reports min 0, which would wrongly become the overall minimum.
    if (l.num > 0) {
      latency_min = std::min<uint64_t>(latency_min, l.min);
      latency_max = std::max<uint64_t>(latency_max, l.max);
    }
    freq_samples += freq.previous_data().num;
    rate_sum += rate.previous_data().sum;
  };
  std::thread collector([&] {
    while (!stop.load()) {
      // Readers of the running interval fold too.
      (void)latency.string(true);
      (void)freq.current_data();
      harvest();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        ++unit;
        // Samples 1..kThreads*2: thread t alternates t+1 and t+1+kThreads.
        latency.update(static_cast<unsigned long>(t + 1 + (i % 2) * kThreads));
        ++freq;
        rate.add(3);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Order matters: the collector is stopped only after the last update, and the final harvest
  // picks up what its last round left in the running interval.
  stop = true;
  collector.join();
  harvest();
  const uint64_t total = uint64_t{kThreads} * kUpdates;
  EXPECT_EQ(unit_samples, total);
  EXPECT_EQ(unit.current_data().last, total);
  EXPECT_EQ(latency_samples, total);
  // Per thread: kUpdates/2 samples of t+1 and of t+1+kThreads.
  double expected_sum = 0;
  // Thread 0 adds 10000 * (2 + 8) = 100000 and thread 7 adds 240000; all eight give 1360000. Whole
  // numbers of this size are exact in a double, so the sums can be compared for equality.
  for (int t = 0; t < kThreads; ++t) expected_sum += (kUpdates / 2.0) * (2 * (t + 1) + kThreads);
  EXPECT_EQ(latency_sum, expected_sum);
  EXPECT_EQ(latency_min, 1u);
  EXPECT_EQ(latency_max, uint64_t{2 * kThreads});
  EXPECT_EQ(freq_samples, total);
  EXPECT_EQ(rate_sum, 3.0 * total);
}

// Unlocked adds reach every reader: the running interval's text and copy,
// a serialization, a collection and a reset, which drops them with the rest
// of the interval.
TEST(CounterTest, PendingAddsReachEveryReader) {
  FrequencyCounter freq;
  ++freq;
  ++freq;
  EXPECT_EQ(freq.string(true).rfind("s~num: 2, s~freq: ", 0), 0u);
  ++freq;
  BasicSerializer s;
  freq.serialize(s, true);
  EXPECT_EQ(s.data().str.rfind("s~num: 3,", 0), 0u) << s.data().str;
  freq.reset();
  ++freq;
  freq.collect();
  ++freq;
  EXPECT_EQ(freq.previous_data().num, 1u);
  EXPECT_EQ(freq.current_data().num, 1u);

  RateCounter rate;
  rate.add(5);
  rate.collect();
  rate.add(2);
  EXPECT_EQ(rate.previous_data().sum, 5.0);
  EXPECT_EQ(rate.current_data().sum, 2.0);
}

}  // namespace
}  // namespace ozn::metrics
