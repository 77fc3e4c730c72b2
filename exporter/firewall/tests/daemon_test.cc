// hoststat-agent with the firewall vertical in place: the IPFIX
// configuration follows the store it was handed, the commands answer over
// the command socket, and one SIGTERM stops the firewall threads before the
// process ends with status 0 (the sanitizers' leak check included).
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "exporter/firewall/ipfix/config/tests/test_objects.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::exporter::fw {
namespace {

using namespace testobj;
using namespace std::chrono_literals;

// Points the agent at the test's store and keeps its configuration root and command socket inside
// the temporary directory. The port is picked anew for each call, so that it does not clash with
// one in use.
ozn::testing::ProcessOptions AgentOptions(const std::string& store, const ozn::testing::TempDir& dir) {
  ozn::testing::ProcessOptions options;
  options.env = {{"OZN_EXPORTER_STORE_ENDPOINT", store},
                 {"OZN_EXPORTER_AGENT_PORT", std::to_string(ozn::testing::FreeTcpPort())},
                 {"OZN_EXPORTER_CONFIG_ROOT", dir.path().string() + "/"},
                 {"OZN_EXPORTER_CLI_SOCKET", (dir.path() / "cli" / "common-exporter-cli").string()}};
  return options;
}

class FirewallDaemonTest : public ::testing::Test {
 protected:
  FirewallDaemonTest() : dir_("fwjoin-daemon"), store_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())) {
    provider_.RunAsync(1);
  }
  // Runs before the members are destroyed, so the provider's threads have stopped by the time
  // writer_ and then provider_ go away.
  ~FirewallDaemonTest() override { provider_.StopAndWait(); }

  void Write(const std::vector<const google::protobuf::Message*>& objects) {
    // The writer is made on the first call, which lets a test start the store server before
    // anything connects to it.
    if (!writer_) {
      writer_ = std::make_shared<velkdb::VelkDbClient>("central-controller", net::Endpoint(store_), provider_, nullptr,
                                                       true, true, false);
      writer_->StartAsync();
    }
    // The callback sets this local through a reference, possibly on a provider thread, hence the
    // atomic and the wait before returning.
    std::atomic<bool> done{false};
    writer_->Modify({velkdb::test::ModifyOf(objects, false)}, [&] { done = true; });
    ASSERT_TRUE(ozn::testing::Eventually([&] { return done.load(); }, 30s));
  }

  // Runs ovs-appctl against the socket path given in AgentOptions; the two must stay equal. A
  // failed run comes back as text starting with "failed: ", so searches in it miss and the reason
  // can be printed.
  std::string Ask(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"ovs-appctl", "-t", (dir_.path() / "cli" / "common-exporter-cli").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto run = ozn::testing::RunProcess(argv);
    return run.ok() ? run.out : "failed: " + run.Describe();
  }

  ozn::testing::TempDir dir_;
  const std::string store_;
  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<velkdb::VelkDbClient> writer_;
};

TEST_F(FirewallDaemonTest, FollowsTheStoreAnswersAndStopsItsThreads) {
  // The store has to be ready before the agent starts and before Write connects to it.
  velkdb::test::ServerProcess server((dir_.path() / "db").string(), {store_});
  ASSERT_TRUE(server.WaitReady()) << server.process().err();
  ozn::testing::Subprocess agent({OZN_HOSTSTAT_AGENT}, AgentOptions(store_, dir_));
  ASSERT_TRUE(agent.started()) << agent.error();

  v::LogSwitchConfigMsg ls = Switch(1);
  v::LogSwitchPortConfigMsg port = Port(1, 1, "fwjoin-vif");
  Write({&ls, &port});
  const std::string lswitch = UuidKeyText(Key(1, kSwitch));
  // Declared outside the lambda so that the last answer can be printed when the wait runs out.
  std::string lss;
  // The command socket settles for 5 s before it serves.
  EXPECT_TRUE(ozn::testing::Eventually(
      [&] {
        lss = Ask({"get/lss"});
        return lss.find(lswitch) != std::string::npos;
      },
      30s))
      << lss << agent.err();
  // Switch and port were written in one Modify, so the port is asked for without another wait.
  EXPECT_NE(Ask({"get/lsps"}).find("\"vif_uuid\":\"fwjoin-vif\""), std::string::npos);
  EXPECT_NE(Ask({"get/rulestats"}).find("not available"), std::string::npos) << "no firewall module here";
  EXPECT_NE(Ask({"get/profiles"}).find("{\"ipfix config profile\":[\"none\"]}"), std::string::npos);

  kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.Wait(30s)) << "one SIGTERM ends the daemon";
  // No terminating signal means that the agent handled SIGTERM and exited by itself; the exit
  // status is checked separately.
  EXPECT_EQ(agent.signal(), 0);
  EXPECT_EQ(agent.exit_code(), 0) << agent.err();
}

}  // namespace
}  // namespace ozn::exporter::fw
