// The bridge commands' road to the router module: the process's sender of
// libgnrb turns each command into one self-contained message and queues it
// on the bridge application's link, whose transmit loop issues the ioctls
// one by one; the caller never waits for the module.
//
// Queued message, host byte order, packed; T = input + output + 28:
//
//   0        2        4                                   28
//   +--------+--------+-----------------------------------+--------+---------+
//   | command| T      | argument record (24)              | input  | output  |
//   +--------+--------+-----------------------------------+--------+---------+
//   argument record: 4 in len | 12 in ptr | 16 out len | 24 out ptr
//
// The record's pointers point into the message (input at 28, output after
// the input); a pointer whose length is 0 keeps the caller's value. The
// command and T keep their low 16 bits; the transmit loop reads the
// command and passes the record at offset 4 as the ioctl's argument.
#pragma once

#include <cstdint>

#include "agents/config/runtime/dataplane_link.h"
#include "gnrbmgmt/gnrhxk.h"

namespace CfgAgent {

struct __attribute__((packed)) GnrbQueuedHeader {
  uint16_t command;
  uint16_t totalLength;
  GNRDev_IOCData arg;
};
static_assert(sizeof(GnrbQueuedHeader) == 28);

constexpr uint32_t GNRB_QUEUED_HEADER_LEN = sizeof(GnrbQueuedHeader);

// The message of one command, in an XMalloc buffer; null (errno EMSGSIZE)
// when its lengths do not fit one 32-bit total.
uint8_t* BuildGnrbQueuedMsg(int command, const GNRDev_IOCData& record);

// Builds the message and queues it on `link`: 0 when the link took it,
// -1 otherwise (the link frees what it refuses).
int QueueGnrbRequest(DataplaneLink& link, int command, const GNRDev_IOCData& record);

// libgnrb's sender inside the agent: the bridge application's link.
// -1 (errno ENOTCONN) when the application has no link.
int GnrbIoctlSend(int command, GNRDev_IOCData* record);

}  // namespace CfgAgent
