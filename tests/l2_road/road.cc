/*
 * Brings up and takes down two hosts, each with a store, hxkhost and agent of its own, and plays
 * the controller that joins them into one logical switch. Make starts the processes and the store
 * clients; Up then configures the hosts, waits until each has learned its own VTEP and VM, writes
 * that as the other host's remote state and pings both ways. Readiness is judged by polling logs
 * and stores, since the processes report nothing else back. Make has to come before Up, and Stop
 * may follow at any point, even after a failed Make. A failure returns false with its reason in
 * why.
 */
#include "tests/l2_road/road.h"

#include <signal.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <filesystem>

#include "agents/config/statecache/types.h"
#include "common/testing/files.h"
#include "common/testing/wait.h"
#include "rpc/net/endpoint.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"

namespace l2road {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

namespace {

// The default set, copied into modules_ by the constructor. StartHost adds the firewall's module
// to a copy of that list.
const char* const kModules[] = {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch",
                                "oznt-swsec", "oznt-kcp", "ozn_gnl2"};

// The config app, with more settings before its end, and the L2 app.
const char* const kConfigApp =
    "    <app><name>config</name><enabled>true</enabled>"
    "<config><hxklink><path>kcp_hxklink</path></hxklink>";
const char* const kConfigAppEnd = "</config></app>\n";
const char* const kL2App =
    "    <app><name>vxlan</name><enabled>true</enabled>"
    "<config><hxklink><path>gnl2_hxklink</path></hxklink></config></app>\n";

// The firewall app after the switch's, on the same store.
const char* const kFirewallApp = "    <app><name>dfw</name><enabled>true</enabled><config></config></app>\n";

// Installed under the host's root by the names the firewall runs them as.
const char* const kHostScripts[] = {"lumo_vm_list.sh", "check_ntp_cfg.sh"};

// The road ends the provider itself, in Stop after the clients are released, so the provider is
// configured not to stop on signals.
boost::property_tree::ptree ProviderConfig() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

}  // namespace

uint32_t Ipv4(const std::string& text) {
  unsigned a, b, c, d;
  return std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 ? a << 24 | b << 16 | c << 8 | d : 0;
}

// Each hex digit shifts the value by four bits, and colons are skipped: "02:00:00:50:00:12" gives
// 0x020000500012. Any other character that is no hex digit makes stoi throw.
uint64_t Mac(const std::string& text) {
  uint64_t mac = 0;
  for (char ch : text)
    if (ch != ':') mac = mac << 4 | static_cast<uint64_t>(std::stoi(std::string(1, ch), nullptr, 16));
  return mac;
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". Callers compare the counts before and after a step to see a new line in a
// growing log.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Keeps the last 30000 bytes, where a failure is most likely told; the first line may be cut in
// the middle.
std::string Tail(const std::string& s) { return s.size() > 30000 ? s.substr(s.size() - 30000) : s; }

bool HasVtep(const v::LogSwitchStateMsg& s, const std::string& ip) {
  for (const auto& e : s.vtep())
    if (e.vtep_ip().ipv4() == Ipv4(ip)) return true;
  return false;
}

bool HasMac(const v::LogSwitchStateMsg& s, const std::string& mac) {
  for (const auto& e : s.mac())
    if (e.mac().mac() == Mac(mac)) return true;
  return false;
}

// Address and MAC have to match within one entry; the IP bound to another MAC does not count.
bool HasIp(const v::LogSwitchStateMsg& s, const std::string& ip, const std::string& mac) {
  for (const auto& e : s.ip())
    if (e.ip().ipv4() == Ipv4(ip) && e.mac().mac() == Mac(mac)) return true;
  return false;
}

// Both logs are read from disk at each call, which lets a polling loop see what the process has
// written since.
std::string RoadHost::StoreLog() const { return ozn::testing::ReadFileIfAny(storeLog); }
std::string RoadHost::AgentLog() const { return ozn::testing::ReadFileIfAny(agentLog); }

Road::Road(std::string tag, bool secondVm, bool session)
    : tag_(std::move(tag)),
      secondVm_(secondVm),
      session_(session),
      provider_(ProviderConfig()),
      modules_(std::begin(kModules), std::end(kModules)) {}

// The reason is dropped here, so a caller who wants it calls Stop first. The second Stop then
// finds the processes ended and running_ false.
Road::~Road() {
  std::string why;
  Stop(&why);
}

// On a false return, made tells the two cases apart: still false when the underlay could not be
// created, true when a host failed after it. What was started by then stays for Stop to end.
bool Road::Make(bool* made, std::string* why) {
  *made = false;
  if (!running_) provider_.RunAsync(2);
  running_ = true;
  files_ = std::make_unique<ozn::testing::TempDir>(tag_ + "-road");
  if (!(underlay_ = ozn::testing::Underlay::Create(tag_ + "u", why))) return false;
  *made = true;
  // Both entries exist before any work on them, so references into the vector stay valid, and
  // after an early failure hostB is there with a null ns, which Stop skips.
  hosts.resize(2);
  for (int i = 0; i < 2; ++i) {
    RoadHost& h = hosts[i];
    // Counted from 1: ports_ and ports2_ are indexed with n - 1, and VmUuid ends in n.
    h.n = i + 1;
    h.name = i == 0 ? "hostA" : "hostB";
    h.dir = files_->file(h.name);
    std::filesystem::create_directories(h.dir + "/run");
    if (!h.Make(*underlay_, tag_ + (i == 0 ? "a" : "b"), why)) return false;
    if (secondVm_ && i == 0 && !(h.vm2 = ozn::testing::NetNamespace::Create(tag_ + "a2", why))) return false;
    // The hook runs when the host's namespaces exist but none of its processes do, the last moment
    // to change what they will start with.
    if (prepare_ && !prepare_(h, why)) return false;
    // The order matters: the agent's store has to be serving before it starts, and StartHost sets
    // h.root, which StartAgent passes on as HXK_ROOT.
    if (!StartStore(h, why) || !StartHost(h, why) || !StartAgent(h, why)) return false;
    h.controller = std::make_shared<ozn::velkdb::VelkDbClient>(
        "central-controller", ozn::net::Endpoint("unix://" + h.storeSocket), provider_, nullptr, true, true, false);
    h.controller->StartAsync();
    // A second client under another name: Session writes the controller session through it, while
    // the other writes go through controller.
    h.proxy = std::make_shared<ozn::velkdb::VelkDbClient>(
        "nodeproxyd", ozn::net::Endpoint("unix://" + h.storeSocket), provider_, nullptr, true, true, false);
    h.proxy->StartAsync();
  }
  return true;
}

// Goes on after a failure and appends each reason to why, so one stuck process does not leave the
// others running. Clients go first, then the agent, hxkhost and the store they depend on; the
// provider ends last.
bool Road::Stop(std::string* why) {
  bool ok = true;
  for (RoadHost& h : hosts) {
    if (!h.ns) continue;
    h.controller.reset();
    h.proxy.reset();
    if (!StopAgent(h, why)) ok = false;
    h.Stop();
    if (h.store && h.store->running()) {
      h.store->Kill(SIGTERM);
      if (!h.store->Wait(30s)) {
        *why += h.name + " store did not stop on SIGTERM:\n" + h.StoreLog() + "\n";
        ok = false;
      }
    }
  }
  if (running_) provider_.StopAndWait();
  running_ = false;
  return ok;
}

// The shell in the command only redirects the output and is then replaced by the server through
// exec, so no shell is left between Stop's SIGTERM and the store.
bool Road::StartStore(RoadHost& h, std::string* why) {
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

// Sixteen bytes in two groups of eight, differing only in the last digit: hostA's ends in 01,
// hostB's in 02.
std::string Road::VmUuid(const RoadHost& h) {
  return "42 1a 00 00 00 00 00 50-00 00 00 00 00 00 00 0" + std::to_string(h.n);
}

bool Road::StartHost(RoadHost& h, std::string* why) {
  const std::string file = h.dir + "/host.yaml";
  h.root = h.dir + "/hxk";
  // A copy, because StartHost runs again when a test restarts a host; adding to modules_ itself
  // would list the firewall's module twice.
  std::vector<std::string> modules = modules_;
  std::string vm = "uuid-" + h.name;
  if (firewall_) {
    modules.push_back("ozn-lumo");
    vm = "'" + VmUuid(h) + "'";
    std::filesystem::create_directories(h.root + "/bin");
    for (const char* script : kHostScripts) {
      std::error_code ec;
      // On a restart the link is already there and create_symlink would throw, so the old one is
      // removed first. Both script names lead to the same program.
      std::filesystem::remove(h.root + "/bin/" + script, ec);
      std::filesystem::create_symlink(HOSTSCRIPT_PATH, h.root + "/bin/" + script);
    }
  }
  // The VM port's switch id is its logical port's id; its vNIC connects
  // with the VIF id the port is bound to.
  std::string yaml = h.Yaml(HXK_MODULE_DIR, modules,
                            "vm: " + vm + ", zvPort: " + CfgAgent::UuidMsgToString(h.PortId()) +
                                ", vifId: " + h.VifId(),
                            // port control's containers live in the corvane netstack
                            "[vxlan, {name: corvane, netns: \"\"}]");
  // The switch's port list ends the YAML: the second VM's port goes after it.
  if (h.vm2)
    yaml += "      - {name: vm2.eth0, backend: tap, ifname: eth0, netns: " + h.vm2->name() + ", mac: \"" + h.Vm2Mac() +
            "\", vm: uuid-" + h.name + "-2, zvPort: " + CfgAgent::UuidMsgToString(h.Port2Id()) +
            ", vifId: " + h.Vif2Id() + "}\n";
  // Appended as it stands, so these entries need the same indentation as the port list that ends
  // the YAML.
  yaml += h.extraPorts;
  ozn::testing::WriteFile(file, yaml);
  if (!h.Start(HXKHOST_PATH, file, why)) return false;
  // The second VM's eth0 is the tap named in the YAML, so it is set up after the host has started.
  // An MTU of 1400 leaves room for the 50 bytes VXLAN adds over IPv4, and "replace" works whether
  // or not the address is already set.
  if (h.vm2 && (!Sh({"ip", "-n", h.vm2->name(), "link", "set", "eth0", "address", h.Vm2Mac(), "mtu", "1400", "up"},
                    why) ||
                !Sh({"ip", "-n", h.vm2->name(), "addr", "replace", h.Vm2Ip() + "/24", "dev", "eth0"}, why)))
    return false;
  // Repeated at every start, restarts included, since it is asked of the running host and not
  // written in its YAML.
  const std::string r = h.Ask("property set vs0 com.talvor.ozn.kcp.enable true");
  if (r != "ok") {
    *why = h.name + " port control: " + r;
    return false;
  }
  return true;
}

bool Road::StartAgent(RoadHost& h, std::string* why) {
  const std::string config = h.dir + "/realizerd.xml";
  std::string text =
      std::string("<config>\n  <cfgAgent><apps>\n") + kConfigApp + configSettings_ + kConfigAppEnd + kL2App;
  if (firewall_) text += kFirewallApp;
  text += agentApps_ + "  </apps></cfgAgent>\n</config>\n";
  // Fills in the host's directory wherever the added settings or apps say {dir}; 5 is the length
  // of that mark. The search goes on behind the inserted path, so the path itself is never
  // scanned.
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + h.dir.size()))
    text.replace(at, 5, h.dir);
  ozn::testing::WriteFile(config, text);
  h.agentLog = h.dir + "/realizerd.log";
  // The agent gets a mount namespace of its own, where the host's run directory covers /run;
  // otherwise both agents would share the machine's. The log is opened with >> so that a restart
  // keeps the earlier lines.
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

// An agent that is missing or has already ended counts as stopped. One that ignores SIGTERM for 60
// seconds is killed, yet the result is still false, so the caller learns that it did not end by
// itself.
bool Road::StopAgent(RoadHost& h, std::string* why) {
  if (!h.agent || !h.agent->running()) return true;
  h.agent->Kill(SIGTERM);
  if (h.agent->Wait(60s)) return true;
  *why += h.name + " realizerd did not stop on SIGTERM:\n" + Tail(h.AgentLog()) + "\n";
  h.agent->Kill(SIGKILL);
  h.agent->Wait(30s);
  return false;
}

bool Road::Write(RoadHost& h, const std::vector<const google::protobuf::Message*>& objects, bool erase,
                 std::string* why) {
  // The qualifier is needed: inside the class, plain Write would find the member and not the free
  // function.
  if (l2road::Write(*h.controller, objects, erase, why)) return true;
  *why = h.name + ": " + *why;
  return false;
}

bool Road::ReadState(RoadHost& h, v::LogSwitchStateMsg* state) { return l2road::ReadState(*h.controller, state); }

bool Road::ReadObject(RoadHost& h, v::ObjectType type, const google::protobuf::Message& key,
                      google::protobuf::Message* object) {
  return l2road::ReadObject(*h.controller, type, key, object);
}

bool Road::StateWhere(RoadHost& h, const std::function<bool(const v::LogSwitchStateMsg&)>& ready,
                      v::LogSwitchStateMsg* state, std::chrono::milliseconds timeout) {
  return Eventually(
      [&] {
        // Cleared before each read so that nothing from the previous round can satisfy ready.
        // After a timeout, state holds what the last round read, which callers print.
        state->Clear();
        return ReadState(h, state) && ready(*state);
      },
      timeout, 200ms);
}

bool Road::Configure(std::string* why) {
  const v::LogSwitchConfigMsg ls = LogicalSwitch();
  for (RoadHost& h : hosts) {
    const v::TransportNodeConfigMsg tn =
        TransportNode(h.NodeId(), h.HostSwitch(), "vmk0", static_cast<uint32_t>(h.n), encap_);
    if (!Write(h, {&tn}, false, why)) return false;
    // With a session the controller counts as connected; without one the switch has to rely on
    // global replication, and Up publishes the global VTEPs as well.
    if (!(session_ ? Session(h, why) : GlobalReplication(h, why))) return false;
  }
  // The hosts are transport nodes with their VTEP's address before the
  // switch comes: the module reports a VTEP and the MACs behind it when a
  // port joins, not when the VTEP's address arrives later.
  for (RoadHost& h : hosts)
    if (!VtepReady(h)) {
      *why = h.name + "'s VTEP has no address\n" + h.Log();
      return false;
    }
  for (RoadHost& h : hosts) {
    // The pointers lead into ports_ and ports2_, which outlive the write. Port2 calls Port again
    // for the same host, but that rebuilds the same values.
    std::vector<const google::protobuf::Message*> objects{&ls, Port(h)};
    if (h.vm2) objects.push_back(Port2(h));
    if (!Write(h, objects, false, why)) return false;
  }
  return true;
}

bool Road::VtepReady(const RoadHost& h) {
  // Looks through the whole log, so a call made after the address came returns at once.
  return Eventually([&] { return h.Log().find("of VXLAN hxknic[vmk0] on GNS[vs0] updated") != std::string::npos; },
                    60s, 100ms);
}

// The message belongs to the road and is rebuilt by the next call for the same host. A caller that
// wants to change it, as the tests do, copies it first.
const v::LogSwitchPortConfigMsg* Road::Port(const RoadHost& h) {
  auto& p = ports_[h.n - 1];
  p = LogicalPort(h.PortId(), h.VifId());
  return &p;
}

const v::LogSwitchPortConfigMsg* Road::Port2(const RoadHost& h) {
  auto& p = ports2_[h.n - 1];
  p = *Port(h);
  *p.mutable_id() = h.Port2Id();
  p.mutable_attachment()->mutable_vif_attachment()->set_vif_id(h.Vif2Id());
  return &p;
}

// A second VM has to be learned too; publishing earlier would leave its MAC out of the other
// host's remote state.
bool Road::Learned(RoadHost& from, v::LogSwitchStateMsg* state) {
  return StateWhere(
      from,
      [&](const v::LogSwitchStateMsg& s) {
        return HasVtep(s, from.VtepIp()) && HasMac(s, from.VmMac()) && (!from.vm2 || HasMac(s, from.Vm2Mac()));
      },
      state);
}

// What from learned is written to the other host's store, not to its own. Each VTEP is copied and
// then given the road's encapsulation as its binding type.
bool Road::Publish(const v::LogSwitchStateMsg& learned, RoadHost& from, std::string* why) {
  v::LogSwitchFibMsg fib;
  *fib.mutable_id() = kSwitch;
  for (const auto& e : learned.vtep()) {
    auto* vt = fib.add_vtep();
    *vt = e;
    vt->set_tn_binding_type(encap_);
  }
  for (const auto& e : learned.mac()) *fib.add_mac() = e;
  for (const auto& e : learned.ip()) *fib.add_ip() = e;
  // The module may not have reported the VM's IP, as when ARP snooping is off, so the pair is
  // added here. The check avoids a duplicate when it was reported.
  if (!HasIp(learned, from.VmIp(), from.VmMac())) {
    auto* ip = fib.add_ip();
    ip->mutable_ip()->set_ipv4(Ipv4(from.VmIp()));
    ip->mutable_mac()->set_mac(Mac(from.VmMac()));
  }
  return Write(Other(from), {&fib}, false, why);
}

bool Road::Session(RoadHost& h, std::string* why) {
  // Nothing is written when proxySessions_ is set, and the call counts as done.
  if (proxySessions_) return true;
  const v::VurSessionMsg session = ControllerSession();
  if (l2road::Write(*h.proxy, {&session}, false, why)) return true;
  *why = h.name + ": " + *why;
  return false;
}

bool Road::GlobalReplication(RoadHost& h, std::string* why) {
  v::GlobalConfigMsg g;
  *g.mutable_id() = Id(600);
  g.mutable_l2_global_config()->set_global_replication_mode_enabled(true);
  return Write(h, {&g}, false, why);
}

bool Road::PublishGlobalVtep(RoadHost& from, std::string* why) {
  v::RoutingDomainVtepMsg key, reported;
  // The global routing domain: the all-zero id.
  key.mutable_id()->set_left(0);
  key.mutable_id()->set_right(0);
  // Waits for an entry and not just for the object, since an empty list would give the other host
  // no VTEP to replicate to.
  if (!Eventually([&] { return ReadObject(from, v::ROUTING_DOMAIN_VTEP, key, &reported) && reported.vtep_size() > 0; },
                  60s, 200ms)) {
    *why = from.name + " reported no VTEP into the global routing domain";
    return false;
  }
  v::RoutingDomainFibMsg fib;
  *fib.mutable_id() = key.id();
  for (const auto& e : reported.vtep()) {
    auto* vt = fib.add_vtep();
    *vt = e;
    vt->set_tn_binding_type(encap_);
  }
  return Write(Other(from), {&fib}, false, why);
}

bool Road::Up(std::string* why) {
  if (!Configure(why)) return false;
  RoadHost& a = hosts[0];
  RoadHost& b = hosts[1];
  v::LogSwitchStateMsg learnedA, learnedB;
  if (!Learned(a, &learnedA)) {
    *why = "hostA learned no VTEP and VM: " + learnedA.DebugString();
    return false;
  }
  if (!Learned(b, &learnedB)) {
    *why = "hostB learned no VTEP and VM: " + learnedB.DebugString();
    return false;
  }
  // Both states are learned before either is published, and each goes to the opposite store:
  // learnedA to hostB, learnedB to hostA.
  if (!Publish(learnedA, a, why) || !Publish(learnedB, b, why)) return false;
  if (!session_ && (!PublishGlobalVtep(a, why) || !PublishGlobalVtep(b, why))) return false;
  // A write is answered before the modules have taken it up, so the first pings may fail and are
  // retried. The way back is tried separately, as it depends on the other host's remote state.
  if (!Eventually([&] { return a.PingFromVm(b.VmIp()); }, 60s, 200ms)) {
    *why = "hostA's VM does not reach hostB's";
    return false;
  }
  if (!Eventually([&] { return b.PingFromVm(a.VmIp()); }, 30s, 200ms)) {
    *why = "hostB's VM does not reach hostA's";
    return false;
  }
  return true;
}

}  // namespace l2road
