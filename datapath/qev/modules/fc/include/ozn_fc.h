/* The flow cache (module oznt-fc, name space com.talvor.ozn.fc): what the
 * other datapath modules call and what user space reads through the "fc"
 * character device.
 *
 * Calls from the packet path (FC_AddFastPathAction and friends) run on the
 * world that owns the packet and take no lock; the rest run in control
 * contexts. Client callbacks registered with FC_RegisterClientActions run
 * on the packet path and in the cache's walks; a client stops adding
 * actions before it unregisters. */
#ifndef OZN_FC_H
#define OZN_FC_H

#include "hxk/hxk.h"
#include "hxk/pkt.h"
#include "hxk/port.h"

/* Defines how other modules and user space talk to the flow cache. The slow path records action
   kinds and their data on a packet with FC_AddFastPathAction, and a cached flow replays them for
   later packets with the same FC_FlowKey. A client first registers its callbacks and then carries
   the returned handle in its action contexts, which ties recorded data to its slot. Invalidation
   reasons select the flows that must go when configuration changes. The character device uses
   fixed layouts, and the size assertions at the end stop a C++ build when a checked record changes
   size. */
HXK_EXTERN_C_BEGIN

/* ---- flow key (76 bytes for IPv6 flows, the first 52 for IPv4) ---- */
typedef struct FC_l2Key {
  hxk_uint8 saddr[6];
  hxk_uint8 daddr[6];
  /* Network order: IPv4 traffic stores the bytes 08 00, which a little-endian CPU reads as 0x0008,
     so convert before comparing with a host-order constant. */
  hxk_uint16 etype; /* as in the frame */
  hxk_uint16 vlanid;
} FC_l2Key;

#define FC_FLOWKEY_IPV6 0x1u
/* The fields before the union take 4 + 4 + 16 + 4 + 16 = 44 bytes. Two IPv4 addresses add 8 and
   two IPv6 addresses add 32, so a new field ahead of the union changes both lengths. */
#define FC_FLOWKEY_V4_LEN 52u
#define FC_FLOWKEY_V6_LEN 76u

typedef struct FC_FlowKey {
  hxk_uint32 portID;
  hxk_uint32 vni;
  FC_l2Key l2Key;
  hxk_uint8 flags;
  hxk_uint8 proto;
  /* Counted in both key lengths, so two keys compared as raw bytes match only when these bytes are
     equal too. */
  hxk_uint8 pad[2];
  FC_l2Key inner;
  union {
    struct {
      hxk_uint32 sip;
      hxk_uint32 dip;
    } ipv4Key;
    struct {
      hxk_uint8 sip[16];
      hxk_uint8 dip[16];
    } ipv6Key;
  } ipKey; /* network order */
} FC_FlowKey;

typedef struct FC_FlowStats {
  hxk_uint64 pktsSinceFlush;
  hxk_uint64 pktCount;
  hxk_uint64 bytesSinceFlush;
  hxk_uint8 ipVersion;
  hxk_uint8 pad[7];
} FC_FlowStats;

