// The host tools' outputs as the vertical reads them: the first byte picks
// the reader, the rest is the output (buffer readers) or its lines.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "exporter/verticals/node/host_output_parsers.h"

using namespace ozn::exporter::node;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> names;
  TokenTable admin, link, mtu;
  HxknicTables hxk;
  InterfaceStats stats;
  std::string error;
  switch (data[0] % 4) {
    case 0:
      ParseLoadAverage(output, kLoadBufferSize, "load");
      ParseMemInfo(output, kMemBufferSize, "mem");
      ParseUptime(output, kUptimeBufferSize);
      return 0;
    case 1:
      ParseHxkStats(output, kHxkStatsBufferSize, stats);
      for (const auto& [stat, value] : stats) StringToInt(value);
      return 0;
    default:
      break;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    ParseRamdiskLine(line);
    ParsePxnicLine(line, names, admin, link, mtu);
    ParseHxknicLine(line, names, hxk);
    ParsePxnicStatsLine(line, stats);
  }
  for (const auto& [name, address] : hxk.address) ParseIpv4(address);
  for (const auto& [name, text] : hxk.mtu) ParseMtu(text, error);
  return 0;
}
