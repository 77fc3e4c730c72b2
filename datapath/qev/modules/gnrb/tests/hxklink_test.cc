// The control-plane channel's receive path in process: golden messages
// reach the tables, generation numbers drive the sync state, and hostile
// lengths and counts are skipped and counted without a byte read past.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "gnr_hxklink.h"
#include "gnrb_channel_fixtures.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {
namespace {

constexpr uint32_t kBlue = 0x1001;

class HxklinkTest : public GnrTablesTest {
 protected:
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    // Start-up makes the lock of the device's change flag.
    ASSERT_EQ(GnrCreateLock(kRankLifUpdate, "gnrInst", "listLock", &gnrLifUpdateLock), HXK_OK);
    Send(kInstanceAddBlue);
    inst_ = Find(kBlue);
    ASSERT_NE(inst_, nullptr);
    ASSERT_NE(AddLif(inst_, "lif-a", "10.0.1.0", 24), nullptr);
  }
  // One message as the core hands it: in a buffer of exactly its size, so
  // that ASan sees any read past it.
  void Send(const std::string& hex) { SendBytes(FromHex(hex)); }
  void SendBytes(const Bytes& m) {
    std::vector<uint8_t> exact(m);
    exact.shrink_to_fit();
    GnrCpReceive(exact.data(), static_cast<uint32_t>(exact.size()));
  }
  void TearDown() override {
    GnrInstanceCleanUp();
    GnrDestroyLock(&gnrLifUpdateLock);
    GnrTablesTest::TearDown();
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
                               kFlushRoutesSoft, kLinkUpBlue, kLifAddA}) {
    Bytes b = FromHex(f);
    ASSERT_GE(b.size(), 4u);
    EXPECT_EQ((b[2] << 8) | b[3], static_cast<int>(b.size())) << f;
  }
}

// Routes come and go by message; the link-up activates the instance with
// its control-plane address; a delete by id destroys it.
TEST_F(HxklinkTest, GoldenMessagesReachTheTables) {
  const uint64_t added = inst_->cpCounter[kCpRouteAdd];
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
  EXPECT_EQ(Malformed(), 0u);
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
      {"a failed delete marks the generation",
       {GenNumber(7, 0), kRouteDelNull, GenNumber(8, 1)}, kSyncFailures, 8, 2},
      {"during a soft flush any number is taken", {GenNumber(7, 0), kFlushRoutesSoft, GenNumber(3, 0)}, kSyncFresh, 3, 2},
      {"after a soft flush the first number is taken",
       {GenNumber(7, 0), kFlushRoutesSoft, kRouteEnd, GenNumber(3, 1)}, 0, 3, 2},
      {"flags stay once set", {GenNumber(7, 0), GenNumber(9, 0), GenNumber(10, 0)}, kSyncGenSkipped, 10, 3},
      {"a fifth number overwrites the first slot",
       {GenNumber(1, 0), GenNumber(2, 0), GenNumber(3, 0), GenNumber(4, 0), GenNumber(5, 0)}, 0, 5, 1},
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
       "0004 0018 0005 0002 " + id + "0001 0000 08 02 01 18 0a000100", {}, 1},
      {"a TLV length past the message is not dispatched",
       "0004 0018 0005 0100 " + id + "0000 0001 08 02 01 18 0a000100", {}, 1},
      {"an add count past the TLV stops after the entries there",
       "0004 0061 0005 005d " + id + "0000 0005 51 01 02 01 0000 18 c6336400 " + nullNh, {{"198.51.100.0", 24}}, 1},
      {"an entry longer than the TLV is not read",
       "0004 0061 0005 005d " + id + "0000 0001 f0 01 02 01 0000 18 c6336400 " + nullNh, {}, 1},
      {"an entry length of 0 ends the walk", "0004 0018 0005 0014 " + id + "0001 0000 00 02 01 18 0a000100", {}, 1},
      {"prefix length 33 is skipped and the next entry applied",
       "0004 00b2 0005 00ae " + id + "0000 0002 51 01 02 01 0000 21 c6336400 " + nullNh +
           " 51 01 02 01 0000 18 cb007100 " + nullNh,
       {{"203.0.113.0", 24}}, 1},
      {"family 7 is skipped as unsupported",
       "0004 0061 0005 005d " + id + "0000 0001 51 01 07 01 0000 18 c6336400 " + nullNh, {}, 1},
      {"a gateway longer than its entry is cut",
       "0004 0061 0005 005d " + id + "0000 0001 51 01 02 01 0000 18 c6336400 03 0000 01 04 " + NameHex("") + "ff",
       {}, 1},
      {"prefix-list entries past the TLV",
       "0004 0061 001e 005d " + NameHex("pl") + "00000005 0064 01 02 18 0a000000 000000000000000000000000", {}, 1},
      {"a LIF IP UPDATE whose counts differ from its length",
       "0004 0054 000d 0050 " + id + NameHex("lif-a") + "0000 0001 01020304", {}, 1},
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

}  // namespace
}  // namespace gnrbtest
