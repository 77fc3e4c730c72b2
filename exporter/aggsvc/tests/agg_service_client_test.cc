// The pull protocol through a client whose message client records what it
// is asked to send; the vertical's counters are set by each case.
#include "exporter/aggsvc/agg_service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <mutex>
#include <stdexcept>

#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/stores/error_store.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace ozn::exporter {
namespace {

namespace messaging = talvor::ozn::agg_service::messaging;
namespace simple = talvor::ozn::agg_service::simple;

struct Sent {
  std::string payload, type, correlation_id, routing_key;
};

class RecordingMessageClient : public AggSvcMessageClient {
 public:
  bool SendMsgToMpaWrapper(const std::string& payload, const std::string& type, const std::string& correlation_id,
                           const std::string& routing_key) override {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back({payload, type, correlation_id, routing_key});
    return true;
  }
  void RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver> r) override { receiver = r; }
  bool Open() override { return true; }
  void Close() override {}

  std::mutex mutex;
  std::vector<Sent> sent;
  std::weak_ptr<AggSvcReceiver> receiver;
};

using Counters = std::map<std::string, int64_t>;  // "target/counter" -> value

class CountingVertical : public Vertical {
 public:
  CountingVertical() : Vertical("AggSvc-Test", false) {}
  const char* GetName() const override { return "test"; }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override {
    client->RegisterPollStatsHandler([this](PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
      ++polls;
      while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (throw_next) {
        throw_next = false;
        throw std::runtime_error("collection failed");
      }
      for (const auto& [key, value] : counters) {
        auto slash = key.find('/');
        factory->GetTargetStatsStore(key.substr(0, slash), "port", "", "")->AddStat(key.substr(slash + 1), value,
                                                                                      false);
      }
    });
    client->RegisterOnDemandStatsHandler(
        [this](const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
          for (const auto& t : targets) {
            factory->GetTargetStatsStore(t->targetId, t->metaData.targetType, "", "")->AddStat("rx", 1, false);
          }
        },
        [this](const TargetContextNewList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
          for (const auto& t : targets) factory->GetTargetStatsStore(t->metaData.statType, t->targetId, "")->AddStat("n", 2, false);
          by_stat_type += int(targets.size());
        });
    client->RegisterStatusHandler<simple::HostLogicalPortStatusMsg>(
        [](const PullTargetList& targets, std::vector<std::shared_ptr<simple::HostLogicalPortStatusMsg>>& out) {
          for (const auto& t : targets) {
            auto msg = std::make_shared<simple::HostLogicalPortStatusMsg>();
            msg->add_port_status()->set_logical_port_id(t->GetId());
            out.push_back(msg);
          }
        });
  }

  Counters counters;
  std::atomic<int> polls{0};
  int by_stat_type = 0;
  bool throw_next = false;
  std::atomic<bool> hold{false};
};

class TestClient : public AggServiceClient {
 public:
  using AggServiceClient::AggServiceClient;
  std::shared_ptr<AggSvcMessageClient> CreateMpaClientStub(AsioOznProvider&) override { return recorder; }
  std::shared_ptr<RecordingMessageClient> recorder = std::make_shared<RecordingMessageClient>();
};

class AggServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vertical_ = std::make_shared<CountingVertical>();
    client_ = std::make_shared<TestClient>(vertical_);
    vertical_->RegisterCallbacks(client_);
    ASSERT_EQ(client_->SetupAggServiceClient(provider_), AGG_OK);
  }
  void TearDown() override { client_->CloseAggServiceClient(); }

  int32_t Deliver(const std::string& type, const google::protobuf::MessageLite& body) {
    std::string bytes = body.SerializeAsString();
    return client_->ProcessReceivedMessage(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()),
                                           MsgMetadata(type, "corr-" + std::to_string(++requests_), "mgr.reply"));
  }
  int32_t Summation(uint64_t seq, uint64_t ack) {
    messaging::PullSummationStatsRequestMsg pull;
    pull.set_seq_num(seq);
    pull.set_last_ack(ack);
    return Deliver(kSummationRequestType, pull);
  }
  // The next `count` sends, once the dispatcher ran them; no more than
  // that were made.
  std::vector<Sent> Drain(size_t count) {
    auto& recorder = *client_->recorder;
    EXPECT_TRUE(testing::Eventually([&] {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      return recorder.sent.size() >= count;
    }));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.sent.size(), count);
    std::vector<Sent> out;
    out.swap(recorder.sent);
    return out;
  }

  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<CountingVertical> vertical_;
  std::shared_ptr<TestClient> client_;
  int requests_ = 0;
};

