// Group traffic of the snooping switch against peers timed in turn with
// it, batch by batch in one loop, so that a busy machine's swings fall on
// both alike. Items are frame copies; a row's time is the switch's own
// batch alone.
//  - GroupFrameOneMember: 100 VM ports, 1000 groups (ten per port), frames
//    from the uplink to the groups in turn, one member each; in turn with
//    unicast frames from the uplink to the VMs of the same switch (the
//    frame path with a MAC lookup instead) and a std::unordered_map lookup
//    of the same group keys. "lookup_ns" is what a group frame takes beyond
//    a unicast frame, "x_map" that over the map lookup's time;
//  - GroupFrameSpreadBuckets: the same with groups that fall one to a
//    bucket of the group hash, the walk's share of the above;
//  - GroupDelivery/N: a group frame to N members in turn with a broadcast
//    flooded to the same N VM ports of the same switch; "x_flood" is the
//    time per copy over the flood's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hxk::testing::Mac;
constexpr size_t kBatch = 32;

Mac VmMac(int n) { return {0x02, 0, 0, 0, static_cast<uint8_t>(0x10 + (n >> 8)), static_cast<uint8_t>(n)}; }
hxk::testing::Ip4 Group(int i) {
  return {239, 10, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)};
}
// The same count of groups, one per value of the group hash (x.y.0.z
// hashes to a distinct value for each of the first 1024), so that a
// bucket holds one group where Group()'s fall four to a bucket.
hxk::testing::Ip4 SpreadGroup(int i) {
  return {239, static_cast<uint8_t>(64 * (i >> 8)), 0, static_cast<uint8_t>(i & 0xff)};
}
Mac GroupMac(const hxk::testing::Ip4& g) { return {0x01, 0x00, 0x5e, static_cast<uint8_t>(g[1] & 0x7f), g[2], g[3]}; }

// IGMPv2 membership report with the router-alert option, as a guest sends it.
Bytes Join(int vm, const hxk::testing::Ip4& g) {
  const Mac src = VmMac(vm), dst = GroupMac(g);
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(0x08);
  f.push_back(0x00);
  const size_t ip = f.size();
  const uint8_t hdr[24] = {0x46, 0, 0, 32, 0, 0, 0, 0, 1, 2, 0, 0,
                           192, 168, static_cast<uint8_t>(vm >> 8), static_cast<uint8_t>(vm), g[0], g[1], g[2], g[3],
                           0x94, 0x04, 0, 0};
  f.insert(f.end(), hdr, hdr + 24);
  const uint16_t ic = hxk::testing::InetChecksum({f.data() + ip, 24});
  f[ip + 10] = static_cast<uint8_t>(ic >> 8);
  f[ip + 11] = static_cast<uint8_t>(ic);
  const size_t igmp = f.size();
  const uint8_t msg[8] = {0x16, 0, 0, 0, g[0], g[1], g[2], g[3]};
  f.insert(f.end(), msg, msg + 8);
  const uint16_t gc = hxk::testing::InetChecksum({f.data() + igmp, 8});
  f[igmp + 2] = static_cast<uint8_t>(gc >> 8);
  f[igmp + 3] = static_cast<uint8_t>(gc);
  return f;
}

// 64 bytes: Ethernet, IPv4, UDP, padding.
Bytes Data(const Mac& dst, const hxk::testing::Ip4& to) {
  hxk::testing::Ip4Header h{{0x02, 0, 0, 0, 0x20, 1}, dst, -1, {10, 1, 1, 1}, to};
  Bytes f = hxk::testing::UdpFrame(h, 40000, 5000, Bytes(8, 0x5a));
  f.resize(64, 0);
  return f;
}

void Die(const char* what) {
  std::fprintf(stderr, "mcast_bench: %s\n", what);
  std::abort();
}