/* ---- statistics: 70 counters summed over the CPUs ---- */
enum {
  /* The values are array indexes in FC_CacheStats. Inserting a counter in the middle shifts each
     later slot for a reader built with the old list. */
  FC_STAT_LOOKUP_FAILED, FC_STAT_LOOKUP_UNSUPPORTED, FC_STAT_LOOKUP_FP_RESUMED, FC_STAT_LOOKUP_ACTION_HANDLE_ERR,
  FC_STAT_LOOKUP_NHITS, FC_STAT_LOOKUP_NMISSES, FC_STAT_LOOKUP_ATTR_SET_FAILED, FC_STAT_LOOKUP_FP_RESUME_FAILED,
  FC_STAT_LOOKUP_DPORT_DISABLED_CHECK_FAIL, FC_STAT_LOOKUP_FE_INVAL_INIT_FAIL, FC_STAT_LOOKUP_FE_HASH_INSERT_FAIL,
  FC_STAT_LOOKUP_MULTI_DEST,
  FC_STAT_DROP_INVAL_PORT_DATA, FC_STAT_DROP_RESUME_FAIL, FC_STAT_DROP_DPORT_NOT_FOUND, FC_STAT_DROP_DPORT_LOCK_FAIL,
  FC_STAT_ALLOC_FE, FC_STAT_ALLOC_ACTION_ENTITY, FC_STAT_ALLOC_GNL2_ENCAP_DATA, FC_STAT_ALLOC_GNR_DATA,
  FC_STAT_ALLOC_FE_FAIL, FC_STAT_ALLOC_ACTION_ENTITY_FAIL, FC_STAT_ALLOC_GNL2_ENCAP_DATA_FAIL, FC_STAT_ALLOC_GNR_DATA_FAIL,
  FC_STAT_FREE_FE, FC_STAT_FREE_ACTION_ENTITY, FC_STAT_FREE_GNL2_ENCAP_DATA, FC_STAT_FREE_GNR_DATA,
  FC_STAT_ACT_DO_NOT_CACHE,
  FC_STAT_DECAP_COMPLETED, FC_STAT_DECAP_CLONE, FC_STAT_DECAP_FRAG_PKT, FC_STAT_DECAP_DROP_NO_RESOURCE,
  FC_STAT_DECAP_DROP_INVALID_ENCAP, FC_STAT_DECAP_DROP_INVALID_LATENCY,
  FC_STAT_ENCAP_LARGE_IP, FC_STAT_ENCAP_COMPLETED, FC_STAT_ENCAP_CLONE, FC_STAT_ENCAP_DROP_INVALID_FRAME,
  FC_STAT_ENCAP_DROP_SPLIT_LARGE_PACKET, FC_STAT_ENCAP_DROP_INVALID_LATENCY,
  FC_STAT_VLAN_COMPLETED, FC_STAT_PRIO_COMPLETED,
  FC_STAT_GUEST_VLAN_INSERT_COMPLETED, FC_STAT_GUEST_VLAN_INSERT_PARTIAL_COPY,
  FC_STAT_GUEST_VLAN_INSERT_ERROR_ACTION_HANDLE, FC_STAT_GUEST_VLAN_INSERT_ERROR_ADD_ACTION,
  FC_STAT_GUEST_VLAN_REMOVE_COMPLETED, FC_STAT_GUEST_VLAN_REMOVE_PARTIAL_COPY,
  FC_STAT_GUEST_VLAN_REMOVE_ERROR_ACTION_HANDLE, FC_STAT_GUEST_VLAN_REMOVE_ERROR_ADD_ACTION,
  FC_STAT_GNR_COMPLETED_V4, FC_STAT_GNR_COMPLETED_V6,
  FC_STAT_TRAFFICMARK_DSCP_COMPLETED, FC_STAT_TRAFFICMARK_COS_COMPLETED, FC_STAT_DROP_COMPLETED,
  FC_STAT_VNI_SET_COMPLETED, FC_STAT_VNI_CLEAR_COMPLETED,
  FC_STAT_SLOWPATH_COMPLETED,
  FC_STAT_ADD_ERR_SRC_MAC_CHANGE,
  FC_STAT_MD_REPL_PKT_FAIL, FC_STAT_MD_REPL_PKT_REPLACE_FAIL, FC_STAT_MD_LAST_AC_ENTITY_PKT_REMOVE_FAIL,
  FC_STAT_MD_BV_GET_NEXT_SET_BIT_FAIL, FC_STAT_MD_PS_GET_PORT_FROM_INDEX_FAIL, FC_STAT_MD_ACTION_HANDLE_ERR,
  FC_STAT_MD_CONF_ACTUAL_DPORTS_MISMATCH, FC_STAT_MD_DPORT_INDEX_TO_ID_FAIL, FC_STAT_MD_DPORT_NOT_FOUND,
  FC_STAT_MD_DPORT_LOCK_FAIL,
  FC_STAT_COUNT
};

typedef struct FC_CacheStats {
  hxk_uint64 v[FC_STAT_COUNT]; /* by the FC_STAT_ index */
} FC_CacheStats;

