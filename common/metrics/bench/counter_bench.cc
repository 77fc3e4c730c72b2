// Cost of counter updates: uncontended against a relaxed atomic add, and
// with 8 threads on one counter.
#include <benchmark/benchmark.h>

#include <atomic>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"

namespace {

using namespace ozn::metrics;

std::atomic<uint64_t> g_atomic{0};

void BM_RelaxedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) g_atomic.fetch_add(1, std::memory_order_relaxed);
}

// One counter per type C, made on the first call and then shared by the benchmarks and threads
// that ask for C. Static initialization runs once even when 8 threads arrive together, so the
// threaded runs do contend on one object.
template <typename C>
C& Shared() {
  static C* counter = [] {
    C* c = new C();
    // This reference is never given back, so the counter lives to the end of the process.
    intrusive_ptr_add_ref(c);
    return c;
  }();
  return *counter;
}

void BM_UnitCounterUpdate(benchmark::State& state) {
  auto& c = Shared<UnitCounter>();
  // Local to the thread, so only the counter itself is shared.
  uint64_t v = 0;
  for (auto _ : state) c.update(++v);
}

void BM_UnitCounterIncrement(benchmark::State& state) {
  auto& c = Shared<UnitCounter>();
  for (auto _ : state) ++c;
}

void BM_SimpleUnitCounterUpdate(benchmark::State& state) {
  auto& c = Shared<SimpleUnitCounter>();
  uint64_t v = 0;
  for (auto _ : state) c.update(++v);
}

void BM_LatencyCounterUpdate(benchmark::State& state) {
  auto& c = Shared<LatencyCounter>();
  uint64_t v = 0;
  // The mask keeps samples in 0 to 1023: when v reaches 1024 the sample is 0 again.
  for (auto _ : state) c.update(++v & 1023);
}

void BM_FrequencyCounterIncrement(benchmark::State& state) {
  auto& c = Shared<FrequencyCounter>();
  for (auto _ : state) ++c;
}

// Through the handle a component holds.
void BM_MetricHandleIncrement(benchmark::State& state) {
  static MetricKey::Ptr root(new MetricKey("/"));
  // Static, so the threads go through one handle; it is built after root and therefore destroyed
  // before it.
  static Metric<UnitCounter> handle(root->key("bench/requests"));
  for (auto _ : state) ++*handle;
}

}  // namespace

BENCHMARK(BM_RelaxedAtomicAdd);
BENCHMARK(BM_RelaxedAtomicAdd)->Threads(8);
BENCHMARK(BM_UnitCounterUpdate);
BENCHMARK(BM_UnitCounterUpdate)->Threads(8);
BENCHMARK(BM_UnitCounterIncrement);
BENCHMARK(BM_UnitCounterIncrement)->Threads(8);
BENCHMARK(BM_SimpleUnitCounterUpdate);
BENCHMARK(BM_LatencyCounterUpdate);
BENCHMARK(BM_LatencyCounterUpdate)->Threads(8);
BENCHMARK(BM_FrequencyCounterIncrement);
BENCHMARK(BM_FrequencyCounterIncrement)->Threads(8);
BENCHMARK(BM_MetricHandleIncrement);
BENCHMARK(BM_MetricHandleIncrement)->Threads(8);

BENCHMARK_MAIN();
