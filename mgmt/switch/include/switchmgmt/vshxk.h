/* Operations on the virtual switch device "/dev/vswitch" and the live-upgrade
 * device: each is one command, or two for a list (the first asks for the
 * total, the second fetches that many entries). Lists and fixed buffers
 * handed out are released with VSHXK_FreeMemory. Records the device shares
 * with the module come from the module's header. */
#ifndef SWITCHMGMT_VSHXK_H
#define SWITCHMGMT_VSHXK_H

#include <stdint.h>

#include "switchmgmt/hxk_helpers.h"
#include "switchmgmt/vs_props.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VS_DEVICE_PATH "/dev/vswitch"
#define RTM_DEVICE_PATH "/dsfs/devices/char/hxkdriver/rtm"

/* Not in the module's command table yet; the library still offers it. */
#define VS_IOCMD_SET_UPLINK_ADMIN_LINK_STATE 0x2002u

#define VS_CHARDEV_MAX_RUNTIME_OPTIONS_LENGTH 4096
#define VS_MAX_LAGS 32
#define VS_MAX_UPLINKS_IN_LAG 32
/* The stride of one group in the module's table. The whole table is 4 + 32 * 1112 = 35588 bytes,
   which VSLAGTable must match exactly. */
#define VS_LAG_STATUS_LEN 1112
#define VS_LAG_TABLE_LEN (4 + VS_MAX_LAGS * VS_LAG_STATUS_LEN)
#define VS_UPLINK_NAME_LEN 32
/* Four bytes more than VS_LS_TEAM_NAME_LEN (132), so a buffer sized by that constant is too short
   for VSHXK_GetPortLSTeamingPolicyName. */
#define VS_LS_TEAM_POLICY_NAME_LEN 136

/* The mode also fixes the stride of VSMcastFilters entries: ten MLD entries take 160 bytes after
   the list header, ten IGMP entries 40. Reading a list under another mode misplaces every entry
   after the first. */
typedef enum VSMcastFilterMode {
  VS_MCAST_FILTER_MODE_LEGACY = 0, /* 6-byte MAC entries */
  VS_MCAST_FILTER_MODE_SNOOPING = 1,
  VS_MCAST_FILTER_MODE_IGMP = 2, /* 4-byte IPv4 entries */
  VS_MCAST_FILTER_MODE_MLD = 3,  /* 16-byte IPv6 entries */
} VSMcastFilterMode;

typedef uint32_t VSListType; /* VS_LIST_PS or VS_LIST_MARROW_ALIAS */
typedef enum VSMACAddrType {
  VS_MAC_ADDR_TYPE_STATIC = 0,
  VS_MAC_ADDR_TYPE_USER = 1,
  VS_MAC_ADDR_TYPE_LEARNED = 2,
  VS_MAC_ADDR_TYPE_ALL = 3,
} VSMACAddrType;
#define VS_ZVMIRROR_SESSION_ID_LEN 32
typedef uint32_t hxk_LinkState;

/* {totalEntries, numEntries} then numEntries entries. */
typedef struct VSEntryList {
  uint32_t totalEntries;
  /* Loops must run to this count, not to totalEntries: the total is what the device has, this is
     what the buffer holds, and the two can differ when the device's list changes between the
     sizing call and the fetch. */
  uint32_t numEntries;
  /* Raw bytes from offset 8; the element type depends on which call produced the list. */
  uint8_t entries[];
} VSEntryList;
/* These five names are one type to the compiler, so passing one kind of list where another is
   expected compiles without a warning. */
typedef VSEntryList VSPromiscSessionActiveDsts;
typedef VSEntryList VSZVMirrorSessionIDs;
typedef VSEntryList VSMcastFilters;
typedef VSEntryList VSUplinks;
typedef VSEntryList VSMACTable;

/* The length counts bytes, not options. With no options it is 4, and the option data ends
   totalLength - 4 bytes after options begins. */
