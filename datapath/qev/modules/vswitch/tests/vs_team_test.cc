// Teaming: which uplink each policy picks, failover on link events,
// pinning, reverse filters, LAGs, and the policies the switch refuses.
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "common/testing/wait.h"
#include "datapath/qev/modules/vswitch/tests/mirror_fixture.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/event.h"
#include "hxk/gns_host.h"

namespace ozn::vswitch::testing {
namespace {

// Sends frames through a switch with four VMs and two uplinks and judges a teaming policy by the
// uplink whose backend received the frame. A test sets a policy with SwitchProp or PortProp,
// changes link state with Link and PassUpDelay, and reads the choice with Via or AllVia. Link
// changes take effect through queued events and timers of the test host, so tests drain events,
// advance the clock or poll with Eventually before they judge. Later tests compare the same
// decisions with what ioctls, portset queries and change events report. MirrorReservesUplinksTest
// has its own switch, where mirror sessions take uplinks away from the other ports.
constexpr uint32_t kLbSrcId = 3, kFailover = 4, kLbSrcMac = 2, kLbIp = 1;
// The 0x02 in the first byte marks a locally administered unicast address, so frames to it are not
// flooded as broadcast or multicast would be.
const Mac kUnknown{0x02, 0xaa, 0, 0, 0, 1};
const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class TeamTest : public VSwitchTest {
 protected:
  // The index into up_ must match the digit in the uplink's name: Via returns that index, and
  // tests build names from it. The uplinks are added before SetUplinkPorts, which refers to them
  // by name.
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    for (int i = 1; i <= 4; ++i) vm_.push_back(AddVm(ps_, i));
    up_.push_back(AddUplink(ps_, "uplink0"));
    up_.push_back(AddUplink(ps_, "uplink1"));
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0", "uplink1"}), HXK_OK);
  }
  // Which uplink (0, 1) a frame from vm i to an outside address left by; -1
  // for none, 2 for both.
  int Via(int i, const Bytes& frame) {
    // Got hands over the frames recorded so far and leaves the port empty, so a call to Via sees
    // just its own frame. Both uplinks are read on each call, or a frame left on the second would
    // be counted by the next one.
    Send(vm_[i].id, frame);
    size_t a = Got(up_[0]).size(), b = Got(up_[1]).size();
    if (a && b) return 2;
    // Both sizes zero means the switch dropped the frame or kept it inside, which gives -1.
    return a ? 0 : b ? 1 : -1;
  }
  // The VM's own address is the source, so the frame does not depend on forged sources being
  // allowed.
  int Via(int i) { return Via(i, EthFrame(kUnknown, vm_[i].mac)); }
  // Element i belongs to vm_[i]. Each call sends four real frames, so it also empties whatever the
  // uplinks still held.
  std::vector<int> AllVia() {
    std::vector<int> v;
    for (int i = 0; i < 4; ++i) v.push_back(Via(i));
    return v;
  }
  // Draining makes the switch handle the link event before the next frame. For a link that went
  // down this starts the failover; one that came up is used again only after PassUpDelay.
  void Link(int uplink, bool upState) {
    hxk::net::Switch::Get().SetUplinkLink(up_[uplink].id, upState);
    host().drainEvents();
  }
  // Lets the delayed link-up check run.
  void PassUpDelay() {
    // Advancing the host's clock makes the pending check due and draining then runs it, so the
    // order matters. The 200 ms must cover the switch's up delay; if that delay grew beyond it, a
    // single call would no longer bring an uplink back.
    host().advance(std::chrono::milliseconds(200));
    host().drainEvents();
  }
  hxk_Portset* ps_ = nullptr;
  std::vector<Port> vm_, up_;
};

// No policy is set here, so this shows how a new switch spreads its ports. The second round must
// match the first VM by VM: using both uplinks is not enough if a port moves between them.
TEST_F(TeamTest, SourcePortSpreadsVmsAndEachKeepsOneUplink) {
  std::vector<int> first = AllVia();
  std::set<int> used(first.begin(), first.end());
  EXPECT_EQ(used, (std::set<int>{0, 1})) << ::testing::PrintToString(first);
  EXPECT_EQ(AllVia(), first) << "the choice is stable";
}

TEST_F(TeamTest, ExplicitFailoverUsesTheFirstLiveUplinkInOrder) {
  // The active uplink is the one attached second. An answer of 1 therefore cannot come from simply
  // taking the uplinks in the order they were added.
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kFailover, {"uplink1"}, {"uplink0"})), HXK_OK);
  EXPECT_EQ(AllVia(), (std::vector<int>{1, 1, 1, 1}));
  Link(1, false);
  // Each poll sends four fresh frames and needs all of them on the standby, so a half finished
  // failover with, say, {0, 0, 1, 1} keeps polling.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return AllVia() == std::vector<int>{0, 0, 0, 0}; }));
  EXPECT_EQ(AllVia(), (std::vector<int>{0, 0, 0, 0})) << "failed over";
  // Back up: the active uplink returns once the up delay has passed.
  Link(1, true);
  PassUpDelay();
  // The delay is passed again in each poll, so a link-up check that was scheduled only after the
  // first advance still falls due.
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    PassUpDelay();
    return AllVia() == std::vector<int>{1, 1, 1, 1};
  }));
  EXPECT_EQ(AllVia(), (std::vector<int>{1, 1, 1, 1}));
  // Both down: nothing leaves.
  Link(0, false);
  Link(1, false);
  // With no live uplink the frames have to be dropped, not sent on a dead link, hence -1 for each
  // VM.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return AllVia() == std::vector<int>{-1, -1, -1, -1}; }));
  EXPECT_EQ(AllVia(), (std::vector<int>{-1, -1, -1, -1}));
}

