// The load balancer's costs, each beside its peer in the same run:
//   HmapLookup      hits in the engine's hash map of 100k elements; peer: a
//                   bare std::unordered_map of the same keys, same order.
//   FullSync        one full synchronisation of 1k virtual servers with 10k
//                   members (10 per pool), replacing the same configuration.
//   NewTcp          SYNs that each create a state: Arg 1 through a virtual
//                   server with 8 members, Arg 0 the same SYNs unbalanced.
//   NewTcpNftBalancer the peer of NewTcp/1, printed beside it: the same SYNs
//                   sent raw through an nftables balancer with connection
//                   tracking (DNAT by `numgen random mod 8` to the members)
//                   in a namespace the bench makes (root only).  Arg 0 sends
//                   them without any ruleset; the difference of the two is
//                   the balancer's cost per new connection.
//   Established     packets of 100k established connections: Arg 1 to the
//                   virtual server (each rewritten to its member), Arg 0
//                   straight to the members.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/bench/bench_rules.h"
#include "datapath/qev/modules/lumo/lumo_pf/bench/nft_lab.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

struct Engine {
  ozn::testing::TempDir root{"lumo-lb-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  pf_filter_glue* glue = nullptr;
  static pfi_kif* the_kif;

  Engine() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    // Between 32 and 64 GiB the state tables take 2M entries: every SYN of
    // a batch makes its state.
    c.machineMemory = 48ull << 30;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    p.heaps[LUMO_HEAP_MODULE].max = 1u << 30;
    p.heaps[LUMO_HEAP_STATE].max = 1u << 30;
    if (LumoStart(p) != HXK_OK || PFRegisterFilter(&glue, "nic-lb-bench", nullptr, 1) != HXK_OK) std::abort();
    the_kif = PFKif(glue);
    pflb_set_filter_layer(ByLsp, nullptr);
  }
  ~Engine() {
    PFUnregisterFilter(glue);
    LumoStop(false);
    scope.reset();
    host.reset();
  }
  static uint32_t ByLsp(l4lb_lbs* lbs, const char* id, pflb_lsp_add_fn add) {
    return add(&lbs->lsp_configured, id, the_kif) == 0 ? 0 : kLbFailure;
  }
  void Drain() {
    host->advance(std::chrono::seconds(2));
    pflb_purge_rcu_queue();
  }
  void DropStates() {
    rw_wlock(&pf_task_lock);
    pf_drain_states(PFKif(glue));
    rw_wunlock(&pf_task_lock);
  }
};
pfi_kif* Engine::the_kif = nullptr;
Engine* gEngine = nullptr;

// ---- hash map -----------------------------------------------------------------------

constexpr uint32_t kKeys = 100000;

struct Elem {
  uint32_t key;
  hmap_node node;
};

std::vector<uint32_t> Keys() {
  std::mt19937 rng(7);
  std::vector<uint32_t> keys(kKeys);
  for (auto& k : keys) k = rng();
  return keys;
}

void BM_HmapLookup(benchmark::State& state) {
  std::vector<uint32_t> keys = Keys();
  std::vector<Elem> elems(kKeys);
  hmap map;
  hmap_init(&map);
  for (uint32_t i = 0; i < kKeys; ++i) {
    elems[i].key = keys[i];
    hmap_insert(&map, &elems[i].node, pf_hash_bytes(&keys[i], 4));
  }
  uint32_t i = 0;
  for (auto _ : state) {
    uint32_t k = keys[i++ % kKeys];
    // The lookup packet threads make.
    Elem* hit = HMAP_FIND(&map, pf_hash_bytes(&k, 4), Elem, node, [k](const Elem* e) { return e->key == k; });
    benchmark::DoNotOptimize(hit);
  }
  hmap_destroy(&map);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmapLookup);

struct PfHash {
  size_t operator()(uint32_t k) const { return pf_hash_bytes(&k, 4); }
};

void BM_HmapLookupPeerUnorderedMap(benchmark::State& state) {
  std::vector<uint32_t> keys = Keys();
  std::unordered_map<uint32_t, uint32_t, PfHash> map;
  for (uint32_t i = 0; i < kKeys; ++i) map.emplace(keys[i], i);
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmapLookupPeerUnorderedMap);

// ---- full synchronisation -----------------------------------------------------------

const l4lb_uuid kLbs = LbUuid(1, 1);

