// The header parse and the flow key on hostile and ordinary frames, the
// three CRC forms of the flow hash, and the module's refusals at load.
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hxk/quillan.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"
#include "quillan.h"
#include "quillan_parse.h"
#include "quillan_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hxk::testing::Ip4Header;
using hxk::testing::Ip6Header;
using ozn::quillan::ParsePort;
using ozn::quillan::ParseVerdict;

const hxk::testing::Mac kSrc{0x02, 0, 0, 0, 0, 1}, kDst{0x02, 0, 0, 0, 0, 2};

Ip4Header H4(uint8_t proto = 17) {
  Ip4Header h;
  h.src = kSrc;
  h.dst = kDst;
  h.from = {10, 0, 0, 1};
  h.to = {10, 0, 0, 2};
  h.protocol = proto;
  return h;
}

Bytes Geneve(uint32_t vni, std::vector<uint8_t> opts = {}) {
  Bytes inner = hxk::testing::UdpFrame(H4(), 5000, 6000, Bytes(8, 0));
  return hxk::testing::GeneveFrame(H4(), 49152, vni, opts, inner);
}

struct Mbuf {
  std::vector<uint8_t> buf;
  hxk_QuillanMbuf m{};
  explicit Mbuf(const Bytes& frame, uint16_t headroom = 128) : buf(headroom + frame.size() + 64) {
    std::memcpy(buf.data() + headroom, frame.data(), frame.size());
    m.bufAddr = buf.data();
    m.dataOff = headroom;
    m.dataLen = static_cast<uint16_t>(frame.size());
    m.pktLen = static_cast<uint32_t>(frame.size());
    m.refcnt = 1;
  }
};

class Parse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ozn::quillan::Quillan_InitPktTypeArrays(); }
};

