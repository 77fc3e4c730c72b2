/* libgnrb: the router and bridge module through its device
 * "/dsfs/devices/char/hxkdriver/ozn_gnr". No state: every call opens the
 * device, issues one command (two for the IPv6 route list) and closes it.
 * Results are 0, or -1 with errno: EINVAL for a missing argument (nothing is
 * sent), ENOMEM, EBADMSG for a reply shorter than its records, else the
 * open's or the module's. What a Get allocates goes back through its
 * Release; on failure nothing stays allocated and the result is null.
 * Results in a caller's buffer keep the module's layout; the buffer is
 * cleared first, so what the module did not write reads zero.
 * Records are packed, host byte order; names are NUL-terminated. */
#ifndef GNRBMGMT_GNRHXK_H
#define GNRBMGMT_GNRHXK_H

#include <stdint.h>

#include "gnrhxk/gnrhxk_access.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GNRHXK_DEVICE_PATH "/dsfs/devices/char/hxkdriver/ozn_gnr"
#define GNRHXK_REQUEST_LEN 616u
#define GNRHXK_NAME_LEN 64u
#define GNRHXK_FAILURE_TEXT_LEN 88u
#define GNRHXK_STATS_SLOTS 83u

#pragma pack(push, 1)

/* A router instance, 131 bytes. State: bit 0 active, 1 deleting, 5 deleted,
 * 2, 3, 4 soft flush of routes, interfaces, the instance. */
typedef struct GnrhxkInstance {
  char name[64];
  uint32_t routerId;
  uint32_t mode; /* 2: locally managed */
  uint16_t numLifs;
  uint16_t numRoutes;
  uint32_t heldPkts;
  uint32_t attr80;
  uint32_t cpIp;
  uint8_t state;
  uint16_t uniqueNextHops;
  uint8_t reserved91[2];
  uint8_t attr93;
  uint8_t edgeActive;
  uint8_t attrs95[13];
  uint32_t attr108;
  uint32_t attr112;
  uint32_t attr116;
  uint32_t pmacHigh;
  uint16_t pmacLow;
  uint8_t attr126;
  uint16_t resPoolTag;
  uint8_t mcastRouting;
  uint8_t mcastQuerierConsistent;
} GnrhxkInstance;

/* Kind 0 instance control plane, 1 LIF, 3 designated instance. */
typedef struct GnrhxkStats {
  uint32_t kind;
  uint64_t slot[GNRHXK_STATS_SLOTS];
} GnrhxkStats;

typedef struct GnrhxkCPSyncEntry {
  uint64_t attr0;
  uint32_t attr8;
  uint32_t hostGen;
  uint32_t gen;
  uint32_t numExpected;
  uint32_t numReceived;
  uint64_t counter[32];
} GnrhxkCPSyncEntry;

typedef struct GnrhxkCPSyncState {
  GnrhxkCPSyncEntry entry[5];
} GnrhxkCPSyncState;

typedef struct GnrhxkRelayServer {
  uint8_t addr[16]; /* IPv4 in the first 4 bytes */
  uint32_t type;    /* 1 IPv4, 3 IPv6 */
} GnrhxkRelayServer;

typedef struct GnrhxkLifIpv6 {
  uint8_t addr[16];
  uint32_t prefixLen;
  uint8_t attr;
  uint8_t reserved[3];
} GnrhxkLifIpv6;

/* A logical interface, 572 bytes. */
typedef struct GnrhxkLif {
  char name[64];
  char switchName[64];
  uint32_t ip;
  uint32_t prefixLen;
  uint32_t segmentId;
  uint32_t macHigh;
  uint16_t macLow;
  uint32_t type; /* 1 VLAN, 2 overlay */
  uint32_t attr150;
  uint32_t flags; /* bit 19: multicast routing */
  uint8_t state;
  uint8_t attr159;
  uint8_t mcastUp;
  uint8_t localVm;
  uint32_t numRelayServers;
  GnrhxkRelayServer relay[8];
  GnrhxkLifIpv6 ipv6[10];
  uint32_t numIpv6;
  uint8_t dadMode;
  uint8_t raMode;
} GnrhxkLif;

typedef struct GnrhxkNextHop {
  uint8_t reserved[4];
  uint32_t gateway;
  char lif[64];
  uint64_t hits;
} GnrhxkNextHop;