// seq_num and counters of a summation answer: "target/counter" -> value.
std::pair<uint64_t, std::map<std::string, double>> Decode(const Sent& sent) {
  messaging::SummationStatsResponseMsg response;
  EXPECT_TRUE(response.ParseFromString(sent.payload));
  std::map<std::string, double> values;
  for (const auto& type : response.stats().target_type_stats()) {
    for (const auto& target : type.target_stats()) {
      for (const auto& c : target.stats()) values[target.target_id().sid() + "/" + c.counter()] = c.value();
    }
  }
  return {response.seq_num(), values};
}

// One pull of a summation run: the counters the vertical holds at the
// pull, what the handler returns and what the answer carries (no answer
// when `answered` is false).
struct SummationStep {
  const char* what;
  uint64_t seq, ack;
  Counters counters;
  int32_t rc;
  bool answered;
  std::map<std::string, double> expect;
  bool version_change = false;
};

TEST_F(AggServiceClientTest, SummationRun) {
  const SummationStep steps[] = {
      {"first pull: absolute values", 1, 0, {{"a/rx", 10}, {"b/rx", 5}}, AGG_OK, true, {{"a/rx", 10}, {"b/rx", 5}}},
      {"acknowledged: growth", 2, 1, {{"a/rx", 15}, {"b/rx", 5}}, AGG_OK, true, {{"a/rx", 5}}},
      {"missed: the last answer again", 3, 1, {{"a/rx", 99}}, AGG_OK, true, {{"a/rx", 5}}},
      {"ack of the resend: growth since pull 2", 4, 3, {{"a/rx", 18}, {"b/rx", 7}}, AGG_OK, true,
       {{"a/rx", 3}, {"b/rx", 2}}},
      {"old sequence", 4, 3, {}, AGG_FAILED, false, {}},
      {"old ack", 6, 2, {}, AGG_FAILED, false, {}},
      {"seq 0", 0, 0, {}, AGG_FAILED, false, {}},
      {"counter went down", 5, 4, {{"a/rx", 2}, {"b/rx", 7}}, AGG_OK, true, {{"a/rx", 2}}},
      {"version change: all new", 6, 5, {{"a/rx", 4}, {"b/rx", 7}}, AGG_OK, true, {{"a/rx", 4}, {"b/rx", 7}}, true},
      {"managers reset: absolute", 7, 0, {{"a/rx", 5}, {"b/rx", 7}}, AGG_OK, true, {{"a/rx", 5}, {"b/rx", 7}}},
      {"full answer missed: kept one again", 8, 0, {{"a/rx", 50}}, AGG_OK, true, {{"a/rx", 5}, {"b/rx", 7}}},
  };
  client_->SetMPVersion(1, 0);
  for (const SummationStep& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.version_change) client_->SetMPVersion(2, 0);
    vertical_->counters = step.counters;
    EXPECT_EQ(Summation(step.seq, step.ack), step.rc);
    auto sent = Drain(step.answered ? 1 : 0);
    if (!step.answered) continue;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kSummationResponseType);
    EXPECT_EQ(sent[0].routing_key, "mgr.reply");
    EXPECT_EQ(sent[0].correlation_id, "corr-" + std::to_string(requests_));
    auto [seq, values] = Decode(sent[0]);
    EXPECT_EQ(seq, step.seq);
    EXPECT_EQ(values, step.expect);
  }
  EXPECT_NE(client_->lastSummationResponse(), nullptr);
}

