// The health client end to end in its forwarding mode: a fake node proxy
// (information service and a forwarding peer that serves the managers'
// system-health service under the hub's id) and the library's C functions.
#include "mpa/channel/health/health_client.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/channel/tests/fake_hub.h"
#include "mpa/channel/tests/fake_node_proxy.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using namespace channel_testing;
using talvor::ozn::sha::ShaReportMpUnifiedMsg;
using talvor::ozn::sha::ShaReportMsg;
using testing::Eventually;

TEST(HealthClientConfig, LevelAndRefusals) {
  testing::TempDir dir("ozn-kelnop");
  struct Case {
    const char* what;
    const char* text;
    std::optional<int32_t> level;
  };
  const Case cases[] = {
      {"level given", "<config><log><level>6</level></log></config>", 6},
      {"level absent", "<config><!-- none --></config>", 4},
      {"no config element", "<other/>", std::nullopt},
      {"not XML", "<config>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("kelnop.xml", c.text);
    EXPECT_EQ(sha::ReadConfig(dir.file("kelnop.xml")), c.level);
  }
  EXPECT_EQ(sha::ReadConfig(dir.file("absent.xml")), std::nullopt);
}

TEST(HealthClient, ReportsReachTheMasterHubOnceTheListArrives) {
  HealthPeers peers({1});
  auto& info = peers.info;
  auto& hub = peers.hub;
  std::thread runner([&peers] { EXPECT_TRUE(sha::startClient(peers.settings)); });

  ASSERT_TRUE(Eventually([] { return sha::CommunicationHandler::GetInstance() &&
                                     sha::CommunicationHandler::GetInstance()->client(); }));
  auto client = sha::CommunicationHandler::GetInstance()->client();
  ASSERT_TRUE(Eventually([&] { return info.subscribed() > 0 && client->isConnectedToTnProxy(); }));
  info.Publish(Hubs({{0x1, true}}, 0x99));
  ASSERT_TRUE(Eventually([&] { return client->isOznRpcEnabled() && client->AppInitDone(); }));
  EXPECT_EQ(client->state(), MpaClient::Connected);

  ShaReportMsg report;
  *report.mutable_oid() = channel_testing::Uuid(3, 4);
  const std::string bytes = report.SerializeAsString();
  sendOZNShaMessage("\xff\xff\xff", 3, "broken", nullptr);
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&bytes] {
      for (int i = 0; i < 5; ++i) sendOZNShaMessage(bytes.data(), static_cast<int>(bytes.size()), "ShaReportMsg", "x");
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(Eventually([&] { return hub.reports().size() >= 10; }));
  std::this_thread::sleep_for(200ms);
  const auto reports = hub.reports();
  EXPECT_EQ(reports.size(), 10u) << "the payload that is no report is dropped";
  EXPECT_EQ(reports[0].objecttype(), "ShaReportMsg");
  EXPECT_EQ(reports[0].msg1().SerializeAsString(), bytes);
  EXPECT_EQ(hub.callers()[0], HubText(0x99)) << "the transport node's UUID names the caller";

  // The master moves to a hub the node proxy cannot reach yet: its stub
  // fails and is retried with back-off, and reports wait for it.
  info.Publish(Hubs({{0x1, false}, {0x2, true}}, 0x99));
  ASSERT_TRUE(Eventually([&] { return !client->AppInitDone(); }));
  sendOZNShaMessage(bytes.data(), static_cast<int>(bytes.size()), "ShaReportMsg", "x");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(client->AppInitDone());
  EXPECT_EQ(hub.reports().size(), 10u);
  // Once it is reachable the pending retry creates the stub and the
  // handshake completes again.
  peers.Serve({1, 2});
  ASSERT_TRUE(Eventually([&] { return client->AppInitDone(); }, 20s));
  sendOZNShaMessage(bytes.data(), static_cast<int>(bytes.size()), "ShaReportMsg", "x");
  ASSERT_TRUE(Eventually([&] { return hub.reports().size() == 11; }));

  destroyOZNShaClient();
  runner.join();  // destroy ended the provider's run
  sendOZNShaMessage(bytes.data(), static_cast<int>(bytes.size()), "ShaReportMsg", "x");
  TnProxyClientCommon::uninit();
  EXPECT_EQ(hub.reports().size(), 11u) << "nothing is sent after destroy";
}

}  // namespace
}  // namespace ozn

namespace ozn {
namespace {

// The outside health agent's way in: the library opened by path and its
// three functions looked up by name. Without a configuration file creation
// returns at once and the other two do nothing.
TEST(HealthClientLibrary, LoadsAndRefusesToStartWithoutConfiguration) {
  if (std::filesystem::exists("/etc/talvor/ozn/kelnop.xml")) {
    GTEST_SKIP() << "this host has a health client configuration; creation would run";
  }
  void* library = dlopen(OZN_HEALTH_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto create = reinterpret_cast<void (*)()>(dlsym(library, "createOZNShaClient"));
  auto send = reinterpret_cast<void (*)(const char*, int, const char*, const char*)>(dlsym(library, "sendOZNShaMessage"));
  auto destroy = reinterpret_cast<void (*)()>(dlsym(library, "destroyOZNShaClient"));
  ASSERT_TRUE(create && send && destroy);
  create();  // returns: nothing was started
  send("x", 1, "ShaReportMsg", nullptr);
  destroy();
  dlclose(library);
}

}  // namespace
}  // namespace ozn

namespace ozn {
namespace {

// The health agent's two threads: one creates the client (and stays in it
// until destroy), the other sends from the first moment on, while the
// client is still being made and while its hub list arrives, then
// destroys it. Run under ThreadSanitizer this is the check on the three
// functions' shared state; everywhere it checks that reports sent before
// the client is ready are dropped and the later ones all arrive.
TEST(HealthClientLibrary, CreateSendDestroyFromTwoThreads) {
  HealthPeers peers({1}, 3);
  auto& info = peers.info;
  auto& hub = peers.hub;

  talvor::ozn::sha::ShaReportMsg report;
  *report.mutable_oid() = channel_testing::Uuid(5, 6);
  const std::string bytes = report.SerializeAsString();
  auto send = [&bytes] { sendOZNShaMessage(bytes.data(), static_cast<int>(bytes.size()), "ShaReportMsg", nullptr); };

  std::atomic<bool> created{false};
  std::thread agent([&] {
    // createOZNShaClient with this test's settings in place of the host's.
    created = true;
    EXPECT_TRUE(sha::startClient(peers.settings));
  });
  while (!created) send();
  for (int i = 0; i < 50; ++i) send();
  ASSERT_TRUE(Eventually([&] { return info.subscribed() > 0; }));
  info.Publish(Hubs({{1, true}}, 0x99));
  ASSERT_TRUE(Eventually([] {
    auto handler = sha::CommunicationHandler::GetInstance();
    auto client = handler ? handler->client() : nullptr;
    return client && client->AppInitDone();
  }));
  const size_t before = hub.reports().size();
  for (int i = 0; i < 20; ++i) send();
  ASSERT_TRUE(Eventually([&] { return hub.reports().size() == before + 20; }));
  destroyOZNShaClient();
  send();
  agent.join();
  destroyOZNShaClient();  // a second destroy finds nothing to stop
  TnProxyClientCommon::uninit();
  EXPECT_EQ(hub.reports().size(), before + 20);
}

}  // namespace
}  // namespace ozn