/* An IPv4 route (also a LIF policy), 668 bytes. Flags: bit 0 up, 1 gateway,
 * 2 interface, 3 host, 4 connected, 5 reject, 12 blackhole. */
typedef struct GnrhxkRoute {
  uint32_t dest;
  uint32_t mask;
  uint32_t flags;
  uint32_t refCount;
  uint8_t attr16;
  uint8_t numNextHops;
  uint8_t reserved[2];
  uint64_t upTime;
  GnrhxkNextHop nextHop[8];
} GnrhxkRoute;

typedef struct GnrhxkPolicy {
  uint32_t word[5];
  uint64_t value;
} GnrhxkPolicy;

typedef struct GnrhxkPolicyTable {
  uint32_t id;
  char name[64];
  uint32_t attr68;
} GnrhxkPolicyTable;

typedef struct GnrhxkLifPtRefEntry {
  uint64_t tableId;
  uint64_t nextHopMac;
} GnrhxkLifPtRefEntry;

/* A LIF's policy-table references, 386 bytes. */
typedef struct GnrhxkLifPtRef {
  char lif[64];
  uint16_t count;
  GnrhxkLifPtRefEntry entry[20];
} GnrhxkLifPtRef;

typedef struct GnrhxkBridgeInstance {
  uint64_t refCount;
  uint32_t numNetworks;
  char name[64];
  uint32_t id;
  uint32_t haAdminState;
  char portset[128];
  char switchName[81];
  uint32_t numUplinks;
  uint8_t reserved[8];
  uint32_t ageingTime;
  uint32_t holdTime;
  uint64_t fdbCounter[10];
} GnrhxkBridgeInstance;

typedef struct GnrhxkBridgeNetwork {
  uint64_t refCount;
  uint32_t type;
  uint16_t vlan;
  uint32_t vxlan;
  uint16_t attr18;
  uint32_t ageingTime;
  uint32_t holdTime;
  uint8_t frpFilter;
  uint64_t counter[12];
  uint8_t reserved[8];
} GnrhxkBridgeNetwork;

typedef struct GnrhxkBridgePort {
  uint64_t refCount;
  uint32_t portId;
  uint16_t vlan;
  uint32_t numIOChains;
  uint64_t counter[16];
} GnrhxkBridgePort;

typedef struct GnrhxkFdbEntry {
  uint32_t macHigh;
  uint16_t macLow;
  uint16_t vlan;
  uint8_t vxlan[3]; /* low byte first */
  uint8_t flags;    /* bit 3 remote, bit 1 static */
  uint32_t age;
  uint32_t port;
} GnrhxkFdbEntry;

typedef struct GnrhxkStateTrace {
  uint64_t time;
  uint32_t state;
} GnrhxkStateTrace;

typedef struct GnrhxkBridgeCluster {
  char name[64];
  uint8_t reserved[8];
  uint32_t bfdState;
  GnrhxkStateTrace bfdTrace[8];
  uint16_t numNodes;
  uint16_t numEndpoints;
  uint16_t numBfdSessions;
  uint8_t enabled;
  uint32_t probeTime;
} GnrhxkBridgeCluster;

typedef struct GnrhxkClusterNode {
  char name[64];
  uint32_t haMacHigh;
  uint16_t haMacLow;
  uint8_t isLocal;
} GnrhxkClusterNode;

typedef struct GnrhxkBridgeEndpoint {
  uint8_t reserved[64];
  char name[64];
  uint16_t vlan;
  uint8_t haEnabled;
  uint32_t haState;
  uint32_t haAdminState;
  GnrhxkStateTrace haTrace[8];
} GnrhxkBridgeEndpoint;

typedef struct GnrhxkBfdSession {
  uint16_t vlan;
  uint32_t localMacHigh;
  uint16_t localMacLow;
  uint32_t remoteMacHigh;
  uint16_t remoteMacLow;
  uint32_t state; /* / 64: the state */
  uint8_t inHash;
  uint32_t minRxInterval;
  uint64_t pktsIn;
  uint64_t pktsOut;
} GnrhxkBfdSession;

typedef struct GnrhxkMRoutingLocalRcvr {
  char lif[64];
  uint32_t attr64;
  uint32_t attr68;
  uint64_t expiresIn;
  uint64_t createdAgo;
} GnrhxkMRoutingLocalRcvr;