TEST_F(TeamTest, LinkDownWithinTheUpDelayKeepsTheUplinkOut) {
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kFailover, {"uplink1"}, {"uplink0"})), HXK_OK);
  Link(1, false);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Via(0) == 0; }));
  // The link comes up and goes down again before the clock moves, so the delayed check is still
  // pending when the link is already lost. PassUpDelay then lets it run, and it must not put
  // uplink1 back on the strength of the earlier up event.
  Link(1, true);
  Link(1, false);
  PassUpDelay();
  EXPECT_EQ(AllVia(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(TeamTest, SourceMacAndIpHashSpreadByTheirKeys) {
  uint32_t security = 1;  // forged sources allowed: one VM speaks for many addresses
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.security", AsBytes(security)), HXK_OK);
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kLbSrcMac, {"uplink0", "uplink1"}, {})), HXK_OK);
  std::set<int> used;
  // The sixteen sources differ only in their last byte, and that must be enough to reach both
  // uplinks. Sending each frame twice shows that the choice depends on the address and not on a
  // turn-by-turn counter.
  for (int m = 0; m < 16; ++m) {
    Mac src{0x02, 0xee, 0, 0, 0, static_cast<uint8_t>(m)};
    int a = Via(0, EthFrame(kUnknown, src)), b = Via(0, EthFrame(kUnknown, src));
    EXPECT_EQ(a, b) << "one source address, one uplink";
    EXPECT_TRUE(a == 0 || a == 1);
    used.insert(a);
  }
  EXPECT_EQ(used.size(), 2u);

  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kLbIp, {"uplink0", "uplink1"}, {})), HXK_OK);
  // Without this the set would still hold both uplinks from the MAC round, and the size check
  // below would pass whatever the IP hash did.
  used.clear();
  for (int h = 1; h <= 16; ++h) {
    hxk::testing::Ip4Header ip{vm_[0].mac, kUnknown, -1, {10, 0, 0, 1}, {10, 0, 1, static_cast<uint8_t>(h)}};
    Bytes f = hxk::testing::UdpFrame(ip, 1000, 2000, Bytes(20, 1));
    int a = Via(0, f), b = Via(0, f);
    EXPECT_EQ(a, b) << "one flow, one uplink";
    EXPECT_TRUE(a == 0 || a == 1);
    used.insert(a);
  }
  EXPECT_EQ(used.size(), 2u);
}

