// IPv4 forwarding of 64-byte frames in this process, with 100,000 gateway
// routes in the instance's table, against the peer in the same run: a bare
// platform portset whose dispatch only moves each list from one port to
// the other. Both sides build the same frames into lists of 32 and take
// them in at one port (the router's: as the switch delivers to it) and out
// at a VM port whose back end counts and releases them. The router's
// frames go back through the switch module to the VM on the egress VLAN.
// Blocks of both run side by side, alternating which goes first; the row
// reports the router's packets per second and the minimum, median and
// maximum of the per-block ratio of its rate to the peer's. The argument is
// the number of distinct destinations (the lookup cache holds 1024 buckets
// per PCPU).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/testing/spread.h"
#include "common/testing/temp_dir.h"
#include "gnr_flcache.h"
#include "gnr_hxklink.h"
#include "gnr_pkt.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_gnr_common.h"
#include "platform/hxk/host.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kRoutes = 100000;
constexpr size_t kBatch = 32;
constexpr size_t kBatchesPerBlock = 256;
constexpr size_t kFrameLen = 64;
constexpr uint16_t kVlan1 = 10, kVlan2 = 20;
constexpr uint8_t kVm1Mac[6] = {0x00, 0x50, 0x56, 0, 0, 1};
constexpr uint8_t kVm2Mac[6] = {0x00, 0x50, 0x56, 0, 0, 2};
const char* const kGateway = "10.0.2.10";

uint32_t A(const char* dotted) { return inet_addr(dotted); }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "forward bench: %s\n", what);
  std::abort();
}
void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Counts the UDP frames the port sends (the switch's IGMP queries and the
// like aside) and releases them all; while checking, it also keeps their
// bytes.
class CountingPort : public hxk::net::Backend {
 public:
  void Write(hxk_PortID, hxk_PktList* list) override {
    hxk_PktListIter it;
    uint64_t n = 0;
    for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
      hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
      const auto* eth = reinterpret_cast<const GnrEthHdr*>(hxk_PktFrameMappedPointerGet(p));
      const auto* ip = reinterpret_cast<const GnrIpHdr*>(eth + 1);
      if (hxk_PktFrameMappedLenGet(p) < kEthHdrLen + kIpHdrLen || eth->type != htons(kEthTypeIpv4) ||
          ip->proto != kIpProtoUdp)
        continue;
      ++n;
      if (keep_) kept_.push_back(hxk::net::PacketBytes(p));
    }
    count_.fetch_add(n, std::memory_order_relaxed);
    hxk_PktListReleaseAllPkts(list);
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  void Keep(bool on) { keep_ = on; }
  std::vector<Bytes> TakeKept() { return std::move(kept_); }

 private:
  std::atomic<uint64_t> count_{0};
  bool keep_ = false;
  std::vector<Bytes> kept_;
};

struct Route {
  uint32_t net;  // host order
  uint32_t len;
};

std::vector<Route> RandomRoutes(std::mt19937& rng) {
  std::set<std::pair<uint32_t, uint32_t>> seen;
  std::vector<Route> out;
  while (out.size() < kRoutes) {
    const uint32_t len = 16 + rng() % 13;  // /16 to /28: each has hosts to send to
    const uint32_t net = rng() & ~0u << (32 - len);
    const uint32_t top = net >> 24;
    if (top == 0 || top == 10 || top == 127 || top >= 224) continue;
    if (seen.insert({net, len}).second) out.push_back({net, len});
  }
  return out;
}

// Ethernet and IPv4 UDP from vm1 to dst, 64 bytes in all.
Bytes Frame(uint32_t dst) {
  Bytes f(kFrameLen, 0);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f.data());
  std::memcpy(eth->dst, GNR_COMMON_VMAC, 6);
  std::memcpy(eth->src, kVm1Mac, 6);
  eth->type = htons(kEthTypeIpv4);
  auto* ip = reinterpret_cast<GnrIpHdr*>(eth + 1);
  ip->verIhl = 0x45;
  ip->totLen = htons(static_cast<uint16_t>(kFrameLen - kEthHdrLen));
  ip->id = htons(0x1234);
  ip->ttl = 64;
  ip->proto = kIpProtoUdp;
  ip->src = A("10.0.1.5");
  ip->dst = dst;
  GnrIpSetChecksum(ip);
  uint8_t* udp = reinterpret_cast<uint8_t*>(ip + 1);
  udp[1] = 9;
  udp[3] = 9;
  udp[5] = static_cast<uint8_t>(kFrameLen - kEthHdrLen - kIpHdrLen);
  return f;
}

