/* Portsets, ports, per-port client storage, port events and IOChains.
 *
 * IOChain ranks form one global order. The platform defines the base ranks
 *   INPUT < OVERLAY_INPUT < UPLINK_SW_LRO < PRE_FILTER < POST_INPUT
 *         < POST_QUEUE < PRE_TERMINAL
 * and a rank created AFTER another goes behind it and behind every rank
 * already hung off it, so ranks created one after the other form a chain in
 * creation order. Each port has an input chain (0) and an output chain (1);
 * their elements run in rank order, elements of one rank in insertion order. */
#ifndef HXK_PORT_H
#define HXK_PORT_H

#include <stdint.h>

#include "hxk/pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_IOChainElem* hxk_IOChainHandle;
typedef uint64_t hxk_NCSClient;
typedef struct hxk_NCS* hxk_NCSHandle;

#define HXK_PORT_INVALID 0u

/* ---- IOChains ---- */
#define HXK_IOCHAIN_INPUT 0u
#define HXK_IOCHAIN_OUTPUT 1u
#define HXK_IOCHAIN_RANK_BEFORE 0u
#define HXK_IOCHAIN_RANK_AFTER 1u
#define HXK_IOCHAIN_STAT_DROPPED 2u

/* An element works on the list in place: it may drop (release), replace or
 * add packets. A status other than HXK_OK ends the chain and the platform
 * releases what is left on the list. */
typedef HXK_ReturnStatus (*hxk_IOChainFn)(hxk_IOChainHandle self, hxk_PortID port,
                                          hxk_PktList* list, void* priv);
/* Runs before an element goes, by hxk_IOChainRemove or because its port does. */
typedef void (*hxk_IOChainPreRemoveFn)(hxk_IOChainHandle self, hxk_PortID port, void* priv);

typedef struct hxk_IOChainInsertProps {
  uint32_t moduleID;
  hxk_PortID portID;
  const char* name;
  uint32_t chain;
  uint32_t flags;
  const char* rank;
  hxk_IOChainFn fn;
  hxk_IOChainPreRemoveFn preRemove;
  void* priv;
} hxk_IOChainInsertProps;

HXK_ReturnStatus hxk_IOChainRankCreate(const char* name, const char* relativeTo, uint32_t relation);
HXK_ReturnStatus hxk_IOChainRankDestroy(const char* name);
HXK_ReturnStatus hxk_IOChainInsert(const hxk_IOChainInsertProps* props, hxk_IOChainHandle* out);
HXK_ReturnStatus hxk_IOChainRemove(hxk_IOChainHandle elem);
HXK_ReturnStatus hxk_IOChainSetHeadroomLen(hxk_IOChainHandle elem, uint32_t bytes);
HXK_ReturnStatus hxk_IOChainSetMinPktMappedLen(hxk_IOChainHandle elem, uint32_t bytes);
void hxk_IOChainStatInc(hxk_IOChainHandle elem, uint32_t counter, uint64_t count);

/* ---- ports ---- */
/* Runs the port's input chain, then the portset's dispatch; consumes list. */
HXK_ReturnStatus hxk_PortInput(hxk_PortID port, hxk_PktList* list);
/* Same, resuming the input chain after element `after`. */
HXK_ReturnStatus hxk_PortInputFrom(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list,
                                   uint32_t flags);
/* Runs the output chain and hands the frames to the port's back end.
 * flag 1: the list is consumed; flag 0: the caller keeps its frames (clones
 * are sent). */
HXK_ReturnStatus hxk_PortOutput(hxk_PortID port, hxk_PktList* list, uint32_t flag);
HXK_ReturnStatus hxk_PortIsUplink(hxk_PortID port, int* isUplink);
HXK_ReturnStatus hxk_PortClientNameGet(hxk_PortID port, char* name, uint32_t len);
uint32_t hxk_PortHeadroomLenGet(hxk_PortID port);
/* Blocking: a blocked port drops what it would send or receive. */
HXK_ReturnStatus hxk_PortCustomBlock(hxk_PortID port, uint32_t reason, uint32_t flags);
HXK_ReturnStatus hxk_PortCustomUnblock(hxk_PortID port, uint32_t reason, uint32_t flags);
int hxk_PortIsBlocked(hxk_PortID port);

