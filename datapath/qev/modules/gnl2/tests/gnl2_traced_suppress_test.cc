// Suppression of traced requests: what the host would answer is observed
// on the traceflow channel instead.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

class Gnl2TracedSuppressTest : public TunnelLab {
 protected:
  Gnl2TracedSuppressTest() {
    for (uint8_t i = 0; i < 16; ++i) round_.push_back(uint8_t(0xa0 + i));
  }
  void SetUp() override { Build(Lab().Uuids().Uplink().Suppress().TraceflowPeer()); }
  // `frame` sent by VM 1 as traced, its receipt already reported, the
  // round's identifier in its last 16 bytes.
  void AskTraced(Bytes frame) {
    std::copy(round_.begin(), round_.end(), frame.end() - 16);
    InputWith(vm1_, frame, [](hxk_Pkt* pkt) { ASSERT_EQ(ozn_PktAttrSet(pkt, OZN_PKT_ATTR_SLOT_BASE + 7, 1), HXK_OK); });
  }
  // A solicitation with the identifier after its option.
  Bytes TracedSolicit(const Ip6& from, const Ip6& target) { return Solicit(kVm1Mac, from, target, 1, nullptr, round_); }
  static std::string Uuid(const char* text) {
    std::string s(text);
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    return s;
  }
  static std::string HexAt(const Bytes& m, size_t at, size_t n) {
    return ToHex(Bytes(m.begin() + long(at), m.begin() + long(at + n)));
  }
  // The deliveries, resends, logical drops (and forwards) observed, one
  // line each; every observation is checked to name our round.
  std::vector<std::string> Observed(bool forwards = false) {
    std::vector<std::string> out;
    auto be = TraceflowPeer::Be;
    for (const Bytes& m : peer_.Observations()) {
      const uint64_t type = be(m, 0, 2);
      EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 20), round_) << "type " << type;
      if (type == 2 && forwards) out.push_back("forward");
      if (type != 5 && type != 6 && type != 8) continue;
      char line[256];
      if (type == 5) {
        std::snprintf(line, sizeof line, "deliver to %llu port %s mac %s kind %llu", (unsigned long long)be(m, 30, 2),
                      HexAt(m, 32, 16).c_str(), HexAt(m, 54, 6).c_str(), (unsigned long long)be(m, 52, 2));
      } else if (type == 6) {
        std::snprintf(line, sizeof line, "resend component %llu vni %llu kind %llu port %s",
                      (unsigned long long)be(m, 28, 2), (unsigned long long)be(m, 30, 4),
                      (unsigned long long)be(m, 104, 2), HexAt(m, 66, 16).c_str());
      } else {
        std::snprintf(line, sizeof line, "drop component %llu reason %llu arp %llu switch %s port %s",
                      (unsigned long long)be(m, 28, 2), (unsigned long long)be(m, 30, 2),
                      (unsigned long long)be(m, 32, 2), HexAt(m, 34, 16).c_str(), HexAt(m, 54, 16).c_str());
      }
      out.push_back(line);
    }
    return out;
  }
  // Delivered to ARP (3) or ND (4) suppression for VM 1, answered with `mac`.
  static std::string Suppressed(int to, const Mac& mac, int kind) {
    return "deliver to " + std::to_string(to) + " port " + Uuid(kVm1Uuid) + " mac " +
           ToHex(Bytes(mac.begin(), mac.end())) + " kind " + std::to_string(kind);
  }
  static std::string Dropped(int why) {
    return "drop component 1 reason 4 arp " + std::to_string(why) + " switch " + Uuid(kVs0Uuid) + " port " +
           Uuid(kVm1Uuid);
  }

  Bytes round_;
};

// A traced request the host could answer, from a local port's address or
// from the switch tables, gets no reply: its answer is observed instead.
// Untraced, the same request is answered while the round is open.
TEST_F(Gnl2TracedSuppressTest, ARequestTheHostCouldAnswerIsObservedNotAnswered) {
  const hxk_PortID vm2 = LocalVm2();
  ASSERT_FALSE(HasFailure());
  const Ip6 mine = V6(2), theirs = V6(9), vm2Ip6 = V6(0x31);
  Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}));
  ArpAnswer("0a000009", "020000002001");
  ASSERT_EQ(Take(vm1_).size(), 1u);
  Ask(Solicit(kVm1Mac, mine, theirs));
  NdAnswer("20010db8000000000000000000000009", "020000002001");
  ASSERT_EQ(Take(vm1_).size(), 1u);
  struct Case {
    const char* what;
    Bytes frame;
    std::string seen;
  } cases[] = {
      {"ARP, a local port's", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}), Suppressed(3, kVm2Mac, 1)},
      {"ARP, the switch table's", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}), Suppressed(3, kRemoteVmMac, 2)},
      {"ND, a local port's", TracedSolicit(mine, vm2Ip6), Suppressed(4, kVm2Mac, 1)},
      {"ND, the switch table's", TracedSolicit(mine, theirs), Suppressed(4, kRemoteVmMac, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AskTraced(c.frame);
    EXPECT_TRUE(Take(vm1_).empty()) << "no reply";
    EXPECT_TRUE(Take(vm2).empty());
    EXPECT_TRUE(Take(uplink_).empty());
    EXPECT_EQ(Observed(), std::vector<std::string>{c.seen});
  }
  EXPECT_TRUE(WaitLog("ARP suppression type 2,Dest IP: 10.0.0.9, Dest MAC: 02:00:00:00:20:01,"));
  EXPECT_TRUE(WaitLog("ND suppression type 1,Dest IP: 2001:db8:0:0:0:0:0:31, Dest MAC: 02:00:00:00:10:02,"));
  auto [answers, sent] = Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}));
  EXPECT_EQ(answers, std::vector<Bytes>{ArpReply(kVm1Mac, kVm2Mac, {10, 0, 0, 31}, {10, 0, 0, 2})});
  EXPECT_TRUE(Observed().empty());
}

