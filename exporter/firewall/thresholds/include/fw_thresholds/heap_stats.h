// The firewall heap statistics script's output: one heap a line,
//   <name>:<type>,<free bytes>,<size in bytes>
// with a name of at most 63 characters and a type of at most 15; only
// "HEAP" lines are watched, "PROC" lines are the script's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozn::exporter {

struct HeapStatsLine {
  static constexpr size_t kNameCapacity = 64;
  static constexpr size_t kTypeCapacity = 16;

  std::string name;
  std::string type;
  uint64_t freeBytes = 0;
  uint64_t sizeBytes = 0;
};

// The line's four fields; none when a field is missing, empty, not a
// number or too long for its buffer (the line is then to be skipped).
std::optional<HeapStatsLine> ParseHeapStatsLine(std::string_view line);

// The script's output cut into its non-empty lines. Output that filled
// `limit` without a final line feed was cut short by the reader: its last,
// partial line is dropped rather than read as a smaller number.
std::vector<std::string_view> HeapStatsLines(std::string_view output, size_t limit);

// `text` as the body of a JSON string.
std::string JsonEscaped(std::string_view text);

}  // namespace ozn::exporter