/* What is behind a port, fixed when it is connected. */
#define HXK_PORT_CLIENT_VNIC 2u        /* a virtual machine's vNIC */
#define HXK_PORT_CLIENT_UPLINK 3u      /* a physical uplink */
#define HXK_PORT_CLIENT_CONTAINER 1000u /* a container's vNIC */
HXK_ReturnStatus hxk_PortGetClientType(hxk_PortID port, uint32_t* type);
/* Buffer size, terminator included, that holds any VM UUID. */
uint32_t hxk_VMUUIDGetMaxLength(void);
/* HXK_NOT_FOUND for a port without a VM behind it; HXK_BUF_TOO_SMALL when
 * the UUID does not fit (uuid still terminated). */
HXK_ReturnStatus hxk_PortGetVMUUID(hxk_PortID port, char* uuid, uint32_t len);

/* ---- vNICs ---- */
/* Only vNIC and container ports have one. The handle of a port that is
 * gone gives HXK_NOT_FOUND. */
typedef uint64_t hxk_VNICHandle;
HXK_ReturnStatus hxk_VNICHandleGet(hxk_PortID port, hxk_VNICHandle* out);
/* The vNIC's position in its VM, as given at connect. */
HXK_ReturnStatus hxk_VNICIndexGet(hxk_VNICHandle vnic, uint32_t* index);

/* ---- portsets ---- */
HXK_ReturnStatus hxk_PortsetFindByPortID(hxk_PortID port, hxk_Portset** out);
HXK_ReturnStatus hxk_PortsetAcquireByPortID(hxk_PortID port, int exclusive, hxk_Portset** out);
HXK_ReturnStatus hxk_PortsetAcquireByName(const char* name, int exclusive, hxk_Portset** out);
void hxk_PortsetRelease(hxk_Portset* ps);
/* As an acquisition, without waiting: HXK_BUSY when another thread holds it. */
HXK_ReturnStatus hxk_PortsetTryAcquire(hxk_Portset* ps, int exclusive);
const char* hxk_PortsetName(const hxk_Portset* ps);
/* Calls cb for the ports connected when the walk starts, in connect order;
 * a port gone meanwhile is passed over. The first status other than HXK_OK
 * stops the walk and is returned. */
typedef HXK_ReturnStatus (*hxk_PortsetForAllPortsCB)(hxk_Portset* ps, hxk_PortID port, void* data);
HXK_ReturnStatus hxk_PortsetForAllPorts(hxk_Portset* ps, hxk_PortsetForAllPortsCB cb, void* data);

/* ---- per-port and per-portset client storage ---- */
#define HXK_NCS_TYPE_PORT 1u
#define HXK_NCS_TYPE_PORTSET 2u
#define HXK_NCS_TYPE_UPLINK 4u /* data of uplink ports */
/* Called when the platform drops a client's data: unset, port or portset gone. */
typedef void (*hxk_NCSRemoveFn)(hxk_NCSClient client, uint64_t data);
typedef struct hxk_NCSClientProps {
  uint32_t moduleID;
  const char* name;
  uint32_t type;
  hxk_NCSRemoveFn remove;
} hxk_NCSClientProps;

HXK_ReturnStatus hxk_NCSRegisterClient(const hxk_NCSClientProps* props, hxk_NCSClient* out);
HXK_ReturnStatus hxk_NCSUnregisterClient(hxk_NCSClient client);
HXK_ReturnStatus hxk_PortGetNCS(hxk_PortID port, hxk_NCSHandle* out);
HXK_ReturnStatus hxk_PortsetGetNCS(hxk_Portset* ps, hxk_NCSHandle* out);
HXK_ReturnStatus hxk_NCSDataGet(hxk_NCSHandle ncs, hxk_NCSClient client, uint64_t* data);
HXK_ReturnStatus hxk_NCSDataSet(hxk_NCSHandle ncs, hxk_NCSClient client, uint64_t data);
HXK_ReturnStatus hxk_NCSDataUnset(hxk_NCSHandle ncs, hxk_NCSClient client);

/* Port events go through the platform's network events: the port layer
 * registers "port.disconnect.change" (posted when a port goes, before its
 * client data is dropped) and "port.state.enable". */
#define HXK_PORT_EVENT_DISCONNECT "port.disconnect.change"
#define HXK_PORT_EVENT_ENABLE "port.state.enable"


/* ---- portset facts ---- */
/* The class the portset was made with ("vswitch" unless the host said). */
HXK_ReturnStatus hxk_PortsetGetClassName(const hxk_Portset* ps, const char** name);
/* The host's largest number of ports in one portset. */
HXK_ReturnStatus hxk_PortsetGetMaxTotalPorts(uint32_t* n);
/* Port capacity of the portset (its port indexes are below it). */
uint32_t hxk_PortsetSize(const hxk_Portset* ps);
HXK_ReturnStatus hxk_PortsetGetMTU(const hxk_Portset* ps, uint32_t* mtu);
/* Each connected port has an index in its portset, the lowest free one at
 * connect, kept until the port disconnects. */