TEST_F(Parse, HostileAndSpecialFramesTakeTheSafeRoad) {
  Bytes udp = hxk::testing::UdpFrame(H4(), 1000, 2000, Bytes(20, 1));
  Bytes frag = udp;
  frag[14 + 6] = 0x20;  // more fragments
  Bytes dhcp = hxk::testing::UdpFrame(H4(), 68, 67, Bytes(20, 0));
  Bytes tcpShort = hxk::testing::TcpFrame(H4(6), 1, 2, 0, 0, {});
  tcpShort.resize(14 + 20 + 10);
  Ip6Header h6;
  h6.src = kSrc;
  h6.dst = kDst;
  h6.nextHeader = 58;
  Bytes ns = hxk::testing::Ip6Frame(h6, Bytes{135, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes echo = hxk::testing::Ip6Frame(h6, Bytes{128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  h6.nextHeader = 0;  // hop-by-hop options
  Bytes ext = hxk::testing::Ip6Frame(h6, Bytes(16, 0));
  Bytes group = udp;
  group[0] = 0x01;
  Bytes arp(60, 0);
  std::memcpy(arp.data(), kDst.data(), 6);
  arp[12] = 0x08;
  arp[13] = 0x06;
  Bytes gen = Geneve(5001);
  Bytes gen0 = Geneve(0);
  Bytes genBadLen = gen;
  genBadLen[38] ^= 0x01;  // UDP length no longer matches the IPv4 total length
  Bytes genOpts = Geneve(5001, {0x01, 0x04, 0x00, 0x01, 0, 0, 0, 0x90});
  Bytes genOtherOpt = Geneve(5001, {0x01, 0x05, 0x00, 0x01, 0, 0, 0, 0});
  Bytes genVer = gen;
  genVer[42] |= 0x40;  // version 1
  // Geneve with an IPv6 outer header: the fixed IPv4 offsets do not apply
  Ip6Header o6;
  o6.src = kSrc;
  o6.dst = kDst;
  o6.nextHeader = 17;
  Bytes udp6(8 + 8 + 20, 0);
  udp6[2] = 0x17;
  udp6[3] = 0xC1;  // 6081
  Bytes gen6 = hxk::testing::Ip6Frame(o6, udp6);

  ParsePort vnic{3, 0, false, false, false};
  ParsePort up{4, 0, true, true, false};  // uplinks are overlay ports
  ParsePort untagged{5, 100, false, false, false};
  struct Case {
    const char* name;
    Bytes frame;
    ParsePort port;
    uint16_t tci;
    ParseVerdict want;
  } cases[] = {
      {"13 bytes", Bytes(13, 0), vnic, 0, ParseVerdict::kDrop},
      {"ethernet only", Bytes(udp.begin(), udp.begin() + 14), vnic, 0, ParseVerdict::kSlow},
      {"udp", udp, vnic, 0, ParseVerdict::kLookup},
      {"fragment", frag, vnic, 0, ParseVerdict::kSlow},
      {"dhcp", dhcp, vnic, 0, ParseVerdict::kSlow},
      {"tcp cut short", tcpShort, vnic, 0, ParseVerdict::kSlow},
      {"neighbour solicitation", ns, vnic, 0, ParseVerdict::kSlow},
      {"icmpv6 echo", echo, vnic, 0, ParseVerdict::kLookup},
      {"ipv6 extension header", ext, vnic, 0, ParseVerdict::kSlow},
      {"group destination", group, vnic, 0, ParseVerdict::kSlow},
      {"arp", arp, vnic, 0, ParseVerdict::kSlow},
      {"tag on an untagged-VLAN port", udp, untagged, 7, ParseVerdict::kDrop},
      {"geneve", gen, up, 0, ParseVerdict::kLookup},
      {"geneve vni 0", gen0, up, 0, ParseVerdict::kSlow},
      {"geneve length mismatch", genBadLen, up, 0, ParseVerdict::kDrop},
      {"geneve plain option", genOpts, up, 0, ParseVerdict::kLookup},
      {"geneve other option", genOtherOpt, up, 0, ParseVerdict::kSlow},
      {"geneve version 1", genVer, up, 0, ParseVerdict::kDrop},
      {"geneve in ipv6", gen6, up, 0, ParseVerdict::kSlow},
      {"geneve cut at the inner frame", Bytes(gen.begin(), gen.begin() + 60), up, 0, ParseVerdict::kSlow},
  };
  for (auto& c : cases) {
    Mbuf b(c.frame);
    b.m.vlanTci = c.tci;
    if (c.tci) b.m.olFlags = 1;
    QuillanFlowKey k;
    EXPECT_EQ(ozn::quillan::Quillan_ParseForKey(&b.m, c.port, &k), c.want) << c.name;
  }
}

TEST_F(Parse, KeysCarryWhatTheSwitchNeeds) {
  Bytes udp = hxk::testing::UdpFrame(H4(), 1000, 2000, Bytes(20, 1));
  QuillanFlowKey k;
  Mbuf a(udp);
  ASSERT_EQ(ozn::quillan::Quillan_ParseForKey(&a.m, ParsePort{7, 0, false, false, false}, &k), ParseVerdict::kLookup);
  EXPECT_EQ(std::memcmp(k.b, kDst.data(), 6), 0);
  EXPECT_EQ(std::memcmp(k.b + 6, kSrc.data(), 6), 0);
  EXPECT_EQ(k.b[14], 7);
  EXPECT_EQ(Quillan_KeyFlags(&k), 0);
  EXPECT_EQ(a.m.packetType, 0x30000241u);
  for (int i = 16; i < 64; ++i) EXPECT_EQ(k.b[i], 0) << i;

  // With a flow-export port the key holds addresses, protocol and ports.
  Mbuf b(udp);
  ASSERT_EQ(ozn::quillan::Quillan_ParseForKey(&b.m, ParsePort{7, 0, false, false, true}, &k), ParseVerdict::kLookup);
  EXPECT_EQ(Quillan_KeyFlags(&k), QUILLAN_KEY_F_L4);
  EXPECT_EQ(k.b[23], 17);
  EXPECT_EQ(k.b[16], 1000 >> 8);
  EXPECT_EQ(k.b[24], 10);
  EXPECT_EQ(k.b[31], 2);

  // A decapsulated Geneve packet is keyed on its inner frame and VNI.
  Mbuf g(Geneve(0x123456));
  ASSERT_EQ(ozn::quillan::Quillan_ParseForKey(&g.m, ParsePort{1, 0, true, true, false}, &k), ParseVerdict::kLookup);
  EXPECT_EQ(Quillan_KeyFlags(&k), QUILLAN_KEY_F_OVERLAY);
  EXPECT_EQ(k.b[20], 0x56);
  EXPECT_EQ(k.b[22], 0x12);
  EXPECT_EQ(g.m.packetType, 0x72415241u);

  // A tag offloaded into the buffer goes into the key's VLAN bits.
  Mbuf t(udp);
  t.m.olFlags = 1;
  t.m.vlanTci = 0x2000 | 42;
  ASSERT_EQ(ozn::quillan::Quillan_ParseForKey(&t.m, ParsePort{7, 0, false, false, false}, &k), ParseVerdict::kLookup);
  uint16_t w;
  std::memcpy(&w, k.b + 12, 2);
  EXPECT_EQ(w >> 4, 42);
}

TEST(FlowHash, ThreeCrcFormsAgreeAndFlagsChooseTheBytes) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    QuillanFlowKey k;
    for (auto& w : k.w) w = rng();
    uint32_t seed = static_cast<uint32_t>(rng());
    uint32_t h0 = Quillan_FlowHashWith(0, &k, seed);
    EXPECT_EQ(Quillan_FlowHashWith(1, &k, seed), h0);
    EXPECT_EQ(Quillan_FlowHashWith(2, &k, seed), h0);
  }
  QuillanFlowKey a{}, b{};
  a.b[0] = b.b[0] = 2;
  a.b[24] = 10;
  b.b[24] = 11;  // addresses differ, flags 0: the same flow
  EXPECT_EQ(Quillan_FlowHashWith(0, &a, 1), Quillan_FlowHashWith(0, &b, 1));
  EXPECT_EQ(Quillan_HashKeyCmp(&a, &b, 64), 0);
  a.b[12] = b.b[12] = QUILLAN_KEY_F_L4;
  EXPECT_NE(Quillan_FlowHashWith(0, &a, 1), Quillan_FlowHashWith(0, &b, 1));
  EXPECT_NE(Quillan_HashKeyCmp(&a, &b, 64), 0);
  // IPv6 with an address flag covers all 64 bytes; without, 16.
  a.b[24] = b.b[24] = 0;
  a.b[12] = b.b[12] = QUILLAN_KEY_F_IPV6 | QUILLAN_KEY_F_OVERLAY;
  a.b[60] = 1;
  EXPECT_NE(Quillan_HashKeyCmp(&a, &b, 64), 0);
  a.b[12] = b.b[12] = QUILLAN_KEY_F_IPV6;
  EXPECT_EQ(Quillan_HashKeyCmp(&a, &b, 64), 0);
}

// A difference in any one byte counts exactly when the flags cover it.
TEST(FlowHash, KeysDifferInACoveredByteOnly) {
  struct Case {
    uint8_t flags;
    size_t covered;
  } cases[] = {{0, 16},
               {QUILLAN_KEY_F_L4, 32},
               {QUILLAN_KEY_F_OVERLAY, 32},
               {QUILLAN_KEY_F_IPV6, 16},
               {QUILLAN_KEY_F_IPV6 | QUILLAN_KEY_F_L4, 64},
               {QUILLAN_KEY_F_IPV6 | QUILLAN_KEY_F_OVERLAY, 64}};
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    QuillanFlowKey a;
    for (auto& w : a.w) w = rng();
    a.b[12] = static_cast<uint8_t>((a.b[12] & 0xF0u) | c.flags);
    ASSERT_EQ(Quillan_HashKeyCmp(&a, &a, 64), 0);
    for (size_t at = 0; at < 64; ++at) {
      if (at == 12) continue;
      QuillanFlowKey b = a;
      b.b[at] ^= 0x80;
      EXPECT_EQ(Quillan_HashKeyCmp(&a, &b, 64) != 0, at < c.covered) << "flags " << int(c.flags) << " byte " << at;
    }
  }
}

class QuillanLoad : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc"}) Load(m);
  }
  void TearDown() override {
    hxk::quillan::SetCpuFeatures(-1, -1);
    scope_.reset();
    HostFixture::TearDown();
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
};

