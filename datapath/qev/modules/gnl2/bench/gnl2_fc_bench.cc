// Flow-cache hits replaying the overlay's Geneve encapsulation against the
// slow path, on a host with the core and the flow-cache modules: a VM's
// 64-byte frames (one flow) in, Geneve packets out of the uplink. The slow
// path is the portset's dispatch running the overlay's encapsulation, which
// records the flow's Geneve action, then the uplink's output; with the cache
// on, every packet after the first is a hit whose header the flow cache
// writes from that record (VXLAN records none, so only Geneve is replayed).
// Items are packets; compare per-item times within one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "overlay_bench.h"
#include "ozn_core.h"

namespace {

using gnl2bench::Bytes;
constexpr size_t kBurst = 32;
constexpr const char* kPortset = "ps-gnl2-fc";
constexpr const char* kCacheProp = "com.talvor.net.portset.fc.enabled";

class Replay {
 public:
  explicit Replay(bool cache) : overlay_({"oznt-core", "oznt-traceflow", "oznt-fc"}) {
    hxk::net::PortsetOptions o;
    o.name = kPortset;
    o.gnsId = "gns-gnl2-fc";
    auto& sw = hxk::net::Switch::Get();
    ps_ = sw.CreatePortset(o, [this](hxk_PortID, hxk_PktList* l) { SlowPath(l); });
    hxk::net::PortOptions vm{"vm0.eth0", false, nullptr};
    vm.gnsPortId = "zv-vm0";
    vm_ = sw.ConnectPort(ps_, vm);
    hxk::net::PortOptions up{"uplink0", true, nullptr};
    up.gnsPortId = "zv-uplink";
    uplink_ = sw.ConnectPort(ps_, up);
    Event("activate");
    if (cache && hxk_GNSHostPropSet(kPortset, kCacheProp, "true", 5) != HXK_OK) std::abort();
    const Bytes f = gnl2bench::InnerFrame();
    frames_.assign(kBurst, f);
  }
  ~Replay() {
    hxk_GNSHostPropClear(kPortset, kCacheProp);
    Event("deactivate");
    hxk::net::Switch::Get().DestroyPortset(ps_);
  }

  void Burst() {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (const Bytes& f : frames_) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
    hxk_PortInput(vm_, &l);
  }
  uint64_t slow() const { return slow_; }
  uint64_t failed() const { return failed_; }

 private:
  void Event(const char* what) {
    char name[64];
    std::snprintf(name, sizeof name, "com.talvor.ozn.vswitch.%s.%u", what, OZN_BUILD_NUMBER);
    hxk_NetEventPortsetEventPost(ps_, name, ps_);
    overlay_.host().drainEvents();
  }
  // The overlay's uplink output: one translation record per burst.
  void SlowPath(hxk_PktList* list) {
    GNL2_VTEPXlate cache{}, alt{};
    hxk_PktList out;
    hxk_PktListInit(&out);
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      ++slow_;
      hxk_Pkt* enc = nullptr;
      HXK_ReturnStatus st = GNL2_EncapPktVTEP(overlay_.network(), overlay_.hxknic(), nullptr, p, &enc,
                                              GNL2_ENCAP_GENEVE, &cache, &alt);
      if (st == HXK_OK) hxk_PktRelease(p);
      if (st != HXK_OK && st != HXK_EALREADY) {
        ++failed_;
        hxk_PktRelease(p);
        continue;
      }
      hxk_PktListAppendPkt(&out, enc);
    }
    if (!hxk_PktListIsEmpty(&out)) hxk_PortOutput(uplink_, &out, 1);
  }

  gnl2bench::Overlay overlay_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vm_ = 0, uplink_ = 0;
  std::vector<Bytes> frames_;
  uint64_t slow_ = 0, failed_ = 0;
};

void Run(benchmark::State& state, bool cache) {
  Replay r(cache);
  r.Burst();  // the flow's first packets take the slow path either way
  const uint64_t slow = r.slow();
  for (auto _ : state) r.Burst();
  if (r.failed() != 0) state.SkipWithError("encapsulation failed");
  state.SetItemsProcessed(int64_t(state.iterations() * kBurst));
  state.counters["slow_path_share"] =
      double(r.slow() - slow) / double(state.iterations() * kBurst);
}
void BM_FlowCacheHitsReplayGeneve(benchmark::State& state) { Run(state, true); }
void BM_SlowPathEncapsulatesGeneve(benchmark::State& state) { Run(state, false); }

}  // namespace

BENCHMARK(BM_FlowCacheHitsReplayGeneve);
BENCHMARK(BM_SlowPathEncapsulatesGeneve);
BENCHMARK_MAIN();
