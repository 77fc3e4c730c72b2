// Tunnel BFD of a host: sessions the agent asks for between the hxknic
// 10.9.0.1 and remote VTEPs, their control packets out in Geneve, a remote's answers in Geneve through the
// uplink bringing them up and its silence taking them down, the switch's BFD configuration from the channel and
// the device, and sessions the agent forgets across a re-open.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnl2_agent.h"
#include "gnl2_fixture.h"
#include "gnl2_vs0_fixture.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "hxkuser/hxku.h"
#include "ozn_gnl2_dev.h"
#include "platform/hxktest/frames.h"

namespace gnl2test {
namespace {

using namespace std::chrono_literals;
using Mac = std::array<uint8_t, 6>;
constexpr Mac kVmkMac = {0x02, 0, 0, 0, 0x0a, 0x01};
constexpr Mac kVtepMac = {0x02, 0, 0, 0, 0x0b, 0x01};
const std::string kNoDomain(32, '0');
constexpr uint8_t kDown = 0x40, kInit = 0x80, kUp = 0xc0;

uint32_t U32(const Bytes& r, size_t off) {
  uint32_t v;
  std::memcpy(&v, r.data() + off, 4);
  return v;
}
uint16_t U16(const Bytes& r, size_t off) {
  uint16_t v;
  std::memcpy(&v, r.data() + off, 2);
  return v;
}
uint32_t Ip(const char* s) { return inet_addr(s); }

// One request entry: local, remote, VNI, no routing domain.
std::string Entry(const std::string& remoteHex, uint32_t vni = 5001) {
  char v[16];
  std::snprintf(v, sizeof v, "%08x", vni);
  return "0a090001 " + remoteHex + " " + v + " " + kNoDomain;
}
// A 59-byte BFD configuration body for switch `id`.
Bytes CfgBody(const std::string& id, uint8_t flags, uint8_t enable, uint8_t latency, uint32_t interval = 0,
              uint32_t mult = 0) {
  Bytes b(59, 0);
  std::memcpy(b.data(), id.data(), id.size());
  b[48] = flags;
  b[49] = enable;
  b[50] = latency;
  uint32_t i = htonl(interval), m = htonl(mult);
  std::memcpy(b.data() + 51, &i, 4);
  std::memcpy(b.data() + 55, &m, 4);
  return b;
}

class Gnl2BfdTest : public Gnl2Vs0Test {
 protected:
  Gnl2BfdTest() : Gnl2Vs0Test("gnl2bfd") {}

  void SetUp() override {
    Gnl2Vs0Test::SetUp();
    if (!Started()) return;
    uplink_ = Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
    vm1_ = Connect("vm1", {0x02, 0, 0, 0, 0x10, 0x01});
    ASSERT_NO_FATAL_FAILURE(TellUplink("uplink0"));
    if (beforeOverlay_) beforeOverlay_();
    ASSERT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
    Bytes join = agent_.NextOf(GNL2_MSG_INSTANCE_CHANGE);
    ASSERT_EQ(join.size(), 9u);
    inst_ = ToHex(Bytes(join.begin() + 4, join.begin() + 8));
    ASSERT_TRUE(ns_->Ip({"link", "add", "vmk0", "type", "veth", "peer", "name", "vmk0p"}));
    ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.0.1/24", "dev", "vmk0"}));
    ASSERT_TRUE(ns_->Ip({"link", "set", "vmk0", "up"}));
    vmk_ = Connect("vmk0", kVmkMac, false, true);
    const uint8_t vlan[8] = {};
    ASSERT_EQ(hxk_GNSPortDataSet(vmk_, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY), HXK_OK);
    ASSERT_EQ(PortProp(vmk_, "com.talvor.ozn.vxlan.hxknic", 1), HXK_OK);
    ASSERT_TRUE(WaitLog("NETMASK[ffffff00] of VXLAN hxknic[vmk0] on GNS[vs0] updated"));
    ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 5001), HXK_OK);
    // VTEPs 10.9.0.2 and 10.9.0.3 of VNI 5001, in the hxknic's segment.
    Update(GNL2_TLV_VTEP_MEMBERS, "ffffffff 00001389 0000 0a090002 00000007 0a090000 020000000b01 02"
                                  " 0a090003 00000008 0a090000 020000000b02 02");
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.3 added"));
    dev_ = hxku_open("/dev/" GNL2_DEV_NAME, 0);
    ASSERT_GE(dev_, 0);
    Bytes q(GNL2_IOCTL_IN_MAX, 0), all;
    ASSERT_EQ(Ioctl(GNL2_IOC_GET_SWITCHES, q, 4096, &all), 0u);
    sw_ = reinterpret_cast<const char*>(all.data() + 64);
    Take(uplink_);
  }

