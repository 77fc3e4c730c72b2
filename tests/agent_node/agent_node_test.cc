// realizerd as a process in a network namespace of the test, between a
// store-server there and a port-control module: the real one in hxkhost, or
// a test peer of its channel in this process. What a module reports or a
// controller writes must never end the agent, and what it sends the module
// stays one table per change. Root only, else skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
using ozn::testing::ReadFileIfAny;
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

// The peak resident size of a process, in kB (0 when it is gone).
size_t PeakKb(pid_t pid) {
  std::istringstream status(ReadFileIfAny("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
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
    ASSERT_TRUE(
        Eventually([&] { return ReadFileIfAny(log).find("store-server: serving on") != std::string::npos; }, 60s))
        << ReadFileIfAny(log);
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
  std::string AgentLog() const { return ReadFileIfAny(AgentLogPath()); }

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

// Schema-valid mirror sessions a controller may write: IPv6 addresses of 0,
// 1, 6 and 300 bytes in filters and destinations, 5000 filters, 60 KB
// names, and sessions without their ports (the nil port collects them all).
v::PortMirrorSessionMsg HostileSession(uint64_t n, const std::string& pnic) {
  v::PortMirrorSessionMsg m;
  *m.mutable_id() = l2road::Id(500 + n);
  const std::string bad[] = {"", "x", "123456", std::string(300, 'a')};
  for (const std::string& address : bad) {
    m.add_rspan_src_mirror_session()->set_destination_pnic(pnic);
    auto* l3 = m.add_l3span_mirror_session();
    l3->mutable_destination()->set_ipv6(address);
    *l3->mutable_source_port_id() = l2road::Id(101);
    m.add_rspan_dest_mirror_session()->set_source_vlan(static_cast<uint32_t>(address.size()));
    *m.add_logical_port_mirror_session()->mutable_source_port_id() = l2road::Id(101);
  }
  for (int i = 0; i < 5000; ++i) {
    auto* f = m.add_mirror_filter();
    f->mutable_src_ips()->add_ip_address()->set_ipv6(bad[i % 4]);
    f->mutable_dst_ips()->add_ip_address()->set_ipv6(bad[(i + 1) % 4]);
  }
  return m;
}

// A mirror session table's length as its header counts it.
size_t CountedLength(const std::string& t) {
  auto le = [&t](size_t at, size_t width) {
    size_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= size_t{static_cast<uint8_t>(t[at + i])} << (8 * i);
    return v;
  };
  return t.size() < 20 ? 0 : 20 + 232 * le(8, 4) + 52 * le(12, 4) + 21 * le(16, 2) + 20 * le(18, 2);
}

// Every change of the objects sends each port's table once, whatever the
// module answers (here nothing: it never opens a session): the sends end
// with the changes, each table is whole and within its 16-bit counts, the
// refused addresses take one line per table, and memory stays bounded.
TEST_F(AgentNodeTest, HostileMirrorSessionsAreSentOncePerChange) {
  constexpr int kObjects = 30;
  StartStore();
  peer_ = std::make_unique<KcpPeer>("kcp_hxklink");
  peer_->SetAutoSession(false);
  StartAgent();
  const auto tn = l2road::TransportNode(l2road::Id(900), "hs0", "vmk0", 1);
  const auto ls = l2road::LogicalSwitch();
  const auto port = l2road::LogicalPort(l2road::Id(101), "vif-1");
  std::string why;
  ASSERT_TRUE(l2road::Write(*controller_, {&tn, &ls, &port}, false, &why)) << why;
  // Four changes of the same objects; the peak resident size once the
  // second one is in stands for what one change takes.
  size_t peakAfterSecond = 0;
  for (char name : {'p', 'q', 'r', 's'}) {
    std::vector<v::PortMirrorSessionMsg> sessions;
    std::vector<const google::protobuf::Message*> objects;
    for (int n = 0; n < kObjects; ++n) sessions.push_back(HostileSession(n, std::string(60000, name)));
    for (const auto& s : sessions) objects.push_back(&s);
    ASSERT_TRUE(l2road::Write(*controller_, objects, false, &why)) << why;
    if (name == 'q') peakAfterSecond = PeakKb(agent_->pid());
  }
  // Settled: nothing more for 5 s.
  size_t received = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        const size_t before = received;
        std::this_thread::sleep_for(5s);
        auto lock = peer_->Lock();
        received = peer_->received().size();
        return received == before;
      },
      180s, 0ms))
      << "the agent still sends, " << received << " messages";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  {
    auto lock = peer_->Lock();
    const auto& ports = peer_->model().ports;
    ASSERT_EQ(ports.count(nil), 1u);
    const std::string& table = ports.at(nil).at(81);
    EXPECT_EQ(CountedLength(table), table.size());
    EXPECT_EQ(static_cast<uint8_t>(table[8]), 13u) << "sessions whose 5000 rules fit in 65535";
  }
  const std::string log = AgentLog();
  // Four changes, two tables each (the nil port and port 101).
  EXPECT_LE(CountOf(log, "errorCode:LCP00001"), 8u);
  EXPECT_LT(log.size(), 4u << 20);
  // Growing with each change would double it; the allocator's own slack
  // stays well under a fifth.
  EXPECT_LE(PeakKb(agent_->pid()), peakAfterSecond + peakAfterSecond / 5) << "kB; it grows with each change";
  StopAgent();
}

}  // namespace
