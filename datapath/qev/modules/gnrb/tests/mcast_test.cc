// Multicast routing on a real switch: two overlay LIFs of one instance on
// the router's port and a VM port that sees what the router sends. A domain
// is enabled through the connection's dispatcher as the agent's message
// does; IGMP from the VMs registers receivers and data to a group is sent
// on to the LIFs that have them.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gnr_dev.h"
#include "gnr_hxklink.h"
#include "gnr_mcast.h"
#include "gnr_pkt.h"
#include "gnrb_dissect.h"
#include "gnrb_tables_fixture.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "ozn_gnr_common.h"

namespace gnrbtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kDomainId[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};
constexpr uint8_t kMacA[6] = {0x02, 0, 0, 0, 0x0a, 0x01}, kMacB[6] = {0x02, 0, 0, 0, 0x0b, 0x01};
constexpr uint8_t kVmMac[6] = {0x00, 0x50, 0x56, 0, 0, 9};
constexpr uint32_t kVniA = 5001, kVniB = 5002;

uint32_t A(const char* dotted) { return inet_addr(dotted); }

// Ethernet and IPv4 to the group; an IGMP message of `igmpType` or UDP.
Bytes GroupFrame(uint32_t group, uint8_t ttl, int igmpType) {
  const uint32_t l4 = igmpType != 0 ? 8 : 16;
  Bytes f(kEthHdrLen + kIpHdrLen + l4, 0);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f.data());
  const uint32_t h = ntohl(group);
  const uint8_t dst[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>((h >> 16) & 0x7f), static_cast<uint8_t>(h >> 8),
                          static_cast<uint8_t>(h)};
  std::memcpy(eth->dst, dst, 6);
  std::memcpy(eth->src, kVmMac, 6);
  eth->type = htons(kEthTypeIpv4);
  auto* ip = reinterpret_cast<GnrIpHdr*>(eth + 1);
  ip->verIhl = 0x45;
  ip->totLen = htons(static_cast<uint16_t>(kIpHdrLen + l4));
  ip->ttl = ttl;
  ip->proto = igmpType != 0 ? kIpProtoIgmp : kIpProtoUdp;
  ip->src = A("10.0.1.5");
  ip->dst = group;
  GnrIpSetChecksum(ip);
  uint8_t* p = reinterpret_cast<uint8_t*>(ip + 1);
  if (igmpType != 0) {
    p[0] = static_cast<uint8_t>(igmpType);
    std::memcpy(p + 4, &group, 4);
    const uint16_t c = GnrCsum(p, 8);
    std::memcpy(p + 2, &c, 2);
  } else {
    p[1] = 9;
    p[3] = 9;
    p[5] = 16;
  }
  return f;
}

