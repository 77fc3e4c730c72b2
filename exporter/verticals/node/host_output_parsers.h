// Readers of the host tools' outputs for the host node status vertical.
// Each takes the text as the tool printed it and logs what it cannot read
// under the vertical's label; none trusts a length, a token count or a
// number of the output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozn::exporter::node {

// Interface statistic name to its value text; interface name to those.
using InterfaceStats = std::map<std::string, std::string>;
using StatsTable = std::map<std::string, InterfaceStats>;
// Interface name to one token of its listing line.
using TokenTable = std::map<std::string, std::string>;

inline constexpr uint32_t kLoadBufferSize = 256;
inline constexpr uint32_t kMemBufferSize = 512;
inline constexpr uint32_t kUptimeBufferSize = 256;
inline constexpr uint32_t kHxkStatsBufferSize = 1024;
inline constexpr uint32_t kHxkStatsLineSize = 128;

// Tokens of a line cut at every `separator`, empty ones dropped.
std::vector<std::string> SplitTokens(const std::string& line, char separator);

struct LoadAverages {
  float one = 0;
  float five = 0;
  float fifteen = 0;
};
// `output` is what Exec stored in a buffer of `bufferSize` bytes.
std::optional<LoadAverages> ParseLoadAverage(std::string_view output, uint32_t bufferSize, const char* command);
// The first number after three lines, or -1.
int32_t ParseMemInfo(std::string_view output, uint32_t bufferSize, const char* command);
// Whole seconds since boot.
std::optional<uint64_t> ParseUptime(std::string_view output, uint32_t bufferSize);

struct RamdiskEntry {
  std::string device;
  std::string mountPoint;
  int64_t total = 0;
  int64_t used = 0;
};
// One line of the ramdisk listing after its headings.
std::optional<RamdiskEntry> ParseRamdiskLine(const std::string& line);

// One line of the physical NIC listing after its headings.
void ParsePxnicLine(const std::string& line, std::vector<std::string>& names, TokenTable& admin, TokenTable& link,
                    TokenTable& mtu);

struct HxknicTables {
  TokenTable mac, enabled, mtu, address, netmask, broadcast, type;
};
// One line of the host-kernel NIC listing after its heading.
void ParseHxknicLine(const std::string& line, std::vector<std::string>& names, HxknicTables& tables);

// A dotted IPv4 address as a number, first octet in the top byte.
std::optional<uint32_t> ParseIpv4(const std::string& text);
// A decimal number as stoi reads it (leading blanks and sign, trailing text
// ignored); the exception's text on failure.
std::optional<int32_t> ParseMtu(const std::string& text, std::string& error);

// One physical NIC counter line; stores the value of its first label.
void ParsePxnicStatsLine(const std::string& line, InterfaceStats& stats);
// A host-kernel NIC's counter output (a buffer of kHxkStatsBufferSize);
// false when a line was too long, with the counters before it kept.
bool ParseHxkStats(std::string_view output, uint32_t bufferSize, InterfaceStats& stats);

// A counter's value text read with stream extraction rules.
std::optional<int64_t> StringToInt(const std::string& text);

}  // namespace ozn::exporter::node
