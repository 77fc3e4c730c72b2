// Log channels against a collector on their socket.
#include <gtest/gtest.h>

#include <string>

#include "common/testing/wait.h"
#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"
#include "platform/hxktest/logchannel_reader.h"

namespace hxk {

class LogChannelTest : public testing::HostFixture {};

// Lines written before the collector comes are kept for it, in order, and the
// buffer reads empty once they are handed over.
TEST_F(LogChannelTest, KeepsLinesUntilACollectorTakesThem) {
  Host::Scope scope(host());
  hxk_LogChannel ch = LogChannel_Create(1 << 16, "pkt");
  ASSERT_NE(ch, nullptr);
  for (int i = 0; i < 3; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(LogChannel_Write(ch, line.data(), line.size()), HXK_OK);
  }
  EXPECT_FALSE(LogChannel_BufferIsEmpty(ch));
  testing::LogChannelReader reader(root(), "pkt");
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.WaitLines(3));
  ASSERT_EQ(LogChannel_Write(ch, "after\n", 6), HXK_OK);
  ASSERT_TRUE(reader.WaitLines(4));
  EXPECT_EQ(reader.text(), "line 0\nline 1\nline 2\nafter\n");
  EXPECT_TRUE(ozn::testing::Eventually([&] { return LogChannel_BufferIsEmpty(ch) != 0; }));
  LogChannel_Destroy(ch);
}

// A write that does not fit is dropped whole; what is in the ring stays, and
// the ring wraps correctly once drained.
TEST_F(LogChannelTest, AFullRingDropsTheNewLineWhole) {
  Host::Scope scope(host());
  hxk_LogChannel ch = LogChannel_Create(16, "small");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(LogChannel_Write(ch, "0123456789\n", 11), HXK_OK);
  EXPECT_EQ(LogChannel_Write(ch, "abcdef\n", 7), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(LogChannel_Dropped(ch), 1u);
  testing::LogChannelReader reader(root(), "small");
  ASSERT_TRUE(reader.WaitLines(1));
  ASSERT_TRUE(ozn::testing::Eventually([&] { return LogChannel_BufferIsEmpty(ch) != 0; }));
  EXPECT_EQ(LogChannel_Write(ch, "abcdefghijklm\n", 14), HXK_OK);  // wraps around the end
  ASSERT_TRUE(reader.WaitLines(2));
  EXPECT_EQ(reader.lines()[1], "abcdefghijklm");
  LogChannel_Destroy(ch);
}

TEST_F(LogChannelTest, NamesAreUniqueWhileLiveAndReusableAfter) {
  Host::Scope scope(host());
  hxk_LogChannel ch = LogChannel_Create(1024, "dfw");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(LogChannel_Create(1024, "dfw"), nullptr);
  for (const char* bad : {"", "a/b", "0123456789012345678901234567890123"}) {
    EXPECT_EQ(LogChannel_Create(1024, bad), nullptr) << bad;
  }
  EXPECT_EQ(LogChannel_Create(0, "zero"), nullptr);
  LogChannel_Write(ch, "old\n", 4);
  LogChannel_Destroy(ch);
  EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "dfw"));
  ch = LogChannel_Create(1024, "dfw");
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(LogChannel_Write(ch, "new\n", 4), HXK_OK);
  testing::LogChannelReader reader(root(), "dfw");
  ASSERT_TRUE(reader.WaitLines(1));
  EXPECT_EQ(reader.text(), "new\n");  // nothing of the old channel
  LogChannel_Destroy(ch);
  LogChannel_Destroy(nullptr);
}

// A second collector takes over; the first one is cut off.
TEST_F(LogChannelTest, ANewerCollectorReplacesTheOlder) {
  Host::Scope scope(host());
  hxk_LogChannel ch = LogChannel_Create(4096, "pair");
  ASSERT_NE(ch, nullptr);
  testing::LogChannelReader first(root(), "pair");
  ASSERT_EQ(LogChannel_Write(ch, "one\n", 4), HXK_OK);
  ASSERT_TRUE(first.WaitLines(1));
  testing::LogChannelReader second(root(), "pair");
  ASSERT_TRUE(second.connected());
  // The drainer takes the newer connection when it next looks; keep writing
  // until the second collector sees a line.
  ASSERT_TRUE(ozn::testing::Eventually([&] {
    LogChannel_Write(ch, "two\n", 4);
    return !second.lines().empty();
  }));
  size_t seen = first.lines().size();
  ASSERT_EQ(LogChannel_Write(ch, "three\n", 6), HXK_OK);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return second.text().find("three\n") != std::string::npos; }));
  EXPECT_EQ(first.lines().size(), seen);
  LogChannel_Destroy(ch);
}

TEST_F(LogChannelTest, AChannelLeftAtUnloadIsReportedAndDestroyed) {
  Load("tmod_logch");
  std::string error;
  ASSERT_EQ(host().unload("tmod_logch", &error), HXK_OK) << error;
  ExpectLeak("left log channel \"tmod_logch\"");
  EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "tmod_logch"));
}

}  // namespace hxk
