// Mirror sessions applied on a loaded switch: tables set through the port
// and uplink keys, frames sent by VM ports, copies counted and compared at
// the destination ports' back ends.
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "datapath/qev/modules/vswitch/tests/mirror_fixture.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/gns_host.h"

namespace ozn::vswitch::testing {
namespace {

namespace mt = ozn::vswitch::mirror::testing;
using mirror::kEntZVPort;

constexpr const char* kPortKey = "com.talvor.vswitch.port.mirrorSessions";
constexpr const char* kUplinkKey = "com.talvor.vswitch.uplinkMirrorSessions";

class MirrorApplyTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    for (int i = 1; i <= 3; ++i) vm_[i] = AddVm(ps_, i);
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
    for (hxk_PortID p : {vm_[1].id, vm_[2].id, vm_[3].id, up_.id}) hxk::gns::SetPortFlags(p, HXK_GNS_PORT_FLAG_LINK_UP);
  }
  static mirror::EntityRec Zv(const char* id) { return mt::Ent(kEntZVPort, id); }
  // Sizes of what each VM and the uplink got.
  std::vector<size_t> Counts() {
    std::vector<size_t> n;
    for (int i = 1; i <= 3; ++i) n.push_back(Got(vm_[i]).size());
    n.push_back(Got(up_).size());
    return n;
  }
  hxk_Portset* ps_ = nullptr;
  Port vm_[4], up_;
};

Bytes Tcp(const Mac& dst, const Mac& src, size_t len = 64, uint8_t proto = 6) {
  Bytes f = EthFrame(dst, src, -1, 0x0800, len);
  // A minimal IPv4 header: version/IHL, total length, protocol, addresses.
  const size_t ipLen = len - 14;
  uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(ipLen >> 8), static_cast<uint8_t>(ipLen), 0, 0, 0, 0, 64, proto, 0, 0,
                    10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(ip, ip + 20, f.begin() + 14);
  f[34] = 0x30, f[35] = 0x39, f[36] = 0x00, f[37] = 0x50;  // ports 12345 -> 80
  if (proto == 6) f[46] = 0x50;                           // TCP data offset 5
  return f;
}