// A pull that got no answer leaves the record as it was: the next pull is
// judged against the last answered one, not taken for a missed answer.
TEST_F(AggServiceClientTest, UnansweredPullIsNotRecorded) {
  client_->SetMPVersion(1, 0);
  vertical_->counters = {{"a/rx", 3}};
  vertical_->throw_next = true;
  EXPECT_THROW(Summation(5, 4), std::runtime_error);
  EXPECT_TRUE(client_->deltaWorker().FirstRequest());
  EXPECT_EQ(Summation(6, 4), AGG_OK);
  auto sent = Drain(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Decode(sent[0]).second, (std::map<std::string, double>{{"a/rx", 3}}));
}

TEST_F(AggServiceClientTest, RefusedRequestsAreNotAnswered) {
  testing::LogCapture capture(OZN_ERROR);
  messaging::PullSummationStatsRequestMsg no_ack;
  no_ack.set_seq_num(1);
  messaging::ClientDataRequestMsg stats_as_status;
  stats_as_status.add_data_request()->set_target_type(
      messaging::PullSummationStatsRequestMsg::default_instance().GetTypeName());
  messaging::ClientDataRequestMsg unknown_status;
  unknown_status.add_data_request()->set_target_type("com.talvor.ozn.management.aggservice.l2.MacTableMsg");
  messaging::OnDemandStatsRequestMsg no_targets;
  messaging::OnDemandStatsRequestMsg only_bad_targets;
  only_bad_targets.add_target_request()->set_parent_type("ls");  // no parent id, no target type
  const uint8_t garbage[] = {0xff, 0xff, 0xff};
  struct Case {
    const char* what;
    int32_t rc;
  } cases[] = {
      {"summation without last_ack", Deliver(kSummationRequestType, no_ack)},
      {"statistics type as a status type", Deliver(kClientDataRequestType, stats_as_status)},
      {"status type without a handler", Deliver(kClientDataRequestType, unknown_status)},
      {"on-demand without targets", Deliver(kOnDemandRequestType, no_targets)},
      {"on-demand with only refused targets", Deliver(kOnDemandRequestType, only_bad_targets)},
      {"type differing in case", Deliver("com.talvor.ozn.management.agg.messaging.pullOverwriteStatsRequestMsg",
                                         messaging::PullOverwriteStatsRequestMsg())},
      {"body that does not parse", client_->ProcessReceivedMessage(garbage, 3, MsgMetadata(kOnDemandRequestType, "", ""))},
      {"null body", client_->ProcessReceivedMessage(nullptr, 0, MsgMetadata(kOverwriteRequestType, "", ""))},
  };
  const int32_t expected[] = {AGG_NO_SEQUENCE,      AGG_NO_ADAPTER,   AGG_NO_ADAPTER, AGG_NO_USABLE_TARGET,
                              AGG_NO_USABLE_TARGET, AGG_UNKNOWN_TYPE, AGG_BAD_BODY,   AGG_BAD_ARGS};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].rc, expected[i]) << cases[i].what;
  client_->CloseAggServiceClient();
  EXPECT_TRUE(Drain(0).empty());
  ASSERT_EQ(client_->SetupAggServiceClient(provider_), AGG_OK);
  EXPECT_EQ(vertical_->polls, 0);
  EXPECT_TRUE(client_->deltaWorker().FirstRequest());
  std::string text = capture.Stop();
  EXPECT_EQ(testing::CountOf(text, "No status handler registered"), 1u) << text;
}