typedef struct GnrhxkMRoutingDomain {
  char router[64];
  uint32_t routerId;
  uint64_t attr68;
  uint32_t replicationStart;
  uint32_t replicationMask;
  uint32_t querierVni;
  uint32_t routerPort;
  uint16_t queryInterval;
  uint16_t robustness;
  uint16_t queryResponseInterval;
  uint8_t enabled;
} GnrhxkMRoutingDomain;

typedef struct GnrhxkMcastGroup {
  uint32_t value[3];
} GnrhxkMcastGroup;

#pragma pack(pop)

/* Remote receivers: count × 39-byte VTEP entries, the overlay's VTEP table. */
typedef GnrhxkList GnrhxkVtepTable;

#define GNRHXK_VTEP_ENTRY_LEN 39u
#define GNRHXK_BE_STATS_LEN 146u
#define GNRHXK_BE_STATUS_LEN 229u
#define GNRHXK_BE_RECORD_LEN 235u
#define GNRHXK_CONNECTIONS_LEN 131072u
#define GNRHXK_BFD_CONNECTIONS_LEN 131072u
#define GNRHXK_PMAC_LIST_LEN 131072u
#define GNRHXK_TRANSPORT_NODE_TEXT_LEN 2048u
#define GNRHXK_LOCALE_ID_LEN 16u
#define GNRHXK_FL_TABLE_LEN 426080u
#define GNRHXK_NEIGHBOURS_LEN 3145728u
#define GNRHXK_ROUTE6_RECORD_LEN 776u

/* Device access. */
int GNRHXKIoctl(int command, GnrIoctlData *arg);
void GNRHXKGetUuidOrName(const char *text, char *dest);

/* Instances, control plane, log levels, connections and statistics. */
int GNRHXK_GetInstances(GnrhxkList **result);
int GNRHXK_GetInstance(const char *name, GnrhxkInstance **result);
void GNRHXK_ReleaseInstance(GnrhxkInstance *record);
void GNRHXK_ReleaseInstances(GnrhxkList *list);
int GNRHXK_SetGnrInstance(const char *name, uint32_t routerId, const char *pmac, uint32_t placement);
int GNRHXK_DelGnrInstance(const char *name);
int GNRHXK_SetGnrInstanceTunables(const char *name, const char *tunable, uint32_t value);
int GNRHXK_GetGnrInstanceCPStats(const char *name, GnrhxkStats **result);
int GNRHXK_ResetGnrInstanceCPStats(const char *name);
int GNRHXK_CPActivate(uint32_t activate);
int GNRHXK_SetCPIp(const char *name, uint32_t ip);
int GNRHXK_GetLogLevel(uint32_t *level);
int GNRHXK_SetLogLevel(uint32_t level);
int GNRHXK_GetExtendedLogLevel(uint32_t *level);
int GNRHXK_SetExtendedLogLevel(uint32_t level);
int GNRHXK_GetStatsLevel(uint32_t *level);
int GNRHXK_SetStatsLevel(uint32_t level);
int GNRHXK_PlumbGnrConnection(const char *switchName, const char *portId, uint32_t connectionId, const char *mac,
                              const char *teaming, const char *uplinks);
int GNRHXK_UnPlumbGnrConnection(const char *switchName);
int GNRHXK_GetConnections(void *buffer /* GNRHXK_CONNECTIONS_LEN */);
int GNRHXK_GetLifStats(const char *name, const char *lif, GnrhxkStats **result);
int GNRHXK_ResetLifStats(const char *name, const char *lif);
int GNRHXK_PreUnload(void);
int GNRHXK_GetGnrDiStats(GnrhxkStats **result);
int GNRHXK_ResetGnrDiStats(void);
/* Freed with free(). */
int GNRHXK_GetGnrInstanceCPSyncState(const char *name, GnrhxkCPSyncState **result);
int GNRHXK_SetGnrInstanceCPSyncState(const char *name, uint32_t state);
void GNRHXK_ReleaseStats(GnrhxkStats *record);

