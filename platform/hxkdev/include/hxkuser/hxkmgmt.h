/* User side of the kernel's management callbacks (hxk/mgmt.h). A handle is
 * opened with the interface's signature; it fails with HXK_NOT_FOUND when no
 * module registered that name and with HXK_VERSION_MISMATCH_MAJOR when the
 * registered signature differs. An invocation copies each input parameter
 * by its declared size to the module and fills each output parameter with
 * the module's bytes; the status is the callback's (or the transport's). */
#ifndef HXKUSER_HXKMGMT_H
#define HXKUSER_HXKMGMT_H

#include <stdint.h>

#include "hxk/mgmt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_MgmtUserRec* hxk_MgmtUserHandle;

HXK_ReturnStatus hxk_MgmtUserInit(const hxk_MgmtApiSignature* signature, uint64_t cookie, hxk_MgmtUserHandle* out);
HXK_ReturnStatus hxk_MgmtUserCallbackInvokeInt(hxk_MgmtUserHandle handle, uint64_t instanceId, uint64_t callbackId,
                                               uint32_t numParams, void* param1, void* param2);
HXK_ReturnStatus hxk_MgmtUserDestroy(hxk_MgmtUserHandle handle);

#ifdef __cplusplus
}
#endif

#endif
