// A switch whose portset runs the enhanced datapath, with the datapath's end
// of the platform's command route answering as that module's NUMA and
// statistics requests would: vNICs placed on an uplink of their VM's NUMA
// nodes, placement undone when the information goes, and the datapath's
// counters added to the port statistics.
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/event.h"
#include "hxk/team.h"

namespace ozn::vswitch::testing {
namespace {

constexpr uint32_t kLbSrcId = 3;
constexpr uint32_t kPinByPortId = 7;  // the output reason of a route-by-port pin
constexpr uint32_t kPinOverride = 30;
constexpr uint32_t kNotifySwitch = 32;  // a policy flag that leaves output alone
constexpr const char* kEvent = "talvor.quillan.portset.event";

// The datapath's answers: NUMA nodes of vNICs by port, of devices by name;
// statistics blocks 1 and 2 (16 counters each).
struct Datapath {
  std::mutex mu;
  std::map<hxk_PortID, uint64_t> vnicNodes;
  std::map<std::string, uint32_t> deviceNode;
  uint64_t blocks[2][16] = {};
  std::vector<std::string> commands;

  static Datapath& Get() {
    static Datapath d;
    return d;
  }
  static HXK_ReturnStatus Port(hxk_PortID port, uint32_t cmd, uint32_t, void* record, uint32_t len, void* reply,
                               uint32_t* replyLen) {
    Datapath& d = Get();
    std::lock_guard<std::mutex> g(d.mu);
    auto* rec = static_cast<uint8_t*>(record);
    if (cmd == 0x1000) {
      uint32_t req[2];
      if (len != 8 || reply == nullptr || replyLen == nullptr || *replyLen < 128) return HXK_BAD_PARAM;
      std::memcpy(req, rec, 8);
      if (req[0] != 1 || req[1] < 1 || req[1] > 2) return HXK_BAD_PARAM;
      std::memcpy(reply, d.blocks[req[1] - 1], 128);
      return HXK_OK;
    }
    std::string name(reinterpret_cast<char*>(rec), strnlen(reinterpret_cast<char*>(rec), 128));
    d.commands.push_back(name);
    if (cmd != 0x1fff || name != "ozn.quillan.port.numainfo.get") return HXK_OK;
    if (len != 152 || reply == nullptr) return HXK_BAD_PARAM;
    auto* out = static_cast<uint8_t*>(reply);
    const char* device = nullptr;
    std::memcpy(&device, rec + 136, sizeof device);
    if (device != nullptr) {
      auto it = d.deviceNode.find(device);
      if (it == d.deviceNode.end()) return HXK_NOT_FOUND;
      std::memcpy(out + 144, &it->second, 4);
      return HXK_OK;
    }
    auto it = d.vnicNodes.find(port);
    uint64_t mask = it == d.vnicNodes.end() ? 0 : it->second;
    std::memcpy(out + 136, &mask, 8);
    return HXK_OK;
  }
};

class QuillanTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    Datapath& d = Get();
    {
      std::lock_guard<std::mutex> g(d.mu);
      d.vnicNodes.clear();
      d.deviceNode = {{"uplink0", 0}, {"uplink1", 1}};
      std::memset(d.blocks, 0, sizeof d.blocks);
      d.commands.clear();
    }
    ops_.portCommand = Datapath::Port;
    ASSERT_EQ(hxk_QuillanRegisterOps(&ops_), HXK_OK);
    ps_ = MakeSwitch("vs0", 100, true);
    ASSERT_NE(ps_, nullptr);
    up0_ = AddUplink(ps_, "uplink0");
    up1_ = AddUplink(ps_, "uplink1");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0", "uplink1"}), HXK_OK);
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kLbSrcId, {"uplink0", "uplink1"}, {})), HXK_OK);
  }
  void TearDown() override {
    (void)hxk_QuillanUnregisterOps(&ops_);
    VSwitchTest::TearDown();
  }
  static Datapath& Get() { return Datapath::Get(); }
  Port Vm(int n, uint32_t vnicType = 1) {
    hxk::net::PortOptions o;
    o.vnicType = vnicType;
    return AddVm(ps_, n, o);
  }
  void Event(uint32_t type, hxk_PortID port, uint32_t length = 4) {
    uint32_t ev[3] = {type, length, port};
    ASSERT_EQ(hxk_NetEventPortsetEventPost(ps_, kEvent, ev), HXK_OK);
    host().drainEvents();
  }
  // VMs 1..n, with the uplink the team alone sends each one's frames on
  std::vector<Port> Vms(int n, std::map<hxk_PortID, std::string>& natural) {
    std::vector<Port> vms;
    for (int i = 1; i <= n; ++i) {
      vms.push_back(Vm(i));
      natural[vms.back().id] = Hint(vms.back().id);
    }
    return vms;
  }
  // The LACP service's changes reach the team through the switch's helper
  // queue, which runs them in turn: they are all done once a LACP event of
  // no kind posted after them has been turned away there.
  void Lacp(const std::function<HXK_ReturnStatus()>& change) {
    ASSERT_EQ(change(), HXK_OK);
    const char* turnedAway = "Expecting only LACP net events, got:0";
    const size_t seen = LogCount(turnedAway);
    hxk_LACPLagEvent none{};
    none.version = 1;
    ASSERT_EQ(hxk::net::Switch::Get().PostLacpEvent(ps_, none), HXK_OK);
    ASSERT_TRUE(ozn::testing::Eventually([&] { return LogCount(turnedAway) > seen; }));
  }
  std::string Hint(hxk_PortID port) {
    VSQueryTeamUplinkHint q{port, {}};
    EXPECT_EQ(hxk_PortsetQuery(ps_, VS_QUERY_TEAM_UPLINK_HINT, &q), HXK_OK);
    return q.hint;
  }

  hxk_QuillanOps ops_{};
  hxk_Portset* ps_ = nullptr;
  Port up0_, up1_;
};

