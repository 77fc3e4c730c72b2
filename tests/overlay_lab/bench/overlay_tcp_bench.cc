// VM-to-VM TCP (iperf3, 1 and 4 streams) across two hosts on one underlay
// bridge, four ways, each in namespaces of its own:
//   ours     our two hosts (hxkhost with the overlay module, VXLAN 5001),
//            this program as their agent;
//   ours under realizerd
//            the same two hosts as the road runs them: a store-server and
//            realizerd beside each hxkhost, this program the controller
//            writing the logical switch, ports, transport nodes and remote
//            state into both stores;
//   vxlan    two Linux VXLAN devices under Linux bridges in the hosts'
//            namespaces, the VMs on veths;
//   loop     a forwarding loop of this program in each host moving the VM's
//            tap frames over the underlay unencapsulated (the ceiling).
// Every underlay veth is plugged the same way (offloads off), and the VM
// links carry frames of at most the VMs' 1400-byte MTU in all four. Rows
// are interleaved over the repeats; each prints min/median/max and the
// ratios of ours under realizerd to ours and of ours to its peers, paired
// per repeat, and TCP's retransmits per GB sent beside Linux VXLAN's. What realizerd and the stores spent in CPU during their
// row's runs says whether the agent costs the data path anything. Root
// only.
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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "lab.h"
#include "tests/l2_road/road.h"
#include "tests/overlay_lab/overlay_lab.h"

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
  // CPU seconds so far of the hosts' forwarding processes and of the
  // control processes beside them, where there are such.
  std::function<double()> hostCpu, controlCpu;
};

// User and system time of a process and all its threads (0 once gone).
double CpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The name in parentheses may hold spaces: fields count from its end.
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool NoOffloads(const NetNamespace& ns, const std::string& dev, std::string* why) {
  return Sh({"ip", "netns", "exec", ns.name(), "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro",
             "off"},
            why);
}

// The VM's eth0 addressed; it finds its peer by ARP.
bool AddressVm(const NetNamespace& vm, int n, std::string* why) {
  const bool a = n == 1;
  return Sh({"ip", "-n", vm.name(), "link", "set", "eth0", "address", a ? kMacA : kMacB, "mtu", "1400", "up"}, why) &&
         Sh({"ip", "-n", vm.name(), "addr", "replace", std::string(a ? kIpA : kIpB) + "/24", "dev", "eth0"}, why);
}

// ---- ours ----
struct Ours {
  ozn::lab::OverlayHosts lab{"bo"};

  bool Make(Topology* t, std::string* why) {
    bool made = false;
    if (!lab.Make(&made, why)) return false;
    for (ozn::lab::OverlayHost& h : lab.hosts)
      if (!lab.Tables(h, lab.Peers(), why)) return false;
    *t = {"ours", lab.hosts[0].vm.get(), lab.hosts[1].vm.get(), [this] {
            return CpuSeconds(lab.hosts[0].hxkhost->pid()) + CpuSeconds(lab.hosts[1].hxkhost->pid());
          }, {}};
    return true;
  }
};

// ---- ours under realizerd ----
struct Realized {
  l2road::Road road{"br"};

