/* Host advanced options ("Net"/"NetMaxRarpsPerInterval" and the like), read
 * live: a value changed on the host is seen by the next Get. */
#ifndef HXK_CONFIG_H
#define HXK_CONFIG_H

#include "hxk/status.h"

typedef struct hxk_ConfigParamImpl *hxk_ConfigParamHandle;

HXK_EXTERN_C_BEGIN

/* HXK_NOT_FOUND for an option the host does not have. */
HXK_ReturnStatus hxk_ConfigParamOpen(const char *group, const char *name, hxk_ConfigParamHandle *out);
/* HXK_BAD_PARAM when the value is not an unsigned 32-bit number. */
HXK_ReturnStatus hxk_ConfigParamGetUint(hxk_ConfigParamHandle handle, hxk_uint32 *out);
/* HXK_BUF_TOO_SMALL when cut (buf still terminated). */
HXK_ReturnStatus hxk_ConfigParamGetString(hxk_ConfigParamHandle handle, char *buf, size_t size);
void hxk_ConfigParamClose(hxk_ConfigParamHandle handle);

HXK_EXTERN_C_END

#endif
