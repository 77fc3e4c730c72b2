// The channel across processes: hxkhost runs the modules from host.yaml and
// the test, as the agent, opens a session over the host's hxklink socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "kcp_agent.h"

namespace ozn::kcp::testing {
namespace {

TEST(KcpProcessTest, SessionOpenAndStatusFromAnotherProcess) {
  ozn::testing::TempDir dir("kcp-process");
  const std::string root = dir.file("hxk");
  ozn::testing::WriteFile(dir.file("host.yaml"),
                          "name: host-1\nroot: " + root +
                              "\npcpus: 4\nmachineMemory: 32G\n"
                              "modulePath: [" HXK_MODULE_DIR "]\n"
                              "netstacks: [corvane]\n"
                              "portsets:\n  - name: vs0\n    gnsId: gns-0\n"
                              "    ports: [{name: vm1.eth0, zvPort: zv-1, mac: \"02:00:00:00:20:01\"}]\n"
                              "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-swsec, oznt-kcp]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();

  setenv("HXK_ROOT", root.c_str(), 1);
  {
    Channel agent(KCP_CHANNEL_NAME);
    ASSERT_TRUE(agent.connected()) << host.err();
    std::vector<Decoded> sync = agent.OpenSession(0x01020304, 4096);
    ASSERT_GE(sync.size(), 2u) << host.err();
    EXPECT_EQ(sync.front().ctl, KCP_SESSION_OPEN_ACK);
    EXPECT_EQ(sync.front().sessionId, 0x01020304u);
    EXPECT_EQ(sync.back().ctl, KCP_SESSION_FULL_SYNC_END);
    EXPECT_EQ(agent.DpStatus(), 0);
    // Below one VIF report: refused, out of sync until a usable session.
    ASSERT_TRUE(agent.Send(SessionOpen(9, 220)));
    EXPECT_EQ(agent.DpStatus(), 1);
    EXPECT_FALSE(agent.OpenSession(10, 4096).empty());
    EXPECT_EQ(agent.DpStatus(), 0);
  }
  unsetenv("HXK_ROOT");

  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
  EXPECT_NE(host.err().find("Module oznt-kcp unloaded"), std::string::npos) << host.err();
  // The host destroys its switch before the unload, and without the switch
  // module no deactivate event tells: the unload still frees its record.
  EXPECT_EQ(host.err().find("LEAK:"), std::string::npos) << host.err();
}

}  // namespace
}  // namespace ozn::kcp::testing
