// The flow cache against peers measured in the same run:
//  - lookup alone: a per-CPU table as the module builds it (its CRC-32C hash,
//    its look-up, 8192 buckets of at most 8) against std::unordered_map, over the
//    same 76-byte (IPv6) keys; a window of keys at a time as the input hook
//    looks them up, and one key at a time;
//  - a full hit through a host: input hook, key, lookup, two actions
//    replayed (VLAN tag, DSCP), batch filed and output, against a loop that
//    builds the same 64-byte frames into the same lists and releases them;
//  - a miss and its insertion at output, against an unordered_map insert and
//    against the same switch's slow path with the cache off.
// Items are packets (or keys); compare per-item times within one run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fc_bench_flows.h"
#include "fc_int.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_fc.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"

namespace {



using Bytes = std::vector<uint8_t>;

FC_FlowKey KeyOf(uint32_t n) {
  FC_FlowKey k{};
  k.portID = 0x4000001;
  k.flags = FC_FLOWKEY_IPV6;
  k.proto = 6;
  std::memcpy(k.l2Key.daddr, "\x02\x00\x00\x00\x00\x02", 6);
  std::memcpy(k.l2Key.saddr, "\x02\x00\x00\x00\x00\x01", 6);
  k.l2Key.etype = 0xdd86;
  k.ipKey.ipv6Key.sip[0] = k.ipKey.ipv6Key.dip[0] = 0xfd;
  std::memcpy(k.ipKey.ipv6Key.sip + 12, &n, 4);
  uint32_t m = n * 2654435761u;
  std::memcpy(k.ipKey.ipv6Key.dip + 12, &m, 4);
  return k;
}

using RawKey = std::array<uint8_t, FC_FLOWKEY_V6_LEN>;
struct RawHash {
  size_t operator()(const RawKey& k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};
RawKey Raw(const FC_FlowKey& k) {
  RawKey r;
  std::memcpy(r.data(), &k, r.size());
  return r;
}

// A flow as the module's slab hands it out: on a line of its own.
struct alignas(64) SlabEntry {
  FC_FlowEntry e;
};

// A table as the module's per-CPU constructor makes it, filled with n
// flows; the keys that found room (a full bucket keeps 8), in the order
// they were added and shuffled for the look-ups.
struct Table {
  std::unique_ptr<FC_FlowCache> t = std::make_unique<FC_FlowCache>();
  std::vector<SlabEntry> entries;
  std::vector<FC_FlowEntry*> added;
  std::vector<FC_FlowKey> resident;
  explicit Table(uint32_t n) : entries(n) {
    std::memset(t.get(), 0, sizeof *t);
    for (uint32_t i = 0; i < n; ++i) {
      FC_FlowEntry& e = entries[i].e;
      std::memset(&e, 0, sizeof e);
      e.key = KeyOf(i);
      e.keyHash = ozn::fc::FC_CustomHashCB(&e.key);
      if (t->buckets[e.keyHash & kFlowBucketMask].count >= FC_MAX_ENTRIES_PER_CACHE_BUCKET) continue;
      ozn::fc::FC_TableLinkTail(t.get(), &e);
      added.push_back(&e);
    }
    for (const FC_FlowEntry* e : added) resident.push_back(e->key);
    std::shuffle(resident.begin(), resident.end(), std::mt19937(7));
  }
};

// As the input hook looks keys up: a window of keys hashed and their
// buckets fetched, then their flows, then each looked up in turn.
void BM_LookupFlowTable(benchmark::State& state) {
  using namespace ozn::fc;
  Table table(static_cast<uint32_t>(state.range(0)));
  FC_FlowCache* t = table.t.get();
  const size_t windows = table.resident.size() / kLookupWindow;
  size_t w = 0;
  for (auto _ : state) {
    const FC_FlowKey* keys = &table.resident[w * kLookupWindow];
    hxk_uint32 hash[kLookupWindow];
    for (hxk_uint32 n = 0; n < kLookupWindow; ++n) {
      hash[n] = FC_CustomHashCB(&keys[n]);
      FC_TablePrefetch(t, hash[n]);
    }
    for (hxk_uint32 n = 0; n < kLookupWindow; ++n) FC_TablePrefetchFlow(t, hash[n]);
    for (hxk_uint32 n = 0; n < kLookupWindow; ++n) {
      FC_FlowEntry* e = FC_TableFind(t, &keys[n], hash[n]);
      benchmark::DoNotOptimize(e);
    }
    if (++w == windows) w = 0;
  }
  state.SetItemsProcessed(state.iterations() * kLookupWindow);
  state.counters["resident"] = static_cast<double>(table.resident.size());
}

// One key at a time, each hashed and looked up before the next: what a
// caller with a single key pays.
void BM_LookupFlowTableOneByOne(benchmark::State& state) {
  Table table(static_cast<uint32_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const FC_FlowKey& k = table.resident[i];
    FC_FlowEntry* e = ozn::fc::FC_TableFindKey(table.t.get(), &k);
    benchmark::DoNotOptimize(e);
    if (++i == table.resident.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["resident"] = static_cast<double>(table.resident.size());
}

// The map's nodes are allocated in the order the flows were added, as the
// table's are, and looked up in the table's order: neither walks memory in
// the order it was allocated.
void BM_LookupUnorderedMap(benchmark::State& state) {
  Table table(static_cast<uint32_t>(state.range(0)));  // the same resident keys
  std::unordered_map<RawKey, FC_FlowEntry*, RawHash> map;
  for (size_t i = 0; i < table.added.size(); ++i) map.emplace(Raw(table.added[i]->key), table.added[i]);
  std::vector<RawKey> keys;
  for (const FC_FlowKey& k : table.resident) keys.push_back(Raw(k));
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i]);
    benchmark::DoNotOptimize(it);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// A host with the modules, one caching switch of two ports whose output
// frames are released, and a slow path that records two actions.
class Bench {
 public:
  explicit Bench(bool cache = true) : host_(Config()), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    hxk::net::PortsetOptions o;
    o.name = "ps-bench";
    o.gnsId = "gns-bench";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* l) { SlowPath(l); });
    for (int i = 0; i < 2; ++i) {
      hxk::net::PortOptions po{"vm" + std::to_string(i), false, nullptr};
      po.gnsPortId = "zv-" + std::to_string(i);
      ports_[i] = hxk::net::Switch::Get().ConnectPort(ps_, po);
    }
    char activate[64];
    std::snprintf(activate, sizeof activate, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
    hxk_NetEventPortsetEventPost(ps_, activate, ps_);
    host_.drainEvents();
    if (cache && hxk_GNSHostPropSet("ps-bench", "com.talvor.net.portset.fc.enabled", "true", 5) != HXK_OK)
      std::abort();
  }
  ~Bench() {
    hxk_GNSHostPropClear("ps-bench", "com.talvor.net.portset.fc.enabled");
    char deactivate[64];
    std::snprintf(deactivate, sizeof deactivate, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER);
    hxk_NetEventPortsetEventPost(ps_, deactivate, ps_);
    host_.drainEvents();
    hxk::net::Switch::Get().DestroyPortset(ps_);
  }

