// hxkhost: runs one platform host as a program.  It loads the configured
// modules in order, serves load and unload requests on the admin socket
// $root/host.sock (one text line per request and per reply), the property
// client's requests on $root/gns.sock (gns/prop_wire.h), and on SIGTERM
// or SIGINT unloads every module in reverse load order and exits. The
// requests and replies are admin.h's, topology.h's for ports
// (vnic connect|disconnect|migrate|arrive|reconfigure, link up|down, dump) and host_scripts.h's
// for what the host scripts ask (vm list, ntp).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gns/prop_wire.h"
#include "hxk/chardev_host.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/gricom_peer.h"
#include "hxk/pktfil_agents.h"
#include "hxk/netstack_host.h"
#include "hxk/pktfiltbl_host.h"
#include "hxk/port_host.h"
#include "hxk/status.h"
#include "platform/hxk/host.h"
#include "platform/hxkhost/admin.h"
#include "platform/hxkhost/host_config.h"
#include "platform/hxkhost/host_scripts.h"
#include "platform/hxkhost/host_socket.h"
#include "platform/hxkhost/nodes.h"

namespace {

using hxk::Host;

// Ports are the program's own (it keeps their back ends); the rest is
// admin.h's.
std::string Handle(Host& host, hxk::Topology& topology, hxk::Nodes& nodes, hxk::HostScripts& scripts,
                   const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "vm" || verb == "ntp") {
    std::vector<std::string> words{verb};
    for (std::string w; in >> w;) words.push_back(w);
    return scripts.Admin(words);
  }
  if (verb == "vnic" || verb == "link" || verb == "dump") {
    std::vector<std::string> words{verb};
    for (std::string w; in >> w;) words.push_back(w);
    return topology.Admin(words);
  }
  if (verb == "node") {
    std::vector<std::string> words{verb};
    for (std::string w; in >> w;) words.push_back(w);
    return nodes.Admin(words);
  }
  return hxk::AnswerAdminRequest(host, line);
}

// An admin request is one line; no line that long is one. A vNIC handed
// over by a peer carries its filters' state in hex, and may be longer.
constexpr size_t kMaxAdminLine = 65536;
constexpr size_t kMaxArriveLine = 16 << 20;
constexpr char kArriveVerb[] = "vnic arrive ";
// A client that stops reading its replies gets this much queued, then it is
// dropped: the loop serves everyone and must never wait on one.
constexpr size_t kMaxAdminOutput = 1 << 20;
constexpr size_t kMaxPropOutput = 2 * size_t(hxk::gns::kPropMessageMax);

// Whole property requests off the front of `pending`, each answered.
bool TakePropRequests(std::string& pending, std::string& out) {
  while (pending.size() >= 4) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(pending[i])) << (8 * i);
    if (len > hxk::gns::kPropMessageMax) return false;
    if (pending.size() - 4 < len) break;
    const auto* body = reinterpret_cast<const uint8_t*>(pending.data()) + 4;
    const std::vector<uint8_t> reply = hxk::gns::AnswerPropRequest({body, len});
    out.append(reinterpret_cast<const char*>(reply.data()), reply.size());
    pending.erase(0, 4 + size_t(len));
  }
  return true;
}

