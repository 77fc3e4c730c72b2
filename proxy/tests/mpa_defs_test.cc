// The MPA part's printed names and its log level, which SIGUSR1 toggles
// while the process runs.
#include "proxy/mpa/mpa_defs.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/voz_cluster.h"
#include "proxy/start_proxy.h"

namespace ozn::mpa {
namespace {

TEST(MpaDefs, NamesOutOfRangeAreUnknown) {
  EXPECT_STREQ(EventName(EngineEvent::RESET), "RESET");
  EXPECT_STREQ(EventName(EngineEvent::START), "START");
  // EventName is asked for 8 and StateName for 7, plain integers beyond the named values; a fixed
  // text comes back instead of a read past the names.
  EXPECT_STREQ(EventName(8), "Unknown Event");
  EXPECT_STREQ(StateName(EngineState::RCVY), "RCVY");
  EXPECT_STREQ(StateName(EngineState::INIT), "INIT");
  EXPECT_STREQ(StateName(7), "Unknown State");
  EXPECT_STREQ(VozConnectionStateName(3), "UNKNOWN_CONNECTION_STATE");
}

TEST(MpaDefs, TheConfigHashReportsAChange) {
  ConfigHash hash;
  // A fresh hash holds the empty text. Replace returns true when its argument differs from what
  // was held, so the second "h1" reports no change.
  EXPECT_EQ(hash.Get(), "");
  EXPECT_TRUE(hash.Replace("h1"));
  EXPECT_FALSE(hash.Replace("h1"));
  EXPECT_EQ(hash.Get(), "h1");
}

// The capture takes OZN_DEBUG throughout, so whether a line appears depends on log_level. The
// handler is called as an ordinary function: the first call moves the level from OZN_INFO to
// OZN_DEBUG, the second moves it back, and just the line put between them is expected.
TEST(MpaDefs, VerboseLinesNeedBothLevels) {
  ::ozn::testing::ScopedLevel level(log_level, OZN_INFO);
  ::ozn::testing::LogCapture log(OZN_DEBUG);
  MPA_LOG(OZN_DEBUG).put("verbose line one");
  ::ozn::OznProxy::MPASigUser1Handler(SIGUSR1);
  EXPECT_EQ(log_level, OZN_DEBUG);
  MPA_LOG(OZN_DEBUG).put("verbose line two");
  ::ozn::OznProxy::MPASigUser1Handler(SIGUSR1);
  EXPECT_EQ(log_level, OZN_INFO);
  MPA_LOG(OZN_DEBUG).put("verbose line three");
  const std::string text = log.Stop();
  EXPECT_EQ(text.find("verbose line one"), std::string::npos);
  EXPECT_NE(text.find("verbose line two"), std::string::npos);
  EXPECT_EQ(text.find("verbose line three"), std::string::npos);
}

}  // namespace
}  // namespace ozn::mpa
