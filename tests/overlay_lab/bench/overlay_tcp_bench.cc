// VM-to-VM TCP (iperf3, 1 and 4 streams) across two hosts on one underlay
// bridge, three ways, each in namespaces of its own:
//   ours     our two hosts (hxkhost with the overlay module, VXLAN 5001);
//   vxlan    two Linux VXLAN devices under Linux bridges in the hosts'
//            namespaces, the VMs on veths;
//   loop     a forwarding loop of this program in each host moving the VM's
//            tap frames over the underlay unencapsulated (the ceiling).
// Every underlay veth is plugged the same way (offloads off), and the VM
// links carry frames of at most the VMs' 1400-byte MTU in all three. Rows
// are interleaved over the repeats; each prints min/median/max and the
// ratios of ours to its peers, paired per repeat. Root only.
//
//   overlay_tcp_bench [--seconds N] [--repeats N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/overlay_lab.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "lab.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

const char* const kMacA = "02:00:00:50:00:01";
const char* const kMacB = "02:00:00:50:00:02";
const char* const kIpA = "192.168.50.1";
const char* const kIpB = "192.168.50.2";

// Two VMs that reach each other some way.
struct Topology {
  std::string name;
  const NetNamespace* vmA = nullptr;
  const NetNamespace* vmB = nullptr;
};

bool NoOffloads(const NetNamespace& ns, const std::string& dev, std::string* why) {
  return Sh({"ip", "netns", "exec", ns.name(), "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro",
             "off"},
            why);
}

// The VM's eth0 addressed, and its peer VM a static neighbour: no flood
// is needed in any of the three.
bool AddressVm(const NetNamespace& vm, int n, std::string* why) {
  const bool a = n == 1;
  return Sh({"ip", "-n", vm.name(), "link", "set", "eth0", "address", a ? kMacA : kMacB, "mtu", "1400", "up"}, why) &&
         Sh({"ip", "-n", vm.name(), "addr", "replace", std::string(a ? kIpA : kIpB) + "/24", "dev", "eth0"}, why) &&
         Sh({"ip", "-n", vm.name(), "neigh", "replace", a ? kIpB : kIpA, "lladdr", a ? kMacB : kMacA, "dev", "eth0",
             "nud", "permanent"},
            why);
}

// ---- ours ----
struct Ours {
  ozn::lab::OverlayHosts lab{"bo"};

  bool Make(Topology* t, std::string* why) {
    bool made = false;
    if (!lab.Make(&made, why)) return false;
    for (ozn::lab::OverlayHost& h : lab.hosts)
      if (!lab.Tables(h, lab.Peers(), why)) return false;
    *t = {"ours", lab.hosts[0].vm.get(), lab.hosts[1].vm.get()};
    return true;
  }
};

// ---- Linux VXLAN under bridges ----
struct LinuxVxlan {
  std::unique_ptr<ozn::testing::Underlay> underlay;
  std::unique_ptr<NetNamespace> host[2], vm[2];

  bool Make(Topology* t, std::string* why) {
    if (!(underlay = ozn::testing::Underlay::Create("blu", why))) return false;
    for (int i = 0; i < 2; ++i) {
      const int n = i + 1;
      const std::string tag = i == 0 ? "bla" : "blb";
      if (!(host[i] = NetNamespace::Create(tag, why)) || !(vm[i] = NetNamespace::Create(tag + "v", why)) ||
          !underlay->Plug(*host[i], "uplink0", "ul" + std::to_string(n), why))
        return false;
      const std::string h = host[i]->name();
      const std::string self = "10.9.0." + std::to_string(n), other = "10.9.0." + std::to_string(3 - n);
      if (!Sh({"ip", "-n", h, "addr", "add", self + "/24", "dev", "uplink0"}, why) ||
          !Sh({"ip", "-n", h, "link", "add", "vx0", "type", "vxlan", "id", "5001", "dstport", "4789", "local", self,
               "remote", other, "dev", "uplink0"},
              why) ||
          !Sh({"ip", "-n", h, "link", "add", "br0", "type", "bridge"}, why) ||
          !Sh({"ip", "-n", h, "link", "set", "vx0", "master", "br0", "up"}, why) ||
          !Sh({"ip", "-n", h, "link", "add", "vm1", "type", "veth", "peer", "name", "eth0", "netns", vm[i]->name()},
              why) ||
          !Sh({"ip", "-n", h, "link", "set", "vm1", "master", "br0", "up"}, why) ||
          !Sh({"ip", "-n", h, "link", "set", "br0", "up"}, why) || !NoOffloads(*host[i], "vm1", why) ||
          !NoOffloads(*vm[i], "eth0", why) || !AddressVm(*vm[i], n, why))
        return false;
    }
    *t = {"vxlan", vm[0].get(), vm[1].get()};
    return true;
  }
};