// Uplinks on nodes 0 and 1: a vNIC of a VM on node 1 goes out on node 1's
// uplink; a VM on both nodes gets either, by its port ID; a vNIC model the
// datapath does not place, or a record of the wrong length, changes nothing;
// the information withdrawn undoes the placement.
TEST_F(QuillanTest, VnicsGoOutOnAnUplinkOfTheirVmsNumaNodes) {
  std::map<hxk_PortID, std::string> natural;
  std::vector<Port> vms = Vms(6, natural);
  Port other = Vm(9, 0);
  natural[other.id] = Hint(other.id);
  // `a` is one the team alone would send on node 0's uplink
  auto it = std::find_if(vms.begin(), vms.end(), [&](const Port& p) { return natural[p.id] == "uplink0"; });
  ASSERT_NE(it, vms.end());
  Port a = *it;
  vms.erase(it);
  Port b = vms[0], c = vms[1];
  {
    std::lock_guard<std::mutex> g(Get().mu);
    Get().vnicNodes = {{a.id, 0b10}, {b.id, 0b11}, {c.id, 0b11}, {other.id, 0b10}};
  }
  Event(5, up0_.id);
  Event(5, up1_.id);
  Event(5, a.id, 8);
  EXPECT_EQ(Hint(a.id), "uplink0") << "a record of the wrong length is ignored";
  for (hxk_PortID p : {a.id, b.id, c.id, other.id}) Event(5, p);
  EXPECT_EQ(Hint(a.id), "uplink1");
  for (const Port* p : {&b, &c}) {
    const char* want = ((p->id >> 1) % 2) == 0 ? "uplink0" : "uplink1";
    EXPECT_EQ(Hint(p->id), want) << "port " << p->id << ": both uplinks fit, its ID picks";
  }
  EXPECT_EQ(Hint(other.id), natural[other.id]) << "a vNIC model the datapath does not place";

  // frames follow the placement
  Send(a.id, EthFrame(MacOf(99), a.mac));
  EXPECT_EQ(Got(up1_).size(), 1u);
  EXPECT_TRUE(Got(up0_).empty());

  Event(6, a.id);
  EXPECT_EQ(Hint(a.id), "uplink0") << "placement undone with the information";
  Event(6, up1_.id);
  Event(5, a.id);
  EXPECT_EQ(Hint(a.id), "uplink0") << "node 1's uplink no longer known";
  EXPECT_GE(LogCount("Failed to set uplink at port " + std::to_string(a.id)), 1u);
}

