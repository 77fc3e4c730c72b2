// A 10k-rule transaction (begin, add, commit) as a rule loader sends it,
// each beside the peer of the same run:
//   Interleaved    pfioctl: the rules through the engine's in-process
//                  dispatcher on the shared instance of a module build
//                  loaded in this process (the peer); cmd19: the same
//                  through the module's device, command 19, opened in the
//                  module's own process: every record copied in, checked
//                  against its length and copied out. Both in each round.
//   Command19Host  the same from user space to the module loaded in an
//                  hxkhost the bench starts, over the device's socket.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/bench/bench_rules.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/tests/lumo_commands.h"
#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"
#include "hxk/module.h"
#include "hxkuser/hxku.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

constexpr int kRules = 10000;
constexpr const char* kBenchModule = "tmod_lumo_bench";

std::vector<pf_rule> Rules() {
  std::mt19937 rng(kRules);
  return MixedRules(kRules, rng);
}

// The module build with its device and its command entry, in this process.
struct LocalModule {
  ozn::testing::TempDir root{"lumo-device-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  hxk_ModuleID id{};
  const LumoCommands* commands = nullptr;
  int fd = -1;

  LocalModule() {
    hxk::HostConfig c;
    c.root = root.path();
    c.machineMemory = 48ull << 30;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    std::string why;
    if (host->load(kBenchModule, {}, &why) != HXK_OK) Fail("load: " + why);
    void* sym = nullptr;
    if (hxk_ModuleFindByName(kBenchModule, &id) != HXK_OK ||
        hxk_ModuleLookupSymbol(id, "lumo_test_commands", &sym) != HXK_OK)
      Fail("no command entry");
    commands = reinterpret_cast<const LumoCommands* (*)()>(sym)();
    fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    if (fd < 0) Fail("cannot open /dev/ozn-lumo");
  }
  ~LocalModule() {
    hxku_close(fd);
    std::string why;
    host->unloadAll(&why);
    scope.reset();
    host.reset();
  }
  [[noreturn]] static void Fail(const std::string& why) {
    fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
};

LocalModule* gLocal = nullptr;  // made and torn down in main

// The module as a management client on the host reaches it.
struct HostProcess {
  ozn::testing::TempDir dir{"lumo-device-bench-host"};
  std::unique_ptr<ozn::testing::Subprocess> host;
  int fd = -1;

  bool Start(std::string* why) {
    const std::string root = dir.file("hxk");
    ozn::testing::WriteFile(dir.file("host.yaml"), "name: bench-host\nroot: " + root +
                                                       "\npcpus: 4\nmachineMemory: 48G\n"
                                                       "modulePath: [" HXK_MODULE_DIR "]\nmodules: [ozn-lumo]\n");
    host = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{HXKHOST_PATH, "--config", dir.file("host.yaml")});
    if (!host->WaitForOutput("hxkhost ready", std::chrono::seconds(60))) {
      *why = "hxkhost did not come up: " + host->err();
      return false;
    }
    setenv("HXK_ROOT", root.c_str(), 1);
    fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    if (fd < 0) *why = "cannot open the host's /dev/ozn-lumo";
    return fd >= 0;
  }
  ~HostProcess() {
    if (fd >= 0) hxku_close(fd);
    unsetenv("HXK_ROOT");
    if (host) {
      host->Kill(SIGTERM);
      host->Wait(std::chrono::seconds(60));
    }
  }
};

void Commit(benchmark::State& state, const CommandFn& ioctl) {
  const std::vector<pf_rule> rules = Rules();
  for (auto _ : state) {
    if (CommitRulesVia(ioctl, nullptr, rules) != 0) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}

// Each command runs as the module's own call, as the device runs it.
int PfioctlCommand(uint32_t cmd, void* addr) {
  hxk_ModulePushId(gLocal->id, nullptr, nullptr);
  int err = gLocal->commands->ioctl(nullptr, cmd, addr);
  hxk_ModulePopId();
  return err;
}
int Command19(uint32_t cmd, void* addr) { return int(LumoEngineCommand(gLocal->fd, "global", cmd, addr)); }

struct ArmTime {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

bool TimedCommit(const CommandFn& ioctl, const std::vector<pf_rule>& rules, ArmTime* out) {
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = ThreadCpuMs();
  const bool ok = CommitRulesVia(ioctl, nullptr, rules) == 0;
  out->cpu_ms = ThreadCpuMs() - cpu;
  out->wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both arms in every round, the first of them alternating, after a warm-up
// commit of each; judged by the ratio within each round, so load that comes
// and goes between rounds falls on both arms alike. Thread CPU is the
// steadier figure on a shared machine; wall time is printed beside it.
void BM_Commit10kRulesInterleaved(benchmark::State& state) {
  const std::vector<pf_rule> rules = Rules();
  const CommandFn arms[2] = {PfioctlCommand, Command19};
  ArmTime t[2];
  for (const CommandFn& arm : arms)
    if (!TimedCommit(arm, rules, &t[0])) state.SkipWithError("warm-up commit failed");
  std::vector<double> wall[2], cpu[2], ratio_cpu, ratio_wall;
  size_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < 2; ++k) {
      const size_t arm = (round + k) % 2;
      if (!TimedCommit(arms[arm], rules, &t[arm])) state.SkipWithError("commit failed");
    }
    ++round;
    for (size_t a = 0; a < 2; ++a) {
      wall[a].push_back(t[a].wall_ms);
      cpu[a].push_back(t[a].cpu_ms);
    }
    ratio_cpu.push_back(t[0].cpu_ms / t[1].cpu_ms);
    ratio_wall.push_back(t[0].wall_ms / t[1].wall_ms);
  }
  state.counters["pfioctl_ms"] = Median(wall[0]);
  state.counters["cmd19_ms"] = Median(wall[1]);
  state.counters["pfioctl_cpu_ms"] = Median(cpu[0]);
  state.counters["cmd19_cpu_ms"] = Median(cpu[1]);
  state.counters["ratio_cpu"] = Median(ratio_cpu);
  state.counters["ratio_cpu_min"] = *std::min_element(ratio_cpu.begin(), ratio_cpu.end());
  state.counters["ratio_cpu_max"] = *std::max_element(ratio_cpu.begin(), ratio_cpu.end());
  state.counters["ratio_wall"] = Median(ratio_wall);
  state.SetItemsProcessed(state.iterations() * 2 * kRules);
}
BENCHMARK(BM_Commit10kRulesInterleaved)->Unit(benchmark::kMillisecond)->Iterations(11);

void BM_Commit10kRulesCommand19Host(benchmark::State& state) {
  HostProcess h;
  std::string why;
  if (!h.Start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  int fd = h.fd;
  Commit(state, [fd](uint32_t cmd, void* addr) { return int(LumoEngineCommand(fd, "global", cmd, addr)); });
}
BENCHMARK(BM_Commit10kRulesCommand19Host)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumo::testing::gLocal = new lumo::testing::LocalModule;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gLocal;
  benchmark::Shutdown();
  return 0;
}
