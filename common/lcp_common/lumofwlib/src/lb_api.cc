// The load balancer's C functions: each runs one command and copies what
// its reply holds for the caller, never more than the caller's record.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/lb_api.h"

#include <cstring>

#include "bytes.h"
#include "lumofw/lb_cmds.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

namespace {

// The reply's counts into the caller's record: a count the module gives
// above the record's 1000 entries, or above what the reply holds, copies
// only what fits.
void CopySize(const uint8_t* r, unsigned length, FWLBConfigSize_* size) {
  constexpr unsigned kHead = offsetof(FWLBConfigSize_, lb);
  if (length < kHead) return;
  const auto* reply = reinterpret_cast<const FWLBConfigSize_*>(r);
  uint32_t count = ReadAt<uint32_t>(r);
  size->count = count;
  size->id = ReadAt<uint32_t>(r + offsetof(FWLBConfigSize_, id));
  std::strncpy(size->uuid, reply->uuid, FW_LB_UUID_TEXT);
  size->uuid[FW_LB_UUID_TEXT - 1] = 0;
  uint8_t options = r[offsetof(FWLBConfigSize_, options)];
  size->options = uint8_t((size->options & ~FW_LB_OPT_KEPT) | (options & FW_LB_OPT_KEPT));
  uint32_t room = (length - kHead) / sizeof(FWLBCounts_);
  uint32_t n = count < FW_LB_MAX ? count : uint32_t(FW_LB_MAX);
  if (n > room) n = room;
  std::memcpy(size->lb, r + kHead, n * sizeof(FWLBCounts_));
  if (count > n) size->count = n;
}

// The size reply into the caller's record, no more than it holds; a count
// above its 500 entries is held to them.
void CopyStatSize(const uint8_t* r, unsigned length, FWLBStat_* stat) {
  std::memcpy(stat, r, length < sizeof *stat ? length : sizeof *stat);
  if (stat->count > FW_LB_STAT_MAX) stat->count = FW_LB_STAT_MAX;
}

template <class Cmd, class Read>
FWStatus_t RunStat(const char* fn, fwlibhandle_* h, marrow_port_* port, void* arg, FWLBStat_* stat, Read read) {
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (stat == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(fn, [&] {
    Cmd cmd(port, stat);
    return ExecuteAndRead(h, cmd, arg, read);
  });
}

void Nothing(const uint8_t*, unsigned) {}

}  // namespace

extern "C" {

FWStatus_t FW_GetLBConfigSize(fwlibhandle_* h, marrow_port_* port, void* arg, FWLBConfigSize_* size) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (size == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetLBConfigSize cmd(port, size);
    return ExecuteAndRead(h, cmd, arg, [&](const uint8_t* r, unsigned length) { CopySize(r, length, size); });
  });
}

FWStatus_t FW_GetLBConfig(fwlibhandle_* h, marrow_port_* port, void* arg, FWLBConfigSize_* size) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (size == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetLBConfig cmd(port, size);
    return ExecuteAndRelease(h, cmd, arg);
  });
}

FWStatus_t FW_GetLBStatSize(fwlibhandle_* h, marrow_port_* port, void* arg, FWLBStat_* stat) {
  LUMOFW_ENTER();
  return RunStat<CLumoFWCmdGetLBStatSize>(__func__, h, port, arg, stat,
                                          [&](const uint8_t* r, unsigned length) { CopyStatSize(r, length, stat); });
}

FWStatus_t FW_GetLBStat(fwlibhandle_* h, marrow_port_* port, void* arg, FWLBStat_* stat) {
  LUMOFW_ENTER();
  return RunStat<CLumoFWCmdGetLBStat>(__func__, h, port, arg, stat, Nothing);
}

FWStatus_t FW_ClearLBStat(fwlibhandle_* h, marrow_port_* port, void* arg, FWLBStat_* stat) {
  LUMOFW_ENTER();
  return RunStat<CLumoFWCmdClearLBStat>(__func__, h, port, arg, stat, Nothing);
}

}  // extern "C"
