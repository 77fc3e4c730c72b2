// The router module's module-wide state and the services its sources offer
// one another. Map:
//   gnr_main      start-up, teardown, packet attributes, the flow cache's
//                 statistics callbacks
//   gnr_services  module-wide state, heap, locks, log lines, random, helper
//   gnr_timer     one-shot timers in expiry order, ticked once a second on
//                 static timer queue 3
//   gnr_instance  router instances: hash, list, create, destroy, full-sync
//                 sweep, tunables
//   gnr_route     the IPv4 route tables: entries, lookup, flushes;
//                 gnr_route_update the add and delete rules
//   gnr_nexthop   next hops shared by gateway and the ECMP choice
//   gnr_policy    policy tables of prefixes and their actions;
//                 gnr_lif_policy a LIF's table references and policy routes
//   gnr_lif       LIF records: life, removal, enable; gnr_lif_add adds
//                 and addresses; gnr_lif_hash the LIF-by-network hash;
//                 gnr_lif_attach the designated instance and overlay
//                 settings
//   gnr_arp       a LIF's neighbour tables; gnr_arp_timer their timers;
//                 gnr_proxy_arp its proxy-ARP table
//   gnr_conn      switch connections: the router's port on each switch;
//                 gnr_conn_frp the port's multicast receive filter;
//                 gnr_pmac the host's pMAC list; gnr_dispatch_queue the
//                 packet queues a dispatcher serves; gnr_dispatch its two
//                 worlds; gnr_conn_ops its control operations
//   gnr_radix     prefix trees
//   gnr_chardev   the device "ozn_gnr" and its commands (gnr_dev.h)
//   gnr_slots     start and stop of the areas not built yet, and what the
//                 instances ask of them
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gnr_radix.h"
#include "hxk/hxk.h"
#include "hxk/pkt.h"
#include "ozn_core.h"
#include "ozn_gnrb.h"
#include "ozn_hash_common.h"
#include "ozn_heap.h"
#include "ozn_list.h"

// ---- lock ranks: taken in increasing rank ----
constexpr hxk_LockRank kRankGnsClient = 12261;
constexpr hxk_LockRank kRankConfig = 12262;
constexpr hxk_LockRank kRankList = 12264;
constexpr hxk_LockRank kRankConnection = 12265;
constexpr hxk_LockRank kRankPolicyHash = 12266;
constexpr hxk_LockRank kRankVniLifHash = 12267;
constexpr hxk_LockRank kRankInstance = 12268;
constexpr hxk_LockRank kRankPolicyTable = 12269;
constexpr hxk_LockRank kRankPortModeLists = 12270;
constexpr hxk_LockRank kRankLifArp = 12271;
constexpr hxk_LockRank kRankArpEntry = 12272;
constexpr hxk_LockRank kRankLifRa = 12273;  // a LIF's advertisement schedule
constexpr hxk_LockRank kRankLifRef = 12274;
constexpr hxk_LockRank kRankDispatch = 12275;
constexpr hxk_LockRank kRankDIDisp = 12276;
constexpr hxk_LockRank kRankTimer = 12277;
constexpr hxk_LockRank kRankLifUpdate = 12278;
constexpr hxk_LockRank kRankRadix = 12279;

// The core's static timer queue every router timer runs on.
constexpr hxk_uint32 kTimerQueue = 3;

// A lock handle: a read-write lock made through the core or a plain
// spinlock; all ones when none.
using GnrLock = ozn_Spinlock;
constexpr GnrLock kNoLock = OZN_INVALID_LOCK;
inline hxk_Spinlock L(GnrLock l) { return reinterpret_cast<hxk_Spinlock>(l); }
inline void GnrReadLock(GnrLock l) { hxk_SpinlockReadLock(L(l)); }
inline void GnrReadUnlock(GnrLock l) { hxk_SpinlockReadUnlock(L(l)); }
inline void GnrWriteLock(GnrLock l) { hxk_SpinlockWriteLock(L(l)); }
inline void GnrWriteUnlock(GnrLock l) { hxk_SpinlockWriteUnlock(L(l)); }
inline void GnrSpLock(GnrLock l) { hxk_SpinlockLock(L(l)); }
inline void GnrSpUnlock(GnrLock l) { hxk_SpinlockUnlock(L(l)); }

// ---- module-wide state (gnr_services) ----
extern hxk_ModuleID gnrModuleID;
extern hxk_HeapID gnrHeapID;
extern hxk_LogHandle gnrLogHandle;
extern hxk_LockDomainID gnrLockDomain;
extern hxk_Helper gnrHelper;
extern GnrLock gnrConfigLock;
extern GnrLock gnrLifUpdateLock;
extern uint8_t gnrLifUpdate;
extern uint8_t gnrExtendedLog;
// Switch connections being deleted; unload waits for them.
extern uint32_t gnrConnBeingDeleted;
struct GnrGlobalCfg {
  // 0 until start-up has finished; the channel sets it as packets read it.
  std::atomic<uint64_t> l3ForwardingMode;
  uint32_t secondMode;
};
extern GnrGlobalCfg gnrglobalCfg;
extern uint64_t gnrMonotonicCounterFrequency;

// ---- log lines ----
void GnrLogLine(int level, HXK_ReturnStatus st, bool withCode, const char* func, int line, const char* fmt, ...)
    HXK_PRINTF(6, 7);
#define GNR_LOG(level, fmt, ...) GnrLogLine((level), HXK_OK, false, __func__, __LINE__, fmt, ##__VA_ARGS__)
// A failure line whose tag carries the status's error code.
#define GNR_LOGST(level, st, fmt, ...) GnrLogLine((level), (st), true, __func__, __LINE__, fmt, ##__VA_ARGS__)

// ---- module services ----
void* GnrAllocRA(uint32_t size, const void* ra);
void* GnrAlignRA(uint32_t size, const void* ra);
#define GNR_Alloc(size) GnrAllocRA(static_cast<uint32_t>(size), __builtin_return_address(0))
#define GNR_Align(size) GnrAlignRA(static_cast<uint32_t>(size), __builtin_return_address(0))
void GNR_Free(void* p);
HXK_ReturnStatus GnrCreateSPLock(hxk_LockRank rank, const char* a, const char* b, GnrLock* out);
HXK_ReturnStatus GnrDestroySPLock(GnrLock* lock);
HXK_ReturnStatus GnrCreateLock(hxk_LockRank rank, const char* a, const char* b, GnrLock* out);
HXK_ReturnStatus GnrCreateRWLock(const char* name, hxk_LockRank rank, GnrLock* out);
HXK_ReturnStatus GnrDestroyLock(GnrLock* lock);
HXK_ReturnStatus GnrDestroyRWLock(GnrLock* lock);
uint32_t GnrGetRandom();
void GnrSeedRandom(uint32_t seed);
HXK_ReturnStatus GnrHelperPostTask(void (*fn)(void*), void* arg);
// Whole seconds of the monotonic clock.
uint64_t GnrNowSec();
// The leading one bits of a network-order mask, and back.
uint32_t GnrMaskToLen(uint32_t maskNet);
uint32_t GnrLenToMask(uint32_t len);
// Marks the configuration changed and wakes the device's pollers.
void GnrSetLifUpdate();

// ---- timers (gnr_timer) ----
using GnrTimerFn = void (*)(uint64_t, uint64_t, uint64_t);
struct GnrTimerEntry;
HXK_ReturnStatus GnrTimerListInit();
void GnrTimerListDestroy();
// Null when memory runs out.
GnrTimerEntry* GnrTimerCreate(GnrTimerFn fn, uint64_t seconds, uint64_t a1, uint64_t a2, uint64_t a3);
HXK_ReturnStatus GnrTimerRemove(GnrTimerEntry* e);
HXK_ReturnStatus GnrTimerRefresh(GnrTimerEntry* e, uint64_t seconds);

struct GnrLif;
struct GnrConnection;

// The 32 control-plane counters of an instance and of its sync state, by
// index; the router tool's labels where it shows them.
enum GnrCpCounter : uint32_t {
  kCpLinkUp = 0,          // "Num Link UP RX"
  kCpLinkDown = 1,        // "Num Link DOWN RX"
  kCpEdgeUp = 2,          // "Num Edge Link UP RX"
  kCpEdgeDown = 3,        // "Num Edge Link DOWN RX"
  kCpRouteAdd = 4,        // "Num Route ADD RX"
  kCpRouteAddErr = 5,     // "Err Route ADD"
  kCpRouteDel = 6,        // "Num Route DEL RX"
  kCpRouteDelErr = 7,     // "Err Route DEL"
  kCpNhAddErr = 8,        // "Err Route Nexthop Add"
  kCpNhDelErr = 9,        // "Err Route Nexthop Del"
  kCpRouteNotFound = 10,  // not printed
  kCpRouteDup = 11,       // "DUP Route RX"
  kCpRouteEom = 12,       // "Num Route EOM RX"
  kCpLifAdd = 13,         // "Num Lif ADD RX"
  kCpLifAddErr = 14,      // "Err Lif ADD"
  kCpLifDel = 15,         // "Num Lif DEL RX"
  kCpLifDelErr = 16,      // not printed
  kCpLifGenericErr = 17,  // "Err Lif Generic"
  kCpLifDup = 18,         // "DUP Lif RX"
  kCpLifEom = 19,         // "Num Lif EOM"
  kCpLifIpAdd = 20,       // "Num Lif IP ADD RX"
  kCpLifIpDel = 21,       // "Num LIF IP DEL RX"
  kCpLifDiUpdate = 22,    // "Num Lif DI Update RX"
  kCpLifStatus = 23,      // "Num Lif Status Change RX"
  kCpFlushLif = 24,       // "Num Flush LIF RX"
  kCpFlushRoute = 25,     // "Num Flush Route RX"
  kCpGenNumber = 26,
  kCpQuery = 27,
  kCpJoinSent = 28,
  kCpInstanceReport = 29,
  kCpMcastUpdate = 30,    // "Num Mcast Update RX"
  kCpMcastErr = 31,       // "Err Mcast Update"
  kCpCounters = 32
};
// The counters whose non-zero value marks a generation as failed.
constexpr GnrCpCounter kCpFailureCounters[] = {kCpRouteAddErr, kCpRouteDelErr, kCpNhAddErr, kCpNhDelErr,
                                               kCpRouteNotFound, kCpLifAddErr, kCpLifDelErr, kCpLifGenericErr};