typedef struct VSRuntimeOptions {
  uint32_t totalLength; /* header included */
  uint8_t options[];    /* VSRuntimeOptionHeader {type, length}, data */
} VSRuntimeOptions;

/* The ids that VSHXK_GetRuntimeOptions takes as an array of 16-bit values. They are also what an
   option's header carries as its type, so existing numbers must stay as they are. */
enum {
  VS_RT_OPT_IGMP_QUERY_INTERVAL = 0,
  VS_RT_OPT_IGMP_V3_MAX_SRC_IP_NUM = 1,
  VS_RT_OPT_IGMP_QUERIES = 2,
  VS_RT_OPT_IGMP_VERSION = 3,
  VS_RT_OPT_MLD_VERSION = 4,
  VS_RT_OPT_MLD_V2_MAX_SRC_IP_NUM = 5,
  VS_RT_OPT_MAX_RARPS_PER_INTERVAL = 6,
  VS_RT_OPT_RARP_ADVERTISEMENT_DURATION = 7,
  VS_RT_OPT_REVERSE_PATH_FWD_CHECK = 8,
  VS_RT_OPT_REVERSE_PATH_FWD_CHECK_PROMISC = 9,
  VS_RT_OPT_ALLOW_FAST_PATH = 10,
  VS_RT_OPT_TEAM_POLICY_UP_DELAY = 11,
  VS_RT_OPT_ALLOW_MIRROR_STATS = 12,
  VS_RT_OPT_IGMP_ROUTER_IP = 13,
  VS_RT_OPT_MLD_ROUTER_IP = 14,
};

/* VSLAGStatus (module header) padded to 1112 bytes with its uplink names. */
typedef struct __attribute__((packed)) VSLAGEntry {
  VSLAGStatus status;
  char uplinkNames[VS_MAX_UPLINKS_IN_LAG][VS_UPLINK_NAME_LEN];
  /* The names take 1024 of the 1112 bytes, leaving 88 for VSLAGStatus and this padding. Should the
     module's status grow past 88 bytes, the unsigned subtraction wraps to a huge size and the
     build fails instead of the stride shifting silently. */
  uint8_t pad[VS_LAG_STATUS_LEN - sizeof(VSLAGStatus) - VS_MAX_UPLINKS_IN_LAG * VS_UPLINK_NAME_LEN];
} VSLAGEntry;
typedef struct __attribute__((packed)) VSLAGTable {
  uint32_t numLAGs;
  VSLAGEntry lags[VS_MAX_LAGS];
} VSLAGTable;

/* Packed to 28 bytes; natural alignment would put four bytes after the first counter and break the
   layout of VSMACLearningSwitchInfo, which embeds it. */
typedef struct __attribute__((packed)) VSPMACLearningStats {
  uint32_t numMACsLearned;
  uint64_t noLearningAllowedPkts;
  uint64_t noLearningDroppedPkts;
  uint64_t numMACsMoved;
} VSPMACLearningStats;

typedef struct __attribute__((packed)) VSMACLearningSwitchInfo {
  uint32_t numLearningPorts;
  uint32_t numMACsLearned;
  uint32_t teamNumMACsLearned;
  VSPMACLearning teamMACLearning;
  VSPMACLearningStats teamMACLearningStats;
  /* The fields before it add up to 12 + 10 + 28 = 50 bytes, so these two bring the record to the
     size of the answer. */
  uint8_t pad[2]; /* the module answers 52 bytes */
} VSMACLearningSwitchInfo;

typedef VSIOCtlData RTMIOCtlData;

/* One numbering shared by VSHXK_RTMOp and VSHXK_RTMModOp, whose query records differ; the command
   must suit the record passed with it. */
