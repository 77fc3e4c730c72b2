// The switch's frame path against peers measured in the same run. Items are
// frames (copies for flooding); compare per-item times within one run.
//  - slow path: 64-byte unicast from a learning port whose 1k or 10k source
//    addresses are in the table, to another VM, the flow cache off; against
//    a loop that only copies the same frames from an input array into an
//    output queue;
//  - flow-cache hits: the same frames (1024 flows) with the cache on;
//  - flooding: one broadcast to 2..32 VM ports (every other VM and the
//    uplink), per copy, after untimed floods of the same width; once with
//    each batch's frames built inside the timed loop, and once handed over
//    as a sender hands them, built ahead of the timed input a few batches
//    at a time (building a frame is the sender's cost, not the switch's);
//  - allocations: the heap calls per frame beyond those of building the
//    frames (the harness), counted around the timed loop.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_fc.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"

// Heap calls of the whole process, counted only while `gCounting` is set.
namespace {
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocs{0};
}  // namespace
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBatch = 32;
constexpr uint32_t kMacs = 10000;

hxk::testing::Mac VmMac(int n) { return {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)}; }
hxk::testing::Mac Learned(uint32_t n) {
  return {0x02, 0xdd, 0, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// 64 bytes: Ethernet, IPv4, TCP, padding.
Bytes Frame(const hxk::testing::Mac& src, const hxk::testing::Mac& dst, uint32_t flow) {
  hxk::testing::Ip4Header h{src, dst, -1, {10, 1, static_cast<uint8_t>(flow >> 8), static_cast<uint8_t>(flow)},
                            {10, 2, 0, 2}};
  Bytes f = hxk::testing::TcpFrame(h, 40000, 80, 1, 0, Bytes(6, 0x5a));
  f.resize(64, 0);
  return f;
}

class Switch {
 public:
  Switch(int vms, bool cache, uint32_t macs = kMacs) : host_(Config()), scope_(host_) {
    hxk::net::SetDebugMode(false);  // no hashing of shared buffers: a flood shares one
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"}) {
      std::string why;
      if (host_.load(m, {}, &why) != HXK_OK) {
        std::fprintf(stderr, "module %s: %s\n", m, why.c_str());
        for (const std::string& l : host_.logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
        std::abort();
      }
    }
    hxk::net::PortsetOptions o;
    o.name = "vs-bench";
    o.gnsId = "gns-bench";
    ps_ = hxk::net::Switch::Get().CreatePortset(o);
    for (int i = 1; i <= vms; ++i) {
      hxk::net::PortOptions po;
      po.name = "vm" + std::to_string(i);
      po.gnsPortId = "zv-" + std::to_string(i);
      po.mac = VmMac(i);
      ports_.push_back(hxk::net::Switch::Get().ConnectPort(ps_, po));  // output frames are released
    }
    hxk::net::PortOptions up;
    up.name = "uplink0";
    up.uplink = true;
    up.gnsPortId = "zv-up";
    hxk::net::Switch::Get().ConnectPort(ps_, up);
    uint8_t names[4 + 81] = {1};
    std::memcpy(&names[4], "uplink0", 7);
    hxk_GNSHostPropSet("vs-bench", "com.talvor.common.uplinkPorts", names, sizeof names);
    // vm1 carries the learned addresses.
    const uint32_t open = 0;
    hxk_GNSPortDataSet(ports_[0], "com.talvor.vswitch.port.security", &open, 4, HXK_GNS_PROP_POLICY);
    uint8_t learn[11] = {1, 1, 0};
    const uint32_t limit = 2 * kMacs;
    std::memcpy(&learn[3], &limit, 4);
    hxk_GNSPortDataSet(ports_[0], "com.talvor.vswitch.port.macManagement", learn, sizeof learn, HXK_GNS_PROP_POLICY);
    if (cache) hxk_GNSHostPropSet("vs-bench", "com.talvor.net.portset.fc.enabled", "true", 5);
    host_.drainEvents();
    std::vector<Bytes> warm;
    for (uint32_t i = 0; i < macs; ++i) warm.push_back(Frame(Learned(i), VmMac(2), i));
    for (size_t i = 0; i < warm.size(); i += kBatch) Input(ports_[0], warm, i, kBatch);
  }
  ~Switch() {
    hxk_GNSHostPropClear("vs-bench", "com.talvor.net.portset.fc.enabled");
    hxk::net::Switch::Get().DestroyPortset(ps_);
    host_.drainEvents();
    // The modules go with this host, waiting for what still holds them (work
    // the switch queued for later): one left loaded would keep its devices,
    // and the next host's load of it would fail.
    std::string why;
    if (host_.unloadAll(&why) != HXK_OK) {
      std::fprintf(stderr, "unload: %s\n", why.c_str());
      std::abort();
    }
  }
  void Input(hxk_PortID port, const std::vector<Bytes>& frames, size_t from, size_t count) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < count; ++i)
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(from + i) % frames.size()]));
    hxk_PortInput(port, &l);
    hxk_PktListReleaseAllPkts(&l);
  }
  void Input(hxk_PortID port, hxk_PktList* list) {
    hxk_PortInput(port, list);
    hxk_PktListReleaseAllPkts(list);
  }
  hxk_PortID port(int i) const { return ports_[i]; }

 private:
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "vs-bench";
    c.root = std::filesystem::temp_directory_path() / ("vs-bench-" + std::to_string(getpid()));
    return c;
  }
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  std::vector<hxk_PortID> ports_;
};

