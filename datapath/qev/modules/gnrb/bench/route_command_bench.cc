// Device commands from this process into a router that hxkhost runs in
// another one, each row against its peer in the same run:
//  - 100,000 routes through command 33 against `ip -batch` loading the
//    same routes into a network namespace (each iteration times both once,
//    in alternating order; the row gives the seconds of each, the ratio of
//    the peer's time to ours, 1 or more being no slower, and the seconds of
//    as many calls of a command that does no work);
//  - command 1 (one instance's record) against the platform test module's
//    device answering a call that does no work, blocks side by side.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxkuser/hxku.h"
#include "ioctl_call.h"
#include "ozn_gnrb.h"

namespace {

constexpr int kRoutes = 100000;
using Clock = std::chrono::steady_clock;

struct Prefix {
  uint32_t addr;  // host order
  uint32_t len;
};

std::vector<Prefix> RandomPrefixes() {
  std::mt19937 rng(7);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  std::vector<Prefix> out;
  while (out.size() < kRoutes) {
    uint32_t len = 16 + rng() % 17;
    uint32_t addr = (rng() | 0x01000000u) & (len == 0 ? 0 : ~0u << (32 - len));
    if ((addr >> 24) >= 224 || (addr >> 24) == 127) continue;
    if (seen.insert({addr, len}).second) out.push_back({addr, len});
  }
  return out;
}

std::string Text(uint32_t a) {
  char b[16];
  snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

// The router in its own process, with instance "bench".
struct Router {
  ozn::testing::TempDir dir{"gnrb-command-bench"};
  std::unique_ptr<ozn::testing::Subprocess> host;
  int fd = -1;

  bool Start() {
    const std::string root = dir.file("hxk");
    ozn::testing::WriteFile(dir.file("host.yaml"),
                            "name: host-1\nroot: " + root +
                                "\npcpus: 2\nmachineMemory: 8G\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                "netstacks: [vxlan]\n"
                                "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, "
                                "ozn_gnl2, ozn_gnrb, tmod_chardev]\n");
    host = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir.file("host.yaml")});
    if (!host->WaitForOutput("hxkhost ready", std::chrono::seconds(60))) return false;
    setenv("HXK_ROOT", root.c_str(), 1);
    fd = hxku_open("/dsfs/devices/char/hxkdriver/" GNR_DEVICE_NAME, 0);
    return fd >= 0 && Instance(2);
  }
  // Command 2 (make) or 3 (remove) of the instance.
  bool Instance(uint32_t cmd) {
    std::vector<uint8_t> req(GNR_REQUEST_LEN, 0);
    std::memcpy(req.data(), "bench", 5);
    uint32_t id = 7, type = 2;
    std::memcpy(req.data() + GNR_REQ_INSTANCE_ID, &id, 4);
    std::memcpy(req.data() + GNR_REQ_INSTANCE_TYPE, &type, 4);
    return ozn::testing::IoctlCall(fd, cmd, req, 0).status == 0;
  }
  // Seconds to load the routes, or a negative number on a failure.
  double Load(const std::vector<Prefix>& routes) {
    std::vector<uint8_t> req(GNR_REQUEST_LEN, 0);
    std::memcpy(req.data(), "bench", 5);
    std::memcpy(req.data() + GNR_REQ_ROUTE_LIF, "Null", 5);
    std::vector<uint8_t> err(GNR_ERROR_TEXT_LEN);
    auto t0 = Clock::now();
    for (const Prefix& p : routes) {
      uint32_t dest = htonl(p.addr), mask = htonl(p.len == 0 ? 0 : ~0u << (32 - p.len));
      std::memcpy(req.data() + GNR_REQ_ROUTE_DEST, &dest, 4);
      std::memcpy(req.data() + GNR_REQ_ROUTE_MASK, &mask, 4);
      GnrIoctlData d{GNR_REQUEST_LEN, uint64_t(req.data()), GNR_ERROR_TEXT_LEN, uint64_t(err.data())};
      if (hxku_ioctl(fd, 33, &d) < 0) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Seconds of n calls of a command that only answers a constant.
  double Constant(int n) {
    uint32_t v = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      GnrIoctlData d{0, 0, 4, uint64_t(&v)};
      if (hxku_ioctl(fd, 13, &d) < 0) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  ~Router() {
    if (fd >= 0) hxku_close(fd);
    unsetenv("HXK_ROOT");
  }
};

double IpBatch(const ozn::testing::NetNamespace& ns, const std::string& commands) {
  ozn::testing::ProcessOptions o;
  o.stdin_data = commands;
  o.timeout = std::chrono::seconds(300);
  auto t0 = Clock::now();
  auto r = ozn::testing::RunProcess({"ip", "-n", ns.name(), "-batch", "-"}, o);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return r.ok() ? s : -1;
}

void BM_Command33AcrossProcessesVsIpBatch(benchmark::State& state) {
  std::string why;
  auto ns = ozn::testing::NetNamespace::Create("gnrbench", &why);
  if (!ns) {
    state.SkipWithError(why.c_str());
    return;
  }
  Router router;
  if (!router.Start()) {
    state.SkipWithError("the router's host did not start");
    return;
  }
  const std::vector<Prefix> routes = RandomPrefixes();
  std::string add, flush = "route flush table main\n";
  for (const Prefix& p : routes) add += "route add blackhole " + Text(p.addr) + "/" + std::to_string(p.len) + "\n";
  double ours = 0, theirs = 0;
  int n = 0;
  for (auto _ : state) {
    double a, b;
    if (n % 2 == 0) {
      a = router.Load(routes);
      b = IpBatch(*ns, add);
    } else {
      b = IpBatch(*ns, add);
      a = router.Load(routes);
    }
    if (a < 0 || b < 0) {
      state.SkipWithError("a load failed");
      return;
    }
    ours += a;
    theirs += b;
    ++n;
    state.PauseTiming();
    bool reset = router.Instance(3) && router.Instance(2) && IpBatch(*ns, flush) >= 0;
    state.ResumeTiming();
    if (!reset) {
      state.SkipWithError("the tables could not be emptied");
      return;
    }
  }
  // What the calls alone cost: as many of a command that does no work.
  state.counters["constant_calls_s"] = router.Constant(kRoutes);
  state.counters["ours_s"] = ours / n;
  state.counters["ip_batch_s"] = theirs / n;
  state.counters["ip_over_ours"] = theirs / ours;
  state.counters["routes_per_s"] = kRoutes * n / ours;
}
// The test module's call that only counts (its device's command 2).
constexpr unsigned long kTestDeviceCount = 2;
constexpr int kBlock = 2000;

void BM_Command1AcrossProcessesVsNoOpDevice(benchmark::State& state) {
  Router router;
  if (!router.Start()) {
    state.SkipWithError("the router's host did not start");
    return;
  }
  int peer = hxku_open("/dsfs/devices/char/hxkdriver/hxktest", 0);
  if (peer < 0) {
    state.SkipWithError("no test device");
    return;
  }
  std::vector<uint8_t> req(GNR_REQUEST_LEN, 0);
  std::memcpy(req.data(), "bench", 5);
  std::vector<uint8_t> out(sizeof(GnrInstanceRecord));
  double ours = 0, theirs = 0;
  int64_t calls = 0;
  bool first = true;
  for (auto _ : state) {
    auto runOurs = [&] {
      auto t0 = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        GnrIoctlData d{GNR_REQUEST_LEN, uint64_t(req.data()), uint32_t(out.size()), uint64_t(out.data())};
        if (hxku_ioctl(router.fd, 1, &d) < 0) return false;
      }
      ours += std::chrono::duration<double>(Clock::now() - t0).count();
      return true;
    };
    auto runPeer = [&] {
      auto t0 = Clock::now();
      for (int i = 0; i < kBlock; ++i)
        if (hxku_ioctl(peer, kTestDeviceCount, nullptr) < 0) return false;
      theirs += std::chrono::duration<double>(Clock::now() - t0).count();
      return true;
    };
    bool ok = first ? runOurs() && runPeer() : runPeer() && runOurs();
    first = !first;
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
    calls += kBlock;
  }
  hxku_close(peer);
  if (calls == 0) return;
  state.counters["ours_us"] = ours / calls * 1e6;
  state.counters["noop_us"] = theirs / calls * 1e6;
  state.counters["ours_over_noop"] = ours / theirs;
}
BENCHMARK(BM_Command1AcrossProcessesVsNoOpDevice)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Command33AcrossProcessesVsIpBatch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