// ---- router instances (gnr_instance) ----
constexpr uint32_t kMaxInstances = 1000;
constexpr uint32_t kInstTypeCp = 1, kInstTypeLocal = 2;
constexpr uint32_t kInstCreated = 0x1, kInstRouteSoftFlush = 0x4, kInstLifSoftFlush = 0x8, kInstStale = 0x10;

struct GnrTunables {
  uint8_t enableFLE, enableFrag, enableIcmpPMTU, enableIcmpEcho, enableBcastIcmpEcho, enableIcmpRateLimit;
  uint8_t defaultTtl, dpLogLevel, garpSupport, ecmpMethod;
  uint32_t maxArpEntries, maxFLEntries, maxArpHoldPkts;
  uint8_t defaultDhcpTtl, enableDynResPool;
  uint8_t setAtCreate;  // 1 at create, not a tunable
};

// The control-plane sync state the agent's generation numbers drive; the
// trace keeps the last four generations in the same layout.
constexpr uint32_t kSyncFresh = 1, kSyncGenSkipped = 0x2, kSyncFailures = 0x4, kSyncTlvMismatch = 0x8;
constexpr uint32_t kSyncTraceEntries = 4;
struct GnrSyncState {
  uint32_t state;    // kSyncFresh at create and after a soft flush; else flags
  uint32_t lastGen;  // the last completed generation
  uint32_t gen;      // announced by the last Gen Number UPDATE
  uint32_t expectedTlvs;
  uint32_t receivedTlvs;
  uint64_t counter[32];
  uint64_t time;  // trace entries only: seconds since boot
  uint32_t traceIndex;
  GnrTimerEntry* timer;
};
struct GnrSyncTrace {
  GnrSyncState entry[kSyncTraceEntries];
};
static_assert(sizeof(GnrSyncState) == 304 && sizeof(GnrSyncTrace) == 1216);

struct GnrDadConfig {
  uint8_t mode;
  uint32_t wt, mr;  // host order
};

struct GnrInstance {
  uint32_t id;
  uint32_t type;
  uint32_t reserved;
  GnrLock lock;
  std::atomic<uint64_t> lifCount;
  ozn_ListLink lifList;
  radix_node_head* routeTable;
  radix_node_head* routeTable6;  // made by the first IPv6 route (gnr_ipv6_route)
  uint32_t routeCount6;
  uint32_t flags;
  uint8_t cpActive, edgeActive, fibQueryPending;
  std::atomic<uint64_t> arpEntryCount;
  std::atomic<uint64_t> heldPkts;
  std::atomic<uint64_t> arpTimerRace;  // timers cancelled while firing
  GnrTunables tun;
  uint32_t controllerIp;
  uint32_t cpAddr;  // this host's control-plane address for the instance, network order
  uint64_t createdAt;
  ozn_ListLink listLink;
  ozn_HashLink hashLink;
  char name[GNR_NAME_LEN];
  uint8_t creationMac[6];
  GnrSyncState* sync;
  GnrSyncTrace* trace;
  uint16_t resPoolTag;
  GnrLif* mcastBackplaneLif;     // the querier LIF
  ozn_ListLink activeVmLifs;     // GnrLif::mcastVmLink
  struct OZN_MRoutingDomain* mcastDomain;
  GnrDadConfig* dad;
  uint32_t policyLifCount;
  uint8_t routeTableCreated;
  // Route table (gnr_route, gnr_nexthop).
  uint32_t routeCount;
  std::atomic<uint32_t> routeGen;  // bumped by every change; retires cached lookups
  ozn_ListLink nhList;             // gateway next hops, appended at the tail
  uint16_t nhCount;
  ozn_ListLink nhList6;
  uint64_t cpCounter[kCpCounters];
};

struct GnrRealizationState {
  uint8_t instanceLimit, lifLimit, instanceFreedAfterLimit, lifFreedAfterLimit;
};
extern GnrRealizationState gnrConfigRealizationGlobalState;
extern GnrLock gnrListLock;
extern std::atomic<uint64_t> gnrInstanceCount;

HXK_ReturnStatus GNRInstanceInit();
HXK_ReturnStatus GnrInstanceCleanUp();
// name: 64 bytes; the DAD words in network order; mac may be null.
HXK_ReturnStatus GNRCreateInstance(const char* name, uint32_t id, uint8_t dadMode, uint32_t dadWtNet,
                                   uint32_t dadMrNet, const uint8_t* mac, uint32_t type, bool cpActive);
// Entered and left with gnrListLock held for writing; drops it while it
// waits for the instance's LIFs and neighbours to go.
HXK_ReturnStatus GnrDestroyInstance(GnrInstance* inst);
// The caller holds gnrListLock.
GnrInstance* GNRGetInstanceById(uint32_t id);
GnrInstance* GNRGetInstanceByName(const char* name);
// The instance with its lock held for writing (and gnrListLock for
// reading), or null with "Gnr instance not found" in the error text.
GnrInstance* GnrLockInstanceForChange(uint32_t id, char* err, uint32_t* errLen);
void GnrUnlockInstanceForChange(GnrInstance* inst);
using GnrInstanceCB = bool (*)(GnrInstance* inst, void* arg);
void GnrInstanceForEach(GnrInstanceCB cb, void* arg);
void GnrInstanceForEachNonLocal(GnrInstanceCB cb, void* arg);
void GnrInstanceFlushAllStart();
HXK_ReturnStatus GnrInstanceFlushAllDone();
HXK_ReturnStatus GNRInstanceControllerIpSet(uint32_t id, uint32_t addr);
HXK_ReturnStatus GNRInstanceTunablesSet(GnrInstance* inst, const char* name, uint32_t value);
void GNRInstanceCPActivate(GnrInstance* inst, uint32_t addr);
void GNRInstanceCPDeactivate(GnrInstance* inst);
bool GNRInstanceIsCPActive(GnrInstance* inst);
uint32_t GnrGetCfgStatus();
void GnrSetCfgStatusBit(uint32_t bits);

// ---- IPv4 route tables (gnr_route) ----
extern GnrLock gnrRadixTreeUpdateLock;
struct GnrRouteKey;
// The 8-byte keyed trees of routes and policies, each change under the
// radix update lock. Find: length 32 longest match, else exact; never an
// end node.
HXK_ReturnStatus GnrRadixInsert(const GnrRouteKey* key, uint32_t len, radix_node_head* table, radix_node nodes[2]);
HXK_ReturnStatus GnrRadixRemove(const GnrRouteKey* key, uint32_t len, radix_node_head* table);
radix_node* GnrRadixFind(uint32_t addrNet, uint32_t len, radix_node_head* table);
HXK_ReturnStatus GnrRadixHeadCreate(radix_node_head** head);
void GnrRadixHeadDestroy(radix_node_head** head);
HXK_ReturnStatus GnrRouteGlobalInit();
// After the instances and the policy tables, whose trees need it.
void GnrRouteGlobalCleanup();
HXK_ReturnStatus GnrRouteInit(GnrInstance* inst);
void GnrRouteCleanup(GnrInstance* inst);
void GnrRouteRemoveAll(GnrInstance* inst);

// Counts an event on the instance's control-plane counter and on the same
// counter of its current generation.
inline void GnrCountCp(GnrInstance* inst, GnrCpCounter c) {
  inst->cpCounter[c]++;
  inst->sync->counter[c]++;
}

// ---- IPv4 routes (gnr_route) and next hops (gnr_nexthop) ----
constexpr uint32_t kRtUp = 0x1, kRtGateway = 0x2, kRtInterface = 0x4, kRtHost = 0x8, kRtConnected = 0x10,
                   kRtReject = 0x20, kRtEcmp = 0x40, kRtCp = 0x100, kRtCp2 = 0x400, kRtStatic = 0x800,
                   kRtBlackhole = 0x1000, kRtDeleted = 0x80000000u;
constexpr uint32_t kSlotSoftFlush = 0x200;
constexpr uint32_t kEcmpSlots = 8;
constexpr uint32_t kRouteOpAdd = 0, kRouteOpDelete = 1;
constexpr uint32_t kNhGateway = 0x1;

struct GnrArpEntry;
struct GnrNextHop {
  GnrLif* lif;
  GnrArpEntry* arp;
  std::atomic<uint64_t> refCount;
  ozn_ListLink instLink;
  uint32_t flags;
  struct {
    uint8_t len, family;
    uint16_t zero;
    uint32_t addr;  // network order
  } address;
};