class Switch {
 public:
  explicit Switch(int vms) : host_(Config()), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"})
      if (host_.load(m, {}) != HXK_OK) Die("module load");
    // The hashing of shared buffers is a test's write check, not the datapath.
    hxk::net::SetDebugMode(false);
    if (hxk_NetEventPortEventSubscribe(0, "port.multicastip.mapping.change", OnJoin, this, &sub_) != HXK_OK)
      Die("event subscription");
    hxk::net::PortsetOptions o;
    o.name = "mc-bench";
    o.className = "vswitch";
    o.gnsId = "gns-mc-bench";
    o.version = 100;
    ps_ = hxk::net::Switch::Get().CreatePortset(o);
    hxk::net::PortOptions up;
    up.name = "uplink0";
    up.uplink = true;
    up.gnsPortId = "zv-up";
    uplink_ = hxk::net::Switch::Get().ConnectPort(ps_, up);
    uint8_t names[4 + 81] = {1};
    std::memcpy(&names[4], "uplink0", 7);
    hxk_GNSHostPropSet("mc-bench", "com.talvor.common.uplinkPorts", names, sizeof names);
    for (int i = 1; i <= vms; ++i) {
      hxk::net::PortOptions po;
      po.name = "vm" + std::to_string(i);
      po.gnsPortId = "zv-" + std::to_string(i);
      po.mac = VmMac(i);
      // Address and broadcast only: group frames reach a VM by snooping.
      po.hasFrp = true;
      po.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;
      std::memcpy(po.frp.unicastAddr, po.mac.data(), 6);
      ports_.push_back(hxk::net::Switch::Get().ConnectPort(ps_, po));
    }
    host_.drainEvents();
    // Snooping has started once the switch sends its first general query.
    if (!WaitFor([] { return !hxk::net::Switch::Get().TakeManagementInput().empty(); })) Die("snooping never started");
  }
  ~Switch() {
    hxk_NetEventPortEventUnsubscribe(sub_);
    hxk::net::Switch::Get().DestroyPortset(ps_);
    // Work the switch handed to its helper queue holds the module until it
    // has run; the host unloads the module only once nothing holds it.
    WaitFor([this] {
      for (const hxk::ModuleState& m : host_.modules())
        if (m.name == "ozn-vswitch") return m.useCount <= 0;
      return true;
    });
  }
  // Joins each (vm, group) pair and waits until the switch has them all.
  void JoinAll(const std::vector<std::pair<int, int>>& joins, hxk::testing::Ip4 (*group)(int)) {
    const uint64_t want = joins_.load() + joins.size();
    for (auto [vm, g] : joins) Input(ports_[vm - 1], {Join(vm, group(g))}, 0, 1);
    if (!WaitFor([&] { return joins_.load() >= want; })) Die("joins not seen");
  }
  void Input(hxk_PortID port, const std::vector<Bytes>& frames, size_t from, size_t count) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < count; ++i)
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(from + i) % frames.size()]));
    hxk_PortInput(port, &l);
    hxk_PktListReleaseAllPkts(&l);
  }
  hxk_PortID uplink() const { return uplink_; }

 private:
  template <class F>
  bool WaitFor(F done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      host_.drainEvents();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static void OnJoin(hxk_SwitchPortID, void* data, void* self) {
    auto* d = static_cast<hxk_NetMulticastIPChangeEventData*>(data);
    for (uint32_t i = 0; i < d->count; ++i)
      if (d->entries[i].type == 1) static_cast<Switch*>(self)->joins_++;
  }
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "mc-bench";
    c.root = std::filesystem::temp_directory_path() / ("mc-bench-" + std::to_string(getpid()));
    return c;
  }
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_NetEventHandle sub_ = nullptr;
  std::atomic<uint64_t> joins_{0};
  hxk_Portset* ps_ = nullptr;
  hxk_PortID uplink_ = 0;
  std::vector<hxk_PortID> ports_;
};

constexpr int kVms = 100, kGroups = 1000;

