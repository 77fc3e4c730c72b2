// The VLAN-100 bridge's rows, in one run:
//   iperf3        the VLAN peer to the VM of the other host through the
//                 Active bridge (the lab of vlan_bridge_lab.h), against the
//                 same path made of Linux: a namespace whose Linux bridge
//                 joins the tagger's untagged side (the tagger runs there as
//                 in the lab) and a Linux VXLAN device (VNI 5001, port 4789)
//                 to a namespace holding the VM's end of a VXLAN device;
//                 the two alternate over the repeats
//   FDB request   fdb_request_row.cc, in this process
// Prints each row's min / median / max, the medians' ratios, the load
// average before and after, and per iperf3 run the CPU seconds of each
// process on the path and of its busiest thread, beside a second at rest. Root only: without root or the lab's tools it
// says why and exits 0.
//
//   vlan_bridge_bench [--seconds N] [--repeats N]   (--repeats 0: the FDB row only)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/iperf.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "tests/vlan_bridge_lab/bench/vlan_bridge_bench.h"
#include "tests/vlan_bridge_lab/vlan_bridge_lab.h"

namespace vbridgebench {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::IperfReceivedGbps;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;
using vbridge::VlanBridgeLab;

constexpr char kVmIp[] = "192.168.50.2", kVmMac[] = "02:00:00:50:00:02";
constexpr char kOverlayPort[] = "4789", kVni[] = "5001", kMtu[] = "1400";
constexpr char kHostUnderlay[] = "10.9.0.1", kVmUnderlay[] = "10.9.0.2";

int gSeconds = 5;
std::vector<double> gOurs, gLinux;
// Per run, the CPU seconds each process of the path spent in it: what
// bounds a row.
std::vector<std::string> gCpu;

// utime + stime of a /proc stat file, and the name in its parentheses.
double StatSeconds(const std::string& file, std::string* name = nullptr) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The name in parentheses may hold spaces: fields count from its end.
  const char* open = std::strchr(buf, '(');
  const char* p = std::strrchr(buf, ')');
  if (name != nullptr && open != nullptr && p != nullptr && p > open) *name = std::string(open + 1, p);
  unsigned long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Each thread's CPU seconds by its id, with its name.
using Threads = std::map<std::string, std::pair<std::string, double>>;
Threads ThreadSeconds(pid_t pid) {
  Threads out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    std::string name;
    const double s = StatSeconds(t.path().string() + "/stat", &name);
    out[t.path().filename().string()] = {name, s};
  }
  return out;
}

// " name total (busiest thread: its name and seconds)" between two readings.
std::string Spent(const std::string& what, const Threads& before, const Threads& after) {
  double total = 0, most = 0;
  std::string busiest;
  for (const auto& [tid, t] : after) {
    const auto b = before.find(tid);
    const double d = t.second - (b == before.end() ? 0 : b->second.second);
    total += d;
    if (d > most) {
      most = d;
      busiest = t.first;
    }
  }
  char out[160];
  std::snprintf(out, sizeof out, " %s %.2f (%s %.2f)", what.c_str(), total, busiest.c_str(), most);
  return out;
}

using Processes = std::vector<std::pair<std::string, pid_t>>;

ProcessOptions Within(std::chrono::seconds t) {
  ProcessOptions o;
  o.merge_stderr = true;
  o.timeout = t;
  return o;
}

// One run from the peer to the VM at `ip`; negative when it failed.
double Iperf(const std::string& row, const NetNamespace& peer, const NetNamespace& vm, const std::string& ip,
             const Processes& path) {
  // A second at rest first: what the path's processes spend idle.
  std::vector<Threads> rest, before;
  for (const auto& p : path) rest.push_back(ThreadSeconds(p.second));
  std::this_thread::sleep_for(1s);
  for (const auto& p : path) before.push_back(ThreadSeconds(p.second));
  Subprocess server(vm.Exec({"timeout", std::to_string(gSeconds + 60), "iperf3", "-s", "-1", "--forceflush", "-B", ip}),
                    Within(10s));
  if (!server.WaitForOutput("Server listening", 30s)) return -1;
  const auto r = RunProcess(peer.Exec({"timeout", std::to_string(gSeconds + 30), "iperf3", "-c", ip, "-t",
                                       std::to_string(gSeconds), "-J", "--connect-timeout", "10000"}),
                            Within(std::chrono::seconds(gSeconds + 60)));
  server.Wait(30s);
  std::string cpu = "  " + row + ", CPU s in the run (busiest thread):", idle = "    1 s at rest before:";
  for (size_t i = 0; i < path.size(); ++i) {
    cpu += Spent(path[i].first, before[i], ThreadSeconds(path[i].second));
    idle += Spent(path[i].first, rest[i], before[i]);
  }
  gCpu.push_back(cpu);
  gCpu.push_back(idle);
  if (!r.ok()) std::printf("iperf3: %s\n", r.Describe().c_str());
  return r.ok() ? IperfReceivedGbps(r.out) : -1;
}

