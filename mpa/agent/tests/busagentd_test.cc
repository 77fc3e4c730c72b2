// busagentd as a process: its command line, the version check against the
// issue file, and the waits between starts on a bad configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/logging/tests/syslog_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

ozn::testing::ProcessOptions Rooted(const ozn::testing::TempDir& root) {
  ozn::testing::ProcessOptions options;
  options.env = {{"OZN_MPA_ROOT", root.path().string()}};
  options.timeout = 20s;
  options.merge_stderr = true;
  return options;
}

TEST(Busagentd, CommandLineAndVersionCheck) {
  ozn::testing::TempDir root;
  auto version = ozn::testing::RunProcess({OZN_BUSAGENTD, "-v", "-x"}, Rooted(root));
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "MPA build: 0\n");
  auto usage = ozn::testing::RunProcess({OZN_BUSAGENTD, "-q"}, Rooted(root));
  EXPECT_EQ(usage.exit_code, 255);
  EXPECT_NE(usage.out.find("Usage: " + std::string(OZN_BUSAGENTD) + " [-c configFile -p ipcListenPort]"),
            std::string::npos);
  root.Write("etc/ozn_issue", "version: 3.0.0.1.0.77\n");
  auto mismatch = ozn::testing::RunProcess({OZN_BUSAGENTD, "-c", root.file("none.json")}, Rooted(root));
  EXPECT_EQ(mismatch.exit_code, 255) << mismatch.Describe();
}

// After the hand-over a start on a manager or transport node ends at once;
// on other nodes the checks are skipped (the version mismatch then ends it).
TEST(Busagentd, RetiredAgentExitsAtStart) {
  struct Case {
    const char* name;
    const char* nodeType;
    bool marker;
    const char* applianceInfo;
    int exit;
  };
  const Case cases[] = {
      {"decommissioned transport node", "ozn-qev", true, nullptr, 0},
      {"handed-over manager", "ozn-corlan", false, "<appliance-info/>", 0},
      {"unreadable hand-over file", "ozn-qev", false, "not xml", 255},
      {"other node", "something", true, "<appliance-info/>", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozn::testing::TempDir root;
    root.Write("etc/ozn_issue", std::string("version: 3.0.0.1.0.77\nnode-type: ") + c.nodeType + "\n");
    std::filesystem::create_directories(root / "etc/talvor/ozn-mpa");
    if (c.marker) root.Write("etc/talvor/ozn-mpa/.decom_state", "");
    if (c.applianceInfo) root.Write("etc/talvor/ozn/appliance-info.xml", c.applianceInfo);
    auto run = ozn::testing::RunProcess({OZN_BUSAGENTD, "-c", root.file("none.json")}, Rooted(root));
    EXPECT_EQ(run.exit_code, c.exit) << run.Describe();
    // A valid hand-over file found at start is recorded as the marker.
    if (c.applianceInfo && c.exit == 0) {
      EXPECT_TRUE(std::filesystem::exists(root / "etc/talvor/ozn-mpa/.decom_state"));
    }
  }
}

// The agent never stops retrying; `timeout` ends it after the first wait
// has begun.
TEST(Busagentd, BadConfigurationIsRetried) {
  ozn::testing::TempDir root;
  root.Write("etc/ozn_issue", "version: 3.0.0.0.0.1234\n");
  const std::string config = root.Write("mpaconfig.json", "{}");
  const auto run = ozn::testing::CaptureSyslogExec(
      {"timeout", "2", OZN_BUSAGENTD, "-c", config, "-p", "not-a-port"},
      {"PATH=/usr/bin:/bin", "OZN_MPA_ROOT=" + root.path().string(), "OZN_LOG_LEVEL=VERBOSE"});
  if (!run.supported) GTEST_SKIP() << "no private mount namespace";
  std::string lines;
  for (const auto& d : run.datagrams) lines += d.message + "\n";
  EXPECT_NE(lines.find("OZN build: 1234"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Using custom port not-a-port"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Unable to find MPA config paramater RmqBrokerCluster"), std::string::npos);
  EXPECT_NE(lines.find("Empty/Invalid MPA config file: " + config + ". Reason: Unable to find MPA config"),
            std::string::npos) << lines;
  EXPECT_NE(lines.find("Empty/Invalid MP cluster configuration in config file: " + config +
                       ". Ensure MPA is registered with OZN Manager. Retrying in 10 secs"),
            std::string::npos) << lines;
  // Still waiting to start again when `timeout` ended it.
  EXPECT_EQ(run.exit_status, 124) << lines;
}

}  // namespace