/* Logical interfaces. */
int GNRHXK_GetLifs(const char *router, GnrhxkList **result);
int GNRHXK_GetBridgeLifs(const char *router, GnrhxkList **result);
int GNRHXK_GetLif(const char *router, const char *lif, GnrhxkLif **result);
int GNRHXK_GetBridgeLif(const char *router, const char *lif, GnrhxkLif **result);
void GNRHXK_ReleaseLif(GnrhxkLif *record);
void GNRHXK_ReleaseLifs(GnrhxkList *list);
int GNRHXK_SetLif(const char *lif, const char *switchName, uint32_t ip, uint32_t mask, uint32_t type,
                  uint32_t segmentId, uint32_t diOrMcastIp, uint32_t flags, const char *router, const uint8_t *mac);
int GNRHXK_DelLif(const char *lif, const char *switchName, const char *router);
int GNRHXK_SetLifDIIp(const char *router, const char *lif, uint32_t ip);
int GNRHXK_SetLifIp(const char *router, const char *lif, uint32_t ip, uint32_t mask);
int GNRHXK_DelLifIp(const char *router, const char *lif, uint32_t ip, uint32_t mask);
int GNRHXK_SetLifVxlanCP(const char *router, const char *lif);
int GNRHXK_DelLifVxlanCP(const char *router, const char *lif);
int GNRHXK_EnableLif(const char *router, const char *lif);
int GNRHXK_DisableLif(const char *router, const char *lif);
int GNRHXK_SetLifVxlanMulticastIp(const char *router, const char *lif, uint32_t ip);
/* Comma-separated IPv4 or IPv6 servers, at most 8; the commas are replaced
 * by NULs. Null switches the relay off. */
int GNRHXK_ConfigureLifDhcpRelay(const char *router, const char *lif, char *servers);
int GNRHXK_SetLifMcastRouting(const char *router, const char *lif, uint8_t enable);
int GNRHXK_SetMcastRouting(const char *router, uint32_t first, uint32_t second, uint16_t third, uint8_t fourth);
int GNRHXK_SetLifIpv6(const char *router, const char *lif, uint64_t addrHigh, uint64_t addrLow, uint8_t prefixLen);
int GNRHXK_DelLifIpv6(const char *router, const char *lif, uint64_t addrHigh, uint64_t addrLow, uint8_t prefixLen);

/* Routes; `failure` (optional) is GNRHXK_FAILURE_TEXT_LEN bytes. */
int GNRHXK_SetRoute(uint32_t dest, uint32_t mask, uint32_t gateway, const char *lif, const char *router,
                    uint32_t flags, char *failure);
int GNRHXK_DelRoute(uint32_t dest, uint32_t mask, uint32_t gateway, const char *lif, const char *router,
                    char *failure);
int GNRHXK_GetRoutes(const char *router, GnrhxkList **result);
int GNRHXK_GetResolveRoute(const char *router, uint32_t dest, uint32_t mask, uint32_t source, GnrhxkRoute **result);
void GNRHXK_ReleaseRoute(GnrhxkRoute *record);
void GNRHXK_ReleaseRoutes(GnrhxkList *list);
int GNRHXK_SetRoutev6(uint64_t destHigh, uint64_t destLow, uint8_t prefixLen, uint64_t gwHigh, uint64_t gwLow,
                      const char *lif, const char *router);
int GNRHXK_DelRoutev6(uint64_t destHigh, uint64_t destLow, uint8_t prefixLen, uint64_t gwHigh, uint64_t gwLow,
                      const char *lif, const char *router);
/* *buffer: count × GNRHXK_ROUTE6_RECORD_LEN bytes, freed with free(). */
int GNRHXK_GetRoutesv6(const char *router, void **buffer, uint32_t *count);

/* Policies, policy tables and a LIF's references. */
int GNRHXK_SetLifPolicy(uint32_t kind, const char *table, uint32_t dest, uint32_t mask, uint32_t gateway,
                        const char *lif, const char *router, uint32_t tableId, char *failure);
int GNRHXK_DelLifPolicy(uint32_t kind, const char *table, uint32_t dest, uint32_t mask, uint32_t gateway,
                        const char *lif, const char *router, uint32_t tableId, char *failure);
