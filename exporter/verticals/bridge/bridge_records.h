// The router module's bridge endpoint records, as its device writes them
// (packed, host byte order, texts NUL-terminated). Only the fields the
// exporter reads are named.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gnrbmgmt/gnrhxk.h"

namespace ozn::exporter::bridge {

// Module commands.
inline constexpr int kCmdBeStats = 49;
inline constexpr int kCmdBeStatus = 50;
inline constexpr int kCmdBeList = 51;
inline constexpr int kCmdClusters = 88;

// Request fields of the 616-byte request.
inline constexpr uint32_t kReqClusterId = 0;
inline constexpr uint32_t kReqPortName = 192;
inline constexpr uint32_t kTextField = 64;  // a text field, NUL included

inline constexpr uint32_t kMaxEndpoints = 4000;
inline constexpr uint32_t kMaxClusters = 10;

#pragma pack(push, 1)

//  0                    64                                        235
//  | port name (64)     | rest of the endpoint                     |
struct BeListEntry {
  char portName[64];
  uint8_t rest[171];
};

//  0            64               128  129          133          229
//  | (64)       | endpoint id(64) | .  | HA state u32 | rest        |
struct BeStatusRecord {
  uint8_t head[64];
  char endpointId[64];
  uint8_t gap;
  uint32_t haState;  // 1 Init, 2 Active, 3 Standby, 4 Wait_Active
  uint8_t rest[96];
};

//  0     18       26        34        42        50      58       66      74      82         90         98   146
//  | (18)| pkts out| bytes out| mcast out| bcast out| pkts in| bytes in| mcast in| bcast in| drop out | drop in | (48)
//  |
struct BeStatsRecord {
  uint8_t head[18];
  uint64_t packetsOut;
  uint64_t bytesOut;
  uint64_t mcastPacketsOut;
  uint64_t bcastPacketsOut;
  uint64_t packetsIn;
  uint64_t bytesIn;
  uint64_t mcastPacketsIn;
  uint64_t bcastPacketsIn;
  uint64_t droppedOut;
  uint64_t droppedIn;
  uint8_t rest[48];
};

#pragma pack(pop)

// A cluster entry is the library's record: id at 0, aggregate BFD state
// (1 Init, 2 Down, 3 Degraded, 4 Up) at 72.
using BridgeClusterEntry = GnrhxkBridgeCluster;

inline constexpr uint32_t kHaActive = 2;
enum ClusterBfdState : uint32_t { kBfdInit = 1, kBfdDown = 2, kBfdDegraded = 3, kBfdUp = 4 };

static_assert(sizeof(BeListEntry) == GNRHXK_BE_RECORD_LEN);
static_assert(sizeof(BeStatusRecord) == GNRHXK_BE_STATUS_LEN);
static_assert(offsetof(BeStatusRecord, haState) == 129);
static_assert(sizeof(BeStatsRecord) == GNRHXK_BE_STATS_LEN);
static_assert(offsetof(BeStatsRecord, packetsOut) == 18 && offsetof(BeStatsRecord, droppedIn) == 90);
static_assert(sizeof(BridgeClusterEntry) == 183 && offsetof(BridgeClusterEntry, bfdState) == 72);

}  // namespace ozn::exporter::bridge