/* ---- action kinds (also the bit numbers of an action set) ---- */
enum {
  /* Bit 0 is a veto: once FC_FastpathActionDoNotCache has set it, a later valid add still returns
     HXK_OK but records neither its bit nor its replication needs. */
  FC_ACTION_DO_NOT_CACHE = 0,
  FC_ACTION_GNR_TTL_CHECK = 1,
  FC_ACTION_KCP_INPUT = 2,
  FC_ACTION_LRO = 3,
  FC_ACTION_IPFIX_INGRESS = 4,
  FC_ACTION_DROP = 5,
  FC_ACTION_DFW_TO_SWITCH = 6,
  FC_ACTION_DST_PORT = 7,
  FC_ACTION_SLOWPATH = 8,
  FC_ACTION_FLOW_EXPR_TIME = 9,
  FC_ACTION_VSWITCH_VLAN_INSERT = 10,
  FC_ACTION_VSWITCH_VLAN_REMOVE = 11,
  FC_ACTION_VSWITCH_PRIO_INSERT = 12,
  FC_ACTION_VSWITCH_PRIO_REMOVE = 13,
  FC_ACTION_GNL2_TRAFFICMARK_COS = 14,
  FC_ACTION_GNL2_TRAFFICMARK_DSCP = 15,
  FC_ACTION_GNL2_GUEST_VLAN_INSERT = 16,
  FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE = 17,
  FC_ACTION_GNR_ROUTE = 18,
  FC_ACTION_SRC_MAC_CHANGE = 19,
  FC_ACTION_OVERLAY_VNI_SET = 20,
  FC_ACTION_GNL2_ENCAP_GENEVE = 21,
  FC_ACTION_GNL2_DECAP_GENEVE = 22,
  FC_ACTION_GNL2_GUEST_VLAN_REMOVE = 23,
  FC_ACTION_OVERLAY_VNI_CLEAR = 24,
  FC_ACTION_PROCESS_V4ENCAP = 25,
  FC_ACTION_IPFIX_EGRESS = 26,
  FC_ACTION_DFW_FROM_SWITCH = 27,
  FC_ACTION_KCP_OUTPUT = 28,
  /* One past the last kind, and a number FC_AddFastPathAction turns down. The kinds share a 32-bit
     map, so only bits 29, 30 and 31 are left for new ones. */
  FC_ACTION_MAX = 29
};

/* Replication a destination needs before its actions. */
enum { FC_REPL_REQ_NONE = 0, FC_REPL_REQ_PARTIAL_COPY = 1, FC_REPL_REQ_DUPLICATE = 2 };
/* The needs of several actions merge into one record: the stronger replReq and the larger
   frameBytes win, while headroom adds up. A partial copy of 100 bytes with headroom 8, then a
   duplicate of 50 with 4, gives duplicate, 100 and 12. A record whose replReq is outside the enum,
   such as 3, is ignored whole. */
typedef struct FC_ReplData {
  hxk_int32 replReq;
  hxk_uint32 frameBytes;
  hxk_uint16 headroomLen;
} FC_ReplData;

/* ---- action data, as the clients pass it ---- */
typedef hxk_uint64 FC_ClientHandle; /* the slot number 0..4 */
#define FC_MAX_CLIENTS 5

typedef struct FC_VSWITCHActionContext {
  FC_ClientHandle clientHdl;
  hxk_uint8 ctx[16];
} FC_VSWITCHActionContext;
typedef struct FC_GNRActionContext {
  FC_ClientHandle clientHdl;
  hxk_uint8 ctx[16];
} FC_GNRActionContext;
typedef struct FC_GNL2ActionContext {
  FC_ClientHandle clientHdl;
  hxk_uint8 ctx[24];
} FC_GNL2ActionContext;
typedef struct FC_IPFIXActionContext {
  FC_ClientHandle clientHdl;
  hxk_uint8 ctx[8];
} FC_IPFIXActionContext;

typedef struct FC_VSwitchLookupEntryActionData {
  FC_VSWITCHActionContext actCtx;
} FC_VSwitchLookupEntryActionData;
typedef struct FC_IPFIXActionData {
  FC_IPFIXActionContext actCtx;
} FC_IPFIXActionData;
typedef struct FC_GNL2TrafficMarkActionData {
  hxk_uint8 dscp;
  hxk_uint8 cos;
} FC_GNL2TrafficMarkActionData;
typedef struct FC_OverlayVNIActionData {
  hxk_uint32 vni;
} FC_OverlayVNIActionData;
typedef struct FC_VSwitchVlanActionData {
  hxk_uint8 priority;
  hxk_uint8 zero;
  hxk_uint16 vlanID;
} FC_VSwitchVlanActionData;
/* Packed to 6 bytes where natural alignment would give 8. The length is compared exactly: 5 is
   refused for FC_ACTION_KCP_INPUT and 7 for FC_ACTION_KCP_OUTPUT. */
typedef struct __attribute__((packed)) FC_KCPActionData {
  hxk_uint32 childPortID;
  hxk_uint16 vlanID;
} FC_KCPActionData;
typedef struct FC_LUMOActionData {
  hxk_uint64 ingressFilterImpl;
  hxk_uint64 egressFilterImpl;
  hxk_uint64 LUMOQuillanProcessPackets;
} FC_LUMOActionData;

/* 62 bytes. label: 19 bits little-endian over bytes 50-52; bit 3 of byte 52
 * is isGatewayVg. */
