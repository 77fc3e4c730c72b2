// The hub connections against hubs that are real TLS peers (the test
// daemon on a free port presenting the hub's certificate).
#include "proxy/mpa/voz_connection_manager.h"

#include <mutex>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::mpa {
namespace {

using ::ozn::OznProxy::test::NoSignals;
using ::ozn::testing::CountOf;
using ::ozn::testing::Eventually;
using ::ozn::testing::Subprocess;
using namespace std::chrono_literals;

// The two differ in the last digits alone, so an event or log line names the right hub only if the
// whole uuid matches.
constexpr const char* kHub1 = "00000000-0000-0000-0000-000000000101";
constexpr const char* kHub2 = "00000000-0000-0000-0000-000000000102";

class VozConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_.RunAsync(2); }

  // The provider's threads stop before the manager is released, because the registered recorders
  // write into the fixture from them.
  void TearDown() override {
    provider_.StopAndWait();
    manager_.reset();
  }

  // Builds the manager from file paths, not certificate text, and registers one recorder for each
  // kind of event. An entry reads as kind, uuid and connection id, such as "up
  // 00000000-0000-0000-0000-000000000101 7".
  void Make(const std::string& key, const std::string& cert) {
    manager_ = std::make_shared<VozConnectionManager>(provider_, key, cert);
    // A factory for callbacks: the outer lambda fixes the kind, the inner one is what the manager
    // calls. The inner one keeps a pointer to a string literal, which stays valid after Make
    // returns.
    auto record = [this](const char* what) {
      return [this, what](const std::string& uuid, const net::Endpoint&, unsigned id) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::string(what) + " " + uuid + " " + std::to_string(id));
      };
    };
    manager_->RegisterConnectionUpCallback(record("up"), MPA_MODULE);
    manager_->RegisterConnectionDownCallback(record("down"), MPA_MODULE);
    manager_->RegisterConnectionFailedCallback(record("failed"), MPA_MODULE);
  }

  // Returns once the daemon reports ready. A timeout is recorded as a failure, but the process is
  // still returned. Resetting the pointer is how a test takes the hub away.
  std::unique_ptr<Subprocess> RunHub(const net::testing::TestCert& cert) {
    auto hub = std::make_unique<Subprocess>(std::vector<std::string>{
        OZN_TEST_HEALTH_DAEMON, "--tls", host_.cert_path, cert.cert_path, cert.key_path, endpoint_.url()});
    EXPECT_TRUE(hub->WaitForOutput("daemon: ready", 20s)) << hub->out() << hub->err();
    return hub;
  }

  // Describes a hub for the reload lists. A null cert clears the flag and leaves the certificate
  // text empty; an empty url means the fixture's own endpoint, where RunHub listens.
  VozInfo Hub(const std::string& uuid, const net::testing::TestCert* cert, const std::string& url = "") {
    const net::Endpoint at(url.empty() ? endpoint_.url() : url);
    return VozInfo(at, "127.0.0.1", "", {}, uuid, cert != nullptr, cert != nullptr ? cert->cert_pem : "");
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Compares the whole list, so a missing, extra or reordered event keeps it false until the 30 s
  // run out.
  bool Saw(const std::vector<std::string>& expected) {
    return Eventually([&] { return Events() == expected; }, 30s);
  }

  ::ozn::testing::TempDir dir_{"proxy-voz"};
  // Declaration order matters from here on: endpoint_ is built from port_, and the certificates
  // from certs_, which needs dir_. The event list and its mutex are destroyed before provider_, so
  // TearDown has to stop the provider first.
  const uint16_t port_ = ::ozn::testing::FreeTcpPort();
  const net::Endpoint endpoint_{"ssl://127.0.0.1:" + std::to_string(port_)};
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert hub_ = certs_.Make("hub", nullptr, -60, 3600);
  net::testing::TestCert other_ = certs_.Make("other", nullptr, -60, 3600);
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<VozConnectionManager> manager_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(VozConnectionManagerTest, KeepsThePinnedHubAndReportsItsFlaps) {
  Make(host_.key_path, host_.cert_path);
  auto hub = RunHub(hub_);
  manager_->VOZInfoReload({Hub(kHub1, &hub_)}, {});
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }, 30s));
  // The down names the id of the up before it.
  const std::string up = Events()[0];
  // The id is whatever follows the last space: "up <uuid> 7" gives "7".
  const std::string id = up.substr(up.rfind(' ') + 1);
  EXPECT_EQ(up, std::string("up ") + kHub1 + " " + id);
  hub.reset();
  ASSERT_TRUE(Saw({up, std::string("down ") + kHub1 + " " + id}));
  // The new hub takes the same port and certificate, and no reload is made, so the third event
  // shows the manager reconnecting by itself.
  hub = RunHub(hub_);
  ASSERT_TRUE(Eventually([&] { return Events().size() == 3; }, 30s));
  // A prefix test that leaves the id open, since the new connection need not carry the old one.
  EXPECT_EQ(Events()[2].rfind(std::string("up ") + kHub1, 0), 0u);

  // Once removed, the close of its connection is not reported.
  manager_->VOZInfoReload({}, {Hub(kHub1, &hub_)});
  // An event that must not come cannot be waited for, so the test allows it one second and then
  // counts again.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(VozConnectionManagerTest, AHubPresentingAnotherCertificateIsNeverUp) {
  Make(host_.key_path, host_.cert_path);
  auto hub = RunHub(other_);
  ::ozn::testing::LogCapture log;
  manager_->VOZInfoReload({Hub(kHub1, &hub_)}, {});
  // Shows that the pinned certificate was taken in, so the empty event list below means a refused
  // peer and not a reload that did nothing.
  EXPECT_TRUE(log.WaitFor("added cert for"));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(Events().empty());
}

