/* The property client of user space: the distributed switch's property store
 * of this host, reached on the host's property socket ($HXK_ROOT/gns.sock),
 * and the switch snapshot, an in-process copy of the switches that lookups
 * by alias, portset and port read.
 *
 * Values read come back as heap copies that MARROWHXK_DataFree releases;
 * MARROWHXK_StateGet's buffer is released with free. Every call returns a
 * kernel status: HXK_NOT_FOUND for no such switch, port or value,
 * HXK_NOT_INITIALIZED when no host answers. */
#ifndef GNS_GNS_PUBLIC_H
#define GNS_GNS_PUBLIC_H

#include <stdint.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MarrowSwitch MarrowSwitch;
typedef struct MarrowPort MarrowPort;
typedef struct MarrowData MarrowData;

/* ---- the host's store, by switch id and zvPort id ---- */
HXK_ReturnStatus MARROWHXK_StateGet(void** buffer, uint32_t* length);
HXK_ReturnStatus MARROWHXK_PortDataGet(const char* switchId, const char* portId, const char* key, void** value,
                                       uint32_t* length);
HXK_ReturnStatus MARROWHXK_PortDataSet(const char* switchId, const char* portId, const char* key, const void* value,
                                       uint32_t length, uint32_t type);
HXK_ReturnStatus MARROWHXK_PortDataClear(const char* switchId, const char* portId, const char* key);
HXK_ReturnStatus MARROWHXK_HostPropGet(const char* switchId, const char* key, void** value, uint32_t* length);
HXK_ReturnStatus MARROWHXK_HostPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                       uint32_t type);
HXK_ReturnStatus MARROWHXK_HostPropClear(const char* switchId, const char* key);
HXK_ReturnStatus MARROWHXK_GlobalPropGet(const char* switchId, const char* key, void** value, uint32_t* length);
HXK_ReturnStatus MARROWHXK_GlobalPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                         uint32_t type);
HXK_ReturnStatus MARROWHXK_GlobalPropClear(const char* switchId, const char* key);
void MARROWHXK_DataFree(void* value);

/* ---- the switch snapshot ---- */
HXK_ReturnStatus MarrowState_ConfigReset(void);
/* Loads state bytes (MARROWHXK_StateGet's) in place of the snapshot; bytes
 * that are not a whole state leave it empty and give HXK_BAD_PARAM. */
HXK_ReturnStatus MarrowState_ConfigDeserialize(const void* buffer, uint32_t length);
MarrowSwitch* MarrowState_SwitchFindByAlias(const char* alias);
/* Calls fn for each switch in the host's order; a true answer ends the walk. */
typedef int (*MarrowSwitchFn)(MarrowSwitch* sw, void* context);
void MarrowState_SwitchForEach(MarrowSwitchFn fn, void* context);
MarrowPort* MarrowState_PortFind(const char* switchId, const char* portId);
/* 0 when the switch has the property; *data stays valid until the snapshot
 * is reloaded. */
int MarrowState_HostPropLookup(const char* switchId, const char* key, MarrowData** data);
int MarrowState_GlobalPropLookup(const char* switchId, const char* key, MarrowData** data);
/* The value and its length (length may be null). */
const void* MarrowData_Data(const MarrowData* data, uint32_t* length);
const char* MARROW_ClassName(const MarrowSwitch* sw);
/* At least 64 readable bytes, zero-filled past the id. */
const char* MARROW_SwitchId(const MarrowSwitch* sw);

#ifdef __cplusplus
}
#endif

#endif
