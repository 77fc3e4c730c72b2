// The managers' pulls over both roads of the aggregation service, with real
// peers. The bus road: the broker, busagentd and hoststat-agent with the test
// vertical, the managers a rabbitmq-c connection. The RPC road: nodeproxyd
// on a gateway node in a namespace of its own, a fake hub that answers the
// applications' handshake and calls their host service through the proxy,
// and the exporter's client, message client and host service in this
// process, its vertical reading the same counters. Every pull's answer
// carries the same bytes on both roads, but for the collection time. Root
// only, else skipped.
#include <future>

#include <gtest/gtest.h>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "exporter/aggsvc/bench/pull_road_bed.h"
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"
#include "exporter/verticals/test/test_vertical.h"
#include "mpa/agent/node_identity.h"
#include "mpa/channel/mpa_client.h"
#include "proxy/tests/fake_hub.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/agg_service/messaging/agg_rpc_service.rpc.pb.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace ozn::exporter {
namespace {

using namespace std::chrono_literals;
namespace agg = talvor::ozn::agg_service::messaging;
namespace messaging = talvor::ozn::messaging;
namespace proxytest = OznProxy::test;
using ozn::testing::Eventually;
using ozn::testing::Subprocess;

constexpr const char* kHub = "00000000-0000-0000-0000-0000000000b7";
constexpr const char* kApp = "SimpleL2Vertical";
constexpr const char* kReplies = "mgr.replies";
constexpr const char* kPortStatusType = "com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg";
constexpr auto kAnswerWait = 20s;

// The counters both verticals read: `targets` ports of three counters.
std::string Counters(int targets) {
  std::string text;
  for (int t = 0; t < targets; ++t) {
    for (int c = 0; c < 3; ++c) {
      text += "port-" + std::to_string(t) + " counter_" + std::to_string(c) + " " + std::to_string(1000 + c) + "\n";
    }
  }
  return text;
}

// The test vertical's answers under an application name of this road.
class RoadVertical : public Vertical {
 public:
  explicit RoadVertical(const std::string& counters) : Vertical(kApp, false), counters_(counters) {}
  const char* GetName() const override { return "road"; }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override { counters_.RegisterCallbacks(client); }

 private:
  TestVertical counters_;
};

// The managers' aggregation service behind the hub: takes every
// application's handshake and keeps the one-way messages.
class AggManagers : public agg::AggSvcMpService::Service {
 public:
  void RpcMsgHandler(rpc::CallContext*, const messaging::GenericUnifiedMsg& request,
                     const boost::intrusive_ptr<rpc::CallHandle<messaging::GenericUnifiedMsg>>& handle) override {
    agg::AggSvcMpUnifiedMsg unified;
    agg::AggSvcHostUnifiedMsg answer;
    if (unified.ParseFromString(request.msg()) && unified.has_msg92()) {
      answer.mutable_msg5()->set_application_instance(unified.msg92().application_instance());
      answer.set_objecttype("com.talvor.ozn.messaging.appinit.AppInitConfigMsg");
      ++handshakes;
    }
    messaging::GenericUnifiedMsg reply;
    reply.set_msg(answer.SerializeAsString());
    handle->writer()->Last(reply);
  }
  void MsgHandler(rpc::CallContext*, const messaging::GenericUnifiedMsg&,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override {
    ++oneWay;
    handle->writer()->Last(talvor::ozn::VoidMsg());
  }
  std::atomic<int> handshakes{0};
  std::atomic<int> oneWay{0};
};

struct Pull {
  const char* type;
  std::string body;
  int counters;  // ports in the counters before the pull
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

class RpcRoadLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("exrpc", &why);
    if (!ns_) GTEST_SKIP() << "needs network namespaces: " << why;
    hub_.Serve(&managers_);
    hub_.RouteToNode();
    messaging::ConfigurationMsg config;
    hub_.Describe(*config.add_applproxy_info(), true);
    config.set_heartbeat_interval(30000);
    config.set_configuration_hash("h1");
    config.mutable_product_version()->set_major(3);
    configuration_.Set(config);
    ASSERT_TRUE(ns_->RunInside([&] { hub_.Start(); }, &why)) << why;
  }

