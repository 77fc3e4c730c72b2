// VM-to-VM TCP (iperf3, one stream, bounded) on the router road, three ways
// on the same lab, interleaved over the repeats:
//   router        vm1 (switch 1, hostA) to vm2 (switch 2, hostB) through
//                 the distributed router and the overlay
//   same switch   vm3 (switch 2, hostA) to vm2: the L2 road's same-switch
//                 TCP across the two hosts
//   linux router  vm1 to vm2 through lr2, a Linux router namespace on hostA
//                 with a link on each switch
// Prints each row's min/median/max Gbps and the medians' ratios: router to
// same switch (0.9 or more wanted) and router to Linux router (above 1
// wanted). Root only.
//
//   router_tcp_bench [--seconds N] [--repeats N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/iperf.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "tests/router_road/router_road.h"

namespace rroad {
namespace {

using namespace std::chrono_literals;
using ozn::testing::IperfReceivedGbps;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

// One run from `client` to `server`; negative when it failed.
double Run(const Vm& client, const Vm& server, int seconds) {
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess s(server.ns->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", server.ip}), po);
  if (!s.WaitForOutput("Server listening", 30s)) return -1;
  ProcessOptions co;
  co.timeout = std::chrono::seconds(seconds + 60);
  const auto r = RunProcess(client.ns->Exec({"timeout", std::to_string(seconds + 30), "iperf3", "-c", server.ip, "-t",
                                             std::to_string(seconds), "-J", "--connect-timeout", "10000"}),
                            co);
  s.Wait(30s);
  return r.ok() ? IperfReceivedGbps(r.out) : -1;
}

struct Row {
  const char* name;
  std::vector<double> gbps;
  double Median() const {
    std::vector<double> v = gbps;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

// vm1 and vm2 reach each other through lr2 instead of the router: host
// routes beside their default ones, lr2 forwarding. Undone with `undo`.
bool ThroughLinuxRouter(RouterRoad& road, bool undo, std::string* why) {
  const char* op = undo ? "del" : "replace";
  return Sh({"ip", "netns", "exec", road.lrVm2_.ns->name(), "sysctl", "-q", "-w",
             std::string("net.ipv4.ip_forward=") + (undo ? "0" : "1")},
            why) &&
         Sh({"ip", "-n", road.vm1_.ns->name(), "route", op, road.vm2_.ip + "/32", "via", road.lrVm2s1_.ip}, why) &&
         Sh({"ip", "-n", road.vm2_.ns->name(), "route", op, road.vm1_.ip + "/32", "via", road.lrVm2_.ip}, why);
}

int Main(int argc, char** argv) {
  int seconds = 5, repeats = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string why;
  if (!RouterRoad::Runnable(&why)) {
    std::printf("router_tcp_bench: %s; not run\n", why.c_str());
    return 0;
  }
  RouterRoad road("rp");
  bool made = false;
  if (!road.Make(&made, &why) || !road.Up(&why)) {
    std::printf("router_tcp_bench: the road did not come up: %s\n%s", why.c_str(), road.Dumps().c_str());
    road.Finish(&why);
    return 1;
  }
  Row router{"router", {}}, same{"same switch", {}}, viaLinux{"linux router", {}};
  bool ok = true;
  for (int r = 0; r < repeats && ok; ++r) {
    router.gbps.push_back(Run(road.vm1_, road.vm2_, seconds));
    same.gbps.push_back(Run(road.vm3_, road.vm2_, seconds));
    ok = ThroughLinuxRouter(road, false, &why) &&
         ozn::testing::Eventually([&] { return RouterRoad::Ping(road.vm1_, road.vm2_.ip); }, 30s, 500ms);
    if (ok) viaLinux.gbps.push_back(Run(road.vm1_, road.vm2_, seconds));
    ok = ThroughLinuxRouter(road, true, &why) && ok;
  }
  std::printf("VM-to-VM TCP on the router road, iperf3 %d s per run, %d repeats interleaved\n", seconds, repeats);
  for (const Row* row : {&router, &same, &viaLinux}) {
    std::vector<double> v = row->gbps;
    std::sort(v.begin(), v.end());
    if (v.empty()) continue;
    std::printf("  %-13s min %6.2f  median %6.2f  max %6.2f Gbit/s\n", row->name, v.front(), row->Median(), v.back());
  }
  if (!ok) std::printf("the Linux router's path failed: %s\n", why.c_str());
  const double rm = router.Median(), sm = same.Median(), lm = viaLinux.Median();
  if (sm > 0) std::printf("  router / same switch  %.2f (0.9 or more wanted)\n", rm / sm);
  if (lm > 0) std::printf("  router / linux router %.2f (above 1 wanted)\n", rm / lm);
  std::string stop;
  if (!road.Finish(&stop)) std::printf("teardown: %s\n", stop.c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace rroad

int main(int argc, char** argv) { return rroad::Main(argc, argv); }