  // A 64-byte TCP frame of flow n (flows differ by addresses).
  static Bytes Frame(uint32_t n) {
    hxk::testing::Ip4Header h{{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, -1,
                              {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                              {10, 255, 0, 2}};
    Bytes f = hxk::testing::TcpFrame(h, 40000, 80, 1, 0, Bytes(10, 0x5a));
    f.resize(64, 0);
    return f;
  }
  void Input(const std::vector<Bytes>& frames, size_t from, size_t count) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < count; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(from + i) % frames.size()]));
    hxk_PortInput(ports_[0], &l);
  }
  void RemoveFlows() { ozn::fc::bench::RemoveAllFlows(); }
  uint64_t SlowPackets() const { return slow_; }

 private:
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "fc-bench";
    c.root = std::filesystem::temp_directory_path() / ("fc-bench-" + std::to_string(getpid()));
    return c;
  }
  void SlowPath(hxk_PktList* list) {
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      ++slow_;
      FC_VSwitchVlanActionData v{0, 0, 42};
      FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v, sizeof v, nullptr);
      hxk_PktVlanIDSet(p, 42);
      FC_GNL2TrafficMarkActionData m{10, 0};
      FC_AddFastPathAction(p, FC_ACTION_GNL2_TRAFFICMARK_DSCP, &m, sizeof m, nullptr);
      hxk_PktList out;
      hxk_PktListInit(&out);
      hxk_PktListAppendPkt(&out, p);
      hxk_PortOutput(ports_[1], &out, 1);
    }
  }

  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID ports_[2] = {};
  uint64_t slow_ = 0;
};

