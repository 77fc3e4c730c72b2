// An FTP download (curl, passive) of 32 MiB from a server namespace to vm1
// through vm1's filter, "pass the control port keep state, pass what the
// gateway announced, drop the rest", beside the same download between two
// namespaces on an unfiltered switch of the same host: the firewall off.
// Both in one run, taken in turns (which goes first alternates) so that the
// machine's load falls on both alike; each pair's ratio (throughput through
// the gateway over throughput without the firewall) is kept and printed as
// gateway_per_off min / median / max.  Root only: without root or taps it
// says so and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/tap_switch.h"
#include "tests/lumofw_alg_lab/alg_lab_support.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::NetNamespace;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

constexpr const char* kAgent = "talvor-sfw";
constexpr const char* kFilter = "vm1.eth0.talvor-sfw";
constexpr size_t kFileBytes = 32u << 20;

struct Pair {
  std::unique_ptr<NetNamespace> client, server;
  std::unique_ptr<Subprocess> ftpd;
  hxk::testing::TapSwitch taps;
};

struct Setup {
  ozn::testing::TempDir root{"lumofw-alg-bench"};
  ozn::testing::TempDir files{"lumofw-alg-bench-files"};
  std::unique_ptr<hxk::Host> host;
  Pair filtered, open;
  int fd = -1;

  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::abort();
  }
  void MakePair(Pair& p, const char* tag, const char* dev, const char* portset, const char* agent) {
    std::string why;
    p.client = NetNamespace::Create(std::string(tag) + "c", &why);
    p.server = NetNamespace::Create(std::string(tag) + "s", &why);
    if (!p.client || !p.server) Fail(why);
    hxk::testing::TapEnd c{p.client.get(), dev, {2, 0x59, 0, 0, 0, 1}, {"10.59.0.1/24"}};
    hxk::testing::TapEnd s{p.server.get(), std::string(dev) + "s", {2, 0x59, 0, 0, 0, 2}, {"10.59.0.2/24"}};
    if (!hxk::testing::WireTapSwitch(c, s, "42 1a 00 00 00 00 00 59-00 00 00 00 00 00 00 01", 1, agent, &p.taps, &why,
                                     portset)) {
      Fail(why);
    }
    p.ftpd = std::make_unique<Subprocess>(p.server->Exec(
        {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "10.59.0.2", "-p", "21", "-d", files.path(), "-r", "50000-50050"}));
  }
  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = false;
    host = std::make_unique<hxk::Host>(c);
    {
      std::ofstream f(files.file("data.bin"), std::ios::binary);
      std::string chunk(1 << 20, 'x');
      for (size_t i = 0; i < kFileBytes / chunk.size(); ++i) f << chunk;
    }
    ::chmod(files.path().c_str(), 0755);
    hxk::Host::Scope scope(*host);
    std::string error;
    if (host->load("ozn-lumo", {}, &error) != HXK_OK) Fail("loading the module: " + error);
    MakePair(filtered, "afb", "vm1", "vs0", kAgent);
    MakePair(open, "afo", "vmo", "vs1", nullptr);
    fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    if (fd < 0) Fail("no device");
    auto engine = [this](uint32_t cmd, void* addr) {
      return int(lumo::testing::LumoEngineCommand(fd, kFilter, cmd, addr));
    };
    if (lumo::testing::CommitRulesVia(engine, nullptr, lumo::testing::AlgLabRules()) != 0) Fail("rules");
    std::this_thread::sleep_for(1s);  // the servers listen
  }
  ~Setup() {
    if (fd >= 0) hxku_close(fd);
    filtered.ftpd.reset();
    open.ftpd.reset();
    hxk::Host::Scope scope(*host);
    hxk::net::Switch::Get().Reset();
    std::string error;
    host->unloadAll(&error);
  }
};

Setup* gSetup = nullptr;

// Seconds of one download, or a negative number with the reason in `why`.
double Download(Pair& p, std::string* why) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(p.client->Exec({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{size_download}",
                                      "ftp://10.59.0.2/data.bin"}),
                      {.timeout = 90s});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.out == std::to_string(kFileBytes)) return s;
  *why = "transfer: " + r.Describe();
  return -1;
}

std::vector<double> gRatios;  // per pair: seconds without the firewall over seconds through it

// Each iteration is one pair of downloads; its time is the gateway's.
void BM_FtpGatewayAgainstOff(benchmark::State& state) {
  double off_total = 0;
  for (auto _ : state) {
    std::string why;
    bool gateway_first = gRatios.size() % 2 == 1;
    double gw = gateway_first ? Download(gSetup->filtered, &why) : 0;
    double off = why.empty() ? Download(gSetup->open, &why) : -1;
    if (!gateway_first && why.empty()) gw = Download(gSetup->filtered, &why);
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(gw);
    off_total += off;
    gRatios.push_back(off / gw);
  }
  state.counters["off_ms"] = 1000 * off_total / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}
BENCHMARK(BM_FtpGatewayAgainstOff)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("skipped: needs root and taps\n");
    return 0;
  }
  gSetup = new Setup;
  benchmark::RunSpecifiedBenchmarks();
  if (!gRatios.empty()) {
    std::sort(gRatios.begin(), gRatios.end());
    std::printf("gateway_per_off: %.3f / %.3f / %.3f (min / median / max of %zu pairs)\n", gRatios.front(),
                gRatios[gRatios.size() / 2], gRatios.back(), gRatios.size());
  }
  delete gSetup;
  benchmark::Shutdown();
  return 0;
}
