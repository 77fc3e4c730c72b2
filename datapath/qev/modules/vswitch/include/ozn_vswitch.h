/* The virtual switch module (name space com.talvor.vswitch): its exports to
 * the other modules and the records of its "vswitch" character device.
 *
 * Device: one ioctl per request on "/dev/vswitch"; the argument is the
 * address of a 24-byte VSIOCtlData. Variable-length replies take two calls:
 * the first with room for the header only returns the total; the second
 * with room for that many entries returns them. */
#ifndef OZN_VSWITCH_H
#define OZN_VSWITCH_H

#include "hxk/pkt.h"

HXK_EXTERN_C_BEGIN

/* ---- exports ---- */
/* Overlay data of a port and the forwarding-policy callback of a switch
 * (direction 2: a frame entering the switch from the port; 1: leaving to
 * it). A callback answering false drops the frame for that port. */
typedef hxk_Bool (*VSwitch_FwdPolicyCB)(hxk_uint32 portID, void* gnl2Data, hxk_uint32 direction, hxk_Pkt* pkt);
HXK_EXPORT HXK_ReturnStatus VSwitch_SetPortGNL2Data(hxk_uint32 portID, void* data);
HXK_EXPORT HXK_ReturnStatus VSwitch_ClearPortGNL2Data(hxk_uint32 portID);
HXK_EXPORT HXK_ReturnStatus VSwitch_FwdPolicySetGNL2(hxk_Portset* ps, VSwitch_FwdPolicyCB callback);
HXK_EXPORT HXK_ReturnStatus VSwitch_FwdPolicyClearGNL2(hxk_Portset* ps);

/* A learned address for a port (its switch must learn): u32 port, 6-byte
 * MAC, u16 VLAN, u32 VNI. */
typedef struct __attribute__((packed)) VSwitch_MACEntry {
  hxk_uint32 portID;
  hxk_uint8 mac[6];
  hxk_uint16 vlanID;
  hxk_uint32 vni;
} VSwitch_MACEntry;
HXK_EXPORT HXK_ReturnStatus VSwitch_MACEntryAdd(const VSwitch_MACEntry* entry);

/* Whether a frame is a mirror copy. */
HXK_EXPORT hxk_Bool Mirror_PktIsMirrored(hxk_Pkt* pkt);

/* The unicast MACs learned behind a port of a switch that runs the enhanced
 * datapath, for its receive filters. In: portID, capacity (entry slots) and
 * the generation of the port's MAC entries last seen; out: total (matching
 * entries seen), the current generation and the entries. A generation that
 * is still current gives no entries; HXK_LIMIT_EXCEEDED when the entries
 * filled the capacity; HXK_NOT_SUPPORTED on a switch without the enhanced
 * datapath. The module looks it up by name (hxk_ModuleLookupSymbol). */
typedef struct __attribute__((packed)) Quillan_LearnedMACEntry {
  hxk_uint8 mac[6];
  hxk_uint16 vlanID;
  hxk_uint32 portID;
  hxk_uint32 addrType; /* 0 static, 1 user, 2 learned */
} Quillan_LearnedMACEntry;
typedef struct __attribute__((packed)) Quillan_LearnedMACRequest {
  hxk_uint32 portID;
  hxk_uint16 capacity;
  hxk_uint16 total;
  hxk_uint64 generation;
  Quillan_LearnedMACEntry entries[];
} Quillan_LearnedMACRequest;
HXK_EXPORT HXK_ReturnStatus Quillan_PortGetLearnedMAC(Quillan_LearnedMACRequest* request);