HXK_ReturnStatus hxk_PortsetPortIndex(hxk_PortID port, uint32_t* index);
/* HXK_NOT_FOUND when no port has the index. */
HXK_ReturnStatus hxk_PortsetGetPortFromIndex(hxk_Portset* ps, uint32_t index, hxk_PortID* port);

/* ---- distributed-switch identity ---- */
/* A portset of a distributed switch has a switch id text; its ports that the
 * switch knows (zvPorts) have a port id text. Texts are terminated; a
 * buffer that cannot hold one gives HXK_LIMIT_EXCEEDED. */
#define HXK_GNS_ID_LEN 64u
#define HXK_GNS_PORT_ID_LEN 48u
HXK_ReturnStatus hxk_PortsetLookupGNSID(const hxk_Portset* ps, char* buf, uint32_t len);
/* The distributed switch's version; HXK_NOT_FOUND for a portset of none. */
HXK_ReturnStatus hxk_PortsetLookupGNSVersion(const hxk_Portset* ps, uint32_t* version);
HXK_ReturnStatus hxk_PortsetAcquireByGNSID(const char* gnsId, int exclusive, hxk_Portset** out);
HXK_ReturnStatus hxk_PortIsZVPort(hxk_PortID port, int* isZVPort);
HXK_ReturnStatus hxk_PortLookupGNSPortID(hxk_PortID port, char* buf, uint32_t len);
HXK_ReturnStatus hxk_PortFindByGNSPortID(const char* gnsId, const char* portId, hxk_PortID* out);
/* The port a container port is associated with; HXK_NOT_FOUND for a port
 * without one. */
HXK_ReturnStatus hxk_PortGetAssociatedPort(hxk_PortID port, hxk_PortID* out);

/* The distributed switch's port state: posted on a zvPort's portset when
 * the port connects (state 1) and before it disconnects (state 2). */
#define HXK_PORTSET_EVENT_PORT_STATE "portset.marrow.port.state.change"
#define HXK_PORT_STATE_CONNECTED 1u
#define HXK_PORT_STATE_GONE 2u
typedef struct hxk_PortStateEvent {
  hxk_PortID portID;
  uint32_t reserved[2];
  uint32_t state; /* byte 12 */
} hxk_PortStateEvent;

/* ---- output resumed after an element ---- */
/* Runs the output chain of `port` after element `after` (one of that port's
 * output elements), then the back end. last 1: the list is consumed; last 0:
 * the caller keeps its packets and clones are sent. flags: none yet. */
HXK_ReturnStatus hxk_PortOutputFrom(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list, uint32_t last,
                                    uint32_t flags);

/* Per-port dispatch counters: direction 0 input, 1 output. */
#define HXK_PORT_DIR_INPUT 0u
#define HXK_PORT_DIR_OUTPUT 1u
typedef struct hxk_PortDispatchStats {
  uint64_t pkts[2];
  uint64_t bytes[2];
} hxk_PortDispatchStats;
HXK_ReturnStatus hxk_PortUpdateDispatchStatsDir(hxk_PortID port, const hxk_Pkt* pkt, uint32_t dir, uint32_t flags);
HXK_ReturnStatus hxk_PortGetDispatchStats(hxk_PortID port, hxk_PortDispatchStats* out);

/* ---- portset messages ---- */
/* A message is a 64-bit code with a payload pointer valid during the call.
 * A callback registered with portset null hears every portset; it runs for
 * messages whose code shares a bit with its mask, in the poster's thread,
 * under the registering module's id, no platform lock held. */
typedef struct hxk_PortsetMessageReg* hxk_PortsetMessageHandle;
typedef void (*hxk_PortsetMessageCB)(hxk_PortID port, uint64_t message, const void* payload, void* data);
HXK_ReturnStatus hxk_PortsetRegisterMessageCB(hxk_Portset* ps, void* data, uint64_t mask, hxk_PortsetMessageCB cb,
                                              hxk_PortsetMessageHandle* out);
HXK_ReturnStatus hxk_PortsetUnregisterMessageCB(hxk_PortsetMessageHandle handle);
HXK_ReturnStatus hxk_PortsetPostMessage(hxk_Portset* ps, hxk_PortID port, uint64_t message, const void* payload);