template <class F>
double Timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Batches of `frames` in turn with batches of `peer`, who goes first
// alternating, then `also`; the nanoseconds each took.
struct Turns {
  double mine = 0, peer = 0, also = 0;
};
template <class Also>
Turns RunInTurn(benchmark::State& state, Switch& sw, const std::vector<Bytes>& frames, const std::vector<Bytes>& peer,
                size_t copies, Also also) {
  Turns t;
  size_t at = 0;
  bool peerFirst = false;
  for (auto _ : state) {
    for (bool p : {peerFirst, !peerFirst}) {
      if (p) {
        t.peer += Timed([&] { sw.Input(sw.uplink(), peer, at, kBatch); });
      } else {
        const double ns = Timed([&] { sw.Input(sw.uplink(), frames, at, kBatch); });
        t.mine += ns;
        state.SetIterationTime(ns * 1e-9);
      }
    }
    t.also += Timed([&] { also(at); });
    peerFirst = !peerFirst;
    at = (at + kBatch) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch * copies);
  return t;
}

// One host at a time: a switch of another shape replaces the current one.
std::unique_ptr<Switch> sw;

Switch& Current(int key, int vms, const std::vector<std::pair<int, int>>& joins,
                hxk::testing::Ip4 (*group)(int) = Group) {
  static int made = -1;
  if (made != key) {
    sw.reset();
    sw = std::make_unique<Switch>(vms);
    sw->JoinAll(joins, group);
    made = key;
  }
  return *sw;
}

Switch& LookupSwitch(hxk::testing::Ip4 (*group)(int)) {
  std::vector<std::pair<int, int>> joins;
  for (int g = 0; g < kGroups; ++g) joins.push_back({g % kVms + 1, g});
  return Current(group == Group ? 0 : -1, kVms, joins, group);
}

// The map holds the group keys as the switch does (the IPv4 group), each
// to its member port; looked up in the same order as the frames.
void GroupFrames(benchmark::State& state, hxk::testing::Ip4 (*group)(int)) {
  std::vector<Bytes> frames, unicast;
  std::unordered_map<uint32_t, uint32_t> m;
  std::vector<uint32_t> keys;
  for (int g = 0; g < kGroups; ++g) {
    frames.push_back(Data(GroupMac(group(g)), group(g)));
    unicast.push_back(Data(VmMac(g % kVms + 1), {10, 2, 0, 2}));
    const auto a = group(g);
    uint32_t k;
    std::memcpy(&k, a.data(), 4);
    m[k] = static_cast<uint32_t>(g % kVms + 1);
    keys.push_back(k);
  }
  const Turns t = RunInTurn(state, LookupSwitch(group), frames, unicast, 1, [&](size_t at) {
    for (size_t i = 0; i < kBatch; ++i) {
      auto it = m.find(keys[(at + i) % keys.size()]);
      benchmark::DoNotOptimize(it->second);
    }
  });
  const double n = double(state.iterations() * kBatch);
  state.counters["lookup_ns"] = (t.mine - t.peer) / n;
  state.counters["map_ns"] = t.also / n;
  state.counters["x_map"] = (t.mine - t.peer) / t.also;
}
void BM_GroupFrameOneMember(benchmark::State& state) { GroupFrames(state, Group); }
void BM_GroupFrameSpreadBuckets(benchmark::State& state) { GroupFrames(state, SpreadGroup); }

// N VMs all in one group: the group frame and a broadcast reach the same N.
Switch& DeliverySwitch(int n) {
  std::vector<std::pair<int, int>> joins;
  for (int vm = 1; vm <= n; ++vm) joins.push_back({vm, 0});
  return Current(n, n, joins);
}

void BM_GroupDelivery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Turns t = RunInTurn(state, DeliverySwitch(n), {Data(GroupMac(Group(0)), Group(0))},
                            {Data({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {10, 2, 255, 255})}, static_cast<size_t>(n),
                            [](size_t) {});
  state.counters["x_flood"] = t.mine / t.peer;
}

BENCHMARK(BM_GroupFrameOneMember)->UseManualTime();
BENCHMARK(BM_GroupFrameSpreadBuckets)->UseManualTime();
BENCHMARK(BM_GroupDelivery)->Arg(2)->Arg(8)->Arg(32)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sw.reset();  // before the platform's own statics go
  return 0;
}
