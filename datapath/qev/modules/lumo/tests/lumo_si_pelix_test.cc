// Configuration messages of a filter's ioctl channel on a started module:
// a firewall filter of one vNIC with an attached slow path and connections
// its traffic made in the engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxk/port_host.h"
#include "lumo_init.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumo_si.h"
#include "lumo_si_pelix.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";
constexpr hxk_PktfilSlowPathID kSlowPath = 1;
constexpr uint8_t kUntouched = 0xee;
constexpr uint32_t kConnections = 5;

using Msg = std::vector<uint8_t>;

// A message: header, then `body` bytes of kUntouched.
Msg Message(uint32_t command, uint32_t count, uint32_t payloadLen, size_t body) {
  Msg m(sizeof(PelixMsgHeader) + body, kUntouched);
  PelixMsgHeader h{command, count, payloadLen};
  memcpy(m.data(), &h, sizeof h);
  return m;
}
uint32_t U32(const Msg& m, size_t at) {
  uint32_t v;
  memcpy(&v, m.data() + at, sizeof v);
  return v;
}
PelixConnInfoBrief BriefAt(const Msg& m, size_t i) {
  PelixConnInfoBrief b;
  memcpy(&b, m.data() + kPelixBriefReplyAt + i * sizeof b, sizeof b);
  return b;
}
Bytes AddrBytes(const char* text, bool v6) {
  Bytes a(v6 ? 16 : 4);
  inet_pton(v6 ? AF_INET6 : AF_INET, text, a.data());
  return a;
}

class LumoSiPelixTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override { config.buildType = "DEBUG"; }
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    LumoStartParams p;
    p.purgeWorld = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    ps_ = hxk::net::Switch::Get().CreatePortset(ps, [this](hxk_PortID, hxk_PktList* l) {
      switched_ += hxk_PktListGetCount(l);
      hxk_PktListReleaseAllPkts(l);
    });
    ASSERT_NE(ps_, nullptr);
    hxk::net::PortOptions o{"vm1.eth0", false, vnic_, 0, kVmUuid, 1};
    o.gnsPortId = "lsp-0001";
    std::string vif = "vif-0001";
    o.gnsData.push_back({kVifKey, std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
    o.pktfil.push_back({kLumoAgentFirewall, 0, 0});
    port_ = hxk::net::Switch::Get().ConnectPort(ps_, std::move(o));
    ASSERT_NE(port_, HXK_PORT_INVALID);
    f_ = LUMOPktfilFindFilterByName(kFilterName);
    ASSERT_NE(f_, nullptr);
    LUMOPktfilReleaseFilter(f_);
    std::vector<pf_rule> rules = {MakeRule({.id = 1, .keep_state = 1}),
                                  MakeRule({.id = 2, .af = PF_AF_INET6, .keep_state = 1})};
    ASSERT_EQ(CommitRules(PFKif(Glue()), rules), 0);
    LUMOPktfilSetRuleConfigured(f_, 1);
    hxk::net::PktfilSlowPathPeer peer;
    peer.faults = [](hxk_PortID, hxk_PktList* l, uint32_t) {
      hxk_PktListReleaseAllPkts(l);
      return HXK_OK;
    };
    peer.requests = [](hxk_PortID, const uint8_t*, uint32_t) { return HXK_OK; };
    ASSERT_EQ(hxk::net::PktfilSlowPathRegisterPeer(kLumoAgentFirewall, kSlowPath, std::move(peer)), HXK_OK);
    host().advance(std::chrono::seconds(3));
    ASSERT_EQ(f_->slowPathState, kSlowPathAttached);

    FromVm(TcpFrame(V4(), {.sport = 40000, .dport = 80, .seq = 1, .flags = TH_SYN}));
    FromVm(UdpFrame(V4(), 5000, 53, {1, 2}));
    FromVm(IcmpFrame(V4(), 8, 0, 7, 1));
    FromVm(TcpFrame(V6(), {.sport = 40001, .dport = 443, .seq = 1, .flags = TH_SYN}));
    FromVm(IcmpFrame(V6(), 128, 0, 7, 1));
    ASSERT_EQ(switched_, kConnections);
    ASSERT_EQ(PFKif(Glue())->states, kConnections);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      EXPECT_EQ(hxk::net::PktfilSlowPathUnregister(kLumoAgentFirewall, kSlowPath, 0), HXK_OK);
      hxk::net::Switch::Get().Reset();
      LumoStop(false);
    }
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
    HostFixture::TearDown();
  }

  static Ip V4() { return Ip{.src = "10.0.0.1", .dst = "10.0.0.2"}; }
  static Ip V6() { return Ip{.v6 = true, .src = "fd00::1", .dst = "fd00::2"}; }
  pf_filter_glue* Glue() const { return static_cast<pf_filter_glue*>(f_->engine); }
  void FromVm(const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortInput(port_, &l);
  }
  // The action code the engine's listing gives the connection; 0 when
  // none was set, -1 when it is not listed.
  int ActionOf(uint64_t id) {
    constexpr uint32_t kHead = 32, kRecord = 260;
    std::vector<uint8_t> l(kHead + kConnections * kRecord, 0);
    const uint32_t wanted = kConnections, size = uint32_t(l.size());
    l[0] = 1;
    memcpy(l.data() + 12, &wanted, 4);
    memcpy(l.data() + 28, &size, 4);
    EXPECT_EQ(LUMOFWGetConnInfo(f_, l.data(), size), HXK_OK);
    for (uint32_t i = 0; i < U32(l, 16); ++i) {
      const uint8_t* r = l.data() + kHead + i * kRecord;
      uint64_t rid;
      memcpy(&rid, r + 3, 8);
      if (rid == id) return r[151] ? r[152] : 0;
    }
    return -1;
  }
  HXK_ReturnStatus Config(Msg& m) { return LUMOPelixConfig(f_, m.data(), uint32_t(m.size())); }
  // Every connection in brief, as command 4 gives them.
  Msg Brief() {
    Msg m = Message(PELIXCMD_GET_CONNTRACK_BRIEF, kConnections, kConnections * sizeof(PelixConnInfoBrief),
                    12 + kConnections * sizeof(PelixConnInfoBrief));
    EXPECT_EQ(Config(m), HXK_OK);
    return m;
  }

  std::shared_ptr<hxk::net::MemPort> vnic_ = std::make_shared<hxk::net::MemPort>();
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port_ = HXK_PORT_INVALID;
  LumoPktfilFilter* f_ = nullptr;
  uint32_t switched_ = 0;
};

// The channel hands the message to the entry and sends it back changed; the
// slow path's own channel names no filter.
TEST_F(LumoSiPelixTest, TheFilterChannelAnswersInPlace) {
  hxk::Host::Scope scope(host());
  Msg io = Message(PELIXCMD_GET_CONN_COUNT, 0, 0, 4);
  ASSERT_EQ(hxk::net::PktfilSlowPathFilterIoctl(kLumoAgentFirewall, port_, &io), HXK_OK);
  ASSERT_EQ(io.size(), 16u);
  EXPECT_EQ(U32(io, kPelixBodyAt), kConnections);

  for (uint32_t command : {2u, 3u, 4u, 5u, 8u, 9u, 10u}) {
    Msg m = Message(command, 1, 54, 100);
    const Msg sent = m;
    EXPECT_EQ(LUMOPelixConfig(nullptr, m.data(), uint32_t(m.size())), HXK_FAILURE) << command;
    EXPECT_EQ(m, sent) << command;
  }
}

