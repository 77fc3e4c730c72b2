// IPv6 on one VM port: ND snooping, DHCPv6 snooping into the IPv6 port
// database, its precedence, limits and aging, the DHCPv6 blocks, RA Guard,
// the advertised-target check of the spoof guard, and what malformed ND and
// DHCPv6 do (nothing).
#include "common/testing/wait.h"
#include "swsec_fixture.h"
#include "swsec_v6_frames.h"

namespace ozn::swsec::testing {
namespace {

using ozn::testing::Eventually;
using namespace std::chrono_literals;

class SwSecV6Test : public SwSecTest {
 protected:
  // ND snooping byte 0, DHCPv6 snooping byte 1, the ND timeout in minutes.
  void DiscoverV6(bool nd, bool dhcpv6, uint32_t minutes = 10) {
    Bytes v = {uint8_t(nd), uint8_t(dhcpv6)};
    PutLE(v, minutes);
    v.resize(14, 0);
    ASSERT_EQ(Set(kDiscoveryV6, v), HXK_OK);
  }
  // IPv6 bindings as (method, MAC, address).
  struct B {
    uint8_t method;
    Mac mac;
    Ip6 addr;
    bool operator==(const B&) const = default;
  };
  std::vector<B> V6() {
    std::vector<B> out;
    for (auto& e : Bindings(2)) {
      if (e.isIPv4) continue;
      B b{e.pad[2], {}, {}};
      std::memcpy(b.mac.data(), e.mac, 6);
      std::memcpy(b.addr.data(), e.addr, 16);
      out.push_back(b);
    }
    return out;
  }
  // Request/Reply for kAddr with the given lifetimes.
  void Lease(uint32_t xid, uint32_t pref, uint32_t valid, uint8_t type = 3) {
    Bytes ia = IaNa(7, IaAddr(kAddr, pref, valid));
    Send({ClientMsg(Msg(type, xid, Cat({kClientId, type == 6 ? Bytes{} : kServerId, IaNa(7, IaAddr(kAddr, 0, 0))})))});
    Deliver({ServerMsg(Msg(7, xid, Cat({kClientId, kServerId, ia})))});
  }
};

TEST_F(SwSecV6Test, NdSnoopingLearnsWhatTheVmClaims) {
  Enable();
  DiscoverV6(true, false);
  const Bytes nonce = {14, 1, 1, 2, 3, 4, 5, 6};
  const Bytes longLl = {1, 2, 2, 0, 0, 0, 0x77, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes frame;
    std::vector<B> want;
  } cases[] = {
      {"NS from :: (address probe)", Icmp6(VmMac(1), kAny, kAllNodes, 135, NdBody(kAddr, LlOpt(1, kOptMac))), {}},
      {"NS with source link-layer option", Icmp6(VmMac(1), kAddr, kAllNodes, 135, NdBody(kAddr2, LlOpt(1, kOptMac))),
       {{SWSEC_DISC_ND, kOptMac, kAddr}}},
      {"NS whose first option is a nonce", Icmp6(VmMac(1), kAddr, kAllNodes, 135, NdBody(kAddr2, nonce)),
       {{SWSEC_DISC_ND, VmMac(1), kAddr}}},
      {"NS with a 16-byte link-layer option", Icmp6(VmMac(1), kAddr, kAllNodes, 135, NdBody(kAddr2, longLl)), {}},
      {"NA: the target, with its link-layer option", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr2, LlOpt(2, kOptMac))),
       {{SWSEC_DISC_ND, kOptMac, kAddr2}}},
      {"NA without options", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr2)), {{SWSEC_DISC_ND, VmMac(1), kAddr2}}},
      {"NA cut inside its body", [] {
         Bytes f = Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr2));
         f.resize(f.size() - 6);
         return f;
       }(), {}},
      {"NA option running past the payload", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr2, {2, 3, 1, 2})), {}},
      {"NA behind a fragment header",
       Icmp6(VmMac(1), kLinkLocal, kAllNodes, 0, Cat({{58, 0, 0, 0, 0, 0, 0, 1}, {136, 0, 0, 0}, NdBody(kAddr2)}), 44),
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Set(kDiscoveryV6, Bytes(14, 0)), HXK_OK);  // flushes
    DiscoverV6(true, false);
    EXPECT_EQ(Send({c.frame}), 1u) << "snooping never drops";
    EXPECT_EQ(V6(), c.want);
  }
  // Repeats refresh, and the binding shows as ND with the IPv6 family.
  Send({Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr2))});
  auto all = Bindings(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].isIPv4, 0);
  EXPECT_EQ(all[0].pad[0], 0) << "no DHCP flag";
  // The counts that size a caller's buffer have it too.
  for (uint32_t kind : {1u, 2u}) {
    uint32_t n = 0;
    EXPECT_EQ(SwSec_PortDBGetNumEntries(vm_, kind, &n), HXK_OK);
    EXPECT_EQ(n, 1u) << "kind " << kind;
  }
}