constexpr size_t kBatch = 32;

void BM_FullHit(benchmark::State& state) {
  Bench b;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) frames.push_back(Bench::Frame(i));
  for (size_t i = 0; i < frames.size(); i += kBatch) b.Input(frames, i, kBatch);  // cached now
  uint64_t slow = b.SlowPackets();
  size_t at = 0;
  for (auto _ : state) {
    b.Input(frames, at, kBatch);
    at = (at + kBatch) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["slow"] = static_cast<double>(b.SlowPackets() - slow);
}

// The same frames built into the same lists and released: what the hit
// path costs without the cache.
void BM_FramesIntoLists(benchmark::State& state) {
  hxk::HostConfig c;
  c.name = "fc-bench-peer";
  c.root = std::filesystem::temp_directory_path() / ("fc-bench-peer-" + std::to_string(getpid()));
  hxk::Host host(c);
  hxk::Host::Scope scope(host);
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) frames.push_back(Bench::Frame(i));
  size_t at = 0;
  for (auto _ : state) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < kBatch; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(at + i) % frames.size()]));
    hxk_PktListReleaseAllPkts(&l);
    at = (at + kBatch) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

constexpr uint32_t kRefill = 30000;  // flows inserted before the table is emptied

void BM_MissAndInsert(benchmark::State& state) {
  Bench b;
  uint32_t n = 0;
  std::vector<Bytes> one(1);
  for (auto _ : state) {
    if (n % kRefill == 0) {
      state.PauseTiming();
      b.RemoveFlows();
      state.ResumeTiming();
    }
    one[0] = Bench::Frame(n++ % kRefill);
    b.Input(one, 0, 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same packets through the same switch with the cache off: what the
// slow path costs on its own, so the difference is the cache's miss.
void BM_SlowPathWithoutCache(benchmark::State& state) {
  Bench b(false);
  uint32_t n = 0;
  std::vector<Bytes> one(1);
  for (auto _ : state) {
    one[0] = Bench::Frame(n++ % kRefill);
    b.Input(one, 0, 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapInsert(benchmark::State& state) {
  std::unordered_map<RawKey, FC_FlowEntry*, RawHash> map;
  std::vector<RawKey> keys;
  for (uint32_t i = 0; i < kRefill; ++i) keys.push_back(Raw(KeyOf(i)));
  FC_FlowEntry entry{};
  uint32_t n = 0;
  for (auto _ : state) {
    if (n % kRefill == 0) {
      state.PauseTiming();
      map.clear();
      state.ResumeTiming();
    }
    map.emplace(keys[n++ % kRefill], &entry);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LookupFlowTable)->Arg(1000)->Arg(16384)->Arg(65536);
BENCHMARK(BM_LookupFlowTableOneByOne)->Arg(1000)->Arg(16384)->Arg(65536);
BENCHMARK(BM_LookupUnorderedMap)->Arg(1000)->Arg(16384)->Arg(65536);
BENCHMARK(BM_FullHit)->Arg(1024);
BENCHMARK(BM_FramesIntoLists)->Arg(1024);
BENCHMARK(BM_MissAndInsert);
BENCHMARK(BM_SlowPathWithoutCache);
BENCHMARK(BM_UnorderedMapInsert);

}  // namespace

BENCHMARK_MAIN();