// A host with the core, flow-cache, traceflow and switch modules, the
// router's tables beside them, and both sides' ports.
class Setup {
 public:
  Setup() {
    hxk::HostConfig c;
    c.name = "gnrb-forward-bench";
    c.root = root_.path();
    host_ = std::make_unique<hxk::Host>(c);
    scope_ = std::make_unique<hxk::Host::Scope>(*host_);
    hxk::net::SetDebugMode(false);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"}) {
      std::string why;
      if (host_->load(m, {}, &why) != HXK_OK) Fail((std::string(m) + ": " + why).c_str());
    }
    Services();
    Switch();
    Router();
    Peer();
    std::mt19937 rng(13);
    const std::vector<Route> routes = RandomRoutes(rng);
    for (const Route& r : routes)
      Check(GnrUpdateRoute(kRouteOpAdd, kRtGateway, htonl(r.net), GnrLenToMask(r.len), A(kGateway), 1, nullptr, 0,
                           nullptr, nullptr) == HXK_OK,
            "a route was refused");
    for (uint32_t i = 0; i < 65536; ++i) {
      const Route& r = routes[rng() % routes.size()];
      const uint32_t host = (rng() & (~0u >> r.len)) | 1;
      frames_.push_back(Frame(htonl(r.net | host)));
    }
  }

  // Lists of kBatch frames from `flows` destinations, starting at *at.
  void Batch(hxk_PktList* l, size_t flows, size_t* at, uint16_t vlan, hxk_PortID from) const {
    hxk_PktListInit(l);
    for (size_t i = 0; i < kBatch; ++i) {
      hxk_Pkt* p = hxk::net::PacketFromBytes(frames_[(*at + i) % flows]);
      if (vlan != 0) hxk_PktVlanIDSet(p, vlan);
      hxk_PktSrcPortIDSet(p, from);
      hxk_PktListAppendPkt(l, p);
    }
    *at = (*at + kBatch) % flows;
  }
  // The switch delivers a batch to the router port.
  void ToRouter(size_t flows, size_t* at) {
    hxk_PktList l;
    Batch(&l, flows, at, kVlan1, vmPort_[0]);
    hxk_PortOutput(conn_->portId, &l, 1);
  }
  // The bare portset takes a batch in at its first port.
  void ToPeer(size_t flows, size_t* at) {
    hxk_PktList l;
    Batch(&l, flows, at, 0, 0);
    hxk_PortInput(peerIn_, &l);
  }
  CountingPort& routed() { return *routed_; }
  CountingPort& peerOut() { return *peerOut_; }
  size_t frameCount() const { return frames_.size(); }
  GnrFLTable* CacheOfThisCpu() { return GnrFLTableGet(); }

 private:
  // Heap, lock domain, timers and tables as start-up makes them.
  void Services() {
    hxk_HeapCreateProps hp{};
    hxk_NameInitialize(&hp.name, "ozn_gnrb");
    hp.initial = 1 << 20;
    hp.max = 1u << 30;
    Check(hxk_HeapCreate(&hp, &gnrHeapID) == HXK_OK, "heap");
    hxk_Name dn;
    hxk_NameInitialize(&dn, "gnr");
    Check(hxk_LockDomainCreate(gnrModuleID, gnrHeapID, &dn, &gnrLockDomain) == HXK_OK, "lock domain");
    Check(ozn_TimerStaticQueueCreate("TIMER_GNR_QUEUE", 0, kTimerQueue) == HXK_OK, "timer queue");
    Check(GnrTimerListInit() == HXK_OK && GNRInstanceInit() == HXK_OK && GNRPolicyInit() == HXK_OK &&
              GNRConnectionListInit() == HXK_OK && GnrPmacListInit() == HXK_OK && GnrVniLifHashInit() == HXK_OK &&
              GnrCpActivate() == HXK_OK && GnrFLInit() == HXK_OK,
          "the router's tables");
    gnrglobalCfg.l3ForwardingMode = 1;
  }
  // The distributed switch, the router's port trunking every VLAN and a VM
  // on each LIF's access VLAN.
  void Switch() {
    GnrPortDesc d{};
    for (uint32_t i = 0; i < kSwitchIdLen; ++i) d.switchId[i] = static_cast<uint8_t>(0x20 | i);
    snprintf(d.portName, sizeof d.portName, "rtr-1");
    char id[kSwitchIdTextLen];
    GnrSwitchIdText(d.switchId, id);
    switchText_ = id;
    hxk::net::PortsetOptions o;
    o.name = "dvs1";
    o.gnsId = id;
    ps_ = hxk::net::Switch::Get().CreatePortset(o);
    Check(ps_ != nullptr && hxk_GNSAddZVPort(id, d.portName) == HXK_OK &&
              GnrConnectionInfoSet(&d, nullptr, nullptr) == HXK_OK,
          "the router's connection");
    GnrReadLock(gnrConnectionLock);
    conn_ = GnrFindConnectionInfoByMarrowId(id);
    GnrReadUnlock(gnrConnectionLock);
    Check(conn_ != nullptr && conn_->terminal != nullptr, "the router's port");
    for (int i = 0; i < 2; ++i) {
      hxk::net::PortOptions vm;
      vm.name = i == 0 ? "vm1" : "vm2";
      std::memcpy(vm.mac.data(), i == 0 ? kVm1Mac : kVm2Mac, 6);
      if (i == 1) vm.backend = routed_;
      vm.vlanOffload = true;
      vm.gnsPortId = std::string("zv-") + vm.name;
      vmPort_[i] = hxk::net::Switch::Get().ConnectPort(ps_, vm);
      uint8_t vlan[8] = {};
      const uint16_t vid = i == 0 ? kVlan1 : kVlan2;
      std::memcpy(&vlan[2], &vid, 2);
      Check(hxk_GNSPortDataSet(vmPort_[i], "com.talvor.vswitch.port.vlan", vlan, sizeof vlan, HXK_GNS_PROP_POLICY) ==
                HXK_OK,
            "a VM's VLAN");
    }
    uint8_t trunk[12] = {};
    const uint16_t guestTagging = 1, one = 1, last = 4094, ranges = 1;
    std::memcpy(&trunk[0], &guestTagging, 2);
    std::memcpy(&trunk[6], &ranges, 2);
    std::memcpy(&trunk[8], &one, 2);
    std::memcpy(&trunk[10], &last, 2);
    Check(hxk_GNSPortDataSet(conn_->portId, "com.talvor.vswitch.port.vlan", trunk, sizeof trunk,
                             HXK_GNS_PROP_POLICY) == HXK_OK,
          "the router port's trunk");
    host_->drainEvents();
  }
  // Instance 1 with a LIF on each VLAN and the gateway as a static
  // neighbour behind vm2.
  void Router() {
    char name[GNR_NAME_LEN] = "r1";
    Check(GNRCreateInstance(name, 1, 1, htonl(1000), htonl(3), nullptr, kInstTypeCp, false) == HXK_OK, "instance");
    const char* lifs[2] = {"l1", "l2"};
    const char* addrs[2] = {"10.0.1.1", "10.0.2.1"};
    for (int i = 0; i < 2; ++i) {
      char lif[GNR_NAME_LEN] = {};
      std::memcpy(lif, lifs[i], 2);
      Check(GnrAddLif(lif, 1, switchText_.c_str(), A(addrs[i]), A("255.255.255.0"), kLifTypeVlan,
                      i == 0 ? kVlan1 : kVlan2, 0, kLifLocal | kLifRouting, 0, GNR_COMMON_VMAC, 0) == HXK_OK,
            "a LIF");
    }
    GnrReadLock(gnrListLock);
    GnrInstance* inst = GNRGetInstanceById(1);
    GnrReadUnlock(gnrListLock);
    char l2[GNR_NAME_LEN] = "l2";
    GnrReadLock(inst->lock);
    GnrLif* out = GnrGetLifByName(l2, inst);
    GnrReadUnlock(inst->lock);
    GnrWriteLock(out->arpLock);
    Check(GnrArpAddEntry(out, A(kGateway), kVm2Mac, kArpFlagStatic) == HXK_OK, "the gateway's neighbour");
    GnrWriteUnlock(out->arpLock);
  }
  void Peer() {
    hxk::net::PortsetOptions o;
    o.name = "bare";
    o.className = "bare";
    peerPs_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      hxk_PortOutput(peerOutPort_, list, 1);
    });
    hxk::net::PortOptions in, out;
    in.name = "bare-in";
    out.name = "bare-out";
    out.backend = peerOut_;
    peerIn_ = hxk::net::Switch::Get().ConnectPort(peerPs_, in);
    peerOutPort_ = hxk::net::Switch::Get().ConnectPort(peerPs_, out);
    Check(peerIn_ != HXK_PORT_INVALID && peerOutPort_ != HXK_PORT_INVALID, "the bare portset's ports");
  }

  ozn::testing::TempDir root_{"gnrb-forward-bench"};
  std::unique_ptr<hxk::Host> host_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_Portset* peerPs_ = nullptr;
  GnrConnection* conn_ = nullptr;
  hxk_PortID vmPort_[2] = {};
  hxk_PortID peerIn_ = 0, peerOutPort_ = 0;
  std::shared_ptr<CountingPort> routed_ = std::make_shared<CountingPort>();
  std::shared_ptr<CountingPort> peerOut_ = std::make_shared<CountingPort>();
  std::vector<Bytes> frames_;
  std::string switchText_;
};