/* ---- uplinks ---- */
/* An uplink is an uplink port, named by its port name. */
typedef struct hxk_UplinkRef* hxk_Uplink;
#define HXK_UPLINK_EVENT_LINK_UP 0x1u
#define HXK_UPLINK_EVENT_LINK_DOWN 0x2u
#define HXK_UPLINK_EVENT_CONNECT 0x4u
#define HXK_UPLINK_EVENT_DISCONNECT 0x8u
typedef struct hxk_UplinkEventReg* hxk_UplinkEventHandle;
/* Runs in the connecting or disconnecting thread, the port still there, no
 * platform lock held. */
typedef void (*hxk_UplinkEventCB)(const char* uplinkName, uint32_t event, void* data);
HXK_ReturnStatus hxk_UplinkEventCBRegister(uint32_t mask, hxk_UplinkEventCB cb, void* data,
                                           hxk_UplinkEventHandle* out);
HXK_ReturnStatus hxk_UplinkEventCBUnregister(hxk_UplinkEventHandle handle);
/* The same two under the names other callers use. */
HXK_ReturnStatus hxk_UplinkRegisterEventCB(uint32_t mask, hxk_UplinkEventCB cb, void* data,
                                           hxk_UplinkEventHandle* out);
HXK_ReturnStatus hxk_UplinkUnregisterEventCB(hxk_UplinkEventHandle handle);
HXK_ReturnStatus hxk_UplinkGetByName(const char* name, hxk_Uplink* out);
HXK_ReturnStatus hxk_UplinkGetPortID(hxk_Uplink uplink, hxk_PortID* out);
void hxk_UplinkRelease(hxk_Uplink uplink);

/* Portset events the platform posts: a LAG change (data: hxk_LACPLagEvent)
 * and the end of a change of the active uplinks. */
#define HXK_PORTSET_EVENT_LACP_LAG "portset.lacp.lag.event"
#define HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE "portset.active.uplinks.change.done"
/* Event types and link states of hxk_LACPLagEvent. */
#define HXK_LACP_EVENT_NONE 0u
#define HXK_LACP_EVENT_LAG_CREATE 1u
#define HXK_LACP_EVENT_LAG_DESTROY 2u
#define HXK_LACP_EVENT_LAG_STATE 3u
#define HXK_LACP_EVENT_UPLINK_ADD 4u
#define HXK_LACP_EVENT_UPLINK_REMOVE 5u
#define HXK_LACP_EVENT_UPLINK_LINK_STATUS 6u
#define HXK_LACP_EVENT_LAGID_UPDATE 7u
#define HXK_LACP_LINK_NOT_USED 0u
#define HXK_LACP_LINK_UP 1u
#define HXK_LACP_LINK_DOWN 2u
/* Fixed layout (readers take fields by offset): +0x00 version, +0x04 lagId,
 * +0x08 LAG name (65 bytes used), +0x4c LAG link state, +0x50 member port,
 * +0x54 member uplink name, +0x74 member link state, +0x78 event type,
 * +0x80 the member's uplink handle (may be null). */
typedef struct hxk_LACPLagEvent {
  uint32_t version;
  uint32_t lagId;
  char lagName[68];
  uint32_t lagLinkStatus;
  hxk_PortID portID;
  char uplinkName[32];
  uint32_t portLinkStatus;
  uint32_t eventType;
  uint32_t reserved;
  void* uplink;
} hxk_LACPLagEvent;

/* Port events of network scheduling: a resource pool's configuration applied
 * (data: the pool's name, "netsched.pools.vm.<port id>") and scheduling
 * switched off on a port. */
#define HXK_PORT_EVENT_RESPOOL_APPLY "port.netsched.respool.applycfg"
#define HXK_PORT_EVENT_NETSCHED_DISABLE "port.netsched.disable"

/* ---- every portset ---- */
/* Calls cb for every portset that exists when the walk starts, in creation
 * order; a portset stays valid while its call runs. mode: kept for callers
 * (2 is what they pass), no effect. The first status other than HXK_OK
 * stops the walk and is returned. */
typedef HXK_ReturnStatus (*hxk_PortsetForAllPortsetsCB)(hxk_Portset* ps, void* data);
HXK_ReturnStatus hxk_PortsetForAllPortsets(uint32_t mode, hxk_PortsetForAllPortsetsCB cb, void* data);
/* The portset of a distributed switch by its id; not acquired. */
HXK_ReturnStatus hxk_PortsetFindByGNSID(const char* gnsId, hxk_Portset** out);
/* The uplinks of a portset, in connect order: *count gets how many there
 * are and their handles go to uplinks (release each). HXK_NO_MEMORY, and no
 * handles, when there are more than max (max 0 asks for the count). */
