/* The router's character device "ozn_gnr" as user space sees it: its
 * names, the sizes every command shares, and the records the commands
 * built so far answer with. The 24-byte argument record is the one the
 * overlay's device takes too. Packed, little-endian; IPv4 addresses in
 * network order; texts NUL-padded in fixed slots. */
#ifndef OZN_GNRB_H
#define OZN_GNRB_H

#include <stdint.h>

#include "ozn_ioctl_data.h"

#define GNR_DEVICE_NAME "ozn_gnr"
#define GNR_DEVICE_UPGRADE_NAME "ozn_gnr_ugrade"

#define GNR_NAME_LEN 64u
/* Only this much of a request is read; a longer one is cut. */
#define GNR_REQUEST_LEN 616u
/* An error text fits 87 characters and its NUL. */
#define GNR_ERROR_TEXT_LEN 88u
/* The largest response a command produces: 30,000 IPv6 route records of
 * 776 bytes. A larger response buffer is refused. */
#define GNR_RESPONSE_MAX (30000u * 776u)
#define GNR_CMD_MAX 144u

/* Instance records (commands 0 and 1), 131 bytes:
 *  0 name | 64 id | 68 type | 72 LIFs | 74 routes (at most 65535)
 *  | 76 held packets | 80 controller | 84 control-plane address | 88 state
 *  | 89 unique next hops | 91 zero | 93 CP active | 94 edge active
 *  | 95..102 enableFLE, enableFrag, enableIcmpPMTU, enableIcmpEcho,
 *    enableBcastIcmpEcho, enableIcmpRateLimit, defaultTtl, defaultDhcpTtl
 *  | 103 zero | 105 dpLogLevel | 106 garpSupport | 107 ECMP method
 *  | 108 maxArpEntries | 112 maxArpHoldPkts | 116 maxFLEntries
 *  | 120 creation MAC | 126 enableDynResPool | 127 resource-pool tag
 *  | 129 has a multicast domain | 130 querier matches */
#pragma pack(push, 1)
typedef struct GnrInstanceRecord {
  char name[64];
  uint32_t id;
  uint32_t type;
  uint16_t lifs;
  uint16_t routes;
  uint32_t heldPkts;
  uint32_t controllerIp;
  uint32_t cpIp;
  uint8_t state;
  uint16_t uniqueNextHops;
  uint16_t zero91;
  uint8_t cpActive;
  uint8_t edgeActive;
  uint8_t enableFLE;
  uint8_t enableFrag;
  uint8_t enableIcmpPMTU;
  uint8_t enableIcmpEcho;
  uint8_t enableBcastIcmpEcho;
  uint8_t enableIcmpRateLimit;
  uint8_t defaultTtl;
  uint8_t defaultDhcpTtl;
  uint16_t zero103;
  uint8_t dpLogLevel;
  uint8_t garpSupport;
  uint8_t ecmpMethod;
  uint32_t maxArpEntries;
  uint32_t maxArpHoldPkts;
  uint32_t maxFLEntries;
  uint8_t mac[6];
  uint8_t enableDynResPool;
  uint16_t resPoolTag;
  uint8_t hasMcastDomain;
  uint8_t querierMatches;
} GnrInstanceRecord;
#pragma pack(pop)

/* Request offsets of the instance commands (2 to 4). */
#define GNR_REQ_INSTANCE_NAME 0u
#define GNR_REQ_INSTANCE_ID 64u
#define GNR_REQ_TUNABLE_NAME 68u
#define GNR_REQ_TUNABLE_VALUE 132u
#define GNR_REQ_CREATION_MAC 140u /* "aa:bb:cc:dd:ee:ff" */
#define GNR_REQ_INSTANCE_TYPE 160u
/* Command 8: the instance's control-plane address, network order. */
#define GNR_REQ_CP_ADDR 136u

/* Request offsets of the connection commands (15, 16) and the pMAC
 * commands (73, 74). */