// ---- the ceiling: tap to AF_PACKET and back, unencapsulated ----
int EnterNamespace(const NetNamespace& ns) {
  int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = setns(fd, CLONE_NEWNET);
  close(fd);
  return r;
}

struct LoopHost {
  std::unique_ptr<NetNamespace> ns, vm;
  int tap = -1, sock = -1;

  ~LoopHost() {
    if (tap >= 0) close(tap);
    if (sock >= 0) close(sock);
  }
  // The VM's tap and the uplink's packet socket, each opened inside its
  // namespace by a thread of its own, which then ends.
  bool Open(std::string* why) {
    std::string err;
    std::thread([&] {
      if (EnterNamespace(*vm) != 0) {
        err = "setns into " + vm->name() + ": " + std::strerror(errno);
        return;
      }
      if ((tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC)) < 0) {
        err = std::string("/dev/net/tun: ") + std::strerror(errno);
        return;
      }
      ifreq ifr{};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "eth0");
      if (ioctl(tap, TUNSETIFF, &ifr) != 0) {
        err = std::string("TUNSETIFF: ") + std::strerror(errno);
        return;
      }
      if (EnterNamespace(*ns) != 0) {
        err = "setns into " + ns->name() + ": " + std::strerror(errno);
        return;
      }
      sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      int one = 1;
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex("uplink0"));
      if (sock < 0 || setsockopt(sock, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
          bind(sock, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
        err = std::string("packet socket on uplink0: ") + std::strerror(errno);
    }).join();
    if (!err.empty()) *why = err;
    return err.empty();
  }
};

// Moves whole frames from one descriptor to the other until stopped: a
// wait, then what is there, as hxkhost's ports read.
void Forward(int from, int to, const std::atomic<bool>& stop) {
  constexpr int kBatch = 64;
  std::vector<uint8_t> frame(65536);
  fcntl(from, F_SETFL, fcntl(from, F_GETFL) | O_NONBLOCK);
  pollfd in{from, POLLIN, 0};
  while (!stop.load(std::memory_order_relaxed)) {
    if (poll(&in, 1, 100) <= 0) continue;
    for (int i = 0; i < kBatch; ++i) {
      ssize_t n = read(from, frame.data(), frame.size());
      if (n <= 0) break;
      // A full queue on the way out drops the frame, as a link would.
      if (write(to, frame.data(), static_cast<size_t>(n)) < 0 && errno != ENOBUFS && errno != EAGAIN) return;
    }
  }
}

struct Loop {
  std::unique_ptr<ozn::testing::Underlay> underlay;
  LoopHost hosts[2];
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  ~Loop() {
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  bool Make(Topology* t, std::string* why) {
    if (!(underlay = ozn::testing::Underlay::Create("bcu", why))) return false;
    for (int i = 0; i < 2; ++i) {
      LoopHost& h = hosts[i];
      const std::string tag = i == 0 ? "bca" : "bcb";
      if (!(h.ns = NetNamespace::Create(tag, why)) || !(h.vm = NetNamespace::Create(tag + "v", why)) ||
          !underlay->Plug(*h.ns, "uplink0", "ul" + std::to_string(i + 1), why) ||
          !Sh({"ip", "-n", h.ns->name(), "link", "set", "uplink0", "promisc", "on"}, why) || !h.Open(why) ||
          !AddressVm(*h.vm, i + 1, why))
        return false;
      threads.emplace_back(Forward, h.tap, h.sock, std::cref(stop));
      threads.emplace_back(Forward, h.sock, h.tap, std::cref(stop));
    }
    *t = {"loop", hosts[0].vm.get(), hosts[1].vm.get()};
    return true;
  }
};

// ---- runs ----
// A number of iperf3's JSON summary `section` (sum_received, sum_sent).
double JsonNumber(const std::string& json, const char* section, const char* key) {
  size_t at = json.find(std::string("\"") + section + "\"");
  if (at == std::string::npos) return -1;
  const std::string k = std::string("\"") + key + "\":";
  at = json.find(k, at);
  return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + k.size(), nullptr);
}

struct Result {
  double gbps = -1;  // negative when the run failed
  double retransmits = 0;
};