LbMsg BigConfig() {
  LbMsg m(true);
  m.Lbs(kLbs, 1, {LbUuid(9, 1)});
  for (uint32_t v = 0; v < 1000; ++v) {
    std::vector<LbMember> pms;
    for (uint32_t k = 0; k < 10; ++k) pms.push_back({Ip4(0x0a000000u + v * 16 + k), 8080});
    m.Pool(LbUuid(3, v), {kLbs}, pms);
    m.Vs({.uuid = LbUuid(2, v), .lbs = kLbs, .pool = LbUuid(3, v), .addr = Ip4(0xc6120000u + v), .port = 80});
  }
  return m;
}

void BM_FullSync1kVs10kMembers(benchmark::State& state) {
  LbMsg m = BigConfig();
  for (auto _ : state) {
    if (m.Send() != 0) std::abort();
    state.PauseTiming();
    gEngine->Drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullSync1kVs10kMembers)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- connections through a virtual server with 8 members ----------------------------

// Client i: 11.0.x.y, source port 1024 + i % 1024.
Ip ClientIp(uint32_t i, const std::string& dst) { return Ip{.src = Ip4(0x0b000000u + (i >> 10)), .dst = dst}; }
uint16_t ClientPort(uint32_t i) { return uint16_t(1024 + (i & 1023)); }
std::string Member(uint32_t k) { return Ip4(0x0a010000u + k); }

// "pass TCP keep state"; with `balanced`, a service whose virtual server
// 192.0.2.80:80 has the members 10.1.0.0-7 on port 8080.
void PassTcpOver8Members(bool balanced) {
  gEngine->DropStates();
  if (CommitRules(PFKif(gEngine->glue), {MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1})}) != 0) {
    std::abort();
  }
  std::vector<LbMember> pms;
  for (uint32_t k = 0; k < 8; ++k) pms.push_back({Member(k), 8080});
  LbMsg cfg;
  cfg.Lbs(kLbs, 1, {LbUuid(9, 1)}).Pool(LbUuid(3, 1), {kLbs}, pms);
  cfg.Vs({.uuid = LbUuid(2, 1), .lbs = kLbs, .pool = LbUuid(3, 1), .addr = "192.0.2.80", .port = 80});
  if (balanced && cfg.Send() != 0) std::abort();
}

void EndBalancing(bool balanced) {
  gEngine->DropStates();
  if (balanced) {
    LbMsg().LbsDel(kLbs).Send();
    gEngine->Drain();
  }
}

// One packet through the filter entry, the packet back in *pkt.
uint32_t Filter(hxk_Pkt** pkt, int dir) {
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, *pkt);
  lumo_pkt_result result{};
  lumo_flow_record flow{};
  if (PFFilterPacket(gEngine->glue, &list, dir, 0, &result, 0, &flow) != HXK_OK) std::abort();
  *pkt = hxk_PktListPopFirstPkt(&list);
  return result.disposition;
}

void BM_NewTcp(benchmark::State& state) {
  bool balanced = state.range(0) != 0;
  PassTcpOver8Members(balanced);
  constexpr uint32_t kBatch = 100000;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < kBatch; ++i) {
    frames.push_back(TcpFrame(ClientIp(i, "192.0.2.80"), Tcp{.sport = ClientPort(i), .dport = 80, .flags = TH_SYN}));
  }
  hxk_Pkt* pkt = hxk::net::PacketFromBytes(frames[0]);
  uint32_t i = 0;
  size_t dropped = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      gEngine->DropStates();
      i = 0;
      state.ResumeTiming();
    }
    memcpy(hxk_PktFrameMappedPointerGet(pkt), frames[i].data(), frames[i].size());
    ++i;
    dropped += Filter(&pkt, PF_OUT) != PF_DISP_PASS;
  }
  hxk_PktRelease(pkt);
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations());
  EndBalancing(balanced);
}
BENCHMARK(BM_NewTcp)->Arg(0)->Arg(1)->MinTime(2.0);

// ---- established connections ----------------------------------------------------------

constexpr uint32_t kEstablished = 100000;