typedef struct __attribute__((packed)) FC_GNL2EncapActionDataAttr {
  hxk_uint16 mtu;
  /* Network order, unlike mtu: port 0xc123 must lie in memory as c1 23, because these bytes go
     unchanged into the prepared UDP header. */
  hxk_uint16 sPort;
  hxk_uint16 vtepVlanID;
  FC_GNL2ActionContext actCtx;
  hxk_uint8 daddr[6];
  hxk_uint8 saddr[6];
  /* Least significant byte first: label 0x12345 is 45 23 01, and the gateway bit turns the last
     byte into 09. The prepared Geneve option carries them reversed, as 09 23 45. */
  hxk_uint8 labelBytes[3];
  hxk_uint32 sip;
  hxk_uint32 dip;
  hxk_uint8 udpPortsInHash;
} FC_GNL2EncapActionDataAttr;

typedef struct FC_GNL2DecapActionData {
  hxk_uint32 vtepPortID;
  hxk_uint32 label;
  hxk_uint8 dmac[6];
  hxk_uint16 vtepVlanID;
  hxk_uint32 sip;
  hxk_uint32 dip;
  FC_GNL2ActionContext actCtx;
} FC_GNL2DecapActionData;

/* Exactly 8 bytes, the width of a pointer on a 64-bit platform. Since a cached flow keeps its
   entity in this slot, read gnrId from the recorded attribute and not from a cached flow. */
typedef struct __attribute__((packed)) FC_GnrInfo {
  hxk_uint8 decrTTL;
  hxk_uint8 gnrFlType;
  hxk_uint8 pad[2];
  hxk_uint32 gnrId;
} FC_GnrInfo;
typedef struct __attribute__((packed)) FC_GNRInstanceData {
  FC_GnrInfo info; /* in a cached flow: the router-instance entity */
  FC_GNRActionContext actCtx;
} FC_GNRInstanceData;
#define FC_GNR_MAX_ACTION_INSTANCES 3
typedef struct __attribute__((packed)) FC_GNRActionData {
  /* Counts the instances stored so far. A caller puts its one instance in gnrActions[0] and
     recording appends it to the packet's array: after ids 101 to 104, curInst is 3, index 2 holds
     103 and 104 is left out, with the do-not-cache bit set. */
  hxk_uint8 curInst;
  hxk_uint8 hops;
  /* Follows the newest route, even one whose instance found no free slot. */
  hxk_uint8 daddr[6];
  hxk_uint8 saddr[6];
  FC_GNRInstanceData gnrActions[FC_GNR_MAX_ACTION_INSTANCES];
} FC_GNRActionData;

/* ---- client actions ---- */
typedef struct FC_FlowEntry FC_FlowEntry;
typedef struct FC_PktCtx FC_PktCtx;
typedef struct FC_ClientActions {
  /* required: a flow that carries the client's data was cached */
  void (*entryInit)(void* actCtx);
  /* packets and bytes since the last flush; flags: the IP version mask */
  void (*statsUpdate)(hxk_uint8 flags, hxk_uint64 pkts, hxk_uint64 bytes, void* actCtx);
  /* replay of the client's action on a hit; scratch is 64 bytes */
  HXK_ReturnStatus (*actionHandle)(FC_FlowEntry* entry, FC_PktCtx** ctx, void* actCtx, hxk_uint64 arg,
                                   void* scratch);
  /* required: a flow that carries the client's data goes */
  void (*entryCleanup)(void* actCtx);
} FC_ClientActions;

/* The module's export: the ageing world's id, then the client slots. */
typedef struct FC_Module {
  hxk_uint32 worldID;
  hxk_uint32 pad;
  /* The client handle is the slot number here. A freed slot is handed out again, so a stale handle
     then names the new client. */
  FC_ClientActions clients[FC_MAX_CLIENTS];
} FC_Module;

typedef struct FC_PortStats {
  hxk_uint64 pktsInUnicast;
  hxk_uint64 bytesInUnicast;
  hxk_uint64 pktsInMulticast;
  hxk_uint64 bytesInMulticast;
} FC_PortStats;

