// The firewall device's threshold query (command 29): the argument record
// points at an 8-byte area that the module fills. Native byte order.
//
//   argument record (20 bytes)
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                       command (29)                            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                       status (0 going in)                     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                       data length (8)                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                       data address (64 bits)                  |
//   +                                                               +
//   |                                                               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
//   data area (8 bytes)
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     flags     | CPU threshold |  CPU use (%)  | mem threshold |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                       limit                                   |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The CPU use is the module's share since the previous query; the rest is
// the module's own and not read here.
#pragma once

#include <cstdint>

namespace ozn::exporter {

inline constexpr uint32_t kThresholdQueryCommand = 29;

struct __attribute__((packed)) ThresholdQueryData {
  uint8_t flags;
  uint8_t cpuThreshold;
  uint8_t cpuUsage;
  uint8_t memThreshold;
  uint32_t limit;
};
static_assert(sizeof(ThresholdQueryData) == 8);

struct __attribute__((packed)) ThresholdQueryRecord {
  uint32_t command;
  uint32_t status;
  uint32_t length;
  uint64_t data;
};
static_assert(sizeof(ThresholdQueryRecord) == 20);

}  // namespace ozn::exporter