// Each connection in brief, field by field; ICMP records keep the ports the
// buffer had and carry the addresses their family has.
TEST_F(LumoSiPelixTest, BriefListingDescribesEachConnection) {
  hxk::Host::Scope scope(host());
  Msg m = Brief();
  ASSERT_EQ(U32(m, 4), kConnections);
  struct Want {
    uint8_t proto;
    bool v6;
    uint16_t sport, dport;  // host order; 0: left as it was
  } wants[] = {{6, false, 40000, 80}, {17, false, 5000, 53}, {1, false, 0, 0}, {6, true, 40001, 443}, {58, true, 0, 0}};
  for (const Want& w : wants) {
    SCOPED_TRACE(::testing::Message() << int(w.proto) << (w.v6 ? " v6" : " v4"));
    bool found = false;
    for (size_t i = 0; i < kConnections; ++i) {
      PelixConnInfoBrief b = BriefAt(m, i);
      if (b.proto != w.proto || (b.af == kPelixFamilyV6) != w.v6) continue;
      found = true;
      EXPECT_NE(b.id, 0u);
      EXPECT_EQ(b.direction, uint32_t(PF_OUT));
      EXPECT_EQ(b.action, 0u);
      const size_t n = w.v6 ? 16 : 4;
      EXPECT_EQ(Bytes(b.src, b.src + n), AddrBytes(w.v6 ? "fd00::1" : "10.0.0.1", w.v6));
      EXPECT_EQ(Bytes(b.dst, b.dst + n), AddrBytes(w.v6 ? "fd00::2" : "10.0.0.2", w.v6));
      if (!w.v6) {
        EXPECT_EQ(Bytes(b.src + 4, b.src + 16), Bytes(12, kUntouched));
      }
      if (w.sport) {
        EXPECT_EQ(b.sport, htons(w.sport));
        EXPECT_EQ(b.dport, htons(w.dport));
      } else {
        EXPECT_EQ(b.sport, 0xeeee);
        EXPECT_EQ(b.dport, 0xeeee);
      }
    }
    EXPECT_TRUE(found);
  }
  // Fewer asked for than there are: only as many given.
  Msg two = Message(PELIXCMD_GET_CONNTRACK_BRIEF, 2, 108, 12 + 108);
  EXPECT_EQ(Config(two), HXK_OK);
  EXPECT_EQ(U32(two, 4), 2u);
  // More asked for than the message could hold: all there are, since they fit.
  Msg many = Message(PELIXCMD_GET_CONNTRACK_BRIEF, 1000000, kConnections * 54, 12 + kConnections * 54);
  EXPECT_EQ(Config(many), HXK_OK);
  EXPECT_EQ(U32(many, 4), kConnections);
  EXPECT_EQ(Msg(many.begin() + 24, many.end()), Msg(m.begin() + 24, m.end()));
}

// Actions set by brief list are what the engine's connections carry (as
// its own listing shows them); a bad action anywhere in the list changes
// nothing.
TEST_F(LumoSiPelixTest, ActionsByBriefListReachTheEnginesConnections) {
  hxk::Host::Scope scope(host());
  Msg list = Brief();
  PelixConnInfoBrief tcp{}, tcp6{};
  for (size_t i = 0; i < kConnections; ++i) {
    PelixConnInfoBrief b = BriefAt(list, i);
    if (b.af != kPelixFamilyV6 && b.proto == 6) tcp = b;
    if (b.af == kPelixFamilyV6 && b.proto == 6) tcp6 = b;
  }
  ASSERT_EQ(tcp.proto, 6);
  ASSERT_EQ(tcp6.proto, 6);
  auto request = [](std::vector<PelixConnInfoBrief> records) {
    const uint32_t n = uint32_t(records.size());
    Msg m = Message(PELIXCMD_SET_CONNTRACK_ACTION_BRIEF, n, n * 54, 4 + n * 54);
    memcpy(m.data() + kPelixBriefRequestAt, records.data(), n * 54);
    return m;
  };
  for (uint32_t bad : {0u, 4u}) {
    PelixConnInfoBrief drop = tcp, other = tcp6;
    drop.action = kPelixActionDrop;
    other.action = bad;
    Msg m = request({drop, other});
    EXPECT_EQ(Config(m), HXK_FAILURE) << bad;
    EXPECT_EQ(ActionOf(tcp.id), 0) << "nothing handed to the engine for action " << bad;
  }
  for (uint32_t action : {kPelixActionDrop, kPelixActionDropToo, kPelixActionPass}) {
    PelixConnInfoBrief set = tcp, v6 = tcp6;
    set.action = action;
    v6.action = kPelixActionDropToo;
    Msg m = request({set, v6});
    EXPECT_EQ(Config(m), HXK_OK);
    EXPECT_EQ(ActionOf(tcp.id), int(action));
    EXPECT_EQ(ActionOf(tcp6.id), int(kPelixActionDropToo));
  }
}