// As the lab plugs its veths: frames cross them whole.
bool Whole(const NetNamespace& ns, const std::string& dev, std::string* why) {
  return Sh({"ip", "netns", "exec", ns.name(), "ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro",
             "off", "rxvlan", "off", "txvlan", "off"},
            why);
}

// Ours: the lab made, bridged, one host Active; the VM is the other's.
double OursRun(std::string* why) {
  VlanBridgeLab lab("vbb");
  bool made = false;
  double gbps = -1;
  if (lab.Make(&made, why) && lab.Bridge(why)) {
    vbridge::RoadHost* active = nullptr;
    if (!Eventually(
            [&] {
              return VlanBridgeLab::SessionsUp(lab.hosts_[0]) && VlanBridgeLab::SessionsUp(lab.hosts_[1]) &&
                     (active = lab.Active()) != nullptr;
            },
            30s, 200ms)) {
      *why = "no single Active host with the sessions Up\n" + lab.Dumps();
    } else {
      vbridge::RoadHost& vmHost = lab.road_.Other(*active);
      if (!Eventually([&] { return lab.PeerPing(vmHost.VmIp(), 1); }, 30s, 500ms))
        *why = "the peer does not reach the VM: " + lab.PeerPingText(vmHost.VmIp());
      else if ((gbps = Iperf("ours", *lab.peer_, *vmHost.vm, vmHost.VmIp(),
                             {{"tagger", lab.tagger_->pid()},
                              {"active hxkhost", active->hxkhost->pid()},
                              {"other hxkhost", vmHost.hxkhost->pid()}})) < 0)
        *why = "iperf3 through the bridge failed";
    }
  }
  std::string finish;
  if (!lab.Finish(&finish)) *why += "\nteardown: " + finish;
  return gbps;
}

// Linux's path, each piece in a namespace of its own.
struct LinuxPath {
  std::unique_ptr<NetNamespace> peer, host, vm;
  std::unique_ptr<Subprocess> tagger;

  ~LinuxPath() {
    if (tagger && tagger->running()) {
      tagger->Kill(SIGTERM);
      tagger->Wait(10s);
    }
  }
  bool Make(std::string* why) {
    if (!(peer = NetNamespace::Create("lbp", why)) || !(host = NetNamespace::Create("lbh", why)) ||
        !(vm = NetNamespace::Create("lbv", why)))
      return false;
    const std::string p = peer->name(), h = host->name(), v = vm->name();
    for (const std::string& ns : {p, h, v})
      if (!Sh({"ip", "-n", ns, "link", "set", "lo", "up"}, why)) return false;
    // The peer and the tagger as in the lab; the trunk side ends unplugged.
    if (!Sh({"ip", "-n", p, "link", "add", "eth0", "type", "veth", "peer", "name", "vp0", "netns", h}, why) ||
        !Sh({"ip", "-n", h, "link", "add", "vt0", "type", "veth", "peer", "name", "vt1"}, why) ||
        !Sh({"ip", "-n", p, "link", "set", "eth0", "address", vbridge::kPeerMac, "mtu", kMtu, "up"}, why) ||
        !Sh({"ip", "-n", p, "addr", "add", std::string(vbridge::kPeerIp) + "/24", "dev", "eth0"}, why))
      return false;
    // The underlay: one veth between the bridge's host and the VM's.
    if (!Sh({"ip", "-n", h, "link", "add", "ul0", "type", "veth", "peer", "name", "ul0", "netns", v}, why) ||
        !Sh({"ip", "-n", h, "addr", "add", std::string(kHostUnderlay) + "/24", "dev", "ul0"}, why) ||
        !Sh({"ip", "-n", v, "addr", "add", std::string(kVmUnderlay) + "/24", "dev", "ul0"}, why) ||
        !Sh({"ip", "-n", h, "link", "set", "ul0", "up"}, why) || !Sh({"ip", "-n", v, "link", "set", "ul0", "up"}, why))
      return false;
    if (!Sh({"ip", "-n", h, "link", "add", "vx0", "type", "vxlan", "id", kVni, "dstport", kOverlayPort, "local",
             kHostUnderlay, "remote", kVmUnderlay, "dev", "ul0"},
            why) ||
        !Sh({"ip", "-n", h, "link", "add", "br0", "type", "bridge"}, why) ||
        !Sh({"ip", "-n", h, "link", "set", "vx0", "master", "br0", "up"}, why) ||
        !Sh({"ip", "-n", h, "link", "set", "vp0", "master", "br0", "up"}, why) ||
        !Sh({"ip", "-n", h, "link", "set", "br0", "up"}, why))
      return false;
    for (const char* dev : {"vt0", "vt1"})
      if (!Sh({"ip", "-n", h, "link", "set", dev, "up"}, why)) return false;
    if (!Sh({"ip", "-n", v, "link", "add", "vx0", "type", "vxlan", "id", kVni, "dstport", kOverlayPort, "local",
             kVmUnderlay, "remote", kHostUnderlay, "dev", "ul0"},
            why) ||
        !Sh({"ip", "-n", v, "link", "set", "vx0", "address", kVmMac, "mtu", kMtu, "up"}, why) ||
        !Sh({"ip", "-n", v, "addr", "add", std::string(kVmIp) + "/24", "dev", "vx0"}, why))
      return false;
    for (const char* dev : {"vp0", "vt0", "vt1", "ul0", "vx0"})
      if (!Whole(*host, dev, why)) return false;
    for (const char* dev : {"ul0", "vx0"})
      if (!Whole(*vm, dev, why)) return false;
    if (!Whole(*peer, "eth0", why)) return false;
    ProcessOptions po;
    po.merge_stderr = true;
    tagger = std::make_unique<Subprocess>(
        host->Exec({"python3", VLAN_TAGGER_PATH, "vp0", "vt0", std::to_string(vbridge::kVlan)}), po);
    if (!tagger->WaitForOutput("tagging", 30s)) {
      *why = "the tagger did not start: " + tagger->out();
      return false;
    }
    return true;
  }
};

