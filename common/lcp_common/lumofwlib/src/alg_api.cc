// The gateway C functions: a count query gives one record's size and the
// number of records, a fetch copies the records into the caller's room.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/alg_api.h"

#include <cstring>

#include "bytes.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

namespace {

FWStatus_t Count(const char* function, fwlibhandle_* h, CLumoFWCmd& cmd, void* arg, uint32_t* recordSize,
                 uint32_t* count) {
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (recordSize == nullptr || count == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(function, [&] {
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length < FW_ALG_HEAD) return;
      *recordSize = ReadAt<uint32_t>(r);
      *count = ReadAt<uint32_t>(r + 4);
    });
  });
}

// The module may return more records than were asked for (entries added
// between the two steps): only the room the caller offered is written.
FWStatus_t Fetch(const char* function, fwlibhandle_* h, CLumoFWCmd& cmd, void* arg, uint32_t* count, void* records,
                 size_t recordSize) {
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  const uint32_t room = records ? *count : 0;
  return ApiGuard(function, [&] {
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) {
      if (length < FW_ALG_HEAD) return;
      uint32_t returned = ReadAt<uint32_t>(r + 4);
      uint64_t fits = (length - FW_ALG_HEAD) / recordSize;
      uint32_t copied = returned < room ? returned : room;
      if (copied > fits) copied = uint32_t(fits);
      if (copied) std::memcpy(records, r + FW_ALG_HEAD, size_t(copied) * recordSize);
      *count = copied;
    });
  });
}

}  // namespace

extern "C" {

FWStatus_t FW_GetAlgCount(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* recordSize, uint32_t* count) {
  LUMOFW_ENTER();
  CLumoFWCmdGetAlgCount cmd(port);
  return Count(__func__, h, cmd, arg, recordSize, count);
}

FWStatus_t FW_GetAlgs(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned int size, uint32_t* count,
                      void* records) {
  LUMOFW_ENTER();
  CLumoFWCmdGetAlgs cmd(port, size, count ? *count : 0);
  return Fetch(__func__, h, cmd, arg, count, records, sizeof(FWAlg_));
}

FWStatus_t FW_GetAlgPortCount(fwlibhandle_* h, marrow_port_* port, void* arg, uint32_t* recordSize,
                              uint32_t* count) {
  LUMOFW_ENTER();
  CLumoFWCmdGetAlgPortCount cmd(port);
  return Count(__func__, h, cmd, arg, recordSize, count);
}

FWStatus_t FW_GetAlgPorts(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned int size, uint32_t* count,
                          void* records) {
  LUMOFW_ENTER();
  CLumoFWCmdGetAlgPorts cmd(port, size, count ? *count : 0);
  return Fetch(__func__, h, cmd, arg, count, records, sizeof(FWAlgPort_));
}
}
