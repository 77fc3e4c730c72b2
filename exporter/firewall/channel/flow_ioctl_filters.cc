// The module's filter list (commands 20 and 21) and the two requests that go
// through the rule library.
#include <cerrno>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwchannel/flow_ioctl.h"
#include "lumofw/dnsprofile_cmds.h"
#include "lumofw/kif_api.h"

namespace ozn::exporter {

namespace {

// Lists filters by asking the module for a count, sizing the channel's buffer by it and asking
// again for the records. Statistics and copy mode go through LibraryCall instead, which turns a
// filter record into the port and handle the rule library wants. The public requests check their
// arguments first and then hold the mutex, since they share the descriptor, the buffer and the
// library handle. The list handed back lies in that shared buffer, so a caller must be done with
// it before the next request on the channel.
constexpr uint32_t kFilterCountCommand = 20, kFilterListCommand = 21;

void InvalidArgs(int where) { AGG_LOG(OZN_ERROR).tag("errorCode:MPA11003").put("@%d invalid arguments\n", where); }

// The format must take exactly one int. The caller passes errno in, so it is read before any
// logging call can change it.
void IoctlError(const char* format, int error) { AGG_LOG(OZN_ERROR).tag("errorCode:MPA11012").put(format, error); }

}  // namespace

// Call with the mutex held. The device is opened on first need and the descriptor is then kept.
bool CLumoFlowIoctlQEV::EnsureOpen() { return m_fd >= 0 || Open(); }

uint32_t CLumoFlowIoctlQEV::GetFilterList(uint8_t** records, uint32_t* count) {
  if (!records || !count) {
    InvalidArgs(25);
    return kFlowInvalidArgs;
  }
  *records = nullptr;
  *count = 0;
  Locks::ScopedLock hold(mutex);
  if (!EnsureOpen()) return kFlowNoDevice;
  LumoFilterListRequest req{};
  strcpy(req.agent, kFilterAgent);
  lumo_ioctl_record_ rec{kFilterCountCommand, 0, sizeof req, reinterpret_cast<uintptr_t>(&req)};
  if (DeviceIoctl(kFilterCountCommand, &rec) < 0) {
    IoctlError("Failed to read total filter count: errno = %d\n", errno);
    return kFlowIoctlFailed;
  }
  if (rec.status != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11012").put("Failed to get filter count: %u\n", rec.status);
    return kFlowIoctlFailed;
  }
  // Saved because the second request overwrites req.count.
  const uint32_t room = req.count;
  if (room == 0) return kFlowOk;
  // The product is 32 bits wide, so the division test has to come before it; a wrapped size would
  // give a buffer too small for the records asked for.
  if (room > UINT32_MAX / kFilterRecordSize || !CreateBuffer(room * kFilterRecordSize)) return kFlowNoMemory;
  memset(buffer.get(), 0, size_t(room) * kFilterRecordSize);
  // The request is reused: the agent is still in it from the count, and only the buffer's length
  // and address are added.
  req.length = room * kFilterRecordSize;
  req.addr = reinterpret_cast<uintptr_t>(buffer.get());
  rec = {kFilterListCommand, 0, sizeof req, reinterpret_cast<uintptr_t>(&req)};
  if (DeviceIoctl(kFilterListCommand, &rec) < 0) {
    IoctlError("Failed to get filter list: errno = %d\n", errno);
    return kFlowIoctlFailed;
  }
  // Filters added since the count do not fit the buffer sized by it.
  if (req.count > room) {
    AGG_LOG(OZN_INFO).put("Filter count grew from %u to %u while listing; reading %u.\n", room, req.count, room);
  }
  *count = req.count < room ? req.count : room;
  // If the filters went away between the two requests, the result is success with a null pointer
  // and a zero count.
  if (*count) *records = buffer.get();
  return kFlowOk;
}

namespace {

template <class Call>
uint32_t LibraryCall(CLumoIoctlQEV& channel, const uint8_t* filterRecord, Call call) {
  LumoFilterRecord r;
  memcpy(&r, filterRecord, sizeof r);
  marrow_port_ port = FilterPort(r, true);
  // Stays null if no handle can be had, which both callers turn into FW_STATUS_INVALID_HANDLE.
  fwlibhandle_* h = nullptr;
  channel.GetLibHandle(&h);
  return call(h, &port, FilterName(r, sizeof r.name - 1));
}

}  // namespace

// Returns the library's own status. The block's size is not passed on, so the caller must supply
// as much room as FW_GetKifStat writes.
uint32_t CLumoFlowIoctlQEV::GetFilterStats(const uint8_t* filterRecord, uint8_t* block) {
  if (!filterRecord || !block) {
    InvalidArgs(491);
    return kFlowInvalidArgs;
  }
  Locks::ScopedLock hold(mutex);
  return LibraryCall(*this, filterRecord, [&](fwlibhandle_* h, marrow_port_* port, const std::string& name) {
    uint32_t rc = h ? FW_GetKifStat(h, port, nullptr, block) : uint32_t(FW_STATUS_INVALID_HANDLE);
    if (rc != 0) {
      AGG_LOG(OZN_WARNING).put("Failed to get filter (%s) stats\n", name.c_str());
    }
    return rc;
  });
}

uint32_t CLumoFlowIoctlQEV::SetCopyMode(const uint8_t* filterRecord, uint8_t mode) {
  if (!filterRecord) {
    InvalidArgs(527);
    return kFlowInvalidArgs;
  }
  Locks::ScopedLock hold(mutex);
  return LibraryCall(*this, filterRecord, [&](fwlibhandle_* h, marrow_port_* port, const std::string& name) {
    uint32_t rc = h ? FW_SetL7CopyMode(h, port, mode) : uint32_t(FW_STATUS_INVALID_HANDLE);
    if (rc != 0) {
      AGG_LOG(OZN_WARNING).put("Failed to set filter (%s) copy mode to %d\n", name.c_str(), int(mode));
    }
    return rc;
  });
}

}  // namespace ozn::exporter