// An explicit route-by-port pin asks the datapath for the vNIC's nodes and
// goes to its choice instead of the uplink named; with no uplink on those
// nodes the pin is undone, and undoing it forgets the nodes. A vNIC model the
// datapath does not place cannot be pinned so.
TEST_F(QuillanTest, AnExplicitPortIdPinTakesTheNumaChoice) {
  std::map<hxk_PortID, std::string> natural;
  std::vector<Port> vms = Vms(6, natural);
  auto it = std::find_if(vms.begin(), vms.end(), [&](const Port& p) { return natural[p.id] == "uplink0"; });
  ASSERT_NE(it, vms.end());
  Port a = *it, far = Vm(7), other = Vm(9, 0);
  natural[far.id] = Hint(far.id);
  natural[other.id] = Hint(other.id);
  {
    std::lock_guard<std::mutex> g(Get().mu);
    Get().vnicNodes = {{a.id, 0b10}, {far.id, 0b100}, {other.id, 0b10}};
  }
  Event(5, up0_.id);
  Event(5, up1_.id);
  EXPECT_EQ(Hint(a.id), "uplink0") << "no NUMA information asked for yet";

  ASSERT_EQ(hxk_TeamOutputUplinkSet(a.id, up0_.id, kPinByPortId), HXK_OK);
  EXPECT_EQ(Hint(a.id), "uplink1") << "node 1's uplink, not the one asked for";
  Send(a.id, EthFrame(MacOf(99), a.mac));
  EXPECT_EQ(Got(up1_).size(), 1u);
  EXPECT_TRUE(Got(up0_).empty());

  ASSERT_EQ(hxk_TeamOutputUplinkSet(a.id, 0, kPinByPortId), HXK_OK);
  EXPECT_EQ(Hint(a.id), natural[a.id]) << "pin undone";
  Event(5, up1_.id);
  EXPECT_EQ(Hint(a.id), natural[a.id]) << "the nodes went with the pin: a refresh places nothing";

  if (natural[far.id] == "uplink1") {
    ASSERT_EQ(hxk_TeamOutputUplinkSet(far.id, up0_.id, kPinByPortId), HXK_OK);
  } else {
    ASSERT_EQ(hxk_TeamOutputUplinkSet(far.id, up1_.id, kPinByPortId), HXK_OK);
  }
  EXPECT_EQ(Hint(far.id), natural[far.id]) << "no uplink on node 2: not pinned";

  EXPECT_EQ(hxk_TeamOutputUplinkSet(other.id, up1_.id, kPinByPortId), HXK_NOT_SUPPORTED);
  EXPECT_EQ(Hint(other.id), natural[other.id]);
}

// A NUMA placement outlives what passes over it: a policy change keeps the
// vNIC on its node's uplink, and a stronger pin let go of hands the vNIC
// back to its placement, not to the team's own choice.
TEST_F(QuillanTest, ANumaPlacementOutlivesPolicyChangesAndStrongerPins) {
  std::map<hxk_PortID, std::string> natural;
  std::vector<Port> vms = Vms(6, natural);
  auto it = std::find_if(vms.begin(), vms.end(), [&](const Port& p) { return natural[p.id] == "uplink0"; });
  ASSERT_NE(it, vms.end());
  Port a = *it;
  {
    std::lock_guard<std::mutex> g(Get().mu);
    Get().vnicNodes = {{a.id, 0b10}};
  }
  for (hxk_PortID p : {up0_.id, up1_.id, a.id}) Event(5, p);
  ASSERT_EQ(Hint(a.id), "uplink1");

  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming",
                       TeamPolicy(kLbSrcId, {"uplink0", "uplink1"}, {}, kNotifySwitch)),
            HXK_OK);
  EXPECT_EQ(Hint(a.id), "uplink1") << "the policy changed, the node did not";

  ASSERT_EQ(hxk_TeamOutputUplinkSet(a.id, up0_.id, kPinOverride), HXK_OK);
  EXPECT_EQ(Hint(a.id), "uplink0");
  ASSERT_EQ(hxk_TeamOutputUplinkSet(a.id, 0, kPinOverride), HXK_OK);
  EXPECT_EQ(Hint(a.id), "uplink1") << "the override gone, the placement is back";
  Send(a.id, EthFrame(MacOf(99), a.mac));
  EXPECT_EQ(Got(up1_).size(), 1u);
  EXPECT_TRUE(Got(up0_).empty());
}

