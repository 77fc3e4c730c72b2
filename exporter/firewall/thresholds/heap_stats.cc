/*
 * Turns the heap script's raw text into checked readings. HeapStatsLines cuts the output into
 * views of single lines, and ParseHeapStatsLine consumes one line from the front, with FieldUntil
 * and Number each shortening the same `rest`. The line views point into the caller's buffer, which
 * must outlive them, while a parsed line owns copies of its name and type. JsonEscaped is
 * independent of both.
 */
#include "fw_thresholds/heap_stats.h"

#include <cstdio>

namespace ozn::exporter {
namespace {

// The characters before `stop`, at least one; none when `stop` never comes.
std::optional<std::string_view> FieldUntil(std::string_view& rest, char stop) {
  const size_t at = rest.find(stop);
  // An empty field counts as missing, and `rest` is left untouched on failure.
  if (at == 0 || at == std::string_view::npos) return std::nullopt;
  std::string_view field = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return field;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// An unsigned decimal number after optional blanks and "+", as the
// script's numbers are read; what follows it is left in `rest`.
std::optional<uint64_t> Number(std::string_view& rest) {
  size_t at = 0;
  while (at < rest.size() && IsBlank(rest[at])) ++at;
  if (at < rest.size() && rest[at] == '+') ++at;
  const size_t first = at;
  uint64_t value = 0;
  for (; at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; ++at) {
    const uint64_t digit = uint64_t(rest[at] - '0');
    // Tested before multiplying, so `value` never wraps: after 1844674407370955161 a digit 5 still
    // fits and gives UINT64_MAX, while a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (at == first) return std::nullopt;
  rest.remove_prefix(at);
  return value;
}

}  // namespace

std::optional<HeapStatsLine> ParseHeapStatsLine(std::string_view line) {
  std::string_view rest = line;
  const auto name = FieldUntil(rest, ':');
  if (!name || name->size() >= HeapStatsLine::kNameCapacity) return std::nullopt;
  const auto type = FieldUntil(rest, ',');
  if (!type || type->size() >= HeapStatsLine::kTypeCapacity) return std::nullopt;
  const auto freeBytes = Number(rest);
  // The comma must follow the digits directly, so "12 ,40" is refused.
  if (!freeBytes || rest.empty() || rest.front() != ',') return std::nullopt;
  rest.remove_prefix(1);
  const auto sizeBytes = Number(rest);
  if (!sizeBytes) return std::nullopt;
  return HeapStatsLine{std::string(*name), std::string(*type), *freeBytes, *sizeBytes};
}

std::vector<std::string_view> HeapStatsLines(std::string_view output, size_t limit) {
  // The final line feed is checked first, so output that fills the limit exactly at a line end
  // keeps its last line.
  if (!output.empty() && output.back() == '\n') {
    output.remove_suffix(1);
  } else if (output.size() >= limit) {
    const size_t last = output.rfind('\n');
    output = last == std::string_view::npos ? std::string_view() : output.substr(0, last);
  }
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

std::string JsonEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up don't compare as negative and get escaped as control
  // characters; they pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace ozn::exporter
