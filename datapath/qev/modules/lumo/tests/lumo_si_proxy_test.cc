// The proxy of service-VM ports on a started module with a switch of the
// test's own: the encapsulation toward the service VM (bytes, and tshark's
// reading of them), the checks, NSH advance and strip of returned frames
// with their drop counters, copies and clones sent back into the switch,
// liveness on a manual clock with its reports, and the port keys that
// install and remove the stages.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"
#include "lumo_cpworld.h"
#include "lumo_init.h"
#include "lumo_si_proxy.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_spf_standin.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using ozn::testing::Eventually;

constexpr Mac kSvmMac = {0x00, 0x50, 0x56, 0x11, 0x22, 0x33};
constexpr Mac kGuestMac = {0x00, 0x50, 0x56, 0xaa, 0xbb, 0xcc};
constexpr Mac kReturnMac = {0x02, 0x53, 0x50, 0x46, 0x00, 0x07};  // the guest port's service-path address
constexpr Mac kNextSvm = {0x00, 0x50, 0x56, 0x44, 0x55, 0x66};
constexpr uint32_t kSpi = 0x000123;
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";

// ---- the service-insertion tables, filled by NSH records ----
// A record of the NSH table; its proxy fields (0 copy in the last) become
// the static proxy configuration of `mac`.
HXK_ReturnStatus AddNsh(uint32_t hostSpi, uint8_t si, const Mac& mac, uint8_t redirect,
                        const SIStaticProxyConfig& cfg = {1, 1, 1, 1, 1}) {
  SINshRequest r{};
  r.spi = hostSpi;
  r.si = si;
  memcpy(r.mac, mac.data(), 6);
  r.valid = 1;
  r.proxyMode = cfg.nativeMode;
  r.canServiceDecrement = cfg.canServiceDecrement;
  r.livenessSupport = cfg.livenessSupport;
  r.copyRedirect = redirect;
  return LUMOSIAddNshSpiSi(&r);
}

// ---- the control-plane link: status reports of service VMs ----
std::mutex gReportMu;
std::vector<Bytes> gReports;
bool LinkUp() { return true; }
HXK_ReturnStatus SendSi(const uint8_t* m, uint32_t len) {
  std::lock_guard<std::mutex> g(gReportMu);
  gReports.emplace_back(m, m + len);
  return HXK_OK;
}
const LumoCpLink kLink = {LinkUp, {nullptr, SendSi}};
size_t ReportCount() {
  std::lock_guard<std::mutex> g(gReportMu);
  return gReports.size();
}

LumoSiNsh GuestNsh(uint8_t si = 255, uint8_t ttl = 63, uint32_t flow = 0x01020304) {
  LumoSiNsh n{};
  n.verTtl = uint8_t(ttl >> 2);
  n.ttlLen = uint8_t((ttl & 3) << 6 | kNshLenWords);
  n.mdType = kNshMdType1;
  n.nextProto = kNshNextEthernet;
  n.spi[0] = uint8_t(kSpi >> 16);
  n.spi[1] = uint8_t(kSpi >> 8);
  n.spi[2] = uint8_t(kSpi);
  n.si = si;
  n.ctl = 0x08;  // from the guest
  memcpy(n.returnMac, kReturnMac.data(), 6);
  n.scid[0] = 0x05;
  memcpy(n.flowId, &flow, 4);
  return n;
}

// A 60-byte guest frame (IPv4 UDP between two guests).
Bytes GuestFrame(uint8_t fill = 0x5a) {
  std::string h = ozn::testing::FromHex("005056aabbcc" "005056ddeeff" "0800" "4500002e000040004011" "0000"
                                  "c0a80001c0a80002" "04d2162e001a0000");
  Bytes f(h.begin(), h.end());
  f.resize(60, fill);
  return f;
}

hxk_Pkt* Packet(const Bytes& bytes) {
  hxk_Pkt* p = nullptr;
  EXPECT_EQ(hxk_PktAlloc(uint32_t(bytes.size()), &p), HXK_OK);
  memcpy(hxk_PktFrameMappedPointerGet(p), bytes.data(), bytes.size());
  return p;
}
hxk_Pkt* Tagged(const Bytes& bytes, const LumoSiNsh& nsh) {
  hxk_Pkt* p = Packet(bytes);
  EXPECT_EQ(SPF_PelixPktAttrSet(p, kGuestMac.data(), reinterpret_cast<const uint8_t*>(&nsh), 24), HXK_OK);
  return p;
}

class ProxyTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& c) override { c.manualClock = true; }

  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    started_ = true;
    LumoCpWorldAttachLink(&kLink);
    {
      std::lock_guard<std::mutex> g(gReportMu);
      gReports.clear();
    }
    // The core's ranks for a build it does not name (the module reads 0).
    for (auto [name, after] : {std::pair{"PELIX_PROXY_INPUT.0", "OVERLAY_INPUT"},
                               {"PELIX_GVM_INPUT_PRE.0", "PELIX_PROXY_INPUT.0"},
                               {"PELIX_GVM_INPUT_POST.0", "PELIX_GVM_INPUT_PRE.0"},
                               {"PELIX_PROXY_OUTPUT.0", "PRE_TERMINAL"},
                               {"PELIX_GVM_OUTPUT_PRE.0", "PELIX_PROXY_OUTPUT.0"},
                               {"PELIX_GVM_OUTPUT_POST.0", "PELIX_GVM_OUTPUT_PRE.0"}}) {
      hxk_IOChainRankCreate(name, after, HXK_IOCHAIN_RANK_AFTER);
    }
    ASSERT_EQ(SpfStandInRegister(), HXK_OK);
    hxk::net::PortsetOptions o;
    o.name = "sp-vs1";
    o.gnsId = "sp-gns-1";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* l) {
      std::lock_guard<std::mutex> g(mu_);
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(l)) switched_.push_back(p);
    });
    ASSERT_NE(ps_, nullptr);
  }

  void TearDown() override {
    if (HasFailure() || getenv("SP_TEST_LOG"))
      for (const std::string& l : host().logLines()) fprintf(stderr, "log: %s\n", l.c_str());
    TakeSwitched();
    ReleaseOwned();
    if (ps_) hxk::net::Switch::Get().DestroyPortset(ps_);
    if (started_) {
      LumoCpWorldAttachLink(nullptr);
      LumoStop(false);
    }
    SpfStandInDeregister();
    hxk::net::Switch::Get().Reset();
    EXPECT_TRUE(host().liveHeaps().empty()) << "every record and instance freed";
    scope_.reset();
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }

  hxk_PortID Connect(const char* name, const Mac& mac, const std::string& vif,
                     std::shared_ptr<hxk::net::Backend> backend = nullptr, uint32_t clientType = 0,
                     uint32_t flags = 0x4) {
    hxk::net::PortOptions po{name, false, std::move(backend)};
    po.mac = mac;
    po.gnsPortId = std::string("sp-") + name;
    po.clientType = clientType;
    po.flags = flags;
    if (!vif.empty()) po.gnsData = {{kVifKey, Bytes(vif.c_str(), vif.c_str() + vif.size() + 1)}};
    return hxk::net::Switch::Get().ConnectPort(ps_, po);
  }

  // A service-VM port whose frames toward the SVM land in svm_.
  hxk_PortID ServiceVm(const SIStaticProxyConfig& cfg, const Mac& mac = kSvmMac, const char* name = "svm1",
                       bool withVif = true) {
    // A key of its own, so that every service VM adds a record.
    EXPECT_EQ(AddNsh(0xF00000 + ++records_, 1, mac, cfg.redirectMode, cfg), HXK_OK);
    hxk_PortID port = Connect(name, mac, withVif ? std::string("vif-") + name : std::string(), svm_);
    EXPECT_EQ(hxk_GNSPortDataSet(port, kPelixKeySvm, "true", 5, HXK_GNS_PROP_OPAQUE), HXK_OK);
    return port;
  }

  PelixProxyInstance* Proxy(hxk_PortID port) {
    PelixPort* rec = nullptr;
    EXPECT_EQ(LUMOGetPelixPort(port, &rec, false), HXK_OK);
    return rec ? rec->proxy : nullptr;
  }

  // Guest frames toward the SVM, through the port's output chain.
  void ToSvm(hxk_PortID port, const std::vector<hxk_Pkt*>& pkts) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (hxk_Pkt* p : pkts) hxk_PktListAppendPkt(&l, p);
    EXPECT_EQ(hxk_PortOutput(port, &l, 1), HXK_OK);
  }
  // Frames the SVM sends, through the port's input chain.
  void FromSvm(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, Packet(frame));
    hxk_PortInput(port, &l);
  }

  std::vector<hxk_Pkt*> TakeSwitched() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<hxk_Pkt*> out;
    out.swap(switched_);
    owned_.insert(owned_.end(), out.begin(), out.end());
    return out;
  }
  void ReleaseOwned() {
    for (hxk_Pkt* p : owned_) hxk_PktRelease(p);
    owned_.clear();
  }
  ~ProxyTest() override { ReleaseOwned(); }

  static Bytes BytesOf(hxk_Pkt* p) {
    Bytes b(hxk_PktFrameLenGet(p));
    hxk_PktCopyBytesOut(b.data(), uint32_t(b.size()), 0, p);
    return b;
  }
  static LumoSiNsh NshOf(hxk_Pkt* p, Mac* hop = nullptr) {
    uint8_t *h = nullptr, *m = nullptr;
    uint8_t len = 0;
    LumoSiNsh n{};
    EXPECT_EQ(SPF_PelixPktAttrGetRef(p, &h, &m, &len), HXK_OK);
    if (m) memcpy(&n, m, 24);
    if (hop && h) memcpy(hop->data(), h, 6);
    return n;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  bool started_ = false;
  hxk_Portset* ps_ = nullptr;
  std::shared_ptr<hxk::net::MemPort> svm_ = std::make_shared<hxk::net::MemPort>();
  std::mutex mu_;
  std::vector<hxk_Pkt*> switched_, owned_;
  uint32_t records_ = 0;
};

constexpr SIStaticProxyConfig kProxyDecrements = {0, 1, 0, 1, 1};  // the proxy lowers the SI
constexpr SIStaticProxyConfig kSvmDecrements = {1, 1, 0, 1, 1};
constexpr SIStaticProxyConfig kWithLiveness = {1, 1, 1, 1, 1};

