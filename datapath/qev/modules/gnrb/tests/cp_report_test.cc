// What the router reports to the agent, read by a peer on the channel as
// the agent reads it: instance joins and leaves, re-announcements, the
// join retry and its acknowledgement, full-sync and route requests and the host-status answer.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/testing/hex.h"
#include "gnr_hxklink.h"
#include "gnrb_channel_peer.h"
#include "gnrb_channel_tables_fixture.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kBlue = 0x1001;

std::string Hex(const Bytes& b) { return ozn::testing::ToHex(std::string(b.begin(), b.end())); }
std::string Plain(const std::string& spaced) {
  std::string s;
  for (char c : spaced)
    if (c != ' ') s += c;
  return s;
}

class CpReportTest : public GnrChannelTablesTest {
 protected:
  void SetUp() override {
    GnrChannelTablesTest::SetUp();
    if (HasFatalFailure()) return;
    // The peer finds the channel under the host's root, as the agent would.
    ::setenv("HXK_ROOT", host().config().root.string().c_str(), 1);
    ASSERT_TRUE(agent_.Connect());
    // The channel takes the peer on asynchronously: until it has, posts go
    // nowhere. A full-sync request that arrives says it has.
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
      GnrCpRequestFullSync();
      heard = !agent_.Next(std::chrono::milliseconds(20)).empty();
    }
    ASSERT_TRUE(heard);
    while (!agent_.Next(std::chrono::milliseconds(50)).empty()) {
    }
    uint8_t host[16];
    GnrHostId(host);
    host_ = Hex(Bytes(host, host + 16));
  }
  // INSTANCE REPORT: type 4 | 45 | TLV 3 | 41 | host id | instance | change | 16 zero bytes
  std::string InstanceReport(const char* inst, const char* change) const {
    return Plain("0004002d00030029" + host_ + inst + change + std::string(32, '0'));
  }
  std::string NextHex(std::chrono::milliseconds wait = 2000ms) { return Hex(agent_.Next(wait)); }
  uint64_t Joins(uint32_t id) { return Find(id)->cpCounter[kCpJoinSent]; }

  Peer agent_;
  std::string host_;
};

TEST_F(CpReportTest, InstancesJoinAndLeaveButLocalOnesAreNeverReported) {
  Send(kInstanceAddBlue);
  EXPECT_EQ(NextHex(), InstanceReport("00001001", "00"));
  EXPECT_EQ(Joins(kBlue), 1u);
  ASSERT_EQ(Create(7, "local", kInstTypeLocal), HXK_OK);
  Destroy(7);
  Send(kInstanceDelBlue);
  EXPECT_EQ(NextHex(), InstanceReport("00001001", "01"));
  EXPECT_EQ(NextHex(200ms), "");
}

TEST_F(CpReportTest, ANewLocaleReannouncesActiveInstancesWithJoinThenJoinAgain) {
  Send(kInstanceAddBlue);
  ASSERT_EQ(NextHex(), InstanceReport("00001001", "00"));
  // One the control plane does not manage yet is not re-announced.
  ASSERT_EQ(Create(7, "seven"), HXK_OK);
  ASSERT_EQ(NextHex(), InstanceReport("00000007", "00"));
  const std::string locale = "000a 0014 ffeeddccbbaa99887766554433221100";
  Send(locale);
  EXPECT_EQ(NextHex(), InstanceReport("00001001", "00"));
  EXPECT_EQ(NextHex(), InstanceReport("00001001", "02"));
  EXPECT_EQ(Joins(kBlue), 3u);
  EXPECT_EQ(Joins(7), 1u);
  // The same locale again changes nothing.
  Send(locale);
  EXPECT_EQ(NextHex(200ms), "");
}