TEST_F(TeamTest, BroadcastFromOutsideReachesEachVmOnceThroughItsOwnUplink) {
  // Taken first because a VM accepts an outside broadcast only from the uplink its own frames
  // leave by. Two copies come in, one per uplink, and the reverse filter leaves one for each VM.
  std::vector<int> via = AllVia();
  // The physical network floods a broadcast to both uplinks.
  Send(up_[0].id, EthFrame(kBroadcast, Mac{0x02, 0xbb, 0, 0, 0, 9}));
  Send(up_[1].id, EthFrame(kBroadcast, Mac{0x02, 0xbb, 0, 0, 0, 9}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Got(vm_[i]).size(), 1u) << "vm" << i + 1 << " via " << via[i];
  // A frame carrying a local source address coming back from outside is a
  // loop: dropped.
  Send(up_[via[0]].id, EthFrame(kBroadcast, vm_[1].mac));
  // The loop above already emptied the VMs, so a single accepted copy would show here. The looped
  // frame came in on the uplink that vm_[0] uses, so the reverse filter alone would have let it
  // through to that VM.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Got(vm_[i]).size(), 0u);
}

TEST_F(TeamTest, OverridePinsAPortToAnUplinkUntilCleared) {
  std::vector<int> before = AllVia();
  // Picks the uplink the port does not use by itself: 0 gives 1 and 1 gives 0. Pinning it to its
  // present uplink would prove nothing.
  int other = 1 - before[0];
  std::string name = "uplink" + std::to_string(other);
  // The property holds the bare name, seven bytes for "uplink1", with no terminating zero.
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.teaming.override", Bytes(name.begin(), name.end())), HXK_OK);
  EXPECT_EQ(Via(0), other);
  EXPECT_EQ(hxk_GNSPortDataClear(vm_[0].id, "com.talvor.vswitch.port.teaming.override"), HXK_OK);
  // The clear goes straight to the platform, so the test drains the resulting events itself before
  // it sends the next frame.
  host().drainEvents();
  EXPECT_EQ(Via(0), before[0]);
}

TEST_F(TeamTest, LagCarriesFramesOverALiveMember) {
  auto& sw = hxk::net::Switch::Get();
  // The 7 is the LAG's id; the LAG table test below reads the same number back.
  hxk_PortID lag = sw.CreateLag(ps_, "lag0", 7);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  ASSERT_EQ(sw.LagAddMember(lag, up_[0].id), HXK_OK);
  ASSERT_EQ(sw.LagAddMember(lag, up_[1].id), HXK_OK);
  host().drainEvents();
  // The policy names the LAG and neither of its members, so the member a frame leaves by is picked
  // inside the LAG.
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kFailover, {"lag0"}, {})), HXK_OK);
  // Which member comes first is left open. The test remembers the one it finds and expects the
  // other, 1 - first, once that member's link is down.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Via(0) == 0 || Via(0) == 1; }));
  int first = Via(0);
  ASSERT_TRUE(first == 0 || first == 1);
  ASSERT_EQ(sw.LagMemberLink(up_[first].id, false), HXK_OK);
  host().drainEvents();
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Via(0) == 1 - first; }));
  EXPECT_EQ(Via(0), 1 - first) << "the other member";
}

// A port's active uplinks through a LAG are the LAG's live members: the
// platform hears of each member that joins, comes up or goes down, also when
// the policy named the LAG before its members came.
TEST_F(TeamTest, ALagsMemberChangesAreAnnouncedToThePortsItCarries) {
  auto& sw = hxk::net::Switch::Get();
  hxk_PortID lag = sw.CreateLag(ps_, "lag0", 7);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  host().drainEvents();
  // The policy is set while the LAG has no members, and before the subscription below. What the
  // callback records therefore comes from the member changes and not from the policy itself.
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kFailover, {"lag0"}, {})), HXK_OK);
  // The callback is a plain function pointer and cannot capture, so its state is static. That
  // state outlives the test, hence the clear, and the mutex guards it in case events arrive on
  // another thread.
  static std::mutex mu;
  static std::map<hxk_PortID, std::vector<hxk_PortID>> told;
  told.clear();
  hxk_NetEventHandle sub = nullptr;
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                ps_, "portset.active.uplinks.change",
                [](hxk_Portset*, void* data, void*) {
                  const auto* r = static_cast<const VSActiveUplinks*>(data);
                  std::lock_guard<std::mutex> g(mu);
                  // Keeps the newest list per port, replacing the one before. The list has room
                  // for 32 entries, so count is capped before it is used as the end of the copy.
                  told[r->portID].assign(r->uplinks, r->uplinks + std::min(r->count, 32u));
                },
                nullptr, &sub),
            HXK_OK);
  auto toldOf = [&](hxk_PortID p) {
    std::lock_guard<std::mutex> g(mu);
    auto it = told.find(p);
    // 0xdead stands for a port that was never told anything. It has to differ from an empty list,
    // which means the port was told that it has no active uplink and is what the test waits for at
    // its end.
    return it == told.end() ? std::vector<hxk_PortID>{0xdead} : it->second;
  };
  ASSERT_EQ(sw.LagAddMember(lag, up_[0].id), HXK_OK);
  ASSERT_EQ(sw.LagMemberLink(up_[0].id, true), HXK_OK);
  host().drainEvents();
  EXPECT_TRUE(ozn::testing::Eventually([&] { return toldOf(vm_[0].id) == std::vector<hxk_PortID>{up_[0].id}; }))
      << ::testing::PrintToString(toldOf(vm_[0].id));
  // A second VM is checked because the event is sent per port: one port hearing of the new member
  // says nothing about the others.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return toldOf(vm_[3].id) == std::vector<hxk_PortID>{up_[0].id}; }));
  EXPECT_EQ(toldOf(lag), std::vector<hxk_PortID>{0xdead}) << "the LAG port itself is not told";
  ASSERT_EQ(sw.LagMemberLink(up_[0].id, false), HXK_OK);
  host().drainEvents();
  // Losing the one live member must be announced as an empty list. Silence would leave the old
  // list with uplink0 in place and the poll would fail.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return toldOf(vm_[0].id).empty(); }))
      << ::testing::PrintToString(toldOf(vm_[0].id));
  hxk_NetEventPortsetEventUnsubscribe(sub);
}

