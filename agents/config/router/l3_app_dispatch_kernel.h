// What the router module tells the agent: the first record of an UPDATE
// message (the rest of the message is not looked at). Integers big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agents/config/router/gnr_msg.h"

namespace CfgAgent {

// INSTANCE REPORT record (its first 25 bytes are read):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-------------------------------+-------------------------------+
// |           type 3              |            length             |
// +-------------------------------+-------------------------------+
// |                     host id (16 bytes)                        |
// +---------------------------------------------------------------+
// |                       kernel router id                        |
// +---------------+-----------------------------------------------+
// |    change     |
// +---------------+
struct __attribute__((packed)) GnrInstanceReportRecord {
  GnrTlvHeader header;
  uint8_t hostId[16];
  uint32_t gnrId;
  uint8_t change;
};
static_assert(sizeof(GnrInstanceReportRecord) == 25);
// The change that asks for a full synchronisation (0 join, 1 leave).
constexpr uint8_t GNR_CHANGE_FULL_SYNC = 2;

// DAD Status Report record (149 bytes):
// +-------------------------------+-------------------------------+
// |           type 28             |          length 149           |
// +-------------------------------+-------------------------------+
// |  LIF name: the router port's UUID text, NUL-ended (64 bytes)  |
// +---------------------------------------------------------------+
// |                     IPv6 address (16 bytes)                   |
// +---------------+-----------------------------------------------+
// |    status     |  version: a UUID text, NUL-ended (64 bytes)   |
// +---------------+-----------------------------------------------+
struct __attribute__((packed)) GnrDadStatusReportRecord {
  GnrTlvHeader header;
  char lifName[64];
  uint8_t address[16];
  uint8_t status;
  char version[64];
};
static_assert(sizeof(GnrDadStatusReportRecord) == 149);

// The first record of a received UPDATE of `length` bytes, when it lies
// whole inside both the bytes received and the message's length field.
struct KernelRecord {
  enum Kind { NONE, INSTANCE_REPORT, DAD_STATUS_REPORT, OTHER, TOO_SHORT } kind = NONE;
  uint16_t type = 0;
  const GnrInstanceReportRecord* instanceReport = nullptr;
  const GnrDadStatusReportRecord* dadReport = nullptr;
};
// NONE: no record at all; TOO_SHORT: a record of a type read here that is
// shorter than its fields or runs past the message.
KernelRecord ReadKernelRecord(const uint8_t* message, size_t length);

}  // namespace CfgAgent
