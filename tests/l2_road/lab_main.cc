// ozn-lab: the road for a person. "up" brings up the two-host road with its
// VMs resolving each other by ARP, prints how to reach them and holds it
// until SIGINT or SIGTERM (scripts/lab.sh). "write", "state" and "delete"
// are the controller's calls on one host's store (scripts/start.sh's node):
// the logical switch with the host's port, and what the host learned.
#include <signal.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/statecache/types.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/endpoint.h"
#include "tests/l2_road/controller.h"
#include "tests/l2_road/road.h"

namespace {

using namespace std::chrono_literals;
using namespace l2road;

constexpr char kUsage[] =
    "usage: ozn-lab up\n"
    "       ozn-lab --store ENDPOINT write|state|delete [--host-switch NAME] [--vtep DEVICE]\n"
    "                                                   [--port UUID] [--vif VIF] [--wait SECONDS]\n"
    "up      the two-host lab (root): store-server, hxkhost and realizerd on hostA and hostB in\n"
    "        network namespaces, one logical switch, a VM on each; held until Ctrl-C.\n"
    "write   the host as a transport node (its host switch, the portset's gnsId, and the VTEP\n"
    "        device), the logical switch VNI 5001 and the port UUID attached to VIF, into the\n"
    "        store at ENDPOINT (unix:///path or tcp://host:port) as the central controller.\n"
    "state   what the host learned of the switch (its VTEP, the MACs behind it), once there is\n"
    "        some (up to --wait seconds, default 30).\n"
    "delete  the port and the switch, as the controller deletes them.\n"
    "The defaults are those of etc/host.yaml: --host-switch gns-host-1 --vtep vmk0\n"
    "--port 00000000-0000-2222-0000-000000000065 --vif vif-vm1.\n";

std::string Ipv4Text(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return text;
}

// The MAC sits in the low 48 bits, first octet highest: 0x020000500012 becomes
// "02:00:00:50:00:12". Masking each shifted value with 255 also drops whatever lies above bit 47.
std::string MacText(uint64_t mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(mac >> 40) & 255,
                unsigned(mac >> 32) & 255, unsigned(mac >> 24) & 255, unsigned(mac >> 16) & 255,
                unsigned(mac >> 8) & 255, unsigned(mac) & 255);
  return text;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" as the store's id.
bool ParseUuid(const std::string& text, v::UuidMsg* id) {
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // A dash has to stand at exactly the four listed positions and a hex digit everywhere else.
    // The cast is needed because isxdigit is undefined for a negative char.
    if (dash != (text[i] == '-') || (!dash && !std::isxdigit(static_cast<unsigned char>(text[i])))) return false;
    if (!dash) hex += text[i];
  }
  // The loop lets through a text that merely stops early: "00000000-0000" leaves 12 digits and is
  // turned down here. With exactly 32, each half has 16 digits and fits 64 bits, so stoull cannot
  // throw.
  if (hex.size() != 32) return false;
  // For the default port, 00000000-0000-2222-0000-000000000065, left becomes 0x2222 and right
  // 0x65. The id is written only after the whole text has passed.
  id->set_left(std::stoull(hex.substr(0, 16), nullptr, 16));
  id->set_right(std::stoull(hex.substr(16), nullptr, 16));
  return true;
}

