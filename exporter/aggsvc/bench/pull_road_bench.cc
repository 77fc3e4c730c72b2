// A pull's round trip from the managers' side: a rabbitmq-c requester sends
// overwrite pulls to busagentd's client queue through the TLS broker and
// waits for each answer from hoststat-agent, beside a bare rabbitmq-c
// request-reply echo of the same message sizes through the same broker.
// Prints both (mean round trip of each repeat, min/median/max over the
// repeats) and their ratio. Without rabbitmq-server it says so and ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exporter/aggsvc/bench/pull_road_bed.h"
#include "mpa/agent/tests/amqp_table.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace agg = talvor::ozn::agg_service::messaging;

constexpr const char* kPullType = "com.talvor.ozn.management.agg.messaging.PullOverwriteStatsRequestMsg";
constexpr const char* kAnswerType = "com.talvor.ozn.management.agg.messaging.OverwriteStatsResponseMsg";
constexpr const char* kEchoQueue = "bench.echo";
constexpr int kRepeats = 7;
constexpr int kRoundTrips = 200;
constexpr int kWarmUp = 20;
constexpr auto kAnswerWait = 10s;

// Sends a request to a queue and waits for the one answer to it.
class Requester {
 public:
  Requester(const ozn::testing::AmqpBroker& broker, const std::string& reply_queue)
      : connection_(broker), properties_(kPullType, broker.user(), reply_queue) {
    connection_.DeclareQueue(reply_queue);
    connection_.Consume(reply_queue);
  }
  bool ok() const { return connection_.ok(); }
  // The answer's body, or false when none came within `wait`.
  bool RoundTrip(const std::string& queue, const std::string& body, std::string& answer,
                 std::chrono::milliseconds wait = kAnswerWait) {
    if (!connection_.Publish("", queue, properties_.value(), body.data(), body.size())) return false;
    OznMpa::bench::BareDelivery delivery;
    if (!connection_.Next(delivery, wait)) return false;
    answer = std::move(delivery.body);
    return true;
  }
  // Takes what came late, so that the next answer is the next request's.
  void Drain() {
    OznMpa::bench::BareDelivery delivery;
    while (connection_.Next(delivery, 1s)) {
    }
  }

 private:
  OznMpa::bench::BareAmqp connection_;
  Properties properties_;
};

// The bare peer: answers every request on its queue with a body of the
// exporter's answer size, on a thread of its own.
class Echo {
 public:
  Echo(const ozn::testing::AmqpBroker& broker, size_t answer_size)
      : connection_(broker), properties_(kAnswerType, "", ""), answer_(answer_size, 'a') {
    connection_.DeclareQueue(kEchoQueue);
    connection_.Consume(kEchoQueue);
    thread_ = std::jthread([this](std::stop_token stop) {
      OznMpa::bench::BareDelivery delivery;
      while (!stop.stop_requested() && connection_.ok()) {
        if (connection_.Next(delivery, 100ms)) {
          connection_.Publish("", delivery.replyTo, properties_.value(), answer_.data(), answer_.size());
        }
      }
    });
  }
  bool ok() const { return connection_.ok(); }

 private:
  OznMpa::bench::BareAmqp connection_;
  Properties properties_;
  const std::string answer_;
  std::jthread thread_;
};

// The exporter answers once its registration went through.
bool WaitAnswering(Requester& road) {
  std::string answer;
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (road.RoundTrip(kClientQueue, "", answer, 2s)) {
      road.Drain();
      return true;
    }
  }
  return false;
}

struct Row {
  const char* name;
  int targets;
  int counters;
};

// Checks the answer holds the row's targets and returns its size.
bool CheckAnswer(const std::string& body, const Row& row) {
  agg::OverwriteStatsResponseMsg response;
  if (!response.ParseFromString(body)) return false;
  int targets = 0;
  for (const auto& by_type : response.stats().target_type_stats()) targets += by_type.target_stats_size();
  return targets == row.targets;
}

bool RunRow(PullRoadBed& bed, Requester& road, const Row& row) {
  bed.WriteCounters(row.targets, row.counters);
  const std::string request = agg::PullOverwriteStatsRequestMsg().SerializeAsString();
  std::string answer;
  auto road_trip = [&] { return road.RoundTrip(kClientQueue, request, answer); };
  if (MeanRoundTripUs(road_trip, kWarmUp) < 0 || !CheckAnswer(answer, row)) {
    std::fprintf(stderr, "%s: the exporter's answers are missing or wrong%s\n", row.name, bed.Logs().c_str());
    return false;
  }
  Echo echo(bed.broker(), answer.size());
  Requester bare(bed.broker(), "bench.replies");
  std::string echoed;
  auto bare_trip = [&] { return bare.RoundTrip(kEchoQueue, request, echoed); };
  if (!echo.ok() || !bare.ok() || MeanRoundTripUs(bare_trip, kWarmUp) < 0) {
    std::fprintf(stderr, "%s: the bare echo did not answer\n", row.name);
    return false;
  }
  std::vector<double> road_us, bare_us, ratios;
  for (int r = 0; r < kRepeats; ++r) {
    road_us.push_back(MeanRoundTripUs(road_trip, kRoundTrips));
    bare_us.push_back(MeanRoundTripUs(bare_trip, kRoundTrips));
    if (road_us.back() < 0 || bare_us.back() < 0) {
      std::fprintf(stderr, "%s: a round trip went unanswered%s\n", row.name, bed.Logs().c_str());
      return false;
    }
    ratios.push_back(road_us.back() / bare_us.back());
  }
  const Spread road_spread = SpreadOf(road_us), bare_spread = SpreadOf(bare_us), ratio = SpreadOf(ratios);
  std::printf("overwrite pull, %s: request %zu bytes, answer %zu bytes; %d repeats of %d round trips\n", row.name,
              request.size(), answer.size(), kRepeats, kRoundTrips);
  std::printf("  through busagentd and hoststat-agent  min/median/max %8.1f %8.1f %8.1f us\n", road_spread.min,
              road_spread.median, road_spread.max);
  std::printf("  bare rabbitmq-c request-reply echo    min/median/max %8.1f %8.1f %8.1f us\n", bare_spread.min,
              bare_spread.median, bare_spread.max);
  std::printf("  ratio (target at most 1.2)            min/median/max %8.2f %8.2f %8.2f\n", ratio.min, ratio.median,
              ratio.max);
  return true;
}

int Run() {
  if (!ozn::testing::AmqpBroker::Available()) {
    std::printf("pull round trip skipped: rabbitmq-server is not installed\n");
    return 0;
  }
  PullRoadBed bed;
  if (!bed.Start()) {
    std::fprintf(stderr, "pull round trip: %s\n", bed.error().c_str());
    return 1;
  }
  Requester road(bed.broker(), "mgr.pulls");
  if (!road.ok() || !WaitAnswering(road)) {
    std::fprintf(stderr, "pull round trip: the exporter never answered%s\n", bed.Logs().c_str());
    return 1;
  }
  const Row rows[] = {{"1 target x 4 counters", 1, 4}, {"100 targets x 20 counters", 100, 20}};
  for (const Row& row : rows) {
    if (!RunRow(bed, road, row)) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ozn::exporter::bench

int main() { return ozn::exporter::bench::Run(); }