// The device's teaming answers: the uplink a port uses, the switch's LAGs
// with their members' LACP links, and the policies in two calls.
TEST_F(TeamTest, TheDeviceReportsHintsLagsAndPolicies) {
  // Asks the device for the uplink hint of one VM's port, as text. The switch is found by its name
  // and the port by its id within it.
  auto hint = [&](int vm) {
    VSIOCtlQuery q = Query("vs0");
    q.portID = vm_[vm].id;
    char h[32] = {};
    EXPECT_EQ(Ioctl(VS_IOCMD_PORT_GET_TEAM_UPLINK_HINT, q, &h), HXK_OK);
    return std::string(h);
  };
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kLbIp, {"uplink0", "uplink1"}, {})), HXK_OK);
  // With an IP hash the uplink depends on the flow, so no single name fits; the hint gives the
  // number of uplinks in use instead.
  EXPECT_EQ(hint(0), "all(2)");
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kFailover, {"uplink1"}, {"uplink0"})), HXK_OK);
  EXPECT_EQ(hint(0), "uplink1");
  Link(0, false);
  Link(1, false);
  // With both links down either word is accepted. What counts is that the hint stops naming an
  // uplink that cannot carry frames.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return hint(0) == "void" || hint(0) == "fallback"; })) << hint(0);

  VSIOCtlQuery q = Query("vs0");
  uint32_t count = 0;
  // First of the two calls: a four-byte buffer has room for the count and no record, and that must
  // succeed so that a caller can size the second call.
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_LS_TEAM_POLICY, q, &count), HXK_OK);
  ASSERT_GE(count, 1u);
  // Room for the count, one record of 2748 bytes and all but the last byte of a second. A record
  // may be written only if it fits whole, so the byte just past the first one must still hold the
  // 0xee fill.
  Bytes one(4 + 2748 + 2747, 0xee);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_LS_TEAM_POLICY, &q, sizeof q, one.data(), static_cast<uint32_t>(one.size())), HXK_OK);
  uint32_t n;
  std::memcpy(&n, one.data(), 4);
  EXPECT_EQ(n, count) << "the total, whatever fits";
  EXPECT_EQ(one[4 + 2748], 0xee) << "one record written";
  // Second call, sized from the count of the first, so this time all records fit.
  Bytes all(4 + 2748 * count, 0);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_LS_TEAM_POLICY, &q, sizeof q, all.data(), static_cast<uint32_t>(all.size())), HXK_OK);
  bool failover = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Record i starts after the four-byte count, at 4 + 2748 * i. The offsets are spelled out as
    // numbers, so a change to the record's layout fails here and does not go unnoticed by programs
    // that read it.
    const uint8_t* r = all.data() + 4 + 2748 * i;
    uint32_t lb, na;
    std::memcpy(&lb, r + 136, 4);
    std::memcpy(&na, r + 148, 4);
    // The switch may report more than one policy, so the loop looks for the failover record and
    // the flag afterwards proves that there was one.
    if (lb != kFailover) continue;
    failover = true;
    EXPECT_EQ(na, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 156), "uplink1") << "active first";
    // Names take 81 bytes each in one array, the active ones first. With one active uplink, the
    // standby's name is the second entry, at 156 + 81 = 237.
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 156 + 81), "uplink0");
  }
  EXPECT_TRUE(failover);

  Link(0, true);
  Link(1, true);
  auto& sw = hxk::net::Switch::Get();
  hxk_PortID lag = sw.CreateLag(ps_, "lag0", 7);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  ASSERT_EQ(sw.LagAddMember(lag, up_[0].id), HXK_OK);
  ASSERT_EQ(sw.LagAddMember(lag, up_[1].id), HXK_OK);
  for (const Port& u : up_) ASSERT_EQ(sw.LagMemberLink(u.id, true), HXK_OK);
  host().drainEvents();
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kFailover, {"lag0"}, {})), HXK_OK);
  auto lags = [&] {
    Bytes t(35588, 0);
    EXPECT_EQ(Ioctl(VS_IOCMD_GET_LAG_TABLE, &q, sizeof q, t.data(), static_cast<uint32_t>(t.size())), HXK_OK);
    return t;
  };
  // The uplink's name travels in the query's args field. The state starts at 9, which is neither
  // up (1) nor down (0), so a reply that was not written cannot pass for either.
  auto memberUp = [&](const char* uplink) {
    VSIOCtlQuery u = Query("vs0");
    std::snprintf(reinterpret_cast<char*>(u.args), 32, "%s", uplink);
    uint32_t st = 9;
    EXPECT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_LACP_LINK_STATE, u, &st), HXK_OK);
    return st;
  };
  // The members and their links reach the table by events of their own.
  VSLAGStatus s;
  // Three things must agree before the test goes on: the table lists one LAG, the LACP query sees
  // uplink0 up, and the LAG shows two members with both links up, bitmap 3 (bits 0 and 1). The
  // first status record starts at byte 4, behind the count.
  ASSERT_TRUE(ozn::testing::Eventually([&] {
    if (lags()[0] != 1 || memberUp("uplink0") != 1) return false;
    std::memcpy(&s, lags().data() + 4, sizeof s);
    return s.numUplinks == 2 && s.uplinkLinkupBitmap == 3;
  }));
  Bytes t = lags();
  std::memcpy(&s, t.data() + 4, sizeof s);
  EXPECT_EQ(s.id, 7u);
  EXPECT_STREQ(s.name, "lag0");
  ASSERT_EQ(s.numUplinks, 2u);
  // The member names lie 32 bytes apart, at 92 and 124. They are compared as a set because their
  // order in the table is not promised.
  std::set<std::string> names{reinterpret_cast<char*>(t.data() + 92), reinterpret_cast<char*>(t.data() + 124)};
  EXPECT_EQ(names, (std::set<std::string>{"uplink0", "uplink1"}));
  EXPECT_EQ(s.uplinkLinkupBitmap, 3u);
  ASSERT_EQ(sw.LagMemberLink(up_[0].id, false), HXK_OK);
  host().drainEvents();
  EXPECT_TRUE(ozn::testing::Eventually([&] { return memberUp("uplink0") == 0; }));
  std::memcpy(&s, lags().data() + 4, sizeof s);
  // Bit i of the bitmap belongs to member i, so uplink0's position decides the expected value. If
  // uplink0 is member 0, the bit left is 1 << 1 = 2; if it is member 1, it is 1 << 0 = 1. The
  // position comes from the table read before the link went down.
  const int at = std::string(reinterpret_cast<char*>(t.data() + 92)) == "uplink0" ? 0 : 1;
  EXPECT_EQ(s.uplinkLinkupBitmap, uint64_t(1) << (1 - at)) << "only uplink1's link is up";
  EXPECT_EQ(memberUp("uplink1"), 1u);
}

