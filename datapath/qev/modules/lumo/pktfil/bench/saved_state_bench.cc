// A firewall filter's saved state with 100k established TCP connections,
// each row timed over rounds (min / median / max) beside a memcpy of the
// same bytes in the same round (x_memcpy: the copy's time over the row's,
// 1.0 is copy speed):
//   Export100k    the engine's saved-state call of the filter (the length
//                 query is timed apart, as len_ms).
//   Import100k    that blob into a filter of another port, emptied first.
//   Migrate100k   the port's whole move as the platform drives it: the
//                 Pktfil layer's save on the old port, its restore on the
//                 new one.
//   ConntrackList100k `conntrack -L` of 100k tracked connections of a
//                 namespace the bench makes, printed beside (root and the
//                 conntrack tool only).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/bench/nft_lab.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/pktfil/lumo_pktfil.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxk/port_host.h"
#include "lumo_pf/pf_export.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

constexpr uint32_t kFlows = 100000;
constexpr int kRounds = 7;
constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string Ip4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

LumoPktfilFilter* FilterOf(const std::string& port) {
  LumoPktfilFilter* f = LUMOPktfilFindFilterByName((port + "." + kLumoAgentFirewall).c_str());
  if (!f) std::abort();
  LUMOPktfilReleaseFilter(f);
  return f;
}
pf_filter_glue* GlueOf(LumoPktfilFilter* f) { return static_cast<pf_filter_glue*>(f->engine); }
pfi_kif* KifOf(LumoPktfilFilter* f) { return PFKif(GlueOf(f)); }
uint32_t States(LumoPktfilFilter* f) { return atomic_load(&KifOf(f)->states); }

void Drain(LumoPktfilFilter* f) {
  rw_wlock(&pf_task_lock);
  pf_drain_states(KifOf(f));
  rw_wunlock(&pf_task_lock);
}

// Three ports of one VM with vif ids, so that an element blob is taken:
// the old one with the connections, an import target and a migration one.
struct Setup {
  ozn::testing::TempDir root{"lumo-saved-state-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  hxk_PortID ports[3] = {};
  LumoPktfilFilter* filters[3] = {};

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // nothing expires between rounds
    c.machineMemory = 48ull << 30;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    p.heaps[LUMO_HEAP_MODULE].max = 1u << 30;
    p.heaps[LUMO_HEAP_STATE].max = 1u << 30;
    if (LumoStart(p) != HXK_OK) std::abort();
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("vs0");
    for (int i = 0; i < 3; ++i) {
      std::string name = "vm1.eth" + std::to_string(i), vif = "vif-" + name;
      hxk::net::PortOptions o{name, false, nullptr, 0, kVmUuid, uint32_t(i)};
      o.gnsData.push_back({kVifKey, Bytes(vif.begin(), vif.end() + 1)});
      o.pktfil.push_back({kLumoAgentFirewall, 0, 0});
      ports[i] = hxk::net::Switch::Get().ConnectPort(ps, std::move(o));
      if (ports[i] == HXK_PORT_INVALID) std::abort();
      filters[i] = FilterOf(name);
    }
    std::vector<pf_rule> keep = {MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1}),
                                 MakeRule({.id = 2, .action = PF_DROP})};
    if (CommitRules(KifOf(filters[0]), keep) != 0) std::abort();
    LUMOPktfilSetRuleConfigured(filters[0], 1);
    Connect();
  }
  ~Setup() {
    hxk::net::Switch::Get().Reset();
    LumoStop(false);
    scope.reset();
    host.reset();
  }

  // Connection i: 10.0.x.y to 10.200.0.z, the three-way handshake done.
  void Connect() {
    pf_filter_glue* glue = GlueOf(filters[0]);
    for (uint32_t i = 0; i < kFlows; ++i) {
      Ip out{.src = Ip4(0x0a000000u + (i >> 6)), .dst = Ip4(0x0ac80000u + (i & 63))};
      Ip back{.src = out.dst, .dst = out.src};
      uint16_t sp = uint16_t(20000 + i % 40000);
      SendFrame(glue, TcpFrame(out, Tcp{.sport = sp, .seq = 1000, .flags = TH_SYN}), PF_OUT);
      SendFrame(glue, TcpFrame(back, Tcp{.sport = 80, .dport = sp, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}),
                PF_IN);
      if (SendFrame(glue, TcpFrame(out, Tcp{.sport = sp, .seq = 1001, .ack = 5001, .flags = TH_ACK}), PF_OUT)
              .disposition != PF_DISP_PASS)
        std::abort();
    }
    if (States(filters[0]) != kFlows) std::abort();
  }
};

Setup* gSetup = nullptr;
Setup& S() { return *gSetup; }

// The peer: `n` bytes copied between two buffers already touched.
double MemcpySeconds(const uint8_t* from, size_t n) {
  static std::vector<uint8_t> to;
  to.assign(n, 0);
  auto t0 = Clock::now();
  memcpy(to.data(), from, n);
  benchmark::ClobberMemory();
  return Seconds(t0);
}

