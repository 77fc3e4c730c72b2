// Replication of flooded tunnel packets on its own: the code linked with
// stand-ins for the rest of the module, VTEP and MTEP lists laid out by
// hand, so that every mode, the gateway MAC and each encapsulation of a
// copy can be set up entry by entry.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gnl2_int.h"
#include "replicate_standins.h"
#include "hxk/lock.h"
#include "hxk/pkt_host.h"
#include "hxk/rcu.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hxk::testing::Ip4Header;
using Mac = std::array<uint8_t, 6>;
constexpr Mac kOurMac = {0x02, 0, 0, 0, 0x0a, 0x01};
constexpr Mac kGateway = {0x02, 0, 0, 0, 0x0e, 0x01};
uint32_t Ip(const char* s) { return inet_addr(s); }
std::string IpText(const uint8_t* p) {
  char s[20];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  return s;
}
bool ChecksumOK(const Bytes& f) { return hxk_NetCsumFold(hxk_NetCsumDataPartial(f.data() + 14, 20, 0)) == 0xffff; }

struct Vtep {
  const char* ip;
  const char* segment;
  int32_t encap;
  uint8_t mac;
};

class ReplicateTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk_RCUDomainCreateProps rp{};
    hxk_NameInitialize(&rp.name, "replicate-test");
    ASSERT_EQ(hxk_RCUDomainCreate(&rp, &fake::rcu), HXK_OK);
    net_.instance = &instance_;
    net_.networkID = 5001;
    net_.cp.flags = GNL2_CP_MCAST_PROXY;
    instance_.segmentID = Ip("10.9.0.0");
    instance_.vlanID = 7;
    hxknic_.ip = Ip("10.9.0.1");
    hxknic_.netmask = Ip("255.255.255.0");
    std::memcpy(hxknic_.mac, kOurMac.data(), 6);
    fake::log.clear();
    fake::vteps.clear();
    fake::cdoAllowed = false;
    fake::traced = false;
    fake::replicateObsv.clear();
    traceflow_global_time = 0;
    std::memcpy(fake::gatewayMac, kGateway.data(), 6);
  }
  void TearDown() override {
    fake::mrouteReceivers.clear();
    fake::networks.clear();
    fake::querierVni = 5001;
    hxk_RCUDomainDestroy(fake::rcu);
    scope_.reset();
    HostFixture::TearDown();
  }

  // The network's VTEPs in segment order; the first of each remote segment
  // is its MTEP.
  void Vteps(std::initializer_list<Vtep> list) {
    entries_.assign(list.size(), GNL2VTEP{});
    GNL2VTEP* prev = nullptr;
    GNL2VTEP* mtepPrev = nullptr;
    size_t i = 0;
    for (const Vtep& v : list) {
      GNL2VTEP& e = entries_[i++];
      e.ip = Ip(v.ip);
      e.segmentID = Ip(v.segment);
      e.label = i;
      e.mac[0] = 0x02;
      e.mac[5] = v.mac;
      (prev ? prev->next : net_.vteps.vtepHead) = &e;
      if (e.segmentID == instance_.segmentID && net_.vteps.localSegStart == nullptr) net_.vteps.localSegStart = &e;
      if (e.segmentID != instance_.segmentID && (prev == nullptr || prev->segmentID != e.segmentID)) {
        e.isMTEP = 1;
        (mtepPrev ? mtepPrev->mtepNext : net_.vteps.mtepHead) = &e;
        mtepPrev = &e;
      }
      prev = &e;
      if (v.encap >= 0) {
        GNL2GlobalVTEP& g = fake::vteps[e.ip];
        g.ip = e.ip;
        g.encapType = v.encap;
      }
    }
  }
  // The switch without its controller: the global routing domain holds
  // these transport nodes, all Geneve; none leaves the mode.
  void Disconnected(std::initializer_list<const char*> ips) {
    globalEntries_.assign(ips.size(), GNL2VTEP{});
    globalRD_.vteps.vtepHead = nullptr;
    GNL2VTEP** tail = &globalRD_.vteps.vtepHead;
    size_t i = 0;
    for (const char* ip : ips) {
      GNL2VTEP& e = globalEntries_[i++];
      e.ip = Ip(ip);
      e.segmentID = Ip("10.1.0.0");
      e.mac[0] = 0x02;
      e.mac[5] = static_cast<uint8_t>(0x40 + i);
      GNL2GlobalVTEP& g = fake::vteps[e.ip];
      g.ip = e.ip;
      g.encapType = GNL2_ENCAP_GENEVE;
      *tail = &e;
      tail = &e.next;
    }
    instance_.cdoEnabled = instance_.cdoActivated = 1;
    instance_.globalRD = &globalRD_;
  }
  // What encapsulation made of a flooded inner frame towards `to`.
  Bytes Encapsulated(const char* to, uint32_t type) {
    Ip4Header outer{Mac{0x01, 0, 0x5e, 0, 0, 1}, kOurMac, -1, {10, 9, 0, 1}, {}};
    uint32_t dst = Ip(to);
    std::memcpy(outer.to.data(), &dst, 4);
    if (type == GNL2_ENCAP_GENEVE)
      return hxk::testing::GeneveFrame(outer, 50000, 5001, Bytes{0x01, 0x04, 0x80, 0x01, 0, 0, 1, 0}, inner_);
    Bytes body(type == GNL2_ENCAP_STT ? 38 : 8, 0);
    if (type == GNL2_ENCAP_VXLAN) body[0] = 0x08;
    body.insert(body.end(), inner_.begin(), inner_.end());
    if (type == GNL2_ENCAP_STT) {
      outer.protocol = 6;
      return hxk::testing::Ip4Frame(outer, body);
    }
    return hxk::testing::UdpFrame(outer, 50000, 4789, body);
  }
  struct Result {
    bool keep;
    bool drop;
    Bytes caller;
    std::vector<Bytes> copies;
  };
  Result Replicate(const char* to, uint32_t type = GNL2_ENCAP_GENEVE) {
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(Encapsulated(to, type));
    hxk_PktList list;
    hxk_PktListInit(&list);
    Result r{};
    r.keep = GNL2_CPPostEncapPkt(&net_, &hxknic_, 3, pkt, &list, type, &r.drop);
    r.caller = hxk::net::PacketBytes(pkt);
    while (hxk_Pkt* c = hxk_PktListPopFirstPkt(&list)) {
      r.copies.push_back(hxk::net::PacketBytes(c));
      hxk_PktRelease(c);
    }
    hxk_PktRelease(pkt);
    return r;
  }
  static std::string Dst(const Bytes& f) { return IpText(f.data() + 30); }
  static Mac DstMac(const Bytes& f) { return {f[0], f[1], f[2], f[3], f[4], f[5]}; }
  bool Logged(const std::string& text) const {
    for (const std::string& l : fake::log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Remote receivers of a group of the network's multicast routing domain,
  // all in remote segments; the first of each segment is its MTEP.
  void Receivers(const char* group, std::initializer_list<Vtep> list, bool edgeOffload = false) {
    auto& r = receivers_.emplace_back(std::make_unique<RcvrList>());
    r->entries.assign(list.size(), GNL2VTEP{});
    r->list.vteps.objType = GNL2_VTEPINFO_MCAST;
    r->list.edgeOffload = edgeOffload;
    GNL2VTEP *prev = nullptr, *mtepPrev = nullptr;
    size_t i = 0;
    for (const Vtep& v : list) {
      GNL2VTEP& e = r->entries[i++];
      e.ip = Ip(v.ip);
      e.segmentID = Ip(v.segment);
      e.label = 100 + i;
      e.mac[5] = v.mac;
      (prev ? prev->next : r->list.vteps.vtepHead) = &e;
      if (prev == nullptr || prev->segmentID != e.segmentID) {
        e.isMTEP = 1;
        (mtepPrev ? mtepPrev->mtepNext : r->list.vteps.mtepHead) = &e;
        mtepPrev = &e;
      }
      prev = &e;
    }
    fake::mrouteReceivers[Ip(group)] = &r->list;
  }
  void RoutedInner(hxk::testing::Ip4 group, uint8_t protocol = 17) {
    Ip4Header h{Mac{0x02, 0, 0, 0, 0x10, 1}, Mac{0x01, 0, 0x5e, group[1], group[2], group[3]}, -1, {10, 0, 0, 2}, group};
    h.protocol = protocol;
    inner_ = protocol == 17 ? hxk::testing::UdpFrame(h, 7000, 7001, Bytes(40, 0x33))
                            : hxk::testing::Ip4Frame(h, Bytes(8, 0x16));
  }

  struct RcvrList {
    GNL2_McastRcvrList list{};
    std::vector<GNL2VTEP> entries;
  };
  std::vector<std::unique_ptr<RcvrList>> receivers_;
  GNL2_Instance instance_{};
  GNL2_Network net_{};
  GNL2_Hxknic hxknic_{};
  std::vector<GNL2VTEP> entries_;
  GNL2_RoutingDomain globalRD_{};
  std::vector<GNL2VTEP> globalEntries_;
  Bytes inner_ = hxk::testing::UdpFrame(Ip4Header{Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, Mac{0x02, 0, 0, 0, 0x10, 1},
                                                  -1, {10, 0, 0, 2}, {10, 0, 0, 255}},
                                        7000, 7001, Bytes(40, 0x33));
  std::unique_ptr<hxk::Host::Scope> scope_;
};

TEST_F(ReplicateTest, HeadEndSendsOneCopyPerVtepInItsOwnEncapsulation) {
  Vteps({{"10.9.0.3", "10.9.0.0", 2, 3},
         {"10.9.0.2", "10.9.0.0", 0, 2},
         {"10.9.0.4", "10.9.0.0", 1, 4},
         {"10.9.0.5", "10.9.0.0", 2, 5},
         {"10.8.0.7", "10.8.0.0", -1, 7}});
  Result r = Replicate("0.0.0.2");
  ASSERT_TRUE(r.keep);
  EXPECT_FALSE(r.drop);
  // The caller's packet is the first Geneve copy; each other Geneve copy is
  // made from the one before; VXLAN and STT are written anew around the
  // inner frame; a VTEP the instance does not know is taken for Geneve.
  EXPECT_EQ(Dst(r.caller), "10.9.0.3");
  ASSERT_EQ(r.copies.size(), 4u);
  std::vector<std::string> dsts;
  for (const Bytes& c : r.copies) dsts.push_back(Dst(c));
  EXPECT_EQ(dsts, (std::vector<std::string>{"10.9.0.2", "10.9.0.4", "10.9.0.5", "10.8.0.7"}));
  EXPECT_EQ(r.copies[0][23], 17);
  EXPECT_EQ(Bytes(r.copies[0].begin() + 50, r.copies[0].end()), inner_) << "VXLAN around the inner frame";
  EXPECT_EQ(r.copies[1][23], 6);
  EXPECT_EQ(Bytes(r.copies[1].begin() + 72, r.copies[1].end()), inner_) << "STT around the inner frame";
  EXPECT_EQ(r.copies[2].size(), r.caller.size());
  // Same subnet: the VTEP's MAC; another: the gateway's.
  EXPECT_EQ(r.caller[5], 3);
  EXPECT_EQ(r.copies[0][5], 2);
  EXPECT_EQ(DstMac(r.copies[3]), kGateway);
  for (const Bytes& f : r.copies) EXPECT_TRUE(ChecksumOK(f)) << Dst(f);
  EXPECT_TRUE(ChecksumOK(r.caller));
  EXPECT_EQ(instance_.stats.txReplPkts, 5u);
  EXPECT_TRUE(Logged("VTEP with ip: 10.8.0.7not found in Global VTEP list"));

  // An encapsulation we cannot write gets no copy; the others go.
  Vteps({{"10.9.0.2", "10.9.0.0", 7, 2}, {"10.9.0.3", "10.9.0.0", 2, 3}});
  r = Replicate("0.0.0.2");
  EXPECT_TRUE(r.keep);
  EXPECT_EQ(Dst(r.caller), "10.9.0.3");
  EXPECT_TRUE(r.copies.empty());

  // Only VXLAN endpoints: copies are sent and the caller's Geneve packet is not.
  Vteps({{"10.9.0.2", "10.9.0.0", 0, 2}, {"10.9.0.6", "10.9.0.0", 0, 6}});
  r = Replicate("0.0.0.2");
  EXPECT_TRUE(r.keep);
  EXPECT_TRUE(r.drop);
  ASSERT_EQ(r.copies.size(), 2u);
  EXPECT_EQ(Dst(r.copies[1]), "10.9.0.6");
}

// The outer IPv4 checksum a full computation writes for this header.
uint16_t Recomputed(const Bytes& f) {
  uint8_t h[20];
  std::memcpy(h, f.data() + 14, 20);
  h[10] = h[11] = 0;
  return static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(h, 20, 0)));
}

