// The connection C functions: each builds one command, runs it and copies
// the reply out, never more than the caller asked for or the reply holds.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/connection_api.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "lumofw/connection_cmds.h"
#include "lumofw/log.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

namespace {

// Runs `cmd` and reads the u32 its reply carries at `at`.
FWStatus_t ReadWord(fwlibhandle_* h, CLumoFWCmd& cmd, void* arg, unsigned at, unsigned* out) {
  // Reading at offset 4 needs a reply of 8 bytes. With a shorter one *out keeps the caller's
  // value, and the status does not show it.
  return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
    if (length >= at + 4) *out = ReadAt<uint32_t>(r + at);
  });
}

}  // namespace

extern "C" {

FWStatus_t FW_GetConnectionCount(fwlibhandle_* h, marrow_port_* port, void* arg, FWConnFilter_* filter,
                                 unsigned* count) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetConnectionCount cmd(port, filter);
    // The count is the second word of the reply; the clear command has its own in the first.
    return ReadWord(h, cmd, arg, 4, count);
  });
}

FWStatus_t FW_GetConnectionStat(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                unsigned long firstStateId, void* records, unsigned* returned) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || records == nullptr || returned == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  // The command is built inside the guard because its constructor throws when count records would
  // not fit a 32-bit message size.
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetConnectionStat cmd(port, nullptr, count, firstStateId);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      // The number is already capped by the count asked for, so the records buffer must have room
      // for count records and no more.
      const unsigned n = cmd.returned(r, length);
      // Widened to size_t before multiplying, so the byte count is not computed in 32 bits.
      if (n) std::memcpy(records, r + FW_CONN_STAT_HEAD_SIZE, size_t(n) * FW_FLOW_RECORD_SIZE);
      *returned = n;
    });
  });
}

FWStatus_t FW_SetConnectionByList(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                  FWConnection_* records, unsigned* setCount) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || records == nullptr || setCount == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    // The constructor copies each record, so the command does not refer to the caller's array
    // afterwards.
    CLumoFWCmdSetConnectionByList cmd(port, count, records);
    return ReadWord(h, cmd, arg, 4, setCount);
  });
}

FWStatus_t FW_ClearAllConnection(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* cleared) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (cleared == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdClearAllConnection cmd(port);
    // Offset 0: this reply starts with the count, so 4 bytes are enough.
    return ReadWord(h, cmd, arg, 0, cleared);
  });
}

FWStatus_t FW_GetConnectionDPIInfo(fwlibhandle_* h, marrow_port_* port, unsigned long* stateIds, unsigned count,
                                   FWConnDPISlot_* slots, unsigned slotCount) {
  LUMOFW_DEBUG(kLogApi, 0, "%s\n", __func__);
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  // The two counts must agree, one slot for each id. A count of 0 is accepted with null stateIds,
  // but slots must not be null even then.
  if (slots == nullptr || count > FW_DPI_IDS_MAX || count != slotCount || (count && stateIds == nullptr)) {
    return FW_STATUS_INVALID_ARGUMENT;
  }
  // The return type is spelled out because the lambda returns both a status constant and the
  // result of a call, whose types need not match for deduction.
  return ApiGuard(__func__, [&]() -> FWStatus_t {
    CLumoFWCmdGetConnectionDPIInfo cmd(port);
    for (unsigned i = 0; i < count; ++i) {
      // A refused id ends the call before anything is sent.
      if (!cmd.addStateID(stateIds[i])) return FW_STATUS_INVALID_ARGUMENT;
    }
    return ExecuteAndRead(h, cmd, nullptr, [&](const uint8_t* r, unsigned length) {
      // Guards the subtraction below, which is unsigned and would wrap to a huge number on a
      // shorter reply.
      if (length < FW_CONN_LIST_HEAD_SIZE) return;
      const unsigned fit = (length - FW_CONN_LIST_HEAD_SIZE) / FW_DPI_SLOT_SIZE;
      // The smallest of three limits: if the reply claims 5 slots, the caller has 3 and 4 whole
      // ones arrived, 3 are copied.
      const unsigned n = std::min({ReadAt<uint32_t>(r), slotCount, fit});
      // Slots past n keep what the caller had in them, and n itself is not reported, so clearing
      // the array beforehand shows which were filled.
      std::memcpy(slots, r + FW_CONN_LIST_HEAD_SIZE, size_t(n) * FW_DPI_SLOT_SIZE);
    });
  });
}

}  // extern "C"

// Defined after the extern "C" block closes, so its linkage, like that of FW_SetAllConnection,
// comes from an earlier declaration if there is one.
FWStatus_t FW_SetConnectionByFilter(fwlibhandle_* h, marrow_port_* port, void* arg, FWConnFilter_* filter,
                                    unsigned* result) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (filter == nullptr || result == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetConnectionByFilter cmd(port, filter);
    // The result follows an area as long as the filter, so the reply must have FW_CONN_FILTER_SIZE
    // + 4 bytes to be read.
    return ReadWord(h, cmd, arg, FW_CONN_FILTER_SIZE, result);
  });
}

FWStatus_t FW_SetAllConnection(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* result) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (result == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetAllConnection cmd(port);
    return ReadWord(h, cmd, arg, 0, result);
  });
}
