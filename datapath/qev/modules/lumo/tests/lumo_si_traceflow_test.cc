// Traced packets through service insertion, with the core and traceflow
// modules loaded: the observations of the classifier (forwarded onto a
// chain, dropped, received back from it) and of the proxy (received, and
// forwarded past the service VM, which never sees the packet) as the
// traceflow module's channel carries them to its collector.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/lumo/lumo_si_class.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_fixture.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_spf_standin.h"
#include "hxk/clock.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumo_pf/pf_glue.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumo_si_proxy.h"
#include "ozn_core.h"
#include "ozn_traceflow.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kRound[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr uint64_t kTraceflowAttr = OZN_PKT_ATTR_SLOT_BASE + 7;
constexpr uint8_t kGuestMac[6] = {0x02, 0x47, 0x56, 0x4d, 0, 1};
constexpr uint8_t kSvmMac[6] = {0x00, 0x50, 0x56, 0x11, 0x22, 0x33};
constexpr char kGuestPortUuid[] = "5a5a5a5a-0000-1111-2222-333333333333";
constexpr hxk_LockRank kFilterRank = 20;
// The collector's message types.
constexpr int kForward = 6, kReceive = 7, kDrop = 8;
constexpr int kSiComponent = 6;  // service insertion, as the collector numbers it

uint64_t Be(const Bytes& m, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | m[at + i];
  return v;
}

class LumoSiTraceflowTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    for (const char* m : {"oznt-core", "oznt-traceflow"}) Load(m);
    if (HasFatalFailure()) return;
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    LumoStartParams p;
    p.purgeWorld = false;
    p.device = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    started_ = true;
    ASSERT_EQ(SpfStandInRegister(), HXK_OK);
    hxk::net::PortsetOptions o;
    o.name = "tf-vs";
    o.gnsId = "tf-gns";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* l) {
      std::lock_guard<std::mutex> g(mu_);
      while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(l)) switched_.push_back(pkt);
    });
    ASSERT_NE(ps_, nullptr);
    OpenChannel();
  }
  void TearDown() override {
    traceflow_global_time = 0;
    if (fd_ >= 0) hxku_close(fd_);
    if (scope_) {
      if (glue_) PFUnregisterPelixFilter(glue_);
      if (filter_.lock) LumoDestroySPLock(&filter_.lock);
      for (hxk_Pkt* pkt : switched_) hxk_PktRelease(pkt);
      hxk::net::Switch::Get().Reset();
      host().drainEvents();
      SpfStandInDeregister();
      if (started_) LumoStop(false);
      scope_.reset();
    }
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "every packet released once";
  }
  // The collector's end of the traceflow channel, taken by the module.
  void OpenChannel() {
    ::setenv("HXK_ROOT", host().config().root.string().c_str(), 1);
    fd_ = hxku_socket(27, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    uint8_t addr[110] = {};
    const uint16_t family = 27;
    memcpy(addr, &family, 2);
    strcpy(reinterpret_cast<char*>(addr + 2), "traceflow_oznt_hxklink");
    ASSERT_EQ(hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr), 0);
    const uint8_t probe[4] = {0x00, 0x63, 0x00, 0x04};
    ASSERT_EQ(write(fd_, probe, sizeof probe), 4);
    ASSERT_TRUE(ozn::testing::Eventually([&] { return LogCount("Unsupported message type: 99") != 0; }, 20s, 10ms));
    Window(true);
  }
  // A round injected lately keeps the observation window open; closed, it
  // ended just now.
  static void Window(bool open) {
    const uint64_t ms = hxk_TimerMonotonicCounter() * 1000 / hxk_GetMonotonicCounterFrequency();
    traceflow_global_time = open ? ms + 60000 : ms;
  }
  bool ReadFull(uint8_t* p, size_t n, int timeoutMs) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, timeoutMs) <= 0) return false;
      const ssize_t got = read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  // The next observation; empty when none comes in time.
  Bytes Next(int timeoutMs = 5000) {
    Bytes m(4);
    if (!ReadFull(m.data(), 4, timeoutMs)) return {};
    m.resize(Be(m, 2, 2));
    if (m.size() < 30 || !ReadFull(m.data() + 4, m.size() - 4, timeoutMs)) return {};
    return m;
  }
  // Type, round and the service-insertion fields of an observation.
  static std::string Describe(const Bytes& m) {
    if (m.empty()) return "none";
    const int type = int(Be(m, 0, 2));
    std::string s = std::to_string(type) + " " + ozn::testing::ToHex(m.data() + 4, 16) + " comp " +
                    std::to_string(Be(m, 28, 2));
    if (type == kForward) {
      s += " spi " + ozn::testing::ToHex(m.data() + 87, 3) + " rule " + std::to_string(Be(m, 90, 4)) + " kind " +
           std::to_string(Be(m, 94, 2)) + " si " + std::to_string(m[96]) + " ttl " + std::to_string(m[97]) +
           " mac " + ozn::testing::ToHex(m.data() + 98, 6);
    } else if (type == kReceive) {
      s += " kind " + std::to_string(Be(m, 82, 2)) + " mac " + ozn::testing::ToHex(m.data() + 84, 6);
    } else if (type == kDrop) {
      s += " reason " + std::to_string(Be(m, 30, 2)) + " rule " + std::to_string(Be(m, 50, 4)) + " port " +
           ozn::testing::ToHex(m.data() + 54, 16) + " spi " + ozn::testing::ToHex(m.data() + 71, 3) + " kind " +
           std::to_string(Be(m, 74, 2));
    }
    return s;
  }

 public:
  static hxk_Pkt* Traced(Bytes frame) {
    memcpy(&frame[frame.size() - 16], kRound, 16);
    hxk_Pkt* p = hxk::net::PacketFromBytes(frame);
    EXPECT_EQ(ozn_PktAttrSet(p, kTraceflowAttr, 0), HXK_OK);
    return p;
  }
 protected:
  // The same with only its first 54 bytes mapped.
  static hxk_Pkt* TracedInPieces(Bytes frame) {
    hxk_Pkt* whole = Traced(std::move(frame));
    hxk_Pkt* p = nullptr;
    EXPECT_EQ(hxk_PktPartialCopy(whole, 54, &p), HXK_OK);
    hxk_PktRelease(whole);
    EXPECT_LT(hxk_PktFrameMappedLenGet(p), hxk_PktFrameLenGet(p));
    EXPECT_EQ(ozn_PktAttrSet(p, kTraceflowAttr, 0), HXK_OK);
    return p;
  }
  // A guest port whose service-insertion filter redirects TCP onto chain A
  // and drops DNS.
  void Classifier() {
    hxk::net::PortOptions po{"tf-vm1", false, nullptr};
    memcpy(po.mac.data(), kGuestMac, 6);
    po.gnsPortId = kGuestPortUuid;
    port_ = hxk::net::Switch::Get().ConnectPort(ps_, po);
    ASSERT_EQ(LumoCreateSPLock(kFilterRank, "tf.filterlock", nullptr, &filter_.lock), HXK_OK);
    filter_.portId = port_;
    hxk_Strlcpy(filter_.vifId, "vif-tf-1", sizeof filter_.vifId);
    ASSERT_EQ(PFRegisterFilter(&glue_, filter_.vifId, nullptr, 2), HXK_OK);
    ASSERT_EQ(PFRegisterPelixFilter(glue_, &filter_), HXK_OK);
    uint8_t u[kSiUuidLen];
    Uuid(kUuidA, u);
    pf_rule pbr = MakeRule({.id = 1, .action = PF_PBR, .proto = 6, .keep_state = 1, .quick = 1});
    memcpy(&pbr.pbr_param, u, 8);
    memcpy(&pbr.pbr_param2, u + 8, 8);
    pf_rule dns = MakeRule({.id = 2, .action = PF_DROP, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}, .quick = 1});
    ASSERT_EQ(CommitRules(PFKif(glue_), {pbr, dns}), 0);
    SIChainRequest a = Chain(kUuidA, Path(0x10203, 40, 0, M(1)), Path(0x0A0B0C, 3, 5, M(2)), 1);
    ASSERT_EQ(LUMOSIAddChainSpiSi(&a), HXK_OK);
  }
  // What is left of the batch after classification, released.
  size_t Classify(std::vector<hxk_Pkt*> pkts) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (hxk_Pkt* p : pkts) hxk_PktListAppendPkt(&list, p);
    LUMOPelixClassifierClassify(port_, glue_->pelix->port, &list, kSiDirFromGuest);
    const size_t n = hxk_PktListGetCount(&list);
    hxk_PktListReleaseAllPkts(&list);
    return n;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  bool started_ = false;
  int fd_ = -1;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port_ = 0;
  LumoPktfilFilter filter_{};
  pf_filter_glue* glue_ = nullptr;
  std::mutex mu_;
  std::vector<hxk_Pkt*> switched_;
};

