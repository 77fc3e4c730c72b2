// The two-host road's fixture: each host's store-server, hxkhost and
// realizerd, and the test as the controller of both stores.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/statecache/types.h"
#include "common/testing/files.h"
#include "common/testing/overlay_lab.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/endpoint.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace l2road {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

constexpr uint32_t kVni = 5001;

inline v::UuidMsg Id(uint64_t n) {
  v::UuidMsg id;
  id.set_left(0x2222);
  id.set_right(n);
  return id;
}
const v::UuidMsg kSwitch = Id(1), kZone = Id(800);

inline uint32_t Ipv4(const std::string& text) {
  unsigned a, b, c, d;
  return std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 ? a << 24 | b << 16 | c << 8 | d : 0;
}
inline uint64_t Mac(const std::string& text) {
  uint64_t mac = 0;
  for (char ch : text)
    if (ch != ':') mac = mac << 4 | static_cast<uint64_t>(std::stoi(std::string(1, ch), nullptr, 16));
  return mac;
}

const char* const kModules[] = {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch",
                                "oznt-swsec", "oznt-kcp", "ozn_gnl2"};

const char* const kAgentConfig =
    "<config>\n"
    "  <cfgAgent><apps>\n"
    "    <app><name>config</name><enabled>true</enabled>"
    "<config><hxklink><path>kcp_hxklink</path></hxklink></config></app>\n"
    "    <app><name>vxlan</name><enabled>true</enabled>"
    "<config><hxklink><path>gnl2_hxklink</path></hxklink></config></app>\n"
    "  </apps></cfgAgent>\n"
    "</config>\n";

// A host of the road: the lab's host with its store, its agent and the
// controller's client of its store.
struct RoadHost : ozn::testing::LabHost {
  std::string dir, storeSocket, storeLog, agentLog;
  std::unique_ptr<Subprocess> store, agent;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller;

  v::UuidMsg PortId() const { return Id(100 + n); }
  v::UuidMsg NodeId() const { return Id(900 + n); }
  std::string VifId() const { return "vif-" + name; }
  std::string StoreLog() const { return ozn::testing::ReadFileIfAny(storeLog); }
  std::string AgentLog() const { return ozn::testing::ReadFileIfAny(agentLog); }
};

