// One 100 ms tick of the BFD module with the table full (6,144 sessions),
// against the same tick with no sessions: what the sessions themselves cost.
// Packets leave through a real uplink port into a portset that drops them;
// the transmit callback writes Ethernet/IPv4/UDP headers as a client does.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bfd_bench_host.h"

namespace {

constexpr uint32_t kEncap = 42;

hxk_PortID gPort = 0;

hxk_PortID Tx(hxk_Pkt* pkt, uint64_t) {
  static const uint8_t kHeaders[kEncap] = {
      0, 0x50, 0x56, 1, 2, 3, 0, 0x50, 0x56, 4, 5, 6, 0x08, 0x00,         // Ethernet
      0x45, 0, 0, 52, 0, 0, 0x40, 0, 255, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,  // IPv4
      0xc0, 0x00, 0x0e, 0xc8, 0, 32, 0, 0};                              // UDP 49152 -> 3784
  std::memcpy(hxk_PktFrameMappedPointerGet(pkt), kHeaders, kEncap);
  return gPort;
}

class Bench : public ozn::bfdbench::BfdBenchHost {
 public:
  Bench() : BfdBenchHost("bfd-bench") { gPort = uplink(); }
  void CreateAll(size_t n) {
    BfdBenchHost::CreateAll(n, [](size_t i, BFD_SessionConfig& c) {
      c.encapLen = kEncap;
      c.local = 0x0100000a;
      c.remote = 0x0000000a | (uint64_t{i + 2} << 8);
      c.tx = Tx;
    });
  }
};

void Report(benchmark::State& state, const Bench& b, uint64_t sent0) {
  state.counters["packets_per_tick"] =
      benchmark::Counter(double(b.sent() - sent0) / double(state.iterations()));
}

// The steady tick: every session's timers checked, about a tenth send
// (each at its jittered 1 s interval).  Real time: the tick runs on the
// timer queue's thread while this one waits in advance().
void BM_Tick(benchmark::State& state) {
  Bench b;
  b.CreateAll(size_t(state.range(0)));
  for (int i = 0; i < 20; ++i) b.Tick();  // past the start-up burst
  uint64_t sent0 = b.sent();
  for (auto _ : state) b.Tick();
  Report(state, b, sent0);
}
BENCHMARK(BM_Tick)->Arg(0)->Arg(BFD_MAX_SESSIONS)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The worst tick: every session sends (the first tick after creation).
void BM_TickEverySessionSends(benchmark::State& state) {
  Bench b;
  uint64_t sent0 = b.sent();
  for (auto _ : state) {
    state.PauseTiming();
    b.DeleteAll();
    b.CreateAll(BFD_MAX_SESSIONS);
    state.ResumeTiming();
    b.Tick();
  }
  Report(state, b, sent0);
}
BENCHMARK(BM_TickEverySessionSends)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