TEST_F(ReplicateTest, EveryCopyCarriesTheChecksumARecomputationWrites) {
  // Addresses over the whole range, and one that makes the header sum to
  // 0xffff, whose checksum is 0x0000 (never its other form 0xffff).
  const Bytes frame = Encapsulated("0.0.0.2", GNL2_ENCAP_GENEVE);
  uint32_t rest = 0;
  for (int at = 14; at < 34; at += 2)
    if (at != 24 && at != 30 && at != 32) rest += uint32_t(frame[at] << 8 | frame[at + 1]);
  const uint16_t lo = static_cast<uint16_t>(0xffff - hxk_NetCsumFold(rest + 0x0a09));
  std::vector<uint32_t> ips = {htonl(0x0a090002), htonl(0xffffffff), htonl(0x00000001), htonl(0x0a090000u | lo),
                               htonl(0xfffe0001), htonl(0x0a090003)};
  for (uint32_t x = 12345; ips.size() < 40;) ips.push_back(x = x * 1103515245u + 12345u);
  auto check = [&](const Result& r, size_t copies) {
    ASSERT_EQ(r.copies.size(), copies);
    std::vector<Bytes> all{r.caller};
    all.insert(all.end(), r.copies.begin(), r.copies.end());
    for (const Bytes& f : all) EXPECT_EQ(uint16_t(f[24] << 8 | f[25]), Recomputed(f)) << Dst(f);
  };
  for (bool ownSegment : {true, false}) {
    SCOPED_TRACE(ownSegment ? "head-end VTEP copies" : "MTEP copies");
    entries_.assign(ips.size(), GNL2VTEP{});
    net_.vteps = GNL2_VTEPInfo{};
    for (size_t i = 0; i < ips.size(); ++i) {
      GNL2VTEP& e = entries_[i];
      e.ip = ips[i];
      // Either all in this host's segment, or each in a remote one of its own, as its MTEP.
      e.segmentID = ownSegment ? instance_.segmentID : htonl(0x0b000000u + uint32_t(i));
      e.mac[0] = 0x02;
      if (i + 1 < ips.size()) e.next = &entries_[i + 1];
      if (!ownSegment) {
        e.isMTEP = 1;
        if (i + 1 < ips.size()) e.mtepNext = &entries_[i + 1];
      }
      GNL2GlobalVTEP& g = fake::vteps[e.ip];
      g.ip = e.ip;
      g.encapType = GNL2_ENCAP_GENEVE;
    }
    net_.vteps.vtepHead = &entries_[0];
    if (ownSegment) {
      net_.vteps.localSegStart = &entries_[0];
      check(Replicate("0.0.0.2"), ips.size() - 1);
    } else {
      net_.vteps.mtepHead = &entries_[0];
      check(Replicate("0.0.0.1"), ips.size() - 1);
    }
  }
}