Bytes SynWithRoom() { return TcpFrame({}, {.flags = TH_SYN, .payload = Bytes(16)}); }
Bytes DnsWithRoom() { return UdpFrame({}, 40001, 53, Bytes(16)); }

TEST_F(LumoSiTraceflowTest, TheClassifierReportsWhatItRedirectsAndDrops) {
  Classifier();
  const std::string round = ozn::testing::ToHex(kRound, 16);
  const std::string portUuid = "5a5a5a5a000011112222333333333333";
  struct Case {
    const char* name;
    std::function<hxk_Pkt*()> pkt;
    size_t left;
    std::string want;
    bool window = true;
  } cases[] = {
      {"redirected onto the chain", [] { return Traced(SynWithRoom()); }, 1,
       "6 " + round + " comp 6 spi 010203 rule 1 kind 1 si 40 ttl 16 mac 025e00000001"},
      {"redirected, not wholly mapped", [] { return TracedInPieces(SynWithRoom()); }, 1,
       "6 " + round + " comp 6 spi 010203 rule 1 kind 1 si 40 ttl 16 mac 025e00000001"},
      {"dropped by a rule", [] { return Traced(DnsWithRoom()); }, 0,
       "8 " + round + " comp 6 reason 7 rule 2 port " + portUuid + " spi 000000 kind 1"},
      {"not traced", [] { return hxk::net::PacketFromBytes(DnsWithRoom()); }, 0, "none"},
      {"traced, no rule", [] { return Traced(UdpFrame({}, 40001, 5000, Bytes(16))); }, 1, "none"},
      {"redirected, window closed", [] { return Traced(SynWithRoom()); }, 1, "none", false},
      {"dropped by a rule, window closed", [] { return Traced(DnsWithRoom()); }, 0, "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window(c.window);
    EXPECT_EQ(Classify({c.pkt()}), c.left);
    EXPECT_EQ(Describe(Next(c.want == "none" ? 300 : 5000)), c.want);
  }
}

// The guest's post stage reports a traced packet back from its chain (it
// carries an NSH), and not one that never went onto a chain.
TEST_F(LumoSiTraceflowTest, TheClassifierReportsTracedPacketsBackFromTheChain) {
  Classifier();
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_Pkt* back = Traced(SynWithRoom());
  const uint8_t nsh[24] = {0x04, 0x06, 0x01, 0x03, 0x01, 0x02, 0x03, 38};
  ASSERT_EQ(SPF_PelixPktAttrSet(back, kGuestMac, nsh, 24), HXK_OK);
  hxk_PktListAppendPkt(&list, back);
  hxk_PktListAppendPkt(&list, Traced(SynWithRoom()));
  LUMOPelixClassifierReportReceived(&list);
  EXPECT_EQ(hxk_PktListGetCount(&list), 2u);
  hxk_PktListReleaseAllPkts(&list);
  EXPECT_EQ(Describe(Next()), "7 " + ozn::testing::ToHex(kRound, 16) + " comp 6 kind 1 mac 000000000000");
  EXPECT_EQ(Describe(Next(300)), "none") << "no NSH: not reported";
}


// A service VM's port on the switch, its proxy in copy mode toward SPI
// 0xF00001, SI 1, and a traced frame from the guest sent toward it (SPI
// 0x000123, SI 1, TTL 63).
hxk_PortID SendTracedTowardServiceVm(hxk_Portset* ps, const std::shared_ptr<hxk::net::MemPort>& svm) {
  SINshRequest r{};
  r.spi = 0xF00001;
  r.si = 1;
  memcpy(r.mac, kSvmMac, 6);
  r.valid = 1;
  r.proxyMode = 1;
  r.canServiceDecrement = 1;
  r.copyRedirect = 1;
  EXPECT_EQ(LUMOSIAddNshSpiSi(&r), HXK_OK);
  hxk::net::PortOptions po{"tf-svm1", false, svm};
  memcpy(po.mac.data(), kSvmMac, 6);
  po.gnsPortId = "tf-svm1";
  po.flags = 0x4;
  const std::string vif = "vif-tf-svm1";
  po.gnsData = {{"com.talvor.port.extraConfig.vnic.external.id", Bytes(vif.c_str(), vif.c_str() + vif.size() + 1)}};
  hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, po);
  EXPECT_EQ(hxk_GNSPortDataSet(port, kPelixKeySvm, "true", 5, HXK_GNS_PROP_OPAQUE), HXK_OK);
  PelixPort* rec = nullptr;
  EXPECT_EQ(LUMOGetPelixPort(port, &rec, false), HXK_OK);
  EXPECT_TRUE(rec && rec->proxy);

  const std::string hex = ozn::testing::FromHex(
      "005056aabbcc005056ddeeff08004500002e0000400040110000c0a80001c0a8000204d2162e001a0000");
  Bytes frame(hex.begin(), hex.end());
  frame.resize(60, 0x5a);
  hxk_Pkt* pkt = LumoSiTraceflowTest::Traced(frame);
  LumoSiNsh nsh{};
  nsh.verTtl = 63 >> 2;
  nsh.ttlLen = uint8_t((63 & 3) << 6 | kNshLenWords);
  nsh.mdType = kNshMdType1;
  nsh.nextProto = kNshNextEthernet;
  nsh.spi[2] = 0x23;
  nsh.spi[1] = 0x01;
  nsh.si = 1;
  nsh.ctl = kNshFromGuest;
  memcpy(nsh.returnMac, kGuestMac, 6);
  nsh.flowId[0] = 0x80;
  nsh.flowId[3] = 1;
  EXPECT_EQ(SPF_PelixPktAttrSet(pkt, kGuestMac, reinterpret_cast<const uint8_t*>(&nsh), 24), HXK_OK);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, pkt);
  EXPECT_EQ(hxk_PortOutput(port, &l, 1), HXK_OK);
  return port;
}