TEST_F(MirrorApplyTest, LocalSessionsCopyWhatTheyName) {
  struct Case {
    const char* name;
    int owner;  // the VM whose port key holds the table
    mirror::SessionRec s;
    std::vector<mirror::EntityRec> dst, in, out;
    std::vector<mirror::FilterRuleRec> rules;
    std::vector<Bytes> frames;  // sent by vm1 to vm2
    std::vector<size_t> want;   // frames at vm1, vm2, vm3, uplink
    size_t copyLen;             // length of the copies at vm3 (0: the frames' own)
  };
  auto session = [](uint32_t flags = 0, uint32_t snap = 1500, uint32_t rate = 1) {
    mirror::SessionRec s = mt::Session("s1", mirror::kZVPort);
    s.flags = flags;
    s.snapLen = snap;
    s.samplingRate = rate;
    return s;
  };
  const Bytes f = Tcp(vm_[2].mac, vm_[1].mac);
  const Bytes big = Tcp(vm_[2].mac, vm_[1].mac, 300);
  const Bytes udp = Tcp(vm_[2].mac, vm_[1].mac, 64, 17);
  const std::vector<Case> cases = {
      {"frames entering from vm1", 1, session(), {Zv("zv-3")}, {Zv("zv-1")}, {}, {}, {f, f}, {0, 2, 2, 0}, 0},
      {"frames leaving to vm2", 2, session(), {Zv("zv-3")}, {}, {Zv("zv-2")}, {}, {f}, {0, 1, 1, 0}, 0},
      {"both directions of vm1 seen once each", 1, session(), {Zv("zv-3")}, {Zv("zv-1")}, {Zv("zv-1")}, {}, {f},
       {0, 1, 1, 0}, 0},
      // vm2 gets the frame by forwarding already; the copy is left out.
      {"destination that gets the frame anyway", 1, session(), {Zv("zv-2")}, {Zv("zv-1")}, {}, {}, {f},
       {0, 1, 0, 0}, 0},
      {"deliver always", 1, session(mirror::kFlagDeliverAlways), {Zv("zv-2")}, {Zv("zv-1")}, {}, {}, {f},
       {0, 2, 0, 0}, 0},
      {"cut to the snap length", 1, session(0, 60), {Zv("zv-3")}, {Zv("zv-1")}, {}, {}, {big}, {0, 1, 1, 0}, 60},
      // The sampling counter is the port's and runs on: the switch's own
      // announcements for vm1 enter its input when they like and move it.
      // A batch of a multiple of the rate is copied the same whatever the
      // counter held before.
      {"every second frame", 1, session(0, 1500, 2), {Zv("zv-3")}, {Zv("zv-1")}, {}, {}, {f, f, f, f},
       {0, 4, 2, 0}, 0},
      {"every third frame", 1, session(0, 1500, 3), {Zv("zv-3")}, {Zv("zv-1")}, {}, {}, {f, f, f, f, f, f},
       {0, 6, 2, 0}, 0},
      {"TCP only", 1, session(), {Zv("zv-3")}, {Zv("zv-1")}, {}, {mt::Rule(mirror::kHasProtocol, 6)},
       {f, udp, f}, {0, 3, 2, 0}, 0},
      {"all but TCP", 1, session(), {Zv("zv-3")}, {Zv("zv-1")}, {}, {mt::Rule(mirror::kHasProtocol, 6, 0)},
       {f, udp, f}, {0, 3, 1, 0}, 0},
      {"destination not enabled", 1, session(), {Zv("zv-9")}, {Zv("zv-1")}, {}, {}, {f}, {0, 1, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt::Table t;
    t.Add(c.s, c.dst, c.in, c.out, c.rules);
    ASSERT_EQ(PortProp(vm_[c.owner].id, kPortKey, t.Bytes()), HXK_OK);
    Send(vm_[1].id, c.frames);
    std::vector<Bytes> at3 = Got(vm_[3]);
    std::vector<size_t> got = {Got(vm_[1]).size(), Got(vm_[2]).size(), at3.size(), Got(up_).size()};
    EXPECT_EQ(got, c.want);
    // Each copy is the head (or the whole) of a frame sent.
    for (const Bytes& copy : at3)
      EXPECT_TRUE(std::any_of(c.frames.begin(), c.frames.end(), [&](const Bytes& orig) {
        return copy.size() == (c.copyLen ? c.copyLen : orig.size()) && std::equal(copy.begin(), copy.end(), orig.begin());
      }));
    // An empty table takes the session away again.
    ASSERT_EQ(PortProp(vm_[c.owner].id, kPortKey, mt::Table().Bytes()), HXK_OK);
    Send(vm_[1].id, c.frames[0]);
    EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  }
}

TEST_F(MirrorApplyTest, TablesReplaceAndShareSessions) {
  mt::Table a, b, both;
  a.Add(mt::Session("a", mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {});
  b.Add(mt::Session("b", mirror::kZVPort), {Zv("zv-2")}, {}, {Zv("zv-1")});
  const Bytes f = Tcp(vm_[2].mac, vm_[1].mac);
  const Bytes back = Tcp(vm_[1].mac, vm_[2].mac);
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, a.Bytes()), HXK_OK);
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, a.Bytes()), HXK_OK);  // the same table again changes nothing
  Send(vm_[1].id, f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
  // b replaces a: frames leaving to vm1 now go to vm2 as well, none to vm3.
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, b.Bytes()), HXK_OK);
  Send(vm_[1].id, f);
  Send(vm_[2].id, back);
  EXPECT_EQ(Counts(), (std::vector<size_t>{1, 2, 0, 0}));
  // The same session on a second port is shared; clearing one port keeps
  // the other's copies.
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, a.Bytes()), HXK_OK);
  ASSERT_EQ(PortProp(vm_[2].id, kPortKey, a.Bytes()), HXK_OK);
  ASSERT_EQ(PortProp(vm_[2].id, kPortKey, mt::Table().Bytes()), HXK_OK);
  Send(vm_[1].id, f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
  // A refused table leaves the running session as it was.
  EXPECT_EQ(PortProp(vm_[1].id, kPortKey, Bytes(19, 0)), HXK_BAD_PARAM);
  Send(vm_[1].id, f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
}

TEST_F(MirrorApplyTest, PortsComingAndGoingFollowTheSession) {
  mt::Table t;
  t.Add(mt::Session("s1", mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {});
  const Bytes f = Tcp(vm_[2].mac, vm_[1].mac);
  // A destination whose link is down is not attached.
  hxk::gns::SetPortFlags(vm_[3].id, 0);
  const size_t skipped = LogCount("is not linkup, skip this port");
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  EXPECT_GT(LogCount("is not linkup, skip this port"), skipped);
  Send(vm_[1].id, f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  // Once up and enabled again it gets copies; disabled, none.
  hxk::gns::SetPortFlags(vm_[3].id, HXK_GNS_PORT_FLAG_LINK_UP);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(vm_[3].id, false), HXK_OK);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(vm_[3].id, true), HXK_OK);
  host().drainEvents();
  Send(vm_[1].id, f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
  ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(vm_[3].id, false), HXK_OK);
  host().drainEvents();
  Send(vm_[1].id, f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  // A source port leaving the switch takes its session with it.
  hxk::net::Switch::Get().DisconnectPort(vm_[1].id);
  host().drainEvents();
}

TEST_F(MirrorApplyTest, NoNormalTrafficDestinationSendsNothing) {
  mt::Table t;
  mirror::SessionRec s = mt::Session("s1", mirror::kZVPort);
  s.flags = mirror::kFlagNoNormalTraffic;
  t.Add(s, {Zv("zv-3")}, {Zv("zv-1")}, {});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  Send(vm_[3].id, Tcp(vm_[2].mac, vm_[3].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 0, 0}));
  Send(vm_[1].id, Tcp(vm_[2].mac, vm_[1].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, mt::Table().Bytes()), HXK_OK);
  Send(vm_[3].id, Tcp(vm_[2].mac, vm_[3].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
}

TEST_F(MirrorApplyTest, PromiscuousPortGetsOthersFrames) {
  uint32_t allowAll = 0;
  ASSERT_EQ(PortProp(vm_[3].id, "com.talvor.vswitch.port.security", AsBytes(allowAll)), HXK_OK);
  hxk_EthFRP frp{};
  frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_PROMISC;
  std::copy(vm_[3].mac.begin(), vm_[3].mac.end(), frp.unicastAddr);
  for (int twice = 0; twice < 2; ++twice) ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[3].id, frp), HXK_OK);
  host().drainEvents();
  const Bytes f = Tcp(vm_[2].mac, vm_[1].mac);
  Send(vm_[1].id, f);
  std::vector<Bytes> at3 = Got(vm_[3]);
  ASSERT_EQ(at3.size(), 1u);  // listed once however often it was set
  EXPECT_EQ(at3[0], f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  // Its own frames do not come back to it.
  Send(vm_[3].id, Tcp(vm_[2].mac, vm_[3].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
  frp.flags &= ~HXK_ETH_FILTER_PROMISC;
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[3].id, frp), HXK_OK);
  host().drainEvents();
  Send(vm_[1].id, f);
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 0, 0}));
}