TEST_F(ReplicateTest, UnicastModeCopiesTheLocalSegmentAndOneMtepPerRemoteSegment) {
  Vteps({{"10.7.0.5", "10.7.0.0", 2, 0x75},
         {"10.7.0.6", "10.7.0.0", 2, 0x76},
         {"10.8.0.5", "10.8.0.0", 2, 0x85},
         {"10.9.0.2", "10.9.0.0", 2, 2},
         {"10.9.0.3", "10.9.0.0", 2, 3},
         {"10.10.0.5", "10.10.0.0", 2, 0xa5}});
  Result r = Replicate("0.0.0.1");
  ASSERT_TRUE(r.keep);
  EXPECT_FALSE(r.drop);
  EXPECT_EQ(Dst(r.caller), "10.9.0.2");
  ASSERT_EQ(r.copies.size(), 4u);
  EXPECT_EQ(Dst(r.copies[0]), "10.9.0.3");
  EXPECT_EQ(r.copies[0][54] & 0x10, 0) << "a VTEP copy asks for no replication";
  const char* mteps[] = {"10.7.0.5", "10.8.0.5", "10.10.0.5"};
  for (int i = 0; i < 3; ++i) {
    const Bytes& m = r.copies[1 + i];
    EXPECT_EQ(Dst(m), mteps[i]);
    EXPECT_EQ(DstMac(m), kGateway);
    EXPECT_EQ(m[22], 64);
    EXPECT_EQ(m[54] & 0x10, 0x10) << "the replicate request";
    EXPECT_TRUE(ChecksumOK(m));
  }

  // Without the gateway's MAC the MTEP copies cannot go: all is dropped.
  std::memset(fake::gatewayMac, 0xff, 6);
  r = Replicate("0.0.0.1");
  EXPECT_FALSE(r.keep);
  EXPECT_TRUE(r.copies.empty());
  EXPECT_EQ(instance_.stats.gwMacDrops, 1u);
  EXPECT_EQ(instance_.stats.txReplDrops, 3u) << "the VTEP copy, the first MTEP copy and the caller's packet";
}

