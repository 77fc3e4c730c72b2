// A vNIC filter's packet path on one core, each beside its peer of the
// same run:
//   Burst      bursts of 32 packets of 100k established TCP connections
//              through the filter's packet callback; peer: EngineLoop, the
//              same packets one by one through the engine's filter entry
//              (the bare loop of the engine's own bench).
//   Rejects    TCP SYNs a "block return" rule answers with a reset, through
//              the callback, the reset issued toward the vNIC; the
//              per-second budget is lifted for the measurement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/pktfil/lumo_pktfil.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

constexpr uint32_t kFlows = 100000;
constexpr uint32_t kBurst = 32;
constexpr size_t kFrame = 64;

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
pfi_kif* KifOf(LumoPktfilFilter* f) { return PFKif(static_cast<pf_filter_glue*>(f->engine)); }

struct Setup {
  ozn::testing::TempDir root{"lumo-pktfil-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  LumoPktfilFilter* flows = nullptr;
  LumoPktfilFilter* rejects = nullptr;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // nothing expires during a measurement
    c.machineMemory = 48ull << 30;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    p.heaps[LUMO_HEAP_MODULE].max = 1u << 30;
    p.heaps[LUMO_HEAP_STATE].max = 1u << 30;
    if (LumoStart(p) != HXK_OK) std::abort();  // the filters' layer with it
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset("vs0");
    for (const char* name : {"vm1.eth0", "vm2.eth0"}) {
      hxk::net::PortOptions o{name, false, nullptr, 0, "", 0};
      o.pktfil.push_back({kLumoAgentFirewall, 0, 0});
      if (hxk::net::Switch::Get().ConnectPort(ps, std::move(o)) == HXK_PORT_INVALID) std::abort();
    }
    flows = FilterOf("vm1.eth0");
    rejects = FilterOf("vm2.eth0");
    std::vector<pf_rule> keep = {MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1}),
                                 MakeRule({.id = 2, .action = PF_DROP})};
    std::vector<pf_rule> reject = {MakeRule({.id = 3, .action = PF_REJECT})};
    if (CommitRules(KifOf(flows), keep) != 0 || CommitRules(KifOf(rejects), reject) != 0) std::abort();
    LUMOPktfilSetRuleConfigured(flows, 1);
    LUMOPktfilSetRuleConfigured(rejects, 1);
  }
  ~Setup() {
    hxk::net::Switch::Get().Reset();
    LumoStop(false);
    scope.reset();
    host.reset();
  }
};

Setup* gSetup = nullptr;
Setup& S() { return *gSetup; }

Ip FlowIp(uint32_t i, bool reply) {
  Ip ip{.src = Ip4(0x0a000000u + (i >> 6)), .dst = Ip4(0x0ac80000u + (i & 63))};
  if (reply) std::swap(ip.src, ip.dst);
  return ip;
}
uint16_t FlowPort(uint32_t i) { return uint16_t(20000 + i % 40000); }

// The next segment of every connection, one frame slot each, in a
// shuffled order; packets are reused from a ring as a port would. The slots
// lie in the order they are sent, so a fill reads the frames as a port's
// receive ring hands them over, not one cache miss each.
struct Established {
  uint32_t frame_len = 0;
  std::vector<uint8_t> frames;
  std::vector<hxk_Pkt*> ring;
  ~Established() {
    for (hxk_Pkt* p : ring) hxk_PktRelease(p);
  }
};

Established* gEstablished = nullptr;