// What the device reads of running sessions: their IDs, the promiscuous
// session's destinations, and counters that grow only while statistics are
// allowed.
TEST_F(MirrorApplyTest, TheDeviceReadsSessionsAndTheirCounters) {
  mt::Table t;
  t.Add(mt::Session("s1", mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {Zv("zv-1")});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  auto allowStats = [&](uint32_t on) {
    uint8_t b[12] = {12, 0, 0, 0, 12, 0, 8, 0};
    std::memcpy(b + 8, &on, 4);
    return Ioctl(VS_IOCMD_SET_RUNTIME_OPTIONS, b, sizeof b, nullptr, 0);
  };
  auto stats = [&](const char* sid, HXK_ReturnStatus* st = nullptr) {
    VSIOCtlQuery q = Query("vs0");
    std::snprintf(reinterpret_cast<char*>(q.args), 32, "%s", sid);
    VSZVMirrorSessionStats r{};
    HXK_ReturnStatus got = Ioctl(VS_IOCMD_GET_ZVMIRROR_SESSION_STATS, q, &r);
    if (st) *st = got;
    else EXPECT_EQ(got, HXK_OK);
    return r;
  };
  ASSERT_EQ(allowStats(0), HXK_OK);
  Send(vm_[1].id, Tcp(vm_[2].mac, vm_[1].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
  EXPECT_EQ(stats("s1").mirrorPktCnt, 0u) << "not counted while statistics are off";

  ASSERT_EQ(allowStats(1), HXK_OK);
  for (int i = 0; i < 3; ++i) Send(vm_[1].id, Tcp(vm_[2].mac, vm_[1].mac));
  for (int i = 0; i < 2; ++i) Send(vm_[2].id, Tcp(vm_[1].mac, vm_[2].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{2, 3, 5, 0}));
  VSZVMirrorSessionStats r = stats("s1");
  EXPECT_EQ(r.mirrorPktCnt, 5u) << "both directions, the session counted once";
  EXPECT_EQ(r.mirroredPkts, 5u);
  EXPECT_EQ(r.failedPkts + r.mirrorPktFailCnt, 0u);
  EXPECT_STREQ(r.name, "name-s1");
  HXK_ReturnStatus st;
  stats("s9", &st);
  EXPECT_EQ(st, HXK_NOT_FOUND);
  EXPECT_STREQ(stats("legacy_promiscuous").name, "legacy_promiscuous");
  ASSERT_EQ(allowStats(0), HXK_OK);

  VSIOCtlQuery q = Query("vs0");
  uint8_t ids[8 + 3 * 32];
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_ZVMIRROR_SESSION_IDS, q, &ids, 8), HXK_OK);
  EXPECT_EQ(ids[0], 2) << "the promiscuous session and s1";
  EXPECT_EQ(ids[4], 0);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_ZVMIRROR_SESSION_IDS, q, &ids), HXK_OK);
  EXPECT_EQ(ids[4], 2);
  EXPECT_STREQ(reinterpret_cast<char*>(ids + 8), "legacy_promiscuous");
  EXPECT_STREQ(reinterpret_cast<char*>(ids + 40), "s1");

  uint32_t dsts[4] = {};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_PROMISC_SESSION_ACTIVE_DSTS, q, &dsts), HXK_OK);
  EXPECT_EQ(dsts[0], 0u);
  uint32_t allowAll = 0;
  ASSERT_EQ(PortProp(vm_[3].id, "com.talvor.vswitch.port.security", AsBytes(allowAll)), HXK_OK);
  hxk_EthFRP frp{};
  frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_PROMISC;
  std::copy(vm_[3].mac.begin(), vm_[3].mac.end(), frp.unicastAddr);
  ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm_[3].id, frp), HXK_OK);
  host().drainEvents();
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_PROMISC_SESSION_ACTIVE_DSTS, q, &dsts), HXK_OK);
  EXPECT_EQ(dsts[0], 1u);
  EXPECT_EQ(dsts[1], 1u);
  EXPECT_EQ(dsts[2], vm_[3].id);
}

