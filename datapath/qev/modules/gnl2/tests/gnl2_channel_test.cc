// The overlay channel against a test agent: session open and full
// synchronisation, state reports, and malformed messages dropped with the
// control plane marked out of sync until the next session.
#include "gnl2_agent.h"
#include "gnl2_fixture.h"

namespace gnl2test {
namespace {

class Gnl2ChannelTest : public Gnl2Test {
 protected:
  void SetUp() override {
    Gnl2Test::SetUp();
    std::string why;
    ASSERT_TRUE(agent_.Connect(&why)) << why;
  }
  void TearDown() override {
    agent_.Close();
    Gnl2Test::TearDown();
  }
  Agent agent_;
};

TEST_F(Gnl2ChannelTest, SessionOpenIsAcknowledgedAndEndsItsFullSync) {
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, 0x01020304)));
  // The ID comes back byte for byte, first in the ACK, then in the end of the
  // synchronisation (no instance here, so nothing in between).
  EXPECT_EQ(ToHex(agent_.Next()), "000d000d000100090201020304");
  EXPECT_EQ(ToHex(agent_.Next()), "000d000d000100090301020304");
  EXPECT_EQ(LogCount("Init the control plane after receiving a session control open message"), 1u);
  // Other operations change nothing and are not answered.
  for (uint8_t op : {GNL2_SESSION_OPEN_ACK, GNL2_SESSION_FULL_SYNC_END, GNL2_SESSION_CLOSE})
    ASSERT_TRUE(agent_.Send(SessionCtrl(op, 7)));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_TRUE(agent_.skipped().empty());
}

TEST_F(Gnl2ChannelTest, StateQueryAnswersEveryOutOfSyncTlv) {
  Bytes two = Msg(GNL2_MSG_STATE_QUERY, Hex("0001 0004 0001 0004"));
  ASSERT_TRUE(agent_.Send(two));
  EXPECT_EQ(ToHex(agent_.Next()), "000c00090001000500");
  EXPECT_EQ(ToHex(agent_.Next()), "000c00090001000500");
}

// Each message would have a reader step past what it carries: it is dropped
// whole, the agent learns of it from the next state query, and a new
// session brings the control plane back in sync.
TEST_F(Gnl2ChannelTest, MalformedMessagesMarkOutOfSyncUntilTheNextSession) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"TLV length past the message", "0005 000c 0005 0040 00000007"},
      {"numDel larger than the entries",
       "0005 0025 0005 0021 00000007 00001389 0002 c0000201 00000005 c0000200 020000000001 00"},
      {"VTEP group member count past the TLV",
       "0005 0028 000c 0024 00000007 0000 0001 00000009 01 00 00 02 00000005 c0000202 020000000002 00 00"},
      {"configure item shorter than its value", "0002 0009 0001 0005 0f"},
      {"VNI membership without its op", "0003 000c 00000007 00001389"},
      {"session TLV longer than the message", "000d 000d 0001 0020 01 01020304"},
  };
  uint32_t session = 100;
  size_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(agent_.Send(Hex(c.hex)));
    EXPECT_EQ(agent_.AskOutOfSync(), 1);
    EXPECT_EQ(LogCount("Dropped a malformed message"), ++dropped);
    ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, ++session)));
    EXPECT_EQ(agent_.NextOf(GNL2_MSG_SESSION_CTRL)[8], GNL2_SESSION_OPEN_ACK);
    EXPECT_EQ(agent_.NextOf(GNL2_MSG_SESSION_CTRL)[8], GNL2_SESSION_FULL_SYNC_END);
    EXPECT_EQ(agent_.AskOutOfSync(), 0);
  }
}

TEST_F(Gnl2ChannelTest, WellFormedMessagesForUnknownObjectsLeaveTheControlPlaneInSync) {
  const char* messages[] = {
      "0002 0028 0001 0006 0ff5 0003 0006 03e8 0004 0006 0064 0005 0006 0014 0006 0006 02d0 0007 0006 0258",
      "0002 0011 0102 000d 00000007 00001389 01",
      "0003 000d 00000007 00001389 01",
      "0004 000f 00000007 00 00001389 01 01",
      "0005 0038 0005 0034 00000007 00001389 0001 c0000201 00000005 c0000200 020000000001 00"
      " c0000202 00000006 c0000200 020000000002 00",
      "03e9 0010 00000007 00001389 0a000009",
      "0063 0004",
  };
  for (const char* m : messages) ASSERT_TRUE(agent_.Send(Hex(m)));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("Dropped a malformed message"), 0u);
}

}  // namespace
}  // namespace gnl2test
