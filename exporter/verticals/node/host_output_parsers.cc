/*
 * Turns the text printed by the host's tools into numbers and per-name tables, without running a
 * tool itself. Readers of a whole output first pass it through Terminated, which cuts it to what
 * the caller's buffer would hold and tells whether it was full; line readers pick words by
 * position or values by label. Counters stay text in an InterfaceStats table until StringToInt
 * converts them for recording. Tables passed in are added to and not cleared, so the caller
 * decides when they start empty.
 */
#include "exporter/verticals/node/host_output_parsers.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tools/exporter_tools.h"

namespace ozn::exporter::node {
namespace {

constexpr const char* kParseError = "errorCode:MPA12102";

// The text as the callers of Exec terminate it: at the count, or at the
// buffer's last byte when the output filled it (`full` then set).
std::string Terminated(std::string_view output, uint32_t bufferSize, bool& full) {
  // One byte is reserved for the terminator: with a size of 64, an output of 64 bytes is full and
  // keeps 63, while one of 63 is kept whole. A size of 0 sets no limit.
  full = bufferSize > 0 && output.size() >= bufferSize;
  const size_t keep = full ? bufferSize - 1 : output.size();
  std::string text(output.substr(0, keep));
  // What a C string of the buffer would hold: up to its first zero byte.
  text.resize(std::strlen(text.c_str()));
  return text;
}

struct Label {
  const char* text;
  const char* stat;
};

// A text is looked for anywhere in the line and the first matching row wins, so a new row must not
// match lines meant for a later one. "Tx Carrier Errors" does not match "Tx Errors", as those two
// words are not adjacent in it.
constexpr Label kPxnicLabels[] = {
    {"Rx Packets", "rx_packets"}, {"Rx Bytes", "rx_bytes"},     {"Rx Errors", "rx_errors"},
    {"Rx Dropped", "rx_dropped"}, {"Tx Packets", "tx_packets"}, {"Tx Bytes", "tx_bytes"},
    {"Tx Errors", "tx_errors"},   {"Tx Dropped", "tx_dropped"}, {"Tx Carrier Errors", "tx_carrier"},
};
constexpr Label kHxkLabels[] = {
    {"rx pkts:", "rx_packets"},     {"rx bytes:", "rx_bytes"},  {"rx errors:", "rx_errors"},
    {"rx discards:", "rx_dropped"}, {"tx pkts:", "tx_packets"}, {"tx bytes:", "tx_bytes"},
    {"tx errors:", "tx_errors"},    {"tx discards:", "tx_dropped"},
};

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

template <size_t N>
void StoreLabelled(const std::string& line, const Label (&labels)[N], InterfaceStats& stats) {
  for (const Label& label : labels) {
    if (line.find(label.text) == std::string::npos) continue;
    // "   Rx Bytes: 512 " stores "512" under rx_bytes. Without a colon the whole trimmed line is
    // stored, and StringToInt rejects it later if it starts with a word. A label seen again
    // overwrites the earlier value.
    const size_t colon = line.find(':');
    stats[label.stat] = Trimmed(colon == std::string::npos ? line : line.substr(colon + 1));
    return;
  }
}

}  // namespace

std::vector<std::string> SplitTokens(const std::string& line, char separator) {
  std::vector<std::string> tokens;
  size_t at = 0;
  // Empty tokens are never pushed, so columns padded with several blanks keep their positions. In
  // "a  b" the second blank makes end equal to at and is passed over, leaving a and b. An empty
  // line gives no tokens.
  while (at <= line.size()) {
    size_t end = line.find(separator, at);
    if (end == std::string::npos) end = line.size();
    if (end > at) tokens.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return tokens;
}

std::optional<LoadAverages> ParseLoadAverage(std::string_view output, uint32_t bufferSize, const char* command) {
  static constexpr const char* kOp = "SetLoadAverage";
  bool changed = false;
  const std::string text = Terminated(output, bufferSize, changed);
  const char* start = text.c_str();
  const char* end = start + text.size();
  LoadAverages load;
  // An output that filled the buffer may be cut, so it is refused without looking at its lines.
  if (!changed) {
    // Line 1 is a heading; the 15-minute line comes before the 5-minute one.
    const char* lines[3];
    lines[0] = NextLine(start);
    lines[1] = NextLine(lines[0]);
    lines[2] = NextLine(lines[1]);
    changed = lines[0] == end || lines[1] == end || lines[2] == end;
    struct Pattern {
      const char* format;
      float* value;
      const char* debug;
    };
    // A blank in a format matches any run of whitespace, even none, but the other characters must
    // match: the 15-minute line fails the 1-minute pattern at its 5. The rows follow the output's
    // order, each with its own target field, so lines in another order are refused.
    const Pattern patterns[3] = {
        {"   Load 1 Minute: %f\n", &load.one, "[QevHostNodeStatusVertical][%s] Could not get 1min: %s"},
        {"   Load 15 Minutes: %f\n", &load.fifteen, "[QevHostNodeStatusVertical][%s] Could not get 15min: %s"},
        {"   Load 5 Minutes: %f\n", &load.five, "[QevHostNodeStatusVertical][%s] Could not get 5min: %s"},
    };
    for (int i = 0; i < 3 && !changed; ++i) {
      if (std::sscanf(lines[i], patterns[i].format, patterns[i].value) != 1) {
        AGG_LOG(OZN_DEBUG).put(patterns[i].debug, kOp, lines[i]);
        changed = true;
      }
    }
  }
  if (changed) {
    AGG_LOG(OZN_ERROR).tag(kParseError).put(
        "[QevHostNodeStatusVertical][%s] Could not get load average: output of %s changed: %s", kOp, command, start);
    return std::nullopt;
  }
  return load;
}

int32_t ParseMemInfo(std::string_view output, uint32_t bufferSize, const char* command) {
  static constexpr const char* kOp = "GetMemInfo";
  bool changed = false;
  const std::string text = Terminated(output, bufferSize, changed);
  const char* at = text.c_str();
  // The number wanted is the first one after three line feeds. If "total 2048 kB" follows them,
  // the run is "2048", ended by a blank, and 2048 is returned. Fewer line feeds, or a full buffer,
  // give -1.
  for (int i = 0; i < 3 && !changed; ++i) {
    const char* feed = std::strchr(at, '\n');
    if (feed == nullptr) {
      changed = true;
    } else {
      at = feed + 1;
    }
  }
  const char* digits = changed ? nullptr : std::strpbrk(at, "0123456789");
  const char* runEnd = digits;
  while (runEnd != nullptr && std::isdigit(static_cast<unsigned char>(*runEnd))) ++runEnd;
  // A run that reaches the end may have been cut there.
  if (digits == nullptr || *runEnd == '\0') {
    AGG_LOG(OZN_ERROR).tag(kParseError).put(
        "[QevHostNodeStatusVertical][%s] Could not get mem info: output of %s changed: %s", kOp, command,
        text.c_str());
    return -1;
  }
  const std::string number(digits, runEnd);
  errno = 0;
  const unsigned long long value = std::strtoull(number.c_str(), nullptr, 10);
  // The result is a signed 32-bit count: a larger number would come back
  // as a negative or wrapped amount of memory.
  if (errno != 0 || value > uint64_t(INT32_MAX)) {
    // A number such as 2147483648 fits strtoull and leaves errno at 0; setting it gives the
    // message below a matching text. 2147483647 is the largest amount accepted.
    if (errno == 0) errno = ERANGE;
    AGG_LOG(OZN_ERROR).tag(kParseError).put(
        "[QevHostNodeStatusVertical][%s] Could not get mem info: Failed to get number %s: %s", kOp, number.c_str(),
        std::strerror(errno));
    return -1;
  }
  return int32_t(value);
}

std::optional<uint64_t> ParseUptime(std::string_view output, uint32_t bufferSize) {
  static constexpr const char* kLabel = "System uptime (us):";
  bool full = false;
  const std::string text = Terminated(output, bufferSize, full);
  const size_t at = text.find(kLabel);
  unsigned long long micros = 0;
  if (at != std::string::npos && std::sscanf(text.c_str() + at + std::strlen(kLabel), "%llu", &micros) == 1) {
    // Whole seconds, rounded down: 5999999 gives 5.
    return micros / 1000000;
  }
  AGG_LOG(OZN_ERROR).tag(kParseError).put(
      "[QevHostNodeStatusVertical][%s] Could not get uptime: output changed for sysprobe -e get /timer/info: %s",
      "SetUptime", text.c_str());
  return std::nullopt;
}

std::optional<RamdiskEntry> ParseRamdiskLine(const std::string& line) {
  static constexpr const char* kOp = "SetFileSystemInfo";
  const std::vector<std::string> tokens = SplitTokens(line, ' ');
  if (tokens.size() < 6) return std::nullopt;
  RamdiskEntry entry;
  struct Field {
    size_t index;
    int64_t* value;
    const char* what;
  };
  // The maximum is word 5 and the used amount word 7, counted from 0; the mount point is word 18,
  // so a line needs 19 words. Lines that are too short are dropped silently, while a word that is
  // no number is logged.
  const Field fields[2] = {{5, &entry.total, "max"}, {7, &entry.used, "used"}};
  for (const Field& field : fields) {
    if (tokens.size() <= field.index) return std::nullopt;
    try {
      *field.value = std::stol(tokens[field.index]);
    } catch (const std::logic_error& e) {
      AGG_LOG(OZN_ERROR).tag(kParseError).put(
          "[QevHostNodeStatusVertical][%s] Exception %s converting FS %s string %s to int", kOp, e.what(), field.what,
          tokens[field.index].c_str());
      return std::nullopt;
    }
  }
  if (tokens.size() < 19) return std::nullopt;
  entry.device = tokens[0];
  entry.mountPoint = tokens[18];
  return entry;
}

void ParsePxnicLine(const std::string& line, std::vector<std::string>& names, TokenTable& admin, TokenTable& link,
                    TokenTable& mtu) {
  const std::vector<std::string> tokens = SplitTokens(line, ' ');
  if (tokens.size() < 4) return;
  const std::string& name = tokens[0];
  names.push_back(name);
  // The name is listed as soon as word 3 exists. Link (word 4) and MTU (word 8) are added if the
  // line reaches them, so a listed name can be missing from those two tables.
  admin[name] = tokens[3];
  if (tokens.size() > 4) link[name] = tokens[4];
  if (tokens.size() >= 9) mtu[name] = tokens[8];
}

void ParseHxknicLine(const std::string& line, std::vector<std::string>& names, HxknicTables& tables) {
  const std::vector<std::string> tokens = SplitTokens(line, ' ');
  if (tokens.empty()) return;
  const std::string& name = tokens[0];
  // Port-group names run to any number of words before the family.
  size_t at = 0;
  // Leaves at one past the "IPv4" word. In "hxk0 Port Group IPv4 A N B M 1500 S true STATIC" that
  // is 4: A is the address, N, B and M are netmask, broadcast and MAC, and at is 8 for the MTU
  // 1500. Four words remain, so S is skipped, "true" is the enabled text and STATIC the type. A
  // line without "IPv4", or with nothing after it, adds no name.
  while (at < tokens.size() && tokens[at++] != "IPv4") {
  }
  if (at >= tokens.size() || tokens[at - 1] != "IPv4") return;
  names.push_back(name);
  tables.address[name] = tokens[at++];
  TokenTable* const inOrder[] = {&tables.netmask, &tables.broadcast, &tables.mac};
  for (TokenTable* table : inOrder) {
    if (at < tokens.size()) (*table)[name] = tokens[at++];
  }
  if (at < tokens.size()) tables.mtu[name] = tokens[at];
  if (tokens.size() - at >= 3) {
    at += 2;
    tables.enabled[name] = tokens[at++];
  }
  if (at < tokens.size()) tables.type[name] = tokens[at];
}

std::optional<uint32_t> ParseIpv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  // inet_pton writes network byte order; ntohl makes the first octet the highest byte of the
  // number on any host.
  return ntohl(address.s_addr);
}

std::optional<int32_t> ParseMtu(const std::string& text, std::string& error) {
  try {
    return std::stoi(text);
  } catch (const std::logic_error& e) {
    error = e.what();
    return std::nullopt;
  }
}

void ParsePxnicStatsLine(const std::string& line, InterfaceStats& stats) { StoreLabelled(line, kPxnicLabels, stats); }

bool ParseHxkStats(std::string_view output, uint32_t bufferSize, InterfaceStats& stats) {
  bool full = false;
  const std::string text = Terminated(output, bufferSize, full);
  const char* end = text.c_str() + text.size();
  char line[kHxkStatsLineSize];
  // The first line is a heading.
  for (const char* at = NextLine(text.c_str()); at != end; at = NextLine(at)) {
    // A line that CopyLine refuses ends the reading with false, but the counters stored from the
    // lines before it stay in stats.
    if (CopyLine(at, line, sizeof line) < 0) {
      AGG_LOG(OZN_ERROR).tag(kParseError).put("[QevHostNodeStatusVertical][%s] Could not get hxkstats with line %s",
                                              "GetHxkStatistics", at);
      return false;
    }
    StoreLabelled(line, kHxkLabels, stats);
  }
  return true;
}

std::optional<int64_t> StringToInt(const std::string& text) {
  std::istringstream in(text);
  int64_t value = 0;
  // Leading blanks are skipped and reading stops at the first character that is not part of the
  // number, so "42 kB" gives 42. A number outside the 64-bit range fails just like text without
  // one.
  if (!(in >> value)) {
    AGG_LOG(OZN_ERROR).tag(kParseError).put("[QevHostNodeStatusVertical][%s] Error Converting string to integer\n",
                                            "string_to_int");
    return std::nullopt;
  }
  return value;
}

}  // namespace ozn::exporter::node
