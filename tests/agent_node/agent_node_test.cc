// realizerd as a process in a network namespace of the test, between a
// store-server there and a port-control module: the real one in hxkhost, or
// a test peer of its channel in this process. What a module reports or a
// controller writes must never end the agent. Root only, else skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agents/config/statecache/types.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/tests/kcp_peer.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "platform/hxktest/admin_client.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "tests/l2_road/controller.h"

namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using CfgAgent::testing::Bytes;
using CfgAgent::testing::KcpPeer;
using ozn::testing::CountOf;
using ozn::testing::Eventually;
using ozn::testing::Subprocess;

const char* const kAgentConfig =
    "<config><cfgAgent><apps>\n"
    "  <app><name>config</name><enabled>true</enabled>"
    "<config><hxklink><path>kcp_hxklink</path></hxklink></config></app>\n"
    "</apps></cfgAgent></config>\n";

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PortText(uint64_t n) { return CfgAgent::UuidMsgToString(l2road::Id(n)); }

class AgentNodeTest : public ::testing::Test {
 protected:
  AgentNodeTest() : dir_("agent-node"), root_(dir_.file("hxk")), provider_(NoSignals()) {}

  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("agentnode", &why);
    if (!ns_) GTEST_SKIP() << "needs network namespaces: " << why;
    ns_->Ip({"link", "set", "lo", "up"});
    ::setenv("HXK_ROOT", root_.c_str(), 1);
    provider_.RunAsync(2);
  }
  void TearDown() override {
    controller_.reset();
    if (ns_) provider_.StopAndWait();
    for (auto* p : {&agent_, &host_, &store_}) {
      if (*p && (*p)->running()) {
        (*p)->Kill(SIGKILL);
        (*p)->Wait(30s);
      }
    }
    peer_.reset();
    ::unsetenv("HXK_ROOT");
  }

  // The store in the namespace on the agent's default endpoint, and the
  // controller's client of it over its Unix socket.
  void StartStore() {
    const std::string socket = dir_.file("store.sock"), log = dir_.file("store.log");
    store_ = std::make_unique<Subprocess>(ns_->Exec(
        {"sh", "-c", "exec \"$0\" \"$1\" \"$2\" \"$3\" \"$4\" >\"$5\" 2>&1", OZN_STORE_SERVER,
         std::string("--schema=") + OZN_VELKDB_SCHEMA_SET, "--database=" + dir_.file("db"),
         "--listen=tcp://127.0.0.1:2480", "--listen=unix://" + socket, log}));
    ASSERT_TRUE(Eventually([&] { return Read(log).find("store-server: serving on") != std::string::npos; }, 60s))
        << Read(log);
    controller_ = std::make_shared<ozn::velkdb::VelkDbClient>(
        "central-controller", ozn::net::Endpoint("unix://" + socket), provider_, nullptr, true, true, false);
    controller_->StartAsync();
  }
  // hxkhost with the port-control module, port state tracking still off.
  void StartHost(const std::string& ports) {
    const std::string file = dir_.file("host.yaml");
    ozn::testing::WriteFile(file, "name: host-1\nroot: " + root_ +
                                      "\npcpus: 4\nmachineMemory: 32G\n"
                                      "modulePath: [" HXK_MODULE_DIR "]\n"
                                      "netstacks: [{name: corvane, netns: \"\"}]\n"
                                      "portsets:\n  - name: vs0\n    gnsId: hs0\n"
                                      "    ports: [" +
                                      ports +
                                      "]\n"
                                      "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-swsec, oznt-kcp]\n");
    host_ = std::make_unique<Subprocess>(std::vector<std::string>{HXKHOST_PATH, "--config", file});
    ASSERT_TRUE(host_->WaitForOutput("hxkhost ready", 60s)) << host_->err();
  }
  std::string Ask(const std::string& request) {
    hxk::test::AdminClient admin(root_ + "/host.sock");
    if (!admin.connected()) return "<no admin socket>";
    admin.SetTimeout(30s);
    return admin.Ask(request);
  }
  // realizerd with the configuration app only, its /run a folder of its own.
  void StartAgent() {
    const std::string config = dir_.file("realizerd.xml");
    ozn::testing::WriteFile(config, kAgentConfig);
    std::filesystem::create_directories(dir_.file("run"));
    agent_ = std::make_unique<Subprocess>(ns_->Exec(
        {"unshare", "--mount", "sh", "-c",
         "mount --bind \"$1\" /run && HXK_ROOT=\"$2\" exec \"$3\" -c \"$4\" >\"$5\" 2>&1", "sh", dir_.file("run"),
         root_, REALIZERD_PATH, config, AgentLogPath()}));
    ASSERT_TRUE(Eventually([&] { return AgentLog().find("MsgDispatcher: start") != std::string::npos; }, 60s))
        << AgentLog();
  }
  // SIGTERM ends the agent with status 0.
  void StopAgent() {
    agent_->Kill(SIGTERM);
    ASSERT_TRUE(agent_->Wait(60s)) << "realizerd did not end on SIGTERM";
    EXPECT_EQ(agent_->signal(), 0);
    EXPECT_EQ(agent_->exit_code(), 0) << AgentLog().substr(AgentLog().size() > 4000 ? AgentLog().size() - 4000 : 0);
  }
  std::string AgentLogPath() const { return dir_.file("realizerd.log"); }
  std::string AgentLog() const { return Read(AgentLogPath()); }

  // The VIF's runtime state in the store, once it holds `macs` addresses.
  bool VifStateHas(const std::string& vif, int macs) {
    return Eventually(
        [&] {
          v::VifStateMsg key, state;
          key.set_id(vif);
          return l2road::ReadObject(*controller_, v::VIF_STATE, key, &state) && state.vif_mac_size() == macs;
        },
        60s);
  }

  ozn::testing::TempDir dir_;
  const std::string root_;
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::AsioOznProvider provider_;
  std::unique_ptr<Subprocess> store_, host_, agent_;
  std::unique_ptr<KcpPeer> peer_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
};

