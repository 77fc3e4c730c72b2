// Router advertisements on a real switch, read by tshark: a LIF's profile
// from a control-plane LIF update, the initial burst and the periodic
// schedule after it, a solicitation bringing the next one forward, a
// prefix change withdrawing the old prefix, and the final burst when IPv6
// forwarding stops. The clock is the test's.
#include "gnr_ipv6_ra.h"
#include "gnrb_dissect.h"
#include "gnrb_ipv6_fixture.h"

namespace gnrbtest {
namespace {

struct Profile {
  uint8_t mode = kRaModeSlaacDns;
  uint32_t maxInterval = 30, routerLifetime = 1800, valid = 7200, preferred = 3600;
  std::vector<std::pair<std::string, uint32_t>> domains = {{"lab.example", 600}};
  std::vector<std::pair<const char*, uint32_t>> servers = {{"2001:db8:2::53", 900}};
};

Bytes ProfileBytes(const Profile& p) {
  Bytes b(sizeof(GnrRaProfileHdr));
  auto* h = reinterpret_cast<GnrRaProfileHdr*>(b.data());
  h->mode = p.mode;
  h->preferred.Set(p.preferred);
  h->valid.Set(p.valid);
  h->maxInterval.Set(p.maxInterval);
  h->routerLifetime.Set(p.routerLifetime);
  h->reachable.Set(30000);
  h->retrans.Set(1000);
  h->numDomains = static_cast<uint8_t>(p.domains.size());
  h->numServers = static_cast<uint8_t>(p.servers.size());
  for (auto& [name, lt] : p.domains) {
    GnrRaProfileDomain d{};
    std::memcpy(d.name, name.data(), name.size());
    d.lifetime.Set(lt);
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + sizeof d);
  }
  for (auto& [addr, lt] : p.servers) {
    GnrRaProfileServer s{};
    std::memcpy(s.addr, In6(addr).b, 16);
    s.lifetime.Set(lt);
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s) + sizeof s);
  }
  return b;
}

// A LIF update's IPv6 address entries.
Bytes Entries(const std::vector<std::pair<const char*, uint32_t>>& addrs) {
  Bytes e;
  for (auto& [addr, len] : addrs) {
    e.push_back(24);
    for (int s = 24; s >= 0; s -= 8) e.push_back(static_cast<uint8_t>(len >> s));
    const In6 a(addr);
    e.insert(e.end(), a.b, a.b + 16);
  }
  return e;
}

constexpr uint8_t kAllRoutersMac[6] = {0x33, 0x33, 0, 0, 0, 2};

Bytes Solicit(uint8_t hlim = kNdHopLimit) {
  Bytes f = Eth(kAllRoutersMac, kVm2Mac, kIp6HdrLen + 8);
  OZN_IPv6Hdr* ip6 = Ip6Hdr(f, "fe80::2", "ff02::2", kIpProtoIcmp6, hlim);
  auto* icmp = reinterpret_cast<GnrIcmp6Hdr*>(ip6 + 1);
  icmp->type = kIcmp6RouterSolicit;
  icmp->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, icmp, 8);
  return f;
}

const std::vector<std::string> kRaFields = {
    "eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.checksum.status",
    "icmpv6.nd.ra.cur_hop_limit", "icmpv6.nd.ra.flag", "icmpv6.nd.ra.router_lifetime", "icmpv6.nd.ra.reachable_time",
    "icmpv6.nd.ra.retrans_timer", "icmpv6.opt.mtu", "icmpv6.opt.prefix", "icmpv6.opt.prefix.length",
    "icmpv6.opt.prefix.flag", "icmpv6.opt.prefix.valid_lifetime", "icmpv6.opt.prefix.preferred_lifetime",
    "icmpv6.opt.dnssl", "icmpv6.opt.dnssl.lifetime", "icmpv6.opt.rdnss", "icmpv6.opt.rdnss.lifetime"};