class McastTest : public GnrSwitchTablesTest {
 protected:
  void LoadModules() override {
    GnrSwitchTablesTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
  void SetUp() override {
    GnrSwitchTablesTest::SetUp();
    if (HasFatalFailure()) return;
    GnrMcastRegisterCallbacks();
    savedMode_ = gnrglobalCfg.l3ForwardingMode;
    gnrglobalCfg.l3ForwardingMode = 1;
    conn_ = ConnectSwitch(0x30, &ps_, &sw_);
    ASSERT_NE(conn_, nullptr);
    hxk::net::PortOptions vm;
    vm.name = "vm-mc";
    std::memcpy(vm.mac.data(), kVmMac, 6);
    vm.backend = seen_;
    // Every group reaches the VM: what the router sends to a group is seen
    // whoever listens to it.
    vm.hasFrp = true;
    vm.frp = hxk::net::GuestReceiveFilter(vm.mac);
    vm.frp.flags |= HXK_ETH_FILTER_ALLMULTI;
    vm_ = hxk::net::Switch::Get().ConnectPort(ps_, vm);
    ASSERT_EQ(Create(1, "r1"), HXK_OK);
    for (auto [name, vni, mac, addr] : {std::tuple{"a", kVniA, kMacA, "10.0.1.1"}, {"b", kVniB, kMacB, "10.0.2.1"}}) {
      ASSERT_EQ(GnrAddLif(Name(name).text, 1, sw_.c_str(), A(addr), A("255.255.255.0"), kLifTypeOverlay, vni, 0,
                          kLifLocal | kLifRouting | kLifMcastRouting, A("239.9.9.9"), mac, 0),
                HXK_OK);
      GnrLif* lif = Lif(name);
      ASSERT_NE(lif, nullptr);
      // The port is no trunk here: each LIF is given the network it would take.
      ASSERT_TRUE(Eventually([&] { return OpsTaken(); }));
      GnrWriteLock(lif->inst->lock);
      lif->flags |= kLifOverlayRef;
      GnrWriteUnlock(lif->inst->lock);
    }
  }
  void TearDown() override {
    gnrglobalCfg.l3ForwardingMode = savedMode_;
    // The LIFs go before the instance, whose deletion would wait on the
    // test's clock.
    for (const char* n : {"a", "b"}) GnrRemoveLif(Name(n).text, 1, kLifRemoveByDevice);
    if (GnrInstance* inst = Find(1)) {
      EXPECT_TRUE(Eventually([&] { return inst->lifCount.load() == 0; }));
    }
    GnrConnectionInfoCleanUp(0);
    GnrInstanceCleanUp();
    GnrConnectionInfoCleanUp(1);
    GnrMcastUnregisterCallbacks();
    // A destroyed domain is freed on the core's next tick.
    for (int i = 0; i < 4; ++i) host().advance(std::chrono::milliseconds(250));
    if (ps_ != nullptr) hxk::net::Switch::Get().DestroyPortset(ps_);
    GnrSwitchTablesTest::TearDown();
  }
  GnrLif* Lif(const char* name) {
    GnrInstance* i = Find(1);
    GnrReadLock(i->lock);
    GnrLif* lif = GnrGetLifByName(Name(name).text, i);
    GnrReadUnlock(i->lock);
    return lif;
  }
  template <typename Done>
  static bool Eventually(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
  bool OpsTaken() const {
    GnrSpLock(conn_->txQueue.lock);
    const bool empty = ozn_ListEmpty(&conn_->ctrlOps);
    GnrSpUnlock(conn_->txQueue.lock);
    return empty;
  }
  HXK_ReturnStatus EnableDomain() {
    const GnrIgmpParams p{125, 10, 0, 2};
    const size_t before = LogCount("CP:Set IGMP params");
    HXK_ReturnStatus st = GnrDeferMcastStatusSet(conn_, 1, kDomainId, 1, A("239.0.0.0"), A("255.0.0.0"), &p);
    // A taken operation may still be running: done once the domain is
    // attached and its settings are written.
    EXPECT_TRUE(Eventually([&] {
      return OpsTaken() && Find(1)->mcastDomain != nullptr && LogCount("CP:Set IGMP params") > before;
    }));
    return st;
  }
  // The switch delivers the frame from the VM to the router port on a network.
  void ToRouter(const Bytes& f, uint32_t vni) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktVNISet(p, vni);
    hxk_PktSrcPortIDSet(p, vm_);
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    hxk_PortOutput(conn_->portId, &list, 1);
  }
  // The frames the router sent from the MAC, waiting up to a while for n.
  std::vector<Bytes> From(const uint8_t* mac, size_t n) {
    Eventually([&] {
      for (auto& f : seen_->Take())
        if (f.size() >= 12 && std::memcmp(&f[6], mac, 6) == 0) got_.push_back(f);
      return got_.size() >= n;
    });
    std::vector<Bytes> out;
    out.swap(got_);
    return out;
  }
  uint32_t Receivers(uint32_t group) {
    OZN_MRoutingDomain* d = Find(1)->mcastDomain;
    if (d == nullptr) return 0;
    OZN_MRoutingDomainRcvrReadLock(d);
    const OZNL2_VTEPInfo* set = OZN_MRoutingDomainFindLocalRcvrs(d, group);
    const uint32_t n = set != nullptr ? set->firstCount : 0;
    OZN_MRoutingDomainRcvrReadUnlock(d);
    return n;
  }

  uint64_t savedMode_ = 0;
  GnrConnection* conn_ = nullptr;
  hxk_Portset* ps_ = nullptr;
  std::string sw_;
  hxk_PortID vm_ = 0;
  std::shared_ptr<hxk::net::MemPort> seen_ = std::make_shared<hxk::net::MemPort>();
  std::vector<Bytes> got_;
};

// The domain the agent enables is attached with its receiver expiry from
// the IGMP settings; a second enable finds it attached and changes nothing.
TEST_F(McastTest, AnEnabledDomainIsAttachedOnceWithItsExpiry) {
  ASSERT_EQ(EnableDomain(), HXK_OK);
  GnrInstance* inst = Find(1);
  ASSERT_NE(inst->mcastDomain, nullptr);
  OZN_MRoutingDomain* d = inst->mcastDomain;
  EXPECT_EQ(OZN_MRoutingDomainGetRcvrExpireTimeMS(d), 260000u);  // 125 x 2 + 10 s
  ASSERT_EQ(EnableDomain(), HXK_OK);
  EXPECT_EQ(inst->mcastDomain, d);
  EXPECT_EQ(LogCount("Attached mcast routing domain [11223344-5566-7788-99aa-bbccddeef001]"), 1u);
  EXPECT_EQ(LogCount("CP:Set IGMP params"), 2u);
  ASSERT_EQ(GnrDeferMcastStatusSet(conn_, 1, kDomainId, 0, 0, 0, nullptr), HXK_OK);
  ASSERT_TRUE(Eventually([&] { return OpsTaken() && inst->mcastDomain == nullptr; }));
  EXPECT_EQ(OZN_GetMRoutingDomainByID(kDomainId), nullptr);
}

// A LIF that takes up multicast routing under a domain sends a general query,
// as a decoder reads it: TOS 0, TTL 1, Router Alert, to all hosts.
TEST_F(McastTest, ALifJoiningSendsAGeneralQuery) {
  ASSERT_EQ(EnableDomain(), HXK_OK);
  GnrLif* a = Lif("a");
  ASSERT_EQ(GnrLifConfigMcastRouting(1, Name("a").text, 1), HXK_OK);  // already on: nothing queued
  EXPECT_EQ(LogCount("MCAST Routing already enabled, nothing to do"), 1u);
  ASSERT_EQ(GnrConnCtrlEnqueue(conn_, kOpMcastEnable, a), HXK_OK);
  std::vector<Bytes> q = From(kMacA, 1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].size(), kIgmpQueryLen);
  EXPECT_EQ(Dissect(q, {"eth.dst", "ip.dsfield", "ip.hdr_len", "ip.len", "ip.ttl", "ip.proto", "ip.dst",
                        "ip.opt.type", "igmp.type", "igmp.max_resp", "igmp.maddr", "igmp.checksum.status",
                        "ip.checksum.status"}),
            "01:00:5e:00:00:01;0x00;24;32;1;2;224.0.0.1;148;0x11;10;0.0.0.0;1;1\n");
}

