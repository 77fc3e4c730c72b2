// VXLAN in one thread, 64-byte inner frames, against peers of the same run:
//  - encapsulation as a remote VTEP sends it plus its decapsulation here
//    (the source learnt each time), on one packet that goes round;
//  - the floor: copying the same frame behind a 50-byte header into a
//    buffer, nothing else;
//  - encapsulation whose per-flow translation is a hit (what a cached flow
//    replays) against the same with the translation looked up every time.
// Items are packets; compare per-item times within one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "hxk/pkt_host.h"
#include "hxk/rcu.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"
#include "sw_standins.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kLocalMac[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t kRemoteMac[6] = {0x02, 0, 0, 0, 0, 0x0b};

Bytes InnerFrame() {
  const hxk::testing::Ip4Header ip{{0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, -1, {10, 0, 0, 1},
                                   {10, 0, 0, 2}};
  Bytes f = hxk::testing::UdpFrame(ip, 4000, 5000, Bytes(22, 0x5a));
  f.resize(64, 0);
  return f;
}

// One network with one learnt remote destination, on a host of its own.
class Overlay {
 public:
  Overlay() : host_(Config()), scope_(host_) {
    fake::logLevel = 0;
    hxk_RCUDomainCreateProps rp{};
    hxk_NameInitialize(&rp.name, "gnl2-bench");
    if (hxk_RCUDomainCreate(&rp, &fake::rcu) != HXK_OK) std::abort();
    if (GNL2_CreateRWLock("net", GNL2_RANK_NETWORK, &net_.lock) != HXK_OK) std::abort();
    instance_.mtu = 1500;
    net_.instance = &instance_;
    net_.networkID = 5001;
    if (GNL2_SwInit(&net_) != HXK_OK) std::abort();
    local_.ip = inet_addr("172.16.0.1");
    local_.netmask = inet_addr("255.255.255.0");
    std::memcpy(local_.mac, kLocalMac, 6);
    remote_.ip = inet_addr("172.16.0.2");
    remote_.netmask = local_.netmask;
    std::memcpy(remote_.mac, kRemoteMac, 6);
    const Bytes f = InnerFrame();
    if (GNL2_SwLearn(&net_, &local_, f.data(), kRemoteMac, remote_.ip, false, false, nullptr) != HXK_OK) std::abort();
    // What the remote end sends towards us.
    toLocal_.vniKey = net_.networkID;
    std::memcpy(toLocal_.macKey, f.data(), 6);
    std::memcpy(toLocal_.outerDstMac, kLocalMac, 6);
    toLocal_.dstIP = local_.ip;
  }
  ~Overlay() {
    GNL2_SwDestroy(&net_);
    GNL2_DestroyLock(&net_.lock);
    hxk_RCUDomainDestroy(fake::rcu);
  }

  // The remote end's encapsulation of `p` in place.
  bool EncapFromRemote(hxk_Pkt* p) {
    hxk_Pkt* out = nullptr;
    return GNL2_EncapPktVTEP(&net_, &remote_, nullptr, p, &out, GNL2_ENCAP_VXLAN, &toLocal_, &alt_) == HXK_EALREADY;
  }
  // Ours towards the remote end, the translation cached or not.
  bool Encap(hxk_Pkt* p, bool cached) {
    if (!cached) toRemote_.vniKey = 0;
    hxk_Pkt* out = nullptr;
    return GNL2_EncapPktVTEP(&net_, &local_, nullptr, p, &out, GNL2_ENCAP_VXLAN, &toRemote_, &alt_) == HXK_EALREADY;
  }
  bool Decap(hxk_Pkt* p) {
    hxk_Pkt* out = nullptr;
    return GNL2_DecapPktVTEP(&net_, &local_, p, &out, GNL2_ENCAP_VXLAN, &learn_) == HXK_EALREADY;
  }

 private:
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "gnl2-bench";
    c.root = std::filesystem::temp_directory_path() / ("gnl2-bench-" + std::to_string(getpid()));
    return c;
  }
  hxk::Host host_;
  hxk::Host::Scope scope_;
  GNL2_Instance instance_{};
  GNL2_Network net_{};
  GNL2_Hxknic local_{}, remote_{};
  GNL2_VTEPXlate toLocal_{}, toRemote_{}, alt_{};
  GNL2_LearnCache learn_{};
};

void BM_VxlanEncapDecap(benchmark::State& state) {
  Overlay o;
  hxk_Pkt* p = hxk::net::PacketFromBytes(InnerFrame());
  for (auto _ : state) {
    if (!o.EncapFromRemote(p) || !o.Decap(p)) {
      state.SkipWithError("encapsulation or decapsulation failed");
      break;
    }
  }
  hxk_PktRelease(p);
  state.SetItemsProcessed(state.iterations());
}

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

}  // namespace

BENCHMARK(BM_VxlanEncapDecap);
BENCHMARK(BM_MemcpyWith50ByteHeader);
BENCHMARK(BM_EncapTranslationCached);
BENCHMARK(BM_EncapTranslationLookedUp);
BENCHMARK_MAIN();
