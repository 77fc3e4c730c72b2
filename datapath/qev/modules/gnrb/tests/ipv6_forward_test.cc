// The router's IPv6 path on a real switch: frames given to the router port
// are routed between two VLAN LIFs with IPv6 addresses, neighbours are
// solicited and their advertisements release the held packets, the
// router's own addresses are answered for, and errors go back to the
// sender; tshark reads what comes out of the VM ports.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gnr_flcache.h"
#include "gnrb_dissect.h"
#include "gnrb_ipv6_fixture.h"

namespace gnrbtest {
namespace {

TEST_F(Ipv6ForwardTest, RoutesOnceTheNeighbourAdvertises) {
  inst_->tun.maxArpHoldPkts = 2;
  // Three packets for an unknown neighbour: one solicitation to its group,
  // and the third packet displaces the oldest held one.
  for (uint8_t hlim : {64, 63, 62}) {
    Ip6 h;
    h.hlim = hlim;
    ToRouter(Frame(h), kVlan1);
  }
  std::vector<Bytes> ns = Await(-1, 1);
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(Dissect(ns, {"eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type", "icmpv6.nd.ns.target_address",
                         "icmpv6.opt.linkaddr", "icmpv6.checksum.status"}),
            "33:33:ff:00:00:02;2001:db8:2::1;ff02::1:ff00:2;255;135;2001:db8:2::2;02:50:56:56:44:52;1\n");
  EXPECT_EQ(inst_->heldPkts.load(), 2u);
  EXPECT_EQ(l2_->counter[kLifIpv6HoldDrop], 1u);

  Nd na = Advert("2001:db8:2::2");
  // An advertisement claiming the router's MAC resolves nothing.
  na.lla = GNR_COMMON_VMAC;
  ToRouter(NdFrame(na, GNR_COMMON_VMAC, kVm2Mac), kVlan2, 1);
  EXPECT_TRUE(NdState(l2_, "2001:db8:2::2") & kArpIncomplete);
  // The real one (no option: the frame's source) sends the held packets.
  na.lla = nullptr;
  ToRouter(NdFrame(na, GNR_COMMON_VMAC, kVm2Mac), kVlan2, 1);
  EXPECT_TRUE(NdState(l2_, "2001:db8:2::2") & kArpValid);
  ToRouter(Frame(Ip6{}), kVlan1);
  std::vector<Bytes> fwd = Await(1, 3);
  EXPECT_EQ(Dissect(fwd, {"eth.src", "eth.dst", "vlan.id", "ipv6.src", "ipv6.dst", "ipv6.hlim", "udp.length"}),
            "02:50:56:56:44:52;00:50:56:00:00:02;;2001:db8:1::5;2001:db8:2::2;62;26\n"
            "02:50:56:56:44:52;00:50:56:00:00:02;;2001:db8:1::5;2001:db8:2::2;61;26\n"
            "02:50:56:56:44:52;00:50:56:00:00:02;;2001:db8:1::5;2001:db8:2::2;63;26\n");
  EXPECT_EQ(inst_->heldPkts.load(), 0u);
  EXPECT_EQ(l2_->counter[kLifIpv6Fwd], 3u);
}

// Solicitations the router answers for its address, and those it must not.
TEST_F(Ipv6ForwardTest, AnswersSolicitationsForItsOwnAddresses) {
  struct Case {
    const char* name;
    Nd ns;
    const uint8_t* dstMac;
    const char* want;
  };
  const uint8_t* group = kGroupMac;
  const Case cases[] = {
      {"to the group", Nd{}, group,
       "00:50:56:00:00:01;2001:db8:1::1;2001:db8:1::5;136;1;1;1;2001:db8:1::1;02:50:56:56:44:52;1\n"},
      {"unicast, no option: to the frame's source", With<Nd>([](Nd& m) { m.dst = "2001:db8:1::1"; m.lla = nullptr; }),
       GNR_COMMON_VMAC, "00:50:56:00:00:01;2001:db8:1::1;2001:db8:1::5;136;1;1;1;2001:db8:1::1;02:50:56:56:44:52;1\n"},
      {"hop limit 254", With<Nd>([](Nd& m) { m.hlim = 254; }), group, ""},
      {"bad checksum", With<Nd>([](Nd& m) { m.badCsum = true; }), group, ""},
      {"not our address", With<Nd>([](Nd& m) { m.target = "2001:db8:1::9"; m.dst = "ff02::1:ff00:9"; }), group, ""},
      {"another LIF's address", With<Nd>([](Nd& m) { m.target = "2001:db8:2::1"; }), group, ""},
  };
  for (const Case& c : cases) {
    ToRouter(NdFrame(c.ns, c.dstMac, kVm1Mac), kVlan1);
    ExpectOneOrNone(0,
                    {"eth.dst", "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s",
                     "icmpv6.nd.na.flag.o", "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr",
                     "icmpv6.checksum.status"},
                    c.want, c.name);
  }
  EXPECT_EQ(l1_->counter[kLifIpv6NaTx], 2u);
  EXPECT_TRUE(FromRouter(1).empty());
}

TEST_F(Ipv6ForwardTest, AnAddressIsAnnouncedToAllNodes) {
  GnrReadLock(inst_->lock);
  GnrIcmpv6SendUnsolicitedNA(l1_, In6("2001:db8:1::1").b);
  GnrReadUnlock(inst_->lock);
  ExpectOneOrNone(0,
                  {"frame.len", "eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.nd.na.flag.r",
                   "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o", "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr",
                   "icmpv6.checksum.status"},
                  "86;33:33:00:00:00:01;2001:db8:1::1;ff02::1;255;0;0;0;2001:db8:1::1;02:50:56:56:44:52;1\n",
                  "unsolicited");
}

// Another node's duplicate address probe for a tentative address: the
// address becomes duplicate and the router still defends it to all nodes.
TEST_F(Ipv6ForwardTest, ADuplicateAddressProbeMarksATentativeAddressDuplicate) {
  GnrWriteLock(inst_->lock);
  GnrGetIpv6Info(l1_, In6("2001:db8:1::1").b)->dadState = kDadTentative;
  GnrWriteUnlock(inst_->lock);
  Nd probe;
  probe.src = "::";
  probe.lla = nullptr;
  ToRouter(NdFrame(probe, kGroupMac, kVm1Mac), kVlan1);
  std::vector<Bytes> got = Await(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Dissect(got, {"eth.dst", "ipv6.src", "ipv6.dst", "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s",
                          "icmpv6.nd.na.target_address", "icmpv6.checksum.status"}),
            "33:33:00:00:00:01;2001:db8:1::1;ff02::1;1;0;2001:db8:1::1;1\n");
  EXPECT_EQ(GnrGetIpv6Info(l1_, In6("2001:db8:1::1").b)->dadState, kDadDuplicate);
  // A tentative address is no destination yet: a packet for it goes nowhere.
  GnrGetIpv6Info(l2_, In6("2001:db8:2::1").b)->dadState = kDadTentative;
  Ip6 h;
  h.dst = "2001:db8:2::1";
  h.src = "2001:db8:2::2";
  ToRouter(Frame(h, GNR_COMMON_VMAC, kVm2Mac), kVlan2, 1);
  EXPECT_EQ(l2_->counter[kLifIpv6OwnDrop], 1u);
}

// Errors about what cannot be forwarded go back to the sender, from the
// address of the LIF the route back leaves by, their traffic class zero
// whatever the offender's.
TEST_F(Ipv6ForwardTest, ErrorsGoBackToTheSender) {
  StaticNeighbour6(l1_, "2001:db8:1::5", kVm1Mac);
  StaticNeighbour6(l2_, "2001:db8:2::2", kVm2Mac);
  struct Case {
    const char* name;
    Ip6 h;
    const char* want;
  };
  const Case cases[] = {
      {"no route", With<Ip6>([](Ip6& h) { h.dst = "2001:db8:9::1"; h.payload = 60; }),
       "2001:db8:1::1;2001:db8:1::5;0x00000000;65;1;0;108;1\n"},
      {"hop limit 1", With<Ip6>([](Ip6& h) { h.hlim = 1; }), "2001:db8:1::1;2001:db8:1::5;0x00000000;65;3;0;74;1\n"},
      {"long, cut to the minimum MTU", With<Ip6>([](Ip6& h) { h.dst = "2001:db8:9::1"; h.payload = 1460; }),
       "2001:db8:1::1;2001:db8:1::5;0x00000000;65;1;0;1234;1\n"},
      {"about an error", With<Ip6>([](Ip6& h) { h.dst = "2001:db8:9::1"; h.next = kIpProtoIcmp6; h.icmpType = 1; }), ""},
  };
  for (const Case& c : cases) {
    ToRouter(Frame(c.h), kVlan1);
    ExpectOneOrNone(0,
                    {"ipv6.src", "ipv6.dst", "ipv6.tclass", "ipv6.hlim", "icmpv6.type", "icmpv6.code", "ipv6.plen",
                     "icmpv6.checksum.status"},
                    c.want, c.name);
  }
  EXPECT_EQ(l1_->counter[kLifIpv6NoRouteDrop], 3u);
  EXPECT_EQ(l1_->counter[kLifIpv6HopLimitDrop], 1u);
  EXPECT_TRUE(FromRouter(1).empty()) << "nothing was forwarded";
}

// A neighbour that never answers: three solicitations a second apart, then
// the held packet is answered with address unreachable.
TEST_F(Ipv6ForwardTest, AHeldPacketWhoseNeighbourNeverAnswersGetsAddressUnreachable) {
  StaticNeighbour6(l1_, "2001:db8:1::5", kVm1Mac);
  Ip6 h;
  h.dst = "2001:db8:2::2";
  ToRouter(Frame(h), kVlan1);
  EXPECT_EQ(inst_->heldPkts.load(), 1u);
  std::vector<Bytes> got;
  for (int s = 0; s < 4; ++s) {
    Seconds(1);
    ASSERT_TRUE(Eventually([&] {
      for (auto& f : AllFromRouter()) got.push_back(f);
      return got.size() >= static_cast<size_t>(std::min(s + 2, 4));
    })) << "second " << s;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Dissect(got, {"ipv6.dst", "icmpv6.type", "icmpv6.code", "icmpv6.nd.ns.target_address"}),
            "ff02::1:ff00:2;135;0;2001:db8:2::2\n"
            "ff02::1:ff00:2;135;0;2001:db8:2::2\n"
            "ff02::1:ff00:2;135;0;2001:db8:2::2\n"
            "2001:db8:1::5;1;3;\n");
  EXPECT_EQ(inst_->heldPkts.load(), 0u);
  EXPECT_EQ(NdState(l2_, "2001:db8:2::2"), 0u);
}

// Advertisements nobody asked for: a static neighbour keeps its MAC, and an
// unknown target gets no entry.
TEST_F(Ipv6ForwardTest, AdvertisementsNobodyAskedForChangeNothing) {
  static const uint8_t kOther[6] = {0x00, 0x50, 0x56, 0, 0, 9};
  StaticNeighbour6(l2_, "2001:db8:2::2", kVm2Mac);
  Nd na = Advert("2001:db8:2::2");
  na.lla = kOther;
  ToRouter(NdFrame(na, GNR_COMMON_VMAC, kOther), kVlan2, 1);
  na.src = na.target = "2001:db8:2::3";
  ToRouter(NdFrame(na, GNR_COMMON_VMAC, kOther), kVlan2, 1);
  EXPECT_EQ(l2_->counter[kLifIpv6NaRx], 2u);
  EXPECT_EQ(NdState(l2_, "2001:db8:2::3"), 0u);
  ToRouter(Frame(Ip6{}), kVlan1);
  std::vector<Bytes> fwd = Await(1, 1);
  EXPECT_EQ(Dissect(fwd, {"eth.dst"}), "00:50:56:00:00:02\n");
}

// With the strict reverse-path check a source whose way back leaves by
// another LIF is dropped.
TEST_F(Ipv6ForwardTest, TheStrictReversePathCheckDropsSpoofedSources) {
  StaticNeighbour6(l2_, "2001:db8:2::2", kVm2Mac);
  l1_->urpfMode = 2;
  Ip6 spoofed;
  spoofed.src = "2001:db8:2::9";
  ToRouter(Frame(spoofed), kVlan1);
  ToRouter(Frame(Ip6{}), kVlan1);
  std::vector<Bytes> fwd = Await(1, 1);
  EXPECT_EQ(Dissect(fwd, {"ipv6.src"}), "2001:db8:1::5\n");
  EXPECT_EQ(l1_->counter[kLifIpv6UrpfDrop], 1u);
}

// Duplicate address detection the control plane asks for: probes from ::
// at the instance's interval, then the address is assigned; a probe of
// another node meanwhile makes it duplicate and ends the probes.
TEST_F(Ipv6ForwardTest, DadProbesAssignAnAddressUnlessAnotherNodeClaimsIt) {
  inst_->dad->wt = 1;
  inst_->dad->mr = 3;
  char token[kDadTokenLen] = "run-1";
  const In6 addr("2001:db8:2::1");
  auto state = [&] { return GnrGetIpv6Info(l2_, addr.b)->dadState; };
  auto start = [&] {
    GnrWriteLock(inst_->lock);
    GnrDadStatusApply(inst_, l2_, addr.b, 1, token);
    GnrWriteUnlock(inst_->lock);
  };
  start();
  EXPECT_EQ(state(), kDadTentative);
  std::vector<Bytes> probes;
  for (int s = 0; s < 3; ++s) {
    Seconds(1);
    for (auto& f : Await(1, 1)) probes.push_back(f);
    if (s == 1) start();  // the same token again changes nothing
  }
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(Dissect({probes[0]}, {"frame.len", "eth.dst", "ipv6.src", "ipv6.dst", "ipv6.hlim",
                                  "icmpv6.nd.ns.target_address", "icmpv6.opt.type", "icmpv6.checksum.status"}),
            "78;33:33:ff:00:00:01;::;ff02::1:ff00:1;255;2001:db8:2::1;;1\n");
  EXPECT_EQ(state(), kDadAssigned);
  Seconds(2);
  EXPECT_TRUE(FromRouter(1).empty()) << "no probe after the last";

  // A new run; vm2 probes for the same address after the first probe.
  std::strcpy(token, "run-2");
  start();
  Seconds(1);
  ASSERT_EQ(Await(1, 1).size(), 1u);
  Nd theirs;
  theirs.src = "::";
  theirs.dst = "ff02::1:ff00:1";
  theirs.target = "2001:db8:2::1";
  theirs.lla = nullptr;
  ToRouter(NdFrame(theirs, kGroupMac, kVm2Mac), kVlan2, 1);
  EXPECT_EQ(state(), kDadDuplicate);
  EXPECT_EQ(Await(1, 1).size(), 1u) << "the router still defends it to all nodes";
  Seconds(3);
  EXPECT_TRUE(FromRouter(1).empty()) << "the run ended";
  EXPECT_EQ(state(), kDadDuplicate);

  // A run whose address goes ends with it (and leaves nothing behind).
  std::strcpy(token, "run-3");
  start();
  ASSERT_EQ(SetV6("l2", kLifIpDel, "2001:db8:2::1", 64), HXK_OK);
  Seconds(2);
  EXPECT_TRUE(FromRouter(1).empty());
}

// In the strict DAD mode another node's probe ends the run at once: the
// pending probe is cancelled with the LIF reference it held.
TEST_F(Ipv6ForwardTest, InTheStrictDadModeAClaimedAddressEndsItsRunAtOnce) {
  inst_->dad->wt = 1;
  inst_->dad->mr = 5;
  char token[kDadTokenLen] = "strict-1";
  const In6 addr("2001:db8:2::1");
  const uint64_t refs = l2_->refCount.load();
  GnrWriteLock(inst_->lock);
  GnrDadStatusApply(inst_, l2_, addr.b, 1, token);
  GnrWriteUnlock(inst_->lock);
  Seconds(1);
  ASSERT_EQ(Await(1, 1).size(), 1u) << "the first probe";
  ASSERT_NE(GnrGetIpv6Info(l2_, addr.b)->dadTimer, nullptr);
  // (Strict from here: l2 has no checked address to probe from before.)
  inst_->dad->mode = kDadModeStrict;
  Nd theirs;
  theirs.src = "::";
  theirs.target = "2001:db8:2::1";
  theirs.lla = nullptr;
  ToRouter(NdFrame(theirs, kGroupMac, kVm2Mac), kVlan2, 1);
  const GnrIpv6AddrInfo* rec = GnrGetIpv6Info(l2_, addr.b);
  EXPECT_EQ(rec->dadState, kDadDuplicate);
  EXPECT_EQ(rec->dadTimer, nullptr);
  EXPECT_EQ(l2_->refCount.load(), refs);
  Await(1, 1);  // the defence to all nodes
  Seconds(2);
  EXPECT_TRUE(FromRouter(1).empty()) << "no probe after the claim";
}

// A control-plane LIF update replaces the LIF's IPv6 addresses unless it
// names only ones the LIF has; one without addresses takes them all.
TEST_F(Ipv6ForwardTest, LifUpdatesReplaceTheIpv6Addresses) {
  const Bytes v4 = {2, 0xff, 0xff, 0xff, 0, 10, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  UpdateV6("l1", {{"2001:db8:1::1", 64}}, v4, 1);
  EXPECT_NE(GnrGetIpv6Info(l1_, In6("2001:db8:1::1").b), nullptr) << "already the LIF's: kept";
  UpdateV6("l1", {{"2001:db8:1::9", 64}, {"fe80::1", 64}}, v4, 1);
  EXPECT_EQ(GnrGetIpv6Info(l1_, In6("2001:db8:1::1").b), nullptr);
  EXPECT_NE(GnrGetIpv6Info(l1_, In6("2001:db8:1::9").b), nullptr);
  EXPECT_NE(GnrGetIpv6Info(l1_, In6("fe80::1").b), nullptr);
  UpdateV6("l1", {}, v4, 1);
  EXPECT_NE(GnrGetIpv6Info(l1_, In6("2001:db8:1::9").b), nullptr) << "no IPv6 entry to differ";
  UpdateV6("l1", {});
  EXPECT_FALSE(GnrLifHasIpv6(l1_));
  EXPECT_EQ(GnrGetIpv6Info(l1_, In6("2001:db8:1::9").b), nullptr);
}

// The address store: what an add installs, and that a delete takes the
// LIF's whole IPv6 configuration.
TEST_F(Ipv6ForwardTest, AddressesInstallTheirNeighboursAndRoutesAndGoTogether) {
  ASSERT_EQ(SetV6("l1", kLifIpAdd, "fe80::1", 64), HXK_OK);
  GnrReadLock(inst_->lock);
  const GnrIpv6AddrInfo* ll = GnrGetIpv6Info(l1_, In6("fe80::1").b);
  ASSERT_NE(ll, nullptr);
  EXPECT_EQ(ll->prefixLen, 128);
  EXPECT_EQ(ll->kind, kV6LinkLocal);
  // The scoped /128 carries the VLAN id in bytes 2-5; the bare address
  // matches nothing.
  uint8_t key[16];
  GnrIpv6ScopeKey(In6("fe80::1").b, kVlan1, key);
  EXPECT_EQ(key[2], kVlan1);
  GnrRouteEntryv6* rt = GnrRouteLookupv6(inst_, key, 128);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->prefixLen, 128);
  EXPECT_EQ(rt->flags & (kRtLinkScoped | kRtConnected), kRtLinkScoped | kRtConnected);
  EXPECT_EQ(GnrRouteLookupv6(inst_, In6("fe80::1").b, 128), nullptr);
  uint8_t groupKey[16];
  GnrIpv6ScopeKey(In6("ff02::1:ff00:1").b, kVlan1, groupKey);
  EXPECT_NE(GnrRouteLookupv6(inst_, groupKey, 128), nullptr);
  GnrReadUnlock(inst_->lock);
  EXPECT_EQ(NdState(l1_, "fe80::1") & (kArpStatic | kArpValid), kArpStatic | kArpValid);
  EXPECT_EQ(NdState(l1_, "ff02::1:ff00:1") & kArpStatic, kArpStatic);

  EXPECT_EQ(SetV6("l1", kLifIpAdd, "2001:db8:1::1", 64), HXK_OK) << "the same address again";
  EXPECT_EQ(SetV6("l1", kLifIpAdd, "2001:db8:1::1", 80), HXK_EXISTS);
  EXPECT_EQ(SetV6("l1", kLifIpAdd, "2001:db8:1::2", 0), HXK_BAD_PARAM);
  EXPECT_EQ(SetV6("l1", kLifIpDel, "2001:db8:1::1", 48), HXK_FAILURE) << "another prefix length";
  EXPECT_EQ(SetV6("nope", kLifIpAdd, "2001:db8:1::1", 64), HXK_NOT_FOUND);

  const uint32_t routes = inst_->routeCount6, v4Routes = inst_->routeCount;
  ASSERT_EQ(SetV6("l1", kLifIpDel, "2001:db8:1::1", 64), HXK_OK);
  EXPECT_EQ(GnrGetIpv6Info(l1_, In6("fe80::1").b), nullptr) << "both addresses went";
  EXPECT_FALSE(GnrLifHasIpv6(l1_));
  EXPECT_EQ(l1_->v6State, kLifV6Removed);
  EXPECT_EQ(NdState(l1_, "fe80::1"), 0u);
  EXPECT_EQ(NdState(l1_, "2001:db8:1::1"), 0u);
  // fe80::1, its group (shared with 2001:db8:1::1) and the /64 went; l2's
  // two stay, the IPv4 table is untouched, and the LIF still routes IPv4.
  EXPECT_EQ(inst_->routeCount6, routes - 3);
  EXPECT_EQ(inst_->routeCount, v4Routes);
  EXPECT_TRUE(l1_->flags & kLifRouting);
  // Configured again.
  ASSERT_EQ(SetV6("l1", kLifIpAdd, "2001:db8:1::1", 64), HXK_OK);
  EXPECT_EQ(l1_->v6State, kLifV6Again);
}

// The lookup cache on the IPv6 path: a forwarded destination is cached and
// hit by the next packet; a route change retires the entry at its next
// use, so no packet follows the old next hop.
TEST_F(Ipv6ForwardTest, CachedDecisionsGoWithARouteChange) {
  StaticNeighbour6(l2_, "2001:db8:2::2", kVm2Mac);
  auto route = [&](uint32_t op, const char* gw) {
    GnrWriteLock(inst_->lock);
    const HXK_ReturnStatus st =
        GnrUpdateRouteLockedv6(inst_, op, kRtGateway, In6("2001:db8:9::").b, 64, In6(gw).b, nullptr, 0);
    GnrWriteUnlock(inst_->lock);
    return st;
  };
  auto counter = [](GnrFLCounter c) {
    GnrFLTable* t = GnrFLTableGet();
    const uint64_t v = t != nullptr ? t->ctr[c] : 0;
    GnrFLTablePut(t);
    return v;
  };
  ASSERT_EQ(route(kRouteOpAdd, "2001:db8:2::2"), HXK_OK);
  Ip6 h;
  h.dst = "2001:db8:9::1";
  const uint64_t adds = counter(kFLAdds), hits = counter(kFLHits);
  for (int i = 0; i < 2; ++i) ToRouter(Frame(h), kVlan1);
  EXPECT_EQ(Await(1, 2).size(), 2u);
  EXPECT_EQ(counter(kFLAdds), adds + 1);
  EXPECT_EQ(counter(kFLHits), hits + 1);

  // The route becomes a blackhole: the next packet goes nowhere.
  ASSERT_EQ(route(kRouteOpDelete, "2001:db8:2::2"), HXK_OK);
  GnrWriteLock(inst_->lock);
  ASSERT_EQ(GnrUpdateRouteLockedv6(inst_, kRouteOpAdd, kRtBlackhole, In6("2001:db8:9::").b, 64, In6("::").b, nullptr,
                                   0),
            HXK_OK);
  GnrWriteUnlock(inst_->lock);
  const uint64_t deletes = counter(kFLDeletes);
  ToRouter(Frame(h), kVlan1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(FromRouter(1).empty()) << "nothing by the old next hop";
  EXPECT_EQ(counter(kFLDeletes), deletes + 1);
  EXPECT_EQ(l1_->counter[kLifIpv6BlackholeDrop], 1u);
}

// A gateway's next hop keeps its static neighbour, with a reference on it
// and on its LIF, until the entry goes; a learnt neighbour is not kept.
TEST_F(Ipv6ForwardTest, AGatewayNextHopKeepsItsStaticNeighbour) {
  StaticNeighbour6(l2_, "2001:db8:2::2", kVm2Mac);
  auto route = [&](uint32_t op, const char* prefix, const char* gw) {
    GnrWriteLock(inst_->lock);
    const HXK_ReturnStatus st = GnrUpdateRouteLockedv6(inst_, op, kRtGateway, In6(prefix).b, 64, In6(gw).b, nullptr, 0);
    GnrWriteUnlock(inst_->lock);
    return st;
  };
  auto nextHop = [&](const char* dst) { return GnrRouteLookupv6(inst_, In6(dst).b, 128)->slot[0].nh; };
  auto entry = [&](const char* addr) {
    GnrReadLock(l2_->arpLock);
    GnrArpEntry* e = GnrNdLookup(l2_, 0, In6(addr).b);
    GnrReadUnlock(l2_->arpLock);
    return e;
  };
  auto send = [&](const char* dst) {
    Ip6 h;
    h.dst = dst;
    ToRouter(Frame(h), kVlan1);
    return Await(1, 1).size();
  };
  const uint64_t lifRefs = l2_->refCount.load();
  ASSERT_EQ(route(kRouteOpAdd, "2001:db8:9::", "2001:db8:2::2"), HXK_OK);
  ASSERT_EQ(send("2001:db8:9::1"), 1u);
  GnrArpEntry* first = entry("2001:db8:2::2");
  EXPECT_EQ(nextHop("2001:db8:9::1")->arp, first);
  EXPECT_EQ(first->refCount.load(), 2u);
  EXPECT_EQ(l2_->refCount.load(), lifRefs + 1);
  ASSERT_EQ(send("2001:db8:9::1"), 1u) << "from the lookup cache";

  // The entry is replaced (as command 111 does): the next packet keeps the new one.
  GnrWriteLock(l2_->arpLock);
  GnrNdLookup(l2_, kArpLookupDelete, In6("2001:db8:2::2").b);
  GnrWriteUnlock(l2_->arpLock);
  StaticNeighbour6(l2_, "2001:db8:2::2", kVm2Mac);
  ASSERT_EQ(send("2001:db8:9::1"), 1u);
  GnrArpEntry* second = entry("2001:db8:2::2");
  EXPECT_EQ(nextHop("2001:db8:9::1")->arp, second);
  EXPECT_EQ(l2_->refCount.load(), lifRefs + 1);

  // A learnt neighbour stays in its table only.
  ASSERT_EQ(route(kRouteOpAdd, "2001:db8:8::", "2001:db8:2::3"), HXK_OK);
  Ip6 h;
  h.dst = "2001:db8:8::1";
  ToRouter(Frame(h), kVlan1);
  Await(1, 1);  // the solicitation
  Nd na = Advert("2001:db8:2::3");
  na.lla = nullptr;
  ToRouter(NdFrame(na, GNR_COMMON_VMAC, kVm2Mac), kVlan2, 1);
  ASSERT_EQ(Await(1, 1).size(), 1u) << "the held packet";
  EXPECT_EQ(send("2001:db8:8::1"), 1u);
  EXPECT_EQ(nextHop("2001:db8:8::1")->arp, nullptr);

  ASSERT_EQ(route(kRouteOpDelete, "2001:db8:9::", "2001:db8:2::2"), HXK_OK);
  EXPECT_EQ(second->refCount.load(), 1u) << "the table's own";
  EXPECT_EQ(l2_->refCount.load(), lifRefs);
}

// The LIF answers for the addresses of its proxy table: from the address
// itself, solicited and overriding nothing; and the classification the
// receive path and the uplinks ask of a frame, as one table.
TEST_F(Ipv6ForwardTest, TheProxyTableIsAnsweredForAndFramesAreClassified) {
  GnrWriteLock(l1_->proxyLock);
  ASSERT_EQ(GnrProxyArpAddEntry(l1_, kArpFamilyV6, In6("2001:db8:1::77").b, GNR_COMMON_VMAC), HXK_OK);
  GnrWriteUnlock(l1_->proxyLock);
  Nd ns;
  ns.dst = "ff02::1:ff00:77";
  ns.target = "2001:db8:1::77";
  const uint8_t kGroup77[6] = {0x33, 0x33, 0xff, 0, 0, 0x77};
  ToRouter(NdFrame(ns, kGroup77, kVm1Mac), kVlan1);
  ExpectOneOrNone(0, {"eth.dst", "ipv6.src", "ipv6.dst", "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s",
                      "icmpv6.nd.na.flag.o", "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr",
                      "icmpv6.checksum.status"},
                  "00:50:56:00:00:01;2001:db8:1::77;2001:db8:1::5;0;1;0;2001:db8:1::77;02:50:56:56:44:52;1\n",
                  "proxied");

  auto classify = [&](const Bytes& f, uint32_t mode) {
    hxk_Pkt* p = nullptr;
    EXPECT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    GnrPktCtx ctx{};
    ctx.pkt = p;
    ctx.frame = hxk_PktFrameMappedPointerGet(p);
    ctx.eth = reinterpret_cast<GnrEthHdr*>(ctx.frame);
    ctx.l3Off = kEthHdrLen;
    ctx.inLif = l1_;
    const uint32_t got = GnrFilterNdp(&ctx, mode, GNR_COMMON_VMAC);
    hxk_PktRelease(p);
    return got;
  };
  Nd fromOwn;
  fromOwn.src = "2001:db8:1::1";
  fromOwn.target = "2001:db8:1::9";
  Bytes badCode = NdFrame(ns, kGroup77, kVm1Mac);
  badCode[kEthHdrLen + kIp6HdrLen + 1] = 1;
  Ip6 udp;
  udp.dst = "2001:db8:1::77";
  const struct {
    const char* name;
    Bytes frame;
    uint32_t mode, want;
  } cases[] = {
      {"proxied target", NdFrame(ns, kGroup77, kVm1Mac), kNdFilterProxy, kNdFilterProxy},
      {"proxied target, other modes", NdFrame(ns, kGroup77, kVm1Mac), kNdFilterOwnSource | kNdFilterToMac, 0},
      {"from the LIF's address", NdFrame(fromOwn, kGroup77, kVm1Mac), kNdFilterOwnSource, kNdFilterOwnSource},
      {"to the MAC", NdFrame(fromOwn, GNR_COMMON_VMAC, kVm1Mac), kNdFilterToMac, kNdFilterToMac},
      {"an advertisement to the MAC", NdFrame(Advert("2001:db8:1::5", "2001:db8:1::1"), GNR_COMMON_VMAC, kVm1Mac), 0,
       kNdFilterToMac},
      {"code 1", badCode, kNdFilterProxy, 0},
      {"not ND", Frame(udp), kNdFilterProxy | kNdFilterToMac, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.frame, c.mode), c.want) << c.name;
}

// Frames reach the router with the portset held (as a dispatch drain has
// it) and take the LIF locks; address changes take the LIF locks and
// change the port's receive filter, which needs the portset for writing.
// A change must never wait for the portset under those locks. Bounded: a
// hang fails the run instead of stalling it.
// How often the router port's exact multicast list holds a MAC, and how
// many group MACs it holds in all.
struct PortGroups {
  uint32_t total = 0;
  uint32_t Count(const uint8_t mac[6]) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < frp.multicastCount; ++i) n += std::memcmp(frp.multicastAddrs[i], mac, 6) == 0;
    return n;
  }
  hxk_EthFRP frp{};
};
PortGroups GroupsOf(const GnrConnection* conn) {
  PortGroups g;
  EXPECT_EQ(hxk_PortGetFRP(conn->portId, &g.frp), HXK_OK);
  for (uint32_t i = 0; i < g.frp.multicastCount; ++i) g.total += g.frp.multicastAddrs[i][0] == 0x33;
  return g;
}

// Both LIFs' addresses share the group ff02::1:ff00:1. Cycles of an extra
// address on l1 each take its group in and out of the port's list, and a
// group past the list's room takes the slot another group leaves.
TEST_F(Ipv6ForwardTest, TheRouterPortHoldsEachGroupMacOnceWhileAnAddressUsesIt) {
  const uint8_t extra[6] = {0x33, 0x33, 0xff, 0x02, 0x00, 0x03};
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(SetV6("l1", kLifIpAdd, "2001:db8:1::2:3", 64), HXK_OK) << i;
    PortGroups g = GroupsOf(conn_);
    ASSERT_EQ(g.Count(extra), 1u) << i;
    ASSERT_EQ(g.Count(kGroupMac), 1u) << i;
    // A delete takes l1's whole IPv6 configuration; l2 still uses the shared group.
    ASSERT_EQ(SetV6("l1", kLifIpDel, "2001:db8:1::2:3", 64), HXK_OK) << i;
    g = GroupsOf(conn_);
    ASSERT_EQ(g.Count(extra), 0u) << i;
    ASSERT_EQ(g.Count(kGroupMac), 1u) << i;
    ASSERT_EQ(g.total, 1u) << i;
  }

