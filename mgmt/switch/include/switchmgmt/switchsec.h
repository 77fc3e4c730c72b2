/* The switch security module: its bindings, configuration, counters and
 * lists through its management interface "SwitchSecurity.15945993" (one
 * process-wide handle), and a port's discovery and spoof-guard settings as
 * port properties. Records are packed, host order, the module's texts in
 * fixed fields. */
#ifndef SWITCHMGMT_SWITCHSEC_H
#define SWITCHMGMT_SWITCHSEC_H

#include <stdbool.h>
#include <stdint.h>

#include "switchmgmt/hxk_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes both SwSecPortIdList and SwSecStatsList, so raising it changes the length of the request
   and of the reply together; the module must agree on the new size. */
#define SWSEC_MAX_BATCH_PORT_IDS 16
#define NUM_ZVPORT_STATS_PER_POLL 16
#define SWSEC_MAX_BPDU_MACS 40
#define MAC_STR_SIZE 24
#define SWSEC_MAX_STR_SIZE 100
#define SWSEC_FEATURE_DESC_MAX 500
#define WHITELIST_SIZE_MAX 1024
#define IGNORELIST_SIZE_MAX 16
#define PORT_DB_V4_SIZE_MAX 384
#define PORT_DB_V6_SIZE_MAX 30
#define SWSEC_MAX_SPOOFGUARD_ENTRIES 1024

/* Callback numbers of the management interface, a separate numbering from SwSecCmd below: fetching
   the configuration is 17 here but 0 there, so neither may be passed for the other.
   SW_SEC_CB_ID_MAX is one past the last callback. */
enum {
  SW_SEC_CB_ID_LIST_VMI = 16,
  SW_SEC_CB_ID_GET_CONFIG = 17,
  SW_SEC_CB_ID_DEL_VMI = 18,
  SW_SEC_CB_ID_GET_STATS_BATCH = 19,
  SW_SEC_CB_ID_GET_WHITELIST = 20,
  SW_SEC_CB_ID_GET_IGNORELIST = 21,
  SW_SEC_CB_ID_GET_BPDU_MACS = 22,
  SW_SEC_CB_ID_LIST_V6_VMI = 23,
  SW_SEC_CB_ID_DEL_ON_EXPIRY = 24,
  SW_SEC_CB_ID_MAX = 25,
};

/* These records cross to the module as raw bytes, so padding would shift every later field. Code
   that takes the address of a packed member must allow for it being unaligned. */
#define SWSEC_PACKED __attribute__((packed))
/* The key as the switch security module reads it: the switch first. */
typedef struct SWSEC_PACKED SwSecPortId {
  char marrowId[48];
  char zvPortId[64];
} SwSecPortId;
/* The count sits after the full array, at offset 1792 (16 keys of 112 bytes), even when fewer
   ports are filled in. It must not exceed 16. */
typedef struct SWSEC_PACKED SwSecPortIdList {
  SwSecPortId portIds[SWSEC_MAX_BATCH_PORT_IDS];
  uint8_t numPortIds;
} SwSecPortIdList;
/* Eighteen 64-bit counters and a status make 148 bytes. The status belongs to this port alone;
   SwSecStatsList adds one for the whole batch, so a good batch status does not replace checking
   each entry. */
typedef struct SWSEC_PACKED SwSecStats {
  uint64_t spoofGuardIpv4DropCnt, spoofGuardIpv6DropCnt, spoofGuardArpDropCnt, spoofGuardNdDropCnt;
  uint64_t spoofGuardNonIpDropCnt, learnEventV4IgnoreCnt, learnEventV6IgnoreCnt;
  uint64_t rateLimitBcastTxDropCnt, rateLimitBcastRxDropCnt, rateLimitMcastTxDropCnt, rateLimitMcastRxDropCnt;
  uint64_t dhcpServerBlockIpv4DropCnt, dhcpServerBlockIpv6DropCnt, dhcpClientBlockIpv4DropCnt;
  uint64_t dhcpClientBlockIpv6DropCnt, raGuardDropCnt, bpduFilterDropCnt, macChaddrMismatchCnt;
  int32_t status;
} SwSecStats;
typedef struct SWSEC_PACKED SwSecStatsList {
  SwSecStats stats[SWSEC_MAX_BATCH_PORT_IDS];
  int32_t status;
} SwSecStatsList;

/* The union takes 16 bytes for either family, which keeps prefixLen at offset 25 and the record at
   29 bytes; v6 tells which member is meant. */
typedef struct SWSEC_PACKED SwSecUserVmi {
  uint16_t vlanId;
  uint8_t macAddr[6];
  uint8_t v6;
  union SWSEC_PACKED {
    uint32_t ipv4Addr;
    uint32_t ipv6Addr[4];
  } ip;
  uint32_t prefixLen;
} SwSecUserVmi;