  void TearDown() override {
    if (exporterProvider_) {
      std::string why;
      ns_->RunInside(
          [&] {
            client_->CloseAggServiceClient();
            client_.reset();
            MpaClient::Stop();
            TnProxyClientCommon::uninit();
            exporterProvider_->StopAndWait(true);
          },
          &why);
    }
    if (proxy_) {
      proxy_->Kill(SIGTERM);
      EXPECT_TRUE(proxy_->Wait(30s));
    }
    hub_.Stop();
  }

  // Everything of the bus road answers from the bed's counters.
  std::vector<Answer> PullOverTheBus() {
    bench::PullRoadBed bed;
    EXPECT_TRUE(bed.Start()) << bed.error();
    if (HasFailure()) return {};
    OznMpa::bench::BareAmqp managers(bed.broker());
    managers.DeclareQueue(kReplies);
    managers.Consume(kReplies);
    std::vector<Answer> answers;
    for (const Pull& pull : Pulls()) {
      bed.WriteCounters(pull.counters, 3);
      bench::Properties properties(pull.type, bed.broker().user(), kReplies);
      EXPECT_TRUE(managers.Publish("", bench::kClientQueue, properties.value(), pull.body.data(), pull.body.size()));
      OznMpa::bench::BareDelivery delivery;
      EXPECT_TRUE(managers.Next(delivery, kAnswerWait)) << pull.type << bed.Logs();
      answers.push_back({"", delivery.body});
    }
    return answers;
  }

  // The exporter's side of the RPC road, inside the namespace.
  void StartExporter() {
    dir_.Write("counters", Counters(2));
    std::string why;
    ASSERT_TRUE(ns_->RunInside(
        [&] {
          exporterProvider_ = std::make_unique<AsioOznProvider>(proxytest::NoSignals());
          exporterProvider_->RunAsync(2);
          MpaClientAggService::RegisterApplications();
          MpaClient::Start("AggSvc");
          auto vertical = std::make_shared<RoadVertical>(dir_.file("counters"));
          client_ = std::make_shared<AggServiceClient>(vertical);
          vertical->RegisterCallbacks(client_);
          ASSERT_EQ(client_->SetupAggServiceClient(*exporterProvider_), AGG_OK);
          ASSERT_EQ(client_->OpenAggServiceClient(), AGG_OK);
          TnProxyClientCommon::getInstance()->Start();
        },
        &why))
        << why;
  }

  void StartProxy() {
    proxy_ = proxytest::StartGatewayProxy(*ns_, dir_, host_, hubs_, OZN_NODEPROXYD);
    ASSERT_TRUE(proxy_->started()) << proxy_->error();
    ASSERT_TRUE(proxy_->WaitForOutput("MPA: Check for VOZ config in the config file.", 30s)) << proxy_->out();
    OznMpa::MpaMigrateHandler agent(hubs_, dir_.file(".appliance-info-tmp.xml"), dir_.file("decom-state"));
    uint32_t count = 0;
    ASSERT_TRUE(agent.WriteApplianceInfo(configuration_.Get(), count));
    ASSERT_TRUE(proxy_->WaitForOutput("MPA connection fully established", 60s)) << proxy_->out();
  }