const Bytes kMac1 = {2, 0, 0, 0, 0x30, 1}, kMac2 = {2, 0, 0, 0, 0x30, 2};

// The store refuses a VIF state without its id, and the store client ends
// the process on a refusal: such a report is left out with an error line,
// whether the module's full sync or a later report carries it, and the
// reports beside and after it still reach the store.
TEST_F(AgentNodeTest, AVifReportWithoutItsIdNeverEndsTheAgent) {
  StartStore();
  peer_ = std::make_unique<KcpPeer>("kcp_hxklink");
  peer_->SetFullSync({CfgAgent::testing::KcpVifUpdate(1, "", PortText(101), "hs0", 1, 1, {kMac1}, 0),
                      CfgAgent::testing::KcpVifUpdate(1, "vif-2", PortText(102), "hs0", 1, 1, {kMac2}, 0)});
  StartAgent();
  ASSERT_TRUE(VifStateHas("vif-2", 1)) << AgentLog();
  ASSERT_TRUE(peer_->Send(CfgAgent::testing::KcpVifUpdate(1, "", PortText(103), "hs0", 1, 1, {kMac2}, 0)));
  ASSERT_TRUE(peer_->Send(CfgAgent::testing::KcpVifUpdate(1, "vif-3", PortText(104), "hs0", 1, 1, {kMac1}, 0)));
  EXPECT_TRUE(VifStateHas("vif-3", 1)) << AgentLog();
  EXPECT_TRUE(agent_->running());
  EXPECT_GE(CountOf(AgentLog(), "VelkdbClient: not writing an object without its id"), 2u);
  StopAgent();
}

// The real module: a port whose VIF id is empty (set so while port state
// tracking was off) is reported with that id when tracking comes on, beside
// a port with its VIF id.
TEST_F(AgentNodeTest, APortWithAnEmptyVifIdNeverEndsTheAgent) {
  StartStore();
  StartHost("{name: vm1.eth0, zvPort: " + PortText(101) + ", mac: \"02:00:00:00:30:01\"}, " +
            "{name: vm2.eth0, zvPort: " + PortText(102) + ", vifId: vif-2, mac: \"02:00:00:00:30:02\"}");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return AgentLog().find("Session Full Sync End") != std::string::npos; }, 60s))
      << AgentLog();
  // hxkhost numbers ports from 0x4000001 in connect order.
  EXPECT_EQ(Ask("property set port:0x4000001 com.talvor.port.extraConfig.vnic.external.id 0x00"), "ok");
  EXPECT_EQ(Ask("property set vs0 com.talvor.ozn.kcp.enable true"), "ok");
  ASSERT_TRUE(VifStateHas("vif-2", 1)) << AgentLog();
  EXPECT_TRUE(Eventually(
      [&] { return AgentLog().find("VelkdbClient: not writing an object without its id") != std::string::npos; }, 30s))
      << AgentLog();
  EXPECT_TRUE(agent_->running());
  StopAgent();
}

}  // namespace