struct GnrRouteSlot {
  GnrNextHop* nh;
  uint64_t added;  // seconds
  uint32_t flags;
};
// {8, 0, 0, 0, address}: the radix tree's key and mask records.
struct GnrRouteKey {
  uint8_t len;
  uint8_t zero[3];
  uint32_t addr;  // network order
};
struct GnrRouteEntry {
  radix_node nodes[2];
  std::atomic<uint64_t> refCount;
  uint32_t flags;
  uint8_t prefixLen;
  uint8_t nhByte;  // high four bits: slots in use
  std::atomic<uint64_t> lookups;
  GnrRouteSlot slot[kEcmpSlots];
  ozn_ListLink link;
  GnrRouteKey key;
};
inline uint32_t GnrRouteSlots(const GnrRouteEntry* rt) { return rt->nhByte >> 4; }
inline void GnrRouteSetSlots(GnrRouteEntry* rt, uint32_t n) {
  rt->nhByte = static_cast<uint8_t>((n << 4) | (rt->nhByte & 0xf));
}

// An error text for the caller's buffer (87 characters at most and a NUL);
// *errLen gets its length without the NUL. Either may be null.
void GnrErrText(char* err, uint32_t* errLen, const char* fmt, ...) HXK_PRINTF(3, 4);

HXK_ReturnStatus GnrUpdateRoute(uint32_t op, uint32_t flags, uint32_t addr, uint32_t mask, uint32_t gw,
                                uint32_t instId, const char* lifName, uint32_t nameLen, char* err, uint32_t* errLen);
// The instance lock is held for writing; owner: the LIF whose policy
// routes these are, or null for the instance's table.
HXK_ReturnStatus GnrUpdateRouteLocked(GnrInstance* inst, GnrLif* owner, uint32_t op, uint32_t flags, uint32_t addr,
                                      uint32_t mask, uint32_t gw, const char* lifName, uint32_t nameLen, char* err,
                                      uint32_t* errLen);
// A route as the device reads it, addresses in network order.
struct GnrRouteInfo {
  uint32_t prefix, mask;  // mask all ones for a host route
  uint32_t flags;
  uint32_t refCount;      // low half
  uint8_t hopCount;
  uint64_t lookups;
  struct {
    uint32_t gateway;
    uint64_t age;  // seconds since the slot was filled
    char lif[GNR_NAME_LEN + 1];
  } hop[kEcmpSlots];
};
// The prefixes of a table, copied under the instance lock so that the
// records can be made after it is released.
struct GnrRouteKeyList {
  uint32_t capacity, count;
  struct {
    uint32_t prefix, mask;
  } key[1];
};
// A key list with room for n prefixes (at least 1), or null.
GnrRouteKeyList* GnrRouteKeyListAlloc(uint32_t n);
// Every prefix of the table; HXK_LIMIT_EXCEEDED, never a cut list, when
// they do not all fit; HXK_NOT_FOUND without a table. The caller holds the
// instance lock.
HXK_ReturnStatus GnrGetRoutes(GnrRouteKeyList* keys, radix_node_head* table);
// The route of the address and mask (all ones: the longest match). select
// 1 keeps one gateway, the one a flow from src takes; 0 keeps them all.
// The caller holds the instance lock.
HXK_ReturnStatus GnrGetLookupRoute(uint32_t addr, uint32_t mask, uint32_t src, GnrRouteInfo* rec,
                                   radix_node_head* table, uint8_t select);
// Length 32: longest-prefix match; other lengths: that exact prefix.
GnrRouteEntry* GnrRouteLookup(uint32_t addr, uint32_t len, radix_node_head* table);
void GnrRouteUnref(GnrRouteEntry* rt);
// A zeroed entry of that prefix; null when memory runs out.
GnrRouteEntry* GnrAllocateRtByPrefix(uint32_t netNet, uint32_t len);
// Into or out of the tree under the radix lock; HXK_FAILURE when refused.
HXK_ReturnStatus GnrRouteAdd(GnrRouteEntry* rt, radix_node_head* table);
HXK_ReturnStatus GnrRouteDelete(GnrRouteEntry* rt, radix_node_head* table);
// A new generation, which retires cached lookups, and the instance's flows.
void GnrRouteChanged(GnrInstance* inst);
void GnrRouteTableFlushv4(radix_node_head* table, GnrInstance* inst);
void GnrDeleteLifAssociatedRoutesLocked(GnrInstance* inst, GnrLif* lif);
HXK_ReturnStatus GnrRouteProcessFlushInstance(GnrInstance* inst, uint8_t type);
void GnrRouteProcessSoftFlushComplete(GnrInstance* inst);

void GnrNextHopHashInit(GnrInstance* inst);
void GnrNextHopHashFree(GnrInstance* inst);
// A gateway next hop keeps the resolved neighbour it leads to, referenced
// with its LIF, replacing an older one; the forwarding path reads it under
// the egress LIF's neighbour lock, which every change takes for writing.
// Uncache runs as the next hop goes (the instance lock held for writing).
void GnrNextHopCache(GnrNextHop* nh, uint32_t addr);
void GnrNextHopUncache(GnrNextHop* nh);
HXK_ReturnStatus GnrAllocNextHopEntry(GnrInstance* inst, uint32_t gw, GnrLif* lif, GnrNextHop** out, char* err,
                                      uint32_t* errLen);
HXK_ReturnStatus GnrRouteAddNextHop(GnrInstance* inst, GnrRouteEntry* rt, uint32_t gw, uint32_t flags,
                                    const char* lifName, uint32_t nameLen, GnrRouteSlot** out, char* err,
                                    uint32_t* errLen);
GnrRouteSlot* GnrRouteLookupNextHop(GnrRouteEntry* rt, uint32_t gw, const char* lifName, uint32_t nameLen);
HXK_ReturnStatus GnrRouteDeleteNextHop(GnrInstance* inst, GnrRouteEntry* rt, GnrRouteSlot* slot);
HXK_ReturnStatus GnrRouteDeleteNextHopByIpAddr(GnrInstance* inst, GnrRouteEntry* rt, uint32_t gw,
                                               const char* lifName, uint32_t nameLen);
HXK_ReturnStatus GnrRouteDeleteAllNH(GnrRouteEntry* rt, GnrInstance* inst);
// The slot (of n, 1 to 8) a flow between the two addresses takes.
uint32_t GnrEcmpIndex(uint32_t src, uint32_t dst, uint32_t n);

// ---- policy tables (gnr_policy) ----
constexpr uint32_t kPolicyMarked = 0x1, kPolicyHost = 0x8;
constexpr uint32_t kPolicyAllow = 1, kPolicyDeny = 2, kPolicyPassthrough = 3;
constexpr uint32_t kPolicyOpAdd = 0, kPolicyOpDelete = 1;
constexpr uint32_t kPolicyDumpMax = 1000;

struct GnrPolicyTable {
  std::atomic<uint64_t> refCount;
  uint32_t id;
  radix_node_head* head;
  ozn_HashLink hashLink;
  GnrLock lock;
  char name[GNR_NAME_LEN];
  uint32_t count;
};
struct GnrPolicyEntry {
  radix_node nodes[2];
  std::atomic<uint64_t> refCount;
  uint32_t flags;
  uint8_t prefixLen;
  ozn_ListLink link;
  uint32_t action;
  std::atomic<uint64_t> lookups;
  GnrRouteKey key;
};

// The device's policy record: 32 bytes, addresses in network order.
struct __attribute__((packed)) GnrPolicyRecord {
  uint32_t prefix, mask, flags, refCount, action, zero;
  uint64_t lookups;
};
static_assert(sizeof(GnrPolicyRecord) == 32);
struct GnrPolicyDump {
  GnrPolicyRecord rec[kPolicyDumpMax];
  uint32_t count;
};
struct __attribute__((packed)) GnrPolicyTableRecord {
  uint32_t id;
  char name[GNR_NAME_LEN];
  uint32_t refCount;
};
struct GnrPolicyTableDump {
  GnrPolicyTableRecord rec[kPolicyDumpMax];
  uint32_t count;
};

HXK_ReturnStatus GNRPolicyInit();
void GnrPolicyCleanUp();
void GnrPolicyLockTableHash(uint8_t write);
void GnrPolicyUnlockTableHash(uint8_t write);
// name: 64 bytes. Null after logging a failure.
GnrPolicyTable* GnrPolicyTableCreate(uint32_t id, const char* name);
// The caller holds the hash lock (for writing to insert).
void GnrPolicyInsertTableHash(GnrPolicyTable* t);
GnrPolicyTable* GnrPolicyTableGetById(uint32_t id);
void GnrPolicyTableRef(GnrPolicyTable* t);
// The last reference unlinks and destroys the table; the caller holds the
// hash lock for writing.
void GnrPolicyTableUnref(GnrPolicyTable* t);
GnrPolicyEntry* GnrPolicyLookup(uint32_t addr, uint32_t len, GnrPolicyTable* t);
// The caller holds the table lock for writing.
HXK_ReturnStatus GnrUpdatePolicyLocked(uint32_t op, uint32_t addr, uint32_t len, uint32_t action, GnrPolicyTable* t);
HXK_ReturnStatus GnrUpdatePolicy(uint32_t op, uint32_t addr, uint32_t mask, uint32_t action, char* err,
                                 uint32_t* errLen, GnrPolicyTable* t);
// Mark and sweep of a prefix-list update; the table lock is held.
void GnrMarkDeletePolicy(GnrPolicyTable* t);
void GnrDeleteMarkedPolicy(GnrPolicyTable* t);
uint32_t GnrGetPolicyCount(GnrPolicyTable* t);
void GnrGetPolicy(GnrPolicyDump* dump, GnrPolicyTable* t);
HXK_ReturnStatus GnrGetLookupPolicy(uint32_t addr, uint32_t mask, GnrPolicyRecord* rec, GnrPolicyTable* t);
void GnrGetLookupPolicyTables(GnrPolicyTableDump* dump);
bool GnrPolicyUpdateGenNum(GnrInstance* inst, void*);