void PrintState(const v::LogSwitchStateMsg& s) {
  std::cout << "logical switch " << CfgAgent::UuidMsgToString(s.id()) << " as this host learned it:\n";
  for (const auto& e : s.vtep())
    std::cout << "  VTEP " << Ipv4Text(e.vtep_ip().ipv4()) << " mac " << MacText(e.vtep_mac().mac()) << " label "
              << e.vtep_label().label() << "\n";
  for (const auto& e : s.mac())
    std::cout << "  MAC  " << MacText(e.mac().mac()) << " behind VTEP " << Ipv4Text(e.vtep_ip().ipv4()) << "\n";
  for (const auto& e : s.ip())
    std::cout << "  IP   " << Ipv4Text(e.ip().ipv4()) << " at " << MacText(e.mac().mac()) << "\n";
}

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// The controller's calls on one store.
int Control(const std::string& verb, const std::map<std::string, std::string>& options) {
  v::UuidMsg port;
  // Checked before the provider runs, so this early return has nothing to stop. Status 2 means a
  // bad argument, 1 a call that failed.
  if (!ParseUuid(options.at("--port"), &port)) {
    std::cerr << "ozn-lab: --port " << options.at("--port") << " is no UUID\n";
    return 2;
  }
  // Declared outside the block that holds the client: the client's shared pointer is released at
  // the block's end, before StopAndWait ends the provider it works on.
  ozn::AsioOznProvider provider(NoSignals());
  provider.RunAsync(2);
  int status = 0;
  {
    // The client's callbacks hold it weakly: it lives in a shared pointer.
    auto client = std::make_shared<ozn::velkdb::VelkDbClient>(
        "central-controller", ozn::net::Endpoint(options.at("--store")), provider, nullptr, true, true, false);
    ozn::velkdb::VelkDbClient& store = *client;
    store.StartAsync();
    std::string why;
    if (verb == "write") {
      // The last argument is where Road::Configure passes a host's number; this single node gets
      // 1.
      const v::TransportNodeConfigMsg tn =
          TransportNode(Id(901), options.at("--host-switch"), options.at("--vtep"), 1);
      const v::LogSwitchConfigMsg ls = LogicalSwitch();
      const v::LogSwitchPortConfigMsg lp = LogicalPort(port, options.at("--vif"));
      // The transport node first: the host reports its VTEP when a port joins.
      if (Write(store, {&tn}, false, &why) && Write(store, {&ls, &lp}, false, &why)) {
        std::cout << "written: transport node with host switch " << options.at("--host-switch")
                  << ", logical switch " << CfgAgent::UuidMsgToString(kSwitch) << " (VNI " << kVni << "), port "
                  << options.at("--port") << " on VIF " << options.at("--vif") << "\n";
      } else {
        status = 1;
      }
    } else if (verb == "delete") {
      // A delete names its objects by id alone, so the other fields stay unset. Port and switch go
      // in one call, and the true below makes it an erase.
      v::LogSwitchPortConfigMsg lp;
      *lp.mutable_id() = port;
      v::LogSwitchConfigMsg ls;
      *ls.mutable_id() = kSwitch;
      if (Write(store, {&lp, &ls}, true, &why)) {
        std::cout << "deleted: port " << options.at("--port") << " and its switch\n";
      } else {
        status = 1;
      }
    } else {
      v::LogSwitchStateMsg state;
      const auto wait = std::chrono::seconds(std::stoul(options.at("--wait")));
      // Polls every 200 ms and returns as soon as a read succeeds, so --wait is an upper bound and
      // not a delay. main has let only digits through for it.
      if (ozn::testing::Eventually([&] { return ReadState(store, &state); }, wait, 200ms)) {
        PrintState(state);
      } else {
        why = "no state of the switch in the store after " + options.at("--wait") + " s";
        status = 1;
      }
    }
    if (status != 0) std::cerr << "ozn-lab: " << why << "\n";
  }
  provider.StopAndWait();
  return status;
}

void PrintLab(Road& road) {
  // Each host's directory is a child of the road's temporary folder, so the parent of hostA's is
  // the folder both hosts share.
  const std::string folder = std::filesystem::path(road.hosts[0].dir).parent_path().string();
  std::cout << "\nThe two-host lab is up (Ctrl-C takes it down). Its files: " << folder << "\n";
  for (const RoadHost& h : road.hosts) {
    std::cout << "  " << h.name << ": namespace " << h.ns->name() << ", VTEP vmk0 " << h.VtepIp()
              << "; store unix://" << h.storeSocket << "\n"
              << "         logs: " << h.log << " (hxkhost), " << h.agentLog << " (realizerd), " << h.storeLog
              << " (store-server)\n"
              << "    VM " << h.VmIp() << " (" << h.VmMac() << "): namespace " << h.vm->name() << "\n";
  }
  const RoadHost& a = road.hosts[0];
  const RoadHost& b = road.hosts[1];
  // The binary's own path is read from /proc/self/exe, which makes the printed command work from
  // any directory. The flush is needed because Lab blocks in sigwait right after.
  std::cout << "Reach one VM from the other (ARP first, then VXLAN through the uplinks):\n"
            << "  ip netns exec " << a.vm->name() << " ping " << b.VmIp() << "\n"
            << "  ip netns exec " << b.vm->name() << " ping " << a.VmIp() << "\n"
            << "  ip netns exec " << a.vm->name() << " ip neigh\n"
            << "What hostA learned, as its store holds it:\n"
            << "  " << std::filesystem::read_symlink("/proc/self/exe").string() << " --store unix://"
            << a.storeSocket << " state\n"
            << std::flush;
}

