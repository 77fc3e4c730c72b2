// The two-host road: on hostA and hostB a store-server, hxkhost with the
// switch, port-control and overlay modules, and realizerd; the caller is
// the controller of both stores, a store client over their Unix sockets.
// Shared by the road's tests and the overlay lab's benchmark. Root only.
//
// Not thread-safe: one thread drives a Road; only its store answers run on
// the provider's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "tests/l2_road/controller.h"
#include "tests/overlay_lab/overlay_lab.h"

namespace l2road {

uint32_t Ipv4(const std::string& text);
uint64_t Mac(const std::string& text);
size_t Count(const std::string& text, const std::string& what);
std::string Tail(const std::string& s);
bool HasVtep(const v::LogSwitchStateMsg& s, const std::string& ip);
bool HasMac(const v::LogSwitchStateMsg& s, const std::string& mac);
bool HasIp(const v::LogSwitchStateMsg& s, const std::string& ip, const std::string& mac);

// A host of the road: the lab's host with its store, its agent and the
// controller's client of its store.
struct RoadHost : ozn::testing::LabHost {
  std::string dir, storeSocket, storeLog, agentLog;
  std::unique_ptr<ozn::testing::Subprocess> store, agent;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller;
  // The host's node proxy, which alone writes the controller's session.
  std::shared_ptr<ozn::velkdb::VelkDbClient> proxy;

  v::UuidMsg PortId() const { return Id(100 + n); }
  v::UuidMsg NodeId() const { return Id(900 + n); }
  // Not "vif-...": the firewall keeps filters that have lost their VIF
  // under such keys.
  std::string VifId() const { return name + "-vif"; }
  // A second VM beside the first on the same logical switch, made when the
  // road is asked for one (hostA only): "vm2.eth0" in a namespace of its own.
  std::unique_ptr<ozn::testing::NetNamespace> vm2;
  v::UuidMsg Port2Id() const { return Id(200 + n); }
  std::string Vif2Id() const { return "vif2-" + name; }
  std::string Vm2Ip() const { return "192.168.50." + std::to_string(10 + n); }
  std::string Vm2Mac() const { return "02:00:00:50:01:0" + std::to_string(n); }
  // YAML lines of more switch ports, after the VMs'.
  std::string extraPorts;
  std::string StoreLog() const;
  std::string AgentLog() const;
};

class Road {
 public:
  // `tag` names the namespaces (<tag>u, <tag>a, <tag>b) and the files;
  // `secondVm` gives hostA a second VM (namespace <tag>a2). With `session`
  // each host's node proxy reports its controller connected; without, the
  // hosts run controller-disconnected.
  explicit Road(std::string tag = "l2", bool secondVm = false, bool session = true);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // The underlay and both hosts with their store, hxkhost and realizerd
  // started, the controller's clients connecting; *made tells whether
  // namespaces exist (what fails after is a failure, not a reason to skip).
  bool Make(bool* made, std::string* why);
  // Before Make: one more module for each hxkhost, one more application
  // entry (`<app>...</app>`) for each realizerd, and what each host is
  // given before its store and programs start (its gnsId, more ports).
  void AddModule(const std::string& module) { modules_.push_back(module); }
  void AddAgentApp(const std::string& app) { agentApps_ += app + "\n"; }
  // Before Make: more settings inside the config app's <config>. Here and
  // in the added apps "{dir}" stands for the host's own folder.
  void ConfigAppSettings(const std::string& xml) { configSettings_ += xml; }
  void Prepare(std::function<bool(RoadHost&, std::string*)> prepare) { prepare_ = std::move(prepare); }
  // Each host's agent, host and store stopped, then the provider; false
  // with what did not stop cleanly.
  bool Stop(std::string* why);

  bool StartStore(RoadHost& h, std::string* why);
  bool StartHost(RoadHost& h, std::string* why);
  // realizerd in the host's namespace, its /run a folder of its own (its
  // command socket's path is fixed), the host's kernel links under HXK_ROOT.
  bool StartAgent(RoadHost& h, std::string* why);
  // False when it had to be killed.
  bool StopAgent(RoadHost& h, std::string* why);