/* ---- invalidation ---- */
/* The reasons the modules pass; the group decides which flows go. */
enum {
  FC_INVAL_GNR_INSTANCE = 1,            /* router instance (id = instance) */
  FC_INVAL_TEAMING_POLICY = 2,          /* uplink flows from here to 8 */
  FC_INVAL_LS_TEAMING_POLICY = 3,
  FC_INVAL_OVERLAY_MAC_ON_TUNNEL = 4,
  FC_INVAL_OVERLAY_LOOKUP = 5,
  FC_INVAL_OVERLAY_KERNEL_IF = 6,
  FC_INVAL_UPLINK_CHANGE = 7,
  FC_INVAL_LAG_EVENT = 8,
  FC_INVAL_PORT_VLAN = 9,               /* one port from here, unless said */
  FC_INVAL_PORT_PRIORITY = 10,
  FC_INVAL_PORT_MIRROR = 11,
  FC_INVAL_PORT_L2_SECURITY = 12,
  FC_INVAL_PORT_TX_UPLINK = 13,
  FC_INVAL_PORT_MAC_MANAGEMENT = 14,
  FC_INVAL_PORT_MAC_TABLE = 15,
  FC_INVAL_PORT_TEAM_OVERRIDE = 16,
  FC_INVAL_PORT_LS_TEAM_POLICY = 17,
  FC_INVAL_PORT_ETH_FILTER = 18,
  FC_INVAL_PORT_FC_PROP_REMOVED = 19,
  FC_INVAL_PORT = 20,
  FC_INVAL_PORT_TRAFFIC_MARK_SET = 21,
  FC_INVAL_PORT_TRAFFIC_MARK_CLEAR = 22,
  FC_INVAL_PORT_LOGICAL_SWITCH = 23,
  /* Interrupts the run of one-port reasons, as 25 and 27 do; a test for 9 to 28 as a single range
     would mistake these for ports. */
  FC_INVAL_ALL = 24,                    /* every flow */
  FC_INVAL_OVERLAY_NETWORK = 25,        /* uplink flows */
  FC_INVAL_PORT_SWITCH_SECURITY = 26,
  FC_INVAL_SWITCH_PORT_ENABLED = 27,    /* uplink flows */
  FC_INVAL_PORT_FIREWALL = 28,
  FC_INVAL_MCAST_FIRST = 29,            /* multi-port flows, 29 to 39 */
  /* The numbers 30 to 35 have no names but belong to the multi-port group, so handle 29 to 39 as a
     range and not by listing constants. */
  FC_INVAL_MCAST_LAST = 36,
  FC_INVAL_MULTIPORT_ETH_FILTER = 37,
  FC_INVAL_OVERLAY_TEP_LIST = 38,
  FC_INVAL_MULTI_DEST_DISABLED = 39,
  FC_INVAL_REFUSED = 40,
  FC_INVAL_PORT_UDP_PORTS_HASH = 41,
  FC_INVAL_PORT_UNUSED = 42,
  /* The highest reason itself, not one past it as FC_ACTION_MAX is, so a bound check must reject
     only values greater than this. */
  FC_INVAL_MAX = 42
};

enum { FC_INVAL_HASH_KEY_TYPE_INVALID = 0, FC_INVAL_HASH_KEY_TYPE_GNRID = 1, FC_INVAL_HASH_KEY_TYPE_PORTID = 2 };

/* Type and number form the key together, which keeps port 7 apart from router instance 7. Packing
   leaves 5 bytes without padding, so no undefined bytes can enter a bytewise hash or comparison. */
typedef struct __attribute__((packed)) FC_InvalHashKey {
  hxk_uint32 val;
  hxk_uint8 type;
} FC_InvalHashKey;

#define FC_INVAL_FLAG_IN_USE 0x1u
#define FC_INVAL_FLAG_UPLINK 0x2u
#define FC_INVAL_FLAG_LATENCY 0x4u

/* 72 bytes, as the character device copies them. */
typedef struct FC_InvalEntity {
  /* Has meaning only inside the module; a reader of the copied bytes steps from entity to entity
     by size. It also ties the 72 bytes to 8-byte pointers. */
  struct FC_InvalEntity* hashLink;
  FC_InvalHashKey ikey;
  hxk_uint8 pad0[3];
  FC_PortStats sPortStats;
  hxk_uint64 refCount;
  hxk_uint64 confGen;
  hxk_uint8 flags;
  hxk_uint8 dir;
  hxk_uint8 pad1[6];
} FC_InvalEntity;

/* Port cache directions. */
enum { FC_PORT_DISABLE = 0, FC_PORT_ENABLE_DIR_INGRESS = 1, FC_PORT_ENABLE_DIR_EGRESS = 2, FC_PORT_ENABLE_DIR_ALL = 3 };

/* The enhanced datapath's notifications. Kinds: 1 all flows, 2 uplink
 * flows, 3 one port, 4 one router instance, 5 multi-port flows. */
typedef struct FC_FastpathOps {
  /* The meaning of id depends on kind: a port for 3, a router instance for 4. Kinds 1, 2 and 5
     name a whole group of flows. */
  void (*invalidate)(hxk_uint32 kind, hxk_uint64 id);
  void (*gnrNotify)(hxk_uint32 gnrId, hxk_Bool added);
} FC_FastpathOps;

/* ---- the per-portset record other modules reach ---- */
typedef struct FC_SpoofguardHash FC_SpoofguardHash;
typedef struct FC_PortsetData FC_PortsetData;

