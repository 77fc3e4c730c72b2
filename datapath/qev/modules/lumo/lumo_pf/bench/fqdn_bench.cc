// The domain-name cache's packet-path lookup beside its peer in the same
// run:
//   FqdnLookup   hits among 100k resolved IPv4 addresses of one VM: the
//                lookup with its locks and lookup reference, then the
//                reference back, as the packet path takes and returns it.
//   peer         a bare std::unordered_map of the same addresses, looked up
//                in the same shuffled order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "lumo_pf/pf_attr.h"
#include "lumo_pf/pf_fqdn.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

constexpr uint32_t kAddrs = 100000;
constexpr uint32_t kPerCommand = 1000;

struct Engine {
  ozn::testing::TempDir root{"lumo-fqdn-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  pf_filter_glue* glue = nullptr;
  std::vector<uint32_t> addrs;
  // Insertion order would walk the entries in the order they were
  // allocated; both sides look up in this one shuffled order instead.
  std::vector<uint32_t> order;

  Engine() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    p.heaps[LUMO_HEAP_MODULE].max = 1u << 30;
    const uint8_t vm[16] = {0xbe};
    if (LumoStart(p) != HXK_OK || PFRegisterFilter(&glue, "nic-fqdn-bench", vm, 1) != HXK_OK) std::abort();
    std::mt19937 rng(11);
    addrs.resize(kAddrs);
    for (auto& a : addrs) a = rng();
    order = addrs;
    std::shuffle(order.begin(), order.end(), rng);
    std::array<uint8_t, 16> uuid{};
    uuid[0] = 1;
    Bytes value = UuidValue(PFA_KEY_FQDN, uuid, "bench.example");
    for (uint32_t at = 0; at < kAddrs; at += kPerCommand) {
      std::vector<uint8_t> buf(sizeof(pfioc_domain_map) + kPerCommand * sizeof(pfioc_domain_addr));
      auto* io = reinterpret_cast<pfioc_domain_map*>(buf.data());
      io->count = kPerCommand;
      io->value_len = uint32_t(value.size());
      io->value = reinterpret_cast<uint64_t>(value.data());
      for (uint32_t i = 0; i < kPerCommand; ++i) {
        pfioc_domain_addr e{};
        e.af = PF_AF_INET;
        e.ttl = 3600;
        memcpy(&e.addr, &addrs[at + i], 4);
        memcpy(buf.data() + sizeof *io + i * sizeof e, &e, sizeof e);
      }
      if (pfioctl_buf(PFKif(glue), DIOCADDDOMAIN2IPMAP, buf.data(), buf.size(), 2 | PF_IOCTL_KERNEL_ADDRS)) std::abort();
    }
  }
  ~Engine() {
    PFUnregisterFilter(glue);
    LumoStop(false);
    scope.reset();
    host.reset();
  }
};
Engine* gEngine = nullptr;

void BM_FqdnLookup(benchmark::State& state) {
  pfi_kif* kif = PFKif(gEngine->glue);
  const std::vector<uint32_t>& order = gEngine->order;
  uint32_t i = 0;
  for (auto _ : state) {
    pf_addr a{};
    memcpy(&a, &order[i++ % kAddrs], 4);
    pf_fqdn_ip* ip = pf_lookup_fqdn_tree(kif, &a, PF_AF_INET);
    if (!ip) std::abort();
    pf_fqdn_ref_rel(ip, PF_FQDN_REF_LOOKUP);
    benchmark::DoNotOptimize(ip);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FqdnLookup)->MinTime(2.0);

void BM_FqdnLookupPeerUnorderedMap(benchmark::State& state) {
  const std::vector<uint32_t>& addrs = gEngine->addrs;
  std::unordered_map<uint32_t, uint32_t> map;
  for (uint32_t i = 0; i < kAddrs; ++i) map.emplace(addrs[i], i);
  const std::vector<uint32_t>& order = gEngine->order;
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = map.find(order[i++ % kAddrs]);
    if (it == map.end()) std::abort();
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FqdnLookupPeerUnorderedMap)->MinTime(2.0);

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