// A LIF's reference to a policy table, with the next hop's MAC.
struct GnrLifPolicyRef {
  ozn_ListLink link;
  uint32_t tableId;
  uint8_t mac[6];
  GnrPolicyTable* table;
  uint16_t kind;
  uint8_t reserved[2];
};
// The device's form of one reference: 16 bytes.
struct __attribute__((packed)) GnrPtRef {
  uint32_t tableId;
  uint8_t mac[6];
  uint8_t pad[2];
  uint32_t kind;
};
static_assert(sizeof(GnrPtRef) == 16);
HXK_ReturnStatus GnrLifPolicyTableRefUpdate(const char* lifName, uint32_t instId, uint16_t count, const GnrPtRef* refs);
// The control plane's reference groups (gnr_prefix_refs) as device-form
// references: with out null only counted. HXK_BAD_PARAM when a group runs
// past len, HXK_LIMIT_EXCEEDED past max.
HXK_ReturnStatus GnrParsePrefixListRefs(const uint8_t* buf, uint32_t len, uint32_t groups, GnrPtRef* out,
                                        uint32_t max, uint32_t* n);
// Replaces the LIF's references with those of a control-plane message.
HXK_ReturnStatus GnrLifPrefixListRefUpdate(const char* lifName, uint32_t instId, const uint8_t* buf, uint32_t len,
                                           uint32_t groups);
// Resolves every reference (HXK_NOT_FOUND, with none kept, for an unknown
// table); the caller holds the hash lock for writing.
HXK_ReturnStatus GnrLifRefPolicyTable(ozn_ListLink* list);
// Drops the list's table references under the hash lock.
void GnrLifUnrefPolicyTable(ozn_ListLink* list);
// The new list goes onto the LIF and the old one to *oldOut; the caller
// holds the instance lock.
void GnrLifPolicyTableRefSync(GnrLif* lif, ozn_ListLink* newList, ozn_ListLink* oldOut);
void GnrLifPolicyTableFreeRefList(ozn_ListLink* list);
HXK_ReturnStatus GnrUpdateLifPolicy(uint32_t op, const char* lifName, uint32_t flags, uint32_t addr, uint32_t mask,
                                    uint32_t gw, uint32_t instId, const char* nhLif, uint32_t nameLen, char* err,
                                    uint32_t* errLen);
// The LIF's policy routes (detach), and their tree (free).
void GnrLifPolicyClear(GnrLif* lif);
void gnrLifPolicyDestroy(GnrLif* lif);

// ---- neighbour tables (gnr_arp, gnr_arp_timer) and the proxy-ARP table
// (gnr_proxy_arp) ----
constexpr uint16_t kArpDeleted = 0x1, kArpStatic = 0x2, kArpValid = 0x8, kArpIncomplete = 0x20, kArpLocal = 0x40,
                   kArpDiWaiter = 0x80, kArpProxyResolve = 0x100, kArpProbe = 0x200;
// Creation flags; the last three are never kept.
constexpr uint32_t kArpInterface = 0x6, kArpFlagStatic = 0x2, kArpFlagIface = 0x4, kArpFlagStaticMark = 0x8,
                   kArpFlagLinkPeer = 0x400, kArpLinkPeer = 0x402, kArpFlagRestore = 0x2000,
                   kArpFlagResolve = 0x8000, kArpKeptFlags = 0x5fff;
// A lookup that deletes what it finds.
constexpr uint32_t kArpLookupDelete = 0x4000;
constexpr uint32_t kArpFamilyV4 = 1, kArpFamilyV6 = 3;
constexpr uint32_t kArpTimerRetry = 0x100, kArpTimerExpiry = 0x200;
constexpr uint32_t kArpRetrySec = 1, kArpExpirySec = 600, kArpMaxRetries = 3;
constexpr uint32_t kArpBuckets = 32;

struct GnrArpTable {
  ozn_ListLink* bucket;
  uint16_t nBuckets, mask;
  uint32_t staticCount, dynamicCount;
};
struct GnrArpEntry {
  ozn_ListLink link;
  hxk_PortID port;
  uint8_t mac[6];
  std::atomic<uint64_t> refCount;
  GnrLif* lif;
  uint16_t state, flags, retries;
  uint64_t resolvedAt, lastProbe;
  hxk_PktList* holdQ;
  GnrLock lock;
  GnrTimerEntry* timer;
  uint16_t requests;
  ozn_ListLink waiters;  // GnrArpProxyInfo
  uint32_t family;
  uint8_t addr[16];  // IPv4 in the first 4, network order
};
struct GnrArpProxyInfo {
  ozn_ListLink link;
  uint8_t kind;  // 1 a designated-instance request, 2 a local requester
  uint8_t mac[6];
  uint32_t nexthop, from;
  uint16_t extra;
  uint64_t context;
};
constexpr uint32_t kProxyArpStale = 0x800;
struct GnrProxyArpTable {
  ozn_ListLink* bucket;
  uint16_t nBuckets, mask;
  uint32_t count;
};
// A LIF's DHCP relay servers: 24 bytes and 20 a server.
constexpr uint32_t kDhcpRelayMaxServers = 8;
constexpr uint32_t kRelayFamiliesNone = 4, kRelayV4 = 1, kRelayBoth = 2, kRelayV6 = 3;
struct __attribute__((packed)) GnrDhcpRelayServer {
  uint8_t addr[16];
  uint32_t family;  // 1 IPv4, any other IPv6
};
struct __attribute__((packed)) GnrDhcpRelayConfig {
  uint32_t count;
  uint32_t families;
  uint8_t reserved[16];
  GnrDhcpRelayServer server[];
};
inline uint32_t GnrDhcpRelaySize(uint32_t n) {
  return static_cast<uint32_t>(sizeof(GnrDhcpRelayConfig) + n * sizeof(GnrDhcpRelayServer));
}

struct GnrProxyArpEntry {
  ozn_ListLink link;
  uint8_t addr[16];
  uint32_t family;
  uint8_t mac[6];
  uint32_t flags;
};

// ---- LIFs (gnr_lif, gnr_lif_add) and the LIF-by-network hash
// (gnr_lif_hash) ----
constexpr uint32_t kLifTypeVlan = 1, kLifTypeOverlay = 2;
constexpr uint32_t kLifLocal = 0x2, kLifEmpty = 0x4, kLifRouting = 0x8, kLifBridge = 0x10, kLifSedimented = 0x40,
                   kLifOverlayRef = 0x100, kLifOverlayCP = 0x200, kLifDetaching = 0x800, kLifDetached = 0x1000,
                   kLifStaticRef = 0x2000, kLifDhcpRelay = 0x4000, kLifLink = 0x8000, kLifMcastRouting = 0x80000,
                   kLifRefPending = 0x10000000;
