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

#include <stddef.h>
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
/* A zvPort added to the switch with its data (a serialised property block);
 * HXK_EXISTS for one there. Removing a connected one is HXK_BUSY. */
HXK_ReturnStatus MARROWHXK_PortAdd(const char* switchId, const char* portId, const void* buffer, uint32_t length);
HXK_ReturnStatus MARROWHXK_PortRemove(const char* switchId, const char* portId);
/* A distributed switch joining the host: added by id (HXK_EXISTS for one
 * known), it keeps the properties written to it until associated with the
 * portset its host property "com.talvor.common.host.portset" names (else
 * its alias, else its id; HXK_NOT_FOUND for no such portset, HXK_BUSY for
 * one of another switch). Dissociating gives the portset up (HXK_BUSY while
 * zvPorts are connected); only a switch not associated is removed (else
 * HXK_BUSY), its zvPorts with it. */
HXK_ReturnStatus MARROWHXK_SwitchAdd(const char* switchId, const char* className, uint32_t numPorts,
                                     uint32_t version);
HXK_ReturnStatus MARROWHXK_SwitchAssociate(const char* switchId);
HXK_ReturnStatus MARROWHXK_SwitchDissociate(const char* switchId);
HXK_ReturnStatus MARROWHXK_SwitchRemove(const char* switchId);

/* A switch's zvPorts, added or connected. PortFind: HXK_OK when the switch
 * has the zvPort. The state calls hand out a heap block (released with free)
 * of the port's values as MARROWHXK_PortAdd takes them: all of them, or the
 * ones that outlive the port (no volatile values), for a block version of
 * MarrowData_Serialize's. The list, of kind MARROW_PORT_LIST_ZVPORTS, is a
 * heap MarrowPortList (released with free). */
#define MARROW_PORT_LIST_ZVPORTS 1
typedef struct __attribute__((packed)) MarrowPortListEntry {
  char portId[48];     /* zero-filled */
  uint32_t portNumber; /* the connected port; 0 while not connected */
} MarrowPortListEntry;
typedef struct __attribute__((packed)) MarrowPortList {
  uint32_t numPorts;
  uint32_t reserved;
  MarrowPortListEntry ports[];
} MarrowPortList;
HXK_ReturnStatus MARROWHXK_PortFind(const char* switchId, const char* portId);
HXK_ReturnStatus MARROWHXK_PortStateGet(const char* switchId, const char* portId, void** buffer, uint32_t* length);
HXK_ReturnStatus MARROWHXK_PersistentPortStateGet(const char* switchId, const char* portId, uint32_t version,
                                                  void** buffer, uint32_t* length);
HXK_ReturnStatus MARROWHXK_SwitchPortList(const char* switchId, void** buffer, uint32_t kind);

/* ---- property blocks ---- */
typedef struct MarrowDataBlock MarrowDataBlock;
#define MARROW_VERSION_65 5
/* The block version of hosts that also keep ports' saved state; the same
 * bytes as MARROW_VERSION_65. */
#define MARROW_VERSION_100 100
/* The block itself lives in memory of the given allocator. */
HXK_ReturnStatus MarrowData_Alloc(MarrowDataBlock** out, void* (*allocate)(size_t), void (*release)(void*));
/* Sets (or replaces) one value. */
HXK_ReturnStatus MarrowData_Update(MarrowDataBlock* block, const char* key, const void* value, uint32_t length,
                                   uint32_t type);
/* The block as bytes for MARROWHXK_PortAdd, released with free;
 * HXK_NOT_SUPPORTED for a version other than MARROW_VERSION_65 or _100. */
HXK_ReturnStatus MarrowData_Serialize(MarrowDataBlock* block, void** buffer, uint32_t* length, uint32_t version);
/* Serialised bytes (zero fill after them allowed) in place of the block's
 * values; HXK_BAD_PARAM for bytes that are no block. */