/* ---- portset queries (hxk_PortsetQuery) ---- */
#define VS_QUERY_TEAM_UPLINK_POLICY 0u
#define VS_QUERY_TEAM_UPLINK_STATUS 1u
#define VS_QUERY_PF_LIST 2u
#define VS_QUERY_PORT_STATS 3u
#define VS_QUERY_ACTIVE_UPLINKS 1000u
#define VS_QUERY_TEAM_UPLINK_HINT 1001u
#define VS_QUERY_TEAM_POLICY_TYPE 2000u
#define VS_QUERY_TEAM_MAX_ACTIVE 2001u
#define VS_QUERY_MAC_LEARNING 2002u
#define VS_QUERY_UPLINK_LEARNED 2003u
#define VS_QUERY_UPLINK_CRITERIA 2004u
#define VS_QUERY_VLAN_DATA 2005u
#define VS_QUERY_TEAM_POLICY 2006u
#define VS_QUERY_VLAN_GROUP 2007u
#define VS_QUERY_VLAN_GROUP_INFO 2008u

/* Query 3: subtype 0 (counters, selector 0..6) or 1 (selector 6: clone
 * failures). */
typedef struct VSQueryPortStats {
  hxk_uint32 portID;
  hxk_uint32 subtype;
  hxk_uint32 selector;
  hxk_uint32 reserved;
  hxk_uint64 value;
} VSQueryPortStats;

/* Queries 1, 2000, 2001: {port, answer}. */
typedef struct VSQueryPortWord {
  hxk_uint32 portID;
  hxk_uint32 out;
} VSQueryPortWord;

/* Query 0: the uplink names of a port's team policy as the switch knows
 * them. names has room for maxEntries names of 81 bytes, absent for as many
 * bytes (1: the switch has no such uplink). */
typedef struct VSQueryTeamUplinkPolicy {
  hxk_uint32 portID;
  hxk_uint32 flags; /* 1 for IP-hash teaming */
  hxk_uint32 count; /* names written */
  char* names;
  hxk_uint8* absent;
  hxk_uint32 maxEntries;
} VSQueryTeamUplinkPolicy;

/* Query 1001: the uplink a port's frames leave by, as a short name. */
typedef struct VSQueryTeamUplinkHint {
  hxk_uint32 portID;
  char hint[32];
} VSQueryTeamUplinkHint;

/* Query 1000, and the data of "portset.active.uplinks.change". */
typedef struct VSActiveUplinks {
  hxk_uint32 portID;
  hxk_uint32 count;
  hxk_uint32 uplinks[32];
} VSActiveUplinks;

/* Query 2003: learned addresses behind an uplink, 48-byte entries. */
typedef struct VSQueryUplinkLearned {
  hxk_uint32 uplinkPortID;
  hxk_uint16 capacity;
  hxk_uint16 total;
  void* entries;
} VSQueryUplinkLearned;
typedef struct VSUplinkLearnedEntry {
  hxk_uint32 mac0to3;
  hxk_uint16 mac4to5;
  hxk_uint16 unused;
  hxk_uint32 portID;
  hxk_uint32 source;
  hxk_uint64 markedFrames, unmarkedFrames, markedBytes, unmarkedBytes;
} VSUplinkLearnedEntry;

/* Query 2004: the failure mask of an uplink for a port's team policy. */
typedef struct VSQueryUplinkCriteria {
  hxk_uint32 portID;
  hxk_Name uplink;
  hxk_uint32 out;
} VSQueryUplinkCriteria;

/* Queries 2005 and 2006: {port, where the answer goes}. */
typedef struct VSQueryPortRecord {
  hxk_uint32 portID;
  void* answer;
} VSQueryPortRecord;

/* ---- character device "vswitch" ---- */
#define VS_DEVICE_NAME "vswitch"
#define VS_PORTSET_NAME_MAX 128
#define VS_ZVPORT_ID_MAX 48

typedef struct VSIOCtlData {
  hxk_uint32 dataInLen;
  hxk_uint32 dataOutLen;
  hxk_uint64 dataInPtr;
  hxk_uint64 dataOutPtr;
} VSIOCtlData;