  // One call of the managers to the application through the proxy.
  bool CallApplication(agg::AggSvcHostService::Stub& stub, const Pull& pull, int n, Answer& out) {
    agg::AggSvcHostUnifiedMsg host;
    const int field = pull.type == std::string(kSummationRequestType)   ? 1
                      : pull.type == std::string(kOverwriteRequestType) ? 2
                      : pull.type == std::string(kOnDemandRequestType)  ? 3
                                                                        : 4;
    auto* slot = host.GetReflection()->MutableMessage(&host, host.GetDescriptor()->FindFieldByNumber(field));
    if (!slot->ParseFromString(pull.body)) return false;
    host.set_objecttype(pull.type);
    host.set_applicationname(kApp);
    messaging::GenericUnifiedMsg unified;
    unified.set_msg(host.SerializeAsString());
    unified.mutable_ctrlheaders()->set_sessionid("pull-" + std::to_string(n));
    struct Observer : rpc::CallObserver<messaging::GenericUnifiedMsg> {
      void Next(const messaging::GenericUnifiedMsg& message) override { got = message; }
      void CallStatus(const rpc::Status& status) override { done.set_value(status); }
      messaging::GenericUnifiedMsg got;
      std::promise<rpc::Status> done;
    };
    auto observer = std::make_shared<Observer>();
    rpc::ClientContext context;
    context.client_id = kHub;
    stub.RpcMsgHandler(context, unified, observer.get());
    auto done = observer->done.get_future();
    if (done.wait_for(kAnswerWait) != std::future_status::ready) {
      unfinished_.push_back(observer);
      return false;
    }
    const rpc::Status status = done.get();
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(observer->got.ctrlheaders().sessionid(), "pull-" + std::to_string(n));
    agg::AggSvcMpUnifiedMsg answer;
    if (!answer.ParseFromString(observer->got.msg())) return false;
    EXPECT_EQ(answer.applicationname(), kApp);
    const int number = MpaClientAggService::FieldOfType(answer.objecttype());
    if (number == 0) return false;
    const auto* answerField = answer.GetDescriptor()->FindFieldByNumber(number);
    if (!answer.GetReflection()->HasField(answer, answerField)) return false;
    out = {answer.objecttype(), answer.GetReflection()->GetMessage(answer, answerField).SerializeAsString()};
    return true;
  }

  std::vector<Answer> PullOverRpc() {
    StartExporter();
    StartProxy();
    if (HasFatalFailure()) return {};
    // The application's handshake with the managers completes the
    // registration its client waits for.
    EXPECT_TRUE(Eventually(
        [] {
          auto channel = MpaClient::GetInstance(kApp);
          return channel && channel->isOznRpcEnabled() && channel->AppInitDone() && channel->acknowledged();
        },
        60s))
        << proxy_->out();
    EXPECT_GE(managers_.handshakes.load(), 1);
    AsioOznProvider* hub = hub_.provider();
    rpc::StubFactory stubs(hub->rpc(), hub->dispatcher(), hub->timers());
    std::promise<boost::optional<agg::AggSvcHostService::Stub>> created;
    stubs.create<agg::AggSvcHostService::Stub>(
        "managers", std::string("ozn://") + kApp,
        [&created](const boost::optional<agg::AggSvcHostService::Stub>& stub, rpc::StubCreationStatus) {
          created.set_value(stub);
        });
    auto future = created.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    if (HasFailure()) return {};
    auto stub = future.get();
    EXPECT_TRUE(stub);
    if (!stub) return {};
    std::vector<Answer> answers;
    int n = 0;
    for (const Pull& pull : Pulls()) {
      dir_.Write("counters", Counters(pull.counters));
      Answer answer;
      EXPECT_TRUE(CallApplication(*stub, pull, ++n, answer)) << pull.type << "\n" << proxy_->out();
      answers.push_back(answer);
    }
    return answers;
  }

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::testing::TempDir dir_{"exrpc-road"};
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert hubCert_ = certs_.Make("hub", nullptr, -60, 3600);
  proxytest::Managers configuration_;
  AggManagers managers_;
  proxytest::FakeHub hub_{kHub, hubCert_, host_, configuration_};
  const std::string hubs_ = dir_.file("appliance-info.xml");
  std::unique_ptr<Subprocess> proxy_;
  std::unique_ptr<AsioOznProvider> exporterProvider_;
  std::shared_ptr<AggServiceClient> client_;
  std::vector<std::shared_ptr<void>> unfinished_;
};

TEST_F(RpcRoadLab, SamePullsGiveTheSameAnswersOnBothRoads) {
  const std::vector<Answer> bus = PullOverTheBus();
  ASSERT_FALSE(HasFailure());
  const std::vector<Answer> rpc = PullOverRpc();
  ASSERT_FALSE(HasFailure());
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