TEST_F(MirrorApplyTest, UplinkTableKeepsPortSessions) {
  mt::Table port, up;
  port.Add(mt::Session("p", mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {});
  up.Add(mt::Session("u", mirror::kZVPort), {Zv("zv-2")}, {Zv("zv-uplink0")}, {});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, port.Bytes()), HXK_OK);
  ASSERT_EQ(SwitchProp(ps_, kUplinkKey, up.Bytes()), HXK_OK);
  // Frames from the uplink are copied by its mirror-in element.
  Send(up_.id, Tcp(vm_[3].mac, Mac{0x02, 0xee, 0, 0, 0, 1}));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
  const size_t skipped = LogCount("skip non-uplink mirror session p");
  ASSERT_EQ(SwitchProp(ps_, kUplinkKey, mt::Table().Bytes()), HXK_OK);
  EXPECT_EQ(LogCount("skip non-uplink mirror session p"), skipped + 1);
  Send(up_.id, Tcp(vm_[3].mac, Mac{0x02, 0xee, 0, 0, 0, 1}));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 0, 1, 0}));
  Send(vm_[1].id, Tcp(vm_[2].mac, vm_[1].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
}

}  // namespace
}  // namespace ozn::vswitch::testing

namespace ozn::vswitch::testing {
namespace {

constexpr uint16_t kGuestTagging = 1;
const Mac kOutside{0x02, 0xee, 0, 0, 0, 1};

TEST_F(MirrorApplyTest, RemoteMirroringDestinationCopiesItsVlans) {
  mt::Table t;
  t.Add(mt::Session("rd", mirror::kRMirrorDst), {Zv("zv-3")}, {mt::Vlan(10)}, {});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  // Runs 10 (two frames), 20 and 10; the untagged frame neither ends nor
  // starts one.
  std::vector<Bytes> frames;
  for (int vlan : {10, 10, -1, 20, 10}) frames.push_back(EthFrame(kOutside, Mac{0x02, 0xee, 0, 0, 0, 2}, vlan));
  Send(up_.id, frames);
  std::vector<Bytes> at3 = Got(vm_[3]);
  ASSERT_EQ(at3.size(), 3u);
  for (const Bytes& c : at3) EXPECT_EQ(VlanOf(c), -1) << "delivered with VLAN 0";
}

TEST_F(MirrorApplyTest, RemoteMirroringSourceTagsCopiesForTheUplink) {
  const Bytes f = Tcp(vm_[2].mac, vm_[1].mac);
  for (uint32_t keep : {0u, uint32_t{mirror::kFlagKeepVlanTag}}) {
    SCOPED_TRACE(keep);
    mirror::SessionRec s = mt::Session("rs", mirror::kRMirrorSrc);
    s.flags = mirror::kFlagEncapVlan | keep;
    s.encapVlan = 100;
    mt::Table t;
    t.Add(s, {mt::Ent(mirror::kEntUplink, "uplink0")}, {Zv("zv-1")}, {});
    ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
    ASSERT_EQ(SetVlan(vm_[1].id, 10), HXK_OK);
    ASSERT_EQ(SetVlan(vm_[2].id, 10), HXK_OK);
    Send(vm_[1].id, f);
    EXPECT_EQ(Got(vm_[2]).size(), 1u);
    std::vector<Bytes> up = Got(up_);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(VlanOf(up[0]), 100);
    // With the frame's own tag kept, it sits inside the new one.
    EXPECT_EQ(VlanOf(Bytes(up[0].begin() + 4, up[0].end())), keep ? 10 : -1);
  }
}

TEST_F(MirrorApplyTest, CopiesOfFramesLeavingToAnAccessPortCarryItsVlan) {
  ASSERT_EQ(SetVlan(vm_[1].id, 10), HXK_OK);
  ASSERT_EQ(SetVlan(vm_[2].id, 10), HXK_OK);
  ASSERT_EQ(SetVlan(vm_[3].id, 0, {{10, 10}}, kGuestTagging), HXK_OK);
  mt::Table t;
  t.Add(mt::Session("out", mirror::kZVPort), {Zv("zv-3")}, {}, {Zv("zv-2")});
  ASSERT_EQ(PortProp(vm_[2].id, kPortKey, t.Bytes()), HXK_OK);
  Send(vm_[1].id, Tcp(vm_[2].mac, vm_[1].mac));
  std::vector<Bytes> at2 = Got(vm_[2]), at3 = Got(vm_[3]);
  ASSERT_EQ(at2.size(), 1u);
  EXPECT_EQ(VlanOf(at2[0]), -1) << "the frame itself leaves untagged";
  ASSERT_EQ(at3.size(), 1u);
  EXPECT_EQ(VlanOf(at3[0]), 10);
}

}  // namespace
}  // namespace ozn::vswitch::testing

