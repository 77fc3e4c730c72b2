// DAD Status Update records: the control plane's view of the duplicate
// address detection of one router port's IPv6 addresses, which the module
// applies address by address. Big-endian; every byte the builder does not
// set is zero.
//
// Record head (73 bytes; the states follow):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |           type 27             |      length 73 + 81 x n       |
// +-------------------------------+-------------------------------+
// |                       kernel router id                        |
// +---------------------------------------------------------------+
// |      interface name: the router port's id text (64 bytes)     |
// +---------------+-----------------------------------------------+
// |   n (count)   |
// +---------------+
//
// State (81 bytes):
// +---------------------------------------------------------------+
// |                   IPv6 address (16 bytes)                     |
// +---------------+-----------------------------------------------+
// |    status     |   version: a UUID text, NUL-filled (64 bytes) |
// +---------------+-----------------------------------------------+
// The module counts the states from the length, in 8 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agents/config/router/gnr_instance.h"
#include "agents/config/router/gnr_msg.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

struct __attribute__((packed)) GnrDadStatusUpdateHead {
  GnrTlvHeader header;
  uint32_t gnrId;
  char lifName[GNR_NAME_LEN];
  uint8_t numStates;
};
static_assert(sizeof(GnrDadStatusUpdateHead) == 73);

struct __attribute__((packed)) GnrDadStateEntry {
  uint8_t address[16];
  uint8_t status;
  char version[GNR_NAME_LEN];
};
static_assert(sizeof(GnrDadStateEntry) == 81);

// The most states a record carries so that it fits one UPDATE alone; a
// port of more travels in several records.
constexpr size_t GNR_DAD_MAX_STATES =
    (GNR_MAX_UPDATE_LEN - GNR_HEADER_LEN - sizeof(GnrDadStatusUpdateHead)) / sizeof(GnrDadStateEntry);
static_assert(GNR_DAD_MAX_STATES == 49);

// The records of the port's states, in their order; one record without
// states for a port that has none. A state without 16 IPv6 bytes is left
// out (logged). The caller owns the records.
std::vector<uint8_t*> GNRDadStatusUpdatePB2TLV(uint32_t gnrId,
                                               const talvor::ozn::velkdb::LogRouterPortFibDadStateMsg& fibState);

}  // namespace CfgAgent