/* Tells which member of SwSecDelVmiEntry's data applies. Numbering starts at 1, so a zeroed entry
   names no deletion at all. */
typedef enum SwSecDeleteType { SWSEC_DEL_ALL = 1, SWSEC_DEL_VMI = 2, SWSEC_DEL_SNOOPTYPE = 3 } SwSecDeleteType;
/* Each method has its own bit, so they stay distinguishable when held in the one snoopType word. */
#define SWSEC_DHCP_SNOOPING 1
#define SWSEC_ARP_SNOOPING 2
#define SWSEC_ND_SNOOPING 4
#define SWSEC_DHCPV6_SNOOPING 8
typedef struct SWSEC_PACKED SwSecDelVmiEntry {
  SwSecPortId swPortId;
  int32_t delType;
  union SWSEC_PACKED {
    uint32_t snoopType;
    SwSecUserVmi vmi;
    /* Holds the union at 32 bytes although the largest real member, vmi, needs only 29; without it
       the whole entry would shrink from 148 bytes to 145. */
    uint8_t room[32];
  } data;
} SwSecDelVmiEntry;

/* Always sized for 1024 entries, 29700 bytes in all; numEntries says how many from the start
   count. */
typedef struct SWSEC_PACKED SwSecSetSpoofguard {
  uint32_t numEntries;
  SwSecUserVmi vmi[SWSEC_MAX_SPOOFGUARD_ENTRIES];
} SwSecSetSpoofguard;

typedef struct SWSEC_PACKED SwSecVmiEntry {
  uint16_t index;
  uint16_t vlanId;
  char macAddr[100], ipv4Addr[100], discoveryMethod[100], expiryTs[100];
  char dhcpClientAddr[100], dhcpClientIdLen[100], dhcpServerIp[100], dhcpLeaseTime[100];
} SwSecVmiEntry;
typedef struct SWSEC_PACKED SwSecV6VmiEntry {
  uint16_t index;
  uint16_t vlanId;
  char macAddr[100], ipv6Addr[100], discoveryMethod[100], expiryTs[100];
  char intIaid[100], serverAddr[100], valLifetime[100], prefLifetime[100];
  uint16_t duidLen;
  uint8_t duid[100];
} SwSecV6VmiEntry;
/* One count serves both arrays and nothing in the record says which family it covers, so the
   reader must go by whether SwSecListVmi or SwSecListV6Vmi filled it. The count lies behind both
   full arrays, at offset 335916. */
typedef struct SWSEC_PACKED SwSecVmiList {
  SwSecVmiEntry vmiEntry[PORT_DB_V4_SIZE_MAX];
  SwSecV6VmiEntry v6VmiEntry[PORT_DB_V6_SIZE_MAX];
  uint32_t numVmi;
  int32_t status;
} SwSecVmiList;

/* Apart from the three version bytes and the status, even the limits and counts are text in fixed
   fields, so they must be parsed before any arithmetic. */
typedef struct SWSEC_PACKED SwSecConfig {
  uint8_t version, highestSupVersion, lowestSupVersion;
  char featuresEnabled[SWSEC_FEATURE_DESC_MAX];
  char rateLimit[SWSEC_FEATURE_DESC_MAX];
  char delExpiry[100], portDbSize[100], numVmiEntries[100], maxArpVmi[100], numArpSnoopingVmi[100];
  char numExpiredArpVmi[100], maxDhcpSnoopingVmi[100], numDhcpSnoopingVmi[100], maxPendingDhcpReqs[100];
  char numPendingDhcpReqs[100], numStaticVmi[100], totalClientIdLen[100], arpSnoopedAgeout[100];
  char portDbV6Size[100], maxNdVmi[100], numNdVmi[100], numExpiredNdVmi[100], maxDhcpv6Vmi[100];
  char numDhcpv6Vmi[100], maxDhcpv6Reqs[100], numDhcpv6Reqs[100], totalReqLen[100], totalDuidLen[100];
  char ndSnoopedAgeout[100];
  int32_t status;
} SwSecConfig;

typedef struct SWSEC_PACKED StrWhiteListEntry {
  char vlanId[100], macAddr[100], ipAddr[100];
} StrWhiteListEntry;
typedef StrWhiteListEntry StrIgnoreListEntry;
/* Two independent lists, each with its own count directly behind its 1024 slots of 300 bytes; the
   second list therefore starts at offset 307204 however few entries the first has. */