class RaTest : public Ipv6ForwardTest {
 protected:
  void SetUp() override {
    Ipv6ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    savedMtu_ = gnrglobalCfg.secondMode;
    gnrglobalCfg.secondMode = 1500;
  }
  void TearDown() override {
    gnrglobalCfg.secondMode = savedMtu_;
    Ipv6ForwardTest::TearDown();
  }
  void Update(const std::vector<std::pair<const char*, uint32_t>>& addrs, const Profile* p) {
    const Bytes e = Entries(addrs);
    const Bytes prof = p != nullptr ? ProfileBytes(*p) : Bytes{};
    GnrUpdateLifv6(Name("l2").text, 1, e.data(), static_cast<uint32_t>(addrs.size()),
                   p != nullptr ? prof.data() : nullptr);
  }
  // The seconds from now at which each of the next n advertisements on vm2
  // was sent, within limit seconds; the frames themselves when asked.
  std::vector<int> Times(size_t n, int limit, std::vector<Bytes>* frames = nullptr) {
    std::vector<int> at;
    const uint64_t before = l2_->counter[kLifIpv6RaTx];
    for (int s = 1; s <= limit && at.size() < n; ++s) {
      const uint64_t had = l2_->counter[kLifIpv6RaTx];
      Seconds(1);
      for (uint64_t i = had; i < l2_->counter[kLifIpv6RaTx]; ++i) at.push_back(s);
    }
    std::vector<Bytes> got = Await(1, l2_->counter[kLifIpv6RaTx] - before);
    EXPECT_EQ(got.size(), at.size());
    if (frames != nullptr) frames->insert(frames->end(), got.begin(), got.end());
    return at;
  }

  uint32_t savedMtu_ = 0;
  const std::vector<std::pair<const char*, uint32_t>> addrs_ = {{"2001:db8:2::1", 64}, {"fe80::1", 64}};
};

