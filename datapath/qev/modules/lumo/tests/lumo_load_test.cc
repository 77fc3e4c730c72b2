// The module loaded into a host: its start-up, the packet-log channel, the
// purge thread and a clean unload.
#include <filesystem>

#include "common/testing/wait.h"
#include "platform/hxktest/host_fixture.h"
#include "platform/hxktest/logchannel_reader.h"

namespace lumo::testing {
namespace {

class LumoLoadTest : public hxk::testing::HostFixture {
 protected:
  bool WorldLive(const std::string& name) {
    for (const auto& w : host().liveWorlds()) {
      if (w == name) return true;
    }
    return false;
  }
};

TEST_F(LumoLoadTest, LoadStartsTheEngineAndUnloadEndsIt) {
  Load("ozn-lumo");
  EXPECT_EQ(LogCount("Initializing lumo module..."), 1u);
  EXPECT_TRUE(WorldLive("LUMO PF Purge Thread"));
  EXPECT_TRUE(std::filesystem::exists(root() / "logchannel" / "dfwpktlogchannel_ozn"));
  EXPECT_TRUE(std::filesystem::exists(root() / "logchannel" / "dlbAccessLogChannel_ozn"));
  hxk::testing::LogChannelReader reader(root(), "dfwpktlogchannel_ozn");
  EXPECT_TRUE(ozn::testing::Eventually([&] { return reader.connected(); }));
  ASSERT_EQ(host().unload("ozn-lumo"), HXK_OK);
  EXPECT_EQ(LogCount("Cleaning up lumo module for unload"), 1u);
  EXPECT_FALSE(WorldLive("LUMO PF Purge Thread"));
  EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "dfwpktlogchannel_ozn"));
  EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "dlbAccessLogChannel_ozn"));
  // A second load starts from scratch.
  Load("ozn-lumo");
  EXPECT_TRUE(WorldLive("LUMO PF Purge Thread"));
}

// Loaded for a live upgrade the module keeps the old module's channel and
// only lowers its log level.
TEST_F(LumoLoadTest, LiveUpgradeMakesNoChannel) {
  Load("ozn-lumo", {"isLiveUpgrade=1"});
  EXPECT_EQ(LogCount("lumo setting log level to warning. LiveUpgrade is Enabled"), 1u);
  EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "dfwpktlogchannel_ozn"));
  EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "dlbAccessLogChannel_ozn"));
}

// A module heap too small for the state tables fails the load; the fixture
// checks that nothing stays behind.
TEST_F(LumoLoadTest, AHeapTooSmallFailsTheLoadCleanly) {
  EXPECT_NE(host().load("ozn-lumo", {"LUMO_HEAP_MIN_SIZE=1048576", "LUMO_HEAP_MAX_SIZE=1048576"}), HXK_OK);
  EXPECT_EQ(LogCount("pf_modevent failed: 12"), 1u);
  EXPECT_FALSE(WorldLive("LUMO PF Purge Thread"));
  EXPECT_FALSE(std::filesystem::exists(root() / "logchannel" / "dfwpktlogchannel_ozn"));
}

// Sizes the heap check refuses fail the load before any heap exists.
TEST_F(LumoLoadTest, HeapSizesOutOfBoundsFailTheLoad) {
  EXPECT_NE(host().load("ozn-lumo", {"LUMO_RULES_HEAP_MAX_SIZE=3221225472"}), HXK_OK);
  EXPECT_EQ(LogCount("Max heap allowed 3221225471 bytes"), 1u);
  EXPECT_EQ(LogCount("Module rules heap memory constraints failure"), 1u);
  EXPECT_NE(host().load("ozn-lumo", {"LUMO_ATTR_HEAP_MIN_SIZE=67108864", "LUMO_ATTR_HEAP_MAX_SIZE=33554432"}), HXK_OK);
  EXPECT_EQ(LogCount("Module attr heap memory constraints failure"), 1u);
  EXPECT_TRUE(host().liveHeaps().empty());
  // The service-insertion heap is not checked: its sizes are the user's.
  Load("ozn-lumo", {"LUMO_SI_HEAP_MIN_SIZE=16777216", "LUMO_SI_HEAP_MAX_SIZE=16777216"});
  EXPECT_EQ(LogCount("for lumo-si heap size"), 0u);
}

}  // namespace
}  // namespace lumo::testing
