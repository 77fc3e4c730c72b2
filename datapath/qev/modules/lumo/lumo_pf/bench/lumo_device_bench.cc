// A 10k-rule transaction (begin, add, commit) as a rule loader sends it,
// each beside the peer of the same run:
//   Pfioctl        the rules through the engine's in-process dispatcher on
//                  the shared instance of a module build loaded in this
//                  process (the peer).
//   Command19      the same through the module's device, command 19, opened
//                  in the module's own process: every record copied in,
//                  checked against its length and copied out.
//   Command19Host  the same from user space to the module loaded in an
//                  hxkhost the bench starts, over the device's socket.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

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

void BM_Commit10kRulesPfioctl(benchmark::State& state) {
  const LocalModule& m = *gLocal;
  // Each command runs as the module's own call, as the device runs it.
  Commit(state, [&m](uint32_t cmd, void* addr) {
    hxk_ModulePushId(m.id, nullptr, nullptr);
    int err = m.commands->ioctl(nullptr, cmd, addr);
    hxk_ModulePopId();
    return err;
  });
}
BENCHMARK(BM_Commit10kRulesPfioctl)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Commit10kRulesCommand19(benchmark::State& state) {
  int fd = gLocal->fd;
  Commit(state, [fd](uint32_t cmd, void* addr) { return int(LumoEngineCommand(fd, "global", cmd, addr)); });
}
BENCHMARK(BM_Commit10kRulesCommand19)->Unit(benchmark::kMillisecond)->Iterations(5);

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
