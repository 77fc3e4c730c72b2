// Bridge HA over BFD on a real switch: the BFD port plumbed on it, the HA
// frames the BFD module sends out of it, hostile HA frames a VM port puts
// in, and the HA decision on the manual clock.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "gnr_bridge_bfd.h"
#include "gnrb_dev_call.h"
#include "gnrb_forward_fixture.h"
#include "gnrb_request.h"
#include "hxk/netstack_host.h"
#include "hxk/uplink.h"

namespace gnrbtest {
namespace {

constexpr uint32_t kReqLifSwitchId = 64, kReqLifName = 192, kReqLifType = 352, kReqLifId = 356;
constexpr uint8_t kMeMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kPeerMac[6] = {0x00, 0x50, 0x56, 0, 0, 1};  // vm1: the peer's HA MAC
const std::string kCluster = "11111111-2222-3333-4444-555555555555";
const std::string kMe = "0a0b0c0d-0000-0000-0000-000000000001", kPeer = "0a0b0c0d-0000-0000-0000-000000000002";
const uint8_t kClusterUuid[16] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                                  0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
const uint8_t kPeerUuid[16] = {0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t Get32(const Bytes& b, size_t at) { return (uint32_t{Get16(b, at)} << 16) | Get16(b, at + 2); }

// A peer's HA frame as the wire table lays it out: Ethernet at 0, the
// message at 14 (sequence TLV at 18, node TLV at 31, address TLV at 75),
// the BFD control packet at 86.
Bytes PeerFrame(uint32_t label = 0) {
  Bytes f(110, 0);
  std::memcpy(&f[0], kMeMac, 6);
  std::memcpy(&f[6], kPeerMac, 6);
  Put16(f, 12, 0x8922);
  Put16(f, 14, 1);
  Put16(f, 16, 69);
  Put16(f, 18, 2);
  Put16(f, 20, 13);
  f[22] = 1;
  Put16(f, 31, 3);
  Put16(f, 33, 44);
  std::memcpy(&f[35], kClusterUuid, 16);
  std::memcpy(&f[51], kPeerUuid, 16);
  Put32(f, 67, label);
  Put32(f, 71, 4);
  Put16(f, 75, 4);
  Put16(f, 77, 8);
  const uint8_t cp[4] = {9, 0, 0, 10};  // 10.0.0.9, last octet first
  std::memcpy(&f[79], cp, 4);
  f[86] = 0x20;  // BFD version 1
  f[89] = 24;
  return f;
}

class BridgeHaTest : public ForwardTest {
 protected:
  void LoadModules() override {
    ForwardTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(BridgeInit(), HXK_OK);
    for (const char* br : {"br1", "br2"}) ASSERT_EQ(Command(52, Request(br).U32(64, 7)).status, HXK_OK);
    ASSERT_EQ(Command(56, BridgeLif("br1", "bl10", kVlan1)).status, HXK_OK);
    ASSERT_EQ(Command(56, BridgeLif("br2", "bl20", kVlan2)).status, HXK_OK);
  }
  void TearDown() override {
    BridgeCleanup();
    EXPECT_EQ(bridgeBFDSessionCount.load(), 0u);
    ForwardTest::TearDown();
  }
  Request BridgeLif(const char* br, const std::string& name, uint32_t id) {
    return Request(br).Text(kReqLifSwitchId, sw_).Text(kReqLifName, name).U32(kReqLifType, kLifTypeVlan).U32(kReqLifId, id);
  }
  static std::string Id(const std::string& s) { return s + std::string(kClusterIdLen - s.size(), '\0'); }
  // This host and its peer in one cluster, the BFD port on the switch.
  void Cluster(bool plumb = true) {
    const uint32_t labels[kVtepLabels] = {101, 102};
    ASSERT_EQ(BridgeSetLocalClusterNode(kMe.c_str(), "hs-1", "bfd-7", inet_addr("10.0.0.5"), labels, true), HXK_OK);
    ASSERT_EQ(BridgeCreateClusterNode(Id(kMe).c_str(), Id(kCluster).c_str(), kMeMac), HXK_OK);
    ASSERT_EQ(BridgeCreateClusterNode(Id(kPeer).c_str(), Id(kCluster).c_str(), kPeerMac), HXK_OK);
    if (plumb) {
      ASSERT_EQ(BridgePlumbBFDPortConnection(sw_.c_str(), "bfd-7", "02:00:00:00:00:01"), HXK_OK);
    }
  }
  // The bridge LIF joins the cluster as an endpoint.
  void Endpoint(const char* lifName, uint16_t vlan, uint8_t bfd, const std::string& cluster = kCluster) {
    BridgeNetwork* net = nullptr;
    GnrLif* lif = BridgeFindLifByName(Name(lifName).text, &net);
    ASSERT_NE(lif, nullptr);
    BFD_GlobalWriteLock();
    GnrWriteLock(gnrConnectionLock);
    GnrWriteLock(gnrVniLifHashLock);
    EXPECT_EQ(BridgeHAAddEndpoint(lif, net->inst->name, lifName, vlan, Id(cluster).c_str(), bfd, 0, false), HXK_OK);
    GnrWriteUnlock(gnrVniLifHashLock);
    GnrWriteUnlock(gnrConnectionLock);
    BFD_GlobalWriteUnlock();
    BridgeUnrefNetwork(net);
  }
  // The LIF joins the bridge LIF table as an endpoint command 44 makes
  // would; those of command 56 are not in it.
  void InLifTable(const char* lifName) {
    BridgeNetwork* net = nullptr;
    GnrLif* lif = BridgeFindLifByName(Name(lifName).text, &net);
    ASSERT_NE(lif, nullptr);
    BridgeLifTblInsert(lif);
    BridgeUnrefNetwork(net);
  }
  BridgeCluster* TheCluster() {
    GnrReadLock(bridgeClusterListLock);
    BridgeCluster* c = BridgeGetCluster(Id(kCluster).c_str());
    GnrReadUnlock(bridgeClusterListLock);
    return c;
  }
  BridgeBFDSession* Session(uint16_t vlan) {
    GnrReadLock(gnrConnectionLock);
    BridgeBFDSession* s = BridgeGetBFDSession(vlan, kMeMac, kPeerMac);
    GnrReadUnlock(gnrConnectionLock);
    return s;
  }
  // vm1 puts the frame on the switch, on its access VLAN.
  void FromPeer(const Bytes& f) {
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    ASSERT_EQ(hxk_PortInput(vmPort_[0], &list), HXK_OK);
    host().drainEvents();
  }
  // The sessions' states as the BFD module would report them, then the
  // assessment a state change runs.
  void States(std::vector<uint32_t> states) {
    BridgeCluster* c = TheCluster();
    ASSERT_NE(c, nullptr);
    GnrWriteLock(gnrConnectionLock);
    GnrWriteLock(gnrVniLifHashLock);
    size_t i = 0;
    for (ozn_ListLink* l = c->sessions.next; l != &c->sessions && i < states.size(); l = l->next)
      BridgeBFDSessionOf(l)->state.store(states[i++]);
    BridgeAssessAggregateBFDSessionState(c);
    GnrWriteUnlock(gnrVniLifHashLock);
    GnrWriteUnlock(gnrConnectionLock);
  }
  BridgeInstance* Inst(const char* name) {
    BridgeInstance* inst = BridgeGetInstanceByName(name, kBridgeByName);
    if (inst != nullptr) BridgeUnrefInstance(inst);
    return inst;
  }
  const BridgeLocalClusterNodeInfo& Info() { return *bridgeLocalClusterNodeInfo; }
};

TEST_F(BridgeHaTest, BfdPortPlumbsOnceAndUnplumbClearsTheInjectionPort) {
  Cluster(false);
  ASSERT_EQ(BridgePlumbBFDPortConnection(sw_.c_str(), "bfd-7", "02:00:00:00:00:01"), HXK_OK);
  const hxk_PortID port = Info().bfdPortId;
  ASSERT_NE(port, 0u);
  EXPECT_EQ(BridgePlumbBFDPortConnection(sw_.c_str(), "bfd-7", "02:00:00:00:00:01"), HXK_OK);
  int count = 0;
  BridgeBFDConnectionForEach([](const BridgeBFDConnectionInfo* c, void* n) {
    ++*static_cast<int*>(n);
    EXPECT_NE(c->terminal, nullptr);
    EXPECT_EQ(std::memcmp(c->haMac, kMeMac, 6), 0);
  }, &count);
  EXPECT_EQ(count, 1) << "a second plumb of the switch changes nothing";
  EXPECT_EQ(Info().bfdPortId, port);
  // The port trunks every VLAN.
  const void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(hxk_GNSLocalPortDataGet(port, "com.talvor.vswitch.port.vlan", &v, &len), HXK_OK);
  ASSERT_EQ(len, 12u);
  const auto* t = static_cast<const uint8_t*>(v);
  EXPECT_EQ(t[0] | t[1] << 8, 1);
  EXPECT_EQ(t[10] | t[11] << 8, 4094);

  EXPECT_EQ(BridgeBFDConnectionInfoDelete(sw_.c_str()), HXK_OK);
  EXPECT_EQ(Info().bfdPortId, 0u) << "no HA frame is injected once the port is gone";
  EXPECT_EQ(BridgeBFDConnectionInfoDelete(sw_.c_str()), HXK_NOT_FOUND);
  EXPECT_EQ(BridgePlumbBFDPortConnection("not a switch", "bfd-7", "02:00:00:00:00:01"), HXK_BAD_PARAM);
}

// Command 98: whether the local node's BFD port is on its switch, a line
// for the connection with the module's session count and the port's MAC,
// then the sync channel's report; 4098 bytes or nothing.
TEST_F(BridgeHaTest, BfdPortReportGivesTheConnectionAndTheSyncChannel) {
  EXPECT_EQ(Command(98, Request(""), 4097).status, HXK_BUF_TOO_SMALL);
  DevReply r = Command(98, Request(""), 4098);
  ASSERT_EQ(r.status, HXK_OK);
  ASSERT_EQ(r.produced, 4098u);
  EXPECT_EQ(r.out[0], 0) << "no local node yet";
  EXPECT_EQ(r.out[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.out[2])).rfind("\n\nBridge sync context info:", 0), 0u);

  Cluster();
  const uint32_t labels[kVtepLabels] = {101, 102};
  ASSERT_EQ(BridgeSetLocalClusterNode(kMe.c_str(), sw_.c_str(), "bfd-7", inet_addr("10.0.0.5"), labels, true), HXK_OK);
  Endpoint("bl10", kVlan1, 1);
  r = Command(98, Request(""), 4098);
  ASSERT_EQ(r.status, HXK_OK);
  EXPECT_EQ(r.out[0], 1);
  EXPECT_EQ(r.out[1], 1);
  const std::string text(reinterpret_cast<const char*>(&r.out[2]));
  const size_t eol = text.find('\n');
  ASSERT_NE(eol, std::string::npos) << text;
  char line[128];
  std::snprintf(line, sizeof line, "%-17s %-17s %-17ld %s", hxk_PortsetName(ps_), "bfd-7", 1L, "02:00:00:00:00:01");
  EXPECT_EQ(text.substr(0, eol), line);
  EXPECT_EQ(text.find("\n\nBridge sync context info:"), eol + 1) << text;
  EXPECT_EQ(std::count(r.out.begin() + 2 + text.size(), r.out.end(), 0), static_cast<long>(4096 - text.size()));
  // A switch that lost the port reports it.
  ASSERT_EQ(BridgeSetLocalClusterNode(kMe.c_str(), "hs-1", "bfd-7", inet_addr("10.0.0.5"), labels, true), HXK_OK);
  EXPECT_EQ(Command(98, Request(""), 4098).out[0], 0);
}

// Plumbing puts a filter for the HA MAC, steering to the BFD port, on
// every uplink of the router's connection to the switch; the filters go
// with the port.
TEST_F(BridgeHaTest, BfdPortPlumbFiltersTheHaMacOnEveryUplink) {
  GnrTeamDesc team{};
  team.policy = kTeamSrcPort;
  team.numUplinks = 2;
  for (uint32_t i = 0; i < 2; ++i) snprintf(team.uplink[i], kTeamUplinkNameLen, "uplink%u", i + 1);
  ASSERT_EQ(GnrInitConnectionTeamInfo(conn_, &team), HXK_OK);
  std::vector<hxk_PortID> uplinks;
  for (const char* name : {"uplink1", "uplink2"}) {
    hxk::net::PortOptions up;
    up.name = name;
    up.uplink = true;
    up.backend = std::make_shared<hxk::net::MemPort>();
    uplinks.push_back(hxk::net::Switch::Get().ConnectPort(ps_, up));
    ASSERT_NE(uplinks.back(), HXK_PORT_INVALID);
  }
  Cluster();
  const hxk_PortID bfd = Info().bfdPortId;
  ASSERT_NE(bfd, 0u);
  for (hxk_PortID u : uplinks) {
    const std::vector<hxk::net::UplinkPortFilter> f = hxk::net::Switch::Get().UplinkPortFilters(u);
    ASSERT_EQ(f.size(), 1u) << u;
    EXPECT_EQ(f[0].port, bfd);
    EXPECT_EQ(f[0].type, HXK_UPLINK_PORT_FILTER_MAC);
    EXPECT_EQ(std::memcmp(f[0].mac.data(), kMeMac, 6), 0);
  }
  ASSERT_EQ(BridgeBFDConnectionInfoDelete(sw_.c_str()), HXK_OK);
  for (hxk_PortID u : uplinks) EXPECT_TRUE(hxk::net::Switch::Get().UplinkPortFilters(u).empty()) << u;
}

// What the BFD module sends for a session leaves the BFD port in the HA
// frame, on the session's VLAN, to the peer's HA MAC.
TEST_F(BridgeHaTest, BfdControlPacketsLeaveInTheHaFrame) {
  Cluster();
  Endpoint("bl10", kVlan1, 1);
  ASSERT_NE(Session(kVlan1), nullptr);
  std::vector<Bytes> out;
  for (int i = 0; i < 40 && out.size() < 2; ++i) {
    host().advance(std::chrono::milliseconds(100));
    host().drainEvents();
    for (auto& f : vm_[0]->Take())
      if (f.size() >= 14 && Get16(f, 12) == 0x8922) out.push_back(f);
  }
  ASSERT_GE(out.size(), 2u);
  const Bytes& f = out[0];
  ASSERT_EQ(f.size(), 110u);
  EXPECT_EQ(std::memcmp(&f[0], kPeerMac, 6), 0);
  EXPECT_EQ(std::memcmp(&f[6], kMeMac, 6), 0);
  EXPECT_EQ(Get16(f, 14), 1);
  EXPECT_EQ(Get16(f, 16), 69);
  EXPECT_EQ(Get16(f, 18), 2);
  EXPECT_EQ(Get16(f, 20), 13);
  EXPECT_EQ(f[22], 1);
  EXPECT_EQ(Get32(f, 23), 0u) << "no sequence without debug";
  EXPECT_EQ(Get16(f, 31), 3);
  EXPECT_EQ(Get16(f, 33), 44);
  EXPECT_EQ(std::memcmp(&f[35], kClusterUuid, 16), 0);
  EXPECT_EQ(f[51 + 15], 1) << "this node's UUID";
  // Consecutive frames carry consecutive labels.
  const uint32_t w0 = Get32(f, 67), w1 = Get32(out[1], 67);
  EXPECT_EQ((w1 >> 27), ((w0 >> 27) + 1) % 16);
  if ((w0 >> 27) == 0) {
    EXPECT_EQ(w0 & 0x7ffffff, 101u);
  }
  EXPECT_EQ(Get16(f, 75), 4);
  EXPECT_EQ(Get16(f, 77), 8);
  EXPECT_EQ(f[79], 5) << "the control-plane address, last octet first";
  EXPECT_EQ(f[82], 10);
  EXPECT_EQ(f[86] >> 5, 1) << "the BFD packet behind it";
  EXPECT_GE(Session(kVlan1)->tx.load(), 2u);
}

// Hostile and odd HA frames from a VM on the switch: each counted as its
// kind of fault, and only the sound ones reach the BFD module.
TEST_F(BridgeHaTest, HostileHaFramesAreCountedAndDropped) {
  Cluster();
  Endpoint("bl10", kVlan1, 1);
  BridgeBFDSession* s = Session(kVlan1);
  ASSERT_NE(s, nullptr);
  const uint32_t label15 = (15u << 27) | 4242;
  struct Case {
    const char* name;
    Bytes frame;
    bool accepted;
    uint32_t msgErr, verErr, foreign;
  };
  std::vector<Case> cases = {
      {"sound", PeerFrame(), true, 0, 0, 0},
      {"length 73", With<Bytes>([](Bytes& f) { f = PeerFrame(); Put16(f, 16, 73); }), false, 1, 0, 0},
      {"type 2", With<Bytes>([](Bytes& f) { f = PeerFrame(); Put16(f, 14, 2); }), false, 1, 0, 0},
      {"node TLV of 40", With<Bytes>([](Bytes& f) { f = PeerFrame(); Put16(f, 33, 40); }), false, 0, 1, 0},
      {"sequence version 2", With<Bytes>([](Bytes& f) { f = PeerFrame(); f[22] = 2; }), true, 0, 1, 0},
      {"foreign cluster", With<Bytes>([](Bytes& f) { f = PeerFrame(); f[35] = 0x99; }), true, 0, 0, 1},
      // A TLV this host does not know, stepped over by its length: the
      // node TLV behind it still delivers its label.
      {"unknown TLV skipped", With<Bytes>([&](Bytes& f) {
         f = PeerFrame();
         Bytes m(f.begin() + 14, f.begin() + 86);
         Bytes n(72, 0);
         Put16(n, 0, 1);
         Put16(n, 2, 4 + 8 + 44);
         Put16(n, 4, 9);
         Put16(n, 6, 8);
         std::memcpy(&n[12], &m[17], 44);
         Put32(n, 12 + 36, label15);
         std::copy(n.begin(), n.end(), f.begin() + 14);
       }), true, 1, 0, 0},
      {"node TLV past the length", With<Bytes>([](Bytes& f) { f = PeerFrame(); Put16(f, 16, 40); }), false, 1, 0, 0},
      {"unknown TLV of length 2", With<Bytes>([](Bytes& f) { f = PeerFrame(); Put16(f, 18, 9); Put16(f, 20, 2); }), true, 1, 0, 0},
      {"short frame", With<Bytes>([](Bytes& f) { f = PeerFrame(); f.resize(100); }), false, 1, 0, 0},
      {"another EtherType", With<Bytes>([](Bytes& f) { f = PeerFrame(); Put16(f, 12, 0x88b5); }), false, 0, 0, 0},
      {"another source", With<Bytes>([](Bytes& f) { f = PeerFrame(); f[11] = 7; }), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const uint64_t rx = s->rx.load();
    const uint32_t msgErr = Info().haMsgErrors, verErr = Info().haVersionErrors, foreign = Info().foreignClusterErrors;
    FromPeer(c.frame);
    EXPECT_EQ(s->rx.load() - rx, c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(Info().haMsgErrors - msgErr, c.msgErr) << c.name;
    EXPECT_EQ(Info().haVersionErrors - verErr, c.verErr) << c.name;
    EXPECT_EQ(Info().foreignClusterErrors - foreign, c.foreign) << c.name;
  }
  EXPECT_EQ(BridgeDropPeerVTEPLabel(4242), 1) << "the label behind the unknown TLV";
  EXPECT_EQ(Info().remoteCpAddr, inet_addr("10.0.0.9"));
  EXPECT_EQ(std::string(Info().lastForeignCluster, 8), "99111111");
}

// The decision on the manual clock, one row per case: the
// aggregate from the sessions' states, and each Default instance's HA state
// and forwarding from it, with the wait before Active.
TEST_F(BridgeHaTest, HaDecisionTable) {
  Cluster();
  Endpoint("bl10", kVlan1, 1);
  Endpoint("bl20", kVlan2, 1);
  BridgeCluster* c = TheCluster();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->sessionCount, 2u);
  BridgeInstance* br1 = Inst("br1");
  BridgeInstance* br2 = Inst("br2");
  for (BridgeInstance* b : {br1, br2}) b->adminHaState = kHaDefault;
  // This node's MAC is the higher: an even name hash makes it the one.
  auto mine = [](const BridgeInstance* b) {
    char name[kBridgeNameLen] = {};
    std::memcpy(name, b->name, kBridgeNameLen);
    return (hxk_HashBytes(name, kBridgeNameLen) & 1) == 0;
  };
  const uint32_t up = BFD_STATE_UP, down = BFD_STATE_DOWN;
  struct Row {
    const char* name;
    std::vector<uint32_t> states;
    uint32_t agg;
    int waitSec;  // the clock moved after the change
    bool forcedLine;
    bool activeKept;  // an Active instance the tie-break picks again forwards on
  };
  const std::vector<Row> rows = {
      {"none up: Down", {down, down}, kAggDown, 0, true, false},
      {"Down waits, then Active", {}, kAggDown, 2, false, false},
      {"Down to Up is forced", {up, up}, kAggUp, 0, true, false},
      {"Up to Degraded is not", {up, down}, kAggDegraded, 0, false, false},
      {"tie-break settles after the wait", {}, kAggDegraded, 2, false, false},
      {"Degraded to Up keeps the Active forwarding", {up, up}, kAggUp, 0, false, true},
  };
  for (const Row& r : rows) {
    const size_t forcedBefore = LogCount("Start RARP flood timer");
    if (!r.states.empty()) States(r.states);
    Seconds(r.waitSec);
    EXPECT_EQ(c->aggState, r.agg) << r.name;
    EXPECT_EQ(LogCount("Start RARP flood timer") - forcedBefore, r.forcedLine ? 1u : 0u) << r.name;
    for (BridgeInstance* b : {br1, br2}) {
      uint32_t want;
      if (r.agg == kAggDown)
        want = r.waitSec > 0 ? kHaActive : kHaWaitActive;
      else
        want = mine(b) ? (r.waitSec > 0 ? kHaActive : kHaWaitActive) : kHaStandby;
      // Up to Degraded leaves each instance where the tie-break put it.
      if (r.agg == kAggDegraded && r.waitSec == 0 && mine(b)) want = b->haState;
      if (r.activeKept && mine(b)) want = kHaActive;
      EXPECT_EQ(b->haState, want) << r.name << " " << b->name;
      EXPECT_EQ(b->enabled, want == kHaActive ? 1 : 0) << r.name << " " << b->name;
    }
    EXPECT_EQ(BridgeIsDropPeerVTEPLabelEnable(), r.agg == kAggDown ? 1 : 0) << r.name;
  }
  // The administrative state overrides, and BFD no longer moves it.
  ASSERT_EQ(BridgeSetInstanceAdminHAState(br1, kHaActive), HXK_OK);
  EXPECT_EQ(br1->haState, kHaActive);
  EXPECT_EQ(br1->enabled, 1);
  States({down, down});
  EXPECT_EQ(br1->haState, kHaActive);
  ASSERT_EQ(BridgeSetInstanceAdminHAState(br1, kHaStandby), HXK_OK);
  EXPECT_EQ(br1->haState, kHaStandby);
  EXPECT_EQ(br1->enabled, 0);
  // Back to Default: the instance's cluster is assessed again (Down).
  ASSERT_EQ(BridgeSetInstanceAdminHAState(br1, kHaDefault), HXK_OK);
  EXPECT_EQ(br1->haState, kHaWaitActive);
  Seconds(2);
  EXPECT_EQ(br1->haState, kHaActive);
}

// A cluster whose endpoints run no BFD has no sessions: Down, and after the
// hold timer and the wait its instance forwards.
TEST_F(BridgeHaTest, NoSessionsHoldThenDownThenActive) {
  Cluster();
  Endpoint("bl10", kVlan1, 0);
  BridgeCluster* c = TheCluster();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sessionCount, 0u);
  BridgeInstance* br1 = Inst("br1");
  br1->adminHaState = kHaDefault;
  EXPECT_NE(c->holdTimer, nullptr);
  Seconds(2);
  EXPECT_EQ(c->aggState, kAggInit) << "the hold timer has not fired";
  Seconds(1);
  EXPECT_EQ(c->aggState, kAggDown);
  EXPECT_EQ(br1->haState, kHaWaitActive);
  Seconds(2);
  EXPECT_EQ(br1->haState, kHaActive);
  EXPECT_EQ(br1->enabled, 1);
  // The move into Down started the RARP flood timer; it goes once fired.
  EXPECT_NE(c->rarpTimer, nullptr);
  Seconds(120);
  EXPECT_EQ(c->rarpTimer, nullptr);
}

// However an endpoint's bridge LIF goes, its endpoint and sessions go with
// it and the cluster is assessed again: Up becomes Down. One row per road:
// command 57, the clean-up of a bridge left with one network, the flush.
TEST_F(BridgeHaTest, AnEndpointLifThatGoesReassessesItsCluster) {
  Cluster();
  struct Row {
    const char* name;
    std::function<void()> go;
  };
  const std::vector<Row> rows = {
      {"command 57",
       [&] { EXPECT_EQ(Command(57, Request("br1").Text(kReqLifSwitchId, sw_).Text(kReqLifName, "bl10")).status, HXK_OK); }},
      {"clean-up of a bridge left with one network",
       [&] {
         ASSERT_EQ(Command(56, BridgeLif("br1", "bl30", 30)).status, HXK_OK);
         Request del("");
         del.Text(128, "br1").Text(192, "bl30").Text(256, "ep-bl30");
         EXPECT_EQ(Command(45, del).status, HXK_OK);
         EXPECT_EQ(Inst("br1"), nullptr);
       }},
      {"endpoint flush",
       [&] {
         ASSERT_EQ(Command(46, {}).status, HXK_OK);
         ASSERT_EQ(Command(47, {}).status, HXK_OK);
         EXPECT_EQ(Inst("br1"), nullptr);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (Inst("br1") == nullptr) {
      ASSERT_EQ(Command(52, Request("br1").U32(64, 7)).status, HXK_OK);
    }
    if (Inst("br1")->networkCount == 0) {
      ASSERT_EQ(Command(56, BridgeLif("br1", "bl10", kVlan1)).status, HXK_OK);
    }
    Endpoint("bl10", kVlan1, 1);
    BridgeCluster* c = TheCluster();
    ASSERT_NE(c, nullptr);
    Seconds(3);
    States({BFD_STATE_UP});
    ASSERT_EQ(c->aggState, kAggUp);
    ASSERT_EQ(c->endpointCount, 1u);
    r.go();
    EXPECT_EQ(c->endpointCount, 0u);
    EXPECT_EQ(c->sessionCount, 0u);
    EXPECT_EQ(Session(kVlan1), nullptr);
    EXPECT_EQ(c->aggState, kAggDown);
    // Let this row's timers run out before the next row starts.
    Seconds(3);
  }
}

// The sessions go while HA frames are parsed, by the peer node's delete or
// by the whole cluster going (nodes, the endpoint's LIF, the cluster); the
// parse holds gnrConnectionLock, which each delete waits for.
TEST_F(BridgeHaTest, SessionsGoWhileFramesArrive) {
  struct Row {
    const char* what;
    std::function<void()> remove;
    bool clusterGone;
  };
  const Row rows[] = {
      {"the whole cluster",
       [&] {
         EXPECT_EQ(BridgeDeleteClusterNode(Id(kPeer).c_str(), Id(kCluster).c_str()), HXK_OK);
         EXPECT_EQ(BridgeDeleteClusterNode(Id(kMe).c_str(), Id(kCluster).c_str()), HXK_OK);
         EXPECT_EQ(Command(57, Request("br1").Text(kReqLifSwitchId, sw_).Text(kReqLifName, "bl10")).status, HXK_OK);
         EXPECT_EQ(BridgeDeleteCluster(Id(kCluster).c_str()), HXK_OK);
       },
       true},
      {"the peer node",
       [&] { EXPECT_EQ(BridgeDeleteClusterNode(Id(kPeer).c_str(), Id(kCluster).c_str()), HXK_OK); }, false},
  };
  bool plumb = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (Inst("br1")->networkCount == 0) {
      ASSERT_EQ(Command(56, BridgeLif("br1", "bl10", kVlan1)).status, HXK_OK);
    }
    Cluster(plumb);
    plumb = false;
    Endpoint("bl10", kVlan1, 1);
    ASSERT_NE(Session(kVlan1), nullptr);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      hxk::Host::Scope scope(host());
      const Bytes f = PeerFrame();
      while (!stop.load()) {
        hxk_Pkt* p = nullptr;
        if (hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p) != HXK_OK) continue;
        std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
        hxk_PktList list;
        hxk_PktListInit(&list);
        hxk_PktListAppendPkt(&list, p);
        hxk_PortInput(vmPort_[0], &list);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    row.remove();
    EXPECT_EQ(Session(kVlan1), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    peer.join();
    EXPECT_EQ(bridgeBFDSessionCount.load(), 0u);
    EXPECT_EQ(TheCluster() == nullptr, row.clusterGone);
  }
}

// The device's road: an endpoint naming the cluster joins it with BFD on
// its VLAN, the session is listed, the BFD port is plumbed and unplumbed by
// command, and the endpoint's delete takes its session.
TEST_F(BridgeHaTest, EndpointCommandsJoinTheClusterAndListTheSession) {
  Cluster(false);
  auto be = [](uint8_t ha) {
    Request r("");
    r.Text(128, "be1").Text(192, "v30").Text(256, "ep-v30").U32(356, 6000).Text(530, kCluster);
    const uint16_t vlan = 30;
    std::memcpy(r.bytes.data() + 528, &vlan, 2);
    r.bytes[595] = ha;
    return r;
  };
  ASSERT_EQ(Command(44, be(1)).status, HXK_OK);
  BridgeCluster* c = TheCluster();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->endpointCount, 1u);
  ASSERT_NE(Session(30), nullptr);
  const DevReply list = Command(95, Request(kCluster), 2 * 39);
  ASSERT_EQ(list.status, HXK_OK);
  ASSERT_EQ(list.produced, 39u);
  EXPECT_EQ(list.out[0] | list.out[1] << 8, 30);
  EXPECT_EQ(std::memcmp(&list.out[2], kMeMac, 6), 0);
  EXPECT_EQ(std::memcmp(&list.out[8], kPeerMac, 6), 0);
  EXPECT_EQ(list.out[18], 1) << "found in the session hash";
  EXPECT_EQ(list.out[19] | list.out[20] << 8, 1000) << "the default probe interval";

  Request plumb("");
  plumb.Text(64, sw_).Text(128, "bfd-7").Text(144, "02:00:00:00:00:01");
  EXPECT_EQ(Command(96, plumb).status, HXK_OK);
  EXPECT_NE(Info().bfdPortId, 0u);
  EXPECT_EQ(Command(96, Request("").Text(64, sw_).Text(128, "bfd-7").Text(144, "02:00:00:00:00:09")).status, HXK_OK)
      << "the switch has its port already";
  EXPECT_EQ(Command(97, Request("").Text(64, sw_)).status, HXK_OK);
  EXPECT_EQ(Info().bfdPortId, 0u);
  EXPECT_EQ(Command(97, Request("").Text(64, sw_)).status, HXK_NOT_FOUND);
  EXPECT_EQ(Command(96, Request("").Text(64, sw_).Text(128, "bfd-7").Text(144, "not a mac")).status, HXK_BAD_PARAM);

  ASSERT_EQ(Command(45, be(1)).status, HXK_OK);
  EXPECT_EQ(c->endpointCount, 0u);
  EXPECT_EQ(Session(30), nullptr);
  EXPECT_EQ(c->sessionCount, 0u);
}

// An endpoint sent again: as it was, nothing changes; on another VLAN its
// session moves there; with BFD off its session goes, and comes back with
// BFD on. The endpoint stays one.
TEST_F(BridgeHaTest, AnEndpointSentAgainUpdatesItsSessions) {
  Cluster(false);
  auto be = [](uint16_t vlan, uint8_t ha) {
    Request r("");
    r.Text(128, "be1").Text(192, "v30").Text(256, "ep-v30").U32(356, 6000).Text(530, kCluster);
    std::memcpy(r.bytes.data() + 528, &vlan, 2);
    r.bytes[595] = ha;
    return r;
  };
  ASSERT_EQ(Command(44, be(30, 1)).status, HXK_OK);
  BridgeCluster* c = TheCluster();
  ASSERT_NE(c, nullptr);
  struct Row {
    const char* name;
    uint16_t vlan;
    uint8_t ha;
    HXK_ReturnStatus status;
    std::vector<uint16_t> sessions;  // the VLANs with a session
  } const rows[] = {
      {"as it was", 30, 1, HXK_EXISTS, {30}},
      {"another VLAN", 31, 1, HXK_OK, {31}},
      {"BFD off", 31, 0, HXK_EXISTS, {}},
      {"BFD on again", 31, 1, HXK_EXISTS, {31}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Command(44, be(r.vlan, r.ha)).status, r.status) << r.name;
    EXPECT_EQ(c->endpointCount, 1u) << r.name;
    EXPECT_EQ(c->sessionCount, r.sessions.size()) << r.name;
    for (uint16_t v : {30, 31}) {
      const bool want = std::find(r.sessions.begin(), r.sessions.end(), v) != r.sessions.end();
      EXPECT_EQ(Session(v) != nullptr, want) << r.name << " VLAN " << v;
    }
  }
  ASSERT_EQ(Command(45, be(31, 1)).status, HXK_OK);
  EXPECT_EQ(c->sessionCount, 0u);
}

template <typename T>
T At(const DevReply& r, size_t at) {
  T v;
  std::memcpy(&v, r.out.data() + at, sizeof v);
  return v;
}
std::string TextAt(const DevReply& r, size_t at, size_t width = 64) {
  const char* p = reinterpret_cast<const char*>(r.out.data() + at);
  return std::string(p, strnlen(p, width));
}

// Command 50 tells one bridge LIF's endpoint and the HA state its instance
// is driven to; a LIF without an endpoint reads HA off.
TEST_F(BridgeHaTest, EndpointStatusFollowsTheInstanceHaState) {
  Cluster(false);
  Endpoint("bl10", kVlan1, 1);
  for (const char* name : {"bl10", "bl20"}) InLifTable(name);
  const Request bl10 = Request("").Text(192, "bl10");
  for (uint32_t state : {kHaActive, kHaStandby}) {
    ASSERT_EQ(Command(117, Request("br1").U32(64, state)).status, HXK_OK);
    const DevReply r = Command(50, bl10, 229);
    ASSERT_EQ(r.status, HXK_OK);
    ASSERT_EQ(r.produced, 229u);
    EXPECT_EQ(TextAt(r, 0), "bl10");
    EXPECT_EQ(TextAt(r, 64), "bl10") << "the endpoint's name";
    EXPECT_EQ(r.out[128], 1);
    EXPECT_EQ(At<uint32_t>(r, 129), state);
  }
  struct Row {
    const char* name;
    const char* lif;
    uint32_t outLen;
    HXK_ReturnStatus status;
  } const rows[] = {
      {"short buffer", "bl10", 228, HXK_LIMIT_EXCEEDED},
      {"unknown LIF", "nope", 229, HXK_NOT_FOUND},
      {"no endpoint", "bl20", 229, HXK_OK},
  };
  for (const Row& row : rows) {
    const DevReply r = Command(50, Request("").Text(192, row.lif), row.outLen);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.produced, row.status == HXK_OK ? 229u : 0u) << row.name;
  }
  const DevReply none = Command(50, Request("").Text(192, "bl20"), 229);
  EXPECT_EQ(TextAt(none, 64), "");
  EXPECT_EQ(none.out[128], 0);
}

// Commands 51 and 94 give one record per bridge LIF, those of one cluster
// with a filter; a record that does not fit fails the whole answer.
TEST_F(BridgeHaTest, EndpointsAreListedPerCluster) {
  const std::string kOther = "99999999-2222-3333-4444-555555555555";
  Cluster(false);
  Endpoint("bl10", kVlan1, 1);
  Endpoint("bl20", kVlan2, 0, kOther);
  // LIFs of command 56 are not in the lists; the endpoints command 44 makes
  // are, as these two are put in the LIF table here.
  EXPECT_EQ(Command(51, Request(""), 4 * 235).produced, 0u);
  for (const char* name : {"bl10", "bl20"}) InLifTable(name);
  ASSERT_EQ(Command(117, Request("br1").U32(64, kHaActive)).status, HXK_OK);
  Seconds(5);
  ASSERT_EQ(Command(117, Request("br1").U32(64, kHaStandby)).status, HXK_OK);
  struct Row {
    std::string filter;
    std::vector<std::string> lifs;  // sorted
  } const rows[] = {
      {"", {"bl10", "bl20"}},
      {kCluster, {"bl10"}},
      {kOther, {"bl20"}},
      {"00000000-0000-0000-0000-000000000000", {}},
  };
  for (uint32_t cmd : {51u, 94u}) {
    for (const Row& row : rows) {
      const DevReply r = Command(cmd, Request(row.filter), 4 * 235);
      ASSERT_EQ(r.status, HXK_OK) << cmd << " " << row.filter;
      ASSERT_EQ(r.produced, row.lifs.size() * 235) << cmd << " " << row.filter;
      std::vector<std::string> got;
      for (size_t at = 0; at < r.produced; at += 235) got.push_back(TextAt(r, at));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, row.lifs) << cmd << " " << row.filter;
    }
  }
  const DevReply one = Command(94, Request(kCluster), 235);
  ASSERT_EQ(one.status, HXK_OK);
  EXPECT_EQ(TextAt(one, 64), "bl10");
  EXPECT_EQ(At<uint16_t>(one, 128), kVlan1);
  EXPECT_EQ(one.out[130], 1);
  EXPECT_EQ(At<uint32_t>(one, 131), kHaStandby);
  EXPECT_EQ(At<uint32_t>(one, 135), kHaStandby) << "the admin state";
  // Newest first: Standby, then the Active five seconds before it.
  EXPECT_EQ(At<uint32_t>(one, 139 + 8), kHaStandby);
  EXPECT_EQ(At<uint32_t>(one, 151 + 8), kHaActive);
  EXPECT_EQ(At<uint64_t>(one, 139) - At<uint64_t>(one, 151), 5u);

