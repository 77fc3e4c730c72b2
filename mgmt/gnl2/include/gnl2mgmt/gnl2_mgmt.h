/* The overlay module's management library: each call checks its arguments,
 * sends one command (two for the BFD overflow table) to the module's device
 * "/dsfs/devices/char/hxkdriver/ozn_gnl2" and returns. Results are 0, or -1
 * with errno (EINVAL, ENOMEM, EBADMSG for a reply shorter than it claims,
 * else the command's own); the table Gets and GNL2HXK_AddNDEntry return
 * GNL2HXK_BAD_PARAM without touching errno for a missing switch or a VNI
 * outside 1 to 0xFFFFFF. Whatever a Get allocates is given back through its
 * Release, which accepts null; a failed Get leaves its result null.
 *
 * Records the module writes keep its byte layout (packed, host order, IPv4
 * addresses in network order); the pointers that follow them are the
 * library's. */
#ifndef GNL2MGMT_GNL2_MGMT_H
#define GNL2MGMT_GNL2_MGMT_H

#include <stdint.h>

#include "gnrhxk/gnrhxk_access.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GNL2HXK_DEVICE_PATH "/dsfs/devices/char/hxkdriver/ozn_gnl2"
#define GNL2HXK_BAD_PARAM 0xBAD0007
#define GNL2HXK_VNI_MAX 0xFFFFFFu

/* The holder of every list (the entry count, then the entries) is the
 * router library's: both libraries' lists have the same form. */

/* Table entries as the module writes them (sizes; see the tools for the
 * fields). */
#define GNL2HXK_MAC_ENTRY_LEN 17
#define GNL2HXK_ARP_ENTRY_LEN 11
#define GNL2HXK_ND_ENTRY_LEN 23
#define GNL2HXK_VTEP_ENTRY_LEN 39
#define GNL2HXK_GLOBAL_VTEP_ENTRY_LEN 18
#define GNL2HXK_VTEP_GROUP_ENTRY_LEN 321
#define GNL2HXK_IP_ENTRY_LEN 16
#define GNL2HXK_IPV6_ENTRY_LEN 28
#define GNL2HXK_BFD_ENTRY_LEN 55
#define GNL2HXK_BFD_OVERFLOW_ENTRY_LEN 25
#define GNL2HXK_BFD_SESSION_LEN 57399
#define GNL2HXK_GLOBAL_STATES_LEN 5

#pragma pack(push, 1)

/* A VTEP to add to a network or routing domain (22 bytes). */
typedef struct Gnl2VtepDesc {
  uint32_t ip;
  uint8_t mac[6];
  uint32_t label;
  uint32_t segmentId;
  uint32_t mode;
} Gnl2VtepDesc;

/* A VTEP group with its first member (35 bytes). */
typedef struct Gnl2VtepGroupDesc {
  uint32_t groupLabel;
  uint8_t reserved[13];
  uint32_t label;
  uint32_t ip;
  uint8_t mac[6];
  uint32_t mode;
} Gnl2VtepGroupDesc;

typedef struct Gnl2McastGroup {
  uint32_t ip;
  uint32_t joined;
  uint32_t useCount;
} Gnl2McastGroup;

/* An hxknic: the module's 113-byte entry, then its multicast groups (null
 * inside a switch). */
typedef struct Gnl2Hxknic {
  uint32_t portId;
  uint16_t endpointId;
  uint16_t vlanId;
  uint32_t vtepLabel;
  uint32_t ip;
  uint32_t netmask;
  uint32_t segmentId;
  uint32_t addressTimeout;
  uint32_t mcastGroupCount;
  uint32_t uplinkPortId;
  uint32_t uplinkPortIdRuntime;
  uint32_t uplinkLagState; /* 1: not a LAG */
  uint32_t uplinkLagStateRuntime;
  char name[16];
  char zvPortId[48];
  uint8_t drVtep;
  Gnl2McastGroup* mcastGroups;
} Gnl2Hxknic;

/* A port of a network (55 bytes). */
typedef struct Gnl2Port {
  uint32_t portId;
  uint16_t endpointId;
  char zvPortId[48];
  uint8_t cpDisabled;
} Gnl2Port;

/* A logical network: the module's 59-byte entry, then its ports (null
 * inside a switch). */
typedef struct Gnl2Network {
  uint32_t vni;
  uint32_t mode;
  uint8_t mcastProxy;
  uint8_t arpProxy;
  uint8_t controllerUp;
  uint32_t controllerIp;
  uint16_t macCount;
  uint16_t macLimit;
  uint8_t mcastRoutingDomainId[16];
  uint8_t routingDomainId[16];
  uint16_t arpCount;
  uint16_t reserved;
  uint16_t portCount;
  uint16_t reserved2;
  Gnl2Port* ports;
  uint64_t reserved3;
} Gnl2Network;