TEST_F(SwSecV6Test, NdBindingsAgeByTheirTimeoutAndStopAtTheLimit) {
  Enable();
  DiscoverV6(true, false, 10);
  for (int i = 0; i < 16; ++i) {
    Ip6 a = kAddr;
    a[15] = uint8_t(i);
    Send({Icmp6(VmMac(1), a, kAllNodes, 135, NdBody(kAllNodes))});
  }
  EXPECT_EQ(V6().size(), 15u) << "the sixteenth is refused while none is stale";

  // Five minutes: the bindings learnt now with a ten-minute timeout are
  // past it once the timeout drops to four.
  host().advance(300s);
  DiscoverV6(true, false, 4);
  EXPECT_TRUE(Eventually([&] { return V6().empty(); }, 20s));

  DiscoverV6(true, false, 10);
  Send({Icmp6(VmMac(1), kAddr, kAllNodes, 135, NdBody(kAllNodes))});
  // The world measures its wait before starting it: a clock moved between
  // the two would push the wake-up past the expiry, so move it once armed.
  const uint64_t expiry = host().nowNs() + 600'000'000'000ull;
  ASSERT_TRUE(Eventually([&] { return host().worldWakesAt("SwSecAgingWorld") == expiry; }))
      << "the aging world never sleeps until the first expiry";
  host().advance(599s);
  Send({Icmp6(VmMac(1), kAddr2, kAllNodes, 135, NdBody(kAllNodes))});
  // The first one's expiry is reached.
  EXPECT_TRUE(AdvanceUntil(1s, [&] { return V6().size() == 1; }));
  EXPECT_EQ(V6()[0].addr, kAddr2);
}

