// One 100 ms tick of the BFD module with 1,000 tunnel BFD sessions, whose
// packets get their headers from the overlay's session builder, against the
// same tick with the BFD module's own bench client (a fixed header copy):
// the overlay's share of a tick. Each on the first tick after creation, when
// every session sends. The overlay row times a peer tick before or after
// each of its own (the order alternates), so the ratio per session is taken
// from ticks run side by side on a machine whose load drifts.
#include <arpa/inet.h>
#include <time.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "bfdpkt_standins.h"
#include "datapath/qev/modules/bfd/bench/bfd_bench_host.h"
#include "datapath/qev/modules/gnl2/bench/paired.h"

namespace {

constexpr size_t kSessions = 1000;

hxk_PortID gPort = 0;

hxk_PortID PlainTx(hxk_Pkt* pkt, uint64_t) {
  static const uint8_t kHeaders[GNL2_BFD_HDR_ROOM] = {
      0, 0x50, 0x56, 1, 2, 3, 0, 0x50, 0x56, 4, 5, 6, 0x08, 0x00,
      0x45, 0, 0, 52, 0, 0, 0x40, 0, 255, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
      0xc0, 0x00, 0x0e, 0xc8, 0, 32, 0, 0};
  std::memcpy(hxk_PktFrameMappedPointerGet(pkt), kHeaders, GNL2_BFD_HDR_ROOM);
  return gPort;
}
class Bench : public ozn::bfdbench::BfdBenchHost {
 public:
  Bench() : BfdBenchHost("gnl2-bfd-bench") {
    gPort = uplink();
    for (size_t i = 0; i < kSessions; ++i) {
      auto s = std::make_unique<GNL2_BFDSession>();
      GNL2_CreateRWLock("gnl2_bfd_session", GNL2_RANK_BFD_SESSION, &s->lock);
      s->localIP = s->key[0] = inet_addr("10.0.0.1");
      s->remoteIP = s->key[1] = htonl(0x0a000000u | uint32_t(i + 2));
      s->srcPort = uint16_t(GNL2_BFD_FIRST_SRC_PORT + i);
      s->dstPort = GNL2_BFD_DST_PORT;
      s->portID = gPort;
      tunnel_.push_back(std::move(s));
    }
  }
  ~Bench() {
    DeleteAll();
    for (auto& s : tunnel_) GNL2_DestroyLock(&s->lock);
  }

  void CreateAll(bool overlay) {
    BfdBenchHost::CreateAll(kSessions, [&](size_t i, BFD_SessionConfig& c) {
      c.encapLen = GNL2_BFD_HDR_ROOM;
      c.local = tunnel_[i]->localIP;
      c.remote = tunnel_[i]->remoteIP;
      c.tx = overlay ? GNL2_BFDPktPostAllocCB : PlainTx;
      c.userData = reinterpret_cast<uint64_t>(tunnel_[i].get());
    });
    for (size_t i = 0; i < kSessions; ++i) tunnel_[i]->handle = sessions()[i];
  }

 private:
  std::vector<std::unique_ptr<GNL2_BFDSession>> tunnel_;
};

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct TickTime {
  double wall, cpu;
};

// The tick's wall time, and the CPU time the process spent in it: the timer
// thread's work without the wait for it to be woken, which a loaded machine
// stretches.
TickTime TimeTick(Bench& b, bool overlay) {
  b.DeleteAll();
  b.CreateAll(overlay);
  const double c0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  b.Tick();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, ProcessCpuSeconds() - c0};
}

// arg 0: the BFD module's bench client alone; arg 1: the overlay's header
// builder, each tick paired with a peer tick. `vs_peer` is the overlay's
// time over the peer's for the same sessions, `vs_peer_median` the median
// of the pairs' ratios, `vs_peer_cpu` the same as `vs_peer` in CPU time.
void BM_TickEverySessionSends(benchmark::State& state) {
  Bench b;
  const bool overlay = state.range(0) != 0;
  uint64_t sent0 = b.sent();
  TickTime own{}, peer{};
  std::vector<double> ratios;
  for (auto _ : state) {
    TickTime t{}, p{};
    if (!overlay) {
      t = TimeTick(b, false);
    } else {
      std::tie(t, p) = gnl2bench::RunPaired(
          ratios.size(), [&] { return TimeTick(b, true); }, [&] { return TimeTick(b, false); });
      ratios.push_back(t.wall / p.wall);
    }
    own.wall += t.wall;
    own.cpu += t.cpu;
    peer.wall += p.wall;
    peer.cpu += p.cpu;
    state.SetIterationTime(t.wall);
  }
  const double ticks = double(state.iterations());
  const double perTick = overlay ? 2.0 : 1.0;
  const double sessions = ticks * double(kSessions);
  state.counters["packets_per_tick"] = benchmark::Counter(double(b.sent() - sent0) / (ticks * perTick));
  state.counters["us_per_session"] = benchmark::Counter(own.wall * 1e6 / sessions);
  state.counters["cpu_us_per_session"] = benchmark::Counter(own.cpu * 1e6 / sessions);
  if (overlay) {
    state.counters["peer_us_per_session"] = benchmark::Counter(peer.wall * 1e6 / sessions);
    state.counters["vs_peer"] = benchmark::Counter(own.wall / peer.wall);
    state.counters["vs_peer_median"] = benchmark::Counter(gnl2bench::Median(ratios));
    state.counters["vs_peer_cpu"] = benchmark::Counter(own.cpu / peer.cpu);
  }
}
BENCHMARK(BM_TickEverySessionSends)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