// The 78 bytes before a 60-byte guest frame, field by field, and tshark's
// reading of them: IPv4 and UDP lengths, the IPv4 checksum, Geneve with one
// option of class 0x0104 type 0x26 whose 24 bytes are the NSH (which tshark
// reads as RFC 8300 when given it behind its EtherType).
TEST_F(ProxyTest, GuestFramesGetTheGeneveEncapsulationWithTheNshAsItsOption) {
  hxk_PortID svm = ServiceVm(kProxyDecrements);
  LumoSiNsh nsh = GuestNsh();
  Bytes guest = GuestFrame();
  ToSvm(svm, {Tagged(guest, nsh), Tagged(guest, nsh)});
  std::vector<Bytes> out = svm_->Take();
  ASSERT_EQ(out.size(), 2u);
  const Bytes& f = out[0];
  ASSERT_EQ(f.size(), 138u);
  std::string hex = ozn::testing::ToHex(f.data(), 78);
  // Ethernet (SVM to SVM), IPv4 without the checksum, UDP without the source port.
  EXPECT_EQ(hex.substr(0, 48), "005056112233" "005056112233" "0800" "4500007c000040000211");
  EXPECT_EQ(hex.substr(52, 16), "0a0000010a000002");
  EXPECT_EQ(hex.substr(72, 12), "17c100680000") << "dst 6081, length 104, no checksum";
  EXPECT_EQ(hex.substr(84, 24), "0700655800000000" "01042606") << "Geneve, then the option header";
  EXPECT_EQ(ozn::testing::ToHex(f.data() + 54, 24), ozn::testing::ToHex(reinterpret_cast<uint8_t*>(&nsh), 24));
  EXPECT_EQ(Bytes(f.begin() + 78, f.end()), guest);
  uint16_t sport = uint16_t(f[34] << 8 | f[35]);
  EXPECT_GE(sport, 1025);
  EXPECT_LE(sport, 65534);
  EXPECT_EQ(out[1], f) << "equal return MAC and flow id, equal source port";
  uint32_t sum = 0;
  for (size_t i = 14; i < 34; i += 2) sum += uint32_t(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu) << "the IPv4 header checksum holds";

  if (!ozn::testing::Have("tshark")) GTEST_SKIP() << "tshark not installed";
  ozn::testing::TempDir dir("sp-pcap");
  std::string pcap = (dir.path() / "encap.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {f}));
  EXPECT_EQ(ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-T", "fields", "-E", "separator=;", "-e",
                                        "ip.len", "-e", "udp.dstport", "-e", "udp.length", "-e", "geneve.version", "-e",
                                        "geneve.proto_type", "-e", "geneve.option.class", "-e",
                                        "geneve.option.type", "-e", "geneve.option.length"}),
            "124,46;6081,5678;104,26;0;0x6558;0x0104;0x26;28,28\n");
  // The option's bytes behind the NSH EtherType, then the guest frame.
  Bytes nshFrame(f.begin(), f.begin() + 12);
  nshFrame.push_back(0x89);
  nshFrame.push_back(0x4f);
  nshFrame.insert(nshFrame.end(), f.begin() + 54, f.end());
  std::string nshPcap = (dir.path() / "nsh.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(nshPcap, {nshFrame}));
  EXPECT_EQ(ozn::testing::OutputOrFail({"tshark", "-r", nshPcap, "-T", "fields", "-E", "separator=;", "-e",
                                        "nsh.version", "-e", "nsh.ttl", "-e", "nsh.length", "-e", "nsh.mdtype",
                                        "-e", "nsh.nextproto", "-e", "nsh.spi", "-e", "nsh.si"}),
            "0;0x003f;6;1;3;291;255\n");
}

// What comes back from the SVM: checked, NSH advanced (TTL, SI, next hop
// from the NSH table or the return MAC at SI 0), stripped to the guest frame.
TEST_F(ProxyTest, ReturnedFramesAreStrippedAndTheirNshAdvanced) {
  hxk_PortID svm = ServiceVm(kProxyDecrements);
  ASSERT_EQ(AddNsh(kSpi, 254, kNextSvm, 1), HXK_OK);
  // An entry at SI 0 that must not be asked: SI 0 goes to the return MAC.
  ASSERT_EQ(AddNsh(kSpi, 0, kNextSvm, 1), HXK_OK);
  Bytes guest = GuestFrame();
  ToSvm(svm, {Tagged(guest, GuestNsh(255)), Tagged(guest, GuestNsh(1))});
  std::vector<Bytes> sent = svm_->Take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Bytes& f : sent) FromSvm(svm, f);
  std::vector<hxk_Pkt*> back = TakeSwitched();
  ASSERT_EQ(back.size(), 2u);
  struct Want {
    Mac hop;
    uint8_t si;
  } want[] = {{kNextSvm, 254}, {kReturnMac, 0}};
  for (size_t i = 0; i < 2; ++i) {
    Mac hop{};
    LumoSiNsh n = NshOf(back[i], &hop);
    EXPECT_EQ(BytesOf(back[i]), guest);
    EXPECT_EQ(hop, want[i].hop) << i;
    EXPECT_EQ(n.si, want[i].si) << i;
    EXPECT_EQ(LumoSiNshTtl(n), 62) << i;
  }
  PelixProxyInstance* p = Proxy(svm);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stats.c[kRxFromSvm], 2u);
  EXPECT_EQ(p->stats.c[kRxFromIochain], 2u);
}