// Each connection's handshake, its member answering for the virtual
// server; the client's next segment of each is what the loop sends.
std::vector<Bytes> Establish(bool balanced) {
  std::vector<Bytes> acks;
  for (uint32_t i = 0; i < kEstablished; ++i) {
    const std::string dst = balanced ? "192.0.2.80" : Member(i % 8);
    const uint16_t sport = ClientPort(i), dport = balanced ? 80 : 8080;
    Bytes out;
    Verdict v = SendFrame(gEngine->glue, TcpFrame(ClientIp(i, dst), Tcp{.sport = sport, .dport = dport, .seq = 1000, .flags = TH_SYN}),
                          PF_OUT, 0, &out);
    if (v.disposition != PF_DISP_PASS || out.size() < 14 + 24) std::abort();
    uint32_t member;
    uint16_t mport;
    memcpy(&member, out.data() + 14 + 16, 4);
    memcpy(&mport, out.data() + 14 + 20 + 2, 2);
    Ip reply{.src = Ip4(ntohl(member)), .dst = ClientIp(i, dst).src};
    Tcp synAck{.sport = ntohs(mport), .dport = sport, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK};
    if (SendFrame(gEngine->glue, TcpFrame(reply, synAck), PF_IN).disposition != PF_DISP_PASS) std::abort();
    acks.push_back(TcpFrame(ClientIp(i, dst), Tcp{.sport = sport, .dport = dport, .seq = 1001, .ack = 5001, .flags = TH_ACK}));
    if (SendFrame(gEngine->glue, acks.back(), PF_OUT).disposition != PF_DISP_PASS) std::abort();
  }
  return acks;
}

void BM_Established(benchmark::State& state) {
  const bool balanced = state.range(0) != 0;
  PassTcpOver8Members(balanced);
  std::vector<Bytes> acks = Establish(balanced);
  std::vector<uint32_t> order(kEstablished);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  hxk_Pkt* pkt = hxk::net::PacketFromBytes(acks[0]);
  size_t i = 0, dropped = 0;
  for (auto _ : state) {
    const Bytes& f = acks[order[i]];
    if (++i == kEstablished) i = 0;
    memcpy(hxk_PktFrameMappedPointerGet(pkt), f.data(), f.size());
    dropped += Filter(&pkt, PF_OUT) != PF_DISP_PASS;
  }
  hxk_PktRelease(pkt);
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations());
  EndBalancing(balanced);
}
BENCHMARK(BM_Established)->Arg(0)->Arg(1)->MinTime(2.0);

// ---- the nftables balancer ------------------------------------------------------------

// The virtual server 198.18.0.80:80 and members 198.19.0.0-7, all routed
// out of the lab's veth.
std::string NftBalancer() {
  std::string text = "flush ruleset\ntable ip lb {\n  chain out {\n";
  text += "    type nat hook output priority -100; policy accept;\n";
  text += "    ip daddr 198.18.0.80 tcp dport 80 dnat to numgen random mod 8 map { ";
  for (uint32_t k = 0; k < 8; ++k) text += (k ? ", " : "") + std::to_string(k) + " : " + Ip4(0xc6130000u + k);
  text += " }\n  }\n}\n";
  return text;
}

void BM_NewTcpNftBalancer(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  static ConntrackLab lab;
  const bool on = state.range(0) == 1;
  const std::string rules = on ? NftBalancer() : "flush ruleset\n";
  auto open = [&](std::string* why) { return lab.Open(why) && lab.lab->LoadRuleset("lb.nft", rules); };
  std::string why;
  if (!open(&why)) {
    state.SkipWithError(("no balancer in a namespace: " + why).c_str());
    lab.Close();
    return;
  }
  constexpr uint32_t kBatch = 200000;
  std::vector<Bytes> syns(kBatch);
  for (uint32_t i = 0; i < kBatch; ++i) {
    Bytes f = TcpFrame(ClientIp(i, "198.18.0.80"), Tcp{.sport = ClientPort(i), .dport = 80, .flags = TH_SYN});
    syns[i].assign(f.begin() + 14, f.end());
  }
  uint32_t i = 0;
  size_t failed = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      // A fresh namespace: every SYN opens a connection the table lacks.
      state.PauseTiming();
      if (!open(&why)) std::abort();
      i = 0;
      state.ResumeTiming();
    }
    failed += !SendIp(lab.lab.get(), syns[i++]);
  }
  state.counters["refused"] = benchmark::Counter(double(failed) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  lab.Close();
}
BENCHMARK(BM_NewTcpNftBalancer)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  hxk::net::SetDebugMode(false);  // no hashing of shared buffers
  lumo::testing::gEngine = new lumo::testing::Engine;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gEngine;
  benchmark::Shutdown();
  return 0;
}
