// The records the switching vertical exchanges with the port-control
// device, the switch device and the switch security library (packed, host
// byte order, texts NUL-terminated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "switchmgmt/switchsec.h"

namespace ozn::exporter::l2 {

inline constexpr const char* kPortControlDevice = "/dev/kcp";
inline constexpr const char* kSwitchDevice = "/dev/vswitch";
inline constexpr unsigned long kCmdPortStats = 1;          // port-control
inline constexpr unsigned long kCmdPortMacTable = 0x1015;  // switch
inline constexpr unsigned long kCmdMacLearningStats = 0x1017;

inline constexpr uint32_t kBatch = 16;
inline constexpr size_t kPortIdLen = 48;    // 47 characters and the NUL
inline constexpr size_t kSwitchIdLen = 64;  // 63 characters and the NUL
inline constexpr uint32_t kMaxMacEntries = 4097;

// One port of a statistics batch. The port-control device and the switch
// security library each fill `status` and the counters in their own way.
//
//  0            48               112      116                          264
//  | port id    | switch id       | status | counters (148)              |
using PortStatsRecord = GNSPortStatistics;
static_assert(sizeof(PortStatsRecord) == 264 && offsetof(PortStatsRecord, status) == 112);
inline constexpr size_t kCountersAt = 116;

// The port-control view: sixteen u64 words r0..r15 from 116.
inline uint64_t PortControlWord(const PortStatsRecord& r, unsigned k) {
  uint64_t v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + kCountersAt + 8 * k, sizeof v);
  return v;
}

// The port-control device's argument: the records and their buffer.
//
//  0         4             8                 16
//  | count   | buffer len  | buffer address   |
struct __attribute__((packed)) PortControlArg {
  uint32_t count;
  uint32_t length;
  uint64_t buffer;
};
static_assert(sizeof(PortControlArg) == 16);

// The switch device's argument.
//
//  0        4         8               16               24
//  | in len | out len | in address     | out address    |
struct __attribute__((packed)) SwitchIoctlArg {
  uint32_t inLen;
  uint32_t outLen;
  uint64_t in;
  uint64_t out;
};
static_assert(sizeof(SwitchIoctlArg) == 24);

// A per-port request to the switch device.
//
//  0            64       128          176       182         212
//  | switch id  | (0)    | port id    | (0)     | kind | (0)  |
struct __attribute__((packed)) SwitchPortRequest {
  char switchId[kSwitchIdLen];
  uint8_t gap[64];
  char portId[kPortIdLen];
  uint8_t args[36];
};
static_assert(sizeof(SwitchPortRequest) == 212);
inline constexpr size_t kMacTableKindArg = 182 - offsetof(SwitchPortRequest, args);
inline constexpr uint8_t kMacTableKind = 3;

//  0               4                  12                 20          28
//  | MACs learned  | allowed packets  | dropped packets  | (unused)  |
struct __attribute__((packed)) MacLearningStatsReply {
  uint32_t macsLearned;
  uint64_t allowed;
  uint64_t dropped;
  uint64_t unused;
};
static_assert(sizeof(MacLearningStatsReply) == 28);

//  0     6      7       18
//  | MAC | type | (11)  |     type: 0 static, 2 learned
struct __attribute__((packed)) PortMacEntry {
  uint8_t mac[6];
  uint8_t type;
  uint8_t unused[11];
};
inline constexpr uint8_t kMacStatic = 0, kMacLearned = 2;

//  0       4        8
//  | (u32) | count  | entries (18 bytes each, room for 4097)
struct __attribute__((packed)) PortMacTableReply {
  uint32_t unused;
  uint32_t count;
  PortMacEntry entry[kMaxMacEntries];
};
static_assert(sizeof(PortMacTableReply) == 73754);

// The overlay module's table entries as libgnl2 returns them.
//
//  0     6           12                    16    17
//  | MAC | VTEP MAC  | VTEP IPv4 (network) | (1) |
struct __attribute__((packed)) BridgeTableEntry {
  uint8_t mac[6];
  uint8_t vtepMac[6];
  uint32_t vtepIp;
  uint8_t unused;
};
static_assert(sizeof(BridgeTableEntry) == 17);

//  0       4      8          12    13         19     39
//  | label | IPv4 | segment  | (1) | VTEP MAC | (20)  |
struct __attribute__((packed)) VtepTableEntry {
  uint32_t label;
  uint32_t ip;
  uint32_t segment;
  uint8_t gap;
  uint8_t mac[6];
  uint8_t unused[20];
};
static_assert(sizeof(VtepTableEntry) == 39);

}  // namespace ozn::exporter::l2