class L2RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "the road needs root and taps";
    provider_.RunAsync(2);
    if (!Make(&why)) {
      if (made_) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  void TearDown() override {
    for (RoadHost& h : hosts_) {
      if (!h.ns) continue;
      if (HasFailure()) {
        std::cerr << "==== " << h.name << " dump: " << h.Ask("dump") << "\n==== hxkhost\n"
                  << h.Log() << "\n==== realizerd\n"
                  << Tail(h.AgentLog()) << "\n";
      }
      h.controller.reset();
      StopAgent(h);
      h.Stop();
      if (h.store && h.store->running()) {
        h.store->Kill(SIGTERM);
        EXPECT_TRUE(h.store->Wait(30s)) << h.StoreLog();
      }
    }
    provider_.StopAndWait();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static std::string Tail(const std::string& s) { return s.size() > 30000 ? s.substr(s.size() - 30000) : s; }

  bool Make(std::string* why) {
    files_ = std::make_unique<ozn::testing::TempDir>("l2-road");
    if (!(underlay_ = ozn::testing::Underlay::Create("l2u", why))) return false;
    made_ = true;
    hosts_.resize(2);
    for (int i = 0; i < 2; ++i) {
      RoadHost& h = hosts_[i];
      h.n = i + 1;
      h.name = i == 0 ? "hostA" : "hostB";
      h.dir = files_->file(h.name);
      std::filesystem::create_directories(h.dir + "/run");
      if (!h.Make(*underlay_, i == 0 ? "l2a" : "l2b", why) || !StartStore(h, why) || !StartHost(h, why) ||
          !StartAgent(h, why))
        return false;
      h.controller = std::make_shared<ozn::velkdb::VelkDbClient>(
          "central-controller", ozn::net::Endpoint("unix://" + h.storeSocket), provider_, nullptr, true, true, false);
      h.controller->StartAsync();
    }
    return true;
  }

  bool StartStore(RoadHost& h, std::string* why) {
    h.storeSocket = h.dir + "/store.sock";
    h.storeLog = h.dir + "/store.log";
    // The agent's default endpoint inside the host; the controller's socket
    // from outside.
    h.store = std::make_unique<Subprocess>(h.ns->Exec(
        {"sh", "-c", "exec \"$0\" \"$1\" \"$2\" \"$3\" \"$4\" >\"$5\" 2>&1", OZN_STORE_SERVER,
         std::string("--schema=") + OZN_VELKDB_SCHEMA_SET, "--database=" + h.dir + "/db",
         "--listen=tcp://127.0.0.1:2480", "--listen=unix://" + h.storeSocket, h.storeLog}));
    if (!Eventually([&] { return h.StoreLog().find("store-server: serving on") != std::string::npos; }, 60s)) {
      *why = h.name + " store did not start: " + h.StoreLog();
      return false;
    }
    return true;
  }

  bool StartHost(RoadHost& h, std::string* why) {
    const std::string file = h.dir + "/host.yaml";
    h.root = h.dir + "/hxk";
    // The VM port's switch id is its logical port's id; its vNIC connects
    // with the VIF id the port is bound to.
    ozn::testing::WriteFile(file, h.Yaml(HXK_MODULE_DIR, std::vector<std::string>(std::begin(kModules), std::end(kModules)),
                                         "vm: uuid-" + h.name + ", zvPort: " + CfgAgent::UuidMsgToString(h.PortId()) +
                                             ", vifId: " + h.VifId(),
                                         // port control's containers live in the corvane netstack
                                         "[vxlan, {name: corvane, netns: \"\"}]"));
    if (!h.Start(HXKHOST_PATH, file, why)) return false;
    const std::string r = h.Ask("property set vs0 com.talvor.ozn.kcp.enable true");
    if (r != "ok") {
      *why = h.name + " port control: " + r;
      return false;
    }
    return true;
  }

  // realizerd in the host's namespace, its /run a folder of its own (its
  // command socket's path is fixed), the host's kernel links under HXK_ROOT.
  bool StartAgent(RoadHost& h, std::string* why) {
    const std::string config = h.dir + "/realizerd.xml";
    ozn::testing::WriteFile(config, kAgentConfig);
    h.agentLog = h.dir + "/realizerd.log";
    const std::vector<std::string> argv = h.ns->Exec(
        {"unshare", "--mount", "sh", "-c",
         "mount --bind \"$1\" /run && HXK_ROOT=\"$2\" exec \"$3\" -c \"$4\" >>\"$5\" 2>&1", "sh", h.dir + "/run", h.root,
         REALIZERD_PATH, config, h.agentLog});
    // One log across restarts: this start's line is the next one.
    const size_t starts = Count(h.AgentLog(), "MsgDispatcher: start");
    h.agent = std::make_unique<Subprocess>(argv);
    if (!Eventually([&] { return Count(h.AgentLog(), "MsgDispatcher: start") > starts; }, 60s)) {
      *why = h.name + " realizerd did not start: " + h.AgentLog();
      return false;
    }
    return true;
  }
  void StopAgent(RoadHost& h) {
    if (!h.agent || !h.agent->running()) return;
    h.agent->Kill(SIGTERM);
    if (!h.agent->Wait(60s)) {
      ADD_FAILURE() << h.name << " realizerd did not stop on SIGTERM:\n" << Tail(h.AgentLog());
      h.agent->Kill(SIGKILL);
      h.agent->Wait(30s);
    }
  }

  // Whole objects put, or objects deleted by their keys, in one transaction.
  bool Write(RoadHost& h, const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    const v::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf(objects, erase);
    auto done = std::make_shared<std::atomic<bool>>(false);
    h.controller->Modify({request}, [done] { *done = true; });
    const bool ok = Eventually([&] { return done->load(); }, 60s);
    EXPECT_TRUE(ok) << h.name << ": the write was not answered";
    return ok;
  }

  // The switch's runtime state in a host's store; false while there is none.
  bool ReadState(RoadHost& h, v::LogSwitchStateMsg* state) {
    v::LogSwitchStateMsg key;
    *key.mutable_id() = kSwitch;
    return ReadObject(h, v::LOG_SWITCH_STATE, key, state);
  }
  // One object of a host's store by its key; false while there is none.
  bool ReadObject(RoadHost& h, v::ObjectType type, const google::protobuf::Message& key,
                  google::protobuf::Message* object) {
    v::ObjectRequestMsg request;
    request.set_object_type(type);
    request.set_embedded_id(key.SerializeAsString());
    auto got = std::make_shared<std::pair<std::atomic<bool>, std::string>>();
    std::mutex* m = &mutex_;
    if (!h.controller->Get(
            {request},
            [got, m](const std::vector<v::TypedObjectMsg>& objects, const ozn::rpc::Status& status) {
              std::lock_guard<std::mutex> lock(*m);
              if (status.ok() && !objects.empty()) got->second = objects.front().object_body();
              got->first = true;
            },
            0))
      return false;
    if (!Eventually([&] { return got->first.load(); }, 30s)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return !got->second.empty() && object->ParseFromString(got->second);
  }
  // The state once `ready` holds for it.
  bool StateWhere(RoadHost& h, const std::function<bool(const v::LogSwitchStateMsg&)>& ready,
                  v::LogSwitchStateMsg* state, std::chrono::milliseconds timeout = 90s) {
    return Eventually(
        [&] {
          state->Clear();
          return ReadState(h, state) && ready(*state);
        },
        timeout, 200ms);
  }
  static bool HasVtep(const v::LogSwitchStateMsg& s, const std::string& ip) {
    for (const auto& e : s.vtep())
      if (e.vtep_ip().ipv4() == Ipv4(ip)) return true;
    return false;
  }
  static bool HasMac(const v::LogSwitchStateMsg& s, const std::string& mac) {
    for (const auto& e : s.mac())
      if (e.mac().mac() == Mac(mac)) return true;
    return false;
  }
  static bool HasIp(const v::LogSwitchStateMsg& s, const std::string& ip, const std::string& mac) {
    for (const auto& e : s.ip())
      if (e.ip().ipv4() == Ipv4(ip) && e.mac().mac() == Mac(mac)) return true;
    return false;
  }

  // The controller's configuration of both hosts.
  void Configure() {
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = kSwitch;
    ls.set_vni(kVni);
    ls.set_replication_mode(v::REPLICATION_MODE_SOURCE_NODE);
    ls.set_admin_state_up(true);
    *ls.mutable_transportzone_id() = kZone;
    ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
    for (RoadHost& h : hosts_) {
      v::TransportNodeConfigMsg tn;
      *tn.mutable_id() = h.NodeId();
      auto* sw = tn.add_transport_switch();
      sw->set_transport_switch_name("gns-" + h.name);
      *sw->add_transport_zone_id() = kZone;
      auto* label = sw->add_vtep_label();
      label->set_dev_name("vmk0");
      label->set_label(static_cast<uint32_t>(h.n));
      sw->set_overlay_encap(v::TRANSPORT_BINDING_VXLAN_STANDARD);
      ASSERT_TRUE(Write(h, {&tn}));
    }
    // The hosts are transport nodes with their VTEP's address before the
    // switch comes: the module reports a VTEP and the MACs behind it when a
    // port joins, not when the VTEP's address arrives later.
    for (RoadHost& h : hosts_) ASSERT_TRUE(VtepReady(h)) << h.name << "\n" << h.Log();
    for (RoadHost& h : hosts_) ASSERT_TRUE(Write(h, {&ls, Port(h)}));
  }
  static bool VtepReady(const RoadHost& h) {
    return Eventually([&] { return h.Log().find("of VXLAN hxknic[vmk0] on GNS[vs0] updated") != std::string::npos; },
                      60s, 100ms);
  }
  const v::LogSwitchPortConfigMsg* Port(const RoadHost& h) {
    auto& p = ports_[h.n - 1];
    p.Clear();
    *p.mutable_id() = h.PortId();
    *p.mutable_log_switch_id() = kSwitch;
    p.mutable_attachment()->mutable_vif_attachment()->set_vif_id(h.VifId());
    p.mutable_attachment()->mutable_vif_attachment()->set_type(v::LogSwitchPortVifAttachmentMsg::INDEPENDENT);
    p.set_admin_state_up(true);
    return &p;
  }

  // What `from` learned: its VTEP and its VM's MAC behind it.
  bool Learned(RoadHost& from, v::LogSwitchStateMsg* state) {
    return StateWhere(
        from, [&](const v::LogSwitchStateMsg& s) { return HasVtep(s, from.VtepIp()) && HasMac(s, from.VmMac()); },
        state);
  }
  RoadHost& Other(const RoadHost& h) { return hosts_[h.n == 1 ? 1 : 0]; }
  // What `from` learned as the remote state of the other host, with the
  // IPs the controller knows its VMs by: the module reports no IPs.
  bool Publish(const v::LogSwitchStateMsg& learned, RoadHost& from) {
    v::LogSwitchFibMsg fib;
    *fib.mutable_id() = kSwitch;
    for (const auto& e : learned.vtep()) {
      auto* vt = fib.add_vtep();
      *vt = e;
      vt->set_tn_binding_type(v::TRANSPORT_BINDING_VXLAN_STANDARD);
    }
    for (const auto& e : learned.mac()) *fib.add_mac() = e;
    for (const auto& e : learned.ip()) *fib.add_ip() = e;
    if (!HasIp(learned, from.VmIp(), from.VmMac())) {
      auto* ip = fib.add_ip();
      ip->mutable_ip()->set_ipv4(Ipv4(from.VmIp()));
      ip->mutable_mac()->set_mac(Mac(from.VmMac()));
    }
    Neighbour(Other(from), from);
    return Write(Other(from), {&fib});
  }
  // No flood reaches the other host (the module replicates none) and no ARP
  // proxy is configured: the VMs keep static neighbours.
  static void Neighbour(const RoadHost& at, const RoadHost& of) {
    std::string why;
    EXPECT_TRUE(Sh({"ip", "-n", at.vm->name(), "neigh", "replace", of.VmIp(), "lladdr", of.VmMac(), "dev", "eth0",
                    "nud", "permanent"},
                   &why))
        << why;
  }

  // The switch configured on both hosts, what each learned published to the
  // other, and a ping through.
  void RoadUp() {
    ASSERT_NO_FATAL_FAILURE(Configure());
    RoadHost& a = hosts_[0];
    RoadHost& b = hosts_[1];
    v::LogSwitchStateMsg learnedA, learnedB;
    ASSERT_TRUE(Learned(a, &learnedA)) << learnedA.DebugString();
    ASSERT_TRUE(Learned(b, &learnedB)) << learnedB.DebugString();
    ASSERT_TRUE(Publish(learnedA, a));
    ASSERT_TRUE(Publish(learnedB, b));
    ASSERT_TRUE(Eventually([&] { return a.PingFromVm(b.VmIp()); }, 60s, 200ms)) << "hostA's VM to hostB's";
    ASSERT_TRUE(Eventually([&] { return b.PingFromVm(a.VmIp()); }, 30s, 200ms)) << "and back";
  }

  void Iperf(RoadHost& server, RoadHost& client, const char* what) {
    ProcessOptions po;
    po.merge_stderr = true;
    Subprocess s(server.vm->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", server.VmIp()}), po);
    ASSERT_TRUE(s.WaitForOutput("Server listening", 30s)) << what << ": " << s.out();
    ozn::testing::ProcessResult r = RunProcess(
        client.vm->Exec({"timeout", "60", "iperf3", "-c", server.VmIp(), "-t", "2", "--connect-timeout", "10000"}));
    EXPECT_TRUE(r.ok()) << what << ": " << r.Describe() << "\n" << s.out();
    EXPECT_TRUE(s.Wait(30s)) << what << ": the server saw no end of the run";
  }

  ozn::AsioOznProvider provider_{[] {
    boost::property_tree::ptree config;
    config.put("provider.stop_on_signals", "false");
    return config;
  }()};
  std::mutex mutex_;
  std::unique_ptr<ozn::testing::TempDir> files_;
  std::unique_ptr<ozn::testing::Underlay> underlay_;
  std::vector<RoadHost> hosts_;
  v::LogSwitchPortConfigMsg ports_[2];
  bool made_ = false;  // namespaces exist: what fails after is a failure
};

}  // namespace l2road
