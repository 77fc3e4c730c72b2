// Bytes of any content as the packet-filter table device's exclude table
// through the span configuration's reader: it stops at the first bad entry
// and never reads past what it is given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgAgent::cfgAgentLogConsoleOutput = false;
  CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_OFF;
  CfgAgent::cfgAgentDfwLogLevel = CfgAgent::LEVEL_OFF;
  // A copy of its own size, so a read past the end is caught.
  std::vector<uint8_t> table(data, data + size);
  CfgAgent::DfwSpanConfig::Vnics vnics;
  const bool ok = CfgAgent::DfwSpanConfig::ParseExcludeTable(table.data(), table.size(), vnics);
  if (ok && vnics.size() > size / 23) __builtin_trap();
  return 0;
}
