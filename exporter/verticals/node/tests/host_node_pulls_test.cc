// The host node vertical behind its real aggregation-service client: the
// managers' pulls go in as bytes, the answers come out as the bytes the
// client would send, with the managers' version deciding the counters'
// form.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/testing/wait.h"
#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/verticals/node/qev_host_node_status_vertical.h"
#include "exporter/verticals/tools/tests/host_tools_root.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/node/host_node_status.pb.h"

namespace ozn::exporter {
namespace {

namespace messaging = talvor::ozn::agg_service::messaging;
// Serves twice: as the target type asked for in the request and as the message type expected on
// the answer.
constexpr const char* kNodeStatusType = "com.talvor.ozn.management.agg_service.node.NodeStatusPropertiesMsg";

// What the client hands its message client to send.
class SentMessages : public AggSvcMessageClient {
 public:
  // Stores type before payload, the reverse of the parameter order, since Next() hands out pairs
  // in that order. The lock is needed because the dispatcher may send while the test is waiting in
  // Next().
  bool SendMsgToMpaWrapper(const std::string& payload, const std::string& type, const std::string&,
                           const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.emplace_back(type, payload);
    return true;
  }
  void RegisterAggServiceClient(std::weak_ptr<AggSvcReceiver>) override {}
  bool Open() override { return true; }
  void Close() override {}
  // The next answer once the dispatcher sent it: type and payload.
  std::pair<std::string, std::string> Next() {
    // The lock is taken inside the predicate and released between two looks; holding it for the
    // whole wait would keep the sender from ever adding the message.
    EXPECT_TRUE(ozn::testing::Eventually([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !sent_.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex_);
    // After a timeout the expectation above has already failed the test. The empty pair lets the
    // caller go on to its own checks instead of calling front() on an empty vector.
    if (sent_.empty()) return {};
    auto next = sent_.front();
    sent_.erase(sent_.begin());
    return next;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// The real client with its outgoing side replaced: it gets the recorder as its message client, and
// the test reads the same object through `sent`.
class NodeClient : public AggServiceClient {
 public:
  using AggServiceClient::AggServiceClient;
  std::shared_ptr<AggSvcMessageClient> CreateMpaClientStub(AsioOznProvider&) override { return sent; }
  std::shared_ptr<SentMessages> sent = std::make_shared<SentMessages>();
};

// target -> counter name (or "#index") -> value.
using Answered = std::map<std::string, std::map<std::string, int64_t>>;
// Turns an answer into plain maps that can be compared whole. Target types are not kept, so
// counters of one id under two types would end up in one entry.
Answered Flatten(const messaging::StatsResponseMsg& stats) {
  Answered out;
  for (const auto& byType : stats.target_type_stats()) {
    for (const auto& target : byType.target_stats()) {
      // Indexing creates the entry even for a target without counters. That is how a check can
      // tell a target answered with an error alone from one left out of the answer.
      auto& counters = out[target.target_id().sid()];
      for (const auto& c : target.stats()) {
        // An indexed counter belongs to the vector form. The "#" keeps its key apart from the
        // named counters, so an answer in the wrong form fails the comparison.
        if (c.has_counter_index()) {
          counters["#" + std::to_string(c.counter_index())] = c.counter_value();
        } else {
          counters[c.counter()] = int64_t(c.value());
        }
      }
    }
  }
  return out;
}

class HostNodePulls : public ::testing::Test {
 protected:
  void SetUp() override {
    vertical_->RegisterCallbacks(client_);
    ASSERT_EQ(client_->SetupAggServiceClient(provider_), AGG_OK);
  }
  // Closes the client while the vertical, the recorder and the host tools still exist, since the
  // members are destroyed only after TearDown.
  void TearDown() override { client_->CloseAggServiceClient(); }

  // Plays one request of a manager: the client must accept the bytes, then the answer is awaited.
  // Next() takes the oldest message, so each pull has to consume its own answer or the following
  // one would read it.
  std::pair<std::string, std::string> Pull(const char* type, const google::protobuf::MessageLite& body) {
    const std::string bytes = body.SerializeAsString();
    EXPECT_EQ(client_->ProcessReceivedMessage(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()),
                                              MsgMetadata(type, "corr", "mgr.reply")),
              AGG_OK);
    return client_->sent->Next();
  }
  // Builds a request with one target for each id, an empty id included. With `withStatType` the
  // stat type is set explicitly to 0; otherwise the field is left out of the request.
  static messaging::OnDemandStatsRequestMsg OnDemand(const std::vector<std::string>& ids, bool withStatType) {
    messaging::OnDemandStatsRequestMsg request;
    for (const auto& id : ids) {
      auto* target = request.add_target_request();
      target->set_target_type(QevHostNodeStatusVertical::kTargetType);
      target->mutable_target_id()->set_sid(id);
      if (withStatType) target->set_stat_type(0);
    }
    return request;
  }

  // Declaration order matters: client_ is built from vertical_, and destruction runs backwards, so
  // the client goes first and the tools' directory last.
  testing::HostToolsRoot root_;
  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<QevHostNodeStatusVertical> vertical_ =
      std::make_shared<QevHostNodeStatusVertical>("HostNodeStatusVertical");
  std::shared_ptr<NodeClient> client_ = std::make_shared<NodeClient>(vertical_);
};

TEST_F(HostNodePulls, StatusAnsweredAsOneMessage) {
  messaging::ClientDataRequestMsg request;
  auto* entry = request.add_data_request();
  entry->set_target_type(kNodeStatusType);
  entry->add_target_id("node-1");
  const auto [type, payload] = Pull(kClientDataRequestType, request);
  EXPECT_EQ(type, kNodeStatusType);
  talvor::ozn::agg_service::node::NodeStatusPropertiesMsg status;
  ASSERT_TRUE(status.ParseFromString(payload));
  EXPECT_EQ(status.overall_status().mem_total(), 16777216u);
  // Two physical NICs and two host-kernel NICs.
  EXPECT_EQ(status.interface_status_size(), 4);
}

// The managers' version table: named counters up to 2.3, vectors (-1 for
// no value) from 2.4 on; unknown and empty ids.
TEST_F(HostNodePulls, VersionTable) {
  // The recorded values count up by one from counter to counter, so two swapped counters cannot go
  // unnoticed.
  const std::map<std::string, int64_t> pxnic0Named = {
      {"rx_packets", 1000}, {"tx_packets", 1001}, {"rx_bytes", 1002},   {"tx_bytes", 1003},  {"rx_errors", 1004},
      {"tx_errors", 1005},  {"rx_dropped", 1006}, {"tx_dropped", 1007}, {"tx_carrier", 1008}};
  // Here the slot gives the meaning: rx_bytes 1002 is in slot 0, rx_packets 1000 in slot 1,
  // tx_bytes 1003 in slot 5. Slot 10 is the carrier counter, which the physical NIC has and this
  // one lacks, hence -1.
  const std::map<std::string, int64_t> hxk1Vector = {{"#0", 1002}, {"#1", 1000}, {"#2", 1004}, {"#3", 1006},
                                                     {"#4", -1},   {"#5", 1003}, {"#6", 1001}, {"#7", 1005},
                                                     {"#8", 1007}, {"#9", -1},   {"#10", -1}};
  struct Row {
    const char* what;
    uint32_t major, minor;
    const char* type;
    // Held by the common base class, so that overwrite and on-demand requests fit in one table.
    std::shared_ptr<google::protobuf::Message> request;
    const char* answerType;
    std::function<void(const Answered&)> check;
  };
  auto overwrite = std::make_shared<messaging::PullOverwriteStatsRequestMsg>();
  const Row rows[] = {
      {"2.3 overwrite: named", 2, 3, kOverwriteRequestType, overwrite, kOverwriteResponseType,
       [&](const Answered& a) {
         // An overwrite request names no targets; the answer covers the four interfaces found on
         // the host.
         EXPECT_EQ(a.size(), 4u);
         EXPECT_EQ(a.at("pxnic0"), pxnic0Named);
       }},
      {"2.4 overwrite: vectors", 2, 4, kOverwriteRequestType, overwrite, kOverwriteResponseType,
       [&](const Answered& a) {
         EXPECT_EQ(a.at("hxk1"), hxk1Vector);
         EXPECT_EQ(a.at("pxnic0").at("#10"), 1008);
       }},
      {"2.3 on demand: unknown and empty ids get nothing", 2, 3, kOnDemandRequestType,
       std::make_shared<messaging::OnDemandStatsRequestMsg>(OnDemand({"pxnic0", "eth7", ""}, false)),
       kOnDemandResponseType,
       [&](const Answered& a) {
         EXPECT_EQ(a.at("pxnic0"), pxnic0Named);
         // at() throws for an absent key, so this line also requires that eth7 was answered.
         EXPECT_TRUE(a.at("eth7").empty()) << "a target with only an error carries no counters";
         EXPECT_EQ(a.count(""), 0u);
       }},
      {"2.4 on demand by stat type", 3, 0, kOnDemandRequestType,
       std::make_shared<messaging::OnDemandStatsRequestMsg>(OnDemand({"hxk1"}, true)), kOnDemandResponseType,
       [&](const Answered& a) {
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a.at("hxk1"), hxk1Vector);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one client and one vertical, so the version must be set before each pull;
    // otherwise a row would get the counter form of the row before it.
    client_->SetMPVersion(row.major, row.minor);
    const auto [type, payload] = Pull(row.type, *row.request);
    EXPECT_EQ(type, row.answerType);
    messaging::StatsResponseMsg stats;
    // The two answers are different messages around the same statistics part. The type received
    // picks the parser, and what follows is common to both.
    if (type == kOverwriteResponseType) {
      messaging::OverwriteStatsResponseMsg response;
      ASSERT_TRUE(response.ParseFromString(payload));
      stats = response.stats();
    } else {
      messaging::OnDemandStatsResponseMsg response;
      ASSERT_TRUE(response.ParseFromString(payload));
      stats = response.stats();
    }
    row.check(Flatten(stats));
  }
}

}  // namespace
}  // namespace ozn::exporter