#define GNR_REQ_CONN_SWITCH_ID 64u /* "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" */
#define GNR_CONN_SWITCH_ID_LEN 64u
#define GNR_REQ_CONN_PORT_ID 128u
#define GNR_CONN_PORT_ID_LEN 16u
#define GNR_REQ_CONN_VMAC 144u /* "aa:bb:cc:dd:ee:ff", optional */
#define GNR_CONN_VMAC_LEN 18u
#define GNR_REQ_CONN_TEAM_POLICY 162u /* "srcMac", "srcPort", "srcIp", "lacpV2" or empty */
#define GNR_CONN_TEAM_POLICY_LEN 32u
#define GNR_REQ_CONN_UPLINKS 194u /* comma-separated, at most 32 */
#define GNR_CONN_UPLINKS_LEN 422u
#define GNR_REQ_PMAC_LABEL 64u
#define GNR_REQ_PMAC 68u

/* Request offsets of the LIF commands (18 to 32); the LIF name is at
 * GNR_REQ_LIF_NAME and commands 18 and 19 name the switch at
 * GNR_REQ_CONN_SWITCH_ID. */
#define GNR_REQ_LIF_ADDR 320u
#define GNR_REQ_LIF_MASK 324u
#define GNR_REQ_LIF_DI_ADDR 328u /* or the overlay multicast address */
#define GNR_REQ_LIF_MAC 332u     /* a link LIF's own MAC */
#define GNR_REQ_LIF_TYPE 352u    /* 1 VLAN, 2 overlay */
#define GNR_REQ_LIF_ID 356u      /* VLAN id or VNI */
#define GNR_REQ_LIF_FLAGS 360u
#define GNR_LIF_FLAG_LINK 0x8000u

/* Command 32: relay servers at GNR_REQ_RELAY_SERVERS + 20 i, each a
 * 16-byte address and a u32 family (1 IPv4, 3 IPv6). */
#define GNR_REQ_RELAY_COUNT 364u
#define GNR_REQ_RELAY_SERVERS 368u
#define GNR_RELAY_MAX 8u

/* Command 79, the generic flush. */
#define GNR_REQ_FLUSH_INSTANCE 64u /* all ones: every instance */
#define GNR_REQ_FLUSH_COMPLETE 68u
#define GNR_REQ_FLUSH_KIND 69u /* 1 routes, 2 LIFs, 4 neighbour entries */
#define GNR_REQ_FLUSH_OPTION 70u
#define GNR_REQ_FLUSH_LIF 71u
#define GNR_REQ_FLUSH_ADDR 136u
#define GNR_STATS_CP 0u

/* Request offsets of the neighbour commands (37 to 40, 116); the LIF name
 * is at GNR_REQ_LIF_NAME (empty in 39 and 40: every LIF). */
#define GNR_REQ_ARP_ADDR 64u
#define GNR_REQ_ARP_MAC 332u /* "aa:bb:cc:dd:ee:ff" */
#define GNR_ARP_MAC_LEN 18u
#define GNR_REQ_ARP_PROXY 596u
#define GNR_REQ_ARP_MAC_FILTER 64u  /* command 39 without a LIF */
#define GNR_REQ_ARP_ADDR_FILTER 72u /* command 39 without a LIF */

/* Request offsets of the IPv6 neighbour commands (111, 112, 115; 115 and
 * 116 name the LIF at GNR_REQ_LIF_NAME); the proxy flag is GNR_REQ_ARP_PROXY. */
#define GNR_REQ_ND_LIF 64u
#define GNR_REQ_ND_ADDR 128u
#define GNR_REQ_ND_MAC 144u /* "aa:bb:cc:dd:ee:ff" */
#define GNR_REQ_ND_MAC_FILTER 64u
#define GNR_REQ_ND_ADDR_FILTER 76u

/* Request offsets of the IPv6 LIF address commands (107, 108). */
#define GNR_REQ_LIF6_ADDR 64u
#define GNR_REQ_LIF6_NAME 84u
#define GNR_REQ_LIF6_PREFIX_LEN 148u /* one byte */