  void TearDown() override {
    if (ns_ == nullptr) return;
    if (dev_ >= 0) hxku_close(dev_);
    agent_.Close();
    hxk_GNSPortDataClear(vmk_, "com.talvor.ozn.vxlan.hxknic");
    PortProp(vm1_, "com.talvor.net.vxlan.id", 0);
    LeaveHost();
  }


  void Update(uint16_t tlv, const std::string& hex) {
    ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(tlv, Hex(hex)))));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }
  // BFD session requests: deletions first, then additions.
  void Sessions(const std::vector<std::string>& del, const std::vector<std::string>& add) {
    char n[8];
    std::snprintf(n, sizeof n, "%04zx", del.size());
    std::string hex = inst_ + " " + n;
    for (const auto& e : del) hex += " " + e;
    for (const auto& e : add) hex += " " + e;
    Update(GNL2_TLV_BFD_SESSIONS, hex);
  }
  void Configure(const Bytes& body) {
    ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_CONFIGURE, Tlv(GNL2_CFG_BFD, body))));
    agent_.AskOutOfSync();
  }

  uint32_t Ioctl(uint32_t cmd, const Bytes& in, uint32_t outLen, Bytes* out) {
    out->assign(outLen, 0);
    GnrIoctlData d{uint32_t(in.size()), reinterpret_cast<uint64_t>(in.data()), outLen,
                   reinterpret_cast<uint64_t>(out->data())};
    if (hxku_ioctl(dev_, cmd, &d) < 0) return hxku_last_status();
    out->resize(d.dataOutLen);
    return 0;
  }
  Bytes Query() const {
    Bytes q(GNL2_IOCTL_IN_MAX, 0);
    std::memcpy(q.data() + GNL2_Q_SWITCH_NAME, sw_.data(), sw_.size());
    return q;
  }
  // The session records of the switch, by remote address.
  std::map<uint32_t, Bytes> Table(uint32_t cmd = GNL2_IOC_GET_BFD_TABLE) {
    Bytes out;
    EXPECT_EQ(Ioctl(cmd, Query(), 4 + 6144 * GNL2_BFD_SESSION_REC_LEN, &out), 0u);
    std::map<uint32_t, Bytes> got;
    for (uint32_t i = 0; out.size() >= 4 && i < U32(out, 0); ++i) {
      Bytes r(out.begin() + 4 + i * GNL2_BFD_SESSION_REC_LEN, out.begin() + 4 + (i + 1) * GNL2_BFD_SESSION_REC_LEN);
      got[U32(r, 4)] = r;
    }
    return got;
  }
  // The BFD up counts of VNI 5001's VTEPs, in list order.
  std::vector<uint32_t> UpCounts() {
    Bytes q = Query(), out;
    uint32_t vni = 5001;
    std::memcpy(q.data() + GNL2_Q_NETWORK_ID, &vni, 4);
    EXPECT_EQ(Ioctl(GNL2_IOC_GET_VTEP_TABLE, q, 79876, &out), 0u);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; out.size() >= 4 && i < U32(out, 0); ++i) got.push_back(U32(out, 4 + i * GNL2_VTEP_REC_LEN + 19));
    return got;
  }
  Bytes Detail(const char* remote) {
    Bytes q = Query(), d;
    uint32_t lip = Ip("10.9.0.1"), rip = Ip(remote);
    std::memcpy(q.data() + GNL2_Q_BFD_LOCAL_IP, &lip, 4);
    std::memcpy(q.data() + GNL2_Q_BFD_REMOTE_IP, &rip, 4);
    EXPECT_EQ(Ioctl(GNL2_IOC_GET_BFD_SESSION, q, GNL2_BFD_SESSION_DETAIL_LEN, &d), 0u);
    return d;
  }
  uint32_t SetCfg(uint8_t op, uint32_t interval = 0, uint32_t mult = 0) {
    Bytes r(GNL2_BFD_CFG_REC_LEN, 0), out;
    r[0] = op;
    std::memcpy(r.data() + 1, &interval, 4);
    std::memcpy(r.data() + 9, &mult, 4);
    std::memcpy(r.data() + 13, sw_.data(), sw_.size());
    return Ioctl(GNL2_IOC_SET_BFD_CFG, r, 0, &out);
  }

  // A remote VTEP's control packet to us in Geneve.
  Bytes Answer(const char* from, uint8_t state, uint32_t yourDisc) {
    Bytes bfd = {0x20, state, 3, 24, 0x22, 0x22, 0x22, 0x22, 0, 0, 0, 0, 0, 0x0f, 0x42, 0x40, 0, 0x0f, 0x42, 0x40,
                 0,    0,     0, 0};
    std::memcpy(bfd.data() + 8, &yourDisc, 4);
    hxk::testing::Ip4 src{};
    const uint32_t a = Ip(from);
    std::memcpy(src.data(), &a, 4);
    hxk::testing::Ip4Header innerH{kVtepMac, kVmkMac, -1, src, {10, 9, 0, 1}};
    Bytes inner = hxk::testing::UdpFrame(innerH, 49200, 3784, bfd);
    Bytes g = {0, 0x80, 0x65, 0x58, 0, 0, 0, 0};
    g.insert(g.end(), inner.begin(), inner.end());
    hxk::testing::Ip4Header outer{kVtepMac, kVmkMac, -1, src, {10, 9, 0, 1}};
    return hxk::testing::UdpFrame(outer, 50000, 6081, g);
  }
  // The discriminator (as on the wire) of the last control packet the
  // uplink carried in Geneve to `remote`; 0 if none.
  uint32_t SentDiscriminator(const char* remote) {
    uint32_t disc = 0;
    for (const Bytes& f : Take(uplink_)) {
      if (f.size() < 50 || U16(f, 12) != htons(0x0800) || f[23] != 17 || U16(f, 36) != htons(6081)) continue;
      const size_t inner = 50 + 4u * (f[42] & 0x3f);
      if (f.size() < inner + 42 + 24 || U32(f, inner + 30) != Ip(remote) || U16(f, inner + 36) != htons(3784)) continue;
      disc = U32(f, inner + 42 + 4);
    }
    return disc;
  }
  void Run(std::chrono::milliseconds span) {
    // What the BFD module sends from its timer is input deferred to the switch.
    for (auto t = 0ms; t < span; t += 100ms) {
      host().advance(100ms);
      hxk::net::Switch::Get().DrainDeferredInput();
    }
  }

  hxk_PortID uplink_ = 0, vm1_ = 0, vmk_ = 0;
  std::string inst_, sw_;
  int dev_ = -1;
  std::function<void()> beforeOverlay_;
};