TEST_F(ReplicateTest, HybridSendsToTheGroupOnlyWhenTheLocalSegmentHasVteps) {
  Vteps({{"10.8.0.5", "10.8.0.0", 2, 0x85}, {"10.10.0.5", "10.10.0.0", 2, 0xa5}});
  Result r = Replicate("239.1.1.1");
  ASSERT_TRUE(r.keep);
  EXPECT_EQ(Dst(r.caller), "10.8.0.5") << "the caller's packet is the first MTEP copy";
  EXPECT_EQ(r.caller[22], 64);
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(Dst(r.copies[0]), "10.10.0.5");

  Vteps({{"10.8.0.5", "10.8.0.0", 2, 0x85}, {"10.9.0.2", "10.9.0.0", 2, 2}});
  r = Replicate("239.1.1.1");
  ASSERT_TRUE(r.keep);
  EXPECT_EQ(Dst(r.caller), "239.1.1.1");
  EXPECT_EQ(r.caller[22], 1) << "the group copy stays in the segment";
  EXPECT_TRUE(ChecksumOK(r.caller));
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(Dst(r.copies[0]), "10.8.0.5");
  EXPECT_EQ(r.copies[0][54] & 0x10, 0x10);

  // A VXLAN packet to a group gets its MTEP copies the VXLAN way.
  r = Replicate("239.1.1.1", GNL2_ENCAP_VXLAN);
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(r.copies[0][42], 0x0a);
}

