/* The distributed switch's property store: switch properties per switch
 * (named by its portset name), typed data per port, global properties,
 * zvPorts, switch events and the clients that follow keys.
 *
 * Clients: a module registers, per key and per switch (or for every switch
 * with a null switch name), an operations table; writes of that key reach
 * its set operation, removals its clean-up or clear operation, in the
 * writer's thread, under the client's module id, no store lock held.
 * Clients of one key run in registration order; the first failure ends the
 * write, which then stores nothing and returns that status. Registration
 * does not replay values already stored. Unregistration waits for a running
 * operation of the client, unless called from inside one.
 *
 * Values read come back as pointers to a copy that stays valid until the
 * same thread has read 16 more values. Data of a port that disconnects goes
 * with it; no clean-up operation runs for it. */
#ifndef HXK_GNS_H
#define HXK_GNS_H

#include <stdint.h>

#include "hxk/port.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_GNSClientImpl* hxk_GNSClient;

/* Property types: how the switch treats the value. */
#define HXK_GNS_PROP_VOLATILE 0x4u /* runtime state, never saved */
#define HXK_GNS_PROP_POLICY 0x8u   /* configuration of the switch's policies */
#define HXK_GNS_PROP_RUNTIME 0x10u /* state the switch reports */
#define HXK_GNS_PROP_OPAQUE 0x20u  /* a module's own bytes */

/* Port keys: set, get, poll, clean-up; an empty slot is not offered. A key
 * whose client offers get and poll is answered by the client (its value is
 * volatile); others by the stored value. */
typedef struct hxk_GNSPortPropOps {
  HXK_ReturnStatus (*set)(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value, uint32_t len);
  HXK_ReturnStatus (*get)(hxk_Portset* ps, hxk_PortID port, const char* key, void* buf, uint32_t len);
  hxk_Bool (*poll)(hxk_Portset* ps, hxk_PortID port, const char* key, uint32_t* len);
  void (*cleanup)(hxk_Portset* ps, hxk_PortID port, const char* key);
} hxk_GNSPortPropOps;

/* Switch keys: set, an empty slot, clear. */
typedef struct hxk_GNSPortsetPropOps {
  HXK_ReturnStatus (*set)(hxk_Portset* ps, const char* key, const void* value, uint32_t len);
  void* reserved;
  HXK_ReturnStatus (*clear)(hxk_Portset* ps, const char* key);
} hxk_GNSPortsetPropOps;

HXK_ReturnStatus hxk_GNSClientPortRegister(hxk_GNSClient* out, const char* portsetName, const char* key,
                                           const hxk_GNSPortPropOps* ops);
HXK_ReturnStatus hxk_GNSClientPortUnregister(hxk_GNSClient client);
HXK_ReturnStatus hxk_GNSClientPortsetRegister(hxk_GNSClient* out, const char* portsetName, const char* key,
                                              const hxk_GNSPortsetPropOps* ops, uint32_t flags);
HXK_ReturnStatus hxk_GNSClientPortsetUnregister(hxk_GNSClient client);
/* Flags of a client; kept, shown in the state, no effect here. */
HXK_ReturnStatus hxk_GNSPortClientSetFlag(hxk_GNSClient client, uint32_t flag);

/* Port data. Set and clear reach the key's clients; get answers from a
 * client offering get, else from the stored value; the local reads answer
 * from the stored value only. HXK_NOT_FOUND: no such port or no value. */
HXK_ReturnStatus hxk_GNSPortDataSet(hxk_PortID port, const char* key, const void* value, uint32_t len, uint32_t type);
HXK_ReturnStatus hxk_GNSPortDataGet(hxk_PortID port, const char* key, const void** value, uint32_t* len);
HXK_ReturnStatus hxk_GNSPortDataClear(hxk_PortID port, const char* key);
HXK_ReturnStatus hxk_GNSLocalPortDataGet(hxk_PortID port, const char* key, const void** value, uint32_t* len);
HXK_ReturnStatus hxk_GNSLocalCachePortDataGet(hxk_PortID port, const char* key, const void** value, uint32_t* len);

/* Switch properties, by portset name. HXK_NOT_FOUND: no such switch, or no
 * value (get and clear). A clear that a client refuses keeps the value. */
HXK_ReturnStatus hxk_GNSHostPropSet(const char* switchName, const char* key, const void* value, uint32_t len);
HXK_ReturnStatus hxk_GNSHostPropClear(const char* switchName, const char* key);
HXK_ReturnStatus hxk_GNSPortsetDataGet(hxk_Portset* ps, const char* key, const void** value, uint32_t* len,
                                       uint32_t flags);