namespace ozn::vswitch::testing {
namespace {

// The datapath reads the light sessions and destination lists while tables
// come and go; what it may still see is freed only after it has left.
TEST_F(MirrorApplyTest, TablesChangeUnderTraffic) {
  mt::Table in, out, none;
  in.Add(mt::Session("in", mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {});
  out.Add(mt::Session("out", mirror::kZVPort), {Zv("zv-3")}, {}, {Zv("zv-2")});
  const Bytes f = Tcp(vm_[2].mac, vm_[1].mac);
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::thread sender([&] {
    hxk::Host::Scope scope(host());
    while (!stop.load() && batches.load() < 20000) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      for (int i = 0; i < 8; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
      hxk_PortInput(vm_[1].id, &l);
      ++batches;
    }
  });
  for (int round = 0; round < 150; ++round) {
    EXPECT_EQ(PortProp(vm_[1].id, kPortKey, in.Bytes()), HXK_OK);
    EXPECT_EQ(PortProp(vm_[2].id, kPortKey, out.Bytes()), HXK_OK);
    ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(vm_[3].id, round % 2 == 0), HXK_OK);
    EXPECT_EQ(PortProp(vm_[1].id, kPortKey, none.Bytes()), HXK_OK);
    EXPECT_EQ(PortProp(vm_[2].id, kPortKey, none.Bytes()), HXK_OK);
    Got(vm_[2]);
    Got(vm_[3]);
  }
  stop = true;
  sender.join();
  EXPECT_GT(batches.load(), 0);
  Counts();
}

}  // namespace
}  // namespace ozn::vswitch::testing