// Each round one iteration, timed by hand; the rounds' min, median and max.
void Rounds(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRounds)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void Report(benchmark::State& state, double seconds, double peer, size_t bytes) {
  state.SetIterationTime(seconds);
  state.counters["x_memcpy"] = peer / seconds;
  state.counters["peer_ms"] = peer * 1e3;
  state.counters["MB"] = double(bytes) / 1e6;
}

// The engine's blob of the old filter, exported once for the import rows.
Bytes& Exported() {
  static Bytes blob;
  if (blob.empty()) {
    uint32_t len = 0;
    if (PFGetSavedStateLen(GlueOf(S().filters[0]), &len) != HXK_OK || len == 0) std::abort();
    blob.resize(len);
    if (PFExportState(GlueOf(S().filters[0]), blob.data(), &len) != HXK_OK) std::abort();
    blob.resize(len);
  }
  return blob;
}

void BM_Export100k(benchmark::State& state) {
  pf_filter_glue* glue = GlueOf(S().filters[0]);
  Bytes buf;
  for (auto _ : state) {
    uint32_t len = 0;
    auto t0 = Clock::now();
    if (PFGetSavedStateLen(glue, &len) != HXK_OK || len == 0) std::abort();
    double lenTime = Seconds(t0);
    buf.assign(len, 0);  // touched, as the peer's buffers are
    t0 = Clock::now();
    if (PFExportState(glue, buf.data(), &len) != HXK_OK) std::abort();
    double t = Seconds(t0);
    Report(state, t, MemcpySeconds(buf.data(), len), len);
    state.counters["len_ms"] = lenTime * 1e3;
  }
}
BENCHMARK(BM_Export100k)->Apply(Rounds);

void BM_Import100k(benchmark::State& state) {
  LumoPktfilFilter* to = S().filters[1];
  const Bytes& blob = Exported();
  for (auto _ : state) {
    Drain(to);
    auto t0 = Clock::now();
    if (PFImportState(GlueOf(to), blob.data(), uint32_t(blob.size())) != HXK_OK) std::abort();
    double t = Seconds(t0);
    if (States(to) != kFlows) std::abort();
    Report(state, t, MemcpySeconds(blob.data(), blob.size()), blob.size());
  }
  Drain(to);
}
BENCHMARK(BM_Import100k)->Apply(Rounds);

void BM_Migrate100k(benchmark::State& state) {
  LumoPktfilFilter* to = S().filters[2];
  for (auto _ : state) {
    Drain(to);
    Bytes blob;
    auto t0 = Clock::now();
    if (hxk::net::PktfilSaveFilterState(kLumoAgentFirewall, S().ports[0], &blob) != HXK_OK) std::abort();
    if (hxk::net::PktfilRestoreFilterState(kLumoAgentFirewall, S().ports[2], blob) != HXK_OK) std::abort();
    double t = Seconds(t0);
    if (States(to) != kFlows) std::abort();
    Report(state, t, MemcpySeconds(blob.data(), blob.size()), blob.size());
  }
  Drain(to);
}
BENCHMARK(BM_Migrate100k)->Apply(Rounds);

// ---- the tracking table of the namespace's own stack ----------------------------

// Connection i: 192.0.2.2 to 198.18.0.0/15 port 80, a SYN each, tracked by
// a ruleset that accepts new connections.
bool FillConntrack(ConntrackLab* ct, std::string* why) {
  const std::string rules =
      "flush ruleset\ntable ip bench {\n  chain out {\n    type filter hook output priority 0; policy drop;\n"
      "    tcp flags & (syn | ack) == syn ct state new accept\n  }\n}\n";
  if (!ct->lab->LoadRuleset("track.nft", rules)) {
    *why = "nft would not load the rules";
    return false;
  }
  for (uint32_t i = 0; i < kFlows; ++i) {
    Ip ip{.src = "192.0.2.2", .dst = Ip4(0xc6120000u + (i >> 4))};
    Bytes syn = TcpFrame(ip, Tcp{.sport = uint16_t(20000 + (i & 15)), .flags = TH_SYN});
    if (!SendIp(ct->lab.get(), Bytes(syn.begin() + 14, syn.end()))) {
      *why = "SYN not sent";
      return false;
    }
  }
  auto count = ozn::testing::RunProcess(ct->lab->ns->Exec({"conntrack", "-C"}));
  if (!count.ok() || std::stoul(count.out) < kFlows) {
    *why = "tracking table holds " + count.out;
    return false;
  }
  return true;
}

void BM_ConntrackList100k(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  if (!ozn::testing::Have("conntrack")) {
    state.SkipWithError("no conntrack tool");
    return;
  }
  static ConntrackLab lab;
  std::string why;
  if (!lab.lab && (!lab.Open(&why) || !FillConntrack(&lab, &why))) {
    lab.Close();
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = ozn::testing::RunProcess(lab.lab->ns->Exec({"conntrack", "-L"}));
    double t = Seconds(t0);
    if (!r.ok()) {
      state.SkipWithError("conntrack -L failed");
      break;
    }
    state.SetIterationTime(t);
    state.counters["MB"] = double(r.out.size()) / 1e6;
  }
}
BENCHMARK(BM_ConntrackList100k)->Apply(Rounds);

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  hxk::net::SetDebugMode(false);
  lumo::testing::gSetup = new lumo::testing::Setup;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gSetup;
  benchmark::Shutdown();
  return 0;
}