  // Whole objects put, or objects deleted by their keys, in one transaction.
  bool Write(RoadHost& h, const std::vector<const google::protobuf::Message*>& objects, bool erase,
             std::string* why);
  // The switch's runtime state in a host's store; false while there is none.
  bool ReadState(RoadHost& h, v::LogSwitchStateMsg* state);
  // One object of a host's store by its key; false while there is none.
  bool ReadObject(RoadHost& h, v::ObjectType type, const google::protobuf::Message& key,
                  google::protobuf::Message* object);
  // The state once `ready` holds for it.
  bool StateWhere(RoadHost& h, const std::function<bool(const v::LogSwitchStateMsg&)>& ready,
                  v::LogSwitchStateMsg* state, std::chrono::milliseconds timeout = std::chrono::seconds(90));

  // The hosts as transport nodes, then the switch with a port on each.
  bool Configure(std::string* why);
  static bool VtepReady(const RoadHost& h);
  // The host's logical port as the controller writes it (valid until the
  // next call for the same host), and its second VM's.
  const v::LogSwitchPortConfigMsg* Port(const RoadHost& h);
  const v::LogSwitchPortConfigMsg* Port2(const RoadHost& h);
  // What `from` learned: its VTEP and its VM's MAC behind it.
  bool Learned(RoadHost& from, v::LogSwitchStateMsg* state);
  RoadHost& Other(const RoadHost& h) { return hosts[h.n == 1 ? 1 : 0]; }
  // What `from` learned as the remote state of the other host, with the
  // IPs the controller knows its VMs by where the module reported none.
  bool Publish(const v::LogSwitchStateMsg& learned, RoadHost& from, std::string* why);
  // The host's session to its controller, master and connected, as its
  // node proxy writes it.
  bool Session(RoadHost& h, std::string* why);
  // Each host runs a real node proxy, which writes the session itself: the
  // road writes none and the caller waits for the proxy's.
  void SessionsFromProxy() { proxySessions_ = true; }
  // Before Make: each host also loads the firewall module, names its VMs by
  // UUIDs (the firewall's default include table then gives every vNIC a
  // filter), has the host scripts under its root, and realizerd runs the
  // firewall app beside the switch's.
  void Firewall() { firewall_ = true; }
  // Before Configure: the tunnels' encapsulation, VXLAN unless set (the
  // traceflow mark crosses only in Geneve).
  void Encap(v::TransportBindingType encap) { encap_ = encap; }
  // The UUID the host's first VM is named by on a firewall road.
  static std::string VmUuid(const RoadHost& h);
  // Controller-disconnected operation: global replication on, and the
  // VTEP that `from` reported into the global routing domain published to
  // the other host as that domain's.
  bool GlobalReplication(RoadHost& h, std::string* why);
  bool PublishGlobalVtep(RoadHost& from, std::string* why);
  // The switch configured on both hosts, what each learned published to the
  // other, and a ping through both ways: the VMs resolve each other by ARP.
  bool Up(std::string* why);

  std::vector<RoadHost> hosts;
  // The underlay the hosts' uplinks are plugged into (after Make): host n's
  // is its port "ul<n>".
  const ozn::testing::Underlay& underlay() const { return *underlay_; }

 private:
  std::string tag_;
  bool secondVm_, session_;
  bool proxySessions_ = false;
  bool firewall_ = false;
  v::TransportBindingType encap_ = v::TRANSPORT_BINDING_VXLAN_STANDARD;
  ozn::AsioOznProvider provider_;
  bool running_ = false;
  std::unique_ptr<ozn::testing::TempDir> files_;
  std::unique_ptr<ozn::testing::Underlay> underlay_;
  v::LogSwitchPortConfigMsg ports_[2], ports2_[2];
  std::vector<std::string> modules_;
  std::string agentApps_, configSettings_;
  std::function<bool(RoadHost&, std::string*)> prepare_;
};

}  // namespace l2road
