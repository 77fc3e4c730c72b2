// The hand-over to the node proxy's MPA part, with real peers: nodeproxyd
// runs on a gateway node in a namespace of its own; the agent's writer puts
// the hub file in place after the proxy started; the proxy dials the fake
// hub, discovers the managers' configuration through it and tells local
// clients on port 9004; the health client follows and its reports reach the
// hub as unified messages relayed on port 4096, none lost. Root only, else
// skipped.
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/node_identity.h"
#include "mpa/channel/health/health_client.h"
#include "proxy/tests/fake_hub.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/tests/daemon_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;
namespace proxytest = ozn::OznProxy::test;
using ozn::testing::Eventually;
using ozn::testing::Subprocess;
using ozn::testing::WriteFile;

constexpr const char* kHub = "00000000-0000-0000-0000-0000000000a1";

class MpaHandoverLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("mpah", &why);
    if (!ns_) GTEST_SKIP() << "needs network namespaces: " << why;
    hub_.Serve(&health_);
    messaging::ConfigurationMsg config;
    hub_.Describe(*config.add_applproxy_info(), true);
    config.set_heartbeat_interval(30000);
    config.set_configuration_hash("h1");
    config.mutable_product_version()->set_major(3);
    managers_.Set(config);
    ASSERT_TRUE(ns_->RunInside([&] { hub_.Start(); }, &why)) << why;
  }

  void TearDown() override {
    if (runner_.joinable()) {
      destroyOZNShaClient();
      runner_.join();  // destroy ended the client's run
      ozn::TnProxyClientCommon::uninit();
    }
    if (proxy_) {
      proxy_->Kill(SIGTERM);
      ASSERT_TRUE(proxy_->Wait(30s));
      EXPECT_EQ(proxy_->exit_code(), 0) << proxy_->err();
      EXPECT_NE(proxy_->out().find("Stopped MPA"), std::string::npos);
    }
    hub_.Stop();
  }

  void StartProxy() {
    proxy_ = proxytest::StartGatewayProxy(*ns_, dir_, host_, hubs_, OZN_NODEPROXYD);
    ASSERT_TRUE(proxy_->started()) << proxy_->error();
    ASSERT_TRUE(proxy_->WaitForOutput("MPA: Check for VOZ config in the config file.", 30s)) << proxy_->out();
  }

  // The agent's own writer, as at the hand-over.
  void HandOver() {
    OznMpa::MpaMigrateHandler agent(hubs_, dir_.file(".appliance-info-tmp.xml"), dir_.file("decom-state"));
    uint32_t count = 0;
    ASSERT_TRUE(agent.WriteApplianceInfo(managers_.Get(), count));
    ASSERT_EQ(count, 1u);
  }

  void StartHealthClient() {
    dir_.Write("kelnop.xml", "<config><log><level>4</level></log></config>");
    settings_.configFile = dir_.file("kelnop.xml");
    std::string why;
    ASSERT_TRUE(ns_->RunInside([&] { runner_ = std::thread([this] { ozn::sha::startClient(settings_); }); }, &why))
        << why;
  }

  // A local process's push of its own hubs on the forwarding port.
  ozn::rpc::Status PushFromLocalProcess() {
    messaging::ConfigurationMsg rogue;
    rogue.add_applproxy_info()->set_port(443);
    rogue.set_configuration_hash("rogue");
    ozn::rpc::Status status(ozn::rpc::Status::UNKNOWN, "not called");
    std::string why;
    ns_->RunInside(
        [&] {
          ozn::AsioOznProvider local(proxytest::NoSignals());
          local.RunAsync(1);
          ozn::rpc::StubFactory stubs(local.rpc(), local.dispatcher(), local.timers());
          std::promise<boost::optional<messaging::MessagingClientService::Stub>> created;
          stubs.create<messaging::MessagingClientService::Stub>(
              "local", "tcp://127.0.0.1:4096",
              [&created](const boost::optional<messaging::MessagingClientService::Stub>& stub,
                         ozn::rpc::StubCreationStatus) { created.set_value(stub); });
          auto stub = created.get_future().get();
          if (stub) {
            ozn::daemon_testing::Answer<talvor::ozn::VoidMsg> answer;
            stub->MessagingConfigurationUpdated(rogue, &answer);
            status = answer.Status();
          }
          local.StopAndWait();
        },
        &why);
    return status;
  }

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::testing::TempDir dir_{"mpa-handover"};
  ozn::net::testing::CertFactory certs_{dir_};
  ozn::net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  ozn::net::testing::TestCert hub_cert_ = certs_.Make("hub", nullptr, -60, 3600);
  proxytest::Managers managers_;
  proxytest::HealthReports health_;
  proxytest::FakeHub hub_{kHub, hub_cert_, host_, managers_};
  const std::string hubs_ = dir_.file("appliance-info.xml");
  std::unique_ptr<Subprocess> proxy_;
  ozn::sha::Settings settings_;
  std::thread runner_;
};

TEST_F(MpaHandoverLab, ReportsFollowTheProxyToTheMasterHub) {
  StartProxy();
  StartHealthClient();
  HandOver();
  ASSERT_TRUE(proxy_->WaitForOutput("MPA connection fully established", 60s)) << proxy_->out();
  EXPECT_NE(proxy_->out().find("MPA: VOZ config successfully retrieved. Continuing execution."), std::string::npos);
  EXPECT_GT(hub_.discoveries(), 0);

  ASSERT_TRUE(Eventually(
      [] {
        auto handler = ozn::sha::CommunicationHandler::GetInstance();
        return handler && handler->client() && handler->client()->isOznRpcEnabled() && handler->client()->AppInitDone();
      },
      60s))
      << proxy_->out();
  constexpr int kReports = 20;
  for (int i = 1; i <= kReports; ++i) {
    talvor::ozn::sha::ShaReportMsg report;
    report.mutable_oid()->set_right(i);
    const std::string bytes = report.SerializeAsString();
    sendOZNShaMessage(bytes.data(), static_cast<int>(bytes.size()), "ShaReportMsg", "x");
  }
  ASSERT_TRUE(Eventually([&] { return health_.reports().size() >= kReports; }, 30s));
  std::this_thread::sleep_for(300ms);
  std::vector<uint64_t> expected;
  for (int i = 1; i <= kReports; ++i) expected.push_back(i);
  EXPECT_EQ(health_.reports(), expected) << "every report once, in order";
  EXPECT_EQ(health_.callers()[0], proxytest::kNode);

  // The managers' service on the same port answers hubs only.
  EXPECT_EQ(PushFromLocalProcess().code, ozn::rpc::Status::PERMISSION_DENIED);
  EXPECT_TRUE(proxy_->WaitForOutput("refusing MessagingConfigurationUpdated", 10s));
  EXPECT_EQ(proxy_->out().find("rogue"), std::string::npos);
}

}  // namespace