TEST_F(SwSecV6Test, Dhcpv6ReplyBindsRefreshesAndRemoves) {
  Enable();
  DiscoverV6(true, true);
  // Solicit without Rapid Commit: nothing is pending, so its Reply binds nothing.
  Send({ClientMsg(Msg(1, 0x10, Cat({kClientId, IaNa(7)})))});
  Deliver({ServerMsg(Msg(7, 0x10, Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 1800, 3600))})))});
  EXPECT_TRUE(V6().empty());

  // A Reply to another MAC, or for another transaction, is ignored.
  Send({ClientMsg(Msg(3, 0x20, Cat({kClientId, kServerId, IaNa(7)})))});
  const Bytes reply = Msg(7, 0x20, Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 1800, 3600))}));
  EXPECT_EQ(Deliver({ServerMsg(reply, kOptMac), ServerMsg(Msg(7, 0x21, Bytes(reply.begin() + 4, reply.end())))}), 2u);
  EXPECT_TRUE(V6().empty());
  EXPECT_EQ(Deliver({ServerMsg(reply)}), 1u);
  EXPECT_EQ(V6(), (std::vector<B>{{SWSEC_DISC_DHCPV6, VmMac(1), kAddr}}));
  EXPECT_EQ(Bindings(0).size(), 1u) << "DHCPv6 counts with the DHCP kind";
  for (uint32_t kind : {0u, 2u}) {
    uint32_t n = 0;
    EXPECT_EQ(SwSec_PortDBGetNumEntries(vm_, kind, &n), HXK_OK);
    EXPECT_EQ(n, 1u) << "kind " << kind;
  }

  // ND for a granted address changes nothing.
  Send({Icmp6(VmMac(1), kAddr, kAllNodes, 135, NdBody(kAllNodes))});
  EXPECT_EQ(V6(), (std::vector<B>{{SWSEC_DISC_DHCPV6, VmMac(1), kAddr}}));

  // A Renew's Reply extends the lease: still there after the first one ran out.
  Lease(0x30, 1800, 7200, 5);
  host().advance(3601s);
  Send({Icmp6(VmMac(1), kAddr2, kAllNodes, 135, NdBody(kAllNodes))});  // a binding that ages first
  // Moved only once the aging world sleeps until the ND binding's expiry:
  // a move before its wait starts would push the wake-up past it.
  const uint64_t expiry = host().nowNs() + 600'000'000'000ull;
  ASSERT_TRUE(Eventually([&] { return host().worldWakesAt("SwSecAgingWorld") == expiry; }))
      << "the aging world never sleeps until the ND binding's expiry";
  host().advance(600s);
  EXPECT_TRUE(Eventually([&] { return V6().size() == 1; }, 20s));
  EXPECT_EQ(V6()[0].method, SWSEC_DISC_DHCPV6);

  // Valid lifetime 0 removes it; one below the preferred lifetime changes nothing.
  Lease(0x40, 1800, 1000, 5);
  EXPECT_EQ(V6().size(), 1u);
  Lease(0x41, 0, 0, 5);
  EXPECT_TRUE(V6().empty());

  // Rebind carries no Server Identifier and is still followed; a global
  // NoBinding to it removes the address.
  Lease(0x50, 1800, 3600);
  ASSERT_EQ(V6().size(), 1u);
  Send({ClientMsg(Msg(6, 0x51, Cat({kClientId, IaNa(7, IaAddr(kAddr, 0, 0))})))});
  Deliver({ServerMsg(Msg(7, 0x51, Cat({kClientId, kServerId, Status(3)})))});
  EXPECT_TRUE(V6().empty());

  // Release removes at once.
  Lease(0x60, 1800, 3600);
  ASSERT_EQ(V6().size(), 1u);
  Send({ClientMsg(Msg(8, 0x61, Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 0, 0))})))});
  EXPECT_TRUE(V6().empty());

  // A Rapid-Commit Solicit binds from its Reply; a DHCPv6 grant replaces ND.
  Send({Icmp6(VmMac(1), kAddr2, kAllNodes, 135, NdBody(kAllNodes))});
  Send({ClientMsg(Msg(1, 0x70, Cat({kClientId, kRapid, IaNa(7)})))});
  Deliver({ServerMsg(Msg(7, 0x70, Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr2, 1800, 3600))})))});
  EXPECT_EQ(V6(), (std::vector<B>{{SWSEC_DISC_DHCPV6, VmMac(1), kAddr2}}));

  // Turning DHCPv6 snooping off through the property flushes its bindings.
  ASSERT_EQ(Set(kDiscoveryV6, Bytes(14, 0)), HXK_OK);
  EXPECT_TRUE(V6().empty());
}

TEST_F(SwSecV6Test, ConfirmMarkedNotOnLinkRemovesItsAddressesWhenItExpires) {
  Enable();
  DiscoverV6(false, true);
  Lease(0x10, 1800, 3600);
  ASSERT_EQ(V6().size(), 1u);
  const Bytes confirm = Msg(4, 0x11, Cat({kClientId, IaNa(7, IaAddr(kAddr, 0, 0))}));
  Send({ClientMsg(confirm)});
  Deliver({ServerMsg(Msg(7, 0x11, Cat({kClientId, kServerId, Status(4)})))});
  EXPECT_EQ(V6().size(), 1u) << "kept until the Confirm expires";
  EXPECT_TRUE(AdvanceUntil(3s, [&] { return V6().empty(); }));

  // A later Success Reply to the same Confirm ends it and keeps the address.
  Lease(0x20, 1800, 3600);
  const Bytes confirm2 = Msg(4, 0x21, Cat({kClientId, IaNa(7, IaAddr(kAddr, 0, 0))}));
  Send({ClientMsg(confirm2)});
  Deliver({ServerMsg(Msg(7, 0x21, Cat({kClientId, kServerId, Status(4)})))});
  Deliver({ServerMsg(Msg(7, 0x21, Cat({kClientId, kServerId, Status(0)})))});
  host().advance(10s);
  host().drainEvents();
  EXPECT_EQ(V6().size(), 1u);
}

