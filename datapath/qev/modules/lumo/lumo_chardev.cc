// The character device "ozn-lumo".  An open holds a use of the module, so
// the module cannot unload while a handle is open.
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_flowexcl.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

const char kLumoDeviceName[] = "ozn-lumo";

namespace {

hxk_CharDev gDev;

HXK_ReturnStatus Open(hxk_CharDevFile*) { return hxk_ModuleIncUseCount(gLumo.module); }

HXK_ReturnStatus Close(hxk_CharDevFile*) { return hxk_ModuleDecUseCount(gLumo.module); }

HXK_ReturnStatus Ioctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t* result) {
  LumoIoctlRecord record;
  HXK_ReturnStatus st = hxk_CopyFromUser(&record, userArg, sizeof record);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "failed to copy ioctl data from user\n");
    return st;
  }
  const LumoIoctlRecord came = record;
  HXK_ReturnStatus handled = LUMOIoctlImpl(cmd, &record, result);
  *result = int32_t(handled);
  // Most commands leave the record as it came: no trip back for those.
  if (memcmp(&record, &came, sizeof record) == 0) return handled;
  st = hxk_CopyToUser(userArg, &record, sizeof record);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "failed to copy ioctl data from user\n");
    return st;
  }
  return handled;
}

const hxk_CharDevOps kOps = {Open, Close, Ioctl, nullptr};

}  // namespace

HXK_ReturnStatus LUMOCharDevCreate() {
  HXK_ReturnStatus st = hxk_CharDevRegister(gLumo.module, kLumoDeviceName, &kOps, nullptr, 0, &gDev);
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Registered char device %s\n", kLumoDeviceName);
  } else {
    gDev = nullptr;
    hxk_LogLevel(gLumo.log, 3, "Failed to register character device[%s]: %s\n", kLumoDeviceName,
                 hxk_StatusToString(st));
  }
  LUMOIoctlImplInit();
  if (st != HXK_OK) LUMOFlowExclusionsEnd();
  return st;
}

HXK_ReturnStatus LUMOCharDevDelete() {
  if (!gDev) return HXK_OK;
  HXK_ReturnStatus st = hxk_CharDevUnregister(gDev);
  // No command runs any more: the global exclusion list can go.
  LUMOFlowExclusionsEnd();
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Unregistered char device %s\n", kLumoDeviceName);
  } else {
    hxk_LogLevel(gLumo.log, 3, "Failed to unregister character device[%s]: %s\n", kLumoDeviceName,
                 hxk_StatusToString(st));
  }
  gDev = nullptr;
  return st;
}

}  // namespace lumo
