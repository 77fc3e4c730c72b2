// The start-up's readers: the node type and the level toggle.
#include "proxy/start_proxy.h"

#include <csignal>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "proxy/mpa/mpa_log.h"

namespace ozn::OznProxy::test {
namespace {

// Pins down two start-up helpers. ReadNodeType takes the first line that holds the key with a
// blank after its colon and drops eleven characters, so a leading x shifts the cut and leaves a
// blank in front. The signal handler changes the shared MPA level, which the test puts back.
TEST(NodeType, FirstMatchingLineCutAtItsTwelfthCharacter) {
  ::ozn::testing::TempDir dir("proxy-node-type");
  struct Case {
    const char* content;
    const char* type;
  } cases[] = {
      {"node-type: ozn-metalnode\n", "ozn-metalnode"},
      {"xnode-type: ozn-metalnode\n", " ozn-metalnode"},
      {"version: 4\nnode-type: ozn-skygate\nnode-type: ozn-metalnode\n", "ozn-skygate"},
      {"node-type:ozn-metalnode\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ReadNodeType(dir.Write("issue", c.content)), c.type);
  }
  EXPECT_EQ(ReadNodeType(dir.file("absent")), "");
}

TEST(UserSignal, TogglesTheMpaLevelBetweenInfoAndVerbose) {
  const int32_t saved = LoadLogLevel(mpa::log_level);
  StoreLogLevel(mpa::log_level, OZN_WARNING);
  // From WARNING the first signal gives INFO; after that DEBUG and INFO alternate.
  for (int32_t expected : {OZN_INFO, OZN_DEBUG, OZN_INFO}) {
    MPASigUser1Handler(SIGUSR1);
    EXPECT_EQ(LoadLogLevel(mpa::log_level), expected);
  }
  MPASigUser1Handler(SIGUSR2);
  EXPECT_EQ(LoadLogLevel(mpa::log_level), OZN_INFO);
  StoreLogLevel(mpa::log_level, saved);
}

}  // namespace
}  // namespace ozn::OznProxy::test