TEST_F(ReplicateTest, ControllerDisconnectedFloodsWhatItAllowsHeadEndToEveryTransportNode) {
  Vteps({{"10.9.0.2", "10.9.0.0", 2, 2}, {"10.8.0.5", "10.8.0.0", 2, 0x85}});
  Disconnected({"10.9.0.3", "10.7.0.4", "10.6.0.9"});
  net_.cp.flags = 0;  // no multicast proxy: the mode alone brings replication
  fake::cdoAllowed = true;
  Result r = Replicate("0.0.0.1");
  ASSERT_TRUE(r.keep);
  EXPECT_FALSE(r.drop);
  EXPECT_EQ(Dst(r.caller), "10.9.0.3");
  ASSERT_EQ(r.copies.size(), 2u);
  EXPECT_EQ(Dst(r.copies[0]), "10.7.0.4");
  EXPECT_EQ(Dst(r.copies[1]), "10.6.0.9");
  for (const Bytes& c : r.copies) {
    EXPECT_EQ(DstMac(c), kGateway);
    EXPECT_EQ(c[54] & 0x10, 0) << "head-end copies ask for no replication";
    EXPECT_TRUE(ChecksumOK(c));
  }
  EXPECT_EQ(instance_.stats.txCdoReplPkts, 3u);
  EXPECT_EQ(instance_.stats.txReplPkts, 0u);

  // A frame the mode does not let through takes the network's own road.
  fake::cdoAllowed = false;
  r = Replicate("0.0.0.1");
  ASSERT_TRUE(r.keep);
  EXPECT_EQ(Dst(r.caller), "10.9.0.2");
  ASSERT_EQ(r.copies.size(), 1u);
  EXPECT_EQ(Dst(r.copies[0]), "10.8.0.5");
  EXPECT_EQ(instance_.stats.txReplPkts, 2u);
  EXPECT_EQ(instance_.stats.txCdoReplPkts, 3u);

  // Not in the mode (no transport node known, or not activated), and
  // without the proxy: nothing is replicated at all.
  fake::cdoAllowed = true;
  for (bool emptyList : {true, false}) {
    Disconnected({"10.9.0.3"});
    if (emptyList) globalRD_.vteps.vtepHead = nullptr;
    else instance_.cdoActivated = 0;
    r = Replicate("0.0.0.1");
    EXPECT_TRUE(r.keep);
    EXPECT_TRUE(r.copies.empty());
    EXPECT_EQ(Dst(r.caller), "0.0.0.1") << emptyList;
  }

  // The gateway unknown: the CDO copies are dropped and counted as such.
  Disconnected({"10.7.0.4", "10.6.0.9"});
  std::memset(fake::gatewayMac, 0xff, 6);
  r = Replicate("0.0.0.2");
  EXPECT_FALSE(r.keep);
  EXPECT_TRUE(r.copies.empty());
  EXPECT_EQ(instance_.stats.txCdoReplDrops, 1u);
  EXPECT_EQ(instance_.stats.txReplDrops, 0u);
}

