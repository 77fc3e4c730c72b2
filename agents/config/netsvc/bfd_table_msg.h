// The BFD table's messages to the overlay module, type-length-value records
// (u16 type, u16 length counting the 4-byte head; all fields big-endian).
//
// Session record (type 11, 38 bytes), one addition or removal; the L2 app
// puts it in an update message (type 5, 42 bytes) of its own:
//   0      2      4            8            10        14         18    22              38
//   +------+------+------------+------------+---------+----------+-----+---------------+
//   | 11   | 38   | instanceId | deleteCount| local IP| remote IP| VNI | routing domain|
//   +------+------+------------+------------+---------+----------+-----+---------------+
//   instanceId 0xFFFFFFFF: every instance; deleteCount 1 removal, 0 addition;
//   VNI 0 and the domain's UUID (left, right) for a routing-domain session,
//   the domain all zero for a VNI session.
//
// Monitoring configuration (67 bytes), one transport zone's settings:
//   0     2      4     6      8               56     57      58       59         63           67
//   +-----+------+-----+------+---------------+------+-------+--------+----------+------------+
//   | 2   | 67   | 8   | 63   | marrowUUID    | flags| enable| latency| interval | multiplier |
//   +-----+------+-----+------+---------------+------+-------+--------+----------+------------+
//   marrowUUID: the host switch's name, NUL-padded (not terminated at 48);
//   flags: bit 0 enabled, bit 1 interval, bit 2 latency, bit 3 multiplier
//   (never set here); a field whose flag is clear is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <endian.h>

namespace CfgAgent {

constexpr uint16_t BFD_SESSION_RECORD_TYPE = 11;
constexpr uint16_t BFD_CONFIG_MSG_TYPE = 2;
constexpr uint16_t BFD_MONITORING_ITEM_TYPE = 8;
constexpr uint32_t BFD_ALL_INSTANCES = 0xffffffffu;
constexpr size_t BFD_MARROW_NAME_LEN = 48;
constexpr uint8_t BFD_FLAG_ENABLED = 0x01, BFD_FLAG_INTERVAL = 0x02, BFD_FLAG_LATENCY = 0x04;

#pragma pack(push, 1)

struct BfdTlvHeader {
  uint16_t type;
  uint16_t length;
};

struct BfdSessionTlvEntry {
  uint32_t localIp;
  uint32_t remoteIp;
  uint32_t vni;
  uint64_t rdLeft;
  uint64_t rdRight;
};

struct BfdSessionTlv {
  BfdTlvHeader hdr;
  uint32_t instanceId;
  uint16_t deleteCount;
  BfdSessionTlvEntry entry;
};

struct BfdMonitoringConfigMessage {
  BfdTlvHeader hdr;
  BfdTlvHeader item;
  char marrowUuid[BFD_MARROW_NAME_LEN];
  uint8_t flags;
  uint8_t enabled;
  uint8_t latencyEnable;
  uint32_t vtepHealthInterval;
  uint32_t multiplier;
};

#pragma pack(pop)

static_assert(sizeof(BfdSessionTlvEntry) == 28);
static_assert(sizeof(BfdSessionTlv) == 38);
static_assert(sizeof(BfdMonitoringConfigMessage) == 67);

}  // namespace CfgAgent