typedef enum RTMIOCtlMode {
  RTM_IOCCMD_REG_SAVE = 0,
  RTM_IOCCMD_REG_RESTORE = 1,
  RTM_IOCCMD_REG_SAVE_DUALLOAD = 2,
  RTM_IOCCMD_REG_RESTORE_DUALLOAD = 3,
  RTM_IOCCMD_SAVE = 4,
  RTM_IOCCMD_RESTORE = 5,
  RTM_IOCCMD_BLOCKPORTS = 6,
  RTM_IOCCMD_PREDUALLOAD = 7,
  RTM_IOCCMD_GLOBALCONFIG_SAVERESTORE = 8,
  RTM_IOCCMD_PS_UPGRADE = 9,
  RTM_IOCCMD_PORT_UPGRADE = 10,
  RTM_IOCCMD_COMPLETE = 11,
  RTM_IOCCMD_RESTORE_COMPLETE = 12,
} RTMIOCtlMode;

typedef struct RTM_Portset {
  char psName[VS_PORTSET_NAME_MAX];
} RTM_Portset;
/* The names start at offset 9, directly behind the packed header, so a query for n portsets needs
   9 + n * VS_PORTSET_NAME_MAX bytes, with numPortsets equal to n. */
typedef struct __attribute__((packed)) RTMIOCtlQuery {
  uint32_t numPortsets;
  int8_t isOZNV;
  uint32_t maxAllowedOutage;
  RTM_Portset rtmPs[];
} RTMIOCtlQuery;

typedef struct __attribute__((packed)) RTM_ModInfo {
  int8_t isFromMod;
  int32_t ModID;
} RTM_ModInfo;
/* Unlike RTMIOCtlQuery it names a single portset, ahead of a variable number of 5-byte module
   records that numMod counts. */
typedef struct __attribute__((packed)) RTMModIOCtlQuery {
  uint32_t numMod;
  char psName[VS_PORTSET_NAME_MAX];
  RTM_ModInfo rtmModId[];
} RTMModIOCtlQuery;

/* Its three fields match the arguments of VSHXK_RTMPortOp, so callers of that function need not
   build the record. Packed it is 9 bytes rather than 12. */
typedef struct __attribute__((packed)) RTMPortIOCtlQuery {
  int32_t worldID;
  uint32_t portID;
  int8_t isAssociatedPort;
} RTMPortIOCtlQuery;

/* Switch-wide reads, by portset name. */
HXK_ReturnStatus VSHXK_GetRARPStats(const char *portset, VSRARPStats *stats);
HXK_ReturnStatus VSHXK_GetServicePortTeamingStats(const char *portset, VSServicePortTeamingStats *stats);
/* Takes no portset, so the options are not tied to one switch. */
HXK_ReturnStatus VSHXK_GetRuntimeOptions(const uint16_t *optionIds, uint16_t count, VSRuntimeOptions **options);
HXK_ReturnStatus VSHXK_GetMcastFilterMode(const char *portset, uint32_t *mode);
/* The mode decides how the returned entries are laid out, so it should be the one
   VSHXK_GetMcastFilterMode reports for the same portset. */
HXK_ReturnStatus VSHXK_GetMcastFilters(const char *portset, hxk_SwitchPortID port, VSMcastFilterMode mode,
                                       VSMcastFilters **filters);
/* The group is untyped and its length follows from the mode: 4 bytes for IGMP, 16 for MLD. */
HXK_ReturnStatus VSHXK_GetMcastFilterStats(const char *portset, hxk_SwitchPortID port, VSMcastFilterMode mode,
                                           const void *group, VSMcastFilterStats **stats);
HXK_ReturnStatus VSHXK_GetUplinks(const char *portset, VSUplinks **uplinks);
HXK_ReturnStatus VSHXK_GetUplinkLinkState(const char *portset, const char *uplink, uint32_t *up);
HXK_ReturnStatus VSHXK_GetUplinkLACPLinkState(const char *portset, const char *uplink, uint32_t *up);
HXK_ReturnStatus VSHXK_GetLAGTable(const char *portset, VSLAGTable **table);
HXK_ReturnStatus VSHXK_GetVSInfo(const char *portset, VSInfo *info);
HXK_ReturnStatus VSHXK_GetGlobalMACLearningProps(VSMACLearningGlobalProps *props);
HXK_ReturnStatus VSHXK_GetSwitchMACLearningInfo(const char *switchName, VSMACLearningSwitchInfo *info);
HXK_ReturnStatus VSHXK_PortGetTeamUplinkHint(hxk_SwitchPortID port, hxk_Name *uplink);
/* The array bound in the parameter is only documentation, since C passes a pointer; the caller
   must really provide VS_ZVPORT_ID_MAX bytes. */