/* A switch security whitelist entry: bit 1 of byte 0 marks IPv6, bytes 4-5
 * the VLAN, 6-11 the MAC, from 12 the address (4 or 16 bytes). */
typedef struct FC_SpoofguardBinding {
  hxk_uint8 flags;
  hxk_uint8 pad[3];
  hxk_uint16 vlan;
  hxk_uint8 mac[6];
  hxk_uint8 addr[16];
} FC_SpoofguardBinding;

/* The key FC_SpoofguardHashFind takes: 20 bytes for IPv4, 32 for IPv6. */
typedef struct __attribute__((packed)) FC_SpoofguardKey {
  hxk_uint16 vlan;
  hxk_uint8 mac[6];
  /* The port is part of the key, so the same VLAN, MAC and address on another port do not match.
     FC_SpoofguardBinding has no port field, which is why insert and remove take it as an argument. */
  hxk_uint32 portID;
  hxk_uint32 keyLen;
  hxk_uint8 addr[16];
} FC_SpoofguardKey;

/* ---- exports ---- */
HXK_EXPORT extern FC_Module fcMod;

HXK_EXPORT FC_PortsetData* FC_GetPortsetData(hxk_Portset* ps);
/* The portset's spoofguard hash, or null (the record's field, for modules
 * that keep the record opaque). */
HXK_EXPORT FC_SpoofguardHash* FC_PortsetSpoofguardHash(FC_PortsetData* data);
HXK_EXPORT HXK_ReturnStatus FC_GetAndClearPortStats(hxk_uint32 portID, FC_PortStats* out);
/* Takes the handle as 32 bits, which loses nothing for slots 0 to 4. A number without a slot, such
   as 9, still returns HXK_OK. */
HXK_EXPORT HXK_ReturnStatus FC_UnregisterClientActions(hxk_uint32 handle);
/* On HXK_BAD_PARAM, for example with no entryCleanup, *handle keeps its old value. A sixth client
   gets HXK_NO_MEMORY. */
HXK_EXPORT HXK_ReturnStatus FC_RegisterClientActions(const FC_ClientActions* actions, FC_ClientHandle* handle);
HXK_EXPORT HXK_ReturnStatus FC_FastpathActionDoNotCache(hxk_Pkt* pkt, const char* reason);
/* The length must fit the kind exactly, with null and 0 for kinds without data; a refused length
   records nothing. The error depends on the kind: 3 bytes give HXK_BAD_PARAM for a VLAN insert and
   HXK_NOT_FOUND for a VNI set. A packet without a flow attribute gets HXK_NOT_SUPPORTED. */
HXK_EXPORT HXK_ReturnStatus FC_AddFastPathAction(hxk_Pkt* pkt, hxk_uint32 kind, const void* data, hxk_uint32 len,
                                                 const FC_ReplData* repl);
/* Works only while the switch has its multi-destination host property set. Otherwise it returns
   HXK_NOT_SUPPORTED and still changes the packet by recording FC_ACTION_SLOWPATH, so the error
   does not mean that nothing happened. */
HXK_EXPORT HXK_ReturnStatus FC_MarkFlowForMultipleDests(hxk_Pkt* pkt, hxk_uint16 numConfDports);
/* Opaque to C callers, who can only pass a pointer; the C++ attribute header holds the definition. */
typedef struct FC_GNL2EncapActionData FC_GNL2EncapActionData;
/* The VNI is a separate argument because attr has no field for it. A null enc returns
   HXK_BAD_PARAM. */
HXK_EXPORT HXK_ReturnStatus FC_PopulateGeneveHdrCache(FC_GNL2EncapActionData* enc,
                                                      const FC_GNL2EncapActionDataAttr* attr, hxk_uint32 vni);
HXK_EXPORT void FC_FlushModuleStats(void);
HXK_EXPORT HXK_ReturnStatus FC_EnableFCOnQuillanDisable(const char* portsetName);
HXK_EXPORT HXK_ReturnStatus FC_DisableFCOnQuillanEnable(const char* portsetName);
HXK_EXPORT HXK_ReturnStatus FC_UnregisterFastpathOps(FC_FastpathOps** handle);
HXK_EXPORT HXK_ReturnStatus FC_RegisterFastpathOps(const FC_FastpathOps* ops, FC_FastpathOps** handle);
HXK_EXPORT HXK_ReturnStatus FC_GNRInstanceRemove(const hxk_uint32* ids, hxk_uint32 count);
HXK_EXPORT HXK_ReturnStatus FC_GNRInstanceAdd(hxk_uint32 id);
HXK_EXPORT HXK_ReturnStatus FC_InvalidateFlows(hxk_uint32 reason, hxk_uint64 id);
HXK_EXPORT HXK_ReturnStatus FC_HandleSourcePortLatencyConfigChanged(hxk_uint32 portID, hxk_Bool enabled);
HXK_EXPORT void FC_SpoofguardHashRemove(FC_SpoofguardHash* table, const FC_SpoofguardBinding* binding, hxk_Bool ipv6,
                                        hxk_uint32 portID);
