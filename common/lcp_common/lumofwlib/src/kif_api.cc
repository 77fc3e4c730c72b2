// The interface C functions: each runs one command and copies its reply out.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/kif_api.h"

#include <cstring>

#include "bytes.h"
#include "lumofw/kif_cmds.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

namespace {

FWStatus_t NamedFlag(const char* function, fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* present,
                     const char* name) {
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (present == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  *present = 0;
  return ApiGuard(function, [&] {
    CLumoFWCmdGetKifFlags cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length >= sizeof(FWKifFlags_)) *present = CLumoFWCmdGetKifFlags::Present(ReadAt<FWKifFlags_>(r), name);
    });
  });
}

}  // namespace

extern "C" {

FWStatus_t FW_GetKifStat(fwlibhandle_* h, marrow_port_* port, void* arg, void* stat) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (stat == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetKifStat cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length >= sizeof(FWKifStat_)) std::memcpy(stat, r, sizeof(FWKifStat_));
    });
  });
}

FWStatus_t FW_ClearKifStat(fwlibhandle_* h, marrow_port_* port, void* arg) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdClearKifStat cmd(port);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetKifFlags(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* flags) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (flags == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetKifFlags cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length >= 4) *flags = ReadAt<uint32_t>(r);
    });
  });
}

FWStatus_t FW_GetKifL7Flag(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* present) {
  LUMOFW_ENTER();
  return NamedFlag(__func__, h, port, arg, present, "PF_KIF_FLAG_L7_RULES_PRESENT");
}

FWStatus_t FW_GetKifIDFWFlag(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* present) {
  LUMOFW_ENTER();
  return NamedFlag(__func__, h, port, arg, present, "PF_KIF_FLAG_ID_RULES_PRESENT");
}

FWStatus_t FW_SetKifFlags(fwlibhandle_* h, marrow_port_* port, void* arg, char* name, unsigned value) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (name == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetKifFlags cmd(port, name, value);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_FpFlag(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned* flag, unsigned query) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (flag == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdKifFp cmd(port, *flag, query);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length >= 4) *flag = ReadAt<uint32_t>(r);
    });
  });
}

}  // extern "C"
