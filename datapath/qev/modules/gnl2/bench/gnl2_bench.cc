// The overlay's datapath in one thread, 64-byte inner frames, against peers
// of the same run:
//  - VXLAN encapsulation as a remote VTEP sends it plus its decapsulation
//    here (the source learnt each time), on one packet that goes round;
//  - the floor: copying the same frame behind a 50-byte header into a
//    buffer, nothing else;
//  - the same round in Geneve with two options (our VTEP label and the
//    local vNIC latency), against the VXLAN round;
//  - encapsulation whose burst's translation record is a hit against the
//    same with the translation looked up every time (the flow cache's own
//    replay is timed in gnl2_fc_bench.cc);
//  - STT reassembly of one 64 KB frame from its MTU-sized segments against
//    a memcpy of the same payload bytes;
//  - a VM's ARP request answered from the network's table and sent back to
//    its port, against that table's lookup plus writing a 42-byte reply.
// Items are packets (or frames); compare per-item times within one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnl2_arpnd.h"
#include "gnl2_sttfrag.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "overlay_bench.h"
#include "ozn_core.h"
#include "ozn_geneve_opts.h"
#include "platform/hxktest/frames.h"
#include "sw_standins.h"

// The core as Geneve and ARP suppression call it: no service path, mirror
// or traceflow mark; the local vNIC latency asked for on every packet.
namespace {
const uint8_t kVnicLatency[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
}  // namespace
hxk_Bool ozn_PktIsInSpf(hxk_Pkt*) { return HXK_FALSE; }
HXK_ReturnStatus ozn_PktGetSpfData(hxk_Pkt*, hxk_uint8**) { return HXK_NOT_FOUND; }
hxk_uint8 ozn_PktGetE2ELatFlag(hxk_Pkt*) { return 1; }
HXK_ReturnStatus ozn_PktGetGeneveHeader(hxk_Pkt*, hxk_uint64*) { return HXK_NOT_FOUND; }
HXK_ReturnStatus ozn_PktAttrSet(hxk_Pkt*, hxk_uint64, hxk_uint64) { return HXK_OK; }
HXK_ReturnStatus ozn_GenevePopulateEncapDataFromPktAttr(hxk_Pkt*, OZN_GeneveEncapData* d, hxk_uint8 count,
                                                        const hxk_uint8* types) {
  for (hxk_uint8 i = 0; i < count; ++i)
    if (types[i] == OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY) d->localVnicLatency = kVnicLatency;
  return HXK_OK;
}
HXK_ReturnStatus ozn_GenevePopulatePktAttrFromEncapData(hxk_Pkt*, const OZN_GeneveEncapData*) { return HXK_OK; }
HXK_ReturnStatus ozn_HelperPostTask(ozn_HelperQueue, const ozn_HelperTask*) { return HXK_FAILURE; }
hxk_LockDomainID OZN_LockGetDomainID(void) { return HXK_INVALID_LOCK_DOMAIN_ID; }
HXK_ReturnStatus FC_FastpathActionDoNotCache(hxk_Pkt*, const char*) { return HXK_OK; }

namespace {

using gnl2bench::Bytes;
using gnl2bench::InnerFrame;
using gnl2bench::kLocalMac;
using gnl2bench::kRemoteMac;
using gnl2bench::Overlay;

void EncapDecap(benchmark::State& state, uint32_t type) {
  Overlay o;
  hxk_Pkt* p = hxk::net::PacketFromBytes(InnerFrame());
  for (auto _ : state) {
    if (!o.EncapFromRemote(p, type) || !o.Decap(p, type)) {
      state.SkipWithError("encapsulation or decapsulation failed");
      break;
    }
  }
  hxk_PktRelease(p);
  state.SetItemsProcessed(state.iterations());
}
void BM_VxlanEncapDecap(benchmark::State& state) { EncapDecap(state, GNL2_ENCAP_VXLAN); }
void BM_GeneveTwoOptionsEncapDecap(benchmark::State& state) { EncapDecap(state, GNL2_ENCAP_GENEVE); }

// The floor: the frame copied behind a 50-byte outer header.
void BM_MemcpyWith50ByteHeader(benchmark::State& state) {
  const Bytes frame = InnerFrame();
  uint8_t header[50];
  std::memset(header, 0x11, sizeof header);
  alignas(64) uint8_t out[128];
  uint16_t sport = 0;
  for (auto _ : state) {
    std::memcpy(out, header, 50);
    out[34] = static_cast<uint8_t>(++sport >> 8);
    out[35] = static_cast<uint8_t>(sport);
    std::memcpy(out + 50, frame.data(), frame.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// Encapsulation alone; the outer header is taken off again by hand so that
// one packet serves every round.
void Encapsulate(benchmark::State& state, bool cached) {
  Overlay o;
  hxk_Pkt* p = hxk::net::PacketFromBytes(InnerFrame());
  for (auto _ : state) {
    if (!o.Encap(p, cached) || hxk_PktPushHeadroom(p, GNL2_VXLAN_OUTER_LEN) != HXK_OK) {
      state.SkipWithError("encapsulation failed");
      break;
    }
    hxk_PktHeaderInvalidateIndex(p, 0);
  }
  hxk_PktRelease(p);
  state.SetItemsProcessed(state.iterations());
}
void BM_EncapTranslationCached(benchmark::State& state) { Encapsulate(state, true); }
void BM_EncapTranslationLookedUp(benchmark::State& state) { Encapsulate(state, false); }

// STT: one frame of 65,520 bytes (its 18-byte header and the inner frame)
// cut at MTU 1500 - 40 into 45 TCP segments, as a sender's NIC sends them.
constexpr uint32_t kSttFrameLen = 65520, kSttSegPayload = 1460;

std::vector<Bytes> SttSegments(uint32_t id) {
  std::vector<Bytes> segs;
  for (uint32_t off = 0; off < kSttFrameLen; off += kSttSegPayload) {
    const uint32_t n = std::min(kSttSegPayload, kSttFrameLen - off);
    Bytes f(54 + n, 0x77);
    std::memcpy(f.data(), kLocalMac, 6);
    std::memcpy(f.data() + 6, kRemoteMac, 6);
    const uint8_t ip[20] = {0x45, 0, uint8_t((40 + n) >> 8), uint8_t(40 + n), 0, 0, 0x40, 0, 64, 6, 0, 0,
                            172, 16, 0, 2, 172, 16, 0, 1};
    f[12] = 0x08;
    f[13] = 0x00;
    std::memcpy(f.data() + 14, ip, 20);
    uint8_t* tcp = f.data() + 34;
    const uint8_t ports[4] = {0xc3, 0x50, GNL2_STT_PORT >> 8, GNL2_STT_PORT & 0xff};
    std::memcpy(tcp, ports, 4);
    const uint32_t seq = kSttFrameLen << 16 | off;
    const uint8_t head[12] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(id >> 24),  uint8_t(id >> 16),  uint8_t(id >> 8),  uint8_t(id),
                              0x50,               0x18,               0xff,              0xff};
    std::memcpy(tcp + 4, head, 12);
    std::memset(tcp + 16, 0, 4);
    if (off == 0) {
      // STT header: version 0, no flags, VNI 5001 in the context.
      std::memset(f.data() + 54, 0, 18);
      f[62] = 0;
      f[63] = 5001 >> 8;
      f[64] = 5001 & 0xff;
    }
    segs.push_back(std::move(f));
  }
  return segs;
}

// Only the reassembly of each frame is timed; its segments are made before.
void BM_SttReassembly64K(benchmark::State& state) {
  Overlay o;
  OZN_PktFragsHash* table = nullptr;
  if (OZN_PktFragsHashInit(&table, nullptr, nullptr) != HXK_OK) std::abort();
  std::vector<Bytes> segs = SttSegments(1);
  std::vector<hxk_Pkt*> pkts(segs.size());
  uint32_t id = 1;
  for (auto _ : state) {
    for (size_t i = 0; i < segs.size(); ++i) {
      segs[i][42] = uint8_t(id >> 8);
      segs[i][43] = uint8_t(id);
      pkts[i] = hxk::net::PacketFromBytes(segs[i]);
    }
    ++id;
    hxk_PktList out;
    hxk_PktListInit(&out);
    uint32_t vni = 0;
    HXK_ReturnStatus st = HXK_OK;
    const auto t0 = std::chrono::steady_clock::now();
    for (hxk_Pkt*& p : pkts) st = OZN_ReassemblePktSTT(table, &p, &out, &vni);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    hxk_Pkt* whole = hxk_PktListPopFirstPkt(&out);
    if (st != HXK_OK || whole == nullptr || hxk_PktFrameLenGet(whole) != 54 + kSttFrameLen || vni != 5001) {
      state.SkipWithError("reassembly failed");
      if (whole) hxk_PktRelease(whole);
      break;
    }
    hxk_PktRelease(whole);
  }
  OZN_PktFragsHashDestroy(table);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * kSttFrameLen);
}

// The peer: the same payload bytes copied out of the same segments into one
// buffer.
void BM_MemcpySttPayload64K(benchmark::State& state) {
  const std::vector<Bytes> segs = SttSegments(1);
  std::vector<uint8_t> frame(kSttFrameLen);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t at = 0;
    for (const Bytes& f : segs) {
      std::memcpy(frame.data() + at, f.data() + 54, f.size() - 54);
      at += static_cast<uint32_t>(f.size() - 54);
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * kSttFrameLen);
}

// ARP suppression: a VM port on a switch of the platform asks for 10.0.0.2,
// whose binding the network's table holds.
class Suppression {
 public:
  Suppression() {
    hxk::net::PortOptions po{"vm-arp", false, nullptr};
    po.mac = {2, 0, 0, 0, 0, 0x21};
    ps_ = hxk::net::Switch::Get().CreatePortset("ps-arp");
    GNL2_Network* n = o_.network();
    n->cp.flags = GNL2_CP_ARP_PROXY;
    port_.portID = hxk::net::Switch::Get().ConnectPort(ps_, po);
    port_.network = n;
    port_.hxknic = o_.hxknic();
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x21};
    // The first ask goes to the controller, whose answer fills the table.
    uint8_t out[6];
    if (GNL2_SwLookupARP(nullptr, &port_, target_, reqIP_, mac, out, false) != HXK_WOULD_BLOCK) std::abort();
    GNL2_ArpWaiter* held = nullptr;
    if (GNL2_SwLearnARP(n, target_, kTargetMac, GNL2_LEARN_ANSWER, &held) != HXK_OK) std::abort();
    GNL2_FreeWaiters(held, false);
    Bytes f(60, 0);
    std::memset(f.data(), 0xff, 6);
    std::memcpy(f.data() + 6, mac, 6);
    const uint8_t fixed[10] = {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 1};
    std::memcpy(f.data() + 12, fixed, 10);
    std::memcpy(f.data() + 22, mac, 6);
    std::memcpy(f.data() + 28, &reqIP_, 4);
    std::memcpy(f.data() + 38, &target_, 4);
    request_ = f;
  }
  ~Suppression() {
    hxk::net::Switch::Get().DisconnectPort(port_.portID);
    hxk::net::Switch::Get().DestroyPortset(ps_);
  }
  GNL2_Port* port() { return &port_; }
  const Bytes& request() const { return request_; }
  uint32_t target() const { return target_; }
  uint32_t requester() const { return reqIP_; }
  static constexpr uint8_t kTargetMac[6] = {2, 0, 0, 0, 0, 0x22};

 private:
  Overlay o_;
  hxk_Portset* ps_ = nullptr;
  GNL2_Port port_{};
  uint32_t target_ = inet_addr("10.0.0.2"), reqIP_ = inet_addr("10.0.0.1");
  Bytes request_;
};

// The request in, the reply built and out on the VM's port; false from the
// input hook means the request was answered here.
void BM_SuppressedArpAnswered(benchmark::State& state) {
  Suppression s;
  hxk_Pkt* req = hxk::net::PacketFromBytes(s.request());
  for (auto _ : state) {
    if (GNL2_CPPreInputPkt(s.port(), req, nullptr, 0, false)) {
      state.SkipWithError("request not answered");
      break;
    }
  }
  hxk_PktRelease(req);
  state.SetItemsProcessed(state.iterations());
}

// The peer: the same table's lookup and the 42 bytes of a reply written.
void BM_ArpLookupAndReplyWrite(benchmark::State& state) {
  Suppression s;
  hxk_Pkt* req = hxk::net::PacketFromBytes(s.request());
  const uint8_t* r = s.request().data();
  alignas(64) uint8_t reply[64];
  const uint32_t target = s.target(), requester = s.requester();
  for (auto _ : state) {
    uint8_t mac[6];
    if (GNL2_SwLookupARP(req, s.port(), target, requester, r + 6, mac, false) != HXK_OK) {
      state.SkipWithError("lookup failed");
      break;
    }
    std::memcpy(reply, r + 6, 6);
    std::memcpy(reply + 6, mac, 6);
    const uint8_t fixed[10] = {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 2};
    std::memcpy(reply + 12, fixed, 10);
    std::memcpy(reply + 22, mac, 6);
    std::memcpy(reply + 28, &target, 4);
    std::memcpy(reply + 32, r + 6, 6);
    std::memcpy(reply + 38, &requester, 4);
    benchmark::DoNotOptimize(reply);
    benchmark::ClobberMemory();
  }
  hxk_PktRelease(req);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_VxlanEncapDecap);
BENCHMARK(BM_MemcpyWith50ByteHeader);
BENCHMARK(BM_GeneveTwoOptionsEncapDecap);
BENCHMARK(BM_EncapTranslationCached);
BENCHMARK(BM_EncapTranslationLookedUp);
BENCHMARK(BM_SttReassembly64K)->UseManualTime();
BENCHMARK(BM_MemcpySttPayload64K)->UseManualTime();
BENCHMARK(BM_SuppressedArpAnswered);
BENCHMARK(BM_ArpLookupAndReplyWrite);
BENCHMARK_MAIN();
