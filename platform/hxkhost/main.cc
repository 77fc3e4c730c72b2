// hxkhost: runs one platform host as a program.  It loads the configured
// modules in order, serves load and unload requests on the admin socket
// $root/host.sock (one text line per request and per reply), and on SIGTERM
// or SIGINT unloads every module in reverse load order and exits. The
// requests and replies are admin.h's, and topology.h's for ports
// (vnic connect|disconnect|migrate, link up|down, dump).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hxk/chardev_host.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/gricom_peer.h"
#include "hxk/netstack_host.h"
#include "hxk/port_host.h"
#include "hxk/status.h"
#include "platform/hxk/host.h"
#include "platform/hxkhost/admin.h"
#include "platform/hxkhost/host_config.h"

namespace {

using hxk::Host;

// Ports are the program's own (it keeps their back ends); the rest is
// admin.h's.
std::string Handle(Host& host, hxk::Topology& topology, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "vnic" || verb == "link" || verb == "dump") {
    std::vector<std::string> words{verb};
    for (std::string w; in >> w;) words.push_back(w);
    return topology.Admin(words);
  }
  return hxk::AnswerAdminRequest(host, line);
}

// Only our own user (or root) may drive the host.
bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == getuid();
}

struct Client {
  std::string pending;  // request bytes not yet a whole line
  std::string out;      // replies the client has not taken yet
};

// A client that stops reading its replies gets this much queued, then it is
// dropped: the admin loop serves everyone and must never wait on one.
constexpr size_t kMaxClientOutput = 1 << 20;

// Sends what the socket takes now; false when the client is gone.
bool Flush(int fd, Client& c) {
  while (!c.out.empty()) {
    ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.out.erase(0, size_t(n));
  }
  return true;
}

int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  for (const auto& n : config.netstacks) {
    std::string error;
    if (hxk::stack::AddNetstack(host, n.name, n.netns, &error) != HXK_OK) {
      std::cerr << "hxkhost: netstack " << n.name << ": " << error << "\n";
      return 1;
    }
  }
  hxk::Topology topology;
  // Ports and portsets go before the modules that run them.
  auto stop = [&](std::string* error) {
    topology.DestroyAll();
    return host.unloadAll(error);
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
  std::string sock = (config.host.root / "host.sock").string();
  int lfd = Listen(sock);
  if (lfd < 0 || sfd < 0) {
    std::cerr << "hxkhost: cannot serve " << sock << ": " << strerror(errno) << "\n";
    std::string error;
    stop(&error);
    return 1;
  }
  std::cout << "hxkhost ready " << sock << std::endl;

  std::map<int, Client> clients;
  auto drop = [&clients](int fd) {
    close(fd);
    clients.erase(fd);
  };
  for (;;) {
    std::vector<pollfd> fds{{sfd, POLLIN, 0}, {lfd, POLLIN, 0}};
    for (auto& [fd, c] : clients) fds.push_back({fd, short(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd >= 0 && PeerAllowed(cfd) && clients.size() < config.adminClients) {
        clients[cfd] = Client{};
      } else if (cfd >= 0) {
        close(cfd);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      int fd = fds[i].fd;
      if ((fds[i].revents & POLLOUT) && !Flush(fd, clients[fd])) {
        drop(fd);
        continue;
      }
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        drop(fd);
        continue;
      }
      Client& c = clients[fd];
      c.pending.append(buf, size_t(n));
      if (c.pending.size() > 65536) {  // no line that long is a request
        drop(fd);
        continue;
      }
      for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
        c.out += Handle(host, topology, c.pending.substr(0, nl)) + "\n";
        c.pending.erase(0, nl + 1);
      }
      if (!Flush(fd, c) || c.out.size() > kMaxClientOutput) drop(fd);
    }
  }
  for (auto& [fd, c] : clients) close(fd);
  close(lfd);
  unlink(sock.c_str());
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
