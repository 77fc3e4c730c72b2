// A filter's small switches against a vNIC filter of the firewall module in
// the test's process: TCP strict and the debug levels from a configuration
// text, the export version and IDS mode through the C functions.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "lumofw/command.h"
#include "lumofw/config_api.h"
#include "lumofw/debug_api.h"
#include "vnic_filter.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

using LumoSwitchesLibTest = VnicFilterTest;

std::string g_printed;
void Print(void*, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_printed += text;
}

// Loads `text` and evaluates it against the test's filter.
FWStatus_t Evaluate(fwlibhandle_* h, marrow_port_* port, const char* text) {
  fwlibhandle_* unused = nullptr;
  void* config = nullptr;
  if (FWStatus_t st = FW_LoadConfigString(text, &unused, &config)) return st;
  const FWStatus_t st = FW_EvaluateConfigFile(h, config, port, nullptr);
  FW_FreeConfigFile(config);
  return st;
}

TEST_F(LumoSwitchesLibTest, TcpStrictAndDebugFromText) {
  fwlibhandle_* h = handle_.get();
  FW_SetLibPrettyPrinting(Print, nullptr);
  g_printed.clear();
  ASSERT_EQ(Evaluate(h, &port_, "enable tcp strict; describe tcp strict; disable TCP strict; describe tcp strict;"),
            FW_STATUS_OK);
  EXPECT_EQ(g_printed, "tcp strict: enabled\ntcp strict: disabled\n");
  // The module takes the data path's level only.
  EXPECT_EQ(Evaluate(h, &port_, "debug dp 4;"), FW_STATUS_OK);
  EXPECT_NE(Evaluate(h, &port_, "debug cp 4;"), FW_STATUS_OK);
  FW_SetLibPrettyPrinting(nullptr, nullptr);

  ASSERT_EQ(FW_DebugComponent(h, &port_, nullptr, 3, 9), FW_STATUS_OK);
  FWDebugStatus_ status{};
  status.count = FW_DEBUG_COMPONENTS;
  ASSERT_EQ(FW_DebugStatus(h, &port_, nullptr, &status), FW_STATUS_OK);
  EXPECT_EQ(status.level[3], 9);
  ASSERT_EQ(FW_DebugComponent(h, &port_, nullptr, 255, 2), FW_STATUS_OK);
  ASSERT_EQ(FW_DebugStatus(h, &port_, nullptr, &status), FW_STATUS_OK);
  EXPECT_EQ(status.level[3], 2);
  EXPECT_EQ(status.level[21], 2);
}

TEST_F(LumoSwitchesLibTest, ExportVersionAndIdsModeReadBack) {
  fwlibhandle_* h = handle_.get();
  // The module keeps the last version it accepted.
  FWValtryExportver_ version{500};
  ASSERT_EQ(FW_SetValtryExportver(h, &port_, nullptr, &version), FW_STATUS_OK);
  FWValtryExportver_ refused{700};
  EXPECT_NE(FW_SetValtryExportver(h, &port_, nullptr, &refused), FW_STATUS_OK);
  version.version = 0;
  ASSERT_EQ(FW_GetValtryExportver(h, &port_, nullptr, &version), FW_STATUS_OK);
  EXPECT_EQ(version.version, 500u);

  uint32_t enabled = 7;
  ASSERT_EQ(FW_SetIDSMode(h, &port_, 1), FW_STATUS_OK);
  ASSERT_EQ(FW_GetIsIDSEnabled(h, &port_, &enabled), FW_STATUS_OK);
  EXPECT_EQ(enabled, 1u);
  ASSERT_EQ(FW_SetIDSMode(h, &port_, 0), FW_STATUS_OK);
  ASSERT_EQ(FW_GetIsIDSEnabled(h, &port_, &enabled), FW_STATUS_OK);
  EXPECT_EQ(enabled, 0u);
}

}  // namespace
}  // namespace lumo::testing