// The default action for every connection of the filter (2 drop, 3 pass)
// goes to the engine; others are refused.
TEST_F(LumoSiPelixTest, DefaultActionForAllConnections) {
  hxk::Host::Scope scope(host());
  struct Case {
    uint32_t action;
    HXK_ReturnStatus st;
    uint32_t engine;
  } cases[] = {{2, HXK_OK, PF_DROP}, {3, HXK_OK, PF_PASS}, {1, HXK_FAILURE, PF_PASS}, {4, HXK_FAILURE, PF_PASS}};
  for (const Case& c : cases) {
    Msg m = Message(PELIXCMD_SET_VALTRY_DEFAULT_ACTION, 0, 4, 4);
    memcpy(m.data() + kPelixBodyAt, &c.action, 4);
    EXPECT_EQ(Config(m), c.st) << c.action;
    EXPECT_EQ(PFKif(Glue())->default_state_action, c.engine) << c.action;
  }
  EXPECT_EQ(LogCount("action 1 is not supported for set default action on valtry operation."), 1u);
}

// The filter's service profile: its id, and its two template ids.
TEST_F(LumoSiPelixTest, ServiceProfileIdAndServiceInfo) {
  hxk::Host::Scope scope(host());
  Msg id = Message(PELIXCMD_GET_SERVICE_PROFILE_ID, 0, 0, kSiIdLen);
  EXPECT_EQ(Config(id), HXK_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(id.data() + kPelixBodyAt), "--NOT SET--");
  ASSERT_EQ(LUMOSPSetProfileId(kFilterName, "prof-0123456789-0123456789-0123456789"), HXK_OK);
  id = Message(PELIXCMD_GET_SERVICE_PROFILE_ID, 0, 0, kSiIdLen);
  EXPECT_EQ(Config(id), HXK_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(id.data() + kPelixBodyAt), "prof-0123456789-0123456789-0123");

  uint8_t info[kSpServiceInfoLen] = {};
  strcpy(reinterpret_cast<char*>(info), "vendor-template-7");
  strcpy(reinterpret_cast<char*>(info + 64), "provided-template-9");
  ASSERT_EQ(LUMOSPSetServiceInfo(kFilterName, info), HXK_OK);
  Msg si = Message(PELIXCMD_GET_SERVICE_INFO, 0, 128, 128);
  EXPECT_EQ(Config(si), HXK_OK);
  EXPECT_EQ(Msg(si.begin() + 12, si.end()), Msg(info, info + 128));

  ASSERT_EQ(LUMOSPMapDestroy(kFilterName), HXK_OK);
  Msg gone = Message(PELIXCMD_GET_SERVICE_INFO, 0, 128, 128);
  const Msg sent = gone;
  EXPECT_NE(Config(gone), HXK_OK);
  EXPECT_EQ(gone, sent) << "the body left as it came";
  Msg noId = Message(PELIXCMD_GET_SERVICE_PROFILE_ID, 0, 0, kSiIdLen);
  EXPECT_NE(Config(noId), HXK_OK);
}