  bool Make(Topology* t, std::string* why) {
    bool made = false;
    if (!road.Make(&made, why) || !road.Up(why)) return false;
    *t = {"ours under realizerd", road.hosts[0].vm.get(), road.hosts[1].vm.get(),
          [this] { return CpuSeconds(road.hosts[0].hxkhost->pid()) + CpuSeconds(road.hosts[1].hxkhost->pid()); },
          [this] {
            double s = 0;
            for (const l2road::RoadHost& h : road.hosts) s += CpuSeconds(h.agent->pid()) + CpuSeconds(h.store->pid());
            return s;
          }};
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
    *t = {"vxlan", vm[0].get(), vm[1].get(), {}, {}};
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

constexpr int kTapQueue = 8192, kSocketBuffer = 8 << 20;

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
      // The queues hxkhost's ports have: the tap's ring and the socket's
      // buffers.
      if (int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); q >= 0) {
        ifreq len{};
        std::snprintf(len.ifr_name, IFNAMSIZ, "eth0");
        len.ifr_qlen = kTapQueue;
        ioctl(q, SIOCSIFTXQLEN, &len);
        close(q);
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
          setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0 ||
          setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0 ||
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
    *t = {"loop", hosts[0].vm.get(), hosts[1].vm.get(), {}, {}};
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
  double perGB = 0;  // retransmits per gigabyte sent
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
  const double bytes = JsonNumber(r.out, "sum_sent", "bytes");
  res.perGB = bytes > 0 ? res.retransmits / (bytes / 1e9) : 0;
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
  constexpr int kRows = 4;
  enum { kOurs, kRealized, kVxlan, kLoop };
  Topology topo[kRows];
  // The road first: its children then inherit no HXK_ROOT of the agent's
  // hosts.
  auto realized = std::make_unique<Realized>();
  auto ours = std::make_unique<Ours>();
  auto vxlan = std::make_unique<LinuxVxlan>();
  auto loop = std::make_unique<Loop>();
  if (!realized->Make(&topo[kRealized], &why) || !ours->Make(&topo[kOurs], &why) || !vxlan->Make(&topo[kVxlan], &why) ||
      !loop->Make(&topo[kLoop], &why)) {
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
  // By (topology, streams): one entry per repeat, negative where it failed,
  // so that ratios pair the same repeat.
  std::map<std::pair<int, int>, std::vector<double>> gbps, retransmits, perGB, hostCpu, controlCpu, idleCpu;
  bool failed = false;
  for (int r = 0; r < repeats; ++r)
    for (int s : kStreams)
      for (int k = 0; k < kRows; ++k) {
        // The order turns with the repeat, so that none always runs first.
        const int i = (k + r) % kRows;
        const Topology& t = topo[i];
        // Our other row's hosts stay up meanwhile: what they spend idle is
        // taken from the forwarding threads of this one.
        const Topology* idle = i == kOurs ? &topo[kRealized] : i == kRealized ? &topo[kOurs] : nullptr;
        const double host0 = t.hostCpu ? t.hostCpu() : 0, control0 = t.controlCpu ? t.controlCpu() : 0,
                     idle0 = idle ? idle->hostCpu() : 0;
        const auto start = std::chrono::steady_clock::now();
        Result got = Run(t, s, seconds);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        gbps[{i, s}].push_back(got.gbps);
        if (got.gbps < 0) {
          failed = true;
          continue;
        }
        retransmits[{i, s}].push_back(got.retransmits);
        perGB[{i, s}].push_back(got.perGB);
        if (t.hostCpu) hostCpu[{i, s}].push_back((t.hostCpu() - host0) / wall);
        if (t.controlCpu) controlCpu[{i, s}].push_back((t.controlCpu() - control0) / wall);
        if (idle) idleCpu[{i, s}].push_back((idle->hostCpu() - idle0) / wall);
      }
  std::printf("load after: %s\n", Uptime().c_str());
  auto Row = [&](int i, int s) {
    char row[64];
    std::snprintf(row, sizeof row, "%s, %d stream%s", topo[i].name.c_str(), s, s > 1 ? "s" : "");
    return std::string(row);
  };
  std::printf("%-34s %9s %9s %9s  (Gbit/s)  %-22s %s\n", "row", "min", "median", "max",
              "retransmits min/med/max", "per GB min/median/max");
  for (int s : kStreams)
    for (int i = 0; i < kRows; ++i) {
      std::vector<double> ok;
      for (double g : gbps[{i, s}])
        if (g >= 0) ok.push_back(g);
      Summary m = Summarise(ok), re = Summarise(retransmits[{i, s}]), pg = Summarise(perGB[{i, s}]);
      char counts[48];
      std::snprintf(counts, sizeof counts, "%.0f/%.0f/%.0f", re.min, re.median, re.max);
      std::printf("%-34s %9.3f %9.3f %9.3f            %-22s %.0f/%.0f/%.0f\n", Row(i, s).c_str(), m.min, m.median,
                  m.max, counts, pg.min, pg.median, pg.max);
    }
  std::printf("\n%-34s %9s %9s %9s  (CPUs busy during the run, both hosts)\n", "cpu", "min", "median", "max");
  for (int s : kStreams)
    for (int i : {kOurs, kRealized}) {
      Summary h = Summarise(hostCpu[{i, s}]);
      std::printf("%-34s %9.3f %9.3f %9.3f  hxkhost\n", Row(i, s).c_str(), h.min, h.median, h.max);
      if (i == kRealized) {
        Summary c = Summarise(controlCpu[{i, s}]);
        std::printf("%-34s %9.3f %9.3f %9.3f  realizerd and store-server\n", "", c.min, c.median, c.max);
      }
      Summary o = Summarise(idleCpu[{i, s}]);
      std::printf("%-34s %9.3f %9.3f %9.3f  the other row's idle hxkhost\n", "", o.min, o.median, o.max);
    }
  const struct {
    int a, b;
    const char* name;
  } kRatios[] = {{kRealized, kOurs, "realizerd / agent"}, {kOurs, kVxlan, "ours / vxlan"}, {kOurs, kLoop, "ours / loop"}};
  std::printf("\n%-34s %9s %9s %9s  (paired per repeat)\n", "ratio", "min", "median", "max");
  for (int s : kStreams)
    for (const auto& q : kRatios) {
      const std::vector<double>& a = gbps[{q.a, s}];
      const std::vector<double>& b = gbps[{q.b, s}];
      std::vector<double> ratios;
      std::string each;
      for (size_t r = 0; r < std::min(a.size(), b.size()); ++r)
        if (a[r] >= 0 && b[r] > 0) {
          ratios.push_back(a[r] / b[r]);
          char one[16];
          std::snprintf(one, sizeof one, " %.3f", a[r] / b[r]);
          each += one;
        }
      Summary m = Summarise(ratios);
      char row[64];
      std::snprintf(row, sizeof row, "%s, %d stream%s", q.name, s, s > 1 ? "s" : "");
      std::printf("%-34s %9.3f %9.3f %9.3f  each:%s\n", row, m.min, m.median, m.max, each.c_str());
    }
  // Retransmits per GB of ours over Linux VXLAN's at the same load: the
  // medians' ratio (a repeat of Linux without any is common).
  std::printf("\n%-34s %9s %9s %9s\n", "retransmits per GB", "ours", "vxlan", "ratio");
  for (int s : kStreams)
    for (int i : {kOurs, kRealized}) {
      const double o = Summarise(perGB[{i, s}]).median, l = Summarise(perGB[{kVxlan, s}]).median;
      char ratio[16] = "-";
      if (l > 0) std::snprintf(ratio, sizeof ratio, "%.2f", o / l);
      std::printf("%-34s %9.0f %9.0f %9s\n", Row(i, s).c_str(), o, l, ratio);
    }
  ours->lab.Stop();
  std::string stopped;
  if (!realized->road.Stop(&stopped)) {
    std::fprintf(stderr, "overlay_tcp_bench: %s", stopped.c_str());
    failed = true;
  }
  return failed ? 1 : 0;
}
