// A pull's round trip from the managers' side over both roads on one host:
// the hub's call through nodeproxyd to the in-process exporter's host
// service, and a rabbitmq-c requester's pull through the broker and
// busagentd to hoststat-agent, both answering overwrite pulls from the same
// counters with the test vertical's answers; beside them the RPC road's call
// that the host service ends at once (no application). Prints each (mean round trip
// of each repeat, min/median/max over the repeats), their ratio and whether
// the RPC road stays within 1.2x of the bus road. Without namespaces (root)
// or rabbitmq-server it says so and ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/bench/pull_road_bed.h"
#include "exporter/aggsvc/rpc/bench/rpc_road_bed.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReplies = "bench.replies";
constexpr int kTargets = 64;
constexpr int kCounters = 8;
constexpr int kRepeats = 7;
constexpr int kRoundTrips = 200;
constexpr int kWarmUp = 20;
constexpr double kAllowed = 1.2;

// Mean microseconds of one round trip, per repeat; empty when one failed.
std::vector<double> Measure(const std::function<bool()>& roundTrip) {
  for (int i = 0; i < kWarmUp; ++i) {
    if (!roundTrip()) return {};
  }
  std::vector<double> means;
  for (int r = 0; r < kRepeats; ++r) {
    const double mean = MeanRoundTripUs(roundTrip, kRoundTrips);
    if (mean < 0) return {};
    means.push_back(mean);
  }
  return means;
}

int Run() {
  const std::string pull = talvor::ozn::agg_service::messaging::PullOverwriteStatsRequestMsg().SerializeAsString();
  RpcRoadBed road;
  if (!road.Start()) {
    std::printf("%s: %s\n", road.skipped() ? "skipped" : "the RPC road did not come up", road.error().c_str());
    return road.skipped() ? 0 : 1;
  }
  road.WriteCounters(kTargets, kCounters);
  PullRoadBed busBed;
  if (!busBed.Start()) {
    std::printf("the bus road did not come up: %s\n", busBed.error().c_str());
    return 0;
  }
  busBed.WriteCounters(kTargets, kCounters);

  size_t rpcSize = 0, busSize = 0;
  std::string type, answer, why;
  if (!road.Pull(kOverwriteRequestType, pull, type, answer, why)) {
    std::printf("RPC road: %s\n", why.c_str());
    return 1;
  }
  rpcSize = answer.size();
  const auto rpc = Measure([&] {
    std::string unified;
    if (road.PullUnified(kOverwriteRequestType, pull, unified, why)) return true;
    std::printf("RPC road: %s\n", why.c_str());
    return false;
  });
  const auto bare = Measure([&] {
    if (road.BareCall()) return true;
    std::printf("RPC road: the bare call did not end at once\n");
    return false;
  });
  OznMpa::bench::BareAmqp managers(busBed.broker());
  managers.DeclareQueue(kReplies);
  managers.Consume(kReplies);
  Properties properties(kOverwriteRequestType, busBed.broker().user(), kReplies);
  const auto bus = Measure([&] {
    OznMpa::bench::BareDelivery delivery;
    if (!managers.Publish("", kClientQueue, properties.value(), pull.data(), pull.size()) ||
        !managers.Next(delivery, 10s)) {
      std::printf("bus road: no answer\n");
      return false;
    }
    busSize = delivery.body.size();
    return true;
  });
  if (rpc.empty() || bus.empty() || bare.empty()) return 1;

  const Spread r = SpreadOf(rpc), b = SpreadOf(bus), n = SpreadOf(bare);
  std::printf("overwrite pull of %d targets x %d counters, %d repeats of %d round trips (answers %zu / %zu bytes)\n",
              kTargets, kCounters, kRepeats, kRoundTrips, rpcSize, busSize);
  std::printf("  RPC road through nodeproxyd        min/median/max %8.1f %8.1f %8.1f us\n", r.min, r.median, r.max);
  std::printf("  RPC road, a call ended at once     min/median/max %8.1f %8.1f %8.1f us\n", n.min, n.median, n.max);
  std::printf("  bus road through busagentd         min/median/max %8.1f %8.1f %8.1f us\n", b.min, b.median, b.max);
  const double ratio = r.median / b.median;
  std::printf("  RPC / bus (medians)                %8.2f  (within %.1fx: %s)\n", ratio, kAllowed,
              ratio <= kAllowed ? "yes" : "no");
  return 0;
}

}  // namespace
}  // namespace ozn::exporter::bench

int main() { return ozn::exporter::bench::Run(); }