HXK_ReturnStatus hxk_PortsetGetUplinks(hxk_Portset* ps, hxk_Uplink* uplinks, uint32_t max, uint32_t* count);

/* ---- associated ports ---- */
/* A port (a container's) made to stand behind another (its VM's vNIC port).
 * Associating again replaces the earlier association. */
HXK_ReturnStatus hxk_PortAssociate(hxk_PortID port, hxk_PortID withPort);
/* Ports associated with `port`, in connect order. */
HXK_ReturnStatus hxk_PortGetNumAssociatingPorts(hxk_PortID port, uint32_t* count);
/* Up to max of them; *count gets how many were written. */
HXK_ReturnStatus hxk_PortGetAssociatingPorts(hxk_PortID port, hxk_PortID* ports, uint32_t max, uint32_t* count);
/* The unicast address the port's client uses now: its receive filter's, or
 * the one it was given; HXK_NOT_FOUND when it has none. */
HXK_ReturnStatus hxk_PortGetUnicastAddr(hxk_PortID port, uint8_t mac[6]);

/* ---- the port-state change of distributed-switch ports ----
 * Posted by the platform on the portset (hxk_NetEventPortsetEventPost) when
 * a zvPort of a distributed switch connects (state 1) and when it starts to
 * disconnect (state 2; the port and its data are still there). The switch
 * UUID is the 16 bytes written in the switch id as hex pairs ("50 2a ..-..");
 * an id that does not read as 16 such bytes gives its first 16 bytes. */
#define HXK_PORTSET_EVENT_PORT_STATE_CHANGE "portset.marrow.port.state.change"
#define HXK_PORT_STATE_CONNECTED 1u
#define HXK_PORT_STATE_DISCONNECTING 2u
/* flags: the port's state flags as the host gave them at connect. */
typedef struct __attribute__((packed)) hxk_PortStateChangeEvent {
  uint32_t portID;
  uint32_t clientType;
  uint32_t flags;
  uint32_t state;
  char zvPortID[48];
  uint8_t switchUUID[16];
} hxk_PortStateChangeEvent;

/* ---- enhanced datapath (not on this host: no portset runs it unless the
 * host says so) and tunnel settings ---- */
hxk_Bool hxk_QuillanIsEnabled(const hxk_Portset* ps);
/* Named commands to the enhanced datapath, served by the module that
 * registered its operations (hxk_QuillanRegisterOps). Without such a module,
 * or for a portset that does not run it, HXK_NOT_SUPPORTED. The "Locked"
 * form is called with the portset acquired. replyLen (may be null) gets the
 * bytes written to reply. */
HXK_ReturnStatus hxk_QuillanSwitchCommandLocked(hxk_Portset* ps, uint32_t cmd, void* record, uint32_t len,
                                                void* reply, uint32_t* replyLen);
HXK_ReturnStatus hxk_QuillanPortCommand(hxk_PortID port, uint32_t cmd, uint32_t flags, void* record, uint32_t len,
                                        void* reply, uint32_t* replyLen);
/* What the enhanced datapath module hands the platform: 12 slots, the two
 * command handlers first; empty slots are null. */
typedef struct hxk_QuillanOps {
  HXK_ReturnStatus (*switchCommand)(hxk_Portset* ps, uint32_t cmd, void* record, uint32_t len, void* reply,
                                    uint32_t* replyLen);
  HXK_ReturnStatus (*portCommand)(hxk_PortID port, uint32_t cmd, uint32_t flags, void* record, uint32_t len,
                                  void* reply, uint32_t* replyLen);
  void* reserved[10];
} hxk_QuillanOps;
/* One module at a time: HXK_EXISTS while another's are registered. */
HXK_ReturnStatus hxk_QuillanRegisterOps(const hxk_QuillanOps* ops);
HXK_ReturnStatus hxk_QuillanUnregisterOps(const hxk_QuillanOps* ops);
/* The UDP port of Geneve: host option Net/GenevePort, else 6081. */
uint16_t hxk_GenevePortGet(void);

#ifdef __cplusplus
}
#endif

/* Portset classes, the port life cycle and the rest of the port and uplink
 * interface. */
#include "hxk/portset_class.h"
#include "hxk/uplink.h"

#endif