// Frames from vm1's `macs` learned sources to vm2, spread over `flows` flows.
std::vector<Bytes> UnicastFrames(uint32_t flows, uint32_t macs = kMacs) {
  std::vector<Bytes> v;
  for (uint32_t i = 0; i < kMacs; ++i) v.push_back(Frame(Learned(i % macs), VmMac(2), i % flows));
  return v;
}

void Run(benchmark::State& state, Switch& sw, hxk_PortID from, const std::vector<Bytes>& frames, size_t copies) {
  size_t at = 0;
  gAllocs = 0;
  gCounting = true;
  for (auto _ : state) {
    sw.Input(from, frames, at, kBatch);
    at = (at + kBatch) % frames.size();
  }
  gCounting = false;
  state.SetItemsProcessed(state.iterations() * kBatch * copies);
  state.counters["allocs/frame"] = double(gAllocs.load()) / double(state.iterations() * kBatch);
}

// Batches of frames built ahead: the timed loop hands each to the switch as
// it is, and the next few are built with the timer stopped once they are
// used up. Few at a time, so that they are still in the cache as a frame a
// sender has just written would be.
constexpr size_t kHandedBatches = 16;

void RunHanded(benchmark::State& state, Switch& sw, hxk_PortID from, const std::vector<Bytes>& frames,
               size_t copies) {
  std::vector<hxk_PktList> lists(kHandedBatches);
  size_t at = 0, next = kHandedBatches;
  auto build = [&] {
    for (hxk_PktList& l : lists) {
      hxk_PktListInit(&l);
      for (size_t i = 0; i < kBatch; ++i)
        hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(at + i) % frames.size()]));
      at = (at + kBatch) % frames.size();
    }
    next = 0;
  };
  build();
  gAllocs = 0;
  gCounting = true;
  for (auto _ : state) {
    if (next == kHandedBatches) {
      state.PauseTiming();
      build();
      state.ResumeTiming();
    }
    sw.Input(from, &lists[next++]);
  }
  gCounting = false;
  for (; next < kHandedBatches; ++next) hxk_PktListReleaseAllPkts(&lists[next]);
  state.SetItemsProcessed(state.iterations() * kBatch * copies);
  state.counters["allocs/frame"] = double(gAllocs.load()) / double(state.iterations() * kBatch);
}

void BM_SlowPathUnicast(benchmark::State& state) {
  const auto macs = static_cast<uint32_t>(state.range(0));
  Switch sw(2, false, macs);
  Run(state, sw, sw.port(0), UnicastFrames(kMacs, macs), 1);
}

