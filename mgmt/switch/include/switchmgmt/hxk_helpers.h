/* Helpers that every switch management library carries and exports under
 * the same names: one ioctl on a module's device with its errno turned back
 * into a kernel status, and the no-op log entry points. */
#ifndef SWITCHMGMT_HXK_HELPERS_H
#define SWITCHMGMT_HXK_HELPERS_H

#include "hxk/status.h"
#include "ozn_vswitch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the device, issues `command` with `data`, closes it; every call
 * opens afresh. The device's errno comes back as its status. */
HXK_ReturnStatus HXKIoctl(const char *devicePath, int command, VSIOCtlData *data);

/* Exported for callers that expect them; they do nothing. */
void Warning(const char *fmt, ...);
void Panic(const char *fmt, ...);
void Log(const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
