// The character device "ozn-lumo-pelix" of service insertion. An open holds
// a use of the module, so the module cannot unload while a handle is open.
#include "hxk/chardev.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_device.h"

namespace lumo {

const char kLumoSiDeviceName[] = "ozn-lumo-pelix";

namespace {

// Null means that no device is registered. LUMOSICharDevDelete uses this to do nothing after a
// failed or absent registration.
hxk_CharDev lumoSiCharDev;

// The status of the count is the result of the open. Each successful open must be matched by one
// close, or the module stays in use.
HXK_ReturnStatus LUMOSICharDevOpen(hxk_CharDevFile*) { return hxk_ModuleIncUseCount(gLumo.module); }

HXK_ReturnStatus LUMOSICharDevClose(hxk_CharDevFile*) { return hxk_ModuleDecUseCount(gLumo.module); }

HXK_ReturnStatus LUMOSICharDevIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t* result) {
  // Commands are checked before user memory is touched. Both ends of the range are accepted.
  if (cmd < LUMO_SI_IOCTL_MIN || cmd > LUMO_SI_IOCTL_MAX) {
    hxk_LogLevel(gLumo.log, 4, "Invalid cmd value for CharDevIoctl, cmd=%d", int(cmd));
    *result = int32_t(HXK_FAILURE);
    return HXK_FAILURE;
  }
  SIIoctlHeader header;
  // userArg is a user-space address, so the header is copied in and the dispatcher works on the
  // kernel's copy, which user space cannot change between a check and its use.
  HXK_ReturnStatus st = hxk_CopyFromUser(&header, userArg, sizeof header);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "failed to copy ioctl data from user");
    return st;
  }
  // The header stays in the kernel: nothing of it goes back.
  st = LUMOSIIoctlDispatch(cmd, &header);
  *result = int32_t(st);
  return st;
}

// The entries are positional: open, close, ioctl, and a last one left null.
const hxk_CharDevOps lumoSiCharDevOps = {LUMOSICharDevOpen, LUMOSICharDevClose, LUMOSICharDevIoctl, nullptr};

}  // namespace

HXK_ReturnStatus LUMOSICharDevCreate() {
  HXK_ReturnStatus st =
      hxk_CharDevRegister(gLumo.module, kLumoSiDeviceName, &lumoSiCharDevOps, nullptr, 0, &lumoSiCharDev);
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Registered char device %s\n", kLumoSiDeviceName);
  } else {
    lumoSiCharDev = nullptr;
    hxk_LogLevel(gLumo.log, 3, "Failed to register character device[%s]: %s\n", kLumoSiDeviceName,
                 hxk_StatusToString(st));
  }
  return st;
}

HXK_ReturnStatus LUMOSICharDevDelete() {
  if (!lumoSiCharDev) return HXK_OK;
  HXK_ReturnStatus st = hxk_CharDevUnregister(lumoSiCharDev);
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Unregistered char device %s\n", kLumoSiDeviceName);
  } else {
    hxk_LogLevel(gLumo.log, 3, "Failed to unregister character device[%s]: %s\n", kLumoSiDeviceName,
                 hxk_StatusToString(st));
  }
  // Cleared even when the unregistration fails, so a second call returns HXK_OK without trying
  // again.
  lumoSiCharDev = nullptr;
  return st;
}

}  // namespace lumo