// The cache's lookup counters, so that a run shows its frames did hit.
FC_CacheStats CacheStats() {
  FC_CacheStats s{};
  int fd = hxku_open("/dev/fc", 0);
  if (fd < 0) return s;
  FCIOCtlData d{0, sizeof s, 0, reinterpret_cast<uint64_t>(&s)};
  hxku_ioctl(fd, FC_IOCMD_GET_FLOW_CACHE_STATS, &d);
  hxku_close(fd);
  return s;
}

void BM_FlowCacheHit(benchmark::State& state) {
  Switch sw(2, true);
  std::vector<Bytes> frames = UnicastFrames(1024);
  for (size_t i = 0; i < frames.size(); i += kBatch) sw.Input(sw.port(0), frames, i, kBatch);  // cached now
  const FC_CacheStats before = CacheStats();
  Run(state, sw, sw.port(0), frames, 1);
  const FC_CacheStats after = CacheStats();
  state.counters["hits/frame"] = double(after.v[FC_STAT_LOOKUP_NHITS] - before.v[FC_STAT_LOOKUP_NHITS]) /
                                 double(state.iterations() * kBatch);
}

void BM_SlowPathSameFlows(benchmark::State& state) {
  Switch sw(2, false);
  Run(state, sw, sw.port(0), UnicastFrames(1024), 1);
}

// Broadcasts from vm2, their frames built in the timed loop or handed over.
void Flood(benchmark::State& state, bool handed) {
  const int vms = static_cast<int>(state.range(0));
  Switch sw(vms, false);
  std::vector<Bytes> frames = {Frame(VmMac(2), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1)};
  // Warm: the packet pools have grown to what a flood of this width holds.
  for (int i = 0; i < 64; ++i) sw.Input(sw.port(1), frames, 0, kBatch);
  // Each broadcast reaches every other VM and the uplink.
  if (handed) RunHanded(state, sw, sw.port(1), frames, static_cast<size_t>(vms));
  else Run(state, sw, sw.port(1), frames, static_cast<size_t>(vms));
}

void BM_Flood(benchmark::State& state) { Flood(state, false); }
void BM_FloodHanded(benchmark::State& state) { Flood(state, true); }

// The peers: the same frames copied from an input array into an output
// queue; and the frames built into lists and released (the harness alone).
void BM_MemcpyPeer(benchmark::State& state) {
  std::vector<Bytes> frames = UnicastFrames(kMacs);
  std::vector<Bytes> queue(kBatch, Bytes(64));
  size_t at = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) std::memcpy(queue[i].data(), frames[(at + i) % frames.size()].data(), 64);
    benchmark::DoNotOptimize(queue.data());
    benchmark::ClobberMemory();
    at = (at + kBatch) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_HarnessOnly(benchmark::State& state) {
  hxk::HostConfig c;
  c.name = "vs-bench-peer";
  c.root = std::filesystem::temp_directory_path() / ("vs-bench-peer-" + std::to_string(getpid()));
  hxk::Host host(c);
  hxk::Host::Scope scope(host);
  std::vector<Bytes> frames = UnicastFrames(kMacs);
  size_t at = 0;
  gAllocs = 0;
  gCounting = true;
  for (auto _ : state) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < kBatch; ++i)
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(at + i) % frames.size()]));
    hxk_PktListReleaseAllPkts(&l);
    at = (at + kBatch) % frames.size();
  }
  gCounting = false;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs/frame"] = double(gAllocs.load()) / double(state.iterations() * kBatch);
}

BENCHMARK(BM_MemcpyPeer);
BENCHMARK(BM_HarnessOnly);
BENCHMARK(BM_SlowPathUnicast)->Arg(1000)->Arg(kMacs);
BENCHMARK(BM_SlowPathSameFlows);
BENCHMARK(BM_FlowCacheHit);
BENCHMARK(BM_Flood)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_FloodHanded)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