/* Request offsets of the IPv6 route commands (109, 110; 113, 114). */
#define GNR_REQ_ROUTE6_DEST 68u
#define GNR_REQ_ROUTE6_PREFIX_LEN 84u /* one byte */
#define GNR_REQ_ROUTE6_GATEWAY 101u   /* all zero: an interface route */
#define GNR_REQ_ROUTE6_LIF 117u
#define GNR_REQ_ROUTES6_PREFIX 64u
#define GNR_REQ_ROUTES6_PREFIX_LEN 80u /* u32; 0 lists the whole table */

/* Request offsets of the policy commands (118 to 121, 139 to 144). */
#define GNR_REQ_POLICY_PREFIX 64u
#define GNR_REQ_POLICY_MASK 68u /* command 118: a prefix length, 0 for all */
#define GNR_REQ_POLICY_ACTION 212u
#define GNR_REQ_POLICY_TABLE_ID 220u
#define GNR_REQ_POLICY_TABLE_NAME 224u
#define GNR_REQ_LIF_NAME 192u
#define GNR_REQ_PT_REF_COUNT 288u
#define GNR_REQ_PT_REFS 292u
#define GNR_PT_REF_MAX 20u

/* Request offsets of the route commands (33 to 36). */
#define GNR_REQ_ROUTE_DEST 64u
#define GNR_REQ_ROUTE_MASK 68u   /* command 35: a prefix length, 0 for all;
                                    command 36: a mask, 0 for a host */
#define GNR_REQ_ROUTE_SOURCE 72u /* command 36: picks one of several next hops */
#define GNR_REQ_ROUTE_GATEWAY 76u
#define GNR_REQ_ROUTE_FLAGS 80u
#define GNR_REQ_ROUTE_LIF 84u /* "Null" for a blackhole */
/* LIF policy routes (commands 136 to 138) take the route offsets above and: */
#define GNR_REQ_POLICY_LIF 148u  /* the LIF whose policy routes are meant */
#define GNR_REQ_POLICY_KIND 216u /* must be GNR_POLICY_KIND_LIF */
#define GNR_POLICY_KIND_LIF 4u
/* Commands 137 and 138: no next-hop LIF named means a blackhole. */
#define GNR_ROUTE_WANT_BLACKHOLE 0x200000u
#define GNR_ROUTE_HOPS 8u

/* Route records (commands 35 and 36), 668 bytes: a 28-byte head, then 8
 * next hops 80 bytes apart, each led by 4 zero bytes:
 *  0 prefix | 4 mask (all ones for a host) | 8 flags | 12 references
 *  | 16 the value 1 | 17 next hops filled | 18 zero | 20 lookups
 *  | 28 + 80 i: zero | 32 + 80 i gateway | 36 + 80 i LIF name ("Null" for
 *    a blackhole) | 100 + 80 i seconds since the next hop came */
#pragma pack(push, 1)
typedef struct GnrRouteHopRecord {
  uint32_t zero;
  uint32_t gateway;
  char lif[64];
  uint64_t age;
} GnrRouteHopRecord;

typedef struct GnrRouteRecord {
  uint32_t prefix;
  uint32_t mask;
  uint32_t flags;
  uint32_t refCount;
  uint8_t one;
  uint8_t hopCount;
  uint16_t zero;
  uint64_t lookups;
  GnrRouteHopRecord hop[GNR_ROUTE_HOPS];
} GnrRouteRecord;
#pragma pack(pop)

/* IPv6 route records (command 113), 776 bytes: a 40-byte head, then eight
 * 92-byte next-hop slots {u32 zero, gateway, LIF name ("Null" for a
 * blackhole), seconds since the slot was filled}; the last slot's gateway
 * field starts at byte 688. */