// A LAG's nodes are those of its members whose link is up. A member on node
// 1 joining makes the LAG a home for node 1's vNICs, which then share it with
// node 1's uplink by port ID; the member's link going, or the member leaving,
// takes them all back to node 1's uplink; its link coming back shares again.
TEST_F(QuillanTest, LagMembersJoiningAndLeavingRePlaceTheVnics) {
  {
    std::lock_guard<std::mutex> g(Get().mu);
    Get().deviceNode["uplink2"] = 1;
  }
  Port up2 = AddUplink(ps_, "uplink2");
  auto& sw = hxk::net::Switch::Get();
  hxk_PortID lag = sw.CreateLag(ps_, "lag0", 7);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  Lacp([&] { return sw.LagAddMember(lag, up0_.id); });
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kLbSrcId, {"lag0", "uplink1"}, {})), HXK_OK);
  // node 1's vNICs, enough for their port IDs to split them both ways
  // between two uplinks (the split goes by bit 1 of the ID)
  std::vector<Port> vms;
  std::set<uint32_t> halves;
  for (int n = 1; n <= 16 && (vms.size() < 4 || halves.size() < 2); ++n) {
    vms.push_back(Vm(n));
    halves.insert((vms.back().id >> 1) & 1);
  }
  ASSERT_EQ(halves.size(), 2u);
  {
    std::lock_guard<std::mutex> g(Get().mu);
    for (const Port& p : vms) Get().vnicNodes[p.id] = 0b10;
  }
  for (hxk_PortID p : {up0_.id, up1_.id, up2.id}) Event(5, p);
  for (const Port& p : vms) Event(5, p.id);
  auto allOnNodeOnesUplink = [&](const char* why) {
    for (const Port& p : vms) EXPECT_EQ(Hint(p.id), "uplink1") << "port " << p.id << ": " << why;
  };
  auto shared = [&](const char* why) {
    std::map<uint32_t, std::set<std::string>> byHalf;
    for (const Port& p : vms) {
      std::string h = Hint(p.id);
      EXPECT_TRUE(h == "lag0" || h == "uplink1") << "port " << p.id << " on " << h << ": " << why;
      byHalf[(p.id >> 1) & 1].insert(h);
    }
    ASSERT_EQ(byHalf[0].size(), 1u) << why;
    ASSERT_EQ(byHalf[1].size(), 1u) << why;
    EXPECT_NE(*byHalf[0].begin(), *byHalf[1].begin()) << why << ": one half on each";
  };
  allOnNodeOnesUplink("the LAG is on node 0 alone");

  Lacp([&] { return sw.LagAddMember(lag, up2.id); });
  shared("the member on node 1 joined");

  Lacp([&] {
    sw.SetUplinkLink(up2.id, false);
    return sw.LagMemberLink(up2.id, false);
  });
  allOnNodeOnesUplink("the member's link went");
  Lacp([&] {
    sw.SetUplinkLink(up2.id, true);
    return sw.LagMemberLink(up2.id, true);
  });
  shared("the member's link came back");

  Lacp([&] { return sw.LagRemoveMember(up2.id); });
  allOnNodeOnesUplink("the member left");
}

// The datapath's counters join the switch's once it serves the port: all
// of them for an uplink and a vNIC it serves whole, the receive side and
// some transmit counters for others.
TEST_F(QuillanTest, PortStatisticsAddTheDatapathsCounters) {
  Port whole = Vm(1, 1), part = Vm(2, 0);
  {
    std::lock_guard<std::mutex> g(Get().mu);
    for (uint32_t i = 0; i < 16; ++i) {
      Get().blocks[0][i] = 100 + i;
      Get().blocks[1][i] = 1000 + i;
    }
  }
  auto stats = [&](hxk_PortID port) {
    const void* v = nullptr;
    uint32_t len = 0;
    hxk_GNSPortStatistics s{};
    EXPECT_EQ(hxk_GNSPortDataGet(port, "com.talvor.common.port.statistics", &v, &len), HXK_OK);
    if (v != nullptr && len == sizeof s) std::memcpy(&s, v, sizeof s);
    return s;
  };
  EXPECT_EQ(stats(whole.id).pktsInUnicast, 0u) << "not handed over: the switch's counters alone";
  for (hxk_PortID p : {whole.id, part.id, up0_.id}) Event(3, p);
  for (hxk_PortID p : {whole.id, up0_.id}) {
    hxk_GNSPortStatistics s = stats(p);
    EXPECT_EQ(s.pktsInUnicast, 109u);
    EXPECT_EQ(s.bytesInBroadcast, 112u);
    EXPECT_EQ(s.pktsOutUnicast, 101u + 1001u);
    EXPECT_EQ(s.bytesOutBroadcast, 104u + 1004u);
    EXPECT_EQ(s.pktsOutDropped, 106u + 1006u);
    EXPECT_EQ(s.pktsInException, 115u + 1015u);
  }
  hxk_GNSPortStatistics s = stats(part.id);
  EXPECT_EQ(s.pktsInUnicast, 109u);
  EXPECT_EQ(s.pktsOutUnicast, 1001u) << "the second block's only";
  EXPECT_EQ(s.bytesOutUnicast, 0u) << "left as the switch counted";
  EXPECT_EQ(s.pktsOutDropped, 106u);
  EXPECT_EQ(s.pktsOutException, 107u + 1007u);
}

}  // namespace
}  // namespace ozn::vswitch::testing
