// Device commands from this process into a router that hxkhost runs in
// another one, each row against its peer in the same run:
//  - 100,000 routes through command 33 against `ip -batch` loading the
//    same routes into a network namespace (each iteration times both once,
//    in alternating order; the row gives the seconds of each, the ratio of
//    the peer's time to ours, 1 or more being no slower, and the seconds of
//    as many calls of a command that does no work);
//  - the same routes as ROUTE UPDATE messages on the control-plane channel
//    (UPDATE messages of at most 4095 bytes, as the agent batches them)
//    against the same `ip -batch` load, timed until the router has applied
//    the last of them (both rows also give the smallest and the median of
//    the per-iteration ratios);
//  - command 1 (one instance's record) against the platform test module's
//    device answering a call that does no work, blocks side by side.
// The command rows run with the host's own choice of copies (argument 0:
// the memory of the process that sent the call), with the host reaching
// this process's buffers by the pid that connected (1), and with the host
// asking this process for every copy (2).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxkuser/hxku.h"
#include "hxk/hxklink.h"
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

const char* CopyLabel(int64_t copies) {
  return copies == 1 ? "copies by pid" : copies == 2 ? "copies by request" : "copies by sender";
}

// The router in its own process, with instance "bench".
struct Router {
  ozn::testing::TempDir dir{"gnrb-command-bench"};
  std::unique_ptr<ozn::testing::Subprocess> host;
  int fd = -1;

