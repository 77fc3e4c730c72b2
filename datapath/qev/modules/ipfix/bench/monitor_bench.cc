// The cost of flow monitoring on the packet path: batches of 64-byte frames
// from one vNIC port to another on memory ports, through the input chain,
// the portset's dispatch and the output chain (Plain), or as flow-cache
// hits that the cache forwards itself (FcHit, the peer of the monitored
// runs); each alone, with IPFIX sampling every packet on both ports, and
// with latency stamping and measuring every packet. 1k and 100k flows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/testing/temp_dir.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ozn_fc.h"
#include "ozn_ipfix.h"
#include "ozn_latency.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"

namespace {

enum class Monitor { kNone, kIpfix, kLatency };
constexpr int kBatch = 64;

struct Setup {
  ozn::testing::TempDir root{"monitor-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  hxk_PortID a = 0, b = 0;
  std::vector<std::vector<uint8_t>> frames;

  Setup(Monitor m, int flows, bool cache) {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // no timer during the measurement
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    for (const char* mod : {"oznt-core", "oznt-traceflow", "oznt-fc"})
      if (host->load(mod) != HXK_OK) std::abort();
    if (m == Monitor::kIpfix && host->load("oznt-ipfix") != HXK_OK) std::abort();
    if (m == Monitor::kLatency && host->load("oznt-latency") != HXK_OK) std::abort();
    hxk::net::PortsetOptions o;
    o.name = "ps1";
    o.gnsId = "gns-1";
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      hxk_PortOutput(b, list, 1);
    });
    a = hxk::net::Switch::Get().ConnectPort(ps, {"a", false, nullptr});
    b = hxk::net::Switch::Get().ConnectPort(ps, {"b", false, nullptr});
    if (cache) {
      // The switch comes up and turns its flow cache on: packets after a
      // flow's first are hits, forwarded by the cache.
      hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.activate.15945993", ps);
      host->drainEvents();
      if (hxk_GNSHostPropSet("ps1", "com.talvor.net.portset.fc.enabled", "true", 5) != HXK_OK) std::abort();
      this->ps = ps;
    }
    for (hxk_PortID p : {a, b}) {
      if (m == Monitor::kIpfix) {
        IpfixOznPortProp prop{};
        prop.idleFlowTimeout = 300;
        prop.activeFlowTimeout = 600;
        prop.samplingRate = 100000;  // every packet
        prop.flags = IPFIX_PROP_FLAG_NO_UPLINK;
        prop.collectorCount = 1;
        prop.collectors[0].collectorPort = 9;
        prop.collectors[0].address[0] = 127;
        prop.collectors[0].address[3] = 1;
        if (hxk_GNSPortDataSet(p, IPFIX_PORT_PROP_KEY, &prop, sizeof prop, HXK_GNS_PROP_POLICY) != HXK_OK) std::abort();
      } else if (m == Monitor::kLatency) {
        LatPortProp prop{0, LAT_SAMPLING_RATE, 1};  // every packet
        if (hxk_GNSPortDataSet(p, LAT_PORT_PROP_KEY, &prop, sizeof prop, HXK_GNS_PROP_POLICY) != HXK_OK) std::abort();
      }
    }
    for (int i = 0; i < flows; ++i) {
      hxk::testing::Ip4Header h;
      h.src = {2, 0, 0, 0, 0, 1};
      h.dst = {2, 0, 0, 0, 0, 2};
      h.from = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      h.to = {10, 1, 0, 1};
      const uint8_t body[18] = {};  // 14 + 20 + 8 + 18 = 60 bytes, 64 with the FCS
      frames.push_back(hxk::testing::UdpFrame(h, static_cast<uint16_t>(1024 + i % 50000), 4789, body));
    }
  }
  hxk_Portset* ps = nullptr;
  ~Setup() {
    if (ps) {
      hxk_GNSHostPropClear("ps1", "com.talvor.net.portset.fc.enabled");
      hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.deactivate.15945993", ps);
      host->drainEvents();
    }
    for (hxk_PortID p : {a, b}) {
      hxk_GNSPortDataClear(p, IPFIX_PORT_PROP_KEY);
      hxk_GNSPortDataClear(p, LAT_PORT_PROP_KEY);
    }
    hxk::net::Switch::Get().Reset();
    while (host->unloadAll() != HXK_OK) {
    }
  }
};

void Run(benchmark::State& state, Monitor m, bool cache = false) {
  const int flows = static_cast<int>(state.range(0));
  Setup s(m, flows, cache);
  size_t next = 0;
  auto batch = [&] {
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (int i = 0; i < kBatch; ++i) {
      hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(s.frames[next]));
      next = next + 1 == s.frames.size() ? 0 : next + 1;
    }
    hxk_PortInput(s.a, &list);
  };
  // Every flow seen once: what is measured are hits on existing records.
  for (int i = 0; i < flows / kBatch + 1; ++i) batch();
  auto cacheStats = [] {
    FC_CacheStats st{};
    int fd = hxku_open("/dev/fc", 0);
    FCIOCtlData d{0, sizeof st, 0, reinterpret_cast<uint64_t>(&st)};
    hxku_ioctl(fd, FC_IOCMD_GET_FLOW_CACHE_STATS, &d);
    hxku_close(fd);
    return st;
  };
  FC_CacheStats before = cacheStats();
  for (auto _ : state) batch();
  state.SetItemsProcessed(state.iterations() * kBatch);
  // The share of the measured packets that were cache hits.
  FC_CacheStats after = cacheStats();
  state.counters["hits"] = static_cast<double>(after.v[FC_STAT_LOOKUP_NHITS] - before.v[FC_STAT_LOOKUP_NHITS]) /
                           static_cast<double>(state.iterations() * kBatch);
}

void BM_Plain(benchmark::State& state) { Run(state, Monitor::kNone); }
void BM_IpfixEveryPacket(benchmark::State& state) { Run(state, Monitor::kIpfix); }
void BM_LatencyEveryPacket(benchmark::State& state) { Run(state, Monitor::kLatency); }
void BM_FcHit(benchmark::State& state) { Run(state, Monitor::kNone, true); }
void BM_FcHitIpfixEveryPacket(benchmark::State& state) { Run(state, Monitor::kIpfix, true); }
void BM_FcHitLatencyEveryPacket(benchmark::State& state) { Run(state, Monitor::kLatency, true); }

BENCHMARK(BM_Plain)->Arg(1000)->Arg(100000);
BENCHMARK(BM_IpfixEveryPacket)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LatencyEveryPacket)->Arg(1000)->Arg(100000);
BENCHMARK(BM_FcHit)->Arg(1000)->Arg(100000);
BENCHMARK(BM_FcHitIpfixEveryPacket)->Arg(1000)->Arg(100000);
BENCHMARK(BM_FcHitLatencyEveryPacket)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
