// The C functions of a filter's small switches.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/debug_api.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "lumofw/log.h"

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)
#define LUMOFW_ENTER_LIB(h) LUMOFW_DEBUG(kLogApi, 0, "%s called: lib %p.\n", __func__, static_cast<void*>(h))

using namespace LumoFirewall;

namespace {

template <class Cmd, class... Args>
FWStatus_t Send(const char* function, fwlibhandle_* h, void* arg, Args... args) {
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(function, [&] {
    Cmd cmd(args...);
    return ExecuteAndRelease(h, cmd, arg);
  });
}

}  // namespace

extern "C" {

FWStatus_t FW_EnableVerboseLog(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned component, unsigned level) {
  LUMOFW_ENTER();
  return Send<CLumoFWCmdEnableVerbose>(__func__, h, arg, port, component, level);
}

FWStatus_t FW_DebugComponent(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned component, unsigned level) {
  LUMOFW_ENTER();
  return Send<CLumoFWCmdDebugComponent>(__func__, h, arg, port, component & 0xFFu, level & 0xFFu);
}

FWStatus_t FW_DebugStatus(fwlibhandle_* h, marrow_port_* port, void* arg, FWDebugStatus_* status) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (status == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdDebugStatus cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* reply, unsigned length) {
      // The record holds 22 levels whatever count it asks for.
      const unsigned wanted = std::min<unsigned>(status->count, FW_DEBUG_COMPONENTS);
      std::memcpy(status->level, reply, std::min(wanted, length));
    });
  });
}

FWStatus_t FW_ConfigICMPErrPktDrop(fwlibhandle_* h, marrow_port_* port, void* arg, int enable) {
  LUMOFW_ENTER();
  return Send<CLumoFWCmdConfigICMPErrPktDrop>(__func__, h, arg, port, enable);
}

FWStatus_t FW_SetValtryExportver(fwlibhandle_* h, marrow_port_* port, void* arg, FWValtryExportver_* version) {
  LUMOFW_ENTER_LIB(h);
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (version == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return Send<CLumoFWCmdSetValtryExportver>(__func__, h, arg, port, const_cast<const FWValtryExportver_*>(version));
}

FWStatus_t FW_GetValtryExportver(fwlibhandle_* h, marrow_port_* port, void* arg, FWValtryExportver_* version) {
  LUMOFW_ENTER_LIB(h);
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (version == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetValtryExportver cmd(port, version);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* reply, unsigned length) {
      if (length >= sizeof *version) version->version = ReadAt<uint32_t>(reply);
    });
  });
}

FWStatus_t FW_SetIDSMode(fwlibhandle_* h, marrow_port_* port, unsigned enable) {
  if (h) LUMOFW_ENTER();
  return Send<CLumoFWCmdSetIDSMode>(__func__, h, nullptr, port, enable != 0);
}

FWStatus_t FW_GetIDSMode(fwlibhandle_* h, marrow_port_* port) {
  if (h) LUMOFW_ENTER();
  return Send<CLumoFWCmdGetIDSMode>(__func__, h, nullptr, port);
}

FWStatus_t FW_GetIsIDSEnabled(fwlibhandle_* h, marrow_port_* port, uint32_t* enabled) {
  if (h) LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (enabled == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetIDSMode cmd(port);
    *enabled = 0;
    return ExecuteAndRead(h, cmd, nullptr, [&](const uint8_t* reply, unsigned length) {
      if (length >= 1) *enabled = reply[0] & 1;
    });
  });
}

}  // extern "C"
