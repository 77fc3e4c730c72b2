// A statistics reply from arbitrary bytes: its request part, then records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exporter/verticals/lb/dlb_reply.h"

using namespace ozn::exporter::dlb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The counts and flags come first so that short inputs still reach the
  // records; the rest of the request stays zero.
  DlbStatsRequest reply{};
  constexpr size_t kHead = 13;
  if (size < kHead) return 0;
  reply.flags = data[0];
  std::memcpy(&reply.vservers, data + 1, 4);
  std::memcpy(&reply.pools, data + 5, 4);
  std::memcpy(&reply.members, data + 9, 4);
  std::vector<DlbVServerStats> vs;
  std::vector<DlbPoolStats> pools;
  if (ParseDlbRecords(reply, data + kHead, size - kHead, vs, pools)) {
    DlbStats stats{"s", nullptr, vs, pools};
    return DlbStatsToText(stats).empty() ? 1 : 0;
  }
  return 0;
}
