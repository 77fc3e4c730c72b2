/* One character device per module, with open and close that keep no state
 * and the module's own ioctl handler.  Every module that uses it compiles
 * ozn_chardev_skeleton.cc into itself, so each has its own device slot. */
#ifndef OZN_CHARDEV_SKELETON_H
#define OZN_CHARDEV_SKELETON_H

#include "hxk/chardev.h"

HXK_EXTERN_C_BEGIN

/* The ioctl slot of the platform's operations table. */
typedef HXK_ReturnStatus (*CharDevSkeletonIoctl)(hxk_CharDevFile* file, uint32_t cmd, uint64_t userArg,
                                                 int32_t* result);

/* HXK_EXISTS while this module's device is registered; else the
 * platform's status of the registration. */
HXK_ReturnStatus CharDevSkeleton_Init(hxk_ModuleID moduleID, const char* name, CharDevSkeletonIoctl ioctl);
/* Unregisters the device, if there is one. */
void CharDevSkeleton_Cleanup(void);

HXK_ReturnStatus CharDevOpsOpen(hxk_CharDevFile* file);
HXK_ReturnStatus CharDevOpsClose(hxk_CharDevFile* file);

HXK_EXTERN_C_END

#ifdef __cplusplus
/* A device whose commands are a table of {command, handler}: the ioctl
 * copies the caller's argument record (an `Arg`) in and runs the handler
 * of the command's number with it. */
template <class Arg>
struct CharDevSkeletonCommand {
  uint32_t cmd;
  HXK_ReturnStatus (*handler)(const Arg& arg);
};

/* The copy's status when the record cannot be read; HXK_NOT_SUPPORTED for
 * a number the table does not have. */
template <class Arg, unsigned long N>
HXK_ReturnStatus CharDevSkeleton_Run(const CharDevSkeletonCommand<Arg> (&table)[N], uint32_t cmd, uint64_t userArg) {
  Arg arg;
  HXK_ReturnStatus st = hxk_CopyFromUser(&arg, userArg, sizeof arg);
  if (st != HXK_OK) return st;
  for (const CharDevSkeletonCommand<Arg>& c : table)
    if (c.cmd == cmd) return c.handler(arg);
  return HXK_NOT_SUPPORTED;
}
#endif

#endif