TEST_F(TeamTest, EnabledUplinksHoldTheirServices) {
  const std::vector<uint32_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15};
  auto& sw = hxk::net::Switch::Get();
  EXPECT_EQ(sw.UplinkServices(up_[0].id), all);
  // Services are held by uplinks; a VM's port asks for none.
  EXPECT_TRUE(sw.UplinkServices(vm_[0].id).empty());
  // A NIC without two of them: one line each, and the uplink is enabled.
  Port third;
  third.mem = std::make_shared<hxk::net::MemPort>();
  hxk::net::PortOptions o;
  o.name = "uplink2";
  o.uplink = true;
  o.backend = third.mem;
  o.gnsPortId = "zv-uplink2";
  // The two codes are taken from the list above, so the switch does ask for them and is refused.
  o.unsupportedServices = {3, 9};
  third.id = sw.ConnectPort(ps_, o);
  ASSERT_NE(third.id, HXK_PORT_INVALID);
  host().drainEvents();
  char line[96];
  for (int code : {3, 9}) {
    std::snprintf(line, sizeof line, "Failed to request capability %d on uplink uplink2[%#x], err: %#x", code,
                  third.id, static_cast<unsigned>(HXK_NOT_SUPPORTED));
    EXPECT_EQ(LogCount(line), 1u) << line;
  }
  // The exact lines were counted one by one; this total shows that no other service was refused on
  // any uplink.
  EXPECT_EQ(LogCount("Failed to request capability"), 2u);
  std::vector<uint32_t> most = all;
  // Twelve of the fourteen codes stay: a refused service must not make the uplink give up those it
  // did get.
  std::erase_if(most, [](uint32_t c) { return c == 3 || c == 9; });
  EXPECT_EQ(sw.UplinkServices(third.id), most);
  size_t seen = 0;
  for (const hxk::net::PortInfo& p : sw.Ports(ps_)) {
    if (p.id != third.id) continue;
    ++seen;
    // The refusals are logged but do not stop the enable: the port must be enabled and not
    // blocked.
    EXPECT_TRUE(p.enabled && !p.blocked);
  }
  EXPECT_EQ(seen, 1u);
  // Disabled, an uplink gives them all back; enabled again, takes them again.
  ASSERT_EQ(sw.SetPortEnabled(up_[0].id, false), HXK_OK);
  EXPECT_TRUE(sw.UplinkServices(up_[0].id).empty());
  ASSERT_EQ(sw.SetPortEnabled(up_[0].id, true), HXK_OK);
  EXPECT_EQ(sw.UplinkServices(up_[0].id), all);
}

