/* Stand-in for the kernel interface's distributed-switch port identity
 * lookups until the platform carries them: a per-process table of
 * {switch port ID, switch UUID text, port ID text} that tests fill. */
#ifndef TF_GNS_STANDIN_H
#define TF_GNS_STANDIN_H

#include "hxk/status.h"

HXK_EXTERN_C_BEGIN

/* The switch port of a distributed-switch port; HXK_NOT_FOUND if none. */
HXK_EXPORT HXK_ReturnStatus hxk_PortFindByGNSPortID(const char* switchUUID, const char* portID,
                                                    hxk_SwitchPortID* out);
/* The port ID text of a switch port, NUL-terminated; HXK_NOT_FOUND if none,
 * HXK_LIMIT_EXCEEDED when it does not fit. */
HXK_EXPORT HXK_ReturnStatus hxk_PortLookupGNSPortID(hxk_SwitchPortID port, char* buf, hxk_uint32 len);

HXK_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace tf_standin {
HXK_EXPORT void SetPortIdentity(hxk_SwitchPortID port, const std::string& switchUUID, const std::string& portID);
HXK_EXPORT void ClearPortIdentities();
}  // namespace tf_standin
#endif

#endif