HXK_EXPORT hxk_Bool FC_SpoofguardHashFind(FC_SpoofguardHash* table, const FC_SpoofguardKey* key);
HXK_EXPORT HXK_ReturnStatus FC_SpoofguardHashInsert(FC_SpoofguardHash* table, const FC_SpoofguardBinding* binding,
                                                    hxk_Bool ipv6, hxk_uint32 portID);

/* ---- the "fc" character device ---- */
typedef struct FCIOCtlData {
  /* With two 32-bit lengths first and pointers carried as 64-bit integers, 32-bit and 64-bit
     callers share one 24-byte layout. */
  hxk_uint32 dataInLen;
  hxk_uint32 dataOutLen;
  hxk_uint64 dataInPtr;
  hxk_uint64 dataOutPtr;
} FCIOCtlData;

enum {
  FC_IOCMD_REMOVE_FLOWS = 0,
  FC_IOCMD_GET_FLOW_CACHE_ENABLE = 1,
  FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED = 2,
  FC_IOCMD_GET_FLOWS_FILTER = 3,
  FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES = 4,
  FC_IOCMD_GET_FLOW_CACHE_HASH_STATS = 5,
  FC_IOCMD_GET_FLOW_CACHE_STATS = 6,
  FC_IOCMD_GET_CONFIG_OPTION = 7,
  FC_IOCMD_GET_FLOW_CACHE_ACTION_DATA = 8,
  FC_IOCMD_GET_FLOW_CACHE_STATS_PER_FLOW = 9,
  FC_IOCMD_SET_CONFIG_OPTION = 10,
  FC_IOCMD_SET_INVAL_FLOWS = 11,
  FC_IOCMD_SET_FLOW_CACHE_ENABLE = 12,
  FC_IOCMD_INVALIDATE_ENTRY = 13
};

typedef struct FC_FlowsFilter {
  hxk_uint32 sip;
  hxk_uint32 dip;
  hxk_uint8 isV6;
  hxk_uint8 pad0[3];
  hxk_uint32 switchPort;
  hxk_uint8 daddr[6];
  hxk_uint8 pad1[2];
  hxk_uint32 vni;
  hxk_uint32 ether;
  hxk_uint32 vlanid;
  hxk_uint32 proto;
  hxk_uint8 innerdaddr[6];
  hxk_uint8 pad2[2];
  hxk_uint32 tid;
} FC_FlowsFilter;

typedef struct FCVSIOCtlQuery {
  char gnsId[128];
  char zvPortId[48];
} FCVSIOCtlQuery;

/* An answer with this many flows takes 8 + 2048 * 67362 = 137957384 bytes, which still fits the
   32-bit dataOutLen. */
#define FC_MAX_CACHE_FLOWS_IOC 2048
#define FC_MAX_DPORTS_IOC 4096
#define FC_MAX_ACTION_ENTITIES_IOC 4

typedef struct __attribute__((packed)) FC_GNL2EncapActionDataIOC {
  hxk_uint16 mtu;
  hxk_uint8 saddr[6];
  hxk_uint8 daddr[6];
  hxk_uint32 virtualNetworkId;
  hxk_uint32 sip;
  hxk_uint32 dip;
} FC_GNL2EncapActionDataIOC;

typedef struct __attribute__((packed)) FC_ClientDataIOC {
  FC_VSwitchVlanActionData vlanData;
  FC_VSwitchLookupEntryActionData vsLookupData;
  FC_GNL2TrafficMarkActionData gnl2TmData;
  FC_OverlayVNIActionData vniData;
  FC_GNL2DecapActionData gnl2DecapData;
  FC_GNL2EncapActionDataIOC gnl2EncapData;
  FC_GNRActionData gnrData;
} FC_ClientDataIOC;

typedef struct __attribute__((packed)) FC_ActionEntityIOC {
  hxk_uint32 actionsBitMap;
  FC_ClientDataIOC clientData;
  FC_ReplData replData;
  /* Takes its full 16384 bytes of the 16630-byte entity however few ports a flow has. */
  hxk_uint32 dport[FC_MAX_DPORTS_IOC];
  hxk_uint32 dstPortsNum;
} FC_ActionEntityIOC;