int Run(const hxk::HostProgramConfig& config) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Blocked before any platform thread exists, so they all inherit it.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  hxk::dev::SetOpenLimits(config.deviceOpens, config.deviceOpensPerPeer);
  Host host(config.host);
  Host::Scope scope(host);
  // Services in other processes (the packet-filter service) reach the
  // modules' gricom handles from the start.
  if (hxk::gricom::ServePeers(host, config.gricomPeers) != HXK_OK) {
    std::cerr << "hxkhost: cannot serve gricom peers under " << config.host.root.string() << "\n";
    return 1;
  }
  // The rule library's include-table entries reach the packet filters here.
  hxk::net::PktfilTableDevice pktfilTable;
  if (pktfilTable.Start() != HXK_OK) {
    std::cerr << "hxkhost: cannot serve /dev/pktfiltbl under " << config.host.root.string() << "\n";
    return 1;
  }
  // User-space packet-filter agents connect here; gone before the modules.
  std::unique_ptr<hxk::pktfil::AgentServer> agents;
  if (config.pktfilAgentPort != 0 || !config.pktfilAgentTcpAddress.empty()) {
    hxk::pktfil::AgentServerConfig ac;
    ac.gricomPort = config.pktfilAgentPort;
    ac.tcpAddress = config.pktfilAgentTcpAddress;
    ac.tcpPort = config.pktfilAgentTcpPort;
    std::string why;
    if (!(agents = hxk::pktfil::AgentServer::Start(host, ac, &why))) {
      std::cerr << "hxkhost: cannot serve packet-filter agents: " << why << "\n";
      return 1;
    }
  }
  for (const auto& n : config.netstacks) {
    std::string error;
    if (hxk::stack::AddNetstack(host, n.name, n.netns, &error) != HXK_OK) {
      std::cerr << "hxkhost: netstack " << n.name << ": " << error << "\n";
      return 1;
    }
  }
  hxk::Topology topology;
  topology.SetMigrationPeers(config.migrationPeers);
  hxk::Nodes nodes;
  hxk::HostScripts scripts(topology, config.ntpWorking);
  // Ports and portsets go before the modules that run them.
  auto stop = [&](std::string* error) {
    topology.DestroyAll();
    const HXK_ReturnStatus s = host.unloadAll(error);
    host.flushLog();
    return s;
  };
  for (const auto& psc : config.portsets) {
    hxk::net::PortsetOptions o;
    o.name = psc.name;
    o.className = psc.className;
    o.gnsId = psc.gnsId;
    o.size = psc.size;
    o.version = psc.version;
    o.mtu = psc.mtu;
    o.alias = psc.alias;
    hxk::net::Switch::Get().CreatePortset(o);
    for (const auto& pc : psc.ports) {
      std::string why;
      if (topology.Connect(psc.name, pc, &why) != HXK_OK) {
        std::cerr << "hxkhost: cannot connect port " << pc.name << " to " << psc.name << ": " << why << "\n";
        std::string error;
        stop(&error);
        return 1;
      }
    }
  }
  for (const auto& m : config.modules) {
    std::string error;
    if (host.load(m.name, m.params, &error) != HXK_OK) {
      // The module's own lines say why; they come first.
      host.flushLog();
      std::cerr << "hxkhost: loading " << m.name << " failed: " << error << "\n";
      stop(&error);
      return 1;
    }
  }
  // Set once the modules are loaded: they learn a property when it changes.
  for (const auto& psc : config.portsets) {
    for (const auto& [key, value] : psc.properties) {
      const std::string reply = hxk::gns::Admin({"property", "set", psc.name, key, value});
      if (reply != "ok") {
        std::cerr << "hxkhost: property " << key << " of " << psc.name << ": " << reply << "\n";
        std::string error;
        stop(&error);
        return 1;
      }
    }
  }
  hxk::SocketServer admin(config.adminClients, kMaxAdminOutput, [&](std::string& pending, std::string& out) {
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      out += Handle(host, topology, nodes, scripts, pending.substr(0, nl)) + "\n";
      pending.erase(0, nl + 1);
    }
    const bool arrive = pending.compare(0, sizeof kArriveVerb - 1, kArriveVerb) == 0;
    return pending.size() <= (arrive ? kMaxArriveLine : kMaxAdminLine);
  });
  // The property client of user space (libgnsPublic) writes and reads here.
  hxk::SocketServer props(config.adminClients, kMaxPropOutput, TakePropRequests);
  const std::string sock = (config.host.root / "host.sock").string();
  const std::string propSock = (config.host.root / "gns.sock").string();
  for (auto [server, path] : {std::pair{&admin, &sock}, std::pair{&props, &propSock}}) {
    if (sfd < 0 || !server->Listen(*path)) {
      std::cerr << "hxkhost: cannot serve " << *path << ": " << strerror(errno) << "\n";
      std::string error;
      stop(&error);
      return 1;
    }
  }
  // Whoever waits for this line finds the lines of the start before it.
  host.flushLog();
  std::cout << "hxkhost ready " << sock << std::endl;

  for (;;) {
    std::vector<pollfd> fds{{sfd, POLLIN, 0}};
    admin.AddPollFds(&fds);
    const size_t propsAt = fds.size();
    props.AddPollFds(&fds);
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    admin.Serve(&fds[1]);
    props.Serve(&fds[propsAt]);
  }
  admin.Close();
  props.Close();
  agents.reset();
  std::string error;
  HXK_ReturnStatus s = stop(&error);
  if (s != HXK_OK) {
    std::cerr << "hxkhost: unload failed: " << error << "\n";
    return 1;
  }
  std::cout << "hxkhost stopped" << std::endl;
  return 0;
}

constexpr char kUsage[] =
    "usage: hxkhost --config host.yaml\n"
    "Runs one host: makes the file's netstacks and portsets, loads its modules in\n"
    "order and serves admin requests on <root>/host.sock until SIGINT or SIGTERM,\n"
    "which unload the modules in reverse. The root is the file's, else $HXK_ROOT;\n"
    "modules are looked up in its modulePath, then $HXK_MODULE_PATH (a list with\n"
    "colons), then the build's module folder. The file's keys are listed in\n"
    "platform/hxkhost/host_config.h and topology.h.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (configPath.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  hxk::HostProgramConfig config;
  std::vector<std::string> errors;
  if (!hxk::LoadHostConfig(configPath, &config, &errors)) {
    for (auto& e : errors) std::cerr << "hxkhost: " << e << "\n";
    return 2;
  }
  if (config.host.root.empty()) {
    const char* env = getenv("HXK_ROOT");
    if (!env || !*env) {
      std::cerr << "hxkhost: no root in the configuration and no HXK_ROOT\n";
      return 2;
    }
    config.host.root = env;
  }
  std::error_code ec;
  std::filesystem::create_directories(config.host.root, ec);
  std::filesystem::permissions(config.host.root, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) {
    std::cerr << "hxkhost: cannot use root " << config.host.root << ": " << ec.message() << "\n";
    return 2;
  }
  config.host.logToStderr = true;
  return Run(config);
}