TEST_F(QuillanLoad, WithoutSse42TheLoadFailsBeforeAnythingIsMade) {
  hxk::quillan::SetCpuFeatures(0, 0);
  EXPECT_NE(host().load("quillan"), HXK_OK);
  EXPECT_EQ(LogCount("SSE 4.2 is not supported."), 1u);
  EXPECT_EQ(LogCount("SSE version is not matched."), 1u);
  EXPECT_EQ(LogCount("affinity heaps"), 0u);
}

TEST_F(QuillanLoad, AFailedRegistrationUnwindsEverything) {
  hxk::quillan::FailNextRegistration(HXK_NO_RESOURCES);
  EXPECT_NE(host().load("quillan"), HXK_OK);
  EXPECT_EQ(LogCount("Fail to register QUILLAN ops"), 1u);
  EXPECT_EQ(Quillan_GetModOps()->moduleID, 0xFFFFFFFFu);
  EXPECT_EQ(hxk_QuillanModOpsGet(), nullptr);
  // what the load made is gone (the fixture checks heaps and worlds), and
  // a second load succeeds
  EXPECT_EQ(host().load("quillan"), HXK_OK);
  EXPECT_NE(Quillan_GetModOps()->moduleID, 0xFFFFFFFFu);
}

// The affinity heaps on two nodes as the host's memory allows them: large
// pages, then regular pages on the node, then a classic heap of 512 MiB;
// the module loads while any of them can be had.
struct HeapCase {
  const char* what;
  uint64_t largePages, machine;
  size_t largeFailed, regularFailed;
  bool loads;
};
class QuillanHeaps : public quillan_test::OnTwoNodes<QuillanLoad>, public ::testing::WithParamInterface<HeapCase> {
 protected:
  void Configure(hxk::HostConfig& c) override {
    c.options["Mem/LargePageMemoryMB"] = std::to_string(GetParam().largePages >> 20);
    c.machineMemory = GetParam().machine;
  }
};

