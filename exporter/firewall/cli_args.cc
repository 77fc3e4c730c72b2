/*
 * Converts between the texts of socket commands and typed values, keeping no state beyond constant
 * tables. The parsers return an empty optional, or a MaskParse without a mask, for text they
 * refuse, so a handler can check everything before it changes a setting. The formatting functions
 * go the other way, to level names, alarm contexts and elapsed times.
 */
#include "exporter/firewall/cli_args.h"

#include <cstdio>

namespace ozn::exporter::firewall {
namespace {

// The index is the level itself, so the order matters to both LogLevelName and ParseLogLevel.
const char* const kLevelNames[] = {"none", "panic", "error", "warning", "info", "verbose", "trivia"};
constexpr int32_t kLevelCount = int32_t(sizeof kLevelNames / sizeof kLevelNames[0]);

// The text as a JSON string's inside: quotes, backslashes and control
// characters escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  // Unsigned, because with a signed char the bytes of UTF-8 text from 0x80 up would be negative
  // and be escaped as control characters.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

const std::map<uint32_t, std::string>& BitMasks() {
  static const std::map<uint32_t, std::string> masks = {
      {0x100, "si"}, {0x200, "di"}, {0x800, "p"}, {0x1000, "sp"},
      {0x2000, "dp"}, {0x4000, "d"}, {0x8000, "r"}, {0x20000, "sid"},
  };
  return masks;
}

MaskParse ParseMaskList(const std::string& text) {
  MaskParse result;
  if (text == "default") {
    result.mask = kDefaultMask;
    return result;
  }
  // The mask starts from the unnamed bit, so "si,di" gives 0x80000000 | 0x100 | 0x200 =
  // 0x80000300.
  uint32_t mask = kMaskAlwaysBit;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    // A trailing comma leaves one last empty item, which matches no name, so "si," is refused.
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    bool known = false;
    for (const auto& [bit, name] : BitMasks()) {
      if (name == item) {
        mask |= bit;
        known = true;
        break;
      }
    }
    if (!known) {
      // The mask stays unset here, so names already matched have no effect.
      result.unknownItem = item;
      return result;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  result.mask = mask;
  return result;
}

std::string LogLevelName(int32_t level) {
  return level >= 0 && level < kLevelCount ? kLevelNames[level] : "";
}

std::optional<int32_t> ParseLogLevel(const std::string& name) {
  for (int32_t level = 0; level < kLevelCount; ++level) {
    if (name == kLevelNames[level]) return level;
  }
  return std::nullopt;
}

std::optional<uint8_t> ParseOnOff(const std::string& text) {
  if (text == "off") return 0;
  if (text == "on") return 1;
  return std::nullopt;
}

std::optional<uint32_t> ParseDecimal(const std::string& text, uint32_t max) {
  // Ten digits are enough for 4294967295, and at most 9999999999 can build up in the 64-bit value,
  // so the loop can't overflow before the check against max.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value > max) return std::nullopt;
  return uint32_t(value);
}

std::optional<DumpOption> ParseDumpOption(const std::string& text) {
  if (text == "now") return DumpOption::kNow;
  if (text == "export") return DumpOption::kExport;
  if (text == "clear") return DumpOption::kClear;
  return std::nullopt;
}

std::optional<bool> ParseDumpFormat(const std::string& text) {
  if (text == "json") return true;
  if (text == "pb") return false;
  return std::nullopt;
}

std::string AlarmContext(const std::string& instanceId, uint16_t value) {
  const std::string usage = "\"system_resource_usage\":\"" + std::to_string(value) + "\"";
  // For "dfw-cpu" and 91 the result is "system_resource_usage":"91". Any other instance is also
  // named as the heap type, escaped because its text comes from outside.
  if (instanceId == "dfw-cpu") return usage;
  return "\"heap_type\":\"" + Escaped(instanceId) + "\"," + usage;
}

std::string FormatElapsed(std::time_t then, std::time_t now) {
  constexpr const char* kNothing = "--:--:--";
  if (then == 0) return kNothing;
  const long long elapsed = static_cast<long long>(now) - static_cast<long long>(then);
  if (elapsed <= 0) return kNothing;
  // 93784 seconds are 1 day and 7384 seconds, shown as "1d 02:03:04". Below one day the day part
  // is left out.
  const long long days = elapsed / 86400;
  const int hours = int(elapsed % 86400 / 3600);
  const int minutes = int(elapsed % 3600 / 60);
  const int seconds = int(elapsed % 60);
  char text[40];
  if (days >= 1) {
    std::snprintf(text, sizeof text, "%lldd %02d:%02d:%02d", days, hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, seconds);
  }
  return text;
}

}  // namespace ozn::exporter::firewall