// A held traced request is observed when its binding comes, not answered;
// without a binding it goes on traced, its round's identifier where VM 1
// put it: replicated head-end, it leaves for the Geneve VTEP observed (the
// VXLAN one cannot carry the mark).
TEST_F(Gnl2TracedSuppressTest, AHeldRequestIsObservedWhenItsBindingComesOrGoesOnTraced) {
  const Ip6 mine = V6(2), theirs = V6(9);
  AskTraced(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}));
  ExpectQuery("00060010", "0a000009");
  AskTraced(TracedSolicit(mine, theirs));
  ExpectQuery("0007001c", "20010db8000000000000000000000009");
  EXPECT_TRUE(Observed().empty()) << "held";
  ArpAnswer("0a000009", "020000002001");
  NdAnswer("20010db8000000000000000000000009", "020000002001");
  EXPECT_TRUE(Take(vm1_).empty()) << "no reply";
  EXPECT_EQ(Observed(), (std::vector<std::string>{Suppressed(3, kRemoteVmMac, 3), Suppressed(4, kRemoteVmMac, 3)}));

  // No binding (the controller's is a group MAC): sent on as VM 1's.
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                              " 0a090003 00000008 0a090000 020000000b02 02")));
  ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.3 added"));
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 2), HXK_OK);
  Take(uplink_);
  // The tunnel packets that left for Geneve (UDP 6081) and VXLAN (4789)
  // whose inner frame ends with `frame`.
  auto sentOn = [&](const Bytes& frame) {
    std::vector<std::string> got;
    for (const Bytes& f : Take(uplink_)) {
      if (f.size() < 50 + frame.size() || f[23] != 17 || !std::equal(frame.begin(), frame.end(), f.end() - long(frame.size())))
        continue;
      got.push_back(f[36] == 0x17 && f[37] == 0xc1 ? "geneve" : f[36] == 0x12 && f[37] == 0xb5 ? "vxlan" : "other");
    }
    std::sort(got.begin(), got.end());
    return got;
  };
  Bytes traced = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 8});
  AskTraced(traced);
  ExpectQuery("00060010", "0a000008");
  EXPECT_TRUE(Take(uplink_).empty()) << "held";
  ArpAnswer("0a000008", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  std::copy(round_.begin(), round_.end(), traced.end() - 16);
  EXPECT_EQ(sentOn(traced), std::vector<std::string>{"geneve"});
  std::vector<std::string> seen = Observed(true);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "resend component 1 vni 5001 kind 2 port " + Uuid(kVm1Uuid)), 1)
      << ::testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "forward"), 1) << "observed leaving for 10.9.0.3";
  // A solicitation the same way, its identifier after the option.
  const Bytes ns = TracedSolicit(mine, V6(8));
  AskTraced(ns);
  ExpectQuery("0007001c", "20010db8000000000000000000000008");
  NdAnswer("20010db8000000000000000000000008", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  EXPECT_EQ(sentOn(ns), std::vector<std::string>{"geneve"});
  seen = Observed(true);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "resend component 1 vni 5001 kind 3 port " + Uuid(kVm1Uuid)), 1)
      << ::testing::PrintToString(seen);
  // Untraced, the same goes on to both, plain.
  const Bytes plain = ArpRequest(kVm1Mac, {10, 0, 0, 3}, {10, 0, 0, 7});
  Ask(plain);
  ExpectQuery("00060010", "0a000007");
  ArpAnswer("0a000007", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  EXPECT_EQ(sentOn(plain), (std::vector<std::string>{"geneve", "vxlan"}));
  EXPECT_TRUE(Observed().empty());
}

// A held traced request that ends unanswered is observed as a logical drop
// with its reason: asked again after its query timed out, or its port gone.
TEST_F(Gnl2TracedSuppressTest, AHeldRequestEndingUnansweredIsObservedAsDropped) {
  const Bytes request = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9});
  AskTraced(request);
  ExpectQuery("00060010", "0a000009");
  host().advance(std::chrono::milliseconds(1001));
  AskTraced(request);  // and, timed out, it is flooded
  EXPECT_EQ(Observed(), std::vector<std::string>{Dropped(1)});

  AskTraced(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 8}));
  ExpectQuery("00060010", "0a000008");
  EXPECT_TRUE(Observed().empty());
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 0), HXK_OK);
  EXPECT_EQ(Observed(), std::vector<std::string>{Dropped(4)});
}

}  // namespace
}  // namespace gnl2test
