// hoststat-agent started as the system starts it, with its local endpoints
// moved to free loopback ports: it waits for the store, runs without an
// agent to register with, and one SIGTERM ends it with status 0.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "store/service/tests/store_test_support.h"

namespace {

using namespace std::chrono_literals;

ozn::testing::ProcessOptions AgentOptions(const std::string& store, const ozn::testing::TempDir& dir) {
  ozn::testing::ProcessOptions options;
  options.env = {{"OZN_EXPORTER_STORE_ENDPOINT", store},
                 {"OZN_EXPORTER_AGENT_PORT", std::to_string(ozn::testing::FreeTcpPort())},
                 {"OZN_EXPORTER_CONFIG_ROOT", dir.path().string() + "/"},
                 {"OZN_EXPORTER_TEST_COUNTERS", (dir.path() / "counters").string()},
                 {"OZN_EXPORTER_CLI_SOCKET", (dir.path() / "cli" / "common-exporter-cli").string()}};
  return options;
}

TEST(HoststatAgent, WaitsForTheStoreThenStopsOnOneSigterm) {
  ozn::testing::TempDir dir("ozn-hoststat");
  const std::string store = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  ozn::testing::Subprocess agent({OZN_HOSTSTAT_AGENT}, AgentOptions(store, dir));
  ASSERT_TRUE(agent.started()) << agent.error();
  // No store yet: start-up waits for it.
  EXPECT_FALSE(agent.Wait(1500ms)) << "exit " << agent.exit_code() << " signal " << agent.signal();

  ozn::velkdb::test::ServerProcess server((dir.path() / "db").string(), {store});
  ASSERT_TRUE(server.WaitReady());
  // With the store up the manager runs; no agent listens, so the clients
  // keep trying to register and the daemon keeps running.
  EXPECT_FALSE(agent.Wait(6s)) << "the command socket settles for 5 s";
  kill(agent.pid(), SIGUSR1);
  kill(agent.pid(), SIGHUP);
  EXPECT_FALSE(agent.Wait(500ms)) << "SIGUSR1 and SIGHUP neither stop nor end it";

  // The command socket, through the unixctl client: owner and group only.
  const auto socket = dir.path() / "cli" / "common-exporter-cli";
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  auto listed = ozn::testing::RunProcess({"ovs-appctl", "-t", socket.string(), "list-commands"});
  EXPECT_TRUE(listed.ok()) << listed.Describe();
  EXPECT_NE(listed.out.find("list-commands"), std::string::npos) << listed.out;
  kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.Wait(30s)) << "one SIGTERM ends the daemon";
  EXPECT_EQ(agent.signal(), 0);
  EXPECT_EQ(agent.exit_code(), 0) << agent.err();
}

}  // namespace