TEST_F(TeamTest, PoliciesNamingTooManyUplinksAreRefused) {
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back("uplink" + std::to_string(i % 2));
  // The 33 names are split into 20 active and 13 standby, so a check of either list alone would
  // see far fewer. They repeat two existing uplinks, so no name is unknown to the switch.
  Bytes p = TeamPolicy(kFailover, std::vector<std::string>(many.begin(), many.begin() + 20),
                       std::vector<std::string>(many.begin() + 20, many.end()));
  EXPECT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", p), HXK_BAD_PARAM);
  EXPECT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", Bytes(2615, 0)), HXK_BAD_PARAM);
  // The switch still forwards with its previous policy.
  for (int v : AllVia()) EXPECT_TRUE(v == 0 || v == 1);
}

// The platform's teaming queries: the names of a port's policy as the
// switch knows them, the uplink hint, the active uplinks and the event
// that tells of their change.
TEST_F(TeamTest, TeamingQueriesAnswerFromThePortsPolicy) {
  struct Answer {
    uint32_t flags;
    std::vector<std::string> names;
    std::vector<uint8_t> absent;
  };
  // Both arrays get one spare element. The last byte of names keeps its 0x7f fill unless the
  // switch writes past the room it was given, which is checked on success and failure alike. Flags
  // and count start at 9, so an untouched reply is not mistaken for an answer.
  auto policyNames = [&](hxk_PortID port, uint32_t room, HXK_ReturnStatus* st = nullptr) {
    std::vector<char> names(81 * room + 1, '\x7f');
    std::vector<uint8_t> absent(room + 1, 9);
    VSQueryTeamUplinkPolicy q{port, 9, 9, names.data(), absent.data(), room};
    HXK_ReturnStatus s = hxk_PortsetQuery(ps_, VS_QUERY_TEAM_UPLINK_POLICY, &q);
    if (st) *st = s;
    Answer a{q.flags, {}, {}};
    if (s == HXK_OK) {
      EXPECT_LE(q.count, room);
    }
    // Entries are read only after a successful query, as count still holds its starting value
    // otherwise. Each name begins at a multiple of 81.
    for (uint32_t i = 0; s == HXK_OK && i < q.count; ++i) {
      a.names.emplace_back(&names[81 * i]);
      a.absent.push_back(absent[i]);
    }
    EXPECT_EQ(names[81 * room], '\x7f') << "written past the room";
    return a;
  };
  auto hint = [&](hxk_PortID port) {
    VSQueryTeamUplinkHint q{port, {}};
    EXPECT_EQ(hxk_PortsetQuery(ps_, VS_QUERY_TEAM_UPLINK_HINT, &q), HXK_OK);
    return std::string(q.hint);
  };
  auto active = [&](hxk_PortID port) {
    VSActiveUplinks r{port, 99, {}};
    EXPECT_EQ(hxk_PortsetQuery(ps_, VS_QUERY_ACTIVE_UPLINKS, &r), HXK_OK);
    // A set, since the order of the active uplinks does not matter here. Count starts at 99 and is
    // capped at 32, so a reply that left it alone cannot drive the copy past the array.
    return std::set<hxk_PortID>(r.uplinks, r.uplinks + std::min(r.count, 32u));
  };
  // The names and the active set differ on purpose: a standby uplink is part of the policy and is
  // listed, but it is not active while uplink1 is up.
  struct Case {
    const char* what;
    Bytes policy;
    Answer names;
    std::string hint;
    std::set<hxk_PortID> active;
  } cases[] = {
      {"IP hash over both", TeamPolicy(kLbIp, {"uplink0", "uplink1"}, {}), {1, {"uplink0", "uplink1"}, {0, 0}}, "all(2)",
       {up_[0].id, up_[1].id}},
      {"failover, standby listed too", TeamPolicy(kFailover, {"uplink1"}, {"uplink0"}),
       {0, {"uplink1", "uplink0"}, {0, 0}}, "uplink1", {up_[1].id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", c.policy), HXK_OK);
    Answer a = policyNames(vm_[0].id, 8);
    EXPECT_EQ(a.flags, c.names.flags);
    EXPECT_EQ(a.names, c.names.names);
    EXPECT_EQ(a.absent, c.names.absent);
    EXPECT_EQ(hint(vm_[0].id), c.hint);
    EXPECT_EQ(active(vm_[0].id), c.active);
  }
  // Less room than names: as many as fit, and a line.
  host().clearLog();
  // The failover policy of the last case is still in force, with uplink1 before uplink0. A room of
  // one therefore keeps the active uplink and leaves out the standby.
  Answer one = policyNames(vm_[0].id, 1);
  EXPECT_EQ(one.names, std::vector<std::string>{"uplink1"});
  EXPECT_EQ(LogCount("More than 1 uplinks in teaming policy on vs0"), 1u);
  // Pinned to an uplink: that one alone, and the platform is told.
  static std::vector<VSActiveUplinks> told;
  told.clear();
  hxk_NetEventHandle sub = nullptr;
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                ps_, "portset.active.uplinks.change",
                [](hxk_Portset*, void* data, void*) { told.push_back(*static_cast<VSActiveUplinks*>(data)); }, nullptr,
                &sub),
            HXK_OK);
  ASSERT_EQ(PortProp(vm_[0].id, "com.talvor.vswitch.port.teaming.override", Bytes{'u', 'p', 'l', 'i', 'n', 'k', '0'}),
            HXK_OK);
  hxk_NetEventPortsetEventUnsubscribe(sub);
  ASSERT_FALSE(told.empty());
  // Several events may arrive, so the last one is checked: it must carry the final state, uplink0
  // alone.
  EXPECT_EQ(told.back().portID, vm_[0].id);
  EXPECT_EQ(std::vector<hxk_PortID>(told.back().uplinks, told.back().uplinks + std::min(told.back().count, 32u)),
            std::vector<hxk_PortID>{up_[0].id});
  Answer pinned = policyNames(vm_[0].id, 8);
  // The override replaces the whole list of names, standby included, and does not just move
  // uplink0 to the front.
  EXPECT_EQ(pinned.names, std::vector<std::string>{"uplink0"});
  EXPECT_EQ(pinned.absent, std::vector<uint8_t>{0});
  EXPECT_EQ(hint(vm_[0].id), "uplink0");
  EXPECT_EQ(active(vm_[0].id), std::set<hxk_PortID>{up_[0].id});
  // Ports the switch does not have.
  HXK_ReturnStatus st = HXK_OK;
  policyNames(0xdead, 8, &st);
  EXPECT_EQ(st, HXK_NOT_FOUND);
  VSQueryTeamUplinkHint h{0xdead, {}};
  EXPECT_EQ(hxk_PortsetQuery(ps_, VS_QUERY_TEAM_UPLINK_HINT, &h), HXK_NOT_FOUND);
  // Port 0 is refused as a bad parameter, unlike the unknown but well-formed id 0xdead, which is
  // reported as not found.
  VSActiveUplinks none{0, 0, {}};
  EXPECT_EQ(hxk_PortsetQuery(ps_, VS_QUERY_ACTIVE_UPLINKS, &none), HXK_BAD_PARAM);
}