  const DevReply full = Command(51, Request(""), 235);
  EXPECT_EQ(full.status, HXK_NOT_FOUND) << "the second record does not fit";
  EXPECT_EQ(full.produced, 0u);
}

// The peer's end of the session is a BFD session of its own behind vm1:
// what it sends crosses the switch into the BFD port, what the bridge
// sends comes out at vm1 and is handed to it. Both come up, and the
// cluster's aggregate with them.
struct PeerEnd {
  hxk_PortID port = 0;
};

hxk_PortID PeerTx(hxk_Pkt* pkt, uint64_t ud) {
  auto* e = reinterpret_cast<PeerEnd*>(ud);
  const Bytes hdr = PeerFrame();
  std::memcpy(hxk_PktFrameMappedPointerGet(pkt), hdr.data(), 86);
  return e->port;
}

HXK_ReturnStatus PeerStatus(uint32_t, uint32_t, uint64_t) { return HXK_OK; }

TEST_F(BridgeHaTest, SessionsComeUpWithARealPeerAcrossTheSwitch) {
  Cluster();
  Endpoint("bl10", kVlan1, 1);
  BridgeBFDSession* s = Session(kVlan1);
  ASSERT_NE(s, nullptr);
  uint32_t owner = 0;
  for (auto& m : host().modules())
    if (m.name == "oznt-core") owner = m.id;
  PeerEnd end{vmPort_[0]};
  uint8_t key[16];
  BridgeCopyBFDSessionKey(key, kVlan1, kPeerMac, kMeMac);
  BFD_SessionConfig cfg{};
  cfg.owner = owner;
  std::snprintf(cfg.name, sizeof cfg.name, "peer");
  cfg.encapLen = 86;
  cfg.userData = reinterpret_cast<uint64_t>(&end);
  std::memcpy(&cfg.local, key, 8);
  std::memcpy(&cfg.remote, key + 8, 8);
  cfg.tx = PeerTx;
  cfg.status = PeerStatus;
  cfg.rxInterval = 1000;
  cfg.multiplier = 3;
  BFD_Session* peer = nullptr;
  BFD_GlobalWriteLock();
  ASSERT_EQ(BFD_CreateSession(&cfg, &peer), HXK_OK);
  BFD_GlobalWriteUnlock();
  BFD_SessionStatus st{};
  for (int i = 0; i < 300 && !(s->state.load() == BFD_STATE_UP && st.state == BFD_STATE_UP); ++i) {
    host().advance(std::chrono::milliseconds(100));
    host().drainEvents();
    for (auto& f : vm_[0]->Take()) {
      if (f.size() != 110 || Get16(f, 12) != 0x8922) continue;
      hxk_Pkt* p = nullptr;
      ASSERT_EQ(hxk_PktAlloc(110, &p), HXK_OK);
      std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
      hxk_PktList list;
      hxk_PktListInit(&list);
      hxk_PktListAppendPkt(&list, p);
      BFD_ReceivePacket(&list, 86, cfg.local, cfg.remote, nullptr, 0, owner);
      hxk_PktListReleaseAllPkts(&list);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    BFD_GetSessionStatus(peer, &st);
  }
  EXPECT_EQ(st.state, static_cast<uint32_t>(BFD_STATE_UP)) << "the peer heard the bridge";
  EXPECT_EQ(s->state.load(), static_cast<uint32_t>(BFD_STATE_UP)) << "the bridge heard the peer";
  EXPECT_GT(s->rx.load(), 0u);
  // The state change reassessed the cluster.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return TheCluster()->aggState == kAggUp; }, std::chrono::seconds(5),
                                       std::chrono::milliseconds(1)));
  EXPECT_EQ(BridgeIsDropPeerVTEPLabelEnable(), 0);
  BFD_GlobalWriteLock();
  EXPECT_EQ(BFD_DeleteSession(peer), HXK_OK);
  BFD_GlobalWriteUnlock();
}

}  // namespace
}  // namespace gnrbtest
