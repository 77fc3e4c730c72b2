// Dump files and the firewall's statistics record: the first byte picks
// the reader, the rest is the file or the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "flowexport/dump_files.h"
#include "flowexport/kif_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  switch (data[0] % 3) {
    case 0:
      if (const auto msgs = ReadKifDump(rest, error)) {
        std::ostringstream out;
        for (const auto& msg : *msgs) CDFWKifStats::ToJson(out, msg);
      }
      return 0;
    case 1:
      ReadFlowDump(rest, error);
      return 0;
    default: {
      KifStatsRecord record;
      std::memset(&record, 0, sizeof record);
      std::memcpy(&record, rest.data(), std::min(rest.size(), sizeof record));
      talvor::ozn::pace::KifStatsMsg msg;
      CDFWKifStats::FillKifStatsMsg(record, msg);
      std::ostringstream out;
      CDFWKifStats::ToJson(out, msg);
      return 0;
    }
  }
}