// A port asked for before its enable answers with its stored properties
// applied; a stored policy that cannot be applied is said so.
TEST_F(TeamTest, ActiveUplinksOfAPortNotEnabledYetFollowItsStoredProperties) {
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.teaming", TeamPolicy(kFailover, {"uplink0"}, {"uplink1"})), HXK_OK);
  auto connect = [&](int n, std::vector<std::pair<std::string, std::vector<uint8_t>>> data) {
    hxk::net::PortOptions o;
    // The port stays disabled, so its stored data is there but has not yet been applied when the
    // query comes.
    o.enabled = false;
    o.gnsData = std::move(data);
    return AddVm(ps_, n, o);
  };
  // The switch's policy prefers uplink0 while the stored override names uplink1, so an answer of
  // uplink1 can come only from the stored property.
  Port pinned = connect(10, {{"com.talvor.vswitch.port.teaming.override", {'u', 'p', 'l', 'i', 'n', 'k', '1'}}});
  // Ten zero bytes are no valid policy record, so applying this one has to fail.
  Port broken = connect(11, {{"com.talvor.vswitch.port.teaming.policy", std::vector<uint8_t>(10, 0)}});
  auto active = [&](hxk_PortID port) {
    VSActiveUplinks r{port, 99, {}};
    EXPECT_EQ(hxk_PortsetQuery(ps_, VS_QUERY_ACTIVE_UPLINKS, &r), HXK_OK);
    return std::vector<hxk_PortID>(r.uplinks, r.uplinks + std::min(r.count, 32u));
  };
  EXPECT_EQ(active(pinned.id), std::vector<hxk_PortID>{up_[1].id});
  char line[160];
  std::snprintf(line, sizeof line,
                "Failed to reconfigure teaming policy for port %#x, active uplinks might be inconsistent", broken.id);
  host().clearLog();
  // Called for its log line. The query itself still succeeds, as the helper checks, because a
  // policy that cannot be applied leads to a warning and not to an error.
  active(broken.id);
  EXPECT_EQ(LogCount(line), 1u);
  // Enabled ports answer as they are.
  host().clearLog();
  ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(broken.id, true), HXK_OK);
  // Enabling the port may log the broken policy on its own account. Clearing again leaves just the
  // lines of the query, which must not try to apply the properties of an enabled port.
  host().clearLog();
  active(broken.id);
  EXPECT_EQ(LogCount("Failed to reconfigure teaming policy"), 0u);
}