/* 212 bytes: switch name, port id (or zvPort id) at 128, arguments at 176. */
typedef struct VSIOCtlQuery {
  char name[VS_PORTSET_NAME_MAX];
  union {
    hxk_uint32 portID;
    char zvPortID[VS_ZVPORT_ID_MAX];
  };
  hxk_uint8 args[36];
} VSIOCtlQuery;

#define VS_IOCMD_GET_MASK 0x1000u
#define VS_IOCMD_SET_MASK 0x2000u
#define VS_IOCMD_GET_RARP_STATS 0x1001u
#define VS_IOCMD_GET_SERVICE_PORT_TEAMING_STATS 0x1002u
#define VS_IOCMD_GET_RUNTIME_OPTIONS 0x1003u
#define VS_IOCMD_GET_PROMISC_SESSION_ACTIVE_DSTS 0x1004u
#define VS_IOCMD_GET_ZVMIRROR_SESSION_IDS 0x1005u
#define VS_IOCMD_GET_ZVMIRROR_SESSION_STATS 0x1006u
#define VS_IOCMD_GET_MCAST_FILTER_MODE 0x1007u
#define VS_IOCMD_GET_MCAST_FILTERS 0x1008u
#define VS_IOCMD_GET_MCAST_FILTER_STATS 0x1009u
#define VS_IOCMD_GET_UPLINKS 0x100au
#define VS_IOCMD_GET_UPLINK_LINK_STATE 0x100bu
#define VS_IOCMD_GET_UPLINK_LACP_LINK_STATE 0x100cu
#define VS_IOCMD_GET_LAG_TABLE 0x100du
#define VS_IOCMD_GET_IS_VSWITCH 0x100eu
#define VS_IOCMD_GET_VSWITCH_INFO 0x100fu
#define VS_IOCMD_GET_VSWITCH_STATS 0x1010u
#define VS_IOCMD_GET_PORT_LIST 0x1011u
#define VS_IOCMD_GET_PORT_INFO 0x1012u
#define VS_IOCMD_GET_UPLINK_VLAN_LIST 0x1013u
#define VS_IOCMD_GET_VLAN_INFO 0x1014u
#define VS_IOCMD_GET_PORT_MAC_TABLE 0x1015u
#define VS_IOCMD_GET_TEAM_MAC_TABLE 0x1016u
#define VS_IOCMD_GET_PORT_MAC_LEARNING_STATS 0x1017u
#define VS_IOCMD_GET_GLOBAL_MAC_LEARNING_PROPS 0x1018u
#define VS_IOCMD_GET_SWITCH_MAC_LEARNING_INFO 0x1019u
#define VS_IOCMD_PORT_GET_TEAM_UPLINK_HINT 0x101au
#define VS_IOCMD_GET_UPLINK_ZVPORT_ID 0x101bu
#define VS_IOCMD_PORT_GET_LS_TEAM_POLICY_NAME 0x101cu
#define VS_IOCMD_GET_LS_TEAM_POLICY 0x101du
#define VS_IOCMD_GET_SWITCHES 0x101eu
#define VS_IOCMD_GET_MARROWID 0x101fu
#define VS_IOCMD_SET_RUNTIME_OPTIONS 0x2001u
#define VS_IOCMD_SET_PORT_MAC_TABLE 0x2003u
#define VS_IOCMD_CLEAR_PORT_MAC_TABLE 0x2004u
#define VS_IOCMD_SET_SWITCH_MAC_LEARNING 0x2005u
#define VS_IOCMD_REFRESH_DEV_NUMAID 0x2006u

typedef struct VSRARPStats {
  hxk_uint32 rarpPktsSent;
  hxk_uint32 maxRARPTime;
  hxk_uint64 rarpTime;
} VSRARPStats;

typedef struct VSServicePortTeamingStats {
  hxk_uint64 txFromSrvPort, txUsingSrvPortFRP, txUsingPktSrcPortFRP, txErrors, rxToSrvPort, rxRpfOverride;
} VSServicePortTeamingStats;