// Codes 0, 1, 6 and 11 and up are firewall rule messages: {u32 body length,
// u16 command, u16, u32 status, body}, run by the engine with the status
// back at offset 8. Commands 3 and 7 are not available.
TEST_F(LumoSiPelixTest, OtherCodesAreFirewallRuleMessages) {
  hxk::Host::Scope scope(host());
  // Command 23 (connection count) with its 16-byte body: code 16.
  Msg count(12 + 16, 0);
  const uint32_t len16 = 16, cmd23 = 23;
  memcpy(count.data(), &len16, 4);
  memcpy(count.data() + 4, &cmd23, 2);
  EXPECT_EQ(Config(count), HXK_OK);
  EXPECT_EQ(U32(count, 12 + 4), kConnections);
  EXPECT_EQ(U32(count, 8), 0u);

  // Command 36 (clear the root rule set) with a 6-byte body: code 6, logged.
  Msg six(12 + 6 + 1, 0);
  const uint32_t len6 = 6, cmd36 = 36;
  memcpy(six.data(), &len6, 4);
  memcpy(six.data() + 4, &cmd36, 2);
  EXPECT_EQ(Config(six), HXK_OK);
  EXPECT_EQ(LogCount("PELIXCMD_SET_RULES:Not Implemented"), 1u);

  // Code 0 and 1: bodies too short for their commands, refused by the engine
  // with its status in the message.
  for (uint32_t bodyLen : {0u, 1u}) {
    Msg m(12 + 4, 0);
    memcpy(m.data(), &bodyLen, 4);
    memcpy(m.data() + 4, &cmd23, 2);
    EXPECT_EQ(Config(m), HXK_FAILURE) << bodyLen;
    EXPECT_NE(U32(m, 8), 0u) << bodyLen;
  }
  for (uint32_t command : {3u, 7u}) {
    Msg m = Message(command, 0, 0, 4);
    EXPECT_EQ(Config(m), 0xbad0001u) << command;
  }
}

// Headers and counts that do not fit the message are refused before any
// byte past it is read or written (the test's buffers are exact, so the
// sanitizer sees any).
TEST_F(LumoSiPelixTest, HostileHeadersAndCountsAreRefused) {
  hxk::Host::Scope scope(host());
  struct Case {
    const char* what;
    uint32_t command, count, payloadLen;
    size_t body;  // bytes after the header
  } cases[] = {
      {"payload equals message", 2, 0, 12, 0},
      {"payload past message", 4, 1, 1000, 54},
      {"count 2 without body", 2, 0, 0, 0},
      {"brief count 0", 4, 0, 0, 100},
      {"brief count overflows", 4, 0x05000000, 0, 100},
      {"brief reply past message", 4, 3, 100, 112},
      {"brief reply short of two", 4, 2, 54, 12 + 54},
      {"brief count past the message", 4, 1000000, 54, 12 + 54},
      {"set count 0", 8, 0, 0, 100},
      {"set count overflows", 8, 0x05000000, 54, 58},
      {"set records past message", 8, 2, 0, 4 + 54},
      {"set without room for the count", 8, 1, 0, 0},
      {"default action without body", 9, 0, 0, 2},
      {"profile id without room", 5, 0, 0, 31},
      {"service info without room", 10, 0, 127, 127},
  };
  for (const Case& c : cases) {
    Msg m = Message(c.command, c.count, c.payloadLen, c.body);
    EXPECT_EQ(Config(m), HXK_FAILURE) << c.what;
    EXPECT_EQ(PFKif(Glue())->states, kConnections) << c.what;
  }
  for (size_t len : {size_t(0), size_t(11)}) {
    Msg m(len, 0);
    m.shrink_to_fit();
    EXPECT_EQ(LUMOPelixConfig(f_, len ? m.data() : nullptr, uint32_t(len)), HXK_FAILURE) << len;
  }
  EXPECT_GE(LogCount("LUMOPelixConfig: integer overflow err"), 4u);
  EXPECT_EQ(LogCount("Mismatch: cibSize 100 < count 2 * sizeof(*cib) 54."), 1u);
}

}  // namespace
}  // namespace lumo::testing