  // l2's group and 32 more of l1's: 33 groups for 32 slots.
  std::vector<std::string> addrs;
  for (int i = 1; i <= 32; ++i) addrs.push_back("2001:db8:1::1:" + std::to_string(i));
  for (const std::string& a : addrs) ASSERT_EQ(SetV6("l1", kLifIpAdd, a.c_str(), 64), HXK_OK) << a;
  const uint8_t last[6] = {0x33, 0x33, 0xff, 0x01, 0x00, 0x32};
  PortGroups g = GroupsOf(conn_);
  EXPECT_EQ(g.total, HXK_ETH_MAX_EXACT_MULTICAST_ADDRS);
  EXPECT_EQ(g.Count(kGroupMac), 1u);
  EXPECT_EQ(g.Count(last), 0u) << "no room for the 33rd";
  ASSERT_EQ(SetV6("l2", kLifIpDel, "2001:db8:2::1", 64), HXK_OK);
  g = GroupsOf(conn_);
  EXPECT_EQ(g.total, HXK_ETH_MAX_EXACT_MULTICAST_ADDRS);
  EXPECT_EQ(g.Count(kGroupMac), 0u);
  EXPECT_EQ(g.Count(last), 1u) << "the 33rd took the freed slot";
  ASSERT_EQ(SetV6("l1", kLifIpDel, addrs[0].c_str(), 64), HXK_OK);
  EXPECT_EQ(GroupsOf(conn_).total, 0u);
  ASSERT_EQ(SetV6("l2", kLifIpAdd, "2001:db8:2::1", 64), HXK_OK);
  g = GroupsOf(conn_);
  EXPECT_EQ(g.total, 1u);
  EXPECT_EQ(g.Count(kGroupMac), 1u);
}