int GNRHXK_GetLifPolicies(const char *router, uint32_t kind, const char *table, GnrhxkList **result);
int GNRHXK_SetPolicy(uint32_t tableId, uint32_t first, uint32_t second, uint32_t third, char *failure);
int GNRHXK_DelPolicy(uint32_t tableId, uint32_t first, uint32_t second, char *failure);
int GNRHXK_GetPolicy(uint32_t tableId, GnrhxkList **result);
int GNRHXK_GetPolicyCount(uint32_t tableId, uint32_t *count);
void GNRHXK_ReleaseAllPolicy(GnrhxkList *list);
int GNRHXK_SetPolicyTable(uint32_t tableId, const char *name, char *failure);
int GNRHXK_DelPolicyTable(uint32_t tableId, char *failure);
int GNRHXK_GetPolicyTable(GnrhxkList **result);
void GNRHXK_ReleaseAllPolicyTable(GnrhxkList *list);
int GNRHXK_GetLifPtRef(const char *router, const char *lif, GnrhxkLifPtRef **result);
int GNRHXK_SetLifPtRef(const char *router, const char *lif, uint16_t count, const GnrhxkLifPtRefEntry *entries,
                       char *failure);
int GNRHXK_DelLifPtRef(const char *router, const char *lif, char *failure);
void GNRHXK_ReleaseLifPtRef(GnrhxkLifPtRef *record);

/* Neighbours and flushes; neighbour buffers are GNRHXK_NEIGHBOURS_LEN. */
int GNRHXK_SetArp(uint32_t ip, const char *mac, const char *lif, const char *router);
int GNRHXK_DelArp(uint32_t ip, const char *lif, const char *router);
int GNRHXK_SetProxyArp(uint32_t ip, const char *lif, const char *router);
int GNRHXK_DelProxyArp(uint32_t ip, const char *lif, const char *router);
int GNRHXK_GetArps(const char *router, const char *lif, void *buffer);
int GNRHXK_GetProxyArps(const char *router, const char *lif, void *buffer);
int GNRHXK_ClearArp(const char *router, const char *lif);
int GNRHXK_SetArpv6(uint64_t addrHigh, uint64_t addrLow, const char *mac, const char *lif, const char *router);
int GNRHXK_DelArpv6(uint64_t addrHigh, uint64_t addrLow, const char *lif, const char *router);
int GNRHXK_SetProxyArpv6(uint64_t addrHigh, uint64_t addrLow, const char *lif, const char *router);
int GNRHXK_DelProxyArpv6(uint64_t addrHigh, uint64_t addrLow, const char *lif, const char *router);
int GNRHXK_GetArpsv6(const char *router, const char *lif, void *buffer);
int GNRHXK_ClearArpv6(const char *router, const char *lif);
int GNRHXK_GenericFlush(uint32_t routerId, uint8_t kind, uint8_t option, uint8_t complete, const char *lif,
                        uint32_t ip);

/* The bridge commands a process may hand to a sender of its own instead of
 * the device: the endpoint, replication-mode, cluster, cluster-node, HA
 * profile, BFD port connection and local transport node Sets and the two
 * flushes. With a sender set, such a call passes its 616-byte request
 * (output length 0) to it and returns 0 when the sender returned 0 or more,
 * else -1 with the sender's errno; without one it goes to the device.
 * GNRHXK_SendRequest calls the sender directly: -1 with ENOTCONN while
 * none is set. The sender may run on any thread; it is set once, before the
 * first call. */
typedef GnrIoctlData GNRDev_IOCData;
typedef int (*GNRHXK_SendMsgFn)(int command, GNRDev_IOCData *request);
void GNRHXK_SetSendMsgHook(GNRHXK_SendMsgFn send);
int GNRHXK_SendRequest(int command, GNRDev_IOCData *request);
/* The module's configuration status (bit 0: its baseline configuration is
 * done), always read on the device itself, never through the sender. */
int GNRHXK_GetBridgeConfigStatus(uint32_t *status);

/* Bridges. */
int GNRHXK_BridgeAdd(const char *bridge, uint32_t id);
int GNRHXK_BridgeDel(const char *bridge, uint32_t id);
int GNRHXK_BridgeEnable(const char *bridge, uint8_t setHaState);
int GNRHXK_BridgeDisable(const char *bridge, uint8_t setHaState);
int GNRHXK_BridgeSetHAAdminState(const char *bridge, uint32_t state);
/* command: 67 ageing time, 68 entry hold time, 69 FRP filter, 70 uplink filter. */
int GNRHXK_BridgeSetConfig(const char *bridge, int command, uint32_t value);
int GNRHXK_SetBridgeRepMode(const char *bridge, uint32_t mode);
int GNRHXK_SetBridgeLif(const char *lif, const char *switchName, uint32_t networkType, uint32_t segmentId,
                        uint32_t mcastIp, const char *bridge, int add);
