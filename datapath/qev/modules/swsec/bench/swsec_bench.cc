// Switch security on the frame path against peers measured in the same run.
//  - frames: 64-byte IPv4 frames from a VM port with the filter, spoof guard
//    and ARP snooping on, the module holding 1024 bindings over four ports;
//    against the same frames from a port of the same switch without a
//    filter, and from a port whose filter has nothing turned on (the cost
//    of the hooks alone). Items are frames; compare the per-item times.
//  - lookup: a binding found by its key in the port database's table (512
//    buckets, 12-byte keys) holding 1024 bindings; against an
//    std::unordered_map of the same keys.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_hash_common.h"
#include "ozn_swsec.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hxk::testing::Mac;
// Three benchmarks push batches of prebuilt frames through a freshly built switch and differ only
// in the port they enter on. The Switch class loads the modules, configures six ports and feeds in
// ARP requests until the bindings exist, all before timing starts. Two further benchmarks leave
// the switch out and look up the same keys, in the same order, in the module's hash table and in a
// standard map. Set-up steps that are checked abort on failure, so that no time is reported for a
// half-configured switch.
constexpr size_t kBatch = 32;
// The three belong together: four learning ports with 256 bindings each make the 1024 that the
// Switch constructor checks for.
constexpr uint32_t kBindings = 1024, kPerPort = 256, kFlows = 1024;

Mac VmMac(int n) { return {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)}; }

Bytes Frame(const Mac& src, uint32_t flow) {
  hxk::testing::Ip4Header h{src, {0x02, 0, 0, 0, 0x99, 1}, -1,
                            {10, 1, static_cast<uint8_t>(flow >> 8), static_cast<uint8_t>(flow)}, {10, 2, 0, 2}};
  Bytes f = hxk::testing::TcpFrame(h, 40000, 80, 1, 0, Bytes(6, 0x5a));
  f.resize(64, 0);
  return f;
}

// An ARP request whose sender fields carry the VM's MAC and 10.1.x.y, the pair that snooping
// learns. The 42 bytes of headers and addresses are padded to 60, the shortest Ethernet frame
// without its checksum.
Bytes Arp(const Mac& src, uint32_t n) {
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1});
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), {10, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), {10, 2, 0, 2});
  f.resize(60, 0);
  return f;
}

void Put32(Bytes& b, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + 4);
}

class Switch {
 public:
  Switch() : host_(Config()), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    hxk::net::PortsetOptions o;
    o.name = "vs-bench";
    o.gnsId = "gns-bench";
    // The portset releases whatever is dispatched to it, so no delivery to other ports is included
    // in the times.
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
    hxk_NetEventPortsetEventPost(ps_, "com.talvor.ozn.vswitch.activate.15945993", ps_);
    host_.drainEvents();
    for (int i = 1; i <= 6; ++i) {
      hxk::net::PortOptions po{"vm" + std::to_string(i), false, nullptr};
      po.gnsPortId = "zv-" + std::to_string(i);
      po.mac = VmMac(i);
      ports_.push_back(hxk::net::Switch::Get().ConnectPort(ps_, po));
    }
    // vm1 and vm3..vm5 filtered and learning; vm2 plain; vm6 hooked only.
    Set(ports_[5], "com.talvor.vswitch.port.swsec.enabled", Bytes{'t', 'r', 'u', 'e', 0});
    // Indexes into ports_ are one below the VM numbers: 0, 2, 3 and 4 are vm1, vm3, vm4 and vm5.
    for (int i : {0, 2, 3, 4}) {
      const hxk_PortID p = ports_[i];
      Set(p, "com.talvor.vswitch.port.swsec.enabled", Bytes{'t', 'r', 'u', 'e', 0});
      Set(p, "com.talvor.vswitch.port.swsec.discovery", Bytes{1, 0});
      // Port spoof guard: the VM's /16 and its MAC.
      Bytes sec;
      for (uint32_t v : {uint32_t(SEC_PORT_SPOOFGUARD), 0u, 0u, 0u, 0u, 0u, 1u, 0u}) Put32(sec, v);
      Put32(sec, SWSEC_ENTRY_IPV4 | SWSEC_ENTRY_MAC);
      sec.insert(sec.end(), {0, 0});
      const Mac m = VmMac(i + 1);
      sec.insert(sec.end(), m.begin(), m.end());
      sec.insert(sec.end(), {10, 1, 0, 0});
      sec.resize(sec.size() + 12, 0);
      Put32(sec, 16);
      Set(p, "com.talvor.vswitch.port.swsec.security", sec);
      std::vector<Bytes> arps;
      // The four ports announce the same 256 addresses, but with different MACs. Each port sends
      // them in eight batches of 32.
      for (uint32_t n = 0; n < kPerPort; ++n) arps.push_back(Arp(m, n));
      for (size_t k = 0; k < arps.size(); k += kBatch) Input(p, arps, k, kBatch);
    }
    uint32_t total = 0;
    for (int i : {0, 2, 3, 4}) {
      uint32_t n = 0;
      SwSec_PortDBGetNumEntries(ports_[i], 2, &n);
      total += n;
    }
    // Without the full set of bindings the filtered case would measure a smaller table than
    // intended.
    if (total != kBindings) std::abort();
  }
  ~Switch() {
    hxk_NetEventPortsetEventPost(ps_, "com.talvor.ozn.vswitch.deactivate.15945993", ps_);
    host_.drainEvents();
    hxk::net::Switch::Get().Reset();
  }
  // Builds its packets anew on each call, inside the timed loop. That cost is the same for the
  // three frame benchmarks, so it narrows their ratios but not their differences. The index wraps
  // at the end of the frame list.
  void Input(hxk_PortID port, const std::vector<Bytes>& frames, size_t from, size_t count) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < count; ++i)
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(from + i) % frames.size()]));
    hxk_PortInput(port, &l);
    // Releases what the input call left on the list, so that packets don't pile up over the
    // iterations.
    hxk_PktListReleaseAllPkts(&l);
  }
  hxk_PortID port(int i) const { return ports_[i]; }

 private:
  // Aborts because a port with a setting missing would still pass frames and give a misleading
  // time.
  static void Set(hxk_PortID p, const char* key, const Bytes& v) {
    if (hxk_GNSPortDataSet(p, key, v.data(), static_cast<uint32_t>(v.size()), 0) != HXK_OK) std::abort();
  }
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "swsec-bench";
    c.root = std::filesystem::temp_directory_path() / ("swsec-bench-" + std::to_string(getpid()));
    return c;
  }
  // Declared before scope_, which refers to it: members are destroyed in reverse, so the scope
  // ends first.
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  std::vector<hxk_PortID> ports_;
};