typedef struct SWSEC_PACKED SwSecWhiteList {
  StrWhiteListEntry whiteListEntry[WHITELIST_SIZE_MAX];
  uint32_t numWhiteListEntry;
  StrWhiteListEntry portWhiteListEntry[WHITELIST_SIZE_MAX];
  uint32_t numPortWhiteListEntry;
  int32_t status;
} SwSecWhiteList;
typedef struct SWSEC_PACKED SwSecIgnoreList {
  StrIgnoreListEntry portIgnoreListEntry[IGNORELIST_SIZE_MAX];
  uint32_t numPortIgnoreListEntry;
  int32_t status;
} SwSecIgnoreList;
typedef struct SWSEC_PACKED SwSecMacEntry {
  char macAddr[MAC_STR_SIZE];
} SwSecMacEntry;
typedef struct SWSEC_PACKED SwSecFilteredBpduMacs {
  SwSecMacEntry macEntry[SWSEC_MAX_BPDU_MACS];
  uint8_t numMacEntry;
  int32_t status;
} SwSecFilteredBpduMacs;

/* As large as its biggest member, the white list at 614412 bytes, so it is better placed on the
   heap than on a small thread stack. Only the member that matches the command holds meaning. */
typedef union SwSecParam {
  SwSecConfig config;
  SwSecStats stats;
  SwSecWhiteList whiteList;
  SwSecIgnoreList ignoreList;
  SwSecVmiList vmiList;
  SwSecFilteredBpduMacs filteredMacs;
  SwSecDelVmiEntry delVmiEntry;
  SwSecSetSpoofguard sgList;
} SwSecParam;

typedef enum SwSecCmd {
  GET_CONFIG = 0,
  GET_STATS = 1,
  GET_WHITELIST = 2,
  GET_IGNORELIST = 3,
  GET_DISC_IP = 4,
  GET_DISC_IPV6 = 5,
  GET_FILTERED_BPDU_MACS = 6,
  REMOVE_DISC_IP = 7,
} SwSecCmd;

/* The statistics exporter's entry. */
typedef struct SWSEC_PACKED GNSPortStatistics {
  /* Order and widths are the reverse of SwSecPortId: the port comes first with 48 bytes and the
     switch second with 64. Ids must be copied field by field with their lengths checked, never as
     one block. */
  char zvpId[48];
  char marrowId[64];
  uint32_t status;
  SwSecStats swSecStats;
} GNSPortStatistics;

/* The single callbacks below need this called first and SwSecMgmtIntfCleanup after the last of
   them; SwSecExecuteCmd does both for itself. */
HXK_ReturnStatus SwSecMgmtIntfInit(void);
HXK_ReturnStatus SwSecMgmtIntfCleanup(void);

/* One callback each, on the open handle. */
HXK_ReturnStatus SwSecListVmi(const SwSecPortId *port, SwSecVmiList *out);
HXK_ReturnStatus SwSecGetConfig(const SwSecPortId *port, SwSecConfig *out);
HXK_ReturnStatus SwSecDelVmi(const SwSecDelVmiEntry *entry, uint32_t *status);
HXK_ReturnStatus SwSecGetStatsBatch(const SwSecPortIdList *ports, SwSecStatsList *out);
HXK_ReturnStatus SwSecGetWhiteList(const SwSecPortId *port, SwSecWhiteList *out);
HXK_ReturnStatus SwSecGetIgnoreList(const SwSecPortId *port, SwSecIgnoreList *out);
HXK_ReturnStatus SwSecGetFilteredBpduMacs(const SwSecPortId *port, SwSecFilteredBpduMacs *out);
HXK_ReturnStatus SwSecListV6Vmi(const SwSecPortId *port, SwSecVmiList *out);
HXK_ReturnStatus SwSecDeleteExpiry(const uint8_t *flag, uint32_t *status);

/* Opens the handle, runs one command for one port, closes it. */
HXK_ReturnStatus SwSecExecuteCmd(SwSecCmd cmd, const char *alias, const char *portId, SwSecParam *param);
/* The counters of `count` ports, in batches of 16. */
HXK_ReturnStatus GetSwSecExportStats(GNSPortStatistics *entries, uint32_t count, const char **errorText);
/* Four adjacent flags of the same type: the compiler cannot notice two of them swapped, so callers
   must keep the order. */
HXK_ReturnStatus SwSecConfigureDiscovery(const char *alias, const char *portId, bool first, bool second, bool third,
                                         bool fourth, uint32_t value);
HXK_ReturnStatus SwSecConfigurePortSpoofguard(const char *alias, const char *portId, const SwSecParam *param);
HXK_ReturnStatus SwSecDelExpiry(bool flag);

#ifdef __cplusplus
}
#endif

#endif
