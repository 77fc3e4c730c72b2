// The load balancer's costs, each beside its peer in the same run:
//   HmapLookup      hits in the engine's hash map of 100k elements; peer: a
//                   bare std::unordered_map of the same keys, same order.
//   FullSync        one full synchronisation of 1k virtual servers with 10k
//                   members (10 per pool), replacing the same configuration.
//   NewTcp          SYNs that each create a state: Arg 1 through a virtual
//                   server with 8 members, Arg 0 the same SYNs unbalanced.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/bench/bench_rules.h"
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
    Elem* hit = nullptr;
    for (hmap_node* n = hmap_first_with_hash(&map, pf_hash_bytes(&k, 4)); n; n = hmap_next_with_hash(n)) {
      Elem* e = HMAP_OBJ(n, Elem, node);
      if (e->key == k) {
        hit = e;
        break;
      }
    }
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

// ---- new connections ----------------------------------------------------------------

void BM_NewTcp(benchmark::State& state) {
  bool balanced = state.range(0) != 0;
  gEngine->DropStates();
  if (CommitRules(PFKif(gEngine->glue), {MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1})}) != 0) {
    std::abort();
  }
  std::vector<LbMember> pms;
  for (uint32_t k = 0; k < 8; ++k) pms.push_back({Ip4(0x0a010000u + k), 8080});
  LbMsg cfg;
  cfg.Lbs(kLbs, 1, {LbUuid(9, 1)}).Pool(LbUuid(3, 1), {kLbs}, pms);
  cfg.Vs({.uuid = LbUuid(2, 1), .lbs = kLbs, .pool = LbUuid(3, 1), .addr = "192.0.2.80", .port = 80});
  if (balanced && cfg.Send() != 0) std::abort();
  constexpr uint32_t kBatch = 100000;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < kBatch; ++i) {
    Ip ip{.src = Ip4(0x0b000000u + (i >> 10)), .dst = "192.0.2.80"};
    frames.push_back(TcpFrame(ip, Tcp{.sport = uint16_t(1024 + (i & 1023)), .dport = 80, .flags = TH_SYN}));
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
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, pkt);
    lumo_pkt_result result{};
    lumo_flow_record flow{};
    if (PFFilterPacket(gEngine->glue, &list, PF_OUT, 0, &result, 0, &flow) != HXK_OK) std::abort();
    pkt = hxk_PktListPopFirstPkt(&list);
    dropped += result.disposition != PF_DISP_PASS;
  }
  hxk_PktRelease(pkt);
  state.counters["dropped"] = double(dropped);
  state.SetItemsProcessed(state.iterations());
  gEngine->DropStates();
  if (balanced) {
    LbMsg().LbsDel(kLbs).Send();
    gEngine->Drain();
  }
}
BENCHMARK(BM_NewTcp)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumo::testing::gEngine = new lumo::testing::Engine;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gEngine;
  benchmark::Shutdown();
  return 0;
}
