// The control-plane channel's receive path in process: golden messages
// reach the tables, generation numbers drive the sync state, and hostile
// lengths and counts are skipped and counted without a byte read past.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gnr_hxklink.h"
#include "gnr_ipv6.h"
#include "gnr_ipv6_ra.h"
#include "gnrb_channel_tables_fixture.h"

namespace gnrbtest {
namespace {

constexpr uint32_t kBlue = 0x1001;

class HxklinkTest : public GnrChannelTablesTest {
 protected:
  void SetUp() override {
    GnrChannelTablesTest::SetUp();
    if (HasFatalFailure()) return;
    Send(kInstanceAddBlue);
    inst_ = Find(kBlue);
    ASSERT_NE(inst_, nullptr);
    ASSERT_NE(AddLif(inst_, "lif-a", "10.0.1.0", 24), nullptr);
  }
  bool HasRoute(const char* prefix, uint32_t len) {
    GnrRouteEntry* rt = GnrRouteLookup(inet_addr(prefix), len, inst_->routeTable);
    return rt != nullptr && rt->prefixLen == len;
  }
  GnrSyncState& Sync() { return *inst_->sync; }
  uint64_t Malformed() const { return gnrCpStats.malformed.load(); }
  GnrInstance* inst_ = nullptr;
};

TEST_F(HxklinkTest, FixturesCarryTheirOwnLengths) {
  for (const std::string& f : {kInstanceAddBlue, kInstanceDelBlue, kRouteAddTwo, kRouteDelNull, GenNumber(1, 2),
                               kFlushRoutesSoft, kLinkUpBlue, kLifAddA, kLifIpAddV6, kLifIpDelV6, LifAddAv6(true),
                               LifAddAv6(false)}) {
    Bytes b = FromHex(f);
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ((b[2] << 8) | b[3], static_cast<int>(b.size())) << f;
  }
}

// An IPv6 address comes and goes by LIF IP UPDATE, with the routes to it
// and its group.
TEST_F(HxklinkTest, LifIpUpdatesSetIpv6Addresses) {
  GnrLif* lif = GnrGetLifByName(Name("lif-a").text, inst_);
  ASSERT_NE(lif, nullptr);
  uint8_t a[16];
  inet_pton(AF_INET6, "2001:db8:1::1", a);
  Send(kLifIpAddV6);
  const GnrIpv6AddrInfo* rec = GnrGetIpv6Info(lif, a);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->prefixLen, 64);
  EXPECT_EQ(inst_->routeCount6, 2u);
  EXPECT_EQ(inst_->cpCounter[kCpLifIpAdd], 1u);
  Send(kLifIpDelV6);
  EXPECT_EQ(GnrGetIpv6Info(lif, a), nullptr);
  EXPECT_EQ(inst_->routeCount6, 0u);
  EXPECT_EQ(inst_->cpCounter[kCpLifIpDel], 1u);
}

// A LIF UPDATE's advertisement profile becomes the LIF's advertisement
// state and schedule; an update without one ends them.
TEST_F(HxklinkTest, LifUpdatesCarryTheAdvertisementProfile) {
  const uint64_t mode = gnrglobalCfg.l3ForwardingMode;
  gnrglobalCfg.l3ForwardingMode = 2;
  GnrLif* lif = GnrGetLifByName(Name("lif-a").text, inst_);
  ASSERT_NE(lif, nullptr);
  // LIF updates need a switch connection.
  hxk_Portset* ps = nullptr;
  std::string sw;
  ASSERT_NE(ConnectSwitch(0x40, &ps, &sw), nullptr);
  Send(LifAddAv6(true));
  ASSERT_NE(lif->ra, nullptr);
  const GnrLifRaConfig& ra = *lif->ra;
  EXPECT_EQ(std::vector<uint32_t>({ra.mode, ra.preferred, ra.valid, ra.maxInterval, ra.routerLifetime, ra.reachable,
                                   ra.retrans, ra.dnsLen}),
            std::vector<uint32_t>({3, 3600, 7200, 600, 1800, 30000, 1000, 24}));
  EXPECT_NE(ra.timer, nullptr) << "an initial burst is due";
  uint8_t a[16];
  inet_pton(AF_INET6, "fe80::1", a);
  EXPECT_NE(GnrGetIpv6Info(lif, a), nullptr);
  Send(LifAddAv6(false));
  EXPECT_EQ(lif->ra, nullptr);
  EXPECT_EQ(LogCount("SYS:NdraProfileConfig  missing for LIF: lif-a"), 1u);
  gnrglobalCfg.l3ForwardingMode = mode;
  GnrInstanceCleanUp();
  GnrConnectionInfoCleanUp(1);
  hxk::net::Switch::Get().DestroyPortset(ps);
}

// Routes come and go by message; the link-up activates the instance with
// its control-plane address; a delete by id destroys it.
TEST_F(HxklinkTest, GoldenMessagesReachTheTables) {
  const uint64_t added = inst_->cpCounter[kCpRouteAdd];
  const uint64_t malformed = Malformed();
  Send(kRouteAddTwo);
  EXPECT_TRUE(HasRoute("10.1.0.0", 16));
  EXPECT_TRUE(HasRoute("192.0.2.0", 24));
  EXPECT_EQ(inst_->cpCounter[kCpRouteAdd] - added, 2u + 2u) << "the message's count and the table's";
  Send(kRouteDelNull);
  EXPECT_FALSE(HasRoute("192.0.2.0", 24));
  EXPECT_TRUE(HasRoute("10.1.0.0", 16));

  Send(kLinkUpBlue);
  EXPECT_TRUE(GNRInstanceIsCPActive(inst_));
  EXPECT_EQ(inst_->controllerIp, inet_addr("192.168.0.10"));
  EXPECT_EQ(GnrCpIpAddressGet(inst_), inet_addr("192.168.0.21"));
  EXPECT_EQ(inst_->cpCounter[kCpLinkUp], 1u);

  Send(kInstanceDelBlue);
  EXPECT_EQ(Find(kBlue), nullptr);
  EXPECT_EQ(Malformed(), malformed);
}

// Each case: messages after a fresh instance, then the sync state's word
// and the trace slot written next.
TEST_F(HxklinkTest, GenerationNumbersAndFullSync) {
  struct Case {
    const char* what;
    std::vector<std::string> msgs;
    uint32_t state, lastGen, traceIndex;
  };
  const std::string route = kRouteAddTwo;
  // An empty ROUTE UPDATE: the end of the routes that a flush waits for.
  const std::string kRouteEnd = "0004 0010 0005 000c 00001001 0000 0000";
  const Case cases[] = {
      {"the first number is taken whatever it is", {GenNumber(7, 0)}, 0, 7, 1},
      {"7 then 8 with matching counts", {GenNumber(7, 0), route, GenNumber(8, 1)}, 0, 8, 2},
      {"7 then 9 is a gap", {GenNumber(7, 0), GenNumber(9, 0)}, kSyncGenSkipped, 9, 2},
      {"fewer TLVs than announced", {GenNumber(7, 0), GenNumber(8, 2)}, kSyncTlvMismatch, 8, 2},
      {"a failed delete marks the generation", {GenNumber(7, 0), kRouteDelNull, GenNumber(8, 1)}, kSyncFailures, 8, 2},
      {"during a soft flush any number is taken",
       {GenNumber(7, 0), kFlushRoutesSoft, GenNumber(3, 0)},
       kSyncFresh,
       3,
       2},
      {"after a soft flush the first number is taken",
       {GenNumber(7, 0), kFlushRoutesSoft, kRouteEnd, GenNumber(3, 1)},
       0,
       3,
       2},
      {"flags stay once set", {GenNumber(7, 0), GenNumber(9, 0), GenNumber(10, 0)}, kSyncGenSkipped, 10, 3},
      {"a fifth number overwrites the first slot",
       {GenNumber(1, 0), GenNumber(2, 0), GenNumber(3, 0), GenNumber(4, 0), GenNumber(5, 0)},
       0,
       5,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Destroy(kBlue);
    Send(kInstanceAddBlue);
    inst_ = Find(kBlue);
    ASSERT_NE(inst_, nullptr);
    ASSERT_NE(AddLif(inst_, "lif-a", "10.0.1.0", 24), nullptr);
    ASSERT_EQ(Sync().state, kSyncFresh);
    for (const std::string& m : c.msgs) Send(m);
    EXPECT_EQ(Sync().state, c.state);
    EXPECT_EQ(Sync().lastGen, c.lastGen);
    EXPECT_EQ(Sync().traceIndex, c.traceIndex);
    EXPECT_EQ(Sync().receivedTlvs, 0u) << "a new generation starts empty";
    const GnrSyncState& last = inst_->trace->entry[(c.traceIndex + kSyncTraceEntries - 1) % kSyncTraceEntries];
    EXPECT_EQ(last.lastGen, c.lastGen);
    EXPECT_EQ(last.state, c.state);
  }
}

// A soft flush of the routes, as the agent sends it (the record ends after
// the flush type) or with the ARP flush's fields: the routes stay until
// the empty ROUTE UPDATE that ends it, and those not sent again go then.
// An ARP flush without its LIF and address is malformed.
TEST_F(HxklinkTest, ASoftRouteFlushOfEitherLengthSweepsWhatWasNotSentAgain) {
  const std::string kRouteEnd = "0004 0010 0005 000c 00001001 0000 0000";
  const struct {
    const char* what;
    std::string flush;
  } cases[] = {
      {"the agent's record", "0006 000e 0006 000a 00001001 01 01"},
      {"with the ARP fields", kFlushRoutesSoft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Send(kRouteAddTwo);
    ASSERT_TRUE(HasRoute("10.1.0.0", 16));
    const uint64_t malformed = Malformed();
    Send(c.flush);
    EXPECT_EQ(Malformed(), malformed);
    EXPECT_TRUE(HasRoute("10.1.0.0", 16)) << "a soft flush keeps the routes until its end";
    Send(kRouteEnd);
    EXPECT_FALSE(HasRoute("10.1.0.0", 16));
    EXPECT_FALSE(HasRoute("192.0.2.0", 24));
    EXPECT_TRUE(HasRoute("10.0.1.0", 24)) << "the LIF's connected route";
  }
  const uint64_t malformed = Malformed();
  Send("0006 000e 0006 000a 00001001 04 01");  // an ARP flush cut short
  EXPECT_EQ(Malformed(), malformed + 1);
}

// The Global Update's MTU comes in the agent's byte order: 1500 is
// dc 05 00 00, whether the mode changes with it or not.
TEST_F(HxklinkTest, TheGlobalMtuIsReadInTheAgentsByteOrder) {
  const uint64_t mode = gnrglobalCfg.l3ForwardingMode, mtu = gnrglobalCfg.secondMode;
  const char* const other = mode == 2 ? "03" : "02";
  Send(std::string("0004 000d 001a 0009 ") + other + " dc050000");
  EXPECT_EQ(gnrglobalCfg.secondMode, 1500u) << "with a new mode";
  Send(std::string("0004 000d 001a 0009 ") + other + " 28230000");
  EXPECT_EQ(gnrglobalCfg.secondMode, 9000u) << "the MTU alone";
  char back[64];
  std::snprintf(back, sizeof back, "0004 000d 001a 0009 %02x %02x%02x%02x%02x", unsigned(mode), unsigned(mtu & 0xff),
                unsigned(mtu >> 8 & 0xff), unsigned(mtu >> 16 & 0xff), unsigned(mtu >> 24 & 0xff));
  Send(back);
  EXPECT_EQ(gnrglobalCfg.l3ForwardingMode, mode);
  EXPECT_EQ(gnrglobalCfg.secondMode, mtu);
}

// Lengths and counts that do not fit are skipped and counted; what comes
// before them is applied, nothing after them is read.
TEST_F(HxklinkTest, HostileLengthsAndCounts) {
  const std::string id = "00001001 ";
  const std::string nullNh = "03 0000 01 04 " + NameHex("") + "00";
  struct Case {
    const char* what;
    std::string msg;
    std::vector<std::pair<const char*, uint32_t>> routes;  // present afterwards
    uint64_t malformed;
  };
  const Case cases[] = {
      {"a TLV length below its header ends the walk",
       "0004 0018 0005 0002 " + id + "0001 0000 08 02 01 18 0a000100",
       {},
       1},
      {"a TLV length past the message is not dispatched",
       "0004 0018 0005 0100 " + id + "0000 0001 08 02 01 18 0a000100",
       {},
       1},
      {"an add count past the TLV stops after the entries there",
       "0004 0061 0005 005d " + id + "0000 0005 51 01 02 01 0000 18 c6336400 " + nullNh,
       {{"198.51.100.0", 24}},
       1},
      {"an entry longer than the TLV is not read",
       "0004 0061 0005 005d " + id + "0000 0001 f0 01 02 01 0000 18 c6336400 " + nullNh,
       {},
       1},
      {"an entry length of 0 ends the walk", "0004 0018 0005 0014 " + id + "0001 0000 00 02 01 18 0a000100", {}, 1},
      {"prefix length 33 is skipped and the next entry applied",
       "0004 00b2 0005 00ae " + id + "0000 0002 51 01 02 01 0000 21 c6336400 " + nullNh +
           " 51 01 02 01 0000 18 cb007100 " + nullNh,
       {{"203.0.113.0", 24}},
       1},
      {"family 7 is skipped as unsupported",
       "0004 0061 0005 005d " + id + "0000 0001 51 01 07 01 0000 18 c6336400 " + nullNh,
       {},
       1},
      {"a gateway longer than its entry is cut",
       "0004 0061 0005 005d " + id + "0000 0001 51 01 02 01 0000 18 c6336400 03 0000 01 04 " + NameHex("") + "ff",
       {},
       1},
      {"prefix-list entries past the TLV",
       "0004 0061 001e 005d " + NameHex("pl") + "00000005 0064 01 02 18 0a000000 000000000000000000000000",
       {},
       1},
      {"a LIF IP UPDATE whose counts differ from its length",
       "0004 0054 000d 0050 " + id + NameHex("lif-a") + "0000 0001 01020304",
       {},
       1},
      {"a Gen Number UPDATE cut short", "0004 000c 0018 0008 " + id, {}, 1},
      {"an instance list's partial entry is left alone", "0008 0011 0001 0000 00002002 6162636465", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = Malformed();
    Send(c.msg);
    EXPECT_EQ(Malformed() - before, c.malformed);
    for (const auto& [prefix, len] : c.routes) {
      EXPECT_TRUE(HasRoute(prefix, len)) << prefix;
      ASSERT_EQ(GnrUpdateRoute(kRouteOpDelete, 0x103, inet_addr(prefix), GnrLenToMask(len), 0, kBlue, nullptr, 0,
                               nullptr, nullptr),
                HXK_OK);
    }
    EXPECT_FALSE(HasRoute("10.0.1.0", 32)) << "nothing else was added";
    EXPECT_FALSE(HasRoute("198.51.100.0", 24));
    EXPECT_FALSE(HasRoute("203.0.113.0", 24));
  }
  EXPECT_EQ(Find(0x2002), nullptr);
}

// Unknown types are logged and skipped; the TLVs after them still apply.
TEST_F(HxklinkTest, UnknownTypesAreSkipped) {
  const uint64_t before = gnrCpStats.unsupported.load();
  Send("0004 0020 0013 0008 00000000 0005 0014 00001001 0001 0000 08 02 01 10 0a010000");
  Send("000d 0004");
  EXPECT_EQ(gnrCpStats.unsupported.load() - before, 2u);
  EXPECT_EQ(LogCount("CP:LinkRecvCB: Unsupported UPDATE data type: 19"), 1u);
  EXPECT_EQ(LogCount("CP:LinkRecvCB: Unsupported Internal message type: 13"), 1u);
  EXPECT_EQ(inst_->cpCounter[kCpRouteDel], 1u) << "the ROUTE UPDATE after the unknown TLV ran";
  // An UPDATE with its header only is refused with its two lines.
  Send("0004 0004");
  EXPECT_EQ(LogCount("CP:Invalid TLV"), 1u);
}

// Instance-wide messages: a bad link change stops without a lock left
// held, a global update of the wrong length changes nothing, tunables are
// set, a full sync sweeps what was not sent again, and a prefix list
// keeps only what its last update carried.
TEST_F(HxklinkTest, InstanceAndPrefixListMessages) {
  Send("0003 0011 c0a8000a 05 00001001 c0a80015");
  EXPECT_EQ(LogCount("CP:Link Change: Incorrect option. Returning"), 1u);
  EXPECT_FALSE(GNRInstanceIsCPActive(inst_) && inst_->controllerIp != 0);
  Send(kLinkUpBlue);  // would wait forever on a lock left held
  EXPECT_EQ(inst_->cpCounter[kCpLinkUp], 1u);

  const uint64_t mode = gnrglobalCfg.l3ForwardingMode;
  Send("0004 000e 001a 000a 03 000005dc 00");
  EXPECT_EQ(gnrglobalCfg.l3ForwardingMode, mode);
  EXPECT_EQ(LogCount("CP:Global Update: Incorrect Message Length, Header Length = 10, Calculated Length = 9"), 1u);

  Send("0004 0050 0012 004c 00001001 " + NameHex("dpLogLevel") + "00000002");
  EXPECT_EQ(inst_->tun.dpLogLevel, 2);
  Send("0006 0052 0006 004e ffffffff 04 00 " + NameHex("lif-a") + "00000000");
  EXPECT_EQ(LogCount("CP:Flush ARP command: gnr id not specified"), 1u);

  // A full sync that sends only instance 0x1001 again sweeps 0x2002.
  Send("0008 0055 0001 0000 00002002 " + NameHex("green") + "01 000003e8 00000003");
  ASSERT_NE(Find(0x2002), nullptr);
  Send("000b 0005 00");
  Send(kInstanceAddBlue);
  Send("000b 0005 01");
  EXPECT_EQ(Find(0x2002), nullptr);
  ASSERT_EQ(Find(kBlue), inst_) << "the one sent again stays";
  inst_->flags &= ~kInstStale;

  auto prefixList = [](std::vector<std::string> entries) {
    std::string body;
    for (const std::string& e : entries) body += e + " 000000000000000000000000 ";
    const size_t tlv = 74 + 19 * entries.size();
    char head[64];
    std::snprintf(head, sizeof head, "0004 %04zx 001e %04zx ", tlv + 4, tlv);
    char count[16];
    std::snprintf(count, sizeof count, "00000005 %04zx ", entries.size());
    return std::string(head) + NameHex("pl") + count + body;
  };
  Send(prefixList({"01 02 18 0a000000", "02 02 10 0b000000"}));
  GnrPolicyLockTableHash(0);
  GnrPolicyTable* t = GnrPolicyTableGetById(5);
  GnrPolicyUnlockTableHash(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(GnrGetPolicyCount(t), 2u);
  Send(prefixList({"02 02 10 0b000000", "03 02 18 0c000000", "01 18 18 0d000000"}));
  EXPECT_EQ(GnrGetPolicyCount(t), 1u) << "the omitted entry went; bad action and family were skipped";
  EXPECT_NE(GnrPolicyLookup(inet_addr("11.0.0.0"), 16, t), nullptr);
}

// LIF messages on a LIF the tables already hold: relay servers, proxy-ARP
// entries by the wire's family codes, and a LIF IP UPDATE refused whole.
TEST_F(HxklinkTest, LifRelayAndProxyMessages) {
  GnrLif* lif = nullptr;
  GnrReadLock(inst_->lock);
  lif = GnrGetLifByName("lif-a", inst_);
  GnrReadUnlock(inst_->lock);
  ASSERT_NE(lif, nullptr);
  std::string servers;
  for (int i = 1; i <= 8; ++i) {
    char s[64];
    std::snprintf(s, sizeof s, "02 0a0002%02x 000000000000000000000000 ", i);
    servers += s;
  }
  Send("0004 00d8 0015 00d4 00001001 " + NameHex("lif-a") + "08 000000 " + servers);
  ASSERT_NE(lif->dhcpRelay, nullptr);
  EXPECT_EQ(lif->dhcpRelay->count, 8u);
  EXPECT_EQ(lif->dhcpRelay->server[7].family, kArpFamilyV4);
  EXPECT_EQ(lif->dhcpRelay->server[7].addr[3], 8);
  EXPECT_EQ(lif->dhcpRelay->server[7].addr[4], 0) << "an IPv4 server's other bytes are zero";
  Send("0004 0050 0015 004c 00001001 " + NameHex("lif-a") + "00 000000");
  EXPECT_EQ(lif->dhcpRelay, nullptr) << "no servers: relaying off";

  const uint8_t addr[16] = {10, 0, 1, 51};
  const std::string entry = "01 0a000133 000000000000000000000000 000000000000";
  Send("0004 0067 0019 0063 00001001 " + NameHex("lif-a") + "0000 0001 " + entry);
  EXPECT_TRUE(GnrProxyArpExists(lif, kAfiV4, addr)) << "wire family 1 is IPv4";
  Send("0004 0067 0019 0063 00001001 " + NameHex("lif-a") + "0001 0000 " + entry);
  EXPECT_FALSE(GnrProxyArpExists(lif, kAfiV4, addr));

  const std::string a = "01 ffffff00 0a000102 000000000000000000000000 ";
  Send("0004 007a 000d 0076 00001001 " + NameHex("lif-a") + "0000 0002 " + a + a);
  EXPECT_EQ(LogCount("CP:LIF Ip Update: Only one IP is allowed to be added or deleted from LIF, numAdd: 2, numDel: 0"),
            1u);
}

// While a full-sync save runs nothing is applied; a type-12 message closes
// its first pass, which makes the live-upgrade buffer, and its second,
// which completes the save; the next message is applied. Outside a save a
// type-12 message only runs the work after every message.
TEST_F(HxklinkTest, FullSyncSaveHoldsMessagesBack) {
  uint32_t status = 0, len = 0;
  GnrPerformFullSyncSave(&status, &len);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(len, 4u);
  GnrPerformFullSyncSave(&status, &len);
  EXPECT_EQ(status, uint32_t(HXK_EALREADY));
  Send(kRouteAddTwo);
  EXPECT_FALSE(HasRoute("10.1.0.0", 16)) << "sized, not applied";
  Send("000c 0004");
  EXPECT_TRUE(GnrRtmHeapExists());
  GnrGetFullSyncSaveStatus(&status, &len);
  EXPECT_EQ(status, uint32_t(HXK_WORK_RUNNING));
  Send(kRouteAddTwo);
  EXPECT_FALSE(HasRoute("10.1.0.0", 16)) << "saved, not applied";
  Send("000c 0004");
  GnrGetFullSyncSaveStatus(&status, &len);
  EXPECT_EQ(status, uint32_t(HXK_OK));
  Send(kRouteAddTwo);
  EXPECT_TRUE(HasRoute("10.1.0.0", 16)) << "the save ended and the message was applied";
  GnrRtmFree();
  GnrFullSyncSaveReset();
  GnrGetFullSyncSaveStatus(&status, &len);
  EXPECT_EQ(status, uint32_t(HXK_NOT_INITIALIZED));

  gnrConfigRealizationGlobalState.lifFreedAfterLimit = 1;
  Send("000c 0004");
  EXPECT_EQ(gnrConfigRealizationGlobalState.lifFreedAfterLimit, 0) << "a full sync was asked for";
}

// The extended log's summary names the message and its TLVs, and stops at
// the first piece that does not fit.
TEST_F(HxklinkTest, MessageLogSummary) {
  const Bytes m = FromHex(kRouteAddTwo);
  char out[4096];
  GnrCpMsgSummary(m.data(), static_cast<uint32_t>(m.size()), out, sizeof out);
  EXPECT_STREQ(out,
               "\tUPDATE: len = 182\n\tROUTE UPDATE: len = 178\n\tGnr Id: 0x1001\n\tNum of removed entries: 0\n"
               "\tNum of added entries: 2\n\n");
  GnrCpMsgSummary(m.data(), static_cast<uint32_t>(m.size()), out, 30);
  EXPECT_STREQ(out, "\tUPDATE: len = 182\n");
  const Bytes odd = FromHex("0004 0010 0013 0008 00000000 0006 0002");
  GnrCpMsgSummary(odd.data(), static_cast<uint32_t>(odd.size()), out, sizeof out);
  EXPECT_STREQ(out, "\tUPDATE: len = 16\n\tUpdate: unsupported data type 19, len 8");
  gnrExtendedLog = 1;
  Send(kRouteDelNull);
  gnrExtendedLog = 0;
  EXPECT_EQ(LogCount("GNR Internal Message:: 00 04 00 18 00 05 00 14 00 00 10 01 00 01 00 00"), 1u);
}

}  // namespace
}  // namespace gnrbtest