// A traced packet toward a service VM: reported received by the proxy, a
// copy forwarded past the service VM (here back to the guest, its SI
// reaching 0) reported and injected into the switch; the service VM gets
// nothing.
TEST_F(LumoSiTraceflowTest, TheProxyReportsATracedPacketAndSendsItPastTheServiceVm) {
  auto svm = std::make_shared<hxk::net::MemPort>();
  const hxk_PortID port = SendTracedTowardServiceVm(ps_, svm);
  if (HasFailure()) return;
  const std::string round = ozn::testing::ToHex(kRound, 16);
  EXPECT_EQ(Describe(Next()), "7 " + round + " comp 6 kind 2 mac 005056112233");
  EXPECT_EQ(Describe(Next()), "6 " + round + " comp 6 spi 000123 rule 0 kind 2 si 0 ttl 62 mac 0247564d0001");
  EXPECT_EQ(svm->Take().size(), 0u) << "the service VM never sees a traced packet";
  std::lock_guard<std::mutex> g(mu_);
  ASSERT_EQ(switched_.size(), 1u) << "the copy went back into the switch";
  EXPECT_EQ(hxk_PktSrcPortIDGet(switched_[0]), port);
}

// Once the window has closed the attribute no longer marks a trace packet:
// the proxy sends the packet to the service VM like any other and reports
// nothing.
TEST_F(LumoSiTraceflowTest, OutsideTheWindowTheProxyTreatsATracedPacketAsAnyOther) {
  Window(false);
  auto svm = std::make_shared<hxk::net::MemPort>();
  SendTracedTowardServiceVm(ps_, svm);
  if (HasFailure()) return;
  EXPECT_EQ(Describe(Next(300)), "none");
  EXPECT_EQ(svm->Take().size(), 1u) << "encapsulated toward the service VM";
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(switched_.size(), 0u);
}

}  // namespace
}  // namespace lumo::testing