// Kept to the end of the process: a host torn down by exit handlers would
// outlive the thread state it needs.
Setup& TheSetup() {
  static Setup* s = new Setup;
  return *s;
}

// Every frame of a round over the destinations leaves to vm2, from the
// router's MAC to the gateway's, one hop older, its checksum still right.
bool RoutesEveryFrame(Setup& s, size_t flows) {
  s.routed().Keep(true);
  size_t at = 0;
  for (size_t n = 0; n < flows; n += kBatch) s.ToRouter(flows, &at);
  s.routed().Keep(false);
  std::vector<Bytes> got = s.routed().TakeKept();
  if (got.size() != (flows + kBatch - 1) / kBatch * kBatch) return false;
  for (const Bytes& f : got) {
    const auto* eth = reinterpret_cast<const GnrEthHdr*>(f.data());
    const auto* ip = reinterpret_cast<const GnrIpHdr*>(eth + 1);
    if (f.size() < kFrameLen || std::memcmp(eth->dst, kVm2Mac, 6) != 0 ||
        std::memcmp(eth->src, GNR_COMMON_VMAC, 6) != 0 || ip->ttl != 63 || GnrCsum(ip, kIpHdrLen) != 0)
      return false;
  }
  return true;
}

void BM_ForwardVsBareSwitch(benchmark::State& state) {
  Setup& s = TheSetup();
  const auto flows = static_cast<size_t>(state.range(0));
  if (!RoutesEveryFrame(s, flows)) {
    state.SkipWithError("a frame was not routed as it should be");
    return;
  }
  GnrFLTable* cache = s.CacheOfThisCpu();
  const uint64_t hits0 = cache != nullptr ? cache->ctr[kFLHits] : 0;
  const uint64_t misses0 = cache != nullptr ? cache->ctr[kFLMisses] : 0;
  if (cache != nullptr) GnrFLTablePut(cache);
  std::vector<double> ratios;
  double routerNs = 0;
  uint64_t routed = 0;
  size_t atRouter = 0, atPeer = 0, pair = 0;
  for (auto _ : state) {
    auto timeIt = [](auto&& one) {
      const auto t0 = std::chrono::steady_clock::now();
      for (size_t b = 0; b < kBatchesPerBlock; ++b) one();
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    auto routerRun = [&] { return timeIt([&] { s.ToRouter(flows, &atRouter); }); };
    auto peerRun = [&] { return timeIt([&] { s.ToPeer(flows, &atPeer); }); };
    const uint64_t r0 = s.routed().count(), p0 = s.peerOut().count();
    double router = 0, peer = 0;
    if (pair++ % 2 == 0) {
      peer = peerRun();
      router = routerRun();
    } else {
      router = routerRun();
      peer = peerRun();
    }
    constexpr uint64_t kBlock = kBatch * kBatchesPerBlock;
    if (s.routed().count() - r0 != kBlock || s.peerOut().count() - p0 != kBlock) {
      state.SkipWithError("frames were lost");
      return;
    }
    ratios.push_back(peer / router);  // the router's rate over the peer's
    routerNs += router;
    routed += kBlock;
  }
  cache = s.CacheOfThisCpu();
  if (cache != nullptr) {
    const double lookups = double(cache->ctr[kFLHits] - hits0 + cache->ctr[kFLMisses] - misses0);
    state.counters["cache_hit_share"] = lookups > 0 ? double(cache->ctr[kFLHits] - hits0) / lookups : 0;
    GnrFLTablePut(cache);
  }
  state.counters["router_mpps"] = double(routed) / routerNs * 1e3;
  const ozn::testing::Spread r = ozn::testing::SpreadOf(ratios);
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_median"] = r.median;
  state.counters["ratio_max"] = r.max;
  state.SetItemsProcessed(static_cast<int64_t>(routed));
}
BENCHMARK(BM_ForwardVsBareSwitch)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