// A session's control packet leaves on the uplink in Geneve with VNI 0,
// from the hxknic to the remote VTEP, naming the session's discriminator.
TEST_F(Gnl2BfdTest, ASessionsControlPacketLeavesOnTheUplinkInGeneve) {
  Sessions({}, {Entry("0a090002")});
  Run(2s);
  std::vector<Bytes> sent = Take(uplink_);
  ASSERT_FALSE(sent.empty());
  ozn::testing::TempDir dir("gnl2bfd");
  const std::string pcap = (dir.path() / "uplink.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, sent));
  ozn::testing::ProcessResult r = ozn::testing::RunProcess({"tshark", "-r", pcap, "-V", "-Y", "geneve && bfd"});
  ASSERT_TRUE(r.ok()) << r.Describe();
  char disc[48];
  std::snprintf(disc, sizeof disc, "My Discriminator: 0x%08x", U32(Detail("10.9.0.2"), 39));
  for (const char* want : {"Src: 10.9.0.1, Dst: 10.9.0.2", "Dst Port: 6081", "Virtual Network Identifier (VNI): 0x000000",
                           "Dst Port: 3784", "Session State: Down", "Your Discriminator: 0x00000000",
                           static_cast<const char*>(disc)})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out.substr(0, 6000);
}

TEST_F(Gnl2BfdTest, SessionsFollowTheAgentsSpans) {
  Sessions({}, {Entry("0a090002")});
  EXPECT_EQ(LogCount("Creating BFD session ( 10.9.0.1 -> 10.9.0.2 )"), 1u);
  auto t = Table();
  ASSERT_EQ(t.size(), 1u);
  const Bytes& r = t[Ip("10.9.0.2")];
  EXPECT_EQ(U32(r, 0), Ip("10.9.0.1"));
  EXPECT_EQ(U32(r, 16), 1000u);  // interval
  EXPECT_EQ(r[24], 0);           // BFD on
  EXPECT_EQ(U16(r, 26), 1);      // one L2 span
  EXPECT_EQ(U16(r, 28), 0);
  // The same span again changes nothing.
  Sessions({}, {Entry("0a090002")});
  EXPECT_EQ(LogCount("[switch:vs0] Dup Session Add"), 1u);
  EXPECT_EQ(U16(Table()[Ip("10.9.0.2")], 26), 1);
  // One session detail: the record, then its VNIs.
  Bytes d = Detail("10.9.0.2");
  ASSERT_EQ(d.size(), size_t(GNL2_BFD_SESSION_DETAIL_LEN));
  EXPECT_EQ(U32(d, 55), 5001u);
  EXPECT_EQ(d[38], 3);  // multiplier

  // Deleting its only span deletes it; a second delete finds nothing.
  Sessions({Entry("0a090002")}, {});
  EXPECT_TRUE(Table().empty());
  Sessions({Entry("0a090002")}, {});
  EXPECT_EQ(LogCount("Session not found."), 1u);
}

TEST_F(Gnl2BfdTest, TheRemotesAnswersBringItUpAndItsSilenceTakesItDown) {
  Sessions({}, {Entry("0a090002")});
  // Nothing heard yet: down.
  EXPECT_EQ(U16(Table()[Ip("10.9.0.2")], 8), kDown);
  // The remote answers init, naming the discriminator our packets carry: up.
  Run(1s);
  const uint32_t ours = SentDiscriminator("10.9.0.2");
  ASSERT_NE(ours, 0u);
  Input(uplink_, Answer("10.9.0.2", kInit, ours));
  ASSERT_TRUE(WaitLog("State change localIP: 10.9.0.1  -> remoteIP: 10.9.0.2, newState: 192"));
  // Held up by its answers; the BFD module's receive world is given the
  // time to take each one before the clock moves on, so none is late.
  for (int i = 0; i < 30; ++i) {
    Run(200ms);
    Input(uplink_, Answer("10.9.0.2", kUp, ours));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(U16(Table()[Ip("10.9.0.2")], 8), kUp);
  EXPECT_EQ(LogCount("newState: 64"), 0u);
  // ...and down when they stop.
  Run(4s);
  ASSERT_TRUE(WaitLog("State change localIP: 10.9.0.1  -> remoteIP: 10.9.0.2, newState: 64"));
  EXPECT_EQ(U16(Table()[Ip("10.9.0.2")], 8), kDown);
  // An answer from a VTEP we have no session with reaches none.
  Input(uplink_, Answer("10.9.0.3", kInit, ours));
  Run(1s);
  EXPECT_EQ(LogCount("newState: 192"), 1u);
}

TEST_F(Gnl2BfdTest, ConfigurationTurnsBfdOffAndOnAndRetimesSessions) {
  Sessions({}, {Entry("0a090002"), Entry("0a090003")});
  // Off from the channel, by switch ID: the sessions stay, without BFD.
  Configure(CfgBody("gns-vs0", 0x01, 0, 0));
  EXPECT_EQ(LogCount("Enter, cfg flags: 1, enable: 0, latency_enable: 0"), 1u);
  auto t = Table();
  ASSERT_EQ(t.size(), 2u);
  for (auto& [ip, r] : t) {
    EXPECT_EQ(r[24], 1);
    EXPECT_EQ(U16(r, 8), 0);
    EXPECT_EQ(U16(r, 12), 7);
  }
  // Every VTEP counts as reachable from every endpoint.
  EXPECT_EQ(UpCounts(), (std::vector<uint32_t>{128, 128}));
  // Off again changes nothing; on makes the BFD module's sessions again.
  Configure(CfgBody("gns-vs0", 0x01, 0, 0));
  Configure(CfgBody("gns-vs0", 0x01, 1, 0));
  for (auto& [ip, r] : Table()) {
    EXPECT_EQ(r[24], 0);
    EXPECT_EQ(U16(r, 12), 0);  // a diagnostic of a live session
  }
  // ...and only BFD makes VTEPs reachable again.
  EXPECT_EQ(UpCounts(), (std::vector<uint32_t>{0, 0}));

  // The device's settings: the interval within 300 to 60000 ms, the
  // multiplier, latency measurement.
  struct Case {
    uint8_t op;
    uint32_t interval, mult, want;
  } cases[] = {{3, 299, 0, HXK_BAD_PARAM}, {3, 60001, 0, HXK_BAD_PARAM}, {3, 60000, 0, 0}, {3, 300, 0, 0},
               {6, 0, 5, 0}};
  for (const Case& c : cases) EXPECT_EQ(SetCfg(c.op, c.interval, c.mult), c.want) << c.interval;
  for (auto& [ip, r] : Table()) EXPECT_EQ(U32(r, 16), 300u);
  EXPECT_TRUE(Table(GNL2_IOC_GET_BFD_TABLE_LATENCY).empty());
  EXPECT_EQ(SetCfg(4), 0u);
  EXPECT_EQ(Table(GNL2_IOC_GET_BFD_TABLE_LATENCY).size(), 2u);
  EXPECT_EQ(SetCfg(5), 0u);
  EXPECT_TRUE(Table(GNL2_IOC_GET_BFD_TABLE_LATENCY).empty());

  // The device clears the switch's sessions.
  Bytes out;
  EXPECT_EQ(Ioctl(GNL2_IOC_CLEAR_BFD_TABLE, Query(), 0, &out), 0u);
  EXPECT_TRUE(Table().empty());
}

class Gnl2BfdCacheTest : public Gnl2BfdTest {
 protected:
  void SetUp() override {
    // Bodies for the switch before its instance is made: the newer wins.
    beforeOverlay_ = [this] {
      Configure(CfgBody("gns-vs0", 0x01, 0, 0));
      Configure(CfgBody("gns-vs0", 0x04, 0, 1));
    };
    Gnl2BfdTest::SetUp();
  }
};

TEST_F(Gnl2BfdCacheTest, ABodyForASwitchWithoutInstanceIsAppliedWhenItComes) {
  EXPECT_EQ(LogCount("Enter, cfg flags: 4, enable: 0, latency_enable: 1"), 1u);
  EXPECT_EQ(LogCount("Enter, cfg flags: 1"), 0u);
  Sessions({}, {Entry("0a090002")});
  EXPECT_EQ(Table(GNL2_IOC_GET_BFD_TABLE_LATENCY).size(), 1u);
  EXPECT_EQ(Table()[Ip("10.9.0.2")][24], 0);
}

TEST_F(Gnl2BfdTest, SessionsTheAgentForgetsAcrossAReopenGoAfterSixtySeconds) {
  Sessions({}, {Entry("0a090002"), Entry("0a090003")});
  ASSERT_EQ(Table().size(), 2u);
  ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, 2)));
  agent_.NextOf(GNL2_MSG_SESSION_CTRL);
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  // Announced again: kept.
  Sessions({}, {Entry("0a090002")});
  Run(59s);
  EXPECT_EQ(Table().size(), 2u);
  Run(2s);
  EXPECT_EQ(LogCount("Timeout to delete BFD session (10.9.0.1  ->  10.9.0.3)"), 1u);
  auto t = Table();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.count(Ip("10.9.0.2")), 1u);
}