// One iperf3 run from VM A to VM B.
Result Run(const Topology& t, int streams, int seconds) {
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess server(t.vmB->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", kIpB}), po);
  if (!server.WaitForOutput("Server listening", 10s)) {
    std::fprintf(stderr, "%s: no server: %s\n", t.name.c_str(), server.out().c_str());
    return {};
  }
  ozn::testing::ProcessResult r =
      RunProcess(t.vmA->Exec({"timeout", std::to_string(seconds + 30), "iperf3", "-c", kIpB, "-t",
                              std::to_string(seconds), "-P", std::to_string(streams), "-J", "--connect-timeout",
                              "5000"}));
  server.Wait(10s);
  Result res;
  const double bps = r.ok() ? JsonNumber(r.out, "sum_received", "bits_per_second") : -1;
  if (bps < 0) {
    std::fprintf(stderr, "%s, %d streams: %s\n", t.name.c_str(), streams, r.Describe().c_str());
    return res;
  }
  res.gbps = bps / 1e9;
  res.retransmits = std::max(0.0, JsonNumber(r.out, "sum_sent", "retransmits"));
  return res;
}

struct Summary {
  double min, median, max;
};
Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

std::string Uptime() {
  ozn::testing::ProcessResult r = RunProcess({"uptime"});
  return r.out.empty() ? "?\n" : r.out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, repeats = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || !RunProcess({"iperf3", "--version"}).ok()) {
    std::printf("overlay_tcp_bench: needs root, taps and iperf3; not run\n");
    return 0;
  }
  std::string why;
  Topology topo[3];
  auto ours = std::make_unique<Ours>();
  auto vxlan = std::make_unique<LinuxVxlan>();
  auto loop = std::make_unique<Loop>();
  if (!ours->Make(&topo[0], &why) || !vxlan->Make(&topo[1], &why) || !loop->Make(&topo[2], &why)) {
    std::fprintf(stderr, "overlay_tcp_bench: lab not made: %s\n", why.c_str());
    ours->lab.Stop();
    return 1;
  }
  for (const Topology& t : topo) {
    const bool up = ozn::testing::Eventually(
        [&] { return RunProcess(t.vmA->Exec({"ping", "-c", "1", "-W", "1", kIpB})).ok(); }, 60s);
    // A short run first: neighbours, learning and the flows' first packets.
    if (!up || Run(t, 1, 1).gbps < 0) {
      std::fprintf(stderr, "overlay_tcp_bench: %s: VM A does not reach VM B\n", t.name.c_str());
      ours->lab.Stop();
      return 1;
    }
  }

  std::printf("VM-to-VM TCP across two hosts, iperf3 %d s per run, %d repeats interleaved\nload before: %s", seconds,
              repeats, Uptime().c_str());
  const int kStreams[2] = {1, 4};
  std::map<std::pair<int, int>, std::vector<double>> gbps, retransmits;  // by (topology, streams)
  bool failed = false;
  for (int r = 0; r < repeats; ++r)
    for (int s : kStreams)
      for (int k = 0; k < 3; ++k) {
        // The order turns with the repeat, so that none always runs first.
        const int i = (k + r) % 3;
        Result got = Run(topo[i], s, seconds);
        if (got.gbps < 0) {
          failed = true;
          continue;
        }
        gbps[{i, s}].push_back(got.gbps);
        retransmits[{i, s}].push_back(got.retransmits);
      }
  std::printf("load after: %s\n", Uptime().c_str());
  std::printf("%-28s %9s %9s %9s  (Gbit/s)  %s\n", "row", "min", "median", "max", "retransmits min/median/max");
  for (int s : kStreams)
    for (int i = 0; i < 3; ++i) {
      Summary m = Summarise(gbps[{i, s}]), re = Summarise(retransmits[{i, s}]);
      char row[64];
      std::snprintf(row, sizeof row, "%s, %d stream%s", topo[i].name.c_str(), s, s > 1 ? "s" : "");
      std::printf("%-28s %9.3f %9.3f %9.3f            %.0f/%.0f/%.0f\n", row, m.min, m.median, m.max, re.min,
                  re.median, re.max);
    }
  std::printf("\n%-28s %9s %9s %9s  (per repeat)\n", "ratio", "min", "median", "max");
  for (int s : kStreams)
    for (int peer = 1; peer < 3; ++peer) {
      const std::vector<double>& a = gbps[{0, s}];
      const std::vector<double>& b = gbps[{peer, s}];
      std::vector<double> ratios;
      for (size_t r = 0; r < std::min(a.size(), b.size()); ++r)
        if (b[r] > 0) ratios.push_back(a[r] / b[r]);
      Summary m = Summarise(ratios);
      char row[64];
      std::snprintf(row, sizeof row, "ours / %s, %d stream%s", topo[peer].name.c_str(), s, s > 1 ? "s" : "");
      std::printf("%-28s %9.3f %9.3f %9.3f\n", row, m.min, m.median, m.max);
    }
  ours->lab.Stop();
  return failed ? 1 : 0;
}
