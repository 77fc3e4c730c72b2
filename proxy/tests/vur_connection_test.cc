// The controller connection against controllers that are real TLS peers
// (the test daemon on the controller port), pinned to their certificates.
#include "proxy/vur_connection.h"

#include <csignal>
#include <mutex>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/config_manager.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/library_log_level.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::OznProxy::test {
namespace {

using ::ozn::testing::Eventually;
using ::ozn::testing::Subprocess;
using ::ozn::testing::WriteFile;
using namespace std::chrono_literals;


class VurConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.RunAsync(2);
    WriteFile(dir_.file("proxy.xml"),
              ProxyConfig("<configFile>" + info_ + "</configFile><hostPrivateKeyFile>" + host_.key_path +
                          "</hostPrivateKeyFile><hostCertificateFile>" + host_.cert_path +
                          "</hostCertificateFile>"));
    ASSERT_TRUE(config_->LoadProxyConfig(dir_.file("proxy.xml")));
    config_->RegisterProvider(&provider_);
  }

  void TearDown() override {
    if (connection_) connection_->Stop();
    provider_.StopAndWait();
    connection_.reset();
  }

  // A controller on `address` presenting `cert`, trusting the host.
  std::unique_ptr<Subprocess> RunController(const std::string& address, const net::testing::TestCert& cert) {
    auto controller = std::make_unique<Subprocess>(std::vector<std::string>{
        OZN_TEST_HEALTH_DAEMON, "--tls", host_.cert_path, cert.cert_path, cert.key_path,
        "ssl://" + address + ":" + std::to_string(port_)});
    EXPECT_TRUE(controller->WaitForOutput("daemon: ready", 20s)) << controller->out() << controller->err();
    return controller;
  }

  void Start(const std::vector<Controller>& controllers, const std::string& tn = kNode) {
    WriteFile(info_, ControllerInfo(controllers, tn));
    ASSERT_TRUE(config_->LoadControllerInfo(""));
    ASSERT_TRUE(config_->BuildClientSecurityContexts());
    connection_ = std::make_shared<VurConnection>(provider_.rpc(), config_);
    auto record = [this](std::vector<std::string>& into) {
      return [this, &into](const std::string& uuid, const net::Endpoint& endpoint, unsigned) {
        std::lock_guard<std::mutex> lock(mutex_);
        into.push_back(uuid + " " + endpoint.url());
      };
    };
    connection_->RegisterConnectionUpCallback(record(ups_), mpa::PROXY_MODULE);
    connection_->RegisterConnectionDownCallback(record(downs_), mpa::PROXY_MODULE);
    connection_->RegisterSetTnUuidCallback([this](const std::string& tn) {
      std::lock_guard<std::mutex> lock(mutex_);
      tns_.push_back(tn);
    });
    connection_->Start();
  }

  size_t Count(const std::vector<std::string>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    return events.size();
  }

  ::ozn::testing::TempDir dir_{"proxy-vur"};
  const std::string info_ = dir_.file("controller-info.xml");
  const uint16_t port_ = ::ozn::testing::FreeTcpPort();
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert vurA_ = certs_.Make("vur-a", nullptr, -60, 3600);
  net::testing::TestCert vurB_ = certs_.Make("vur-b", nullptr, -60, 3600);
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<ConfigManager> config_ = std::make_shared<ConfigManager>(port_);
  std::shared_ptr<VurConnection> connection_;
  std::mutex mutex_;
  std::vector<std::string> ups_, downs_, tns_;
};