TEST_F(SwSecV6Test, PendingRequestsAreLimited) {
  Enable();
  DiscoverV6(false, true);
  for (uint32_t i = 0; i < 16; ++i) {
    Bytes id = kDuid;
    id.back() = uint8_t(i);
    Send({ClientMsg(Msg(3, 0x100 + i, Cat({Opt(1, id), kServerId, IaNa(7)})))});
  }
  // The sixteenth was not kept, so its Reply binds nothing; the first was.
  auto reply = [&](uint32_t i) {
    Bytes id = kDuid;
    id.back() = uint8_t(i);
    Ip6 a = kAddr;
    a[15] = uint8_t(i);
    Deliver({ServerMsg(Msg(7, 0x100 + i, Cat({Opt(1, id), kServerId, IaNa(7, IaAddr(a, 1800, 3600))})))});
  };
  reply(15);
  EXPECT_TRUE(V6().empty());
  reply(0);
  EXPECT_EQ(V6().size(), 1u);
}

// Malformed DHCPv6 is never dropped and never learnt, and nothing is read
// past an option (the sanitizers watch).
TEST_F(SwSecV6Test, HostileDhcpv6ChangesNothing) {
  Enable();
  DiscoverV6(false, true);
  const Bytes shortAddr = Opt(5, Bytes(kAddr.begin(), kAddr.end()));  // no lifetimes
  const Bytes shortStatus = Opt(13, {0});
  struct Case {
    const char* what;
    Bytes reply;
  } cases[] = {
      {"IA Address without lifetimes", Cat({kClientId, kServerId, IaNa(7, shortAddr)})},
      {"one-byte Status Code in the IA", Cat({kClientId, kServerId, IaNa(7, Cat({shortStatus, IaAddr(kAddr, 1, 9)}))})},
      {"one-byte Status Code in the address", Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 1, 9, shortStatus))})},
      {"one-byte global Status Code", Cat({kClientId, kServerId, shortStatus, IaNa(7, IaAddr(kAddr, 1, 9))})},
      {"address sub-option past its option", Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 1, 9, {0, 13, 0, 9, 0}))})},
      {"address with 1 trailing byte", Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 1, 9, {0}))})},
      {"IA sub-option past the IA", [] {
         Bytes ia = IaNa(7, IaAddr(kAddr, 1, 9));
         ia[3] -= 2;  // the IA ends inside its address
         return Cat({kClientId, kServerId, ia, {0, 0}});
       }()},
      {"IA_NA too short", Cat({kClientId, kServerId, Opt(3, {0, 0, 0, 7, 0, 0})})},
      {"option past the message", Cat({kClientId, kServerId, {0, 3, 0, 200}})},
      {"option header cut", Cat({kClientId, kServerId, {0, 3}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Send({ClientMsg(Msg(3, 0x33, Cat({kClientId, kServerId, IaNa(7)})))});
    EXPECT_EQ(Deliver({ServerMsg(Msg(7, 0x33, c.reply))}), 1u);
    EXPECT_TRUE(V6().empty());
    ASSERT_EQ(Set(kDiscoveryV6, Bytes(14, 0)), HXK_OK);  // drops what is pending
    DiscoverV6(false, true);
  }
  // UDP lengths that disagree with the frame: nothing learnt either.
  Bytes longUdp = ServerMsg(Msg(7, 0x33, Cat({kClientId, kServerId, IaNa(7, IaAddr(kAddr, 1, 9))})));
  longUdp[14 + 40 + 5] += 40;
  Bytes tinyUdp = longUdp;
  tinyUdp[14 + 40 + 4] = 0;
  tinyUdp[14 + 40 + 5] = 11;
  Send({ClientMsg(Msg(3, 0x33, Cat({kClientId, kServerId, IaNa(7)})))});
  EXPECT_EQ(Deliver({longUdp, tinyUdp}), 2u);
  EXPECT_TRUE(V6().empty());
  // A DUID is at most 130 bytes: a longer client identifier is never kept.
  for (size_t n : {131, 130}) {
    const Bytes id = Opt(1, Bytes(n, 7));
    Send({ClientMsg(Msg(3, 0x44, Cat({id, kServerId, IaNa(7)})))});
    Deliver({ServerMsg(Msg(7, 0x44, Cat({id, kServerId, IaNa(7, IaAddr(kAddr, 1, 9))})))});
    EXPECT_EQ(V6().size(), n == 130 ? 1u : 0u) << n;
  }
}

const Ip6 kMldv2Routers{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16};
const Ip6 kGroup{0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};

TEST_F(SwSecV6Test, BlocksRaGuardAndTheAdvertisedTargetCheck) {
  Enable();
  DiscoverV6(true, true);
  SecurityValue sec;
  sec.features = SEC_DHCPV6_CLIENT_BLOCK | SEC_DHCPV6_SERVER_BLOCK | SEC_RA_GUARD | SEC_PORT_SPOOFGUARD;
  Bytes mine = Entry(SWSEC_ENTRY_IPV6 | SWSEC_ENTRY_MAC, 0, VmMac(1), {}, 128);
  std::copy(kAddr.begin(), kAddr.end(), mine.begin() + 12);
  Bytes ll = Entry(SWSEC_ENTRY_IPV6, 0, {}, {}, 64);
  std::copy(kLinkLocal.begin(), kLinkLocal.begin() + 8, ll.begin() + 12);
  sec.portList = {mine, ll};
  ASSERT_EQ(Set(kSecurity, sec.Build()), HXK_OK);

  struct Case {
    const char* what;
    Bytes frame;
    size_t passed;
  } cases[] = {
      {"client message to 547", ClientMsg(Msg(3, 1, Cat({kClientId, kServerId, IaNa(7)}))), 0},
      {"server message to 546", Udp6({VmMac(1), kServerMac, kLinkLocal, kServer, 17}, 547, 546, Msg(7, 1, {})), 0},
      {"router advertisement", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 134, Bytes(12, 0)), 0},
      {"NA for its own address and MAC", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr, LlOpt(2, VmMac(1)))), 1},
      {"NA for its own address, no option", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr)), 1},
      {"NA for another address", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr2)), 0},
      {"NA giving its address another MAC", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr, LlOpt(2, kOptMac))), 0},
      {"NA with a bad option", Icmp6(VmMac(1), kLinkLocal, kAllNodes, 136, NdBody(kAddr, {2, 2, 0, 0, 0, 0, 0, 0})), 0},
      {"NS from ::", Icmp6(VmMac(1), kAny, kAllNodes, 135, NdBody(kAddr2)), 1},
      {"forged source", Icmp6(VmMac(1), kAddr2, kAllNodes, 135, NdBody(kAddr)), 0},
      {"listener report from :: behind its router alert", Icmp6Alert(VmMac(1), kAny, kMldv2Routers, 143, Mldv2Join(kGroup)), 1},
      {"listener report v1 from ::", Icmp6Alert(VmMac(1), kAny, kGroup, 131, Cat({{0, 0, 0, 0}, Bytes(kGroup.begin(), kGroup.end())})), 1},
      {"listener report from a forged source", Icmp6Alert(VmMac(1), kAddr2, kMldv2Routers, 143, Mldv2Join(kGroup)), 0},
      {"router advertisement behind a hop-by-hop header", Icmp6Alert(VmMac(1), kLinkLocal, kAllNodes, 134, Bytes(12, 0)), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send({c.frame}), c.passed);
  }
  // Snooping runs before the spoof guard: what the VM claimed is learnt
  // even when the frame is then dropped (its own address with both MACs,
  // and the other address).
  EXPECT_EQ(V6().size(), 3u);
}

}  // namespace
}  // namespace ozn::swsec::testing