  // gnrb: the router's entry of the module list. copies: the host's way to
  // this process's buffers (see CopyLabel), set host-wide by the test module.
  bool Start(const std::string& gnrb = "ozn_gnrb", int64_t copies = 0) {
    const std::string test = copies == 1   ? "{name: tmod_chardev, params: [CopyDirect=1]}"
                             : copies == 2 ? "{name: tmod_chardev, params: [CopyRequests=1]}"
                                           : "tmod_chardev";
    const std::string root = dir.file("hxk");
    ozn::testing::WriteFile(dir.file("host.yaml"),
                            "name: host-1\nroot: " + root +
                                "\npcpus: 2\nmachineMemory: 8G\nmodulePath: [" HXK_MODULE_DIR "]\n"
                                "netstacks: [vxlan]\n"
                                "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, "
                                "ozn_gnl2, " + gnrb + ", " + test + "]\n");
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

// The smallest and the median of the per-iteration ratios of the peer's
// time to ours.
void RatioCounters(benchmark::State& state, std::vector<double> ratios) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ip_over_ours_min"] = ratios.front();
  state.counters["ip_over_ours_median"] = ratios[ratios.size() / 2];
}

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
  state.SetLabel(CopyLabel(state.range(0)));
  if (!router.Start("ozn_gnrb", state.range(0))) {
    state.SkipWithError("the router's host did not start");
    return;
  }
  const std::vector<Prefix> routes = RandomPrefixes();
  std::string add, flush = "route flush table main\n";
  for (const Prefix& p : routes) add += "route add blackhole " + Text(p.addr) + "/" + std::to_string(p.len) + "\n";
  double ours = 0, theirs = 0;
  std::vector<double> ratios;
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
    ratios.push_back(b / a);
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
  RatioCounters(state, ratios);
  state.counters["routes_per_s"] = kRoutes * n / ours;
}
// The agent's end of the router's channel, in this process; what the
// router sends back is read and dropped, so that neither side waits on a
// full buffer.
struct Agent {
  int fd = -1;
  std::thread reader;
  bool Connect() {
    fd = hxku_socket(HXK_AF_HXKLINK, SOCK_STREAM, 0);
    uint8_t addr[110] = {};
    const uint16_t family = HXK_AF_HXKLINK;
    std::memcpy(addr, &family, 2);
    std::strcpy(reinterpret_cast<char*>(addr + 2), "ozn_gnrb_hxklink");
    if (fd < 0 || hxku_connect(fd, reinterpret_cast<sockaddr*>(addr), sizeof addr) != 0) return false;
    reader = std::thread([this] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
    return true;
  }
  bool Send(const std::vector<uint8_t>& m) {
    for (size_t at = 0; at < m.size();) {
      ssize_t n = write(fd, m.data() + at, m.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  ~Agent() {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (fd >= 0) hxku_close(fd);
  }
};

void Put16(std::vector<uint8_t>& m, size_t at, uint32_t v) {
  m[at] = static_cast<uint8_t>(v >> 8);
  m[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
  Put16(m, at, v >> 16);
  Put16(m, at + 2, v & 0xffff);
}

// INSTANCE LIST of one entry: operation 1 adds, 0 deletes.
std::vector<uint8_t> InstanceList(uint16_t op, uint32_t id, const char* name) {
  std::vector<uint8_t> m(85, 0);
  Put16(m, 0, 8);
  Put16(m, 2, 85);
  Put16(m, 4, op);
  Put32(m, 8, id);
  std::memcpy(m.data() + 12, name, strlen(name));
  return m;
}

// The routes as null-route adds of instance 7, 50 entries of 81 bytes to
// an UPDATE message.
std::vector<std::vector<uint8_t>> RouteUpdates(const std::vector<Prefix>& routes) {
  constexpr size_t kEntry = 81, kPerMessage = 50;
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < routes.size(); i += kPerMessage) {
    const size_t n = std::min(kPerMessage, routes.size() - i);
    std::vector<uint8_t> m(16 + n * kEntry, 0);
    Put16(m, 0, 4);
    Put16(m, 2, static_cast<uint32_t>(m.size()));
    Put16(m, 4, 5);
    Put16(m, 6, static_cast<uint32_t>(m.size() - 4));
    Put32(m, 8, 7);
    Put16(m, 14, static_cast<uint32_t>(n));
    for (size_t k = 0; k < n; ++k) {
      uint8_t* e = m.data() + 16 + k * kEntry;
      e[0] = kEntry, e[1] = 1, e[2] = 2, e[3] = 1, e[6] = static_cast<uint8_t>(routes[i + k].len);
      const uint32_t a = htonl(routes[i + k].addr);
      std::memcpy(e + 7, &a, 4);
      e[11] = 3, e[14] = 1, e[15] = 4;  // one attribute of one null next hop
    }
    out.push_back(std::move(m));
  }
  return out;
}

void BM_RouteUpdateMessagesVsIpBatch(benchmark::State& state) {
  std::string why;
  auto ns = ozn::testing::NetNamespace::Create("gnrbench", &why);
  if (!ns) {
    state.SkipWithError(why.c_str());
    return;
  }
  Router router;
  Agent agent;
  // Quiet: the host's output is read only at its start, and a line for
  // each of 2000 messages would fill the pipe.
  if (!router.Start("{name: ozn_gnrb, params: [GNR_LOG_LEVEL=0]}") || !router.Instance(3) || !agent.Connect()) {
    state.SkipWithError("the router's host or channel did not start");
    return;
  }
  const std::vector<Prefix> routes = RandomPrefixes();
  const auto updates = RouteUpdates(routes);
  std::string add, flush = "route flush table main\n";
  for (const Prefix& p : routes) add += "route add blackhole " + Text(p.addr) + "/" + std::to_string(p.len) + "\n";
  // Messages are handled in order: once the marker instance exists, every
  // route before it has been applied.
  auto exists = [&](const char* name) {
    std::vector<uint8_t> req(GNR_REQUEST_LEN, 0);
    std::memcpy(req.data(), name, strlen(name));
    return ozn::testing::IoctlCall(router.fd, 1, req, sizeof(GnrInstanceRecord)).status == 0;
  };
  auto settle = [&](const char* name, bool want) {
    for (int i = 0; i < 600000 && exists(name) != want; ++i) usleep(50);
    return exists(name) == want;
  };
  auto load = [&]() -> double {
    auto t0 = Clock::now();
    for (const auto& m : updates)
      if (!agent.Send(m)) return -1;
    if (!agent.Send(InstanceList(1, 8, "marker")) || !settle("marker", true)) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double ours = 0, theirs = 0;
  std::vector<double> ratios;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bool ready = agent.Send(InstanceList(1, 7, "bench")) && settle("bench", true);
    state.ResumeTiming();
    double a, b;
    if (n % 2 == 0) {
      a = ready ? load() : -1;
      b = IpBatch(*ns, add);
    } else {
      b = IpBatch(*ns, add);
      a = ready ? load() : -1;
    }
    if (a < 0 || b < 0) {
      state.SkipWithError("a load failed");
      return;
    }
    ours += a;
    theirs += b;
    ratios.push_back(b / a);
    ++n;
    state.PauseTiming();
    bool reset = agent.Send(InstanceList(0, 7, "bench")) && agent.Send(InstanceList(0, 8, "marker")) &&
                 settle("bench", false) && settle("marker", false) && IpBatch(*ns, flush) >= 0;
    state.ResumeTiming();
    if (!reset) {
      state.SkipWithError("the tables could not be emptied");
      return;
    }
  }
  state.counters["ours_s"] = ours / n;
  state.counters["ip_batch_s"] = theirs / n;
  state.counters["ip_over_ours"] = theirs / ours;
  RatioCounters(state, ratios);
  state.counters["routes_per_s"] = kRoutes * n / ours;
}
BENCHMARK(BM_RouteUpdateMessagesVsIpBatch)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The test module's call that only counts (its device's command 2).
constexpr unsigned long kTestDeviceCount = 2;
constexpr int kBlock = 2000;

void BM_Command1AcrossProcessesVsNoOpDevice(benchmark::State& state) {
  Router router;
  state.SetLabel(CopyLabel(state.range(0)));
  if (!router.Start("ozn_gnrb", state.range(0))) {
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
BENCHMARK(BM_Command1AcrossProcessesVsNoOpDevice)->Arg(0)->Arg(1)->Arg(2)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Command33AcrossProcessesVsIpBatch)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