// IGMP from a VM: reports for routable groups make the LIF a receiver,
// link-local groups and bad checksums do not; a query on a LIF that is not
// the querier is dropped.
TEST_F(McastTest, ReportsRegisterReceiversOfRoutableGroupsOnly) {
  ASSERT_EQ(EnableDomain(), HXK_OK);
  struct Case {
    const char* what;
    const char* group;
    int type;
    bool spoil;
    uint32_t receivers;
  } const cases[] = {
      {"v2 report", "239.1.1.1", kIgmpReportV2, false, 1},
      {"v1 report", "239.1.1.2", kIgmpReportV1, false, 1},
      {"link-local group", "224.0.0.5", kIgmpReportV2, false, 0},
      {"bad IGMP checksum", "239.1.1.3", kIgmpReportV2, true, 0},
      {"query from a VM", "239.1.1.4", kIgmpQuery, false, 0},
  };
  for (const Case& c : cases) {
    Bytes f = GroupFrame(A(c.group), 1, c.type);
    if (c.spoil) f.back() ^= 0xff;
    ToRouter(f, kVniA);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Receivers(A(c.group)), c.receivers) << c.what;
  }
}

// Data to a group goes to each LIF with receivers but the one it came on,
// from the receiving LIF's MAC with the TTL stepped; TTL 1 and reserved
// groups stay.
TEST_F(McastTest, DataIsReplicatedToLifsWithReceivers) {
  ASSERT_EQ(EnableDomain(), HXK_OK);
  ToRouter(GroupFrame(A("239.1.1.1"), 1, kIgmpReportV2), kVniA);
  ASSERT_TRUE(Eventually([&] { return Receivers(A("239.1.1.1")) == 1; }));
  GnrLif* b = Lif("b");
  struct Case {
    const char* what;
    const char* group;
    uint8_t ttl;
    uint32_t vni;
    size_t sent;
  } const cases[] = {
      {"to the joined group", "239.1.1.1", 5, kVniB, 1},
      {"TTL 1", "239.1.1.1", 1, kVniB, 0},
      {"a group nobody joined", "239.1.1.9", 5, kVniB, 0},
      {"back onto the receiving LIF", "239.1.1.1", 5, kVniA, 0},
      {"a reserved group", "224.0.0.9", 5, kVniB, 0},
  };
  for (const Case& c : cases) {
    ToRouter(GroupFrame(A(c.group), c.ttl, 0), c.vni);
    const uint8_t* mac = c.vni == kVniB ? kMacB : kMacA;
    std::vector<Bytes> out = From(mac, c.sent);
    if (c.sent == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      out = From(mac, 0);
    }
    ASSERT_EQ(out.size(), c.sent) << c.what;
    if (c.sent != 0) {
      EXPECT_EQ(Dissect(out, {"ip.dst", "ip.ttl", "ip.checksum.status"}), "239.1.1.1;4;1\n") << c.what;
    }
  }
  EXPECT_EQ(b->counter[kLifTtlDrop], 1u);
}

