// The command arguments as an operator may type them: NUL-separated
// texts handed to every argument parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exporter/firewall/cli_args.h"

using namespace ozn::exporter::firewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back() += char(data[i]);
    }
  }
  for (const std::string& text : texts) {
    const MaskParse mask = ParseMaskList(text);
    if (mask.mask && (*mask.mask & kMaskAlwaysBit) == 0) __builtin_trap();
    ParseLogLevel(text);
    ParseOnOff(text);
    if (const auto value = ParseDecimal(text, UINT16_MAX); value && *value > UINT16_MAX) __builtin_trap();
    ParseDumpOption(text);
    ParseDumpFormat(text);
    const std::string context = AlarmContext(text, 1);
    // The instance text never closes the member it sits in.
    if (text != "dfw-cpu" && context.find("\",\"system_resource_usage\":\"1\"") != context.rfind("\",\"")) {
      __builtin_trap();
    }
  }
  return 0;
}
