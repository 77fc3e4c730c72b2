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
  // The configuration is loaded from a file that names the host's key files, and only then gets
  // the provider. Each test writes the controller list later, through Start.
  void SetUp() override {
    provider_.RunAsync(2);
    WriteFile(dir_.file("proxy.xml"), ProxyConfig(HostKeys(info_, host_)));
    ASSERT_TRUE(config_->LoadProxyConfig(dir_.file("proxy.xml")));
    config_->RegisterProvider(&provider_);
  }

  // Stop comes while the provider's threads still run, and the connection is released after they
  // have ended. The pointer is null if a test failed before Start created it.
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
    // A controller that is not ready in 20 s fails the test here, with its output, but the process
    // is still returned.
    EXPECT_TRUE(controller->WaitForOutput("daemon: ready", 20s)) << controller->out() << controller->err();
    return controller;
  }

  // Goes through the steps in the order they depend on each other: the list is written and loaded,
  // the security contexts are built from it, and the connection is created on that configuration.
  // The callbacks are registered before Start, so the first up cannot be missed.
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

  // The vectors grow on the provider's threads, so their size is read under the same mutex the
  // recorders take.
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
  // The list gives just the address; the scheme and the port come from the configuration.
  EXPECT_EQ(endpoint.url(), "ssl://127.0.0.1:" + std::to_string(port_));
  {
    ::ozn::testing::LogCapture log;
    // Connecting to a controller that is already connected leaves the connection alone and logs
    // its state.
    connection_->Connect(kA);
    EXPECT_NE(log.Text().find("VurConnection: Already in state CONNECTED for " + std::string(kA)), std::string::npos);
  }

  // The controller goes away and comes back: the same keeper reconnects.
  controller->Kill(SIGKILL);
  // The old process must be gone before a new one can listen on the same port.
  ASSERT_TRUE(controller->Wait(10s));
  ASSERT_TRUE(Eventually([&] { return Count(downs_) == 1; }, 20s));
  EXPECT_FALSE(connection_->IsConnectedToVur());
  // Losing the connection does not clear the master: its uuid still names the controller that is
  // being retried.
  EXPECT_EQ(connection_->GetVersionMastershipClientMasterVURUuid(), kA);
  controller = RunController("127.0.0.1", vurA_);
  EXPECT_TRUE(Eventually([&] { return Count(ups_) == 2 && connection_->IsConnectedToVur(); }, 20s));
}

TEST_F(VurConnectionTest, AControllerWithAnotherCertificateIsNeverUp) {
  // B presents A's certificate where B's is pinned.
  auto impostor = RunController("127.0.0.1", vurA_);
  Start({{kB, "127.0.0.1", "", true, vurB_.cert_pem}});
  // Used for its negative: it ends early if an up arrives, and returns false after 4 s without
  // one.
  EXPECT_FALSE(Eventually([&] { return Count(ups_) > 0; }, 4s));
  // The refused controller is still being tried, not given up.
  EXPECT_EQ(connection_->GetVersionMastershipClientConnectionState(), mpa::CONNECTING);
}

TEST_F(VurConnectionTest, AnExpiredPinnedCertificatePassesWithAWarning) {
  // The validity window lies wholly in the past. The same certificate is both presented and
  // pinned, so expiry is the sole difference from the ordinary case.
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
    // The file has not changed since Start, so this reload must leave the connection as it is.
    connection_->ControllerInfoReload();
    EXPECT_NE(log.Text().find("Master VUR node info has no change."), std::string::npos);
  }

  // The controller entry stays the same and just the transport node changes, which is enough to
  // make the reload act.
  WriteFile(info_, ControllerInfo({{kA, "127.0.0.1", "", true, vurA_.cert_pem}}, kOtherNode));
  ASSERT_TRUE(config_->LoadControllerInfo(""));
  connection_->ControllerInfoReload();
  // A single entry also shows that neither Start nor the reload without a change called this
  // callback.
  EXPECT_EQ(tns_, std::vector<std::string>{kOtherNode});
  ASSERT_TRUE(Eventually([&] { return connection_->IsConnectedToVur(); }, 20s)) << "reconnected after the swap";

  // Without the node argument, the list names a controller but no transport node.
  WriteFile(info_, ControllerInfo({{kA, "127.0.0.1", "", true, vurA_.cert_pem}}));
  ASSERT_TRUE(config_->LoadControllerInfo(""));
  connection_->ControllerInfoReload();
  // Checked without waiting: the connection is already dropped when the reload returns.
  EXPECT_EQ(connection_->GetVersionMastershipClientConnectionState(), mpa::NOT_CONNECTED);
  EXPECT_FALSE(Eventually([&] { return connection_->IsConnectedToVur(); }, 2s)) << "no node, no controller";
}