TEST_F(ReplicateTest, ARoutedGroupReachesEachSegmentWithReceiversOnce) {
  net_.mrouting = reinterpret_cast<OZN_MRoutingDomain*>(&net_);  // any domain; the receivers are the fake's
  Vteps({{"10.6.0.5", "10.6.0.0", 2, 0x65}});
  Receivers("239.1.1.1", {{"10.7.0.5", "10.7.0.0", 2, 0x75}, {"10.8.0.5", "10.8.0.0", 2, 0x85}});
  RoutedInner({239, 1, 1, 1});
  Result r = Replicate("239.0.0.9");
  ASSERT_TRUE(r.keep);
  EXPECT_EQ(Dst(r.caller), "239.0.0.9");
  EXPECT_EQ(r.caller[22], 1) << "the group's receivers of this segment over the underlay group";
  std::vector<std::string> got;
  for (const Bytes& c : r.copies) {
    got.push_back(Dst(c));
    EXPECT_EQ(DstMac(c), kGateway);
    EXPECT_EQ(c[22], 64);
    EXPECT_EQ(c[54] & 0x10, 0x10) << "each MTEP sends it on into its segment";
    EXPECT_TRUE(ChecksumOK(c));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.7.0.5", "10.8.0.5"})) << "not the network's own MTEP 10.6.0.5";
  EXPECT_EQ(fake::mrouteReaders, 0);

  // The receivers of every group: a segment the group's copies reached
  // gets no second one, another segment gets its own.
  struct Case {
    const char* segment;
    std::vector<std::string> copies;
  } cases[] = {{"10.8.0.0", {"10.7.0.5", "10.8.0.5"}}, {"10.10.0.0", {"10.7.0.5", "10.8.0.5", "10.10.0.5"}}};
  for (const Case& c : cases) {
    std::string ip = std::string(c.segment).substr(0, std::string(c.segment).size() - 1) + "5";
    Receivers("0.0.0.0", {{ip.c_str(), c.segment, 2, 0x99}});
    r = Replicate("239.0.0.9");
    got.clear();
    for (const Bytes& f : r.copies) got.push_back(Dst(f));
    EXPECT_EQ(got, c.copies) << c.segment;
  }

  // Edges that replicate for the domain: one copy each, head-end, in the
  // querier network's VNI and without the request; without the querier
  // network they get nothing.
  GNL2_Network querier{};
  querier.instance = &instance_;
  querier.networkID = 5002;
  fake::querierVni = 5002;
  Receivers("0.0.0.0", {{"10.20.0.5", "10.20.0.0", 2, 0x99}, {"10.21.0.5", "10.21.0.0", 2, 0x9a}}, true);
  for (bool known : {true, false}) {
    if (known) fake::networks[5002] = &querier;
    else fake::networks.clear();
    r = Replicate("239.0.0.9");
    ASSERT_TRUE(r.keep);
    EXPECT_EQ(r.caller[22], 1);
    got.clear();
    for (const Bytes& f : r.copies) got.push_back(Dst(f));
    if (!known) {
      EXPECT_EQ(got, (std::vector<std::string>{"10.7.0.5", "10.8.0.5"}));
      continue;
    }
    ASSERT_EQ(got, (std::vector<std::string>{"10.7.0.5", "10.8.0.5", "10.20.0.5", "10.21.0.5"}));
    for (size_t i = 2; i < 4; ++i) {
      const Bytes& c = r.copies[i];
      EXPECT_EQ(DstMac(c), kGateway);
      EXPECT_EQ(c[22], 64) << "not the group copy's TTL";
      EXPECT_EQ(c[54] & 0x10, 0);
      EXPECT_EQ((Bytes{c[46], c[47], c[48]}), (Bytes{0x00, 0x13, 0x8a}));
      EXPECT_TRUE(ChecksumOK(c));
    }
    EXPECT_TRUE(Logged("Perform Mcast Edge offload"));
  }
  // VXLAN edges get their own encapsulation; the Geneve copy made for them
  // does not leave unaddressed.
  fake::networks[5002] = &querier;
  fake::vteps[Ip("10.20.0.5")].encapType = GNL2_ENCAP_VXLAN;
  fake::vteps[Ip("10.21.0.5")].encapType = GNL2_ENCAP_VXLAN;
  r = Replicate("239.0.0.9");
  got.clear();
  for (const Bytes& f : r.copies) got.push_back(Dst(f));
  EXPECT_EQ(got, (std::vector<std::string>{"10.7.0.5", "10.8.0.5", "10.20.0.5", "10.21.0.5"}));
  fake::vteps.clear();

  // A group without receivers reaches none, nor the network's MTEPs.
  fake::mrouteReceivers.clear();
  RoutedInner({239, 1, 1, 2});
  r = Replicate("239.0.0.9");
  EXPECT_FALSE(r.keep);
  EXPECT_TRUE(r.copies.empty());
  EXPECT_EQ(r.caller[22], 64);
  EXPECT_TRUE(Logged("Packet needs no replication"));

  // IGMP and the link-local block are not routed: the network's own road.
  Receivers("239.1.1.1", {{"10.7.0.5", "10.7.0.0", 2, 0x75}});
  Receivers("224.0.0.251", {{"10.7.0.5", "10.7.0.0", 2, 0x75}});
  for (auto [group, protocol] : {std::pair<hxk::testing::Ip4, uint8_t>{{239, 1, 1, 1}, 2}, {{224, 0, 0, 251}, 17}}) {
    RoutedInner(group, protocol);
    r = Replicate("239.0.0.9");
    ASSERT_EQ(r.copies.size(), 0u) << int(protocol);
    EXPECT_EQ(Dst(r.caller), "10.6.0.5") << int(protocol);
  }
  // Nor is anything while the domain is switched off.
  fake::mrouteEnabled = false;
  RoutedInner({239, 1, 1, 1});
  r = Replicate("239.0.0.9");
  EXPECT_EQ(Dst(r.caller), "10.6.0.5");
  fake::mrouteEnabled = true;
}

// A traced packet's replication is observed once per replication, on the
// inner frame, as head-end (1), through MTEPs (2) or received (3).
TEST_F(ReplicateTest, ATracedReplicationIsObservedOnItsInnerFrame) {
  Vteps({{"10.9.0.2", "10.9.0.0", GNL2_ENCAP_GENEVE, 2}, {"10.7.0.2", "10.7.0.0", GNL2_ENCAP_GENEVE, 7}});
  hxknic_.label = 0x80009;  // only the low 19 bits are the label
  fake::traced = true;
  // While no round runs nothing is observed.
  ASSERT_EQ(Replicate("0.0.0.2").copies.size(), 1u);
  EXPECT_TRUE(fake::replicateObsv.empty());
  traceflow_global_time = UINT64_MAX;
  struct Case {
    const char* to;
    uint32_t kind;
  } cases[] = {{"0.0.0.2", 1}, {"0.0.0.1", 2}};
  for (const Case& c : cases) {
    fake::replicateObsv.clear();
    ASSERT_TRUE(Replicate(c.to).keep) << c.to;
    ASSERT_EQ(fake::replicateObsv.size(), 1u) << c.to;
    const TF_ReplicateObsv& o = fake::replicateObsv[0].obsv;
    EXPECT_EQ(o.type, c.kind) << c.to;
    EXPECT_EQ(o.localIP, Ip("10.9.0.1"));
    EXPECT_EQ(o.vtepLabel, 9u);
    EXPECT_EQ(o.uplinkPortID, 3u);
    EXPECT_EQ(fake::replicateObsv[0].frame, inner_) << "the outer headers stripped";
  }
  // Received with the replicate request, on the port it came in on.
  fake::replicateObsv.clear();
  net_.mcastIP = Ip("0.0.0.1");
  hxk_Pkt* rx = hxk::net::PacketFromBytes(Encapsulated("10.9.0.1", GNL2_ENCAP_VXLAN));
  hxk_PktFrameMappedPointerGet(rx)[42] |= 0x02;
  hxk_PktSrcPortIDSet(rx, 12);
  EXPECT_TRUE(GNL2_CPPreDecapPkt(&net_, &hxknic_, rx, nullptr, GNL2_ENCAP_VXLAN));
  ASSERT_EQ(fake::replicateObsv.size(), 1u);
  EXPECT_EQ(fake::replicateObsv[0].obsv.type, 3u);
  EXPECT_EQ(fake::replicateObsv[0].obsv.uplinkPortID, 12u);
  EXPECT_EQ(fake::replicateObsv[0].frame, inner_);
  hxk_PktRelease(rx);
  // Packets without the trace attribute are not observed.
  fake::traced = false;
  fake::replicateObsv.clear();
  Replicate("0.0.0.2");
  EXPECT_TRUE(fake::replicateObsv.empty());
}

TEST_F(ReplicateTest, WhatIsNotReplicated) {
  Vteps({{"10.9.0.2", "10.9.0.0", 2, 2}});
  struct Case {
    const char* what;
    const char* to;
    uint32_t type;
    bool keep, drop;
  } cases[] = {
      {"a unicast destination", "10.9.0.2", GNL2_ENCAP_GENEVE, true, false},
      {"no destination", "0.0.0.0", GNL2_ENCAP_GENEVE, true, false},
      {"a marker on VXLAN", "0.0.0.1", GNL2_ENCAP_VXLAN, false, true},
      {"a marker on STT", "0.0.0.2", GNL2_ENCAP_STT, false, true},
      {"a marker of no mode", "0.0.0.9", GNL2_ENCAP_GENEVE, false, false},
  };
  for (const Case& c : cases) {
    Result r = Replicate(c.to, c.type);
    EXPECT_EQ(r.keep, c.keep) << c.what;
    EXPECT_EQ(r.drop, c.drop) << c.what;
    EXPECT_TRUE(r.copies.empty()) << c.what;
    EXPECT_EQ(Dst(r.caller), c.to) << c.what;
  }
  EXPECT_TRUE(Logged("Original packet is 0 for replication"));
  EXPECT_TRUE(Logged("Packet needs no replication"));
  // Without the multicast proxy the network replicates nothing itself.
  net_.cp.flags = 0;
  Result r = Replicate("0.0.0.2");
  EXPECT_TRUE(r.keep);
  EXPECT_TRUE(r.copies.empty());
}

}  // namespace
