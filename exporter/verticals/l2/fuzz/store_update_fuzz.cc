// Store updates of logical switches and ports, whatever their bytes: the
// update record itself, then its operation, new and old objects.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "exporter/verticals/l2/l2_exporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto vertical = std::make_shared<ozn::exporter::L2Exporter>(nullptr, nullptr);
  talvor::ozn::velkdb::MonitorUpdateMsg update;
  if (!update.ParseFromArray(data, int(size))) return 0;
  // The first byte picks a channel-up first, so the full sync runs too.
  if (size > 0 && (data[0] & 1) != 0) vertical->ChannelStatusCallback(true);
  vertical->MonitorCallback(update);
  return 0;
}
