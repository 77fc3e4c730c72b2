// User space's collection of 100k flow records, timed over rounds (min /
// median / max) beside a memcpy of the records' bytes in the same round
// (x_memcpy: the copy's time over the row's):
//   Retrieve100k  49 filters with full state and drop tables (1024 each),
//                 each counted and then taken whole, as the flow-data
//                 command does per filter; the tables are filled again
//                 outside the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "hxk/port_host.h"
#include "lumo_flow.h"
#include "lumo_init.h"
#include "lumo_msg.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

constexpr uint32_t kFilters = 49;  // 49 x 2 x 1024 = 100352 records
constexpr int kRounds = 7;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

struct Setup {
  ozn::testing::TempDir root{"lumo-flow-retrieve-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  std::vector<LumoPktfilFilter*> filters;
  uint64_t nextId = 1;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // the collection world never runs on its own
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    p.heaps[LUMO_HEAP_MODULE].max = 1u << 30;
    if (LumoStart(p) != HXK_OK) std::abort();
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("vs0");
    for (uint32_t i = 0; i < kFilters; ++i) {
      std::string name = "vm" + std::to_string(i) + ".eth0";
      hxk::net::PortOptions o{name, false, nullptr, 0, "", 0};
      o.pktfil.push_back({kLumoAgentFirewall, 0, 0});
      if (hxk::net::Switch::Get().ConnectPort(ps, std::move(o)) == HXK_PORT_INVALID) std::abort();
      LumoPktfilFilter* f = LUMOPktfilFindFilterByName((name + "." + kLumoAgentFirewall).c_str());
      if (!f) std::abort();
      LUMOPktfilReleaseFilter(f);
      filters.push_back(f);
    }
  }
  ~Setup() {
    hxk::net::Switch::Get().Reset();
    LumoStop(false);
    scope.reset();
    host.reset();
  }

  // Both tables of every filter full, through the queues as the packet
  // path and the collection world fill them.
  void Fill() {
    LumoFlowRecord r{};
    r.len = kLumoFlowRecordLen;
    for (LumoPktfilFilter* f : filters) {
      for (uint32_t k = 0; k < kLumoFlowTableMax; ++k) {
        for (uint32_t type : {kFlowSrcStateEnd, kFlowSrcL3Drop}) {
          r.id = nextId++;
          LumoFlowQueueHeader h{type, 7, 2};
          if (LUMOFlowAddRecordToDropQueue(f, &r, sizeof r, nullptr, 0, &h) != HXK_OK) std::abort();
        }
      }
      LUMOFlowProcessQueueRecords();
      LUMOFlowProcessDropQueueRecords();
    }
  }
};

Setup* gSetup = nullptr;

// Counts the filter's records, then takes them all: the records taken.
uint32_t Collect(LumoPktfilFilter* f, std::vector<uint8_t>& out) {
  LumoFilterPort port{};
  memcpy(port.text, f->name, std::min(strlen(f->name), sizeof port.text - 1));
  port.kind = 7;
  LumoFlowCounters fp{}, st{}, dr{};
  LumoFlowRequest req{kLumoAgentFirewall, reinterpret_cast<const uint8_t*>(&port), kFlowCmdCount, nullptr, 0, &fp,
                      &st, &dr, false, false, false};
  if (LUMOFlowGetRecords(req) != HXK_OK) std::abort();
  req.command = kFlowCmdRetrieve;
  req.outLen = 32 + fp.totalBytes + st.totalBytes + dr.totalBytes;
  if (out.size() < req.outLen) out.resize(req.outLen);
  req.out = out.data();
  if (LUMOFlowGetRecords(req) != HXK_OK) std::abort();
  return fp.records + st.records + dr.records;
}

void BM_Retrieve100k(benchmark::State& state) {
  Setup& s = *gSetup;
  std::vector<uint8_t> out, peer;
  for (auto _ : state) {
    s.Fill();
    out.assign(64u << 20, 0);  // touched, as the peer's buffers are
    uint32_t n = 0;
    auto t0 = Clock::now();
    for (LumoPktfilFilter* f : s.filters) n += Collect(f, out);
    double t = Seconds(t0);
    if (n != kFilters * 2 * kLumoFlowTableMax) std::abort();
    // The peer: the same records' bytes in one copy.
    const size_t bytes = size_t(n) * kLumoFlowRecordLen;
    peer.assign(bytes, 1);
    auto t1 = Clock::now();
    memcpy(out.data(), peer.data(), bytes);
    benchmark::ClobberMemory();
    double p = Seconds(t1);
    state.SetIterationTime(t);
    state.counters["x_memcpy"] = p / t;
    state.counters["peer_ms"] = p * 1e3;
    state.counters["records"] = double(n);
  }
}
BENCHMARK(BM_Retrieve100k)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumo::testing::gSetup = new lumo::testing::Setup;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gSetup;
  benchmark::Shutdown();
  return 0;
}