// The NSH advance as one table: who lowers the SI, whether the endpoint is
// up, TTL and SI at their edges, the proxy's own probes.
TEST_F(ProxyTest, TheNshAdvanceFollowsTtlSiAndTheEndpoint) {
  ASSERT_EQ(AddNsh(kSpi, 9, kNextSvm, 1), HXK_OK);
  struct Case {
    const char* what;
    bool proxyDecrements, force, up;
    uint8_t ttl, si;
    bool oam;
    uint32_t flow;
    HXK_ReturnStatus want;
    uint8_t wantTtl, wantSi;
    Mac wantHop;
    int counter;  // -1: none
  } cases[] = {
      {"proxy lowers the SI", true, false, true, 63, 10, false, 1, HXK_OK, 62, 9, kNextSvm, -1},
      {"the SVM lowered it", false, false, true, 63, 9, false, 1, HXK_OK, 62, 9, kNextSvm, -1},
      {"forced", false, true, true, 63, 10, false, 1, HXK_OK, 62, 9, kNextSvm, -1},
      {"TTL 1 goes on with 0", true, false, true, 1, 10, false, 1, HXK_OK, 0, 9, kNextSvm, -1},
      {"TTL 0", true, false, true, 0, 10, false, 1, HXK_FAILURE, 0, 10, {}, kNshTtlExpired},
      {"SI 0 to lower", true, false, true, 63, 0, false, 1, HXK_FAILURE, 62, 0, {}, kZeroSi},
      {"SI 0 from the SVM", false, false, true, 63, 0, false, 1, HXK_OK, 62, 0, kReturnMac, -1},
      {"SI reaches 0", true, false, true, 63, 1, false, 1, HXK_OK, 62, 0, kReturnMac, -1},
      {"endpoint down", true, false, false, 63, 10, false, 1, HXK_OK, 62, 9, kReturnMac, -1},
      {"unknown index", true, false, true, 63, 20, false, 1, HXK_FAILURE, 62, 19, {}, kUnknownNextHop},
      {"our own probe", true, false, true, 63, 10, true, 0, HXK_FAILURE, 63, 10, {}, -1},
      {"O bit with a flow", true, false, true, 63, 10, true, 1, HXK_OK, 62, 9, kNextSvm, -1},
  };
  for (const Case& c : cases) {
    PelixProxyInstance p{};
    p.proxyDecrementsSi = c.proxyDecrements;
    p.endpointUp = c.up;
    LumoSiNsh n = GuestNsh(c.si, c.ttl, c.flow);
    if (c.oam) n.verTtl |= kNshOamBit;
    Mac hop{};
    EXPECT_EQ(LUMOPelixProxyNSHForward(&p, &n, hop.data(), c.force), c.want) << c.what;
    EXPECT_EQ(LumoSiNshTtl(n), c.wantTtl) << c.what;
    EXPECT_EQ(n.si, c.wantSi) << c.what;
    if (c.want == HXK_OK) {
      EXPECT_EQ(hop, c.wantHop) << c.what;
    }
    uint64_t counted = 0;
    for (uint32_t i = 0; i < kPelixProxyCounters; ++i) counted += p.stats.c[i];
    EXPECT_EQ(counted, c.counter < 0 ? 0u : 1u) << c.what;
    if (c.counter >= 0) {
      EXPECT_EQ(p.stats.c[c.counter], 1u) << c.what;
    }
  }
}

// Every field of a returned frame that the proxy reads is checked before
// use; a frame that fails is dropped and counted, the batch goes on.
TEST_F(ProxyTest, MalformedReturnedFramesAreDroppedAndCounted) {
  hxk_PortID svm = ServiceVm(kProxyDecrements);
  ASSERT_EQ(AddNsh(kSpi, 254, kNextSvm, 1), HXK_OK);
  ToSvm(svm, {Tagged(GuestFrame(), GuestNsh())});
  std::vector<Bytes> sent = svm_->Take();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes good = sent[0];
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    PelixProxyCounter counter;
  } cases[] = {
      {"shorter than the encapsulation", [](Bytes& f) { f.resize(70); }, kInsufficientDecapBytes},
      {"no inner Ethernet header", [](Bytes& f) { f.resize(85); }, kInsufficientSpfBytes},
      {"another destination MAC", [](Bytes& f) { f[5] ^= 1; }, kBadEthHdr},
      {"not IPv4", [](Bytes& f) { f[12] = 0x86, f[13] = 0xdd; }, kBadEthHdr},
      {"not UDP", [](Bytes& f) { f[23] = 6; }, kBadEncapHdr},
      {"IPv4 options", [](Bytes& f) { f[14] = 0x46; }, kBadEncapHdr},
      {"other Geneve options", [](Bytes& f) { f[42] = 0x08; }, kBadEncapHdr},
      {"metadata type 2", [](Bytes& f) { f[56] = 2; }, kBadEncapHdr},
      {"next protocol IPv4", [](Bytes& f) { f[57] = 1; }, kBadEncapHdr},
      {"NSH length 2 words", [](Bytes& f) { f[55] = uint8_t((f[55] & 0xc0) | 2); }, kBadEncapHdr},
      {"TTL 0", [](Bytes& f) { f[54] &= 0xf0, f[55] &= 0x3f; }, kNshTtlExpired},
      {"SI 0 to decrement", [](Bytes& f) { f[61] = 0; }, kZeroSi},
      {"no next hop", [](Bytes& f) { f[61] = 7; }, kUnknownNextHop},
  };
  PelixProxyInstance* p = Proxy(svm);
  ASSERT_NE(p, nullptr);
  for (const Case& c : cases) {
    Bytes f = good;
    c.spoil(f);
    uint64_t before = p->stats.c[c.counter];
    FromSvm(svm, f);
    EXPECT_EQ(p->stats.c[c.counter], before + 1) << c.what;
    EXPECT_TRUE(TakeSwitched().empty()) << c.what;
  }
  FromSvm(svm, good);
  EXPECT_EQ(TakeSwitched().size(), 1u) << "a good frame still passes";
}