double LinuxRun(std::string* why) {
  LinuxPath path;
  if (!path.Make(why)) return -1;
  const bool reached = Eventually(
      [&] { return RunProcess(path.peer->Exec({"ping", "-c", "1", "-W", "1", kVmIp}), Within(10s)).ok(); }, 30s,
      500ms);
  if (!reached) {
    *why = "the peer does not reach the Linux path's VM";
    return -1;
  }
  const double gbps = Iperf("linux", *path.peer, *path.vm, kVmIp, {{"tagger", path.tagger->pid()}});
  if (gbps < 0) *why = "iperf3 through the Linux path failed";
  return gbps;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void PrintRow(const char* name, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("  %-28s min %8.3f  median %8.3f  max %8.3f %s\n", name, v.front(), Median(v), v.back(), unit);
}

int Main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int repeats = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(0, std::atoi(argv[i + 1]));
  }
  std::string why;
  if (!VlanBridgeLab::Runnable(&why)) {
    std::printf("VLAN bridge bench: %s; not run\n", why.c_str());
    return 0;
  }
  const std::string loadBefore = LoadAverage();
  // The in-process row first, while nothing else of the lab runs.
  const int rc = RUN_ALL_TESTS();
  bool failed = rc != 0;
  for (int r = 0; r < repeats; ++r) {
    why.clear();
    const double ours = OursRun(&why);
    if (ours < 0) {
      std::printf("ours, repeat %d: %s\n", r + 1, why.c_str());
      failed = true;
    } else {
      gOurs.push_back(ours);
    }
    why.clear();
    const double linux = LinuxRun(&why);
    if (linux < 0) {
      std::printf("linux, repeat %d: %s\n", r + 1, why.c_str());
      failed = true;
    } else {
      gLinux.push_back(linux);
    }
  }
  std::printf("VLAN 100 peer to VM TCP, iperf3 %d s per run, %d repeats in turn; load %s before, %s after\n", gSeconds,
              repeats, loadBefore.c_str(), LoadAverage().c_str());
  PrintRow("through our bridge", gOurs, "Gbit/s");
  PrintRow("linux bridge + vxlan", gLinux, "Gbit/s");
  if (Median(gLinux) > 0)
    std::printf("  ours / linux %.2f (0.9 or more wanted)\n", Median(gOurs) / Median(gLinux));
  for (const std::string& line : gCpu) std::printf("%s\n", line.c_str());
  const FdbRequestRow& fdb = FdbRequestResults();
  std::printf("4096-entry FDB request, answered and learned by the peer bridge (in process), %zu rounds\n",
              fdb.ours.size());
  PrintRow("request to all learned", fdb.ours, "ms");
  PrintRow("request to first answer", fdb.firstAnswer, "ms");
  PrintRow("bare UDP loop, same datagrams", fdb.bare, "ms");
  PrintRow("straight in, no listener poll", fdb.direct, "ms");
  std::vector<double> answer, firstOut, learn;
  for (const FdbSteps& s : fdb.steps) {
    answer.push_back(s.answer);
    firstOut.push_back(s.firstOut);
    learn.push_back(s.learn);
  }
  PrintRow("  of which: answers built", answer, "ms");
  PrintRow("  first answer sent after", firstOut, "ms");
  PrintRow("  4096 learned", learn, "ms");
  if (Median(fdb.bare) > 0)
    std::printf("  ours / bare %.2f (1.5 or less wanted); straight in / bare %.2f\n", Median(fdb.ours) / Median(fdb.bare),
                Median(fdb.direct) / Median(fdb.bare));
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace vbridgebench

int main(int argc, char** argv) { return vbridgebench::Main(argc, argv); }
