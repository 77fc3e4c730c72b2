/*
 * Builds a network namespace holding a veth pair, then gives callers sockets that work inside it
 * while their own threads stay outside. NftLab::Open must succeed before rulesets are loaded or
 * packets sent, since both use the namespace and raw socket it makes. ConntrackLab::Open builds on
 * a fresh NftLab, adding a route and a packet socket.
 */
#include "datapath/qev/modules/lumo/lumo_pf/bench/nft_lab.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"

namespace lumo::testing {

NftLab::~NftLab() {
  if (fd >= 0) ::close(fd);
}

bool NftLab::Run(const std::vector<std::string>& argv) {
  return ozn::testing::RunProcess(ns->Exec(argv), {.timeout = std::chrono::seconds(120)}).ok();
}

bool NftLab::Open(std::string* why, const char* tag) {
  ns = ozn::testing::NetNamespace::Create(tag, why);
  if (!ns) return false;
  if (!Run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
      !Run({"ip", "addr", "add", "192.0.2.2/24", "dev", "v0"}) || !Run({"ip", "link", "set", "v0", "up"}) ||
      !Run({"ip", "link", "set", "v1", "up"}) ||
      !Run({"ip", "neigh", "add", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", "v0"})) {
    *why = "veth pair";
    return false;
  }
  // setns moves only the calling thread, so a short-lived one enters the namespace. The socket
  // stays tied to that namespace after the thread ends.
  std::thread t([&] {
    int nsfd = ::open(("/var/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (nsfd >= 0) ::close(nsfd);
  });
  t.join();
  if (fd < 0) *why = "raw socket in the namespace";
  return fd >= 0;
}

bool NftLab::LoadRuleset(const std::string& name, const std::string& text) {
  ozn::testing::WriteFile(dir.path() / name, text);
  return Run({"nft", "-f", (dir.path() / name).string()});
}

void ConntrackLab::Close() {
  if (inject >= 0) ::close(inject);
  inject = -1;
  lab.reset();
}

bool ConntrackLab::Open(std::string* why) {
  // Reopening drops the previous sockets and lab first.
  Close();
  lab = std::make_unique<NftLab>();
  if (!lab->Open(why, "lbct")) return false;
  if (!lab->Run({"ip", "route", "add", "198.18.0.0/15", "via", "192.0.2.1", "dev", "v0"})) {
    *why = "route to the lab's connections";
    return false;
  }
  std::thread t([&] {
    int nsfd = ::open(("/var/run/netns/" + lab->ns->name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    bool in = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    // Protocol 0 means the socket receives no frames; it is for sending only.
    int fd = in ? ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0) : -1;
    if (fd < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "v0", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(v0mac, ifr.ifr_hwaddr.sa_data, 6);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(::if_nametoindex("v1"));
    // Bound to v1, a frame written here leaves v1 and so arrives at v0.
    if (to.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return;
    }
    inject = fd;
  });
  t.join();
  if (inject < 0) *why = "packet socket on v1";
  return inject >= 0;
}

bool SendIp(NftLab* lab, const Bytes& ip_packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The destination sits in bytes 16 to 19 of the IPv4 header, so the packet must hold at least 20
  // bytes.
  std::memcpy(&to.sin_addr, ip_packet.data() + 16, 4);
  return ::sendto(lab->fd, ip_packet.data(), ip_packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
}

}  // namespace lumo::testing
