/* Records of the switch's properties as the libraries read and write them,
 * host byte order, packed. */
#ifndef SWITCHMGMT_VS_PROPS_H
#define SWITCHMGMT_VS_PROPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Property types a write names. */
#define VOLATILE_PROP_TYPE 0x04u
#define POLICY_PROP_TYPE 0x08u
#define CONFIG_PROP_TYPE 0x10u
#define RUNTIME_PROP_TYPE 0x20u
#define ALL_PROP_TYPE 0x3cu

#define VS_UPLINK_PORT_NAME_LEN 81
#define VS_MAX_TEAM_UPLINKS 32
#define VS_ETH_MAX_EXACT_MULTICAST_ADDRS 32
#define VS_LS_TEAM_NAME_LEN 132

#ifndef HXK_GNS_H /* the same record as the platform's */
typedef struct hxk_GNSPortVIDRange {
  uint16_t minVID;
  uint16_t maxVID;
} hxk_GNSPortVIDRange;
#endif

#define VSPORT_VLAN_GUEST_TAGGING 0x1u
#define VSPORT_VLAN_PVLAN_ENABLED 0x2u
#define VSPORT_VLAN_SET_PRIORITY 0x4u
typedef struct __attribute__((packed)) VSPortVlanPolicy {
  uint16_t flags;
  uint16_t vlanID;
  uint16_t pad;
  uint16_t numRanges;
  hxk_GNSPortVIDRange vidRanges[];
} VSPortVlanPolicy;

#define VSPORT_PVLAN_TYPE_PROMISC 1
#define VSPORT_PVLAN_TYPE_ISOLATED 2
#define VSPORT_PVLAN_TYPE_COMMUNITY 3
typedef struct __attribute__((packed)) VSPvlanMapEntry {
  uint16_t primaryVID;
  uint16_t secondaryVID;
  uint8_t pvlanType;
  uint8_t pad[3];
} VSPvlanMapEntry;

#define VSPORT_SECURITY_DISALLOW_PROMISC 0x1u
#define VSPORT_SECURITY_DISALLOW_MAC_CHANGE 0x2u
#define VSPORT_SECURITY_DISALLOW_FORGED_SRC 0x4u
typedef uint32_t VSPropSecurity;

#define VS_EXTRA_ETH_FILTER_SINK_PORT 0x10000u
typedef struct __attribute__((packed)) VSExtraEthFilter {
  uint32_t flags;
  uint16_t numMulticastAddrs;
  uint8_t multicastAddrs[VS_ETH_MAX_EXACT_MULTICAST_ADDRS][6];
  uint16_t pad;
} VSExtraEthFilter;

typedef struct __attribute__((packed)) VSTeamPolicy {
  uint32_t loadBalance;
  uint32_t linkCriteria;
  uint8_t percentError;
  uint8_t fullDuplex;
  uint16_t speed;
  uint32_t flags;
  uint32_t numActive;
  uint32_t numStandby;
  char uplinkPortName[VS_MAX_TEAM_UPLINKS][VS_UPLINK_PORT_NAME_LEN]; /* active, then standby */
} VSTeamPolicy;

typedef struct __attribute__((packed)) LSTeamPolicy {
  uint8_t reserved[4];
  char name[VS_LS_TEAM_NAME_LEN];
  uint32_t loadBalance;
  uint32_t linkCriteria;
  uint32_t flags;
  uint32_t numActive;
  uint32_t numStandby;
  char uplinkPortName[VS_MAX_TEAM_UPLINKS][VS_UPLINK_PORT_NAME_LEN];
} LSTeamPolicy;

typedef struct __attribute__((packed)) LSTeamTable {
  uint32_t numLSTeam;
  LSTeamPolicy lsTeamPolicy[];
} LSTeamTable;

#define VSPORT_MAC_LEARNING_LIMIT_POLICY_ALLOW 0
#define VSPORT_MAC_LEARNING_LIMIT_POLICY_DROP 1
typedef struct __attribute__((packed)) VSPMACLearning {
  uint8_t learning;
  uint8_t flooding;
  uint32_t macLimit;
  int32_t macLimitPolicy;
} VSPMACLearning;

typedef struct __attribute__((packed)) VSPMACManagement {
  uint8_t macChangeAllowed;
  VSPMACLearning portMACLearning;
} VSPMACManagement;

typedef struct __attribute__((packed)) VSPropMACLearning {
  uint32_t agingTime : 24; /* seconds */
  uint32_t reserved : 8;
  uint32_t macLimit;
} VSPropMACLearning;

#define VS_MAC_LEARNING_AGING_TIME_DEFAULT 600u
#define VS_MAC_LEARNING_AGING_TIME_MAX 1000000u
#define VS_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT 65536u
#define VSPORT_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT 4096u

/* The switch's uplinks: their names (global) and the ports carrying them
 * (this host's), entry i of one belonging to entry i of the other. */
#define VS_UPLINK_PORT_ID_LEN 48
typedef struct __attribute__((packed)) VSUplinkPorts {
  uint32_t nUplinkPorts;
  char uplinkPortName[][VS_UPLINK_PORT_NAME_LEN];
} VSUplinkPorts;
typedef struct __attribute__((packed)) VSUplinkPortIds {
  uint32_t nUplinkPorts;
  char uplinkPortId[][VS_UPLINK_PORT_ID_LEN];
} VSUplinkPortIds;

/* A port's (or the uplinks') mirror sessions: the header, the sessions, then
 * their entities, each session's contiguous from its startIdx:
 * destinations, inbound sources, outbound sources. */
#define VS_ZVMIRROR_MAGIC 0xfacebeefu
#define VS_ZVMIRROR_VERSION_V2 2
typedef struct __attribute__((packed)) ZVMirrorSession {
  char sid[32];
  char dname[81];
  uint8_t pad0[3];
  int32_t type;
  uint32_t snapLen;
  uint32_t flags;
  uint16_t encapVlan;
  uint16_t wildIn;
  uint16_t wildOut;
  uint16_t pad1;
  uint32_t samplingRate;
  uint32_t greKey;
  int32_t uplinkFilter;
  int8_t stack;
  int32_t encapType;
  uint16_t erspanID;
  uint8_t erspanCOS;
  uint8_t erspanGra;
  uint16_t numFilterRules;
  uint16_t startRuleIdx;
  uint8_t pad2[55];
  uint32_t numDstEntities;
  uint32_t numSrcInEntities;
  uint32_t numSrcOutEntities;
  uint32_t startIdx;
} ZVMirrorSession;
typedef struct __attribute__((packed)) ZVMirrorEntity {
  int32_t type;
  uint8_t value[48];
} ZVMirrorEntity;
typedef struct __attribute__((packed)) ZVMirrorSessionTable {
  uint32_t magicNum;
  int32_t version;
  uint32_t numSessions;
  uint32_t numEntities;
  uint16_t numFilterRules;
  uint16_t numFilterIPs;
  uint8_t sessions[]; /* sessions, then entities */
} ZVMirrorSessionTable;

/* The caller's buffer of a generic read: propLen 0 asks for the size. */
typedef struct __attribute__((packed)) GNSQuery {
  int32_t propLen;
  void *propValue;
} GNSQuery;

#ifdef __cplusplus
}
#endif

#endif
