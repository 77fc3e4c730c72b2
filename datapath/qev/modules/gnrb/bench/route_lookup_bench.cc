// Longest-prefix lookup over 100,000 random IPv4 prefixes as forwarding
// does it (the route table's flat lookup table beside its radix tree),
// against the peer: a binary search in a sorted array of the address ranges
// the same prefixes cut the space into. The row runs blocks of both side by
// side, alternating which goes first, and reports the lookups per second
// with the lowest and the median ratio to the peer's rate; the tree's own
// match is timed beside them for comparison.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/testing/temp_dir.h"
#include "gnr_int.h"
#include "gnr_lpm.h"
#include "platform/hxk/host.h"

namespace {

constexpr int kPrefixes = 100000;
constexpr int kAddrs = 1 << 16;

struct Entry {
  radix_node nodes[2];
  GnrRouteKey key;
  uint32_t len;
};

struct Range {
  uint32_t start;
  int32_t prefix;  // index of the longest prefix covering [start, next start); -1: none
};

struct Setup {
  ozn::testing::TempDir root{"gnrb-lookup-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  radix_node_head* head = nullptr;
  std::vector<Entry> entries;
  std::vector<Range> ranges;
  std::vector<GnrRouteKey> keys;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    hxk_HeapCreateProps hp{};
    hxk_NameInitialize(&hp.name, "ozn_gnrb");
    hp.initial = 1 << 20;
    hp.max = 512 << 20;
    if (hxk_HeapCreate(&hp, &gnrHeapID) != HXK_OK || rn_init(8) == 0 ||
        rn_inithead(reinterpret_cast<void**>(&head), 32) == 0 || GnrLpmAttach(head) == 0)
      std::abort();
    std::mt19937 rng(11);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    entries.reserve(kPrefixes);
    while (entries.size() < kPrefixes) {
      uint32_t len = 8 + rng() % 25;
      uint32_t net = rng() & ntohl(GnrLenToMask(len));
      if (!seen.insert({net, len}).second) continue;
      entries.push_back(Entry{{}, {8, {0, 0, 0}, htonl(net)}, len});
    }
    for (Entry& e : entries) {
      GnrRouteKey mask{8, {0, 0, 0}, GnrLenToMask(e.len)};
      if (GnrLpmAddRoute(&e.key, e.len == 32 ? nullptr : &mask, head, e.nodes) == nullptr) std::abort();
    }
    if (head->rnh_lpm->root == nullptr) std::abort();
    BuildRanges();
    for (int i = 0; i < kAddrs; ++i) keys.push_back({8, {0, 0, 0}, static_cast<uint32_t>(rng())});
  }

  // Sorted by start, a prefix covers its range until a longer one inside it
  // begins; where that one ends the outer one resumes.
  void BuildRanges() {
    std::vector<int32_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    auto start = [&](int32_t i) { return ntohl(entries[i].key.addr); };
    auto end = [&](int32_t i) {
      uint32_t len = entries[i].len;
      return start(i) + (len == 0 ? ~0u : len == 32 ? 0u : ~0u >> len);
    };
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return start(a) != start(b) ? start(a) < start(b) : entries[a].len < entries[b].len;
    });
    std::vector<int32_t> open;
    auto emit = [&](uint64_t from, int32_t p) {
      if (!ranges.empty() && ranges.back().start == from) ranges.back().prefix = p;
      else ranges.push_back({static_cast<uint32_t>(from), p});
    };
    auto closeUntil = [&](uint64_t upto) {
      while (!open.empty() && end(open.back()) < upto) {
        uint64_t after = static_cast<uint64_t>(end(open.back())) + 1;
        open.pop_back();
        if (after <= 0xffffffffull) emit(after, open.empty() ? -1 : open.back());
      }
    };
    emit(0, -1);
    for (int32_t i : order) {
      closeUntil(start(i));
      open.push_back(i);
      emit(start(i), i);
    }
    closeUntil(0x100000000ull);
  }

  int32_t SortedLookup(uint32_t addr) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                               [](uint32_t a, const Range& r) { return a < r.start; });
    return (it - 1)->prefix;
  }
};

// Kept to the end of the process: a host torn down by exit handlers would
// outlive the thread state it needs.
Setup& TheSetup() {
  static Setup* s = new Setup;
  return *s;
}

void BM_RouteLookup(benchmark::State& state) {
  Setup& s = TheSetup();
  // All three agree on every address before any is timed.
  for (int i = 0; i < 4096; ++i) {
    radix_node* rn = rn_match(&s.keys[i], s.head);
    int32_t want = s.SortedLookup(ntohl(s.keys[i].addr));
    const Entry* got = rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : reinterpret_cast<Entry*>(rn);
    const Entry* flat = reinterpret_cast<Entry*>(GnrLpmFind(s.keys[i].addr, s.head));
    if ((got == nullptr) != (want < 0) || (got != nullptr && got != &s.entries[want]) || flat != got) {
      state.SkipWithError("the table, the tree and the ranges disagree");
      return;
    }
  }
  std::vector<double> ratios;
  double lookupNs = 0, treeNs = 0;
  size_t pair = 0, done = 0;
  for (auto _ : state) {
    auto timeIt = [&](auto&& lookup) {
      auto t0 = std::chrono::steady_clock::now();
      uintptr_t sink = 0;
      for (const GnrRouteKey& k : s.keys) sink += lookup(k);
      benchmark::DoNotOptimize(sink);
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    auto lookupRun = [&] {
      return timeIt([&](const GnrRouteKey& k) { return reinterpret_cast<uintptr_t>(GnrLpmFind(k.addr, s.head)); });
    };
    auto treeRun = [&] {
      return timeIt([&](const GnrRouteKey& k) { return reinterpret_cast<uintptr_t>(rn_match(&k, s.head)); });
    };
    auto peerRun = [&] {
      return timeIt([&](const GnrRouteKey& k) { return static_cast<uintptr_t>(s.SortedLookup(ntohl(k.addr))); });
    };
    // Which of the two goes first alternates, so drifting load hits both.
    double lookup = 0, peer = 0;
    if (pair++ % 2 == 0) {
      peer = peerRun();
      lookup = lookupRun();
    } else {
      lookup = lookupRun();
      peer = peerRun();
    }
    ratios.push_back(peer / lookup);
    lookupNs += lookup;
    treeNs += treeRun();
    done += s.keys.size();
  }
  state.counters["lookups_per_s"] = done / (lookupNs * 1e-9);
  state.counters["tree_lookups_per_s"] = done / (treeNs * 1e-9);
  std::sort(ratios.begin(), ratios.end());
  state.counters["rate_over_peer_min"] = ratios.empty() ? 0 : ratios.front();
  state.counters["rate_over_peer_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_RouteLookup)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
