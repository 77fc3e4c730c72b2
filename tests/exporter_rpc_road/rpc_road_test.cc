// The managers' pulls over both roads of the aggregation service, with real
// peers. The bus road: the broker, busagentd and hoststat-agent with the test
// vertical, the managers a rabbitmq-c connection. The RPC road: nodeproxyd
// on a gateway node in a namespace of its own, a fake hub that answers the
// applications' handshake and calls their host service through the proxy,
// and the exporter's client, message client and host service in this
// process, its vertical reading the same counters. Every pull's answer
// carries the same bytes on both roads, but for the collection time. Root
// only, else skipped.
#include <gtest/gtest.h>

#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/bench/pull_road_bed.h"
#include "exporter/aggsvc/rpc/bench/rpc_road_bed.h"
#include "exporter/verticals/test/test_vertical.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace ozn::exporter {
namespace {

using namespace std::chrono_literals;
namespace agg = talvor::ozn::agg_service::messaging;

constexpr const char* kReplies = "mgr.replies";
constexpr const char* kPortStatusType = "com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg";
constexpr int kCounters = 3;

struct Pull {
  const char* type;
  std::string body;
  int targets;  // ports in the counters before the pull
};

std::vector<Pull> Pulls() {
  agg::ClientDataRequestMsg status;
  auto* entry = status.add_data_request();
  entry->set_target_type(kPortStatusType);
  entry->add_target_id("port-1");
  agg::PullSummationStatsRequestMsg first, second;
  first.set_seq_num(1);
  first.set_last_ack(0);
  second.set_seq_num(2);
  second.set_last_ack(1);
  agg::OnDemandStatsRequestMsg onDemand;
  auto* target = onDemand.add_target_request();
  target->set_target_type(TestVertical::kTargetType);
  target->mutable_target_id()->set_sid("port-0");
  return {{kClientDataRequestType, status.SerializeAsString(), 2},
          {kSummationRequestType, first.SerializeAsString(), 2},
          {kOverwriteRequestType, agg::PullOverwriteStatsRequestMsg().SerializeAsString(), 2},
          {kOnDemandRequestType, onDemand.SerializeAsString(), 2},
          {kSummationRequestType, second.SerializeAsString(), 3}};
}

// The answer's bytes without its collection time, which differs by road.
std::string Comparable(const std::string& type, const std::string& bytes) {
  auto clean = [&](auto response) {
    if (!response.ParseFromString(bytes)) return std::string("unparsable ") + type;
    response.mutable_stats()->clear_stats_collected_timestamp();
    return response.SerializeAsString();
  };
  if (type == kSummationResponseType) return clean(agg::SummationStatsResponseMsg());
  if (type == kOverwriteResponseType) return clean(agg::OverwriteStatsResponseMsg());
  if (type == kOnDemandResponseType) return clean(agg::OnDemandStatsResponseMsg());
  return bytes;
}

struct Answer {
  std::string type;
  std::string bytes;
};

std::vector<Answer> PullOverTheBus() {
  bench::PullRoadBed bed;
  EXPECT_TRUE(bed.Start()) << bed.error();
  if (::testing::Test::HasFailure()) return {};
  OznMpa::bench::BareAmqp managers(bed.broker());
  managers.DeclareQueue(kReplies);
  managers.Consume(kReplies);
  std::vector<Answer> answers;
  for (const Pull& pull : Pulls()) {
    bed.WriteCounters(pull.targets, kCounters);
    bench::Properties properties(pull.type, bed.broker().user(), kReplies);
    EXPECT_TRUE(managers.Publish("", bench::kClientQueue, properties.value(), pull.body.data(), pull.body.size()));
    OznMpa::bench::BareDelivery delivery;
    EXPECT_TRUE(managers.Next(delivery, 20s)) << pull.type << bed.Logs();
    answers.push_back({"", delivery.body});
  }
  return answers;
}

TEST(RpcRoadLab, SamePullsGiveTheSameAnswersOnBothRoads) {
  bench::RpcRoadBed road;
  if (!road.Start()) {
    if (road.skipped()) GTEST_SKIP() << road.error();
    FAIL() << road.error();
  }
  EXPECT_GE(road.handshakes(), 1);
  const std::vector<Answer> bus = PullOverTheBus();
  ASSERT_FALSE(HasFailure());
  std::vector<Answer> rpc;
  for (const Pull& pull : Pulls()) {
    road.WriteCounters(pull.targets, kCounters);
    Answer answer;
    std::string why;
    EXPECT_TRUE(road.Pull(pull.type, pull.body, answer.type, answer.bytes, why)) << pull.type << ": " << why
                                                                                   << road.Logs();
    rpc.push_back(answer);
  }
  const std::vector<Pull> pulls = Pulls();
  const char* expected[] = {kPortStatusType, kSummationResponseType, kOverwriteResponseType, kOnDemandResponseType,
                            kSummationResponseType};
  ASSERT_EQ(bus.size(), pulls.size());
  ASSERT_EQ(rpc.size(), pulls.size());
  for (size_t i = 0; i < pulls.size(); ++i) {
    EXPECT_EQ(rpc[i].type, expected[i]) << i;
    EXPECT_FALSE(rpc[i].bytes.empty()) << i;
    EXPECT_EQ(Comparable(expected[i], rpc[i].bytes), Comparable(expected[i], bus[i].bytes)) << pulls[i].type;
  }
  // What was compared holds the counters.
  talvor::ozn::agg_service::simple::HostLogicalPortStatusMsg status;
  ASSERT_TRUE(status.ParseFromString(rpc[0].bytes));
  ASSERT_EQ(status.port_status_size(), 1);
  EXPECT_EQ(status.port_status(0).logical_port_id(), "port-1");
  agg::OverwriteStatsResponseMsg overwrite;
  ASSERT_TRUE(overwrite.ParseFromString(rpc[2].bytes));
  ASSERT_EQ(overwrite.stats().target_type_stats_size(), 1);
  EXPECT_EQ(overwrite.stats().target_type_stats(0).target_stats_size(), 2);
  EXPECT_GT(overwrite.stats().stats_collected_timestamp(), 0u);
  agg::SummationStatsResponseMsg grown;
  ASSERT_TRUE(grown.ParseFromString(rpc[4].bytes));
  EXPECT_EQ(grown.seq_num(), 2u);
}

}  // namespace
}  // namespace ozn::exporter
