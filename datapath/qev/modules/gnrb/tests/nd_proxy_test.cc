// The neighbour-discovery proxy over the real module: another host's router
// (a port of l1's VLAN standing in for the uplink) solicits from l1's shared
// address, the frame marked as an uplink accepts it (kind 1 of the receive
// attribute), for vm1's address 2001:db8:1::5.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "gnrb_dissect.h"
#include "gnrb_ipv6_fixture.h"
#include "platform/hxktest/frames.h"

namespace gnrbtest {
namespace {

constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0x99, 0x01};
constexpr uint8_t kOtherPeerMac[6] = {0x02, 0, 0, 0, 0x99, 0x02};
constexpr uint8_t kVm1Group[6] = {0x33, 0x33, 0xff, 0, 0, 0x05};

class NdProxyTest : public Ipv6ForwardTest {
 protected:
  void SetUp() override {
    Ipv6ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    hxk::net::PortOptions o;
    o.name = "peer";
    std::memcpy(o.mac.data(), kPeerMac, 6);
    o.backend = peer_;
    o.vlanOffload = true;
    o.hasFrp = true;
    o.frp = hxk::net::GuestReceiveFilter(o.mac);
    o.frp.flags |= HXK_ETH_FILTER_ALLMULTI;
    o.gnsPortId = "zv-peer";
    peerPort_ = hxk::net::Switch::Get().ConnectPort(ps_, o);
    uint8_t vlan[8] = {};
    const uint16_t id = kVlan1;
    std::memcpy(&vlan[2], &id, 2);
    ASSERT_EQ(hxk_GNSPortDataSet(peerPort_, "com.talvor.vswitch.port.vlan", vlan, sizeof vlan, HXK_GNS_PROP_POLICY),
              HXK_OK);
    host().drainEvents();
  }
  // The peer's solicitation for vm1 as the uplink hands it on: to the vMAC,
  // the wire's group MAC kept in the attribute, kind 1.
  void PeerSolicits(const uint8_t* peerMac = kPeerMac) {
    Nd ns;
    ns.src = "2001:db8:1::1";
    ns.dst = "ff02::1:ff00:5";
    ns.target = "2001:db8:1::5";
    ns.lla = peerMac;
    const Bytes f = NdFrame(ns, GNR_COMMON_VMAC, peerMac);
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, kVlan1);
    hxk_PktSrcPortIDSet(p, peerPort_);
    uint64_t attr = static_cast<uint64_t>(kRxKindOwnAddress) << 48;
    for (int i = 0; i < 6; ++i) attr |= static_cast<uint64_t>(kVm1Group[i]) << (8 * i);
    ozn_PktAttrSet(p, kGnrRxAttr, attr);
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    hxk_PortOutput(conn_->portId, &list, 1);
  }
  // vm1 answers the router's solicitation.
  void Vm1Advertises() {
    Nd na = Advert("2001:db8:1::5", "2001:db8:1::1");
    ToRouter(NdFrame(na, GNR_COMMON_VMAC, kVm1Mac), kVlan1);
  }
  // The router's frames on vm1's port, and the answers the peer's port got,
  // unicast to it (n in all; none: a short wait that finds none).
  std::vector<Bytes> Seen(size_t n) {
    std::vector<Bytes> got;
    auto take = [&] {
      for (auto& f : FromRouter(0)) got.push_back(f);
      // The switch's snooping queries the port when it likes: not the router's.
      for (auto& f : peer_->Take())
        if (f.size() >= 12 && !(f[0] & 1) && std::memcmp(&f[0], GNR_COMMON_VMAC, 6) != 0 &&
            !hxk::testing::IsSwitchGeneralQuery(f))
          got.push_back(f);
      return got.size() >= n && n != 0;
    };
    if (!Eventually(take)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    take();
    return got;
  }
  static std::string Lines(const std::vector<Bytes>& frames) {
    if (frames.empty()) return "";
    return Dissect(frames, {"eth.src", "eth.dst", "ipv6.src", "ipv6.dst", "icmpv6.type", "icmpv6.nd.na.flag.s",
                            "icmpv6.nd.na.flag.r", "icmpv6.nd.ns.target_address", "icmpv6.nd.na.target_address",
                            "icmpv6.checksum.status"});
  }
  GnrArpEntry* Entry() {
    uint8_t key[16];
    GnrIpv6ScopeKey(In6("2001:db8:1::5").b, l1_->lifId, key);
    return GnrNdLookup(l1_, 0, key);
  }
  size_t Requests() {
    GnrReadLock(l1_->arpLock);
    size_t n = 0;
    if (GnrArpEntry* e = Entry())
      for (ozn_ListLink* l = e->waiters.next; l != &e->waiters; l = l->next) ++n;
    GnrReadUnlock(l1_->arpLock);
    return n;
  }
  // Ages or unmarks the resolved entry.
  template <typename F>
  void Change(F f) {
    GnrWriteLock(l1_->arpLock);
    GnrArpEntry* e = Entry();
    ASSERT_NE(e, nullptr);
    f(e);
    GnrWriteUnlock(l1_->arpLock);
  }

  std::shared_ptr<hxk::net::MemPort> peer_ = std::make_shared<hxk::net::MemPort>();
  hxk_PortID peerPort_ = 0;
};

constexpr char kRouterNs[] =
    "02:50:56:56:44:52;33:33:ff:00:00:05;2001:db8:1::1;ff02::1:ff00:5;135;;;2001:db8:1::5;;1\n";
constexpr char kProbeNs[] =
    "02:50:56:56:44:52;00:50:56:00:00:01;2001:db8:1::1;2001:db8:1::5;135;;;2001:db8:1::5;;1\n";
// The answer the peer gets: vm1's MAC and address, solicited, no router flag.
constexpr char kAnswer[] = "00:50:56:00:00:01;02:00:00:00:99:01;2001:db8:1::5;2001:db8:1::1;136;1;0;;2001:db8:1::5;1\n";

TEST_F(NdProxyTest, AnUnknownNeighbourIsSolicitedAndThePeerAnsweredWhenItAdvertises) {
  PeerSolicits();
  PeerSolicits();
  EXPECT_EQ(Lines(Seen(2)), std::string(kRouterNs) + kRouterNs);
  EXPECT_EQ(Requests(), 1u) << "the peer recorded once";
  EXPECT_EQ(NdState(l1_, "2001:db8:1::5") & (kArpIncomplete | kArpProxyResolve), kArpIncomplete | kArpProxyResolve);
  Vm1Advertises();
  EXPECT_EQ(Lines(Seen(1)), kAnswer);
  EXPECT_EQ(Requests(), 0u);
  EXPECT_EQ(NdState(l1_, "2001:db8:1::5") & (kArpValid | kArpProxyResolve | kArpIncomplete), kArpValid);
}

TEST_F(NdProxyTest, AFreshLocalNeighbourIsAnsweredAtOnceAndAStaleOneProbedFirst) {
  PeerSolicits();
  Vm1Advertises();
  Seen(2);
  struct {
    const char* name;
    uint64_t confirmedAgo;
    const char* want;
  } const cases[] = {
      {"just confirmed", 0, kAnswer},
      {"ten seconds ago", 10, kAnswer},
      {"eleven seconds ago: probed at its own MAC", 11, kProbeNs},
  };
  for (const auto& c : cases) {
    Change([&](GnrArpEntry* e) { e->resolvedAt = GnrNowSec() - c.confirmedAgo; });
    PeerSolicits();
    EXPECT_EQ(Lines(Seen(1)), c.want) << c.name;
  }
  EXPECT_EQ(Requests(), 1u) << "the peer waits for the probe's answer";
  EXPECT_TRUE(NdState(l1_, "2001:db8:1::5") & kArpProbe);
  Vm1Advertises();
  EXPECT_EQ(Lines(Seen(1)), kAnswer);
  EXPECT_FALSE(NdState(l1_, "2001:db8:1::5") & kArpProbe);
}

// A neighbour the router knows through the uplink is the other host's to
// answer for.
TEST_F(NdProxyTest, ANeighbourThatIsNotLocalIsNotAnsweredFor) {
  PeerSolicits();
  Vm1Advertises();
  Seen(2);
  Change([](GnrArpEntry* e) { e->flags &= ~kArpLocal; });
  PeerSolicits();
  EXPECT_EQ(Lines(Seen(0)), "");
  EXPECT_EQ(Requests(), 0u);
}

// Past ten solicitations for a stale entry that never answers, the
// recorded requests go and the count starts again.
TEST_F(NdProxyTest, ManyUnansweredProbesDropTheRecordedRequests) {
  PeerSolicits();
  Vm1Advertises();
  Seen(2);
  Change([](GnrArpEntry* e) { e->resolvedAt = GnrNowSec() - 60; });
  for (int i = 0; i < 10; ++i) PeerSolicits();
  PeerSolicits(kOtherPeerMac);
  EXPECT_EQ(Seen(11).size(), 11u) << "a probe each";
  EXPECT_EQ(Requests(), 2u);
  PeerSolicits();
  Seen(1);
  EXPECT_EQ(Requests(), 1u) << "the twelfth finds eleven sent: the others' records go";
}

// Requesters forged past the cap while vm1 is still being solicited take
// no record and no solicitation of their own; those recorded are answered.
TEST_F(NdProxyTest, AnEntryBeingResolvedKeepsAtMostTenRequesters) {
  constexpr int kCap = 10, kForged = 12;
  PeerSolicits();
  for (int i = 0; i < kForged; ++i) {
    const uint8_t forged[6] = {0x02, 0, 0, 0, 0x9a, static_cast<uint8_t>(i)};
    PeerSolicits(forged);
  }
  EXPECT_EQ(Seen(kCap).size(), static_cast<size_t>(kCap)) << "a solicitation for each recorded requester";
  EXPECT_EQ(Requests(), static_cast<size_t>(kCap));
  EXPECT_EQ(l1_->counter[kLifIpv6HoldDrop], static_cast<uint64_t>(kForged + 1 - kCap));
  const uint64_t answersBefore = l1_->counter[kLifIpv6NaTx];
  Vm1Advertises();
  std::vector<Bytes> toPeer;
  for (auto& f : Seen(1))
    if (std::memcmp(f.data(), kPeerMac, 6) == 0) toPeer.push_back(f);
  EXPECT_EQ(Lines(toPeer), kAnswer) << "the first requester is answered";
  EXPECT_EQ(l1_->counter[kLifIpv6NaTx] - answersBefore, static_cast<uint64_t>(kCap));
  EXPECT_EQ(Requests(), 0u);
}

}  // namespace
}  // namespace gnrbtest
