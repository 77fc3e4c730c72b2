// The ARP relay over the real module: another host's router (a port of l1's
// VLAN standing in for the uplink) asks from l1's shared address, the frame
// marked as an uplink accepts it (kind 1 of the receive attribute), for
// vm1's address 10.0.1.5.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gnr_nd.h"
#include "gnrb_dissect.h"
#include "gnrb_forward_fixture.h"

namespace gnrbtest {
namespace {

constexpr uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0x99, 0x01};
constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class ArpRelayTest : public ForwardTest {
 protected:
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    hxk::net::PortOptions o;
    o.name = "peer";
    std::memcpy(o.mac.data(), kPeerMac, 6);
    o.backend = peer_;
    o.vlanOffload = true;
    o.hasFrp = true;
    o.frp = hxk::net::GuestReceiveFilter(o.mac);
    o.gnsPortId = "zv-peer";
    peerPort_ = hxk::net::Switch::Get().ConnectPort(ps_, o);
    uint8_t vlan[8] = {};
    const uint16_t id = kVlan1;
    std::memcpy(&vlan[2], &id, 2);
    ASSERT_EQ(hxk_GNSPortDataSet(peerPort_, "com.talvor.vswitch.port.vlan", vlan, sizeof vlan, HXK_GNS_PROP_POLICY),
              HXK_OK);
    host().drainEvents();
  }
  // The peer's request for vm1 as the uplink hands it on: to the vMAC, the
  // wire's broadcast kept in the attribute, kind 1.
  void PeerAsks(const uint8_t* peerMac = kPeerMac) {
    const Bytes f = Arp(kArpOpRequest, peerMac, A("10.0.1.1"), GNR_COMMON_VMAC, A("10.0.1.5"));
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVlanIDSet(p, kVlan1);
    hxk_PktSrcPortIDSet(p, peerPort_);
    uint64_t attr = static_cast<uint64_t>(kRxKindOwnAddress) << 48;
    for (int i = 0; i < 6; ++i) attr |= static_cast<uint64_t>(kBcast[i]) << (8 * i);
    ozn_PktAttrSet(p, kGnrRxAttr, attr);
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    hxk_PortOutput(conn_->portId, &list, 1);
  }
  void Vm1Replies() { ToRouter(Arp(kArpOpReply, kVm1Mac, A("10.0.1.5"), GNR_COMMON_VMAC, A("10.0.1.1")), kVlan1); }
  // The router's frames on vm1's port, and what reached the peer's port
  // unicast (n in all; none: a short wait that finds none).
  std::vector<Bytes> Seen(size_t n) {
    std::vector<Bytes> got;
    auto take = [&] {
      for (auto& f : FromRouter(0)) got.push_back(f);
      for (auto& f : peer_->Take())
        if (f.size() >= 12 && !(f[0] & 1)) got.push_back(f);
      return got.size() >= n && n != 0;
    };
    if (!Eventually(take)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    take();
    return got;
  }
  static std::string Lines(const std::vector<Bytes>& frames) {
    if (frames.empty()) return "";
    return Dissect(frames, {"eth.src", "eth.dst", "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4",
                            "arp.dst.proto_ipv4"});
  }
  size_t Relays() {
    GnrReadLock(l1_->arpLock);
    size_t n = 0;
    if (GnrArpEntry* e = GnrArpLookup(l1_, 0, A("10.0.1.5")))
      for (ozn_ListLink* l = e->waiters.next; l != &e->waiters; l = l->next) ++n;
    GnrReadUnlock(l1_->arpLock);
    return n;
  }

  std::shared_ptr<hxk::net::MemPort> peer_ = std::make_shared<hxk::net::MemPort>();
  hxk_PortID peerPort_ = 0;
};

// The router's own request on the VLAN, from l1's MAC and address.
constexpr char kRouterAsks[] = "02:50:56:56:44:52;ff:ff:ff:ff:ff:ff;1;02:50:56:56:44:52;10.0.1.1;10.0.1.5\n";
// The answer the peer gets: vm1's MAC and address, to the peer.
constexpr char kAnswer[] = "00:50:56:00:00:01;02:00:00:00:99:01;2;00:50:56:00:00:01;10.0.1.5;10.0.1.1\n";

TEST_F(ArpRelayTest, AnUnknownNeighbourIsAskedForAndThePeerAnsweredWhenItReplies) {
  PeerAsks();
  PeerAsks();
  EXPECT_EQ(Lines(Seen(2)), std::string(kRouterAsks) + kRouterAsks);
  EXPECT_EQ(Relays(), 1u) << "the peer recorded once";
  EXPECT_EQ(ArpState(l1_, "10.0.1.5") & (kArpIncomplete | kArpProxyResolve), kArpIncomplete | kArpProxyResolve);
  Vm1Replies();
  EXPECT_EQ(Lines(Seen(1)), kAnswer);
  EXPECT_EQ(Relays(), 0u);
  EXPECT_EQ(ArpState(l1_, "10.0.1.5") & (kArpValid | kArpProxyResolve | kArpIncomplete), kArpValid);
  // Fresh and local now: answered at once, nothing asked on the VLAN.
  PeerAsks();
  EXPECT_EQ(Lines(Seen(1)), kAnswer);
}

// Requesters forged past the cap while vm1 is still being asked for take
// no record and no request of their own; those recorded are answered.
TEST_F(ArpRelayTest, AnEntryBeingResolvedKeepsAtMostTenRequesters) {
  constexpr int kCap = 10, kForged = 12;
  PeerAsks();
  for (int i = 0; i < kForged; ++i) {
    const uint8_t forged[6] = {0x02, 0, 0, 0, 0x9a, static_cast<uint8_t>(i)};
    PeerAsks(forged);
  }
  EXPECT_EQ(Seen(kCap).size(), static_cast<size_t>(kCap)) << "a request for each recorded requester";
  EXPECT_EQ(Relays(), static_cast<size_t>(kCap));
  EXPECT_EQ(l1_->counter[kLifHoldDrop], static_cast<uint64_t>(kForged + 1 - kCap));
  const uint64_t repliesBefore = l1_->counter[kLifArpReplyTx];
  Vm1Replies();
  std::vector<Bytes> toPeer;
  for (auto& f : Seen(1))
    if (std::memcmp(f.data(), kPeerMac, 6) == 0) toPeer.push_back(f);
  EXPECT_EQ(Lines(toPeer), kAnswer) << "the first requester is answered";
  EXPECT_EQ(l1_->counter[kLifArpReplyTx] - repliesBefore, static_cast<uint64_t>(kCap));
  EXPECT_EQ(Relays(), 0u);
}

}  // namespace
}  // namespace gnrbtest