// Mirror sessions that keep uplinks for their copies take them out of the
// default policy of the switch's other ports, never its last live one, and
// give them back when they go.
class MirrorReservesUplinksTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch("vs0", 99);  // ports follow the NonLSP default
    for (int i = 1; i <= 2; ++i) vm_.push_back(AddVm(ps_, i));
    up_.push_back(AddUplink(ps_, "vmnic0"));
    up_.push_back(AddUplink(ps_, "vmnic1"));
    ASSERT_EQ(SetUplinkPorts(ps_, {"vmnic0", "vmnic1"}), HXK_OK);
    for (const std::vector<Port>* ports : {&vm_, &up_})
      for (const Port& p : *ports) hxk::gns::SetPortFlags(p.id, HXK_GNS_PORT_FLAG_LINK_UP);
  }
  // Sessions named by the uplinks they keep.
  HXK_ReturnStatus Reserve(const std::vector<std::string>& kept) {
    namespace mt = mirror::testing;
    // The table replaces all sessions stored on vm_[0]'s port, so an uplink left out of kept is
    // given back and an empty list frees them all. Each kept uplink gets one session, named after
    // it and with that uplink as its destination.
    mt::Table t;
    for (const std::string& k : kept) {
      mirror::SessionRec s = mt::Session(k.c_str(), mirror::kRMirrorSrc);
      s.flags = mirror::kFlagDeliverAlways | mirror::kFlagNoNormalTraffic | mirror::kFlagEncapVlan;
      s.encapVlan = 100;
      t.Add(s, {mt::Ent(mirror::kEntUplink, k)}, {mt::Ent(mirror::kEntZVPort, "zv-1")}, {});
    }
    return PortProp(vm_[0].id, "com.talvor.vswitch.port.mirrorSessions", t.Bytes());
  }
  std::set<hxk_PortID> Active(const Port& vm) {
    VSActiveUplinks r{vm.id, 99, {}};
    EXPECT_EQ(hxk_PortsetQuery(ps_, VS_QUERY_ACTIVE_UPLINKS, &r), HXK_OK);
    return std::set<hxk_PortID>(r.uplinks, r.uplinks + std::min(r.count, 32u));
  }
  hxk_Portset* ps_ = nullptr;
  std::vector<Port> vm_, up_;
};

TEST_F(MirrorReservesUplinksTest, TheDefaultPolicyKeepsALiveUplink) {
  const std::set<hxk_PortID> both{up_[0].id, up_[1].id};
  // The sessions sit on vm_[0], so the effect is read on vm_[1], a port that follows the default
  // policy and has no sessions.
  ASSERT_EQ(Active(vm_[1]), both);
  ASSERT_EQ(Reserve({"vmnic0"}), HXK_OK);
  EXPECT_EQ(Active(vm_[1]), std::set<hxk_PortID>{up_[1].id});

  // The second uplink would be the default policy's last.
  host().clearLog();
  // vmnic0 is already taken out, so keeping vmnic1 too would leave the other ports nothing. The
  // property is accepted all the same; the second reservation is just not applied and a line is
  // logged.
  ASSERT_EQ(Reserve({"vmnic0", "vmnic1"}), HXK_OK);
  EXPECT_EQ(LogCount("All default policy uplinks will be set to disallow IO, ban it. ps: vs0"), 1u);
  EXPECT_EQ(Active(vm_[1]), std::set<hxk_PortID>{up_[1].id});
  ASSERT_EQ(Reserve({}), HXK_OK);
  EXPECT_EQ(Active(vm_[1]), both) << "given back";

  // What stays must have its link up.
  hxk::net::Switch::Get().SetUplinkLink(up_[1].id, false);
  host().drainEvents();
  host().clearLog();
  // Two uplinks are in the policy but only vmnic0 has its link up, so taking it out would leave
  // just the dead one. This is a separate check with its own log line, and vmnic0 stays active.
  ASSERT_EQ(Reserve({"vmnic0"}), HXK_OK);
  EXPECT_EQ(LogCount("All default policy's linked up uplinks will be set to disallow IO, ban it. ps: vs0"), 1u);
  EXPECT_EQ(Active(vm_[1]), std::set<hxk_PortID>{up_[0].id});
}

}  // namespace
}  // namespace ozn::vswitch::testing