typedef struct __attribute__((packed)) FC_FlowEntryIOC {
  hxk_int32 fcFlags;
  hxk_uint64 flowId;
  FC_FlowKey fkey;
  /* As large as FC_CacheStats but written as a number, so a new counter does not widen it by
     itself. */
  hxk_uint8 stats[560];
  hxk_uint64 pktCount;
  hxk_uint64 pktCntSinceFlush;
  hxk_uint32 exprTime;
  hxk_uint64 created;
  hxk_uint64 confGen;
  hxk_uint64 tblId;
  /* The size of FC_InvalEntity, again as a plain number; it has to change together with that
     record. */
  hxk_uint8 dportEntity[72];
  hxk_uint8 sPortEntity[72];
  hxk_uint16 numDports;
  hxk_uint16 numConfDports;
  hxk_uint16 numActionEntities;
  FC_ActionEntityIOC actionEntity[FC_MAX_ACTION_ENTITIES_IOC];
} FC_FlowEntryIOC;

typedef struct __attribute__((packed)) FC_IOCFlows {
  hxk_uint32 totalEntries;
  hxk_uint32 numEntries;
  /* Entry n starts at 8 + n * 67362, so entry 1 is at 67370 and its wider fields are unaligned.
     Copy fields out instead of keeping pointers to them. */
  FC_FlowEntryIOC entries[];
} FC_IOCFlows;

enum { FC_GET_INVAL_COUNT = 1, FC_GET_INVAL_ENTRIES = 2 };
typedef struct __attribute__((packed)) FC_IOCInvalEntries {
  hxk_uint64 globalConfGen;
  hxk_uint32 numEntries;
  /* The packed header ends at byte 12, which leaves the 8-byte fields of the entities unaligned.
     Two entries need 12 + 2 * 72 = 156 bytes. */
  FC_InvalEntity entries[];
} FC_IOCInvalEntries;

#define FC_MAX_PCPUS 1024
typedef struct FCHashStats {
  hxk_uint32 nHitsMax, nHitsMaxBcktId, nEvictsMax, nEvictsMaxBcktId, nEvictsTotal;
  hxk_uint32 bucketLengthMap[9];
} FCHashStats;
typedef struct FC_HashStatsIOC {
  hxk_uint16 entries;
  hxk_uint16 maxEntries;
  /* Starts at byte 4; with FC_MAX_PCPUS elements the answer is 4 + 1024 * 56 = 57348 bytes. */
  FCHashStats stats[];
} FC_HashStatsIOC;

enum { FC_IOC_STATS_LEVEL = 0, FC_IOC_LOG_LEVEL = 1, FC_IOC_EXPR_TIME = 2 };
typedef struct FC_ConfigOptionData {
  hxk_uint32 optData;
  hxk_int32 type;
} FC_ConfigOptionData;

HXK_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(FC_FlowKey) == 76, "flow key");
/* These checks run in C++ builds only, so a C program that includes this header gets no error when
   a layout changes. */
static_assert(sizeof(FC_FlowStats) == 32, "flow stats");
static_assert(sizeof(FC_CacheStats) == 560, "cache statistics");
static_assert(sizeof(FC_GNL2EncapActionDataAttr) == 62, "encap data");
static_assert(sizeof(FC_GNL2DecapActionData) == 56, "decap data");
static_assert(sizeof(FC_GNRActionData) == 110, "router data");
static_assert(sizeof(FC_KCPActionData) == 6, "port-control data");
static_assert(sizeof(FC_ClientActions) == 32, "client record");
static_assert(sizeof(FC_InvalEntity) == 72, "invalidation entity");
static_assert(sizeof(FC_InvalHashKey) == 5, "invalidation key");
static_assert(sizeof(FCIOCtlData) == 24, "ioctl record");
static_assert(sizeof(FC_FlowsFilter) == 52, "filter");
static_assert(sizeof(FCVSIOCtlQuery) == 176, "port query");
static_assert(sizeof(FC_ClientDataIOC) == 226, "IOC client data");
/* 4 + 226 + 12 + 16384 + 4. The 12 includes two bytes of tail padding in FC_ReplData, which
   packing the outer record does not remove. */
static_assert(sizeof(FC_ActionEntityIOC) == 16630, "IOC action entity");
/* 842 bytes of fixed fields plus 4 * 16630 for the action entities. */
static_assert(sizeof(FC_FlowEntryIOC) == 67362, "IOC flow");
static_assert(sizeof(FCHashStats) == 56, "hash stats");
static_assert(sizeof(FC_ConfigOptionData) == 8, "config option");
static_assert(sizeof(FC_SpoofguardKey) == 32, "spoofguard key");
#endif

#endif