Established& MakeEstablished() {
  if (gEstablished) return *gEstablished;
  auto* e = new Established;
  pf_filter_glue* glue = static_cast<pf_filter_glue*>(S().flows->engine);
  std::vector<uint32_t> order(kFlows);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<uint32_t> slot(kFlows);
  for (uint32_t k = 0; k < kFlows; ++k) slot[order[k]] = k;
  e->frames.resize(size_t(kFlows) * kFrame);
  for (uint32_t i = 0; i < kFlows; ++i) {
    uint16_t sp = FlowPort(i);
    SendFrame(glue, TcpFrame(FlowIp(i, false), Tcp{.sport = sp, .seq = 1000, .flags = TH_SYN}), PF_OUT);
    SendFrame(glue,
              TcpFrame(FlowIp(i, true), Tcp{.sport = 80, .dport = sp, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}),
              PF_IN);
    Bytes ack = TcpFrame(FlowIp(i, false), Tcp{.sport = sp, .seq = 1001, .ack = 5001, .flags = TH_ACK});
    if (ack.size() > kFrame) std::abort();
    e->frame_len = uint32_t(ack.size());
    std::copy(ack.begin(), ack.end(), e->frames.begin() + ptrdiff_t(size_t(slot[i]) * kFrame));
    if (SendFrame(glue, ack, PF_OUT).disposition != PF_DISP_PASS) std::abort();
  }
  if (atomic_load(&KifOf(S().flows)->states) != kFlows) std::abort();
  for (uint32_t k = 0; k < kBurst; ++k)
    e->ring.push_back(hxk::net::PacketFromBytes(Bytes(e->frames.begin(), e->frames.begin() + e->frame_len)));
  gEstablished = e;
  return *e;
}

void Fill(Established& e, hxk_Pkt* p, size_t* i) {
  memcpy(hxk_PktFrameMappedPointerGet(p), &e.frames[*i * kFrame], e.frame_len);
  if (++*i == kFlows) *i = 0;
}

void BM_EngineLoop(benchmark::State& state) {
  Established& e = MakeEstablished();
  pf_filter_glue* glue = static_cast<pf_filter_glue*>(S().flows->engine);
  size_t i = 0, dropped = 0;
  for (auto _ : state) {
    for (uint32_t k = 0; k < kBurst; ++k) {
      hxk_Pkt*& pkt = e.ring[k];
      Fill(e, pkt, &i);
      hxk_PktList list;
      hxk_PktListInit(&list);
      hxk_PktListAppendPkt(&list, pkt);
      lumo_pkt_result result{};
      lumo_flow_record flow{};
      if (PFFilterPacket(glue, &list, PF_OUT, 0, &result, 0, &flow) != HXK_OK) std::abort();
      pkt = hxk_PktListPopFirstPkt(&list);
      dropped += result.disposition != PF_DISP_PASS;
    }
  }
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_EngineLoop)->MinTime(2.0);

void BM_Burst(benchmark::State& state) {
  Established& e = MakeEstablished();
  size_t i = 0, dropped = 0;
  for (auto _ : state) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (hxk_Pkt* p : e.ring) {
      Fill(e, p, &i);
      hxk_PktListAppendPkt(&list, p);
    }
    LUMOPktfilProcessPackets(S().flows, &list, HXK_PKTFIL_DIR_TO_SWITCH);
    size_t k = 0;
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list)) e.ring[k++] = p;
    dropped += kBurst - k;
    if (k != kBurst) std::abort();  // the ring would shrink
  }
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_Burst)->MinTime(2.0);

void BM_Rejects(benchmark::State& state) {
  LumoPktfilFilter* f = S().rejects;
  f->rejectLimit[0].limit = f->rejectLimit[1].limit = UINT32_MAX;
  Bytes syn = TcpFrame(FlowIp(1, false), Tcp{.sport = 40000, .dport = 5201, .seq = 7, .flags = TH_SYN});
  uint64_t before = f->stats[kStatRejectRateLimit] + f->stats[kStatResponseAlloc];
  for (auto _ : state) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(syn));
    LUMOPktfilProcessPackets(f, &list, HXK_PKTFIL_DIR_TO_SWITCH);
    if (hxk_PktListGetCount(&list)) std::abort();
  }
  if (f->stats[kStatRejectRateLimit] + f->stats[kStatResponseAlloc] != before) std::abort();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rejects)->MinTime(2.0);

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumo::testing::gSetup = new lumo::testing::Setup;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gEstablished;
  delete lumo::testing::gSetup;
  benchmark::Shutdown();
  return 0;
}