TEST_F(VurConnectionTest, ConnectsToThePinnedControllerAndFollowsItsFlaps) {
  auto controller = RunController("127.0.0.1", vurA_);
  Start({{kA, "127.0.0.1", "", true, vurA_.cert_pem}});
  ASSERT_TRUE(Eventually([&] { return connection_->IsConnectedToVur(); }, 20s));
  EXPECT_EQ(Count(ups_), 1u);
  std::string uuid;
  net::Endpoint endpoint;
  connection_->GetVurInfo(uuid, endpoint);
  EXPECT_EQ(uuid, kA);
  EXPECT_EQ(endpoint.url(), "ssl://127.0.0.1:" + std::to_string(port_));
  {
    ::ozn::testing::LogCapture log;
    connection_->Connect(kA);
    EXPECT_NE(log.Text().find("VurConnection: Already in state CONNECTED for " + std::string(kA)), std::string::npos);
  }

  // The controller goes away and comes back: the same keeper reconnects.
  controller->Kill(SIGKILL);
  ASSERT_TRUE(controller->Wait(10s));
  ASSERT_TRUE(Eventually([&] { return Count(downs_) == 1; }, 20s));
  EXPECT_FALSE(connection_->IsConnectedToVur());
  EXPECT_EQ(connection_->GetVersionMastershipClientMasterVURUuid(), kA);
  controller = RunController("127.0.0.1", vurA_);
  EXPECT_TRUE(Eventually([&] { return Count(ups_) == 2 && connection_->IsConnectedToVur(); }, 20s));
}

TEST_F(VurConnectionTest, AControllerWithAnotherCertificateIsNeverUp) {
  // B presents A's certificate where B's is pinned.
  auto impostor = RunController("127.0.0.1", vurA_);
  Start({{kB, "127.0.0.1", "", true, vurB_.cert_pem}});
  EXPECT_FALSE(Eventually([&] { return Count(ups_) > 0; }, 4s));
  EXPECT_EQ(connection_->GetVersionMastershipClientConnectionState(), mpa::CONNECTING);
}

TEST_F(VurConnectionTest, AnExpiredPinnedCertificatePassesWithAWarning) {
  const auto expired = certs_.Make("vur-expired", nullptr, -7200, -3600);
  auto controller = RunController("127.0.0.1", expired);
  ::ozn::testing::LogCapture log(OZN_INFO);
  ::ozn::testing::ScopedLevel net(net::library_log_level, OZN_INFO);
  Start({{kA, "127.0.0.1", "", true, expired.cert_pem}});
  ASSERT_TRUE(Eventually([&] { return connection_->IsConnectedToVur(); }, 20s));
  EXPECT_NE(log.Text().find("Certificate validation failed, overriding with policy"), std::string::npos);
}

TEST_F(VurConnectionTest, ReloadSwapsTheTransportNodeAndDropsTheConnectionWithIt) {
  auto controller = RunController("127.0.0.1", vurA_);
  Start({{kA, "127.0.0.1", "", true, vurA_.cert_pem}});
  ASSERT_TRUE(Eventually([&] { return connection_->IsConnectedToVur(); }, 20s));
  {
    ::ozn::testing::LogCapture log;
    connection_->ControllerInfoReload();
    EXPECT_NE(log.Text().find("Master VUR node info has no change."), std::string::npos);
  }

  WriteFile(info_, ControllerInfo({{kA, "127.0.0.1", "", true, vurA_.cert_pem}}, kOtherNode));
  ASSERT_TRUE(config_->LoadControllerInfo(""));
  connection_->ControllerInfoReload();
  EXPECT_EQ(tns_, std::vector<std::string>{kOtherNode});
  ASSERT_TRUE(Eventually([&] { return connection_->IsConnectedToVur(); }, 20s)) << "reconnected after the swap";

  WriteFile(info_, ControllerInfo({{kA, "127.0.0.1", "", true, vurA_.cert_pem}}));
  ASSERT_TRUE(config_->LoadControllerInfo(""));
  connection_->ControllerInfoReload();
  EXPECT_EQ(connection_->GetVersionMastershipClientConnectionState(), mpa::NOT_CONNECTED);
  EXPECT_FALSE(Eventually([&] { return connection_->IsConnectedToVur(); }, 2s)) << "no node, no controller";
}

}  // namespace
}  // namespace ozn::OznProxy::test