// A copy-mode path: the SVM gets the frame and a copy goes back into the
// switch with the next hop of the following index.
TEST_F(ProxyTest, CopyPathsSendACopyOnAndTheFrameToTheSvm) {
  hxk_PortID svm = ServiceVm(kSvmDecrements);
  ASSERT_EQ(AddNsh(kSpi, 255, kSvmMac, 0, kSvmDecrements), HXK_OK);
  ASSERT_EQ(AddNsh(kSpi, 254, kNextSvm, 1), HXK_OK);
  ToSvm(svm, {Tagged(GuestFrame(1), GuestNsh()), Tagged(GuestFrame(2), GuestNsh()), Tagged(GuestFrame(3), GuestNsh())});
  EXPECT_EQ(svm_->Take().size(), 3u);
  std::vector<hxk_Pkt*> copies = TakeSwitched();
  ASSERT_EQ(copies.size(), 3u);
  for (hxk_Pkt* c : copies) {
    Mac hop{};
    LumoSiNsh n = NshOf(c, &hop);
    EXPECT_EQ(hop, kNextSvm);
    EXPECT_EQ(n.si, 254);
    EXPECT_EQ(hxk_PktSrcPortIDGet(c), svm);
    EXPECT_EQ(hxk_PktFrameLenGet(c), 60u);
  }
}

// Without a configuration the instance is quenched: its endpoint counts as
// down, so guest frames come back around it as failures while the frames
// themselves are dropped, as is all the SVM sends; a configuration arriving
// later unquenches it.
TEST_F(ProxyTest, AQuenchedProxyDropsBothWaysUntilItsConfigurationArrives) {
  hxk_PortID svm = Connect("svm1", kSvmMac, "vif-svm1", svm_);
  ASSERT_EQ(hxk_GNSPortDataSet(svm, kPelixKeySvm, "true", 5, HXK_GNS_PROP_OPAQUE), HXK_OK);
  PelixProxyInstance* p = Proxy(svm);
  ASSERT_NE(p, nullptr);
  ToSvm(svm, {Tagged(GuestFrame(), GuestNsh()), Tagged(GuestFrame(), GuestNsh(255, 63, 0))});
  EXPECT_EQ(svm_->Count(), 0u);
  EXPECT_EQ(p->stats.c[kQuench], 2u);
  std::vector<hxk_Pkt*> back = TakeSwitched();
  ASSERT_EQ(back.size(), 1u) << "a frame of flow id 0 gets no clone";
  Mac hop{};
  LumoSiNsh n = NshOf(back[0], &hop);
  EXPECT_EQ(hop, kReturnMac);
  EXPECT_TRUE(n.verTtl & kNshOamBit);
  EXPECT_EQ(n.ctl & kNshActionMask, kNshActionFailure);
  EXPECT_EQ(n.si, 254);
  FromSvm(svm, GuestFrame());
  EXPECT_EQ(p->stats.c[kQuench], 3u);

  EXPECT_EQ(LUMOPelixProxyUpdate(kSvmMac.data(), &kSvmDecrements), HXK_OK);
  EXPECT_EQ(p->unquenched, 1u);
  ToSvm(svm, {Tagged(GuestFrame(), GuestNsh())});
  EXPECT_EQ(svm_->Count(), 1u);
  EXPECT_TRUE(TakeSwitched().empty());
}

// A compatible-mode configuration is refused at install and the instance
// stays quenched.
TEST_F(ProxyTest, ACompatibleModeServiceVmIsRefused) {
  ASSERT_EQ(AddNsh(0xF00000, 1, kSvmMac, 1, {1, 0, 0, 1, 1}), HXK_OK);
  hxk_PortID svm = Connect("svm1", kSvmMac, "vif-svm1", svm_);
  EXPECT_EQ(hxk_GNSPortDataSet(svm, kPelixKeySvm, "true", 5, HXK_GNS_PROP_OPAQUE), HXK_BAD_PARAM);
  PelixPort* rec = nullptr;
  ASSERT_EQ(LUMOGetPelixPort(svm, &rec, false), HXK_OK);
  EXPECT_EQ(rec->stage[0], nullptr) << "stages removed";
  ASSERT_NE(rec->proxy, nullptr) << "the instance stays registered, quenched";
  EXPECT_EQ(rec->proxy->unquenched, 0u);
}