TEST_F(RaTest, ProfileSendsABurstThenPeriodicAdvertisements) {
  Profile p;
  Update(addrs_, &p);
  ASSERT_NE(l2_->ra, nullptr);
  Seconds(5);
  // The same profile again does not restart the schedule.
  Update(addrs_, &p);
  std::vector<Bytes> frames;
  const std::vector<int> burst = Times(3, 60, &frames);
  EXPECT_EQ(burst, (std::vector<int>{11, 27, 43}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(Dissect({frames[0]}, kRaFields),
            "33:33:00:00:00:01;fe80::1;ff02::1;255;134;1;255;0x00;1800;30000;1000;1500;2001:db8:2::1;64;0xc0;7200;"
            "3600;lab.example;600;2001:db8:2::53;900\n");
  EXPECT_EQ(l2_->counter[kLifIpv6RaTx], 3u);
  // Then periodic, between a third of the maximum interval and just below it.
  for (int i = 0; i < 4; ++i) {
    const std::vector<int> next = Times(1, 40);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_GE(next[0], 10);
    EXPECT_LE(next[0], 30);
  }
}

// Modes decide the flags, the prefixes and the DNS options.
TEST_F(RaTest, ModesShapeTheAdvertisement) {
  struct Case {
    uint8_t mode;
    const char* want;  // flags; prefix; DNS search list
  } cases[] = {
      {kRaModeSlaacDns, "0x00;2001:db8:2::1;lab.example\n"},
      {kRaModeSlaacOther, "0x40;2001:db8:2::1;\n"},
      {kRaModeManaged, "0x80;;\n"},
      {7, "0x00;;\n"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.mode = c.mode;
    Update(addrs_, &p);
    std::vector<Bytes> frames;
    Times(1, 20, &frames);
    ASSERT_EQ(frames.size(), 1u) << int{c.mode};
    EXPECT_EQ(Dissect(frames, {"icmpv6.nd.ra.flag", "icmpv6.opt.prefix", "icmpv6.opt.dnssl"}), c.want) << int{c.mode};
  }
  // Modes 1 and 2 send nothing.
  Profile off;
  off.mode = kRaModeOff2;
  Update(addrs_, &off);
  EXPECT_TRUE(Times(1, 40).empty());
}

// A solicitation 5 s after an advertisement brings the next one to 10 s
// after it; one from off the link changes nothing.
TEST_F(RaTest, SolicitationBringsTheNextAdvertisementForward) {
  Profile p;
  Update(addrs_, &p);
  ASSERT_EQ(Times(1, 20), std::vector<int>{16});
  Seconds(5);
  ToRouter(Solicit(64), kVlan2, 1);
  ToRouter(Solicit(), kVlan2, 1);
  EXPECT_EQ(l2_->counter[kLifIpv6RsRx], 2u);
  EXPECT_EQ(Times(1, 20), std::vector<int>{5});
  // Another one long after the last advertisement is answered at once.
  Seconds(11);
  ToRouter(Solicit(), kVlan2, 1);
  EXPECT_EQ(Times(1, 20), std::vector<int>{1});
}

// A new global prefix is advertised beside the old one with zero
// lifetimes, three times; ending IPv6 forwarding sends a final burst of
// zero lifetimes, and a LIF whose link-local address is duplicate stays
// silent.
TEST_F(RaTest, WithdrawnPrefixesAndTheFinalBurst) {
  Profile p;
  Update(addrs_, &p);
  ASSERT_EQ(Times(1, 20).size(), 1u);
  Update({{"2001:db8:9::1", 64}, {"fe80::1", 64}}, &p);
  std::vector<Bytes> frames;
  ASSERT_EQ(Times(4, 80, &frames).size(), 4u);
  const std::vector<std::string> f = {"icmpv6.opt.prefix", "icmpv6.opt.prefix.valid_lifetime"};
  EXPECT_EQ(Dissect(frames, f, true),
            "2001:db8:9::1,2001:db8:2::1;7200,0\n2001:db8:9::1,2001:db8:2::1;7200,0\n"
            "2001:db8:9::1,2001:db8:2::1;7200,0\n2001:db8:9::1;7200\n");

  frames.clear();
  gnrglobalCfg.l3ForwardingMode = 1;
  GnrRaStateUpdate(0, 1400);
  // The pending advertisement comes 10 s after the last, then 16 s apart.
  EXPECT_EQ(Times(4, 80, &frames), (std::vector<int>{10, 26, 42}));
  EXPECT_EQ(Dissect(frames, {"icmpv6.nd.ra.router_lifetime", "icmpv6.opt.prefix.valid_lifetime", "icmpv6.opt.mtu"}),
            "0;0;1400\n0;0;1400\n0;0;1400\n");

  gnrglobalCfg.l3ForwardingMode = 2;
  GnrIpv6FirstOf(l2_, kV6LinkLocal)->dadState = kDadDuplicate;
  GnrRaStateUpdate(1, 1500);
  EXPECT_TRUE(Times(1, 40).empty());
}

// Where only checked addresses are used, another node's probe for the
// tentative link-local address stops the schedule at once.
TEST_F(RaTest, ADuplicateLinkLocalAddressStopsTheAdvertisements) {
  inst_->dad->mode = kDadModeStrict;
  Profile p;
  Update(addrs_, &p);
  ASSERT_EQ(Times(1, 20).size(), 1u);
  ASSERT_NE(l2_->ra->timer, nullptr);
  GnrIpv6FirstOf(l2_, kV6LinkLocal)->dadState = kDadTentative;
  Nd probe;
  probe.src = "::";
  probe.dst = "ff02::1:ff00:1";
  probe.target = "fe80::1";
  probe.lla = nullptr;
  ToRouter(NdFrame(probe, kGroupMac, kVm2Mac), kVlan2, 1);
  EXPECT_EQ(GnrIpv6FirstOf(l2_, kV6LinkLocal)->dadState, kDadDuplicate);
  EXPECT_EQ(l2_->ra->timer, nullptr);
  EXPECT_EQ(Await(1, 1).size(), 1u) << "the address is still defended";
  EXPECT_TRUE(Times(1, 40).empty());
}

}  // namespace
}  // namespace gnrbtest
