#include "exporter/aggsvc/agg_service_mgr.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace ozn::exporter {
namespace {

class NamedVertical : public Vertical {
 public:
  explicit NamedVertical(std::string name) : Vertical(std::move(name), false) {}
  const char* GetName() const override { return name.c_str(); }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override { ++registered; }
  int registered = 0;
};

std::shared_ptr<Vertical> Named(const std::string& name) { return std::make_shared<NamedVertical>(name); }

TEST(AggServiceMgr, InvalidVerticalListsAreRefused) {
  struct Case {
    const char* what;
    VerticalList list;
    const char* text;
  } cases[] = {
      {"empty", {}, "Empty vertical list"},
      {"null", {Named("A"), nullptr}, "Vertical object or vertical name is empty"},
      {"no name", {Named("")}, "Vertical object or vertical name is empty"},
      {"duplicate", {Named("A"), Named("B"), Named("A")}, "Duplicate entries in vertical list"},
  };
  for (const Case& c : cases) {
    try {
      AggServiceMgr mgr(c.list);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const VerticalInitException& e) {
      EXPECT_STREQ(e.what(), c.text) << c.what;
    }
  }
}

TEST(AggServiceMgr, ClientsInNameOrderEachRegisteredOnce) {
  auto b = std::make_shared<NamedVertical>("B");
  auto a = std::make_shared<NamedVertical>("A");
  AggServiceMgr mgr({b, a});
  ASSERT_EQ(mgr.clients().size(), 2u);
  EXPECT_EQ(mgr.clients().begin()->first, "A");
  EXPECT_EQ(a->registered, 1);
  EXPECT_EQ(b->registered, 1);
  mgr.StopAllAggClients();  // never opened: each close only warns
}

TEST(AggServiceMgr, ConfiguredLogLevel) {
  testing::TempDir root("ozn-exporter-config");
  AggServiceMgr::SetConfigRoot(root.path().string() + "/");
  struct Case {
    const char* config;  // null: no file
    int32_t level;
  } cases[] = {
      {"{\"logLevel\": 5}", 5},   {"{\"logLevel\": \"5\"}", 5}, {"{\"logLevel\": \"+3\"}", 3},
      {"{\"logLevel\": 9}", 9},   {"{\"logLevel\": \" 5\"}", -1}, {"{\"logLevel\": \"5.0\"}", -1},
      {"{\"logLevel\": \"\"}", -1}, {"{}", -1},                 {"not json", -1},
      {nullptr, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string daemon = "d" + std::to_string(n++);
    if (c.config != nullptr) {
      std::filesystem::create_directories(root.path() / daemon);
      testing::WriteFile(root.path() / daemon / "config.json", c.config);
    }
    EXPECT_EQ(AggServiceMgr::GetConfiguredLogLevel(daemon), c.level) << (c.config ? c.config : "no file");
  }
  EXPECT_EQ(AggServiceMgr::GetConfiguredLogLevel(""), -1);
  AggServiceMgr::SetConfigRoot("/etc/talvor/");
}

// One SIGTERM ends both the provider's run and the manager's wait; SIGHUP
// and SIGUSR1 before it neither stop nor pause it.
TEST(AggServiceMgr, OneSignalStopsTheDaemonAndHupReloads) {
  testing::TempDir root("ozn-exporter-run");
  AggServiceMgr::SetConfigRoot(root.path().string() + "/");
  std::filesystem::create_directories(root.path() / "hoststat-test");
  testing::WriteFile(root.path() / "hoststat-test" / "config.json", "{\"logLevel\": 5}");
  testing::ScopedLoggerLevel level(OZN_INFO);
  testing::LogCapture capture;
  ASSERT_EQ(AggServiceMgr::Init({Named("AggSvc-Signal")}), 0);
  EXPECT_EQ(AggServiceMgr::Init({Named("AggSvc-Other")}), 1);
  auto run = std::async(std::launch::async, [] { return AggServiceMgr::GetInstance()->Start("hoststat-test"); });
  ASSERT_TRUE(capture.WaitFor("AggSvc client[AggSvc-Signal] started"));
  kill(getpid(), SIGUSR1);
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(capture.WaitFor("Changing hoststat-test log level to debug"));
  EXPECT_EQ(Logger::logLevel.load(), OZN_DEBUG);
  kill(getpid(), SIGTERM);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  std::string text = capture.Stop();
  EXPECT_NE(text.find("AggSvc client[AggSvc-Signal] stopped"), std::string::npos);
  AggServiceMgr::SetConfigRoot("/etc/talvor/");
}

}  // namespace
}  // namespace ozn::exporter