// The port index and the source MAC go together: index 0 sends as vm1, which its spoof guard entry
// requires. With 1024 frames and batches of 32, the list starts over after 32 iterations.
void Frames(benchmark::State& state, int from) {
  Switch sw;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < kFlows; ++i) frames.push_back(Frame(VmMac(from + 1), i));
  size_t at = 0;
  for (auto _ : state) {
    sw.Input(sw.port(from), frames, at, kBatch);
    at = (at + kBatch) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_FramesFiltered(benchmark::State& state) { Frames(state, 0); }
void BM_FramesPlain(benchmark::State& state) { Frames(state, 1); }
void BM_FramesHooksOnly(benchmark::State& state) { Frames(state, 5); }

// The port database's table as the module sets it up: key at 48, link at 0.
struct Binding {
  ozn_HashLink hash;
  // Fills the gap between the link and offset 48, so that the key lies where the module has it.
  uint8_t pad[32];
  uint8_t key[12];
  uint8_t rest[44];
};
using Key = std::array<uint8_t, 12>;

// Bytes 0 and 1 hold the VLAN, 2 to 7 the MAC and 8 to 11 the IPv4 address. Entry 300 gets VLAN 0,
// the MAC of VM 2 and 10.1.1.44. The address alone makes the keys distinct.
std::vector<Key> Keys() {
  std::vector<Key> k(kBindings);
  for (uint32_t i = 0; i < kBindings; ++i) {
    k[i] = {};
    const uint16_t vlan = static_cast<uint16_t>(i % 4);
    std::memcpy(k[i].data(), &vlan, 2);
    const Mac m = VmMac(1 + int(i / kPerPort));
    std::memcpy(k[i].data() + 2, m.data(), 6);
    const uint8_t ip[4] = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    std::memcpy(k[i].data() + 8, ip, 4);
  }
  return k;
}

void BM_LookupPortDb(benchmark::State& state) {
  hxk::HostConfig c;
  c.name = "swsec-bench-lookup";
  c.root = std::filesystem::temp_directory_path() / ("swsec-bench-" + std::to_string(getpid()));
  hxk::Host host(c);
  hxk::Host::Scope scope(host);
  // The table lives inside this buffer, which must therefore outlast it. 1024 bindings in 512
  // buckets come to two per bucket on average.
  std::vector<uint8_t> mem(OZN_HASH_LIST_TABLE_SIZE(512));
  auto* t = reinterpret_cast<ozn_HashTable*>(mem.data());
  ozn_HashListInit(t, 0, 512, 12, offsetof(Binding, key), offsetof(Binding, hash), OZN_HASH_KEY_BYTES,
                   OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  const std::vector<Key> keys = Keys();
  std::vector<Binding> b(kBindings);
  for (uint32_t i = 0; i < kBindings; ++i) {
    std::memcpy(b[i].key, keys[i].data(), 12);
    // The table links the nodes in place, so b has its full size from the start and must not grow
    // afterwards.
    ozn_HashListInsertHead(t, ozn_HashListBucketOf(t, b[i].key), &b[i].hash);
  }
  size_t i = 0;
  for (auto _ : state) {
    ozn_HashLink* l = ozn_HashFind(t, keys[i].data());
    benchmark::DoNotOptimize(l);
    // 97 shares no factor with 1024, so the walk 0, 97, 194 and so on visits all the keys before
    // it repeats, without going through them in memory order. The peer uses the same step.
    i = (i + 97) % kBindings;
  }
  state.SetItemsProcessed(state.iterations());
}

// The standard library has no hash for std::array, so the twelve bytes are hashed as a string
// view, without a copy.
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

void BM_LookupUnorderedMapPeer(benchmark::State& state) {
  const std::vector<Key> keys = Keys();
  std::vector<Binding> b(kBindings);
  std::unordered_map<Key, Binding*, KeyHash> m;
  // Maps to pointers into b, as the hash table links its nodes, so that both lookups end at a
  // binding. The keys searched for are the ones inserted, so only hits are timed.
  for (uint32_t i = 0; i < kBindings; ++i) m.emplace(keys[i], &b[i]);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(keys[i]);
    benchmark::DoNotOptimize(it);
    i = (i + 97) % kBindings;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FramesFiltered);
BENCHMARK(BM_FramesPlain);
BENCHMARK(BM_FramesHooksOnly);
BENCHMARK(BM_LookupPortDb);
BENCHMARK(BM_LookupUnorderedMapPeer);
BENCHMARK_MAIN();