// The device's multicast commands on an instance with a domain: each with
// its request fields, response room and the status and bytes it gives.
TEST_F(McastTest, DeviceCommandsCheckTheirRequests) {
  ASSERT_EQ(EnableDomain(), HXK_OK);
  ToRouter(GroupFrame(A("239.1.1.1"), 1, kIgmpReportV2), kVniA);
  ASSERT_TRUE(Eventually([&] { return Receivers(A("239.1.1.1")) == 1; }));
  struct Case {
    const char* what;
    uint32_t cmd;
    const char* inst;
    const char* group;
    const char* lif;  // at 80
    uint32_t outLen;
    HXK_ReturnStatus status;
    uint32_t produced;
  } const cases[] = {
      {"outer group of a group", 135, "r1", "239.1.1.1", "", 4, HXK_OK, 4},
      {"outer group of a unicast address", 135, "r1", "192.0.2.1", "", 4, HXK_BAD_PARAM, 0},
      {"local receivers, room for 45055 bytes", 127, "r1", "239.1.1.1", "", 45055, HXK_LIMIT_EXCEEDED, 0},
      {"local receivers", 127, "r1", "239.1.1.1", "", 45056, HXK_OK, 88},
      {"the domain record", 129, "r1", "0.0.0.0", "", 99, HXK_OK, 99},
      {"the domain record without room", 129, "r1", "0.0.0.0", "", 98, HXK_BAD_PARAM, 0},
      {"an instance without a domain", 129, "nodomain", "0.0.0.0", "", 99, HXK_NOT_FOUND, 0},
      {"a domain on a name that is no UUID", 126, "r1", "239.0.0.0", "", 0, HXK_BAD_PARAM, 0},
      {"a local receiver of an unknown LIF", 132, "r1", "239.1.1.2", "zz", 0, HXK_NOT_FOUND, 0},
      {"a local receiver by hand", 132, "r1", "239.1.1.2", "b", 0, HXK_OK, 0},
      {"one LIF's receivers deleted", 133, "r1", "239.1.1.2", "b", 0, HXK_OK, 0},
  };
  ASSERT_EQ(Create(3, "nodomain"), HXK_OK);
  for (const Case& c : cases) {
    std::vector<uint8_t> in(GNR_REQUEST_LEN, 0), out(c.outLen, 0);
    std::memcpy(in.data(), c.inst, std::strlen(c.inst));
    const uint32_t g = A(c.group);
    std::memcpy(&in[64], &g, 4);
    std::memcpy(&in[80], c.lif, std::strlen(c.lif));
    GnrDevCall call{};
    call.in = in.data();
    call.inLen = static_cast<uint32_t>(in.size());
    call.out = out.empty() ? nullptr : out.data();
    call.outLen = static_cast<uint32_t>(out.size());
    const GnrDevCommand* cmd = GnrDevCommandOf(c.cmd);
    ASSERT_NE(cmd, nullptr) << c.what;
    ASSERT_NE(cmd->handler, nullptr) << c.what;
    HXK_ReturnStatus st = GnrDevCheck(*cmd, call);
    if (st == HXK_OK) st = cmd->handler(&call);
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_EQ(call.produced, c.produced) << c.what;
    if (c.cmd == 127 && st == HXK_OK) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), "a") << c.what;
    }
    if (c.cmd == 129 && st == HXK_OK) {
      uint64_t expiry = 0;
      std::memcpy(&expiry, &out[68], 8);
      EXPECT_EQ(expiry, 260000u);
      EXPECT_EQ(out[98], 1);
    }
  }
  EXPECT_EQ(Receivers(A("239.1.1.2")), 0u);
  EXPECT_EQ(Receivers(A("239.1.1.1")), 1u);
}