/* An overlay switch: the module's 179-byte header, then its hxknics,
 * networks and routing domain ids (16 bytes each). */
typedef struct Gnl2Switch {
  char id[64];
  char name[81];
  uint32_t mtu;
  uint32_t gatewayIp;
  uint8_t gatewayMac[6];
  uint32_t segmentId;
  uint16_t vlanId;
  uint32_t hxknicCount;
  uint32_t networkCount;
  uint32_t routingDomainCount;
  uint8_t cdoEnabled;
  uint8_t cdoActivated;
  Gnl2Hxknic* hxknics;
  Gnl2Network* networks;
  uint8_t (*routingDomainIds)[16];
} Gnl2Switch;

#pragma pack(pop)

typedef struct Gnl2Stats {
  uint32_t kind;
  uint32_t count;
  uint64_t* counters;
} Gnl2Stats;

/* Counter names in counter order; the switch table ends in 4 nulls. */
extern const char* const GNL2_PortStats[2];
extern const char* const GNL2_HxknicStats[6];
extern const char* const GNL2_NetworkStats[42];
extern const char* const GNL2_SwitchStats[46];

/* Forwarding tables of a network. */
int GNL2HXK_GetBridgeTable(const char* sw, uint32_t vni, GnrhxkList** out);
int GNL2HXK_GetARPTable(const char* sw, uint32_t vni, GnrhxkList** out);
int GNL2HXK_GetNDTable(const char* sw, uint32_t vni, GnrhxkList** out);
int GNL2HXK_GetIPTable(const char* sw, uint32_t vni, GnrhxkList** out);
int GNL2HXK_GetIPv6Table(const char* sw, uint32_t vni, GnrhxkList** out);
int GNL2HXK_AddNDEntry(const char* sw, uint32_t vni, const uint8_t ip6[16], const uint8_t mac[6]);
int GNL2HXK_SwitchResetBridgeTable(const char* sw, uint32_t vni);
int GNL2HXK_SwitchResetARPTable(const char* sw, uint32_t vni);
int GNL2HXK_SwitchResetNDTable(const char* sw, uint32_t vni);
void GNL2HXK_ReleaseBridgeTable(GnrhxkList* table);
void GNL2HXK_ReleaseARPTable(GnrhxkList* table);
void GNL2HXK_ReleaseNDTable(GnrhxkList* table);
void GNL2HXK_ReleaseIPTable(GnrhxkList* table);
void GNL2HXK_ReleaseIPv6Table(GnrhxkList* table);

/* VTEP tables and VTEP configuration. */
int GNL2HXK_GetVTEPTable(const char* sw, uint32_t vni, const uint8_t* routingDomainId, uint8_t global,
                         GnrhxkList** out);
int GNL2HXK_GetGlobalVTEPTable(const char* sw, GnrhxkList** out);
int GNL2HXK_GetVTEPGroupTable(const char* sw, uint32_t vni, GnrhxkList** out);
void GNL2HXK_ReleaseVTEPTable(GnrhxkList* table);
void GNL2HXK_ReleaseGlobalVTEPTable(GnrhxkList* table);
void GNL2HXK_ReleaseVTEPGroupTable(GnrhxkList* table);
int GNL2HXK_AddNetworkVTEP(const char* sw, uint32_t vni, const Gnl2VtepDesc* vtep);
int GNL2HXK_DelNetworkVTEP(const char* sw, uint32_t vni, uint32_t vtepIp);
int GNL2HXK_AddRoutingDomainVTEP(const char* sw, const uint8_t* routingDomainId, uint8_t global,
                                 const Gnl2VtepDesc* vtep);
int GNL2HXK_DelRoutingDomainVTEP(const char* sw, const uint8_t* routingDomainId, uint8_t global, uint32_t vtepIp);
int GNL2HXK_AddVTEPGroup(const char* sw, const Gnl2VtepGroupDesc* group);
int GNL2HXK_DelVTEPGroup(const char* sw, uint32_t groupLabel);
int GNL2HXK_NetworkRefVTEPGroup(const char* sw, uint32_t vni, uint32_t groupLabel);
int GNL2HXK_NetworkUnrefVTEPGroup(const char* sw, uint32_t vni, uint32_t groupLabel);
int GNL2HXK_RefNetworkOnTrunkPort(const char* sw, const char* port, uint32_t vni, uint8_t ref, uint8_t value);
int GNL2HXK_SetRefNetworkMcastIP(const char* sw, uint32_t vni, uint32_t mcastIp);
int GNL2HXK_SetNetworkEncapType(const char* sw, uint32_t vni, uint32_t encapType);

/* MAC-table entries, the switch found by name, else by id. */
int GNL2HXK_AddMACTableEntry(const char* sw, const char* switchId, uint32_t vni, const uint8_t innerMac[6],
                             uint32_t vtepIp, const uint8_t vtepMac[6], uint8_t flags);
