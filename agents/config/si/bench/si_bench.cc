// The service-insertion application from one store transaction of 1k
// chains, 1k policies and 10k paths (two hops each way) to the last device
// command of the pass it wakes, beside a bare loop issuing the same number
// of one-entry commands; min / median / max over the rounds. The device is
// a counting stand-in: the time is the application's own.
// Usage: si_bench [rounds [chains [paths per chain]]] (default 3, 1000, 10).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/si/si_main.h"
#include "agents/config/si/tests/si_test_support.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/spread.h"
#include "common/testing/wait.h"

namespace CfgAgent::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = CfgAgent::testing;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using ozn::testing::Spread;
using ozn::testing::SpreadOf;

struct Counter {
  std::atomic<uint64_t> commands{0};
  std::atomic<uint64_t> chainEntries{0};
  std::atomic<int64_t> lastAt{0};
};

UpdateList Transaction(int chains, int perChain) {
  UpdateList rows;
  for (int c = 0; c < chains; ++c) {
    const uint64_t chain = 1 + static_cast<uint64_t>(c);
    rows.push_back(t::ChainRow(t::Chain(chain, static_cast<uint32_t>(c), t::v::LOCAL)));
    rows.push_back(t::PolicyRow(t::Policy(0x100000 + chain, chain)));
    for (int p = 0; p < perChain; ++p) {
      const uint32_t pathId = static_cast<uint32_t>(c * perChain + p);
      t::v::SiServicePathMsg path = t::Path(0x200000 + pathId, pathId, static_cast<uint32_t>(c), 2);
      rows.push_back(t::PathRow(path));
    }
  }
  return rows;
}

// Dispatch to the last chain entry; ms.
double AppPass(const UpdateList& rows, int chains, uint64_t& commands) {
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(std::make_shared<DispatchQueue>()));
  boost::intrusive_ptr<VelkdbClient> store(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<SIMain> app(new SIMain(cache.get(), dispatcher.get(), store.get()));
  Counter counter;
  const auto start = Clock::now();
  app->SetDeviceIoctl([&](unsigned request, void* argument) {
    SiCommandArg arg;
    std::memcpy(&arg, argument, sizeof arg);
    ++counter.commands;
    if (request == SI_CMD_ADD_CHAIN_ENTRIES) {
      SiEntryHeader header;
      std::memcpy(&header, reinterpret_cast<const void*>(arg.header), sizeof header);
      SiChainEntry entry;
      std::memcpy(&entry, reinterpret_cast<const void*>(header.entries), sizeof entry);
      if (entry.fwd.spi != kSiNoPath) ++counter.chainEntries;
    }
    counter.lastAt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return 0;
  });
  app->SetOverlayIoctl([](unsigned, void*) { return 0; });
  app->Start();
  const auto dispatched = Clock::now();
  dispatcher->Dispatch(Batch{{{SIAPP, rows}}, false});
  const bool done = ozn::testing::Eventually(
      [&] { return counter.chainEntries.load() >= static_cast<uint64_t>(chains); }, 60s, 1ms);
  const double ms = Ms(start + std::chrono::nanoseconds(counter.lastAt.load()) - dispatched);
  app->Stop();
  commands = counter.commands.load();
  return done ? ms : -1;
}

// The same count of one-entry commands, each with its argument and header.
double BareLoop(uint64_t commands) {
  std::atomic<uint64_t> seen{0};
  auto device = [&](unsigned, void* argument) {
    SiCommandArg arg;
    std::memcpy(&arg, argument, sizeof arg);
    seen += arg.headerLength;
    return 0;
  };
  const auto start = Clock::now();
  for (uint64_t i = 0; i < commands; ++i) {
    SiNshEntry entry{};
    entry.spi = static_cast<uint32_t>(i);
    SiEntryHeader header{1, sizeof entry, reinterpret_cast<uintptr_t>(&entry)};
    SiCommandArg arg{SI_CMD_ADD_NSH_ENTRIES, 0, sizeof header, 0, reinterpret_cast<uintptr_t>(&header), 0};
    device(SI_CMD_ADD_NSH_ENTRIES, &arg);
  }
  return Ms(Clock::now() - start);
}

int Run(int rounds, int chains, int perChain) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_ERROR;
  testing::ScopedWorkers workers(1, 6);
  const UpdateList rows = Transaction(chains, perChain);
  std::vector<double> app, bare;
  uint64_t commands = 0;
  for (int r = 0; r < rounds; ++r) {
    app.push_back(AppPass(rows, chains, commands));
    bare.push_back(BareLoop(commands));
  }
  std::printf("%llu device commands a pass\n", static_cast<unsigned long long>(commands));
  const Spread a = SpreadOf(app), b = SpreadOf(bare);
  std::printf("%-10s %6s %6s  %s\n", "", "chains", "paths", "ms min / median / max");
  std::printf("%-10s %6d %6d  %.1f / %.1f / %.1f\n", "app pass", chains, chains * perChain, a.min, a.median, a.max);
  std::printf("%-10s %6d %6d  %.1f / %.1f / %.1f\n", "bare loop", chains, chains * perChain, b.min, b.median, b.max);
  std::printf("under 1 s: %s\n", a.max >= 0 && a.max < 1000 ? "yes" : "no");
  return a.min < 0 ? 1 : 0;
}

}  // namespace
}  // namespace CfgAgent::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int chains = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int perChain = argc > 3 ? std::atoi(argv[3]) : 10;
  return CfgAgent::bench::Run(rounds > 0 ? rounds : 3, chains > 0 && chains <= 1024 ? chains : 1000,
                              perChain > 0 ? perChain : 10);
}