// Frames that need room or a private copy are copied; the copy takes the
// original's place and the original is released once (the leak and
// double-release checks of the host and ASan see both).
TEST_F(ProxyTest, FramesWithoutRoomAreReplacedByACopy) {
  hxk_PortID svm = ServiceVm(kSvmDecrements);
  std::vector<hxk_Pkt*> pkts;
  for (int i = 0; i < 3; ++i) {
    hxk_Pkt* src = Tagged(GuestFrame(uint8_t(i)), GuestNsh());
    hxk_Pkt* clone = nullptr;
    ASSERT_EQ(hxk_PktClone(src, &clone), HXK_OK);  // shared buffers: not writable
    pkts.push_back(clone);
    owned_.push_back(src);
  }
  int64_t faults = hxk::net::Stats().use_after_release.load() + hxk::net::Stats().shared_write_faults.load();
  ToSvm(svm, pkts);
  std::vector<Bytes> out = svm_->Take();
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(out[i].begin() + 78, out[i].end()), GuestFrame(uint8_t(i)));
    EXPECT_EQ(BytesOf(owned_[i]), GuestFrame(uint8_t(i))) << "the shared frame was not written";
  }
  EXPECT_EQ(hxk::net::Stats().use_after_release.load() + hxk::net::Stats().shared_write_faults.load(), faults);
  ReleaseOwned();
  EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
}

// Frames the encapsulation would take past 64 KB: large TCP packets are cut
// into segments, each encapsulated; any other such frame is dropped.
TEST_F(ProxyTest, FramesTooLargeToEncapsulateAreSplitOrDropped) {
  hxk_PortID svm = ServiceVm(kSvmDecrements);
  auto tcp = [](uint32_t len) {
    std::string h = ozn::testing::FromHex("005056aabbcc" "005056ddeeff" "0800" "45000000000040004006" "0000"
                                          "c0a80001c0a80002" "04d20050000000010000000050100400" "00000000");
    Bytes f(h.begin(), h.end());
    f.resize(len, 0x61);
    f[16] = uint8_t((len - 14) >> 8);
    f[17] = uint8_t(len - 14);
    return f;
  };
  hxk_Pkt* large = Tagged(tcp(65460), GuestNsh());
  ASSERT_EQ(hxk_PktSetLargeTcpPacket(large, 1460), HXK_OK);
  ToSvm(svm, {large, Tagged(tcp(65457), GuestNsh())});
  std::vector<Bytes> out = svm_->Take();
  ASSERT_EQ(out.size(), 45u) << "65406 bytes of payload in 1460-byte segments";
  size_t payload = 0;
  for (const Bytes& f : out) {
    ASSERT_GE(f.size(), 78u + 54u);
    EXPECT_LE(f.size(), 78u + 1514u);
    payload += f.size() - 78 - 54;
  }
  EXPECT_EQ(payload, 65406u);
}

// Liveness on the manual clock: probes each second (138 bytes, UDP source
// 23523, the probe NSH numbered 0 to 63); an SVM that stays silent is down
// at the fifth run with one failure report, its guest traffic then also
// comes back as failures; one answered probe brings it up at the next run
// with one active report.
TEST_F(ProxyTest, ServiceVmsAreProbedAndMarkedDownAndUpAgain) {
  hxk_PortID svm = ServiceVm(kWithLiveness);
  PelixProxyInstance* p = Proxy(svm);
  ASSERT_NE(p, nullptr);
  auto run = [&](size_t probes) {
    host().advance(std::chrono::seconds(1));
    EXPECT_TRUE(Eventually([&] { return svm_->Count() >= probes; })) << probes;
  };
  std::vector<Bytes> probes;
  for (size_t i = 1; i <= 4; ++i) {
    run(1);
    std::vector<Bytes> got = svm_->Take();
    ASSERT_EQ(got.size(), 1u);
    probes.push_back(got[0]);
    EXPECT_EQ(p->endpointUp, 1) << "run " << i;
  }
  const Bytes& first = probes[0];
  ASSERT_EQ(first.size(), 138u);
  EXPECT_EQ(first[34] << 8 | first[35], 23523);
  EXPECT_EQ(ozn::testing::ToHex(first.data() + 54, 24), "208601030000000130000000000000000000000000000000");
  EXPECT_EQ(ozn::testing::ToHex(first.data() + 78, 14), "005056112233005056112233" "0806");
  EXPECT_EQ(probes[3][54 + 19], 3) << "numbered in order";
  EXPECT_EQ(ReportCount(), 0u);

  run(1);
  EXPECT_EQ(p->endpointUp, 0);
  EXPECT_TRUE(Eventually([] { return ReportCount() == 1; }));
  {
    std::lock_guard<std::mutex> g(gReportMu);
    EXPECT_EQ(ozn::testing::ToHex(gReports[0].data(), 4), "00020034") << "failed, 52 bytes";
    EXPECT_STREQ(reinterpret_cast<const char*>(gReports[0].data() + 4), "vif-svm1");
  }
  Bytes downProbe = svm_->Take().at(0);
  EXPECT_EQ(downProbe[54 + 19], 0) << "numbering starts again";
  EXPECT_EQ(p->stats.c[kSvmAlive], 0u);
  // Held down: one probe a run, each numbered 0, no further reports.
  for (int i = 0; i < 2; ++i) {
    run(1);
    downProbe = svm_->Take().at(0);
    EXPECT_EQ(downProbe[54 + 19], 0);
    EXPECT_EQ(p->endpointUp, 0);
  }
  EXPECT_EQ(ReportCount(), 1u);

  // Down: guest frames go to the SVM and a failure clone comes back.
  ToSvm(svm, {Tagged(GuestFrame(), GuestNsh())});
  EXPECT_EQ(svm_->Take().size(), 1u);
  std::vector<hxk_Pkt*> clones = TakeSwitched();
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(NshOf(clones[0]).ctl & kNshActionMask, kNshActionFailure);

  // The SVM answers the last probe: the reply itself ends at the proxy.
  FromSvm(svm, downProbe);
  EXPECT_TRUE(TakeSwitched().empty());
  EXPECT_EQ(p->stats.c[kFromSvmLivenessPkts], 1u);
  run(1);
  EXPECT_EQ(p->endpointUp, 1);
  EXPECT_TRUE(Eventually([] { return ReportCount() == 2; }));
  {
    std::lock_guard<std::mutex> g(gReportMu);
    EXPECT_EQ(ozn::testing::ToHex(gReports[1].data(), 4), "00030034") << "active";
  }
  EXPECT_EQ(p->stats.c[kLivenessChecksPerformed], 8u);
  EXPECT_EQ(p->stats.c[kToSvmLivenessPkts], 8u);
  svm_->Take();
}