TEST_F(AggServiceClientTest, StatusOverwriteAndOnDemandPulls) {
  messaging::ClientDataRequestMsg status;
  auto* entry = status.add_data_request();
  entry->set_target_type("com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg");
  entry->add_target_id("lp-1");
  entry->add_target_id("lp-2");
  EXPECT_EQ(Deliver(kClientDataRequestType, status), AGG_OK);

  vertical_->counters = {{"a/rx", 7}};
  EXPECT_EQ(Deliver(kOverwriteRequestType, messaging::PullOverwriteStatsRequestMsg()), AGG_OK);
  EXPECT_EQ(Deliver(kOverwriteRequestType, messaging::PullOverwriteStatsRequestMsg()), AGG_OK);

  messaging::OnDemandStatsRequestMsg by_stat;
  by_stat.add_target_request()->set_stat_type(3);
  by_stat.mutable_target_request(0)->mutable_target_id()->set_sid("x");
  by_stat.add_target_request()->mutable_target_id()->set_sid("y");  // no stat type: left out
  EXPECT_EQ(Deliver(kOnDemandRequestType, by_stat), AGG_OK);

  auto sent = Drain(5);
  ASSERT_EQ(sent.size(), 5u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].type, "com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg");
    EXPECT_EQ(sent[i].correlation_id, "corr-1");
    simple::HostLogicalPortStatusMsg msg;
    ASSERT_TRUE(msg.ParseFromString(sent[i].payload));
    EXPECT_EQ(msg.port_status(0).logical_port_id(), i == 0 ? "lp-1" : "lp-2");
  }
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(sent[i].type, kOverwriteResponseType);
    messaging::OverwriteStatsResponseMsg msg;
    ASSERT_TRUE(msg.ParseFromString(sent[i].payload));
    EXPECT_EQ(msg.stats().target_type_stats(0).target_stats(0).stats(0).value(), 7.0) << "absolute every time";
  }
  EXPECT_EQ(sent[4].type, kOnDemandResponseType);
  EXPECT_EQ(vertical_->by_stat_type, 1);
  EXPECT_TRUE(client_->deltaWorker().FirstRequest()) << "only summation pulls touch the delta worker";
}

// A close while a pull is in hand: the pull's answer is refused, not sent
// through a dispatcher that is being torn down.
TEST_F(AggServiceClientTest, CloseDuringAPull) {
  vertical_->counters = {{"a/rx", 1}};
  vertical_->hold = true;
  auto pull = std::async(std::launch::async, [&] {
    return Deliver(kOverwriteRequestType, messaging::PullOverwriteStatsRequestMsg());
  });
  ASSERT_TRUE(testing::Eventually([&] { return vertical_->polls == 1; }));
  auto close = std::async(std::launch::async, [&] { client_->CloseAggServiceClient(); });
  close.wait();
  vertical_->hold = false;
  EXPECT_EQ(pull.get(), AGG_NO_DISPATCHER);
  EXPECT_TRUE(Drain(0).empty());
  ASSERT_EQ(client_->SetupAggServiceClient(provider_), AGG_OK);
}

TEST_F(AggServiceClientTest, RegistrationAndVersion) {
  EXPECT_EQ(client_->RegisterPollStatsHandler([](PollStatType, std::shared_ptr<IStatsStoreFactory>) {}),
            AGG_ALREADY_REGISTERED);
  EXPECT_EQ(client_->RegisterStatusHandler<simple::HostLogicalPortStatusMsg>(
                [](const PullTargetList&, std::vector<std::shared_ptr<simple::HostLogicalPortStatusMsg>>&) {}),
            AGG_ALREADY_REGISTERED);
  client_->SetMPVersion(0, 0);
  EXPECT_EQ(vertical_->mpMajorVersion, 0u);
  client_->SetMPVersion(3, 1);
  EXPECT_EQ(vertical_->mpMajorVersion, 3u);
  EXPECT_EQ(vertical_->mpMinorVersion, 1u);
  client_->CloseAggServiceClient();
  EXPECT_EQ(Deliver(kOverwriteRequestType, messaging::PullOverwriteStatsRequestMsg()), AGG_NO_DISPATCHER);
  EXPECT_EQ(client_->SetupAggServiceClient(provider_), AGG_OK);
}

}  // namespace
}  // namespace ozn::exporter