// All cases run against one manager, and no hub is started. What one case leaves behind is seen by
// the next, so their order matters: the third relies on the context the first one made and
// therefore expects no new "added cert for".
TEST_F(VozConnectionManagerTest, ReloadLists) {
  Make(host_.key_path, host_.cert_path);
  struct Case {
    const char* name;
    std::vector<VozInfo> added, removed;
    std::vector<const char*> lines;
    std::vector<const char*> absent;
  };
  // A second port keeps these entries apart from kHub1's endpoint, so one case does not hit the
  // other's connection.
  const std::string elsewhere = "ssl://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  const std::vector<Case> cases = {
      {"twice among the added",
       {Hub(kHub1, &hub_), Hub(kHub1, &hub_)},
       {},
       {"already added", "Pending request for endpoint"},
       {}},
      {"one endpoint added and removed",
       {Hub(kHub2, &hub_, elsewhere)},
       {Hub(kHub2, &hub_, elsewhere)},
       {"MPA1051", "removed from connections_ map", "not found to be connected"},
       {}},
      {"a hub with its context named on both lists",
       {Hub(kHub1, &hub_)},
       {Hub(kHub1, &hub_), Hub(kHub1, &hub_)},
       {"added to remove set", "found in remove set", "duplicate endpoint", "removed from connections_ map",
        "MPA1044"},
       {"added cert for"}},
      {"unknown hub removed", {}, {Hub(kHub2, nullptr, elsewhere)}, {"MPA1051", "MPA1044"}, {}},
      {"an unparsed certificate",
       {VozInfo(net::Endpoint(elsewhere), "127.0.0.1", "", {}, kHub2, true, "garbage")},
       {},
       {"Caught exception in building proxy SSL context"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::ozn::testing::LogCapture log;
    manager_->VOZInfoReload(c.added, c.removed);
    // Each case has its own capture, stopped before the checks, so a line from an earlier case
    // cannot satisfy a later one.
    const std::string text = log.Stop();
    for (const char* line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    for (const char* line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line;
  }
}

TEST_F(VozConnectionManagerTest, WithoutHostFilesNoContextIsBuiltButTheConnectionIsAsked) {
  ::ozn::testing::LogCapture log;
  // The capture is already running here, so lines logged during construction are counted too.
  Make("", host_.cert_path);
  // Registered under another module, beside the recorder Make added for MPA_MODULE.
  manager_->RegisterConnectionFailedCallback([](const std::string&, const net::Endpoint&, unsigned) {}, PROXY_MODULE);
  manager_->VOZInfoReload({Hub(kHub1, &hub_)}, {});
  const std::string text = log.Stop();
  EXPECT_EQ(CountOf(text, "MPA1049"), 1u);
  EXPECT_EQ(CountOf(text, "MPA1047"), 1u);
  EXPECT_EQ(CountOf(text, "Request connection to a new endpoint"), 1u);
  EXPECT_FALSE(manager_->IsConnectedToVur());
  // With no controller known, the uuid reads as an empty string.
  EXPECT_EQ(manager_->GetVersionMastershipClientMasterVURUuid(), "");
}

}  // namespace
}  // namespace ozn::mpa
