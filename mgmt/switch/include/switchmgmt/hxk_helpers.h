/* Helpers that every switch management library carries and exports under
 * the same names: the switch snapshot and the lookups in it, one ioctl on a
 * module's device with its errno turned back into a kernel status, and the
 * no-op log entry points. */
#ifndef SWITCHMGMT_HXK_HELPERS_H
#define SWITCHMGMT_HXK_HELPERS_H

#include <stdbool.h>

#include "hxk/status.h"
#include "ozn_vswitch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The snapshot is loaded when the library is (LibraryInit, a failure
 * ignored) and again only here: a switch made later is unknown to the
 * lookups until then. Callers that reload while other threads look up must
 * serialise the two. */
void LibraryInit(void);
HXK_ReturnStatus MarrowLoadConfig(void);
/* HXK_NOT_FOUND for an unknown alias, HXK_BAD_PARAM for a switch of another
 * class than "vswitch"; the id is cut to 63 characters. */
HXK_ReturnStatus MarrowAliasToSwitchId(const char *alias, char switchId[64]);
/* The switch's host portset property, else its alias property, else its id. */
HXK_ReturnStatus MarrowAliasToPortsetName(const char *alias, char portset[128]);
/* The alias of the first switch whose portset property begins `portset`;
 * all zero, with HXK_OK, when none does. */
HXK_ReturnStatus MarrowPortsetNameToAlias(const char *portset, char alias[128]);
bool ZVPortExist(const char *switchId, const char *portId);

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