int GNRHXK_GetBridgeInstances(GnrhxkList **result);
int GNRHXK_GetBridgeInstance(const char *bridge, GnrhxkBridgeInstance **result);
int GNRHXK_GetBridgeNetworks(const char *name, const char *bridge, GnrhxkList **result);
int GNRHXK_GetBridgePorts(const char *name, const char *bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList **result);
int GNRHXK_GetBridgeFdbEntries(const char *bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList **result);
int GNRHXK_BridgeSetFdbEntry(const char *bridge, const char *mac, uint16_t vlan, uint32_t vxlan, uint32_t port,
                             uint8_t flags);
int GNRHXK_BridgeClearFdbTable(const char *bridge, uint16_t vlan, uint32_t vxlan);
int GNRHXK_GetBeStats(const char *lif, void *buffer /* GNRHXK_BE_STATS_LEN */);
int GNRHXK_GetBeStatus(const char *lif, void *buffer /* GNRHXK_BE_STATUS_LEN */);
int GNRHXK_GetBeAll(void *buffer, uint32_t size, uint32_t *count);
int GNRHXK_AddBridgeEndpoint(const char *logicalSwitch, const char *switchName, const char *endpoint,
                             uint32_t networkType, uint32_t segmentId, const char *logicalSwitch2, uint16_t vlan,
                             uint8_t flag, const char *cluster, uint8_t haEnable);
int GNRHXK_DelBridgeEndpoint(const char *logicalSwitch, const char *endpoint);
int GNRHXK_FlushBridgeEndpoint(uint8_t phase);
void GNRHXK_ReleaseBridgeInstance(GnrhxkBridgeInstance *record);
void GNRHXK_ReleaseBridgeInstances(GnrhxkList *list);
void GNRHXK_ReleaseBridgeNetworks(GnrhxkList *list);
void GNRHXK_ReleaseBridgePorts(GnrhxkList *list);
void GNRHXK_ReleaseBridgeFdbEntries(GnrhxkList *list);
void GNRHXK_ReleaseBridgeNetwork(GnrhxkBridgeNetwork *record);

/* The list builders behind the bridge and cluster Gets: they fill a
 * zero-filled holder the caller allocated. */
int GNRHXKGetBridgeInstances(GnrhxkList *holder);
int GNRHXKGetBridgeNetworks(const char *name, const char *bridge, GnrhxkList *holder);
int GNRHXKGetBridgePorts(const char *name, const char *bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList *holder);
int GNRHXKGetBridgeFdbEntries(const char *bridge, uint16_t vlan, uint32_t vxlan, GnrhxkList *holder);
int GNRHXKGetBridgeClusters(const char *cluster, GnrhxkList *holder);
int GNRHXKGetBridgeClusterNodes(const char *cluster, GnrhxkList *holder);
int GNRHXKGetBridgeEndpoints(const char *cluster, GnrhxkList *holder);
int GNRHXKGetBridgeBFDSessions(const char *cluster, GnrhxkList *holder);

/* Clusters, BFD and the local transport node; a null cluster means all. */
int GNRHXK_BridgeClusterSet(const char *cluster, uint8_t add);
int GNRHXK_GetBridgeClusters(const char *cluster, GnrhxkList **result);
int GNRHXK_BridgeClusterNodeSet(const char *cluster, const char *node, const uint8_t *haMac, uint8_t add);
int GNRHXK_GetBridgeClusterNodes(const char *cluster, GnrhxkList **result);
int GNRHXK_GetBridgeEndpoints(const char *cluster, GnrhxkList **result);
int GNRHXK_GetBridgeBFDSessions(const char *cluster, GnrhxkList **result);
int GNRHXK_FlushBridgeCluster(const char *cluster, uint8_t start);
int GNRHXK_SetBridgeClusterDebug(const char *cluster, uint8_t enable);
int GNRHXK_BridgeClusterBfdHAProfileSet(const char *cluster, uint8_t byteValue, uint32_t first, uint32_t second);
int GNRHXK_BridgeLocalTransportNodeSet(const char *transportNode, const char *switchName, const char *portId,
                                       uint32_t cpIp, const uint32_t *vtepLabels /* 16 */, uint8_t set);