/* Host-wide properties, written by the host (hxk::gns::SetGlobalProp). */
HXK_ReturnStatus hxk_GNSGlobalPropLookup(const char* key, const void** value, uint32_t* len);

/* zvPorts: ports the distributed switch knows by id, added to a switch
 * (its portset's switch id) before they connect. */
HXK_ReturnStatus hxk_GNSAddZVPort(const char* gnsId, const char* zvPortId);
/* HXK_BUSY while the zvPort is connected. */
HXK_ReturnStatus hxk_GNSRemoveZVPort(const char* gnsId, const char* zvPortId);
HXK_ReturnStatus hxk_GNSConnectZVPort(const char* gnsId, const char* zvPortId, uint32_t clientType,
                                      const char* clientName, const uint8_t mac[6], hxk_PortID* out);
HXK_ReturnStatus hxk_GNSDisconnectZVPort(hxk_PortID port);
/* Whether {switch id, zvPort id, connection id} can name a zvPort
 * connection: each given, not empty and within its size (connection ids up
 * to 16 characters). HXK_BAD_PARAM otherwise. */
HXK_ReturnStatus hxk_NetParseZVPortInfo(const char* gnsId, const char* zvPortId, const char* connId);
/* Port flags the switch keeps (bit 1, value 2: link up). */
#define HXK_GNS_PORT_FLAG_LINK_UP 0x2u
#define HXK_GNS_PORT_FLAG_ENABLED 0x4u
HXK_ReturnStatus hxk_GNSPortFlagIsSet(hxk_PortID port, uint32_t flag, hxk_Bool* out);

/* Switch events with up to six name/value texts, for the managers. */
#define HXK_GNS_EVENT_MAX_ARGS 6
typedef struct hxk_GNSEventArg {
  char name[32];
  char value[64];
} hxk_GNSEventArg;
typedef struct hxk_GNSEventEx {
  char name[64];
  hxk_GNSEventArg args[HXK_GNS_EVENT_MAX_ARGS];
  uint32_t numArgs;
} hxk_GNSEventEx;
HXK_ReturnStatus hxk_GNSEventExPost(hxk_Portset* ps, const hxk_GNSEventEx* event);
HXK_ReturnStatus hxk_GNSPortEventExPost(hxk_PortID port, const hxk_GNSEventEx* event);

/* Live-migration state clients of a switch: the port's state size, its
 * save on the source, its restore on the destination (with the time the
 * move took) and the end of the move. */
typedef struct hxk_GNSValtryStateOps {
  int32_t (*getSize)(uint32_t portID);
  int32_t (*save)(uint32_t portID, uint8_t* buf, uint32_t len, uint32_t* written);
  int32_t (*restore)(uint32_t portID, const uint8_t* buf, uint32_t len, uint64_t elapsedMs);
  void (*completed)(int isCrossHost, uint32_t status);
} hxk_GNSValtryStateOps;
HXK_ReturnStatus hxk_GNSValtryClientRuntimeRegister(const char* portsetName, const char* clientKey, const void* ops,
                                                    hxk_GNSClient* out);
HXK_ReturnStatus hxk_GNSValtryClientRuntimeUnregister(hxk_GNSClient client);

/* Records some keys carry. */
typedef struct hxk_GNSPortVIDRange {
  uint16_t minVID;
  uint16_t maxVID;
} hxk_GNSPortVIDRange;
typedef struct hxk_GNSPortVlanInfo {
  uint16_t vlanID;
  uint16_t numRanges;
  hxk_GNSPortVIDRange ranges[];
} hxk_GNSPortVlanInfo;
typedef struct __attribute__((packed)) hxk_GNSPortStatus {
  uint64_t flags;
  uint64_t noPassthruReason;
  uint32_t portID;
  char displayStr[80];
} hxk_GNSPortStatus;
typedef struct hxk_GNSPortStatistics {
  uint64_t pktsInUnicast, bytesInUnicast, pktsInMulticast, bytesInMulticast, pktsInBroadcast, bytesInBroadcast;
  uint64_t pktsOutUnicast, bytesOutUnicast, pktsOutMulticast, bytesOutMulticast, pktsOutBroadcast, bytesOutBroadcast;
  uint64_t pktsInDropped, pktsOutDropped, pktsInException, pktsOutException;
} hxk_GNSPortStatistics;

#ifdef __cplusplus
}
#endif

#endif