// Sequence numbers run 0 to 63 and wrap; answered probes keep the SVM up.
TEST_F(ProxyTest, ProbeNumbersWrapAndAnsweredProbesKeepTheServiceVmUp) {
  hxk_PortID svm = ServiceVm(kWithLiveness);
  PelixProxyInstance* p = Proxy(svm);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> seqs;
  for (int i = 0; i < 66; ++i) {
    host().advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return svm_->Count() >= 1; })) << i;
    Bytes probe = svm_->Take().at(0);
    seqs.push_back(probe[54 + 19]);
    FromSvm(svm, probe);
  }
  EXPECT_EQ(seqs[63], 63);
  EXPECT_EQ(seqs[64], 0);
  EXPECT_EQ(seqs[65], 1);
  EXPECT_EQ(p->endpointUp, 1);
  EXPECT_EQ(p->stats.c[kFromSvmLivenessPkts], p->stats.c[kToSvmLivenessPkts]);
  EXPECT_EQ(ReportCount(), 0u);
}

// Without a VIF id the state still changes, unreported.
TEST_F(ProxyTest, AServiceVmWithoutVifIdChangesStateUnreported) {
  hxk_PortID svm = ServiceVm(kWithLiveness, kSvmMac, "svm1", false);
  PelixProxyInstance* p = Proxy(svm);
  ASSERT_NE(p, nullptr);
  for (size_t i = 1; i <= 5; ++i) {
    host().advance(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return svm_->Count() >= 1; })) << i;
    svm_->Take();
  }
  EXPECT_EQ(p->endpointUp, 0);
  EXPECT_EQ(LogCount("Pelix Proxy: Service Endpoint with MAC: 00:50:56:11:22:33 is down!"), 1u);
  EXPECT_EQ(ReportCount(), 0u);
}

// ---- port keys and records ----

struct Refuse {
  static HXK_ReturnStatus Set(hxk_Portset*, hxk_PortID, const char*, const void*, uint32_t) { return HXK_NO_RESOURCES; }
};
constexpr hxk_GNSPortPropOps kRefuseOps = {Refuse::Set, nullptr, nullptr, nullptr};

bool HasData(hxk_PortID port, const char* key) {
  const void* v = nullptr;
  uint32_t len = 0;
  return hxk_GNSPortDataGet(port, key, &v, &len) == HXK_OK;
}

// A guest key installs four stages and the guest markers; clearing it
// removes the stages and the marker, the record staying with the port.
TEST_F(ProxyTest, GuestKeysInstallAndRemoveTheClassifierStages) {
  hxk_PortID g = Connect("gvm1", kGuestMac, "vif-gvm1");
  ASSERT_EQ(hxk_GNSPortDataSet(g, kPelixKeyGvm, "", 0, HXK_GNS_PROP_OPAQUE), HXK_OK);
  PelixPort* rec = nullptr;
  ASSERT_EQ(LUMOGetPelixPort(g, &rec, false), HXK_OK);
  for (int i = 0; i < 4; ++i) EXPECT_NE(rec->stage[i], nullptr) << i;
  EXPECT_NE(rec->classifier, nullptr);
  const void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(hxk_GNSPortDataGet(g, "com.talvor.ozn.spf.spmac", &v, &len), HXK_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(v), len), "00:50:56:aa:bb:cc");
  EXPECT_TRUE(HasData(g, "com.talvor.ozn.spf.gvm"));
  EXPECT_TRUE(HasData(g, "com.talvor.ozn.spf.enabled"));
  PelixProxyStats* stats = nullptr;
  EXPECT_EQ(LUMOPelixGetSvmStats(g, &stats), HXK_NOT_FOUND) << "a guest port has no proxy";

  ASSERT_EQ(hxk_GNSPortDataClear(g, kPelixKeyGvm), HXK_OK);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rec->stage[i], nullptr) << i;
  EXPECT_FALSE(HasData(g, "com.talvor.ozn.spf.gvm"));
  EXPECT_NE(rec->classifier, nullptr) << "kept until the port goes";
}