namespace ozn::vswitch::testing {
namespace {

// Sessions filtering one batch each judge every frame by its own rules,
// also one served right after another whose rules differ only in ports.
TEST_F(MirrorApplyTest, FilteredSessionsShareABatch) {
  Port vm4 = AddVm(ps_, 4);
  hxk::gns::SetPortFlags(vm4.id, HXK_GNS_PORT_FLAG_LINK_UP);
  mt::Table t;
  mirror::FilterRuleRec tcp80 = mt::Rule(mirror::kHasProtocol | mirror::kHasDstPorts, 6), tcp9000 = tcp80;
  tcp80.dstPorts = {80, 80};  // where the frames go
  tcp9000.dstPorts = {9000, 9999};
  t.Add(mt::Session("tcp9000", mirror::kZVPort), {Zv("zv-4")}, {Zv("zv-1")}, {}, {tcp9000});
  t.Add(mt::Session("tcp", mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {}, {tcp80});
  t.Add(mt::Session("udp", mirror::kZVPort), {Zv("zv-4")}, {Zv("zv-1")}, {}, {mt::Rule(mirror::kHasProtocol, 17)});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  const Bytes tcp = Tcp(vm_[2].mac, vm_[1].mac), udp = Tcp(vm_[2].mac, vm_[1].mac, 64, 17);
  Send(vm_[1].id, {tcp, udp, tcp, udp, udp});
  EXPECT_EQ(Got(vm_[3]), (std::vector<Bytes>{tcp, tcp}));
  EXPECT_EQ(Got(vm4), (std::vector<Bytes>{udp, udp, udp}));
  EXPECT_EQ(Got(vm_[2]).size(), 5u);
}

// A list longer than a platform batch: the frames past the first 64 are
// judged by their own keys, and the sessions served before a filtered one
// copy as before.
TEST_F(MirrorApplyTest, ListsLongerThanABatchAreFilteredToTheirEnd) {
  Port vm4 = AddVm(ps_, 4);
  hxk::gns::SetPortFlags(vm4.id, HXK_GNS_PORT_FLAG_LINK_UP);
  const Bytes tcp = Tcp(vm_[2].mac, vm_[1].mac), udp = Tcp(vm_[2].mac, vm_[1].mac, 64, 17);
  std::vector<Bytes> list;
  for (int i = 0; i < 70; ++i) list.push_back(i % 3 == 2 ? udp : tcp);
  mt::Table t;
  t.Add(mt::Session("udp", mirror::kZVPort), {Zv("zv-4")}, {Zv("zv-1")}, {}, {mt::Rule(mirror::kHasProtocol, 17)});
  t.Add(mt::Session("all", mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  Send(vm_[1].id, list);
  EXPECT_EQ(Got(vm_[3]), list);
  EXPECT_EQ(Got(vm4), std::vector<Bytes>(23, udp));
  EXPECT_EQ(Got(vm_[2]).size(), 70u);
}

// Sessions of one port with the same rules copy the same frames, and a
// session whose rules pass none of the batch still moves the shared
// sampling counter for every frame: the sampled session served after it
// counts on from there.
TEST_F(MirrorApplyTest, SessionsThatCopyNothingStillCountForSampling) {
  Port vm4 = AddVm(ps_, 4);
  hxk::gns::SetPortFlags(vm4.id, HXK_GNS_PORT_FLAG_LINK_UP);
  const Bytes tcp = Tcp(vm_[2].mac, vm_[1].mac), udp = Tcp(vm_[2].mac, vm_[1].mac, 64, 17);
  const std::vector<Bytes> batch = {tcp, udp, tcp, udp, tcp, udp};
  // Served from the last session of the table to the first.
  mirror::SessionRec sampled = mt::Session("sampled", mirror::kZVPort);
  sampled.samplingRate = 4;
  mt::Table t;
  t.Add(sampled, {Zv("zv-3")}, {Zv("zv-1")}, {});
  mirror::FilterRuleRec none = mt::Rule(mirror::kHasProtocol | mirror::kHasDstPorts, 6);
  none.dstPorts = {9000, 9999};  // the frames go to port 80
  for (const char* sid : {"none-a", "none-b"})
    t.Add(mt::Session(sid, mirror::kZVPort), {Zv("zv-3")}, {Zv("zv-1")}, {}, {none});
  for (const char* sid : {"udp-a", "udp-b"})
    t.Add(mt::Session(sid, mirror::kZVPort), {Zv("zv-4")}, {Zv("zv-1")}, {}, {mt::Rule(mirror::kHasProtocol, 17)});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  Send(vm_[1].id, batch);
  // Four filtered sessions count 1..24 over the batch; the sampled one
  // counts 25..30 and copies the frames at 28, the fourth.
  EXPECT_EQ(Got(vm_[3]), (std::vector<Bytes>{udp}));
  EXPECT_EQ(Got(vm4), (std::vector<Bytes>{udp, udp, udp, udp, udp, udp}));
  EXPECT_EQ(Got(vm_[2]), batch);
}

// Logical mirroring, both ends on one switch: copies of what vm1 sends
// leave by vm1's own teaming marked for the collector, except copies of
// frames already addressed to it; marked copies coming in from the tunnel
// on an uplink that takes them go straight to the port the mark names.
TEST_F(MirrorApplyTest, LogicalMirroringLeavesByTheTeamAndArrivesAtTheMarkedPort) {
  const Mac collector{0x02, 0, 0, 0xaa, 0xbb, 0xcc}, unknown{0x02, 0, 0, 0, 0, 0x99};
  mt::Table t;
  t.Add(mt::Session("l", mirror::kLogicalSPAN), {mt::Mac({collector.begin(), collector.end()})}, {Zv("zv-1")}, {});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  const Bytes toVm2 = Tcp(vm_[2].mac, vm_[1].mac), toCollector = Tcp(collector, vm_[1].mac);
  Send(vm_[1].id, std::vector<Bytes>{toVm2, toCollector});
  std::vector<Bytes> out = Got(up_);
  EXPECT_EQ(Got(vm_[2]).size(), 1u);
  EXPECT_EQ(Got(vm_[3]).size(), 0u);
  // The copy of the frame to vm2, and the frame to the collector itself.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::count(out.begin(), out.end(), toVm2), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), toCollector), 1);

  // The receiving side. The mark is the tunnel option the core keeps with
  // the packet: 0x82, then the MAC of the port the copy is for.
  std::string path;
  for (const hxk::ModuleState& m : host().modules())
    if (m.name == "oznt-core") path = m.path;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr) << dlerror();
  auto setOption = reinterpret_cast<HXK_ReturnStatus (*)(hxk_Pkt*, hxk_uint64)>(dlsym(h, "ozn_PktSetGeneveHeaderData"));
  ASSERT_NE(setOption, nullptr);
  auto fromTunnel = [&](const Mac* markedFor) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_Pkt* p = hxk::net::PacketFromBytes(Tcp(unknown, vm_[1].mac));
    if (markedFor) {
      uint8_t b[8] = {0x82};
      std::copy(markedFor->begin(), markedFor->end(), b + 1);
      hxk_uint64 v;
      std::memcpy(&v, b, 8);
      EXPECT_EQ(setOption(p, v), HXK_OK);
    }
    hxk_PktListAppendPkt(&l, p);
    EXPECT_EQ(hxk_PortInput(up_.id, &l), HXK_OK);
    return Counts();
  };
  const Mac nobody = MacOf(77);
  EXPECT_EQ(fromTunnel(&vm_[3].mac), (std::vector<size_t>{0, 0, 0, 0})) << "the uplink does not take copies yet";
  ASSERT_EQ(SwitchProp(ps_, "com.talvor.vswitch.LLSPAN.rxDispatcher", Bytes{1}), HXK_OK);
  struct Case {
    const char* what;
    const Mac* markedFor;
    std::vector<size_t> want;
  } cases[] = {
      {"marked for vm3", &vm_[3].mac, {0, 0, 1, 0}},
      {"not marked", nullptr, {0, 0, 0, 0}},
      {"marked for an address the switch does not have", &nobody, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fromTunnel(c.markedFor), c.want);
  }
  EXPECT_EQ(hxk_GNSHostPropClear(hxk_PortsetName(ps_), "com.talvor.vswitch.LLSPAN.rxDispatcher"), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(fromTunnel(&vm_[3].mac), (std::vector<size_t>{0, 0, 0, 0})) << "taken back";
  dlclose(h);
}

// An element the platform refuses on a port's enable takes the ones the
// enable already put in out again, and the enable fails with its status.
TEST_F(MirrorApplyTest, AFailingElementUndoesTheEnablesOthers) {
  auto chain = [&](hxk_PortID port, uint32_t which) {
    uint32_t n = 0;
    EXPECT_EQ(hxk_PortIOChainInfoGet(port, which, 1, &n), HXK_OK);
    return n;
  };
  const uint32_t in0 = chain(vm_[3].id, HXK_IOCHAIN_INPUT), out0 = chain(vm_[3].id, HXK_IOCHAIN_OUTPUT);
  // vm3: a source of what leaves to it, and a destination that takes no
  // normal traffic: two elements.
  mt::Table t;
  t.Add(mt::Session("out", mirror::kZVPort), {Zv("zv-2")}, {}, {Zv("zv-3")});
  mirror::SessionRec quiet = mt::Session("quiet", mirror::kZVPort);
  quiet.flags = mirror::kFlagNoNormalTraffic;
  t.Add(quiet, {Zv("zv-3")}, {Zv("zv-1")}, {});
  ASSERT_EQ(PortProp(vm_[1].id, kPortKey, t.Bytes()), HXK_OK);
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_OUTPUT), out0 + 1);
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_INPUT), in0 + 1);
  auto& sw = hxk::net::Switch::Get();
  ASSERT_EQ(sw.SetPortEnabled(vm_[3].id, false), HXK_OK);
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_OUTPUT), out0);
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_INPUT), in0);
  sw.RefuseIOChainElement("vswitch-mirror-no-normalIO");
  EXPECT_EQ(sw.SetPortEnabled(vm_[3].id, true), HXK_NO_RESOURCES);
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_OUTPUT), out0) << "the mirror-out element is taken out again";
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_INPUT), in0);
  // Once the platform has room again the port comes up with both.
  sw.RefuseIOChainElement("vswitch-mirror-no-normalIO", false);
  ASSERT_EQ(sw.SetPortEnabled(vm_[3].id, false), HXK_OK);
  ASSERT_EQ(sw.SetPortEnabled(vm_[3].id, true), HXK_OK);
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_OUTPUT), out0 + 1);
  EXPECT_EQ(chain(vm_[3].id, HXK_IOCHAIN_INPUT), in0 + 1);
  Send(vm_[1].id, Tcp(vm_[2].mac, vm_[1].mac));
  EXPECT_EQ(Counts(), (std::vector<size_t>{0, 1, 1, 0}));
}

}  // namespace
}  // namespace ozn::vswitch::testing
