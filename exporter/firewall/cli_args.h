// The command socket's argument texts: what each command accepts, parsed
// without side effects so that a refused argument changes nothing.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace ozn::exporter::firewall {

// Flow-aggregation mask bits by short name.
const std::map<uint32_t, std::string>& BitMasks();
// Always part of a mask set by name; it has no name of its own.
inline constexpr uint32_t kMaskAlwaysBit = 0x80000000u;
inline constexpr uint32_t kDefaultMask = 0x8002EB00u;

struct MaskParse {
  std::optional<uint32_t> mask;  // none: refused
  std::string unknownItem;       // the first item that named no bit
};
// "default", or a comma-separated list of names (items compared exactly,
// empty items refused).
MaskParse ParseMaskList(const std::string& text);

// The exporter's level names, 0 "none" to 6 "trivia"; empty for others.
std::string LogLevelName(int32_t level);
std::optional<int32_t> ParseLogLevel(const std::string& name);

// "off" 0, "on" 1.
std::optional<uint8_t> ParseOnOff(const std::string& text);

// Plain decimal digits whose value fits in `max`.
std::optional<uint32_t> ParseDecimal(const std::string& text, uint32_t max);

enum class DumpOption { kNow, kExport, kClear };
std::optional<DumpOption> ParseDumpOption(const std::string& text);
// True for JSON, false for the Protocol Buffers encoding.
std::optional<bool> ParseDumpFormat(const std::string& text);

// The context of an alarm set from the socket: JSON members without braces.
std::string AlarmContext(const std::string& instanceId, uint16_t value);

// Time since `then` as "[Nd ]HH:MM:SS"; "--:--:--" for 0, now or later.
std::string FormatElapsed(std::time_t then, std::time_t now);

}  // namespace ozn::exporter::firewall