HXK_ReturnStatus VSHXK_GetUplinkZVPortID(const char *uplink, char out[VS_ZVPORT_ID_MAX]);
HXK_ReturnStatus VSHXK_GetPortLSTeamingPolicyName(hxk_SwitchPortID port, char out[VS_LS_TEAM_POLICY_NAME_LEN]);
HXK_ReturnStatus VSHXK_GetSwitches(VSListType type, VSList **list);
HXK_ReturnStatus VSHXK_MarrowAliasToSwitchId(const char *alias, char out[64]);

/* Reads and writes that name the switch by its alias, resolved in the
 * switch snapshot first (to its portset or its switch id). */
HXK_ReturnStatus VSHXK_GetPromiscSessionActiveDsts(const char *alias, VSPromiscSessionActiveDsts **dsts);
HXK_ReturnStatus VSHXK_GetZVMirrorSessionIDs(const char *alias, VSZVMirrorSessionIDs **ids);
HXK_ReturnStatus VSHXK_GetZVMirrorSessionStats(const char *alias, const char sid[VS_ZVMIRROR_SESSION_ID_LEN],
                                               VSZVMirrorSessionStats *stats);
HXK_ReturnStatus VSHXK_GetPortMACTable(const char *alias, const char *portId, VSMACAddrType type, VSMACTable **table);
HXK_ReturnStatus VSHXK_GetTeamMACTable(const char *alias, VSMACAddrType type, VSMACTable **table);
/* The port comes before the alias here, the opposite of VSHXK_GetPortMACTable. Both are plain
   strings, so a swapped call compiles and simply looks up the wrong names. */
HXK_ReturnStatus VSHXK_GetPortMACLearningStats(const char *portId, const char *alias, VSPMACLearningStats *stats);
/* This list has no VSEntryList header: a single count, then teams of 2748 bytes each from offset
   4. */
HXK_ReturnStatus VSHXK_GetLSTeamingPolicyTable(const char *alias, LSTeamTable **table);
HXK_ReturnStatus VSHXK_SetPortMACTable(const char *alias, const char *portId, const VSMACEntry *entry);
HXK_ReturnStatus VSHXK_ClearPortMACTable(const char *alias, const char *portId, const VSMACEntry *entry);

/* Writes. */
HXK_ReturnStatus VSHXK_SetRuntimeOptions(VSRuntimeOptions *options);
HXK_ReturnStatus VSHXK_SetUplinkAdminLinkState(const char *portset, const char *uplink, hxk_LinkState state);
HXK_ReturnStatus VSHXK_SetGlobalMACLearningProps(VSMACLearningGlobalProps *props);
HXK_ReturnStatus VSHXK_RefreshDevNUMAInfo(const char *portset);

/* Live upgrade. */
HXK_ReturnStatus VSHXK_RTMOp(RTMIOCtlQuery *query, RTMIOCtlMode cmd);
HXK_ReturnStatus VSHXK_RTMModOp(RTMModIOCtlQuery *query, RTMIOCtlMode cmd);
HXK_ReturnStatus VSHXK_RTMPortOp(hxk_WorldID world, hxk_SwitchPortID port, hxk_Bool associated);

/* For results handed out through a pointer to a pointer. Records the caller supplied, such as
   VSInfo or the MAC learning statistics, stay the caller's and must not be passed here. */
void VSHXK_FreeMemory(void *p);

#ifdef __cplusplus
}
#endif

#endif
