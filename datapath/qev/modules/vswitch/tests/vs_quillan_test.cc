// A switch whose portset runs the enhanced datapath, with the datapath's end
// of the platform's command route answering as that module's NUMA and
// statistics requests would: vNICs placed on an uplink of their VM's NUMA
// nodes, placement undone when the information goes, and the datapath's
// counters added to the port statistics.
#include <algorithm>
#include <mutex>

#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/event.h"

namespace ozn::vswitch::testing {
namespace {

constexpr uint32_t kLbSrcId = 3;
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
      d.deviceNode = {{"vmnic0", 0}, {"vmnic1", 1}};
      std::memset(d.blocks, 0, sizeof d.blocks);
      d.commands.clear();
    }
    ops_.portCommand = Datapath::Port;
    ASSERT_EQ(hxk_QuillanRegisterOps(&ops_), HXK_OK);
    ps_ = MakeSwitch("vs0", 100, true);
    ASSERT_NE(ps_, nullptr);
    up0_ = AddUplink(ps_, "vmnic0");
    up1_ = AddUplink(ps_, "vmnic1");
    ASSERT_EQ(SetUplinkPorts(ps_, {"vmnic0", "vmnic1"}), HXK_OK);
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kLbSrcId, {"vmnic0", "vmnic1"}, {})), HXK_OK);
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
  std::vector<Port> vms;
  std::map<hxk_PortID, std::string> natural;
  for (int n = 1; n <= 6; ++n) {
    vms.push_back(Vm(n));
    natural[vms.back().id] = Hint(vms.back().id);
  }
  Port other = Vm(9, 0);
  natural[other.id] = Hint(other.id);
  // `a` is one the team alone would send on node 0's uplink
  auto it = std::find_if(vms.begin(), vms.end(), [&](const Port& p) { return natural[p.id] == "vmnic0"; });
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
  EXPECT_EQ(Hint(a.id), "vmnic0") << "a record of the wrong length is ignored";
  for (hxk_PortID p : {a.id, b.id, c.id, other.id}) Event(5, p);
  EXPECT_EQ(Hint(a.id), "vmnic1");
  for (const Port* p : {&b, &c}) {
    const char* want = ((p->id >> 1) % 2) == 0 ? "vmnic0" : "vmnic1";
    EXPECT_EQ(Hint(p->id), want) << "port " << p->id << ": both uplinks fit, its ID picks";
  }
  EXPECT_EQ(Hint(other.id), natural[other.id]) << "a vNIC model the datapath does not place";

  // frames follow the placement
  Send(a.id, EthFrame(MacOf(99), a.mac));
  EXPECT_EQ(Got(up1_).size(), 1u);
  EXPECT_TRUE(Got(up0_).empty());

  Event(6, a.id);
  EXPECT_EQ(Hint(a.id), "vmnic0") << "placement undone with the information";
  Event(6, up1_.id);
  Event(5, a.id);
  EXPECT_EQ(Hint(a.id), "vmnic0") << "node 1's uplink no longer known";
  EXPECT_GE(LogCount("Failed to set uplink at port " + std::to_string(a.id)), 1u);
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
