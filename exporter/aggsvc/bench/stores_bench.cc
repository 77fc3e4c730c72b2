// One vertical's statistics pull over 10,000 targets of 20 counters:
// summation (collection, difference, encoding) against overwrite of the
// same data, and the stores' encoding against building and serialising
// the same response by hand.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "exporter/aggsvc/stores/diff_store.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {
namespace {

constexpr int kTargets = 10000;
constexpr int kCounters = 20;

const std::vector<std::string>& TargetIds() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int t = 0; t < kTargets; ++t) out.push_back("lport-" + std::to_string(t));
    return out;
  }();
  return ids;
}

const std::vector<std::string>& CounterNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int c = 0; c < kCounters; ++c) out.push_back("counter_" + std::to_string(c));
    return out;
  }();
  return names;
}

// What a vertical does in its poll callback; every counter grows by one
// per round, so each summation reports every counter.
void Fill(IStatsStoreFactory& factory, int64_t round) {
  const auto& names = CounterNames();
  for (const auto& id : TargetIds()) {
    auto store = factory.GetTargetStatsStore(id, "logical_port", "", "");
    for (int c = 0; c < kCounters; ++c) store->AddStat(names[c], round * (c + 1), false);
  }
}

void BM_SummationPull(benchmark::State& state) {
  Logger::logLevel = OZN_ERROR;
  DiffStoreFactoryImpl diff(false);
  int64_t round = 1;
  Fill(diff, round);
  for (auto _ : state) {
    diff.UpdatePrevious();
    Fill(diff, ++round);
    talvor::ozn::agg_service::messaging::SummationStatsResponseMsg response;
    diff.EncodeResponse(response.mutable_stats());
    std::string bytes = response.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SummationPull)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_OverwritePull(benchmark::State& state) {
  Logger::logLevel = OZN_ERROR;
  int64_t round = 1;
  for (auto _ : state) {
    ProtoStoreFactoryImpl factory;
    Fill(factory, ++round);
    talvor::ozn::agg_service::messaging::OverwriteStatsResponseMsg response;
    factory.EncodeResponse(response.mutable_stats());
    std::string bytes = response.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OverwritePull)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StoreEncoding(benchmark::State& state) {
  Logger::logLevel = OZN_ERROR;
  ProtoStoreFactoryImpl factory;
  Fill(factory, 7);
  for (auto _ : state) {
    StatsResponseMsg response;
    factory.EncodeResponse(&response);
    std::string bytes = response.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StoreEncoding)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same response built straight from arrays and serialised.
void BM_BareProtobuf(benchmark::State& state) {
  const auto& names = CounterNames();
  for (auto _ : state) {
    StatsResponseMsg response;
    auto* type = response.add_target_type_stats();
    type->set_target_type("logical_port");
    for (const auto& id : TargetIds()) {
      auto* target = type->add_target_stats();
      target->mutable_target_id()->set_sid(id);
      for (int c = 0; c < kCounters; ++c) {
        auto* counter = target->add_stats();
        counter->set_counter(names[c]);
        counter->set_value(double(7 * (c + 1)));
      }
    }
    response.set_stats_collected_timestamp(1);
    std::string bytes = response.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareProtobuf)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace ozn::exporter
