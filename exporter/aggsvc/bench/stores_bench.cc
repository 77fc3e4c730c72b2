// One vertical's statistics pull over 10,000 targets of 20 counters:
// summation (collection, difference, encoding) against overwrite of the
// same data, and the stores' encoding against building and serialising
// the same response by hand. The stores' rows build their answers as the
// pull handlers do; after the rows the ratios are printed (min/median/max
// over --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "exporter/aggsvc/stores/diff_store.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/aggsvc/stores/response_arena.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {
namespace {

// At 10,000 targets of 20 counters, one round carries 200,000 counter values.
constexpr int kTargets = 10000;
constexpr int kCounters = 20;

// The list is built on the first call and shared afterwards, so later rounds time the stores and
// not the making of id strings. CounterNames works the same way.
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
  // Counter c holds round * (c + 1). From round 6 to round 7 counter_0 goes from 6 to 7 and
  // counter_19 from 120 to 140, so between two rounds no difference is zero.
  const auto& names = CounterNames();
  for (const auto& id : TargetIds()) {
    auto store = factory.GetTargetStatsStore(id, "logical_port", "", "");
    for (int c = 0; c < kCounters; ++c) store->AddStat(names[c], round * (c + 1), false);
  }
}

// One factory lives through all iterations, because a summation is the difference between a round
// and the one before it. The fill before the loop gives the first timed pull a round to compare
// with.
void BM_SummationPull(benchmark::State& state) {
  Logger::logLevel = OZN_ERROR;
  DiffStoreFactoryImpl diff(false);
  int64_t round = 1;
  Fill(diff, round);
  for (auto _ : state) {
    // This has to come before the new fill: the values of the last round must become the previous
    // ones before the next round's are added.
    diff.UpdatePrevious();
    Fill(diff, ++round);
    auto response = NewArenaResponse<talvor::ozn::agg_service::messaging::SummationStatsResponseMsg>();
    diff.EncodeResponse(response->mutable_stats());
    std::string bytes = response->SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SummationPull)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_OverwritePull(benchmark::State& state) {
  Logger::logLevel = OZN_ERROR;
  int64_t round = 1;
  for (auto _ : state) {
    // Overwrite needs nothing from an earlier pull, so each iteration starts from an empty
    // factory, and its construction and destruction count in the time.
    ProtoStoreFactoryImpl factory;
    Fill(factory, ++round);
    auto response = NewArenaResponse<talvor::ozn::agg_service::messaging::OverwriteStatsResponseMsg>();
    factory.EncodeResponse(response->mutable_stats());
    std::string bytes = response->SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OverwritePull)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StoreEncoding(benchmark::State& state) {
  Logger::logLevel = OZN_ERROR;
  ProtoStoreFactoryImpl factory;
  // Filling once outside the loop leaves only encoding and serialising in the time. The round must
  // stay 7, because BareLoop writes the values of that round by hand.
  Fill(factory, 7);
  for (auto _ : state) {
    auto response = NewArenaResponse<StatsResponseMsg>();
    factory.EncodeResponse(response.get());
    std::string bytes = response->SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StoreEncoding)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same response built straight from arrays and serialised.
void BareLoop(StatsResponseMsg& response) {
  const auto& names = CounterNames();
  auto* type = response.add_target_type_stats();
  type->set_target_type("logical_port");
  for (const auto& id : TargetIds()) {
    auto* target = type->add_target_stats();
    target->mutable_target_id()->set_sid(id);
    for (int c = 0; c < kCounters; ++c) {
      auto* counter = target->add_stats();
      counter->set_counter(names[c]);
      // Same values as Fill gives in round 7, for example 21 for counter_2, so both rows serialise
      // the same counters.
      counter->set_value(double(7 * (c + 1)));
    }
  }
  response.set_stats_collected_timestamp(1);
}

void BM_BareProtobuf(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh message in each iteration puts the allocation and freeing of its submessages into
    // the time, which the arena row below does differently.
    StatsResponseMsg response;
    BareLoop(response);
    std::string bytes = response.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareProtobuf)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The bare loop on an arena like the stores' answers.
void BM_BareProtobufOnArena(benchmark::State& state) {
  for (auto _ : state) {
    auto response = NewArenaResponse<StatsResponseMsg>();
    BareLoop(*response);
    std::string bytes = response->SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareProtobufOnArena)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Keeps the CPU time of every repetition of every row.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // With repetitions the library also reports aggregates such as mean and median; the run type
  // check keeps those out of the samples. The key is the bare function name, without the suffixes
  // the printed row name carries, so PrintFigures can look rows up by it. Times are per iteration,
  // in the unit of the row, here milliseconds.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        cpuMs[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> cpuMs;
};

// min/median/max of f(a[i], b[i]) over the repetitions both rows ran.
void PrintSpread(const char* what, const std::vector<double>& a, const std::vector<double>& b,
                 double (*f)(double, double)) {
  std::vector<double> values;
  // Pairs repetitions by index and drops the surplus of the longer row. With an even count the
  // median printed is the upper of the two middle values: index 2 of 4.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) values.push_back(f(a[i], b[i]));
  // A row left out by a benchmark filter has no samples, so its figure is not printed.
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("%-58s min/median/max %7.2f %7.2f %7.2f\n", what, values.front(), values[values.size() / 2],
              values.back());
}

void PrintFigures(Recorder& recorder) {
  auto& rows = recorder.cpuMs;
  // Divides the second row by the first, so the order of the arguments below matters: stores at 10
  // ms and bare protobuf at 9 ms give 0.9.
  auto ratio = [](double a, double b) { return b / a; };
  PrintSpread("encoding: bare protobuf / stores (at least 0.8)", rows["BM_StoreEncoding"], rows["BM_BareProtobuf"],
              ratio);
  PrintSpread("encoding: bare protobuf on an arena / stores", rows["BM_StoreEncoding"],
              rows["BM_BareProtobufOnArena"], ratio);
  // A plain figure and not a ratio: the same row is passed twice only because PrintSpread takes
  // pairs, and the function ignores the second value.
  PrintSpread("summation pull CPU ms (under 100)", rows["BM_SummationPull"], rows["BM_SummationPull"],
              [](double a, double) { return a; });
  PrintSpread("summation / overwrite pull (at most 1.3)", rows["BM_OverwritePull"], rows["BM_SummationPull"],
              ratio);
}

}  // namespace
}  // namespace ozn::exporter

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so whatever remains is unrecognised and ends
  // the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ozn::exporter::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  ozn::exporter::PrintFigures(recorder);
  benchmark::Shutdown();
  return 0;
}