#pragma pack(push, 1)
typedef struct GnrRoute6HopRecord {
  uint32_t zero;
  uint8_t gateway[16];
  char lif[64];
  uint64_t age;
} GnrRoute6HopRecord;

typedef struct GnrRoute6Record {
  uint8_t prefix[16];
  uint32_t prefixLen;
  uint32_t flags;
  uint32_t refCount;
  uint8_t one;
  uint8_t hopCount;
  uint16_t zero;
  uint64_t lookups;
  GnrRoute6HopRecord hop[GNR_ROUTE_HOPS];
} GnrRoute6Record;
#pragma pack(pop)

/* Policy records (command 118), 28 bytes. */
#pragma pack(push, 1)
typedef struct GnrPolicyEntryRecord {
  uint32_t prefix;
  uint32_t mask; /* all ones for a host entry */
  uint32_t flags;
  uint32_t refCount;
  uint32_t action; /* 1 allow, 2 deny, 3 passthrough */
  uint64_t lookups;
} GnrPolicyEntryRecord;

/* Policy-table records (command 139), 72 bytes. */
typedef struct GnrPolicyTableEntryRecord {
  uint32_t id;
  char name[64];
  uint32_t refCount;
} GnrPolicyTableEntryRecord;

/* A LIF's policy-table references (command 142), 386 bytes; each
 * reference {u32 table id, 6-byte next-hop MAC, 2 zero bytes, u32 kind}. */
typedef struct GnrLifPtRefRecord {
  char lifName[64];
  uint16_t count;
  uint8_t refs[20][16];
} GnrLifPtRefRecord;
/* LIF records (commands 20 and 21), 572 bytes. */
typedef struct GnrLifRelayServer {
  uint8_t addr[16]; /* an IPv4 address in its first 4 bytes */
  uint32_t family;  /* 1 IPv4, 3 IPv6 */
} GnrLifRelayServer;
typedef struct GnrLifIpv6Record {
  uint8_t addr[16];
  uint32_t prefixLen;
  uint8_t dadState;
  uint8_t zero[3];
} GnrLifIpv6Record;
typedef struct GnrLifRecord {
  char name[64];
  char switchName[64]; /* empty without a connection */
  uint32_t addr;
  uint32_t prefixLen;
  uint32_t diOrMcastAddr;
  uint8_t mac[6];
  uint32_t type;
  uint32_t lifId;
  uint32_t flags;
  uint8_t state;
  uint8_t designated;
  uint8_t mcastRouting;
  uint8_t localVm;
  uint32_t relayServers;
  GnrLifRelayServer relay[8];
  GnrLifIpv6Record ipv6[10];
  uint32_t ipv6Count;
  uint8_t dadMode;
  uint8_t raMode;
} GnrLifRecord;
#pragma pack(pop)

/* LIF statistics (command 22): the 668-byte statistics record of type
 * GNR_STATS_LIF, counter i at 4 + 8 i. */
#define GNR_STATS_LEN 668u
/* Command 86: the current sync state and four traced generations, newest
 * first, each {u64 time, five u32 words, 32 u64 counters}. */
#define GNR_SYNC_STATE_LEN 1420u
/* Command 87: the new sync-state word after the instance name. */
#define GNR_REQ_SYNC_STATE 64u
#define GNR_STATS_LIF 1u

#ifdef __cplusplus
static_assert(sizeof(GnrLifRecord) == 572, "LIF record");
static_assert(sizeof(GnrInstanceRecord) == 131, "instance record");
static_assert(sizeof(GnrRouteHopRecord) == 80 && sizeof(GnrRouteRecord) == 668, "route record");
static_assert(sizeof(GnrRoute6HopRecord) == 92 && sizeof(GnrRoute6Record) == 776, "IPv6 route record");
static_assert(sizeof(GnrPolicyEntryRecord) == 28 && sizeof(GnrPolicyTableEntryRecord) == 72 &&
                  sizeof(GnrLifPtRefRecord) == 386,
              "policy records");
#endif

#endif