int GNL2HXK_DelMACTableEntry(const char* sw, const char* switchId, uint32_t vni, const uint8_t innerMac[6],
                             uint32_t vtepIp, const uint8_t vtepMac[6], uint8_t flags);

/* Switches, networks, ports and hxknics. */
int GNL2HXK_GetSwitches(GnrhxkList** out, uint32_t option);
int GNL2HXK_GetSwitch(const char* sw, uint32_t option, Gnl2Switch** out);
int GNL2HXK_GetNetwork(const char* sw, uint32_t vni, uint32_t option, Gnl2Network** out);
int GNL2HXK_GetPort(const char* sw, uint32_t vni, const char* zvPortId, uint32_t option, Gnl2Port** out);
int GNL2HXK_GetHxknic(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip, Gnl2Hxknic** out);
int GNL2HXK_GetGlobalStates(uint8_t** out);
void GNL2HXK_ReleaseSwitch(Gnl2Switch* sw);
int GNL2HXK_ReleaseSwitches(GnrhxkList* list);
void GNL2HXK_ReleaseNetwork(Gnl2Network* network);
void GNL2HXK_ReleaseHxknic(Gnl2Hxknic* hxknic);
void GNL2HXK_ReleasePort(Gnl2Port* port);
void GNL2HXK_ReleaseGlobalStates(uint8_t* states);

/* Statistics. */
int GNL2HXK_GetSwitchStats(const char* sw, Gnl2Stats** out);
int GNL2HXK_GetNetworkStats(const char* sw, uint32_t vni, Gnl2Stats** out);
int GNL2HXK_GetPortStats(const char* sw, uint32_t vni, const char* zvPortId, Gnl2Stats** out);
int GNL2HXK_GetHxknicStats(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip, Gnl2Stats** out);
int GNL2HXK_ResetSwitchStats(const char* sw);
int GNL2HXK_ResetNetworkStats(const char* sw, uint32_t vni);
int GNL2HXK_ResetPortStats(const char* sw, uint32_t vni, const char* zvPortId);
int GNL2HXK_ResetHxknicStats(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip);
void GNL2HXK_ReleaseStats(Gnl2Stats* stats);

/* Module settings. */
int GNL2HXK_GetLogLevel(uint32_t* level);
int GNL2HXK_SetLogLevel(uint32_t level);
int GNL2HXK_GetStatsLevel(uint32_t* level);
int GNL2HXK_SetStatsLevel(uint32_t level);
int GNL2HXK_GetVTEPExpTime(uint64_t* ms);
int GNL2HXK_SetVTEPExpTime(uint64_t ms);
int GNL2HXK_PktLearningEnable(uint32_t enable);
int GNL2HXK_SetHxknicSegID(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip, uint32_t segmentId);
int GNL2HXK_GetARPSuppressionCfg(uint8_t* value);
int GNL2HXK_SetARPSuppressionCfg(uint8_t value);
int GNL2HXK_SVTEPValidationEnable(void);
int GNL2HXK_SVTEPValidationDisable(void);
int GNL2HXK_GetMACTableSize(const char* sw, uint32_t vni, uint32_t* size);
int GNL2HXK_SetMACTableSize(const char* sw, uint32_t vni, uint32_t size);
int GNL2HXK_GetIPFlagString(int flags, char* text);

/* BFD and CDO. */
int GNL2HXK_BFDCfgEnable(const char* sw);
int GNL2HXK_BFDCfgDisable(const char* sw);
int GNL2HXK_BFDCfgLatencyEnable(const char* sw);
int GNL2HXK_BFDCfgLatencyDisable(const char* sw);
int GNL2HXK_BFDCfgVtepInterval(const char* sw, uint32_t intervalMs);
int GNL2HXK_BFDCfgMultiplier(const char* sw, uint32_t multiplier);
int GNL2HXK_GetBFDTable(const char* sw, GnrhxkList** out);
int GNL2HXK_GetBFDTableForLatency(const char* sw, GnrhxkList** out);
void GNL2HXK_ReleaseBFDTable(GnrhxkList* table);
/* The session record, freed with free(). */
int GNL2HXK_GetBFDTablePerSession(const char* sw, uint32_t localIp, uint32_t remoteIp, uint8_t** out);
/* A u32 count, then that many entries. */
int GNL2HXK_GetBFDOverflowTable(const char* sw, uint8_t** out);
void GNL2HXK_ReleaseBFDOverflowTable(uint8_t* table);
int GNL2HXK_ClearBFDTable(const char* sw);
int GNL2HXK_CDOCfgEnable(const char* sw);
int GNL2HXK_CDOCfgDisable(const char* sw);
int GNL2HXK_CDOModeActivate(const char* sw);
int GNL2HXK_CDOModeDeactivate(const char* sw);

#ifdef __cplusplus
}
#endif

#endif
