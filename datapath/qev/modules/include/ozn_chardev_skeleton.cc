// The shared character-device skeleton (see ozn_chardev_skeleton.h).
#include "ozn_chardev_skeleton.h"

#include "hxk/log.h"

namespace {

// Load and unload run on one thread, so neither needs a lock.
hxk_CharDev charDev = nullptr;
hxk_CharDevOps charDevOps = {CharDevOpsOpen, CharDevOpsClose, nullptr, nullptr};

}  // namespace

extern "C" {

HXK_ReturnStatus CharDevOpsOpen(hxk_CharDevFile*) { return HXK_OK; }

HXK_ReturnStatus CharDevOpsClose(hxk_CharDevFile*) { return HXK_OK; }

HXK_ReturnStatus CharDevSkeleton_Init(hxk_ModuleID moduleID, const char* name, CharDevSkeletonIoctl ioctl) {
  if (charDev != nullptr) return HXK_EXISTS;
  charDevOps.ioctl = ioctl;
  HXK_ReturnStatus st = hxk_CharDevRegister(moduleID, name, &charDevOps, nullptr, 0, &charDev);
  if (st != HXK_OK) {
    charDev = nullptr;
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "Failed to create char device %s\n", name ? name : "(null)");
  }
  return st;
}

void CharDevSkeleton_Cleanup(void) {
  if (charDev == nullptr) return;
  hxk_CharDevUnregister(charDev);
  charDev = nullptr;
}

}  // extern "C"
