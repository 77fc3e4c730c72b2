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
#include "talvor/ozn/sha/sha.rpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;
namespace proxytest = ozn::OznProxy::test;
using ozn::testing::Eventually;
using ozn::testing::Subprocess;
using ozn::testing::WriteFile;

constexpr const char* kHub = "00000000-0000-0000-0000-0000000000a1";
constexpr const char* kGateway = "ozn-skygate";

// The managers' system-health receiver behind the hub.
class HealthReceiver : public talvor::ozn::sha::ShaMpService::Service {
 public:
  void RpcMsgHandler(ozn::rpc::CallContext*, const messaging::GenericUnifiedMsg&,
                     const boost::intrusive_ptr<ozn::rpc::CallHandle<messaging::GenericUnifiedMsg>>& handle) override {
    handle->writer()->Last(messaging::GenericUnifiedMsg());
  }
  void MsgHandler(ozn::rpc::CallContext* context, const messaging::GenericUnifiedMsg& request,
                  const boost::intrusive_ptr<ozn::rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override {
    talvor::ozn::sha::ShaReportMpUnifiedMsg report;
    report.ParseFromString(request.msg());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(report.msg1().oid().right());
      callers_.push_back(context->server_context.client_id);
    }
    handle->writer()->Last(talvor::ozn::VoidMsg());
  }
  std::vector<uint64_t> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::string> callers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callers_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint64_t> reports_;
  std::vector<std::string> callers_;
};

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

  // nodeproxyd on a gateway node whose /etc holds the node's identity.
  void StartProxy() {
    const std::string etc = dir_.file("etc");
    std::filesystem::create_directories(etc + "/up/talvor/ozn");
    std::filesystem::create_directories(etc + "/work");
    std::filesystem::create_directories(dir_.file("run"));
    WriteFile(etc + "/up/ozn_issue", std::string("node-type: ") + kGateway + "\n");
    WriteFile(etc + "/up/talvor/ozn/host-cfg.xml", std::string("<config><uuid>") + proxytest::kNode + "</uuid></config>");
    const std::string info = dir_.file("controller-info.xml");
    WriteFile(info, proxytest::ControllerInfo({{proxytest::kA, "127.0.0.1", "", true, host_.cert_pem}}, proxytest::kNode));
    const std::string config = dir_.file("nodeproxyd.xml");
    WriteFile(config, proxytest::ProxyConfig("<configFile>" + info + "</configFile><hostPrivateKeyFile>" +
                                                 host_.key_path + "</hostPrivateKeyFile><hostCertificateFile>" +
                                                 host_.cert_path + "</hostCertificateFile>",
                                             "<local>tcp://127.0.0.1:4097</local><tcpForwarding/>", "<level>4</level>"));
    proxy_ = std::make_unique<Subprocess>(ns_->Exec(
        {"unshare", "--mount", "sh", "-c",
         "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1\"/up,workdir=\"$1\"/work /etc && "
         "mount --bind \"$2\" /run && exec \"$3\" -c \"$4\" -m \"$5\"",
         "sh", etc, dir_.file("run"), OZN_NODEPROXYD, config, hubs_}));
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

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::testing::TempDir dir_{"mpa-handover"};
  ozn::net::testing::CertFactory certs_{dir_};
  ozn::net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  ozn::net::testing::TestCert hub_cert_ = certs_.Make("hub", nullptr, -60, 3600);
  proxytest::Managers managers_;
  HealthReceiver health_;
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
}

}  // namespace
