// Arguments of the command socket's commands, of any content, through the
// identifier, number and level-name readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/config/cli/cli_util.h"
#include "agents/config/runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_OFF;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CfgAgent::UUIDType<CfgAgent::UuidMsg> id;
  CfgAgent::StringToUuid(text, id);
  uint32_t n = 0;
  // A number read unsigned is all digits and has the value they spell.
  if (CfgAgent::ParseUint32(text, n) &&
      (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || std::stoull(text) != n)) {
    __builtin_trap();
  }
  CfgAgent::ParseUint32(text, n, true);
  CfgAgent::LogLevelFromString(text);
  return 0;
}