// A LIF that goes takes the groups only it used out of the port's list.
TEST_F(Ipv6ForwardTest, ARemovedLifsGroupMacsLeaveTheRouterPort) {
  const uint8_t extra[6] = {0x33, 0x33, 0xff, 0x02, 0x00, 0x03};
  ASSERT_EQ(SetV6("l1", kLifIpAdd, "2001:db8:1::2:3", 64), HXK_OK);
  ASSERT_EQ(GroupsOf(conn_).Count(extra), 1u);
  ASSERT_EQ(GnrRemoveLif(Name("l1").text, 1, kLifRemoveByDevice), HXK_OK);
  l1_ = nullptr;
  const PortGroups g = GroupsOf(conn_);
  EXPECT_EQ(g.Count(extra), 0u);
  EXPECT_EQ(g.Count(kGroupMac), 1u) << "l2's address still uses the shared group";
  EXPECT_EQ(g.total, 1u);
}

TEST_F(Ipv6ForwardTest, AddressChangesWhileFramesArriveNeverDeadlock) {
  constexpr auto kWatchdog = std::chrono::seconds(30);
  std::atomic<bool> stop{false};
  std::thread packets([&] {
    Ip6 h;
    h.dst = "2001:db8:1::1";
    const Bytes f = Frame(h);
    for (uint32_t n = 1; !stop.load(); ++n) {
      hxk_Portset* ps = nullptr;
      ASSERT_EQ(hxk_PortsetAcquireByPortID(conn_->portId, 0, &ps), HXK_OK);
      ToRouter(f, kVlan1);
      hxk_PortsetRelease(ps);
      if (n % 256 == 0) FromRouter(0);
    }
  });
  std::promise<void> changed;
  std::future<void> done = changed.get_future();
  std::thread control([&] {
    for (int i = 0; i < 200; ++i) {
      if (i % 2 == 0) {
        SetV6("l1", kLifIpDel, "2001:db8:1::1", 64);
        SetV6("l1", kLifIpAdd, "2001:db8:1::1", 64);
      } else {
        UpdateV6("l1", {{"2001:db8:1::1", 64}, {"fe80::1", 64}});
        UpdateV6("l1", {{"2001:db8:1::1", 64}});
        UpdateV6("l1", {{"2001:db8:1::2", 64}, {"2001:db8:1::1", 64}});
      }
    }
    changed.set_value();
  });
  if (done.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << "address changes stalled with frames arriving: lock-order deadlock";
    std::fflush(nullptr);
    std::_Exit(1);  // the stalled threads can be neither joined nor freed
  }
  stop = true;
  control.join();
  packets.join();
  // Whatever the interleaving, the port takes the group of the address.
  hxk_EthFRP frp{};
  ASSERT_EQ(hxk_PortGetFRP(conn_->portId, &frp), HXK_OK);
  EXPECT_TRUE(frp.flags & HXK_ETH_FILTER_MULTICAST);
  uint32_t held = 0;
  for (uint32_t i = 0; i < frp.multicastCount; ++i) held += std::memcmp(frp.multicastAddrs[i], kGroupMac, 6) == 0;
  EXPECT_EQ(held, 1u) << "once, after 200 rounds of adds and deletes";
  EXPECT_NE(GnrGetIpv6Info(l1_, In6("2001:db8:1::1").b), nullptr);
}

}  // namespace
}  // namespace gnrbtest