// The agent's Mcast UPDATE, one TLV a case.
Bytes McastTlv(uint32_t inst, uint8_t enable, const char* group, uint8_t prefix) {
  Bytes t(68, 0);
  t[0] = 0;
  t[1] = 29;
  t[3] = 68;
  const char* id = "11223344-5566-7788-99aa-bbccddeef001";
  std::memcpy(&t[4], id, std::strlen(id));
  const uint32_t i = htonl(inst), g = A(group);
  std::memcpy(&t[52], &i, 4);
  t[56] = enable;
  std::memcpy(&t[57], &g, 4);
  t[61] = prefix;
  const uint16_t qi = htons(125), rt = htons(10);
  std::memcpy(&t[62], &qi, 2);
  std::memcpy(&t[64], &rt, 2);
  return t;
}

TEST_F(McastTest, TheAgentsUpdateEnablesOrIsRefused) {
  ASSERT_EQ(Create(2, "bare"), HXK_OK);
  struct Case {
    const char* what;
    uint32_t inst;
    uint8_t prefix;
    const char* log;
    bool attached;
  } const cases[] = {
      {"prefix length 33", 1, 33, "Invalid prefix len 33", false},
      {"an unknown instance", 7, 8, "GNR instance for [I:0x7] not found", false},
      {"the instance's first LIF's connection", 1, 8, "Attached mcast routing domain", true},
  };
  for (const Case& c : cases) {
    const Bytes t = McastTlv(c.inst, 1, "239.0.0.0", c.prefix);
    GnrCpProcessGnrMcastUpdateMessage(GnrCpView{t.data(), static_cast<uint32_t>(t.size())});
    ASSERT_TRUE(Eventually([&] { return OpsTaken(); }));
    // A taken operation may still be running: its line and its domain come
    // when it ends.
    EXPECT_TRUE(Eventually([&] { return LogCount(c.log) == 1u; })) << c.what;
    EXPECT_TRUE(Eventually([&] { return (Find(1)->mcastDomain != nullptr) == c.attached; })) << c.what;
  }
  // An instance without LIFs takes the first connection there is.
  const Bytes t = McastTlv(2, 0, "0.0.0.0", 0);
  GnrCpProcessGnrMcastUpdateMessage(GnrCpView{t.data(), static_cast<uint32_t>(t.size())});
  ASSERT_TRUE(Eventually([&] { return OpsTaken(); }));
  EXPECT_EQ(LogCount("Active connection doesnt exist"), 0u);
}

}  // namespace
}  // namespace gnrbtest