// Walks one connection through a series of lists. The ups are counted over the whole test: A gives
// 1, adding B keeps A and stays at 1, removing A moves to B for 2, the empty list adds none, and
// B's return makes 3.
TEST_F(VurConnectionTest, ReloadsAndMaintenanceModeMoveTheConnection) {
  auto a = RunController("127.0.0.1", vurA_);
  auto b = RunController("127.0.0.2", vurB_);
  // Both daemons run throughout, so which one is connected depends on the list alone.
  const Controller entryA{kA, "127.0.0.1", "", true, vurA_.cert_pem};
  const Controller entryB{kB, "127.0.0.2", "", true, vurB_.cert_pem};
  Start({entryA});
  ASSERT_TRUE(Eventually([&] { return Count(ups_) == 1; }, 20s));
  // A connection the proxy drops itself is torn down without a down event.
  const struct {
    const char* name;
    std::vector<Controller> controllers;
    size_t ups;
    const char* connected;  // nullptr: none
  } steps[] = {
      {"another controller added", {entryA, entryB}, 1, kA},
      {"the connected one removed", {entryB}, 2, kB},
      {"the list emptied", {}, 2, nullptr},
      {"a controller back", {entryB}, 3, kB},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    WriteFile(info_, ControllerInfo(step.controllers, kNode));
    ASSERT_TRUE(config_->LoadControllerInfo(""));
    // As a reload does: the new controllers' contexts, then the list.
    config_->ConfigReplay(true);
    // Both halves are needed: the emptied list leaves the count at 2, so only the connection state
    // shows that B was dropped.
    ASSERT_TRUE(Eventually(
        [&] { return Count(ups_) == step.ups && connection_->IsConnectedToVur() == (step.connected != nullptr); },
        20s))
        << Count(ups_) << " up";
    // Holds after each step, including those in which the proxy leaves a controller.
    EXPECT_EQ(Count(downs_), 0u);
    if (step.connected != nullptr) {
      EXPECT_EQ(connection_->GetVersionMastershipClientMasterVURUuid(), step.connected);
    }
  }

  // Maintenance mode drops the controller until it ends.
  ASSERT_TRUE(config_->SetMaintenanceMode(true));
  ASSERT_TRUE(Eventually([&] { return !connection_->IsConnectedToVur(); }, 20s));
  // The count catches a short reconnect that falls between two polls of the connection state.
  EXPECT_FALSE(Eventually([&] { return connection_->IsConnectedToVur() || Count(ups_) > 3; }, 2s));
  ASSERT_TRUE(config_->SetMaintenanceMode(false));
  // The end of maintenance mode brings the fourth up without another reload.
  EXPECT_TRUE(Eventually([&] { return Count(ups_) == 4 && connection_->IsConnectedToVur(); }, 20s));
}

// A controller that never answers is tried 1, 2, 4, 8, 16 and 30 s apart,
// then the next one is taken.
TEST_F(VurConnectionTest, AfterTheRetrySeriesTheNextControllerIsTaken) {
  ::ozn::testing::LogCapture log(OZN_INFO);
  // No controller is running yet, so whichever is picked first fails its first attempt.
  Start({{kA, "127.0.0.1", "", true, vurA_.cert_pem}, {kB, "127.0.0.2", "", true, vurB_.cert_pem}});
  // The list is taken in a random order: the one tried first stays silent,
  // the other answers.
  const std::string tail = ":" + std::to_string(port_) + "] scheduling connection attempt in ";
  // The first 1000 ms line shows which address was picked. The other controller is started only
  // then, so the picked one stays silent for the whole series.
  ASSERT_TRUE(log.WaitFor(tail + "1000 ms", 1, 10s));
  const bool aFirst = log.Text().find("ssl://127.0.0.1" + tail + "1000 ms") != std::string::npos;
  auto other = aFirst ? RunController("127.0.0.2", vurB_) : RunController("127.0.0.1", vurA_);
  // The delays add up to 1 + 2 + 4 + 8 + 16 + 30 = 61 s, which leaves 19 s of the limit for the
  // attempts themselves and the switch.
  ASSERT_TRUE(Eventually([&] { return Count(ups_) == 1; }, 80s));
  EXPECT_EQ(connection_->GetVersionMastershipClientMasterVURUuid(), aFirst ? kB : kA);
  const std::string text = log.Stop();
  const std::string silent = std::string("ssl://") + (aFirst ? "127.0.0.1" : "127.0.0.2") + tail;
  size_t at = 0;
  for (const char* delay : {"1000 ms", "2000 ms", "4000 ms", "8000 ms", "16000 ms", "30000 ms"}) {
    // Each search starts where the last match was, so the delays have to appear in rising order.
    at = text.find(silent + delay, at);
    ASSERT_NE(at, std::string::npos) << delay;
  }
  // Exactly six lines: after the 30 s delay the silent controller is not scheduled again.
  EXPECT_EQ(::ozn::testing::CountOf(text, silent), 6u);
}

}  // namespace
}  // namespace ozn::OznProxy::test