// The module holds at most 6,144 sessions: requests beyond are parked, and
// each session that goes makes room for one of them.
TEST_F(Gnl2BfdTest, RequestsBeyondTheLimitWaitForRoom) {
  constexpr uint32_t kLimit = 6144, kAsked = kLimit + 2;
  // Remote i sits at 10.9.{1 + i / 250}.{1 + i % 250}, off the hxknic's subnet.
  auto remoteHex = [](uint32_t i) {
    char h[16];
    std::snprintf(h, sizeof h, "0a09%02x%02x", unsigned(1 + i / 250) & 0xff, unsigned(1 + i % 250) & 0xff);
    return std::string(h);
  };
  auto remoteIp = [&](uint32_t i) {
    const std::string h = remoteHex(i);
    return htonl(uint32_t(std::stoul(h, nullptr, 16)));
  };
  for (uint32_t first = 0; first < kAsked; first += 1000) {
    std::string members = "ffffffff 00001389 0000";
    std::vector<std::string> add;
    for (uint32_t i = first; i < std::min(kAsked, first + 1000); ++i) {
      // Each VTEP with its own label: a known label replaces its VTEP.
      char label[16], mac[16];
      std::snprintf(label, sizeof label, "%08x", 0x100 + i);
      std::snprintf(mac, sizeof mac, "0200%08x", 0x10000 + i);
      members += " " + remoteHex(i) + " " + label + " 0a090000 " + mac + " 02";
      add.push_back(Entry(remoteHex(i)));
    }
    ASSERT_NO_FATAL_FAILURE(Update(GNL2_TLV_VTEP_MEMBERS, members));
    ASSERT_NO_FATAL_FAILURE(Sessions({}, add));
  }
  auto t = Table();
  ASSERT_EQ(t.size(), kLimit);
  EXPECT_EQ(LogCount("BFD session creation failed, we have reached the limit."), 2u);
  EXPECT_EQ(t.count(remoteIp(kLimit)) + t.count(remoteIp(kLimit + 1)), 0u);

  // A session going lets the first parked request in.
  Sessions({Entry(remoteHex(0))}, {});
  t = Table();
  ASSERT_EQ(t.size(), kLimit);
  EXPECT_EQ(t.count(remoteIp(0)), 0u);
  EXPECT_EQ(t.count(remoteIp(kLimit)) + t.count(remoteIp(kLimit + 1)), 1u);
  // A parked request the agent takes back is just forgotten...
  const uint32_t parked = t.count(remoteIp(kLimit)) ? kLimit + 1 : kLimit;
  Sessions({Entry(remoteHex(parked))}, {});
  EXPECT_EQ(LogCount("Session not found."), 0u);
  // ...so the next session going leaves its place empty.
  Sessions({Entry(remoteHex(1))}, {});
  t = Table();
  EXPECT_EQ(t.size(), kLimit - 1);
  EXPECT_EQ(t.count(remoteIp(parked)), 0u);
}

}  // namespace
}  // namespace gnl2test