HXK_ReturnStatus MarrowData_Deserialize(MarrowDataBlock* block, const void* buffer, uint32_t length);
HXK_ReturnStatus MarrowData_Free(MarrowDataBlock* block);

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
/* Each property or port once, in the host's order; a true answer ends the walk. */
typedef int (*MarrowDataFn)(MarrowData* data, void* context);
typedef int (*MarrowPortFn)(MarrowPort* port, void* context);
void MarrowState_GlobalPropForEach(MarrowSwitch* sw, MarrowDataFn fn, void* context);
void MarrowState_HostPropForEach(MarrowSwitch* sw, MarrowDataFn fn, void* context);
void MarrowState_PortForEach(MarrowSwitch* sw, MarrowPortFn fn, void* context);
void MarrowState_PortDataForEach(MarrowPort* port, MarrowDataFn fn, void* context);

/* The value and its length (length may be null). */
const void* MarrowData_Data(const MarrowData* data, uint32_t* length);
const char* MarrowData_Name(const MarrowData* data);
/* The type the writer named (VOLATILE 0x04, POLICY 0x08, CONFIG 0x10, RUNTIME 0x20). */
uint32_t MarrowData_PropType(const MarrowData* data);
const char* MARROW_ClassName(const MarrowSwitch* sw);
/* At least 64 readable bytes, zero-filled past the id. */
const char* MARROW_SwitchId(const MarrowSwitch* sw);
uint32_t MARROW_GetMaxPorts(const MarrowSwitch* sw);
uint32_t MARROW_Version(const MarrowSwitch* sw);
const char* MARROW_PortId(const MarrowPort* port);
/* How the store holds a port: connected ports and zvPorts added to a switch
 * are active here. */
#define MARROWPORT_TYPE_INVALID 0
#define MARROWPORT_TYPE_ACTIVE 1
#define MARROWPORT_TYPE_SHADOW 2
#define MARROWPORT_TYPE_ZOMBIE 3
#define MARROWPORT_TYPE_LOCALCACHE 4
uint32_t MARROW_PortType(const MarrowPort* port);

/* The same calls as some callers spell them; each is its MARROWHXK_ twin. */
HXK_ReturnStatus MarrowHXK_StateGet(void** buffer, uint32_t* length);
HXK_ReturnStatus MarrowHXK_PortDataGet(const char* switchId, const char* portId, const char* key, void** value,
                                       uint32_t* length);
HXK_ReturnStatus MarrowHXK_PortDataSet(const char* switchId, const char* portId, const char* key, const void* value,
                                       uint32_t length, uint32_t type);
HXK_ReturnStatus MarrowHXK_PortDataClear(const char* switchId, const char* portId, const char* key);
HXK_ReturnStatus MarrowHXK_HostPropGet(const char* switchId, const char* key, void** value, uint32_t* length);
HXK_ReturnStatus MarrowHXK_HostPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                       uint32_t type);
HXK_ReturnStatus MarrowHXK_HostPropClear(const char* switchId, const char* key);
HXK_ReturnStatus MarrowHXK_GlobalPropGet(const char* switchId, const char* key, void** value, uint32_t* length);
HXK_ReturnStatus MarrowHXK_GlobalPropSet(const char* switchId, const char* key, const void* value, uint32_t length,
                                         uint32_t type);
HXK_ReturnStatus MarrowHXK_GlobalPropClear(const char* switchId, const char* key);
void MarrowHXK_DataFree(void* value);
HXK_ReturnStatus MarrowHXK_PortAdd(const char* switchId, const char* portId, const void* buffer, uint32_t length);
HXK_ReturnStatus MarrowHXK_PortRemove(const char* switchId, const char* portId);
HXK_ReturnStatus MarrowHXK_SwitchAdd(const char* switchId, const char* className, uint32_t numPorts,
                                     uint32_t version);
HXK_ReturnStatus MarrowHXK_SwitchAssociate(const char* switchId);
HXK_ReturnStatus MarrowHXK_SwitchDissociate(const char* switchId);
HXK_ReturnStatus MarrowHXK_SwitchRemove(const char* switchId);
HXK_ReturnStatus MarrowHXK_PortFind(const char* switchId, const char* portId);
HXK_ReturnStatus MarrowHXK_PortStateGet(const char* switchId, const char* portId, void** buffer, uint32_t* length);
HXK_ReturnStatus MarrowHXK_PersistentPortStateGet(const char* switchId, const char* portId, uint32_t version,
                                                  void** buffer, uint32_t* length);
HXK_ReturnStatus MarrowHXK_SwitchPortList(const char* switchId, void** buffer, uint32_t kind);

#ifdef __cplusplus
}
#endif

#endif