// Installation is all or nothing: table of failures and what each leaves.
TEST_F(ProxyTest, AFailedInstallationLeavesNoStages) {
  struct Case {
    const char* what;
    const char* refusedElement;  // IOChain element the switch refuses
    const char* refusedKey;      // switch data key a client refuses
    HXK_ReturnStatus want;
  } cases[] = {
      {"third guest stage", "pelix-post-gvm2s", nullptr, HXK_NO_RESOURCES},
      {"guest marker", nullptr, "com.talvor.ozn.spf.gvm", HXK_NO_RESOURCES},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "gvm" + std::to_string(++n);
    Mac mac = kGuestMac;
    mac[5] = uint8_t(n);
    hxk_PortID g = Connect(name.c_str(), mac, "vif-" + name);
    hxk_GNSClient refusing = nullptr;
    if (c.refusedElement) hxk::net::Switch::Get().RefuseIOChainElement(c.refusedElement);
    if (c.refusedKey) {
      ASSERT_EQ(hxk_GNSClientPortRegister(&refusing, nullptr, c.refusedKey, &kRefuseOps), HXK_OK);
    }
    EXPECT_EQ(LUMOPelixPortPropSet(nullptr, g, kPelixKeyGvm), c.want) << c.what;
    PelixPort* rec = nullptr;
    ASSERT_EQ(LUMOGetPelixPort(g, &rec, false), HXK_OK);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rec->stage[i], nullptr) << c.what << " slot " << i;
    EXPECT_NE(rec->classifier, nullptr) << c.what;
    EXPECT_FALSE(HasData(g, "com.talvor.ozn.spf.spmac")) << c.what;
    EXPECT_FALSE(HasData(g, "com.talvor.ozn.spf.enabled")) << c.what;
    if (c.refusedElement) hxk::net::Switch::Get().RefuseIOChainElement(c.refusedElement, false);
    if (refusing) hxk_GNSClientPortUnregister(refusing);
  }
}

// Keys and ports the proxy does not serve.
TEST_F(ProxyTest, OtherKeysAndPortsAreLeftAlone) {
  hxk_PortID uplink = Connect("up1", kGuestMac, "vif-up1", nullptr, HXK_PORT_CLIENT_UPLINK);
  EXPECT_EQ(LUMOPelixPortPropSet(nullptr, uplink, kPelixKeySvm), HXK_OK);
  PelixPort* rec = nullptr;
  ASSERT_EQ(LUMOGetPelixPort(uplink, &rec, false), HXK_OK) << "the record is made before the type is known";
  EXPECT_EQ(rec->stage[0], nullptr);
  EXPECT_EQ(rec->proxy, nullptr);
  hxk_PortID g = Connect("gvm1", kGuestMac, "vif-gvm1");
  EXPECT_EQ(LUMOPelixPortPropSet(nullptr, g, "com.talvor.port.extraConfig.other"), HXK_BAD_PARAM);
  EXPECT_EQ(LUMOGetPelixPort(g, &rec, false), HXK_NOT_FOUND);
  // A port without the service-insertion flag keeps its switch data.
  hxk_PortID plain = Connect("gvm2", kNextSvm, "vif-gvm2");
  ASSERT_EQ(hxk_PortFlagsClear(plain, HXK_PORT_FLAG_GUEST), HXK_OK);
  ASSERT_EQ(hxk_GNSPortDataSet(plain, "com.talvor.ozn.spf.gvm", "true", 5, HXK_GNS_PROP_OPAQUE), HXK_OK);
  EXPECT_EQ(LUMOPelixPortPropClear(nullptr, plain, kPelixKeyGvm), HXK_OK);
  EXPECT_TRUE(HasData(plain, "com.talvor.ozn.spf.gvm"));
}

// Instances by MAC then port: a second install keeps the instance; two
// ports of one MAC share its entry until the last goes.
TEST_F(ProxyTest, TheProxyTableCountsMacsAndKeepsInstancesAcrossReinstalls) {
  hxk_PortID a = ServiceVm(kSvmDecrements, kSvmMac, "svm1");
  PelixProxyInstance* first = Proxy(a);
  ASSERT_EQ(LUMOPelixPortPropSet(nullptr, a, kPelixKeySvm), HXK_OK);
  EXPECT_EQ(Proxy(a), first);
  ToSvm(a, {Tagged(GuestFrame(), GuestNsh())});
  std::vector<Bytes> once = svm_->Take();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].size(), 138u) << "encapsulated once: the stages are not doubled";
  hxk_PortID b = ServiceVm(kSvmDecrements, kSvmMac, "svm2");
  EXPECT_NE(Proxy(b), first);
  EXPECT_EQ(LUMOPelixGetNumProxyEntries(), 1u);
  uint32_t id = a;
  LumoPelixProxyLock();
  EXPECT_EQ(LUMOPelixFindInstance(&id, kSvmMac.data()), first);
  LumoPelixProxyUnlock();
  EXPECT_EQ(LUMOPelixProxyUnregister(kSvmMac.data(), 0x7777), nullptr);
  hxk::net::Switch::Get().DisconnectPort(a);
  EXPECT_EQ(LUMOPelixGetNumProxyEntries(), 1u);
  hxk::net::Switch::Get().DisconnectPort(b);
  EXPECT_EQ(LUMOPelixGetNumProxyEntries(), 0u);
}

}  // namespace
}  // namespace lumo::testing