typedef struct VSInfo {
  hxk_uint32 mtu;
  hxk_uint16 maxValidVlan;
  hxk_uint16 minValidVlan;
  hxk_uint32 activePorts;
  hxk_uint32 maxPorts;
  char marrowName[128];
  char gnsID[64];
} VSInfo;

typedef struct VSStats {
  hxk_uint64 pktsTx, pktsTxMulticast, pktsTxBroadcast, pktsRx, pktsRxMulticast, pktsRxBroadcast;
  hxk_uint64 bytesTx, bytesTxMulticast, bytesTxBroadcast, bytesRx, bytesRxMulticast, bytesRxBroadcast;
  hxk_uint64 droppedTx, droppedRx;
} VSStats;

#define VS_LIST_PS 1
#define VS_LIST_MARROW_ALIAS 2
typedef struct VSList {
  hxk_int32 count;
  hxk_int32 listType;
  char switches[];
} VSList;

typedef struct VSListHeader {
  hxk_uint32 totalEntries;
  hxk_uint32 numEntries;
} VSListHeader;

typedef struct __attribute__((packed)) VSZVMirrorSessionStats {
  hxk_uint64 mirrorPktCnt, mirrorPktFailCnt, mirroredPkts, discardedPkts, failedPkts;
  char name[81];
} VSZVMirrorSessionStats;

/* Replies of the port, uplink and VLAN commands. */
typedef struct __attribute__((packed)) VSPortInfo {
  hxk_uint32 portIdx;
  char clientName[1040];
  hxk_int32 clientType;
  hxk_uint8 fixedHwID[6];
  char zvPortId[48];
  hxk_uint16 numMulticastAddrs;
  hxk_uint8 multicastAddrs[32][6];
  VSStats stats;
  hxk_uint16 defaultVID;
  hxk_uint16 primaryVID;
  hxk_int32 vlanFlags;
  hxk_int8 statsEnabled;
  hxk_uint8 pad[3];
} VSPortInfo;

typedef struct VSUplinkEntry {
  char name[32];
  hxk_uint32 portID;
} VSUplinkEntry;

/* One LAG of VS_IOCMD_GET_LAG_TABLE (after a u32 count); numUplinks names of
 * 32 bytes follow each. */
typedef struct __attribute__((packed)) VSLAGStatus {
  hxk_int32 state;
  hxk_uint32 id;
  char name[68];
  hxk_uint64 uplinkLinkupBitmap;
  hxk_uint32 numUplinks;
} VSLAGStatus;

typedef struct VSVLAN {
  hxk_uint64 creationTime, modificationTime, pktsTx, pktsRx;
} VSVLAN;

/* Replies of the MAC-table, learning and multicast commands. */
typedef struct __attribute__((packed)) VSMACEntry {
  hxk_uint8 macAddress[6];
  hxk_uint8 macAddrType; /* 0 static, 1 user, 2 learned; 3 all (filter only) */
  hxk_int8 aging;
  hxk_uint16 vid;
  hxk_uint32 vni;
  hxk_uint32 elapsed;
} VSMACEntry;

typedef struct __attribute__((packed)) VSMACLearningGlobalProps {
  hxk_uint32 agingTime;
  hxk_uint32 macLimit;
  hxk_int8 learnStatic;
} VSMACLearningGlobalProps;

typedef struct __attribute__((packed)) VSMcastFilterStats {
  hxk_uint32 version;
  hxk_uint32 srcIPFilterMode; /* 0 none, 1 include, 2 exclude */
  hxk_uint64 updateTime;
  hxk_uint32 vni;
  hxk_uint32 totalEntries;
  hxk_uint32 numEntries;
} VSMcastFilterStats;

/* Runtime options across the device: u32 total length, then options of
 * {u16 type, u16 length (header included), data}. */
typedef struct VSRuntimeOptionHeader {
  hxk_uint16 type;
  hxk_uint16 length;
} VSRuntimeOptionHeader;

HXK_EXTERN_C_END

#endif