int GNRHXK_BridgeGetLocalTransportNode(char *buffer /* GNRHXK_TRANSPORT_NODE_TEXT_LEN */, uint32_t verbose);
int GNRHXK_PlumbBFDPortConnection(const char *switchName, const char *portId, const uint8_t *mac);
int GNRHXK_UnPlumbBFDPortConnection(const char *switchName);
int GNRHXK_GetBFDPortConnections(void *buffer /* GNRHXK_BFD_CONNECTIONS_LEN */);
void GNRHXK_ReleaseBridgeClusters(GnrhxkList *list);
void GNRHXK_ReleaseBridgeClusterNodes(GnrhxkList *list);
void GNRHXK_ReleaseBridgeEndpoints(GnrhxkList *list);
void GNRHXK_ReleaseBridgeBFDSessions(GnrhxkList *list);

/* Multicast routing, PMAC, locale, fast-lookup table and full sync. */
int GNRHXK_AddMRoutingLocalRcvrs(const char *router, uint32_t group, const char *lif);
int GNRHXK_DelMRoutingLocalRcvrs(const char *router, uint32_t group, const char *lif);
int GNRHXK_GetMRoutingLocalRcvrs(const char *router, uint32_t group, GnrhxkList **result);
void GNRHXK_ReleaseMRoutingLocalRcvrs(GnrhxkList *list);
int GNRHXK_AddMRoutingRemoteRcvrs(const char *router, uint32_t group, uint32_t vtepIp, const uint8_t *vtepMac,
                                  uint32_t segmentId, uint32_t vtepLabel);
int GNRHXK_DelMRoutingRemoteRcvrs(const char *router, uint32_t group, uint32_t vtepIp);
int GNRHXK_GetMRoutingRemoteRcvrs(const char *router, uint32_t group, GnrhxkVtepTable **result);
void GNRHXK_ReleaseVTEPTable(GnrhxkVtepTable *table);
int GNRHXK_GetMRoutingDomain(const char *router, GnrhxkMRoutingDomain **result);
void GNRHXK_ReleaseMRoutingDomainData(GnrhxkMRoutingDomain *record);
int GNRHXK_GetMRoutingAllMcastGroups(const char *router, GnrhxkList **result);
void GNRHXK_ReleaseMRoutingMcastGroups(GnrhxkList *list);
int GNRHXK_GetMRoutingReplicationIP(const char *router, uint32_t group, uint32_t *ip);
int GNRHXK_GetPmac(void *buffer /* GNRHXK_PMAC_LIST_LEN */);
int GNRHXK_AddPmac(uint32_t vtepLabel, const uint8_t *mac);
int GNRHXK_DelPmac(const uint8_t *mac);
int GNRHXK_GetLocaleId(void *buffer /* GNRHXK_LOCALE_ID_LEN */);
int GNRHXK_DumpFLTable(uint16_t tableId, void *buffer /* GNRHXK_FL_TABLE_LEN */);
int GNRHXK_PerformFullSyncSave(uint32_t *result);
int GNRHXK_GetFullSyncSaveStatus(uint32_t *status);

#ifdef __cplusplus
}

static_assert(sizeof(GnrhxkInstance) == 131);
static_assert(sizeof(GnrhxkStats) == 668);
static_assert(sizeof(GnrhxkCPSyncState) == 1420);
static_assert(sizeof(GnrhxkLif) == 572);
static_assert(sizeof(GnrhxkRoute) == 668);
static_assert(sizeof(GnrhxkPolicy) == 28);
static_assert(sizeof(GnrhxkPolicyTable) == 72);
static_assert(sizeof(GnrhxkLifPtRef) == 386);
static_assert(sizeof(GnrhxkBridgeInstance) == 393);
static_assert(sizeof(GnrhxkBridgeNetwork) == 133);
static_assert(sizeof(GnrhxkBridgePort) == 146);
static_assert(sizeof(GnrhxkFdbEntry) == 20);
static_assert(sizeof(GnrhxkBridgeCluster) == 183);
static_assert(sizeof(GnrhxkClusterNode) == 71);
static_assert(sizeof(GnrhxkBridgeEndpoint) == 235);
static_assert(sizeof(GnrhxkBfdSession) == 39);
static_assert(sizeof(GnrhxkMRoutingLocalRcvr) == 88);
static_assert(sizeof(GnrhxkMRoutingDomain) == 99);
static_assert(sizeof(GnrhxkMcastGroup) == 12);
#endif

#endif
