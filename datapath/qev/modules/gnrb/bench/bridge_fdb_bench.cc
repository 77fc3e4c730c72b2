// 4096 MACs learned into a bridge forwarding table, seen again (the
// refresh every later frame of a MAC costs) and aged out by one ageing
// pass, against the peer: a bare hash map taking the same keys (insert,
// find and refresh, clear). The row runs rounds of both side by side,
// alternating which goes first, and reports the table's frames per second
// with the lowest and the median ratio to the peer's rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/testing/temp_dir.h"
#include "gnr_bridge.h"
#include "platform/hxk/host.h"

namespace {

constexpr uint32_t kMacs = kFdbMaxEntries;

struct Setup {
  ozn::testing::TempDir root{"gnrb-bridge-fdb-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  BridgeInstance inst{};
  std::vector<std::array<uint8_t, 6>> macs;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    hxk_HeapCreateProps hp{};
    hxk_NameInitialize(&hp.name, "ozn_gnrb");
    hp.initial = 1 << 20;
    hp.max = 64 << 20;
    hxk_Name dn;
    hxk_NameInitialize(&dn, "gnr");
    if (hxk_HeapCreate(&hp, &gnrHeapID) != HXK_OK ||
        hxk_LockDomainCreate(gnrModuleID, gnrHeapID, &dn, &gnrLockDomain) != HXK_OK ||
        BridgeFdbInfoInit(&inst.fdb) != HXK_OK)
      std::abort();
    inst.haState = kHaInit;
    for (uint32_t i = 0; i < kMacs; ++i)
      macs.push_back({0x00, 0x50, 0x56, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                      static_cast<uint8_t>(i)});
  }
};

Setup& TheSetup() {
  static Setup* s = new Setup;
  return *s;
}

uint64_t Key(const std::array<uint8_t, 6>& m) {
  uint64_t k = 0;
  for (uint8_t b : m) k = (k << 8) | b;
  return k;
}

struct PeerEntry {
  uint16_t vlan;
  uint32_t port;
  uint64_t seen;
};

void BM_BridgeFdbLearnAndAge(benchmark::State& state) {
  Setup& s = TheSetup();
  BridgeFdbTable* t = &s.inst.fdb;
  std::unordered_map<uint64_t, PeerEntry> peer;
  peer.reserve(kMacs);
  auto ours = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (auto& m : s.macs)
      if (BridgeLearnFdbEntryByMac(&s.inst, t, m.data(), 10, 5, 0, 0, nullptr) != HXK_OK) std::abort();
    for (auto& m : s.macs) BridgeLearnFdbEntryByMac(&s.inst, t, m.data(), 10, 5, 0, 0, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    // Every entry is idle once the clock has moved on; the wait is not timed.
    t->ageing = 0;
    const uint64_t learned = BridgeNow();
    while (BridgeNow() == learned) {
    }
    auto t2 = std::chrono::steady_clock::now();
    BridgeAgeingTimerCB(&s.inst);
    return std::chrono::duration<double, std::nano>(t1 - t0 + (std::chrono::steady_clock::now() - t2)).count();
  };
  auto bare = [&] {
    auto t0 = std::chrono::steady_clock::now();
    for (auto& m : s.macs) peer.emplace(Key(m), PeerEntry{10, 5, 1});
    for (auto& m : s.macs) {
      auto it = peer.find(Key(m));
      if (it != peer.end()) it->second.seen = 2;
    }
    peer.clear();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> ratios;
  double ourNs = 0;
  size_t round = 0, frames = 0;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (round++ % 2 == 0) {
      b = bare();
      a = ours();
    } else {
      a = ours();
      b = bare();
    }
    if (t->freeCount != t->chunks * kFdbChunkEntries) {
      state.SkipWithError("the ageing pass left entries behind");
      return;
    }
    ratios.push_back(b / a);
    ourNs += a;
    frames += 2 * kMacs;
  }
  state.counters["frames_per_s"] = frames / (ourNs * 1e-9);
  std::sort(ratios.begin(), ratios.end());
  state.counters["rate_over_peer_min"] = ratios.empty() ? 0 : ratios.front();
  state.counters["rate_over_peer_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_BridgeFdbLearnAndAge)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