// A join arms the retry: unacknowledged, it is repeated every ten seconds
// until three joins went out.
TEST_F(CpReportTest, AnUnacknowledgedJoinIsRepeatedUntilThreeJoins) {
  Send(kInstanceAddBlue);
  ASSERT_EQ(NextHex(), InstanceReport("00001001", "00"));
  GnrInstance* inst = Find(kBlue);
  EXPECT_NE(inst->sync->timer, nullptr);
  Seconds(9);
  EXPECT_EQ(NextHex(200ms), "");
  Seconds(1);
  EXPECT_EQ(NextHex(), InstanceReport("00001001", "00"));
  Seconds(10);
  EXPECT_EQ(NextHex(), InstanceReport("00001001", "00"));
  EXPECT_EQ(Joins(kBlue), 3u);
  Seconds(10);
  EXPECT_EQ(inst->sync->timer, nullptr);
  Seconds(20);
  EXPECT_EQ(NextHex(200ms), "");
  // An instance gone by the time its timer runs is left alone.
  GnrCpInstanceAckTimeout(0x2002, 0, 0);
  EXPECT_EQ(NextHex(200ms), "");
}

TEST_F(CpReportTest, TheControllersAcknowledgementStopsTheRetry) {
  const std::string locale = "ffeeddccbbaa99887766554433221100";
  Send("000a 0014 " + locale);
  Send(kInstanceAddBlue);
  ASSERT_EQ(NextHex(), InstanceReport("00001001", "00"));
  // Another locale's acknowledgement is not this host's: the retry goes on.
  // Acknowledgement: type 4 | 61 | TLV 3 | 57 | host id | instance | change | 16 unused | locale id
  const std::string ack = "0004 003d 0003 0039" + host_ + "00001001 00" + std::string(32, '0');
  Send(ack + "00112233445566778899aabbccddeeff");
  EXPECT_NE(Find(kBlue)->sync->timer, nullptr);
  Send(ack + locale);
  EXPECT_EQ(Find(kBlue)->sync->timer, nullptr);
  Seconds(30);
  EXPECT_EQ(NextHex(200ms), "");
  EXPECT_EQ(Joins(kBlue), 1u);
}

TEST_F(CpReportTest, FullSyncAndRouteRequestsAndTheHostStatusAnswer) {
  Send(kInstanceAddBlue);
  ASSERT_EQ(NextHex(), InstanceReport("00001001", "00"));
  EXPECT_EQ(GnrCpRequestFullSync(), HXK_OK);
  EXPECT_EQ(NextHex(), InstanceReport("ffffffff", "02"));
  GnrCpFibQuery(Find(kBlue));
  // Query: type 5 | 13 | TLV 7 | 9 | instance | command 1 (all routes)
  EXPECT_EQ(NextHex(), Plain("0005 000d 0007 0009 00001001 01"));

  // Generation 1 announced seven TLVs that never came.
  Send(GenNumber(1, 7));
  // Query: type 5 | 21 | TLV 7 | 17 | instance | command 102 (host status) | data (8)
  Send("0005 0015 0007 0011 00001001 66 0102030405060708");
  // Status: type 4 | 26 | TLV 23 | 22 | instance | last generation | data | status word
  const Bytes r = agent_.Next();
  ASSERT_EQ(r.size(), 26u);
  EXPECT_EQ(Hex(Bytes(r.begin(), r.begin() + 22)), Plain("0004 001a 0017 0016 00001001 0001 0102030405060708"));
  const uint32_t status = (r[22] << 24) | (r[23] << 16) | (r[24] << 8) | r[25];
  EXPECT_EQ(status & kSyncTlvMismatch, kSyncTlvMismatch) << status;
  // A query for another instance is not answered.
  Send("0005 0015 0007 0011 00002002 66 0102030405060708");
  EXPECT_EQ(NextHex(200ms), "");
}

TEST_F(CpReportTest, DadResultsAreReportedWithTheirToken) {
  char lif[GNR_NAME_LEN] = "lrp-1", token[GNR_NAME_LEN] = "tok-9", none[GNR_NAME_LEN] = {};
  uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
  addr[15] = 1;
  EXPECT_EQ(GnrCpDadStatusReport(lif, addr, 3, none), HXK_BAD_PARAM);
  ASSERT_EQ(GnrCpDadStatusReport(lif, addr, 3, token), HXK_OK);
  // Status: type 4 | 153 | TLV 28 | 149 | LIF (64) | address | state | token (64)
  EXPECT_EQ(NextHex(), Plain("0004 0099 001c 0095 " + NameHex("lrp-1") + "20010db8000100000000000000000001 03 " +
                             NameHex("tok-9")));
  EXPECT_EQ(NextHex(200ms), "");
}

}  // namespace
}  // namespace gnrbtest
