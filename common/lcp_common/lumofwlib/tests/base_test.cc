// Status texts, exception statuses, the log back end and the batch switch.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumofw/exceptions.h"
#include "lumofw/lib_config.h"
#include "lumofw/log.h"

namespace LumoFirewall {
namespace {

TEST(FwStatus, TextsAndUnknownCodes) {
  struct Case {
    FWStatus_t status;
    const char* text;
  } cases[] = {{0, "ok"}, {5, "unknown error"}, {26, "bad state"}, {61, "Threshold crossed"},
               {70, "failed to find uid to sid mapping"}, {71, "unknown error code: 71"},
               {74, "unknown error code: 74"}};
  for (const Case& c : cases) EXPECT_STREQ(FW_StatusToString(c.status), c.text) << c.status;
}

TEST(FwExceptions, StatusAndText) {
  struct Case {
    CLumoFWException e;
    FWStatus_t status;
    std::string text;
  } cases[] = {
      {CLumoFWException(), 5, ""},
      {CIoctlException("ioctl", ENOMEM), 65, "ioctl"},
      {CIoctlException("ioctl", EINVAL), 19, "ioctl"},
      {CInvalidTCPFlagsException(18), 40, "invalid TCP flags: 0x0012"},
      {CUnsupportedException("unsupported marrowport type ", 9), 7, "unsupported marrowport type 9"},
      {CUnknownMsgBufTypeException(4), 3, "unknown message buffer type: 4"},
      {CInsufficientMsgBufException(10, 4), 9, "expect 10 byte in message buffer, but only get 4 bytes"},
      {CInvalidContainerNameException("a", "b"), 69, "invalid container name: a(b)"},
      {CCannotOpenDevException("/dev/x", 2), 12, "cannot open device /dev/x: 2"},
      {CInvalidUidException(), 70, "missing uid to sid mapping"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.retcode(), c.status) << c.text;
    EXPECT_EQ(c.e.what(), c.text);
  }
  // Every formatted text is cut at 255 characters.
  EXPECT_EQ(std::string(CIDTooLongException(std::string(400, 'x').c_str()).what()).size(), 255u);
}

struct Line {
  int level;
  std::string text;
};
std::vector<Line> g_lines;

void Capture(int level, const char* format, va_list args) {
  char text[2048];
  vsnprintf(text, sizeof text, format, args);
  g_lines.push_back({level, text});
}

class FwLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    FW_RegisterLogger(Capture, 4);
  }
  void TearDown() override {
    FW_UnregisterLogger();
    FW_SetLibVerboseLevel(FW_COMPONENT_ALL, 0);
  }
};

TEST_F(FwLogging, CallbackLevelsFollowTheBase) {
  ASSERT_EQ(FW_Log(kLogInfo, kLogApi, "i %d", 1), 0u);
  ASSERT_EQ(FW_Log(kLogDebug, kLogApi, "d"), 0u);  // written even at verbose level 0
  ASSERT_EQ(FW_Log(kLogWarning, kLogApi, "w"), 0u);
  ASSERT_EQ(FW_Log(kLogError, kLogApi, "e"), 0u);
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0].level, 4);
  EXPECT_EQ(g_lines[0].text, "[INFO(api)] i 1\n");
  EXPECT_EQ(g_lines[1].level, 5);
  EXPECT_EQ(g_lines[2].level, 2);
  EXPECT_EQ(g_lines[3].level, 1);
}

TEST_F(FwLogging, BadLevelOrComponentIsRefused) {
  EXPECT_EQ(FW_Log(5, kLogApi, "x"), 3u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].text.find("invalid log level 5"), std::string::npos);
  EXPECT_EQ(FW_Log(kLogInfo, FW_GetComponentCount(), "x"), 3u);
  EXPECT_EQ(FW_Log(kLogInfo, kLogApi, nullptr), 3u);
}

TEST_F(FwLogging, DebugLinesOnlyAboveTheComponentLevel) {
#define LUMOFW_UNIT "LumoFWTest"
  LUMOFW_DEBUG(kLogCmd, 0, "hidden\n");
  EXPECT_TRUE(g_lines.empty());
  FW_SetLibVerboseLevel(kLogCmd, 1);
  LUMOFW_DEBUG(kLogCmd, 0, "shown %d\n", 7);
  LUMOFW_DEBUG(kLogCmd, 1, "hidden\n");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text.rfind("lumofw:cmd LumoFWTest:TestBody():", 0), 0u) << g_lines[0].text;
  EXPECT_NE(g_lines[0].text.find(" shown 7\n"), std::string::npos);
#undef LUMOFW_UNIT
}

TEST(FwComponents, NamesAndRegistration) {
  EXPECT_EQ(FW_StringToComponent("API"), 1u);
  EXPECT_EQ(FW_StringToComponent("nosuch"), 64u);
  EXPECT_STREQ(FW_ComponentToString(255), "all");
  unsigned id = 0;
  EXPECT_EQ(FW_RegisterComponent("sixteen-chars-xx", &id), 3u);
  EXPECT_EQ(FW_RegisterComponent("x", nullptr), 3u);
  const unsigned builtin = FW_GetComponentCount();
  for (unsigned i = builtin; i < FW_COMPONENT_MAX; ++i) {
    char name[16];
    snprintf(name, sizeof name, "c%u", i);
    ASSERT_EQ(FW_RegisterComponent(name, &id), 0u);
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(FW_RegisterComponent("onemore", &id), 56u);
  EXPECT_EQ(FW_StringToComponent("c63"), 63u);
  int level = -1;
  FW_SetLibVerboseLevel(63, 2);
  EXPECT_EQ(FW_GetLibVerboseLevel(63, &level), 0u);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(FW_GetLibVerboseLevel(64, &level), 55u);
}

TEST(FwConfig, BatchSwitch) {
  struct Case {
    const char* text;
    bool answered;
    bool value;
  } cases[] = {{nullptr, false, false}, {"TRUE", true, true}, {"False", true, false}, {"yes", false, false}};
  for (const Case& c : cases) {
    if (c.text) setenv("lumofwlib_exec_batch_cmd", c.text, 1); else unsetenv("lumofwlib_exec_batch_cmd");
    bool value = false;
    EXPECT_EQ(CLumoFWLibConfig::GetInstance()->readConfig(CLumoFWLibConfig::kBatchCommands, &value), c.answered)
        << (c.text ? c.text : "unset");
    EXPECT_EQ(value, c.value);
  }
  bool value = false;
  EXPECT_FALSE(CLumoFWLibConfig::GetInstance()->readConfig(1, &value));
  unsetenv("lumofwlib_exec_batch_cmd");
}

}  // namespace
}  // namespace LumoFirewall