// Paired with the bridge LIF of the same segment: what the router sends
// there goes through the bridge.
constexpr uint32_t kLifBridged = 0x20000;
constexpr uint8_t kLifStateEnabled = 0x1, kLifStateSoftFlush = 0x4, kLifStateProxySoftFlush = 0x10;
// The host's LIF limit: entries of the LIF-by-network hash.
constexpr uint32_t kMaxVniLifHashEntries = 10000;
// Options of a removal.
constexpr uint32_t kLifRemoveByDevice = 0x2;
// Address operations.
constexpr uint8_t kLifIpAdd = 1, kLifIpDel = 2;
enum GnrLifCounter : uint32_t {
  kLifRxUcastPkts = 3, kLifRxUcastBytes = 4, kLifTxUcastPkts = 5, kLifTxUcastBytes = 6, kLifTxPolicyPkts = 7,
  kLifTxPolicyBytes = 8, kLifIpRx = 18, kLifIpFwd = 28, kLifIpv6Rx = 47, kLifUnsolNaTx = 55, kLifIpv6Fwd = 57, kLifCounters = 83
};
// A counter packet worlds step at once: relaxed, since its readers want a
// figure, not an order among the steps.
struct GnrCounter {
  std::atomic<uint64_t> v;
  void operator++(int) { v.fetch_add(1, std::memory_order_relaxed); }
  void operator+=(uint64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
  operator uint64_t() const { return v.load(std::memory_order_relaxed); }
  void Reset() { v.store(0, std::memory_order_relaxed); }
};

struct GnrLifRaConfig;
struct BridgeNetwork;
struct GnrLif {
  uint32_t type;
  uint32_t lifId;
  uint32_t addr, mask;  // network order
  uint32_t flags;
  uint8_t state;
  uint8_t designated;
  std::atomic<uint64_t> lastRx;  // seconds; stored relaxed by the packet worlds
  uint64_t lastRef;
  uint8_t mac[6];
  std::atomic<uint64_t> refCount;
  GnrCounter counter[kLifCounters];
  GnrInstance* inst;
  ozn_ListLink instLink;
  GnrLock refLock;
  uint64_t createdAt;
  char name[GNR_NAME_LEN];
  radix_node_head* policyRoutes;  // created on the first policy route
  uint32_t policyRouteCount;
  ozn_ListLink policyRefs;        // GnrLifPolicyRef
  GnrConnection* conn;            // the switch connection the LIF is on
  uint32_t diAddr;                // VLAN LIF: the host to act for it
  uint32_t mcastAddr;             // overlay LIF: its replication address
  uint32_t urpfMode;
  uint8_t garpOwed;               // an announcement of the address is owed
  uint32_t overlayRefFails;       // overlay network references refused
  ozn_ListLink diLink;            // on the connection's designated-instance list
  GnrLock arpLock;                // both neighbour tables
  GnrArpTable arp, arp6;
  GnrLock proxyLock;
  GnrProxyArpTable proxy;
  GnrDhcpRelayConfig* dhcpRelay;  // with kLifDhcpRelay
  ozn_ListLink v6Addrs;           // GnrIpv6AddrInfo (gnr_ipv6_addr), in the order added
  uint32_t v6State;               // 0 never, 3 configured, 1 removed, 2 configured again
  GnrLifRaConfig* ra;             // its advertisements (gnr_ipv6_ra), or null
  ozn_ListLink mcastVmLink;       // on its instance's list of LIFs with local receivers
  uint8_t onMcastVmList;
  // A bridge LIF's network (gnr_bridge_lif) and, overlay, its replication mode.
  BridgeNetwork* bridgeNet;
  uint32_t repMode;
  ozn_HashLink bridgeTblLink;  // in the bridge LIF table (gnr_bridge_liftbl) while next is set
};
// The leading part of every LIF log line, while the LIF has an instance.
#define GNR_LIF_LOG(level, lif, fmt, ...)                                                                      \
  do {                                                                                                         \
    if ((lif)->inst != nullptr)                                                                                \
      GNR_LOG(level, "LIF:[I:0x%x,L:%s,LI:%u,LT:%d] " fmt, (lif)->inst->id, (lif)->name, (lif)->lifId,         \
              static_cast<int>((lif)->type), ##__VA_ARGS__);                                                    \
  } while (0)
// The three locks changes of LIFs take, outermost first: the connection
// lock, the LIF-hash lock and the instance lock, all for writing.
void GnrLifLockForChange(GnrInstance* inst);
void GnrLifUnlockForChange(GnrInstance* inst);
// The instance by id with the change locks taken, or null.
GnrInstance* GnrLifLockInstance(uint32_t instId);
GnrLif* GnrAllocLif(const char* name, uint32_t lifId, uint32_t type);
void GnrFreeLif(GnrLif* lif);
void GnrLifUnref(GnrLif* lif);
// The caller holds the instance lock.
GnrLif* GnrGetLifByName(const char* name, GnrInstance* inst);
void GnrAddLifToGnrInstance(GnrLif* lif, GnrInstance* inst);
void GnrRemoveLifFromGnrInstance(GnrLif* lif);
// desc: the switch identity text of the LIF's connection; mac 6 bytes.
HXK_ReturnStatus GnrAddLif(const char* name, uint32_t instId, const char* switchId, uint32_t addr, uint32_t mask,
                           uint32_t type, uint32_t lifId, uint32_t diAddr, uint32_t flags, uint32_t mcastAddr,
                           const uint8_t* mac, uint32_t urpfMode);
HXK_ReturnStatus GnrRemoveLif(const char* name, uint32_t instId, uint32_t options);
HXK_ReturnStatus GnrLifIpSet(const char* name, uint32_t instId, uint8_t op, uint32_t addr, uint32_t mask);
// The connection lock, the hash lock and the instance lock are held.
HXK_ReturnStatus GnrLifIpSetLocked(GnrInstance* inst, GnrLif* lif, uint8_t op, uint32_t addr, uint32_t mask);
HXK_ReturnStatus GnrLifAddConnectedRoute(GnrInstance* inst, GnrLif* lif, uint32_t addr, uint32_t mask);
// HXK_BUSY when the rest of the detach runs later.
HXK_ReturnStatus GnrLifDetach(GnrInstance* inst, GnrLif* lif);
HXK_ReturnStatus GnrLifDetachCompleteAndFree(GnrLif* lif);
HXK_ReturnStatus GnrEnableLif(GnrLif* lif, GnrInstance* inst);
HXK_ReturnStatus GnrDisableLif(GnrLif* lif, GnrInstance* inst);
HXK_ReturnStatus GnrStatusChangeLif(GnrInstance* inst, const char* name, uint8_t down);
void GnrLifCleanupMatchConnection(GnrInstance* inst, GnrConnection* conn);
// type 0 hard: every LIF goes; 1 soft: LIFs not sent again go at the end.
HXK_ReturnStatus GnrLifProcessFlushInstance(GnrInstance* inst, uint8_t type);
void GnrLifProcessSoftFlushComplete(GnrInstance* inst);
// cfg (null: relaying off) belongs to the LIF once this succeeds.
HXK_ReturnStatus GnrLifConfigDhcpRelay(const char* name, uint32_t instId, GnrDhcpRelayConfig* cfg);
bool GnrLifOnSameMARROW(GnrInstance* inst, GnrConnection* conn);
void GnrAddDiLifToList(GnrLif* lif, GnrConnection* conn);
void GnrRemoveDiLifFromList(GnrLif* lif);
// The designated-instance role and the overlay settings (gnr_lif_attach).
HXK_ReturnStatus GnrLifDesignatedIpSet(const char* name, uint32_t instId, uint32_t addr);
// The caller holds the connection lock and the instance lock.
void GnrLifRefreshDesignatedInstance(GnrInstance* inst, uint32_t cpAddr);
HXK_ReturnStatus GnrLifVxlanCPSet(const char* name, uint32_t instId, uint8_t enable);
HXK_ReturnStatus GnrLifVxlanMulticastIpSet(const char* name, uint32_t instId, uint32_t addr);
using GnrLifCB = bool (*)(GnrLif* lif, void* arg);
// The caller holds the instance lock.
void GnrLifForEach(GnrInstance* inst, GnrLifCB cb, void* arg);

// The LIF-by-network hash: at most two LIFs of this host per {LIF id, type}.
constexpr uint8_t kVniSlotFree = 0, kVniSlotBridge = 1, kVniSlotRouter = 2;
extern GnrLock gnrVniLifHashLock;
extern uint32_t numVniLifHashEntries;
// The caller holds the hash lock for writing.
HXK_ReturnStatus GnrAddLifToHash(GnrLif* lif);
HXK_ReturnStatus GnrRemoveLifFromHash(GnrLif* lif);
// The caller holds the hash lock.
bool GnrLifInHash(uint32_t lifId, uint32_t type, uint8_t kind);
// The LIF of that kind on the segment; the caller holds the hash lock.
GnrLif* GnrLifInHashOfKind(uint32_t lifId, uint32_t type, uint8_t kind);
// A router LIF with its instance locked for reading (the caller unlocks
// lif->inst->lock), or null.
GnrLif* GnrGetLifByVniAndType(uint32_t lifId, uint32_t type);
GnrLif* GnrGetLifByVniAndMac(uint32_t lifId, uint32_t type, const uint8_t mac[6]);
// The two linked router LIFs of a segment learn each other's address.
HXK_ReturnStatus GnrSetupLifLink(uint32_t lifId, uint32_t type, uint32_t mode);
HXK_ReturnStatus GnrUnsetLifLink(uint32_t lifId, uint32_t type, uint32_t addr);

// Neighbour tables: the caller holds the LIF's ARP lock for writing
// unless said otherwise. mac may be null except for a static entry.
HXK_ReturnStatus GnrArpTableInit(GnrLif* lif);
void GnrArpTableInitTable(GnrArpTable* t);
HXK_ReturnStatus GnrArpAddEntry(GnrLif* lif, uint32_t addr, const uint8_t* mac, uint32_t flags,
                                GnrArpEntry** out = nullptr);
// With kArpLookupDelete the entry found is deleted and only its existence
// told (a non-null result that must not be used).
GnrArpEntry* GnrArpLookup(GnrLif* lif, uint32_t options, uint32_t addr);
// The IPv6 table beside it, keyed by the 16 address bytes in network order.
HXK_ReturnStatus GnrNdAddEntry(GnrLif* lif, const uint8_t* addr, const uint8_t* mac, uint32_t flags,
                               GnrArpEntry** out = nullptr);
GnrArpEntry* GnrNdLookup(GnrLif* lif, uint32_t options, const uint8_t* addr);
void GnrArpDeleteEntry(GnrLif* lif, GnrArpEntry* e);
void GnrArpDeleteTableEntry(GnrLif* lif, GnrArpTable* t, GnrArpEntry* e);
void GnrArpEntryUnref(GnrArpEntry* e);
// A cache holder (a next hop) lets go of its entry: the entry's reference
// and its LIF's go, and *held becomes null.
void GnrArpEntryDropHeld(GnrArpEntry** held);
// These take the ARP lock themselves.
void GnrArpTableClear(GnrLif* lif);
// Every entry but the LIF's own addresses, of either table.
void GnrArpTableClearTable(GnrLif* lif, GnrArpTable* t);
void GnrArpTableDestroyTable(GnrLif* lif, GnrArpTable* t, uint8_t freeBuckets);
void GnrArpTableDestroy(GnrLif* lif, uint8_t freeBuckets);
bool GnrIsArpLimitExceeded(GnrLif* lif);
void GnrDecUsedArpEntries(GnrLif* lif);
HXK_ReturnStatus GnrArpUpgradeArpEntry(GnrArpEntry* e);
// Appends the LIF's IPv4 entries at buf + offset; *len: what this call
// wrote. HXK_BUF_TOO_SMALL when a line does not fit.
HXK_ReturnStatus GnrArpDumpTable(GnrLif* lif, const uint8_t* macFilter, uint32_t addrFilter, char* buf, uint32_t size,
                                 uint32_t offset, uint32_t* len);
// The same of its IPv6 entries, by their stored (scoped) keys; addrFilter
// 16 bytes, all zero for none.
HXK_ReturnStatus GnrArpDumpTablev6(GnrLif* lif, const uint8_t* macFilter, const uint8_t* addrFilter, char* buf,
                                   uint32_t size, uint32_t offset, uint32_t* len);
HXK_ReturnStatus GnrCreateArpTimer(GnrArpEntry* e, uint32_t seconds, uint32_t kind, GnrInstance* inst);
HXK_ReturnStatus GnrArpCancelTimer(GnrArpEntry* e);
void GnrArpTimeout(uint64_t entry, uint64_t kind, uint64_t inst);
// Waiters, under the entry lock (taken here).
HXK_ReturnStatus GnrArpProxyAdd(GnrArpEntry* e, uint8_t kind, uint32_t nexthop, uint32_t from, uint16_t extra,
                                const uint8_t* mac, uint64_t context);
GnrArpProxyInfo* GnrArpProxyFind(GnrArpEntry* e, uint8_t kind, uint32_t from, const uint8_t* mac);
bool GnrArpProxyDelete(GnrArpEntry* e, uint8_t kind, uint32_t from, const uint8_t* mac);
void GnrArpProxyDeleteAll(GnrArpEntry* e, uint8_t kind);
GnrArpProxyInfo* GnrArpProxyLookup(GnrArpEntry* e, uint8_t kind);
// Records of the kind; IPv6's records count alike.
uint32_t GnrArpProxyCount(GnrArpEntry* e, uint8_t kind);
// An IPv6 entry just confirmed answers the requesters the neighbour-
// discovery proxy recorded (a local neighbour only) and frees their
// records (gnr_nd_proxy). The ARP lock is held for writing.
struct GnrDispatchQueue;
void GnrNdpProxyAnswerAll(GnrArpEntry* e, GnrDispatchQueue* q);
// The same for IPv4: requesters the ARP relay recorded (gnr_arp_relay).
void GnrArpRelayAnswerAll(GnrArpEntry* e, GnrDispatchQueue* q);

// Proxy-ARP table; family 2 is IPv4, any other IPv6. The caller holds the
// proxy lock unless said otherwise.
HXK_ReturnStatus GnrProxyArpTableInit(GnrLif* lif);
void GnrProxyArpTableDestroy(GnrLif* lif);
HXK_ReturnStatus GnrProxyArpAddEntry(GnrLif* lif, uint32_t family, const uint8_t* addr, const uint8_t mac[6],
                                     GnrProxyArpEntry** out = nullptr);
void GnrProxyArpDeleteEntry(GnrLif* lif, GnrProxyArpEntry* e);
GnrProxyArpEntry* GnrProxyArpLookup(GnrLif* lif, uint32_t family, const uint8_t* addr);
// These take the proxy lock themselves.
bool GnrProxyArpExists(GnrLif* lif, uint32_t family, const uint8_t* addr);
void GnrProxyArpTableClear(GnrLif* lif);
HXK_ReturnStatus GnrProxyArpFlushTable(GnrLif* lif);
void GnrProxyArpProcessSoftFlushComplete(GnrLif* lif);
HXK_ReturnStatus GnrProxyArpDumpTable(GnrLif* lif, char* buf, uint32_t size, uint32_t offset, uint32_t* len);

// ---- switch connections (gnr_conn, gnr_conn_frp) ----
constexpr uint32_t kConnDisabled = 0x3, kConnTrunk = 0x4, kConnBeingRemoved = 0x40;
// Of the two disabled bits, the one saying the port's IOChains are absent.
constexpr uint32_t kConnNoIOChains = 0x2;
// Set while the elements are being removed: the uplink records go with them.
constexpr uint32_t kConnUninstalling = 0x20;
constexpr uint32_t kSwitchIdLen = 16;
// "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" and its NUL.
constexpr uint32_t kSwitchIdTextLen = 48;
constexpr uint32_t kPortNameLen = 48;

// The router's port on a switch as the caller describes it: the leading
// 68 bytes of the switch's port record.
struct __attribute__((packed)) GnrPortDesc {
  uint32_t reserved;
  char portName[kPortNameLen];     // the switch's id of the router port
  uint8_t switchId[kSwitchIdLen];  // the switch's identity
};
static_assert(sizeof(GnrPortDesc) == 68);

constexpr uint32_t kTeamMaxUplinks = 32, kTeamUplinkNameLen = 81;
enum GnrTeamPolicy : uint32_t { kTeamUnknown, kTeamSrcIp, kTeamLacpV2, kTeamSrcMac, kTeamSrcPort, kTeamNone };
struct GnrTeamDesc {
  uint8_t switchId[kSwitchIdLen];
  uint32_t policy;
  uint32_t numUplinks, numConfigured;
  char uplink[kTeamMaxUplinks][kTeamUplinkNameLen];
};

// The teaming a connection keeps from its description: each uplink name
// with the pMAC this host uses on it, made once when the teaming is set.
// The class groups the types by what spreads the flows: 1 addresses, 2
// source MACs, 3 ports.
struct GnrTeamEntry {
  char name[kTeamUplinkNameLen];
  uint8_t pmac[6];
};
struct GnrTeamInfo {
  uint32_t type, numUplinks, numSecond;
  GnrTeamEntry entry[kTeamMaxUplinks];
  uint32_t teamClass;
};

// One uplink of a connected switch with its two elements; the router's
// frames leave it with pmac as source and frames to pmac (or to a
// local-only instance's router MAC) reach the router as frames to vmac.
struct GnrPmacEntry {
  uint8_t mac[6];
  ozn_ListLink link;
};
struct alignas(64) GnrUplink {
  ozn_ListLink link;
  char alias[kTeamUplinkNameLen];
  hxk_PortID portId;
  uint8_t vmac[6];
  uint8_t pmac[6];
  ozn_ListLink routerMacs;  // GnrPmacEntry
  uint8_t pmacFromTeam;
  GnrConnection* conn;
  uint8_t linkUp;
  struct hxk_IOChainElem *in, *out;
};

// An IPv6 multicast MAC the port receives for the LIF addresses using it.
struct GnrMcastFilter {
  uint8_t mac[6];
  uint64_t refCount;
  ozn_ListLink link;
};

// The IPv6 group MACs a connection's port should hold, its records' first
// ones in order, taken under the LIF change locks and written to the port
// once they are released: frames reach the router with the portset held and
// wait for those locks, so the portset is never taken for writing under
// them. The whole list is taken each time, so a later change mends one whose
// write came late. Port 0: nothing to write.
constexpr uint32_t kGnrFilterMacsMax = 32;
struct GnrPortFilterMacs {
  hxk_PortID port;
  uint32_t count;
  uint8_t macs[kGnrFilterMacsMax][6];
};

// A queue of packets a dispatcher world injects or releases; a caller's
// own queue on its stack has no lock.
constexpr uint32_t kDispQueueInit = 0x1, kDispQueueDrained = 0x2;
struct GnrDispatchQueue {
  hxk_PktList* pkts;
  GnrLock lock;  // kNoLock for a private queue
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> dropped;  // released: their source port was not active
};
// The states of a dispatcher world; the state's address is its wake-up event.
constexpr uint32_t kDispatcherRunning = 1, kDispatcherStopped = 2;

struct GnrConnection {
  GnrPortDesc desc;
  uint8_t mac[6];
  hxk_PortID portId;  // 0 once the port is closed
  std::atomic<uint32_t> flags;  // the dispatcher worlds read it as commands change it
  std::atomic<uint64_t> lifCount, overlayLifCount, bridgeLifCount;
  uint64_t nextTrunkRetry;  // seconds
  char switchName[64];
  uint8_t switchId[kSwitchIdLen];
  uint8_t dispatcherRunning;
  // This connection's dispatcher serves the bridge sync queue; moved under
  // the connection lock, read relaxed by the dispatcher on each wake-up.
  std::atomic<uint8_t> bridgeSyncDispatch;
  ozn_ListLink lifList, diLifList, bridgeLifList;
  GnrTeamDesc team;
  uint8_t hasTeam;
  ozn_ListLink link;
  std::atomic<uint64_t> mcastFrpRefs;
  std::atomic<uint64_t> mcastVmLifs;
  GnrTimerEntry* igmpRestartTimer;  // under the connection lock
  ozn_ListLink mcastFilters;  // GnrMcastFilter
  // What the uplink elements did with the frames they saw.
  std::atomic<uint64_t> inDropped, inReplaced, inSkipped, outDropped, outReplaced, outSkipped;
  // The uplinks with elements, changed with the portset held.
  ozn_ListLink uplinks;
  GnrTeamInfo teamInfo;
  struct hxk_NetEventSubscription* lacpSub;
  // Dispatch: the transmit queue's lock also guards the operation queue.
  GnrDispatchQueue txQueue;
  hxk_WorldID txWorld;
  std::atomic<uint32_t> txState;
  uint8_t diDispatch;
  GnrDispatchQueue dataQueue;
  hxk_WorldID dataWorld;
  std::atomic<uint32_t> dataState;
  ozn_ListLink ctrlOps;  // GnrConnControlOp
  GnrDispatchQueue releaseQueue;
  // The router port's elements (gnr_iochain) and what they counted.
  struct hxk_IOChainElem *terminal, *leafOut, *leafIn;
  std::atomic<uint64_t> leafInDelivered, txNoIOChains, rxUnhandled, rxErrors;
};

// Guards the connection list and the pMAC list.
extern GnrLock gnrConnectionLock;
extern ozn_ListLink gnrConnectionList;
extern uint32_t gnrNumConnections;
extern uint32_t gnrNumPmacs;

// The identity as the switch prints it; false when the text is not one.
void GnrSwitchIdText(const uint8_t id[kSwitchIdLen], char out[kSwitchIdTextLen]);
bool GnrParseSwitchId(const char* text, uint8_t id[kSwitchIdLen]);
// The caller holds the connection lock.
GnrConnection* GnrFindConnectionInfoByMarrowId(const char* idText);
HXK_ReturnStatus GnrAddConnectionToList(GnrConnection* conn, const char* idText);
void GnrRemoveConnectionFromList(GnrConnection* conn);
void GnrRemoveConnectionFromListLocked(GnrConnection* conn);
// pMac and team may be null.
HXK_ReturnStatus GnrConnectionInfoSet(const GnrPortDesc* desc, const uint8_t* pMac, const GnrTeamDesc* team);
HXK_ReturnStatus GnrConnectionInfoDelete(const char* idText);
void GnrDeleteConnection(GnrConnection* conn);
// The deferred deletion, on the helper queue, of a connection whose
// switch dropped the router: already disabled, off the list and counted
// in gnrConnBeingDeleted; its LIFs in every instance go first.
void GnrDeleteConnectionCallback(void* conn);
HXK_ReturnStatus GnrEnableConnection(GnrConnection* conn);
// Sets a port's frame routing policy to `mac` with `flags`, under its
// portset; HXK_FAILURE when the portset cannot be had.
HXK_ReturnStatus GnrWritePortFrp(hxk_PortID portId, const uint8_t mac[6], uint32_t flags);
void GnrDisableConnection(GnrConnection* conn);
void GnrCloseConnection(GnrConnection* conn);
GnrConnection* GnrAllocConnectionInfo(hxk_PortID port);
void GnrInitConnectionInfo(GnrConnection* conn, const uint8_t mac[6]);
void GnrFreeConnectionInfo(GnrConnection* conn);

// The accept-multicast flag of the port's receive filter, counted by users.
HXK_ReturnStatus GnrInitializeMcastFRP(GnrConnection* conn);
HXK_ReturnStatus GnrInitializeMcastFRPLocked(hxk_Portset* ps, GnrConnection* conn);
HXK_ReturnStatus GnrTeardownMcastFRP(GnrConnection* conn);
HXK_ReturnStatus GnrTeardownMcastFRPLocked(hxk_Portset* ps, GnrConnection* conn);
// clear 1: every port loses the flag; 0: every port gets it.
void GnrFRPInitialize(uint8_t clear);
// addr: the 16 bytes of an IPv6 address of the LIF. Setup and cleanup count
// its group's MAC under the LIF change locks; GnrCollectPortFilter then takes
// the port's list (out zeroed when the LIF has no connection) for
// GnrApplyPortFilter, called with no LIF change lock or instance lock held.
HXK_ReturnStatus GnrSetupIpv6McastFRP(GnrLif* lif, const uint8_t addr[16]);
void GnrCollectPortFilter(const GnrLif* lif, GnrPortFilterMacs* out);
HXK_ReturnStatus GnrApplyPortFilter(const GnrPortFilterMacs* macs);
void GnrCleanupIpv6McastFRP(GnrLif* lif, const uint8_t addr[16]);
void GnrFreeMcastFilterInfo(GnrConnection* conn);

// ---- the host's pMAC list (gnr_pmac) ----
struct GnrPmacInfo {
  uint8_t mac[6];
  uint32_t vtepLabel;
  ozn_ListLink link;
};
extern ozn_ListLink gnrPmacList;
HXK_ReturnStatus GnrAddPmactoList(uint32_t vtepLabel, const uint8_t mac[6]);
HXK_ReturnStatus GnrRemovePmacFromList(const uint8_t mac[6]);
// The caller holds the connection lock.
GnrPmacInfo* GnrFindMacinPmacList(const uint8_t mac[6]);
// One text line a record; HXK_BUF_TOO_SMALL with *len 0 when one does not fit.
HXK_ReturnStatus GnrGetPmacList(char* buf, uint32_t size, uint32_t* len);

// ---- start and stop of the module's areas, in start order ----
HXK_ReturnStatus GnrDIInit();
void GnrDICleanup();
HXK_ReturnStatus GnrFLInit();
void GnrFLCleanup();
HXK_ReturnStatus GNRInstanceInit();
HXK_ReturnStatus GnrInstanceCleanUp();
HXK_ReturnStatus GNRPolicyInit();
void GnrPolicyCleanUp();
HXK_ReturnStatus GNRConnectionListInit();
void GNRConnectionListDestroy();
HXK_ReturnStatus GnrPmacListInit();
void GnrPmacListDestroy();
HXK_ReturnStatus GnrVniLifHashInit();
void GnrVniLifHashFree();
HXK_ReturnStatus GNR_CharDevActivate(uint8_t upgrade);
void GNR_CharDevDeactivate();
HXK_ReturnStatus GnrProxyArpRtrModeInit();
void GnrProxyArpRtrModeCleanup();
HXK_ReturnStatus GnrRemoteRtrModeInit();
void GnrRemoteRtrModeCleanup();
HXK_ReturnStatus GnrGnsClientActivate();
void GnrGnsClientDeactivate();
HXK_ReturnStatus BridgeInit();
void BridgeCleanup();
HXK_ReturnStatus GnrCpActivate();
void GnrCpDeactivate();
HXK_ReturnStatus GnrRtmSubscribe();
void GnrRtmUnsubscribe();
void GnrRtmFree();
// deleteAll 0: the connections' dependants at unload; 1: the connections.
void GnrConnectionInfoCleanUp(uint8_t deleteAll);

// ---- what connections ask of areas not built yet ----
// The port's packet hooks.
HXK_ReturnStatus GnrConnIOChainInstall(GnrConnection* conn);
void GnrConnIOChainUninstall(GnrConnection* conn);
// The uplink teaming of the connection's switch (gnr_team).
HXK_ReturnStatus GnrInitConnectionTeamInfo(GnrConnection* conn, const GnrTeamDesc* team);
HXK_ReturnStatus GnrUpdateTeaming(GnrConnection* conn);
// The pMAC of the uplink: its team entry's, else a fresh one.
void GnrAssignPmac(GnrConnection* conn, GnrUplink* ul);
// 02:5A:7E and three bytes of the CPU's cycle counter.
void GnrGeneratePmac(uint8_t mac[6]);
bool GnrIsLAG(hxk_PortID port);
void GnrFreePmacList(GnrUplink* ul);
// Operation 12: every uplink's local router MACs, those of the local-only
// instances that have LIFs.
HXK_ReturnStatus GnrSetUplinkInfoPmacList(GnrConnection* conn);
// The uplinks' elements (gnr_uplink): built for each uplink the portset
// has, removed with their records; the caller holds the portset.
HXK_ReturnStatus GnrInstallUplinksLocked(hxk_Portset* ps, GnrConnection* conn);
void GnrUninstallUplinksLocked(GnrConnection* conn);
// An uplink event of the portset: 0x10 added, 0x1 link up, 0x2 link down.
constexpr uint64_t kUplinkEventAdded = 0x10, kUplinkEventLinkUp = 0x1, kUplinkEventLinkDown = 0x2;
HXK_ReturnStatus GnrHandleUplinkEvent(hxk_Portset* ps, hxk_PortID port, uint64_t event, int32_t linkState);
HXK_ReturnStatus GnrHandleLACPEvent(GnrConnection* conn, const char* name, const void* data);
// Announcements after a teaming change: the designated-instance LIFs'
// gratuitous ARPs (gnr_lif_attach) and the bridge's RARPs.
void GnrLifGarpOnAllDI(GnrConnection* conn, uint8_t force);
// The bridge's RARPs, forced past a connection still coming up, into
// VLAN or overlay networks only (gnr_bridge_sync_rarp).
void BridgeSendAllRARPs(GnrConnection* conn, uint8_t force, uint8_t vlanOnly = 0, uint8_t overlayOnly = 0);
// The dispatcher the bridge sync channel wakes (null: none), and that of
// the designated-instance messaging.
void GnrBridgeSyncSetWakeTarget(GnrConnection* conn);
void GnrDISetWakeTarget(GnrConnection* conn);

// ---- dispatch queues and worlds of a connection (gnr_dispatch_queue,
// gnr_dispatch, gnr_conn_ops) ----
// Packets a dispatcher injects per hold of the switch, and the data
// dispatcher's chunks between yields.
constexpr uint32_t kDispatchChunk = 64, kDataChunksPerYield = 20;
constexpr uint64_t kDispatchWaitUs = 1000 * 1000;
// locked 1: the queue gets its own lock.
HXK_ReturnStatus GnrDispatchQueueInit(GnrDispatchQueue* q, uint8_t locked);
void GnrDispatchQueueFree(GnrDispatchQueue* q);
void GnrDispatchQueueReleasePkts(GnrDispatchQueue* q);
// Appends and clears the drained bit under the queue's lock.
void GnrDispatchQueueAppend(GnrDispatchQueue* q, hxk_Pkt* pkt);
inline bool GnrDispatchQueueDrained(const GnrDispatchQueue* q) { return q->state.load() & kDispQueueDrained; }
// Injects a private queue's packets into the switch as input of portId.
void GnrTxDispatchQueueDrain(GnrDispatchQueue* q, hxk_PortID portId);
void GnrTxDispatchQueueDrainInChunks(GnrDispatchQueue* q, hxk_PortID portId, uint8_t isDataQueue);
// Whether bridging is configured, which the data queue's packets need.
bool GnrBridgingConfigured();
HXK_ReturnStatus GnrConnDispatchInit(GnrConnection* conn);
void GnrConnDispatchFree(GnrConnection* conn);
// pkt may be null: the dispatcher is only woken. The LIF has a connection.
void GnrTxDispatchStart(hxk_Pkt* pkt, GnrLif* lif);
void GnrTxDataPktDispatchStart(hxk_Pkt* pkt, GnrLif* lif);
void GnrConnWakeDispatcher(GnrConnection* conn);

// Operations of a connection's control queue, run in order by its
// transmit dispatcher.
enum GnrConnOp : uint32_t {
  kOpRefLif = 0, kOpDetachLif = 1, kOpRefLifAndSend = 2, kOpUnrefLif = 3, kOpUpdateVxlan = 4, kOpTrunkCreate = 5,
  kOpTrunkDestroy = 6, kOpSinkPortSet = 7, kOpSinkPortUnset = 8, kOpTeamingUpdate = 9, kOpAnnounceAll = 10,
  kOpLifIp = 11, kOpPmacRefresh = 12, kOpOverlayRarps = 13, kOpMcastStatusOn = 14, kOpMcastStatusOff = 15,
  kOpMcastEnable = 16, kOpMcastDisable = 17, kOpIgmpRestart = 18, kOpAllMultiSet = 19, kOpAllMultiClear = 20,
  kOpLast = kOpAllMultiClear
};
// The object of operation 11, copied at enqueue.
constexpr uint32_t kLifIpOpNaAfterAdd = 0x1;
struct GnrLifIpOp {
  GnrLif* lif;
  uint8_t addr[16];  // IPv4 in the first 4, network order
  uint32_t family;   // kArpFamilyV4 or kArpFamilyV6
  uint32_t flags;
  uint32_t op;       // kLifIpAdd or kLifIpDel
};
// A multicast routing domain's IGMP settings, in seconds.
struct GnrIgmpParams {
  uint16_t queryInterval, respTime, unused, robustness;
};
// A multicast status change, the object of operations 14 and 15.
struct GnrMcastStatus {
  GnrConnection* conn;
  uint8_t domainId[16];
  uint32_t instId;
  uint32_t group, mask;  // network order
  GnrIgmpParams igmp;
};
struct GnrConnControlOp {
  ozn_ListLink link;
  void* object;  // a LIF (with a reference), the connection, or a private record
  uint32_t op;
};
// Queues op and wakes the connection's transmit dispatcher. LIF operations
// go to lif->conn (HXK_INVALID_HANDLE without one); 11 takes rec (a
// GnrLifIpOp), 14 and 15 a GnrMcastStatus, both copied; connection
// operations go to conn. HXK_BAD_PARAM past 20, HXK_NO_MEMORY.
HXK_ReturnStatus GnrConnCtrlEnqueue(GnrConnection* conn, GnrConnOp op, GnrLif* lif, const void* rec = nullptr);
// In the transmit dispatcher: every operation queued so far, in order.
void GnrConnectionControlQueueProcess(GnrConnection* conn);
// What operations reach in areas not built yet.
HXK_ReturnStatus GnrConnRunSlotOp(GnrConnection* conn, uint32_t op, void* object);
// Publishes or withdraws an overlay LIF's address on its network (gnr_lif_ip_op).
void GnrLifIpOpDeferredProc(GnrLifIpOp* rec);
// Publishes or withdraws the record's address on the LIF's network; the
// caller holds the portset.
void GnrLifIpOpPublishLocked(GnrLif* lif, hxk_Portset* ps, const GnrLifIpOp* rec);
// The LIF's IPv4 address as a static neighbour entry of its network; the
// caller holds the portset.
HXK_ReturnStatus GnrLifAddNeighborV4(GnrLif* lif, hxk_Portset* ps, uint32_t addr);
// The overlay side of overlay LIFs (gnr_lif_overlay), run in the dispatch
// world.
HXK_ReturnStatus GnrRefVxlanLifDynamic(GnrLif* lif);
HXK_ReturnStatus GnrUnrefVxlanLifDynamic(GnrLif* lif);
HXK_ReturnStatus GnrUpdateVxlanLif(GnrLif* lif);
HXK_ReturnStatus GnrUpdateVxlanLifLocked(GnrLif* lif, hxk_Portset* ps);
HXK_ReturnStatus GnrLifDetachDeferredProc(GnrLif* lif);
// The callback the overlay module tells of its switch events while the
// connection is its trunk (gnr_conn_event), and what the multicast code
// does with them.
struct OZNL2_EventRecord;
void GnrEventNotificationFromGNL2Handler(const OZNL2_EventRecord* ev);
void GnrIgmpRestart(GnrConnection* conn);
void GnrMcastVmPortEvent(uint32_t vni, uint8_t attach);
// The connection's overlay trunk (gnr_conn_trunk); a failed creation is
// retried by the dispatcher no earlier than kTrunkRetrySec later.
constexpr uint64_t kTrunkRetrySec = 10;
HXK_ReturnStatus GnrCreateVxlanTrunk(GnrConnection* conn);
HXK_ReturnStatus GnrDestroyVxlanTrunk(GnrConnection* conn);
// The router port as the sink port of its switch, trunking every VLAN, while
// bridge LIFs use it (operations 7 and 8); the VLAN write's status.
HXK_ReturnStatus GnrConnectionSinkportSet(GnrConnection* conn, bool enable);
HXK_ReturnStatus GnrDestroyVxlanTrunkLocked(GnrConnection* conn, hxk_Portset* ps);
// The bridge sync channel's pending dispatch, and the multicast code told
// that a connection's dispatch goes away.
void BridgeSyncDispatch();
void GnrMcastDispatchGone(GnrConnection* conn);

// ---- what LIFs ask of areas not built yet ----
// The ARP request of a resolution and the ICMP error of a held packet
// that found no neighbour.
HXK_ReturnStatus GnrArpSendRequest(GnrLif* lif, GnrArpEntry* e, uint8_t localOnly);
void GnrIcmpHostUnreachable(GnrLif* lif, hxk_Pkt* pkt);
// A gratuitous ARP from the LIF (addr 0: its own).
void GnrSendGARPRequest(hxk_PortID port, GnrLif* lif, uint32_t addr, uint8_t localOnly);
// The bridge's tables and HA clusters on a connection that goes.
void BridgeConnectionGone(GnrConnection* conn);
// The router LIF that routes a bridged VLAN's frames: the overlay LIF of
// the VLAN's bridge, with its instance locked for reading; null when the
// VLAN is not bridged.
GnrLif* BridgeGetGnrLifFromVlan(uint16_t vlan);
// Pairing with the bridge LIF of the segment.
void BridgeParingWithGnrLif(GnrLif* lif);
void BridgeUnParingWithGnrLif(GnrLif* lif);
// A bridge LIF's overlay reference and deferred detach, run by the
// connection's dispatcher.
HXK_ReturnStatus BridgeLifRefOverlay(GnrLif* lif);
void BridgeLifDetachDeferredProc(GnrLif* lif);
// The control plane's route query of an instance.
void GnrCpFibQuery(GnrInstance* inst);

// ---- what instances ask of areas not built yet ----
uint32_t GnrCpIpAddressGet(GnrInstance* inst);
// Stores the address and refreshes the LIFs' designated-instance roles; the
// caller holds the connection lock and the instance lock.
void GnrCpIpAddressSet(GnrInstance* inst, uint32_t addrNet);
// The instance report to the control plane (deleted 0 or 1).
HXK_ReturnStatus GnrCpGnrReport(GnrInstance* inst, uint8_t deleted);
void GnrLifCleanUp(GnrInstance* inst);
void GnrMcastCleanup(GnrInstance* inst);
// Kicks the transmit dispatch of the instance's last LIF, whose queued
// packets hold it; the caller holds the instance lock.
void GnrKickLastLif(GnrInstance* inst);
// The forwarding-lookup cache's entry limit: set (0 refused, rounded up to
// a multiple of 1024) and read.
HXK_ReturnStatus GnrFLSetMaxFLEntries(uint32_t max);
uint32_t GnrFLGetMaxFLEntries();
// The module's one ECMP method.
uint8_t GnrRouteGetDefaultEcmpMethod();
uint8_t GnrRouteGetCurrentEcmpMethod();
void GnrRouteSetCurrentEcmpMethod(uint8_t method);

// ---- multicast routing (gnr_mcast*) ----
// The domain's local-receiver callbacks, given to the core at start-up.
void GnrMcastRegisterCallbacks();
void GnrMcastUnregisterCallbacks();
// Queues operation 14 or 15; igmp may be null when disabling.
HXK_ReturnStatus GnrDeferMcastStatusSet(GnrConnection* conn, uint32_t instId, const uint8_t domainId[16],
                                        uint8_t enable, uint32_t group, uint32_t mask, const GnrIgmpParams* igmp);
HXK_ReturnStatus GnrLifConfigMcastRouting(uint32_t instId, const char* lifName, uint8_t enable);
// Operations 14 to 20, in the connection's dispatcher.
HXK_ReturnStatus GnrMcastRunOp(GnrConnection* conn, uint32_t op, void* object);
// IPv4 to a multicast MAC from the router port: 1 when taken.
struct GnrPktCtx;
int GnrMcastIpInput(hxk_PortID port, GnrPktCtx* ctx, GnrConnection* conn);
// A LIF that goes leaves the domain's receivers; the instance lock is held
// for writing.
void GnrMcastLifDetach(GnrInstance* inst, GnrLif* lif);
