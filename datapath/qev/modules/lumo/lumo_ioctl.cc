// The device's command table and its dispatch.
#include <cerrno>

#include "lumo_device.h"
#include "lumo_flow.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_thresh.h"

namespace lumo {

namespace {

struct Slot {
  LumoIoctlHandler handler;
  void* arg;
};

// Written only while the device is being created, before any ioctl.
Slot gIoctls[LUMO_IOCTL_MAX + 1];

bool InRange(uint32_t cmd) {
  if (cmd >= LUMO_IOCTL_MIN && cmd <= LUMO_IOCTL_MAX) return true;
  hxk_LogLevel(gLumo.log, 4, "Invalid cmd id %d, allowed (%d to %d)\n", int(cmd), int(LUMO_IOCTL_MIN),
               int(LUMO_IOCTL_MAX));
  return false;
}

// The engine's error numbers and the statuses user space knows them by.
struct EngineError {
  uint32_t err;
  HXK_ReturnStatus status;
};
constexpr EngineError kEngineErrors[] = {
    {EIO, HXK_FAILURE},           {ENOMEM, HXK_NO_MEMORY}, {EACCES, HXK_NO_ACCESS},
    {EBUSY, HXK_BUSY},            {EEXIST, HXK_EXISTS},    {ENODEV, HXK_NOT_FOUND},
    {EINVAL, HXK_FAILURE},        {ENOSPC, HXK_LIMIT_EXCEEDED},
    {45 /* not supported */, HXK_NOT_SUPPORTED}, {87 /* no such attribute */, HXK_NOT_FOUND},
};
// Statuses start at 0xbad0001; anything below is an engine number.
constexpr uint32_t kFirstStatus = 0xbad0000;

}  // namespace

HXK_ReturnStatus LumoEngineStatus(uint32_t err) {
  if (err == 0 || err >= kFirstStatus) return HXK_ReturnStatus(err);
  for (const EngineError& e : kEngineErrors) {
    if (e.err == err) return e.status;
  }
  return HXK_FAILURE;
}

HXK_ReturnStatus LUMOIoctlRegister(uint32_t cmd, LumoIoctlHandler handler, void* arg) {
  if (!InRange(cmd)) return HXK_FAILURE;
  gIoctls[cmd] = {handler, arg};
  return HXK_OK;
}

HXK_ReturnStatus LUMOIoctlImpl(uint32_t cmd, LumoIoctlRecord* record, int32_t* result) {
  if (!InRange(cmd)) return HXK_FAILURE;
  const Slot& s = gIoctls[cmd];
  if (!s.handler) {
    hxk_LogLevel(gLumo.log, 4, "No IOCTL handler registered for cmd = %d\n", int(cmd));
    return HXK_NOT_FOUND;
  }
  uint64_t start = hxk_GetTimerCycles();
  HXK_ReturnStatus st = LumoEngineStatus(s.handler(cmd, record, s.arg, result));
  LumoRuntimeAdd(LUMO_RUNTIME_IOCTL, hxk_TimerUnsignedTCToUS(hxk_GetTimerCycles() - start));
  return st;
}

HXK_ReturnStatus LUMOIoctlImplInit() {
  for (Slot& s : gIoctls) s = Slot{};
  LUMOSIIoctlImplInit();
  LUMOSPIoctlImplInit();
  LUMOFWIoctlImplInit();
  LUMORttIoctlImplInit();
  LUMOLBIoctlImplInit();
  LUMOFlowExclusionIoctlImplInit();
  LUMOFlowIoctlImplInit();
  LUMOGREIoctlImplInit();
  // The load balancer registers its own once it exists.
  return HXK_OK;
}

}  // namespace lumo