TEST_P(QuillanHeaps, FallBackFromLargePagesToRegularPagesToAClassicHeap) {
  const HeapCase& c = GetParam();
  EXPECT_EQ(host().load("quillan") == HXK_OK, c.loads);
  EXPECT_EQ(LogCount("hxk_HeapCreateEx with large pages failed"), c.largeFailed);
  EXPECT_EQ(LogCount("hxk_HeapCreateEx with regular pages failed: quillanAffinityHeap-0"), c.regularFailed);
  EXPECT_EQ(LogCount("Successfully created 2 QUILLAN affinity heaps."), c.loads ? 1u : 0u);
  EXPECT_EQ(LogCount("Regular heap creation failed"), c.loads ? 0u : 1u);
}

// The first node's heap holds up to 768 MiB, the second's 512 MiB.
INSTANTIATE_TEST_SUITE_P(
    Memory, QuillanHeaps,
    ::testing::Values(HeapCase{"large pages for both", 4ull << 30, 32ull << 30, 0, 0, true},
                      HeapCase{"large pages for the first only", 800ull << 20, 32ull << 30, 1, 0, true},
                      HeapCase{"no large pages, less memory than the first node's heap", 0, 640ull << 20, 2, 1, true},
                      HeapCase{"less memory than a classic heap", 0, 500ull << 20, 1, 1, false}),
    [](const ::testing::TestParamInfo<HeapCase>& i) {
      std::string n;
      for (const char* p = i.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

}  // namespace
