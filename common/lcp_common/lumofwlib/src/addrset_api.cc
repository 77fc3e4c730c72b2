// The address-set C functions: each builds one command, runs it and copies
// the reply out, bounded by what the caller asked for.
#define LUMOFW_UNIT "LumoFWLibMain"
#include <cstring>
#include <memory>

#include "lumofw/addrset_cmds.h"
#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

using namespace LumoFirewall;

namespace {

// Runs a list query and copies the returned entries into `out`.
FWStatus_t FetchList(fwlibhandle_* h, CLumoFWListCmd& cmd, void* arg, void* out, uint32_t* returned) {
  return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* reply, unsigned) {
    const unsigned n = cmd.returned(reply);
    std::memcpy(out, reply + cmd.headSize(), size_t(n) * cmd.entrySize());
    *returned = n;
  });
}

}  // namespace

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

extern "C" {

FWStatus_t FW_CreateAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned kind, unsigned count,
                            const FWAddress_* records, FWAddrSetID_t name) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (records == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdCreateAddrSet cmd(port, name, kind, CLumoFWAddressListFactory::newFromArray(int(kind), name, records, count));
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_DestroyAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* result, FWAddrSetID_t name) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (result == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdDestroyAddrSet cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) { *result = ReadAt<uint32_t>(r + 38); });
  });
}

FWStatus_t FW_DestroyAllAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* result) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (result == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdDestroyAllAddrSet cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) { *result = ReadAt<uint32_t>(r); });
  });
}

FWStatus_t FW_ClearAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* result, FWAddrSetID_t name) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (result == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdClearAddrSet cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) { *result = ReadAt<uint32_t>(r + 38); });
  });
}

FWStatus_t FW_GetAddrSetCount(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetType_t type,
                              uint32_t* count) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddrSetCount cmd(port, type);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) { *count = ReadAt<uint32_t>(r + 4); });
  });
}

FWStatus_t FW_GetAddrSetList(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetType_t type, unsigned count,
                             unsigned start, FWAddrSetID_t* names, uint32_t* returned) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || names == nullptr || returned == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddrSetList cmd(port, type, count, start);
    return FetchList(h, cmd, arg, names, returned);
  });
}

FWStatus_t FW_GetAddrSetStatList(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetType_t type,
                                 unsigned count, unsigned start, FWAddrSetStat_* stats, uint32_t* returned) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || stats == nullptr || returned == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddrSetStatList cmd(port, type, count, start);
    return FetchList(h, cmd, arg, stats, returned);
  });
}

FWStatus_t FW_GetAddrSetTypeAndSize(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* type,
                                    uint32_t* count, uint32_t* size, FWAddrSetID_t name) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (type == nullptr || count == nullptr || size == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddrSetTypeAndSize cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) {
      const auto b = ReadAt<fw_addrset_type_size_body_>(r);
      *type = b.type;
      *count = b.count;
      *size = b.size;
    });
  });
}

FWStatus_t FW_GetAddrSetInfo(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetInfo* info,
                             FWAddrSetID_t name) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (info == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddrSetInfo cmd(port, name);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) {
      const auto b = ReadAt<fw_addrset_info_body_>(r);
      info->count = b.count;
      info->realization = b.realization;
      info->generation = b.generation;
    });
  });
}

FWStatus_t FW_GetAddressOfAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count, unsigned start,
                                  unsigned option, FWAddrSetID_t name, FWAddress_* records, uint32_t* returned) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || records == nullptr || returned == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  if (option != 0) return FW_STATUS_UNKNOWN;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddressOfAddrSet cmd(port, name, count, start);
    return FetchList(h, cmd, arg, records, returned);
  });
}

FWStatus_t FW_GetAddrValidOfAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                    unsigned start, void* entries, FWAddrSetID_t name, uint32_t* returned) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || entries == nullptr || returned == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddrValidOfAddrSet cmd(port, name, count, start);
    return FetchList(h, cmd, arg, entries, returned);
  });
}

FWStatus_t FW_GetAddressStatOfAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                      unsigned start, unsigned option, FWAddrSetID_t name, void* stats,
                                      uint32_t* returned) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || stats == nullptr || returned == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetAddressStatOfAddrSet cmd(port, name, count, start, option);
    return FetchList(h, cmd, arg, stats, returned);
  });
}

FWStatus_t FW_SetAddrSetCfg(fwlibhandle_* h, marrow_port_* port, void* arg, FWAddrSetCfg_* config) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (config == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdSetAddrSetCfg cmd(port, config);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) {
      const auto b = ReadAt<fw_addrset_cfg_body_>(r);
      config->result1 = b.result1;
      config->result2 = b.result2;
    });
  });
}

FWStatus_t FW_ConfigSharedAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned enable) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdConfigSharedAddrSet cmd(port, enable != 0);
    return ExecuteAndRead(h, cmd, arg, [](const uint8_t*, unsigned) {});
  });
}

FWStatus_t FW_GetSharedAddrSet(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* enabled) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (enabled == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetSharedAddrSet cmd(port);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned) { *enabled = r[0] & 1; });
  });
}

FWStatus_t FW_GetAddressString(const FWAddress_* records, unsigned count, char* buffer, unsigned size) {
  LUMOFW_ENTER();
  if (records == nullptr || count == 0 || buffer == nullptr || size == 0) return FW_STATUS_INVALID_ARGUMENT;
  buffer[0] = '\0';
  unsigned at = 0;
  try {
    for (unsigned i = 0; i < count; ++i) {
      std::unique_ptr<CLumoFWAddress> a(CLumoFWAddressFactory::newFromMsgBuf(&records[i]));
      const std::string text = a->toString();
      if (size - at < text.size() + 1) throw COutOfMemoryException(long(text.size() + 1));
      std::memcpy(buffer + at, text.data(), text.size());
      at += unsigned(text.size());
      // Kept terminated, so a failure further on leaves a readable text.
      buffer[at] = '\0';
    }
  } catch (const CLumoFWException& e) {
    LUMOFW_LOG(kLogWarning, "error %d: %s\n", int(e.retcode()), e.what());
    return e.retcode();
  } catch (...) {
    return FW_STATUS_UNKNOWN;
  }
  return FW_STATUS_OK;
}

}  // extern "C"