// The two-host road until a stop signal; 1 when it did not come up or did
// not go down cleanly.
int Lab() {
  if (geteuid() != 0) {
    std::cerr << "ozn-lab: the lab needs root (namespaces and taps)\n";
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Road road("lab");
  bool made = false;
  std::string why;
  std::cout << "ozn-lab: starting the two hosts (store-server, hxkhost, realizerd each)" << std::endl;
  bool up = road.Make(&made, &why);
  if (up) {
    std::cout << "ozn-lab: configuring the logical switch and a port on each host" << std::endl;
    up = road.Up(&why);
  }
  if (up) {
    PrintLab(road);
    int sig = 0;
    // A signal that came while the road was being brought up has stayed pending, since it is
    // blocked: sigwait then returns at once and the lab goes straight down.
    sigwait(&stop, &sig);
    std::cout << "\nozn-lab: taking the lab down" << std::endl;
  } else {
    std::cerr << "ozn-lab: the lab did not come up: " << why << "\n";
    // Make can fail before hosts is filled or before a host has its namespace; the check on ns
    // skips a host that was never begun.
    for (const RoadHost& h : road.hosts)
      if (h.ns) std::cerr << "==== " << h.name << " realizerd\n" << Tail(h.AgentLog()) << "\n";
  }
  std::string stopWhy;
  // Runs after a failed start too, to take down whatever part came up. It is called here and not
  // left to the destructor, which drops both the result and the message.
  bool clean = road.Stop(&stopWhy);
  // Stop leaves the hxkhost object in place, so its exit code can still be read. The pointer is
  // null for a host whose hxkhost was never created.
  for (const RoadHost& h : road.hosts)
    if (h.hxkhost && h.hxkhost->exit_code() != 0) {
      stopWhy += h.name + "'s hxkhost ended with status " + std::to_string(h.hxkhost->exit_code()) + "\n";
      clean = false;
    }
  if (!clean) std::cerr << "ozn-lab: " << stopWhy;
  return up && clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "up") return Lab();
  // The map is also the list of accepted option names. --store is left out of it because it has no
  // default, and its absence is tested below.
  std::map<std::string, std::string> options = {{"--host-switch", "gns-host-1"},
                                                {"--vtep", "vmk0"},
                                                {"--port", "00000000-0000-2222-0000-000000000065"},
                                                {"--vif", "vif-vm1"},
                                                {"--wait", "30"}};
  std::string verb;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (args[i] == "write" || args[i] == "state" || args[i] == "delete") {
      verb = args[i];
    } else if ((options.count(args[i]) || args[i] == "--store") && i + 1 < args.size()) {
      // The value is taken whatever it looks like: "--vif state" names a VIF called state and sets
      // no verb.
      options[args[i]] = args[i + 1];
      ++i;
    } else {
      // An option given last, with no value after it, ends up here as well.
      std::cerr << "ozn-lab: unknown argument " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  // Control hands --wait to stoul, which throws on text without a number; an empty value, "-5" and
  // "1.5" are all refused here.
  if (verb.empty() || !options.count("--store") ||
      options.at("--wait").find_first_not_of("0123456789") != std::string::npos || options.at("--wait").empty()) {
    std::cerr << kUsage;
    return 2;
  }
  return Control(verb, options);
}
