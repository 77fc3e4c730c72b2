/* The enhanced datapath module: what the host, the management tools and the
 * other modules see of it.
 *
 * Byte forms (little-endian):
 *   QuillanModOps (96 bytes): u32 revision 1 | u32 size 96 | u32 module id |
 *     u32 max lcores 64 | u32 max switches 16 | u32 max ports 128 |
 *     nine handlers at 24, 32, ... 88 (activate, deactivate, switch command,
 *     fast-path run, attach, detach, enable, disable, port command).
 *   QuillanPassthruRecord: key[128] NUL-terminated | u32 data length at 128 |
 *     4 bytes | data from 136.
 *   Generic port attach record: u32 port id | u32 tx ring size | u32 rx ring
 *     size | 4 bytes | wake-up argument @16 | tx wake-up @24 | rx wake-up @32 |
 *     rx second argument @40 | tx second argument @48 | u32 client id @56.
 *   vNIC attach record: receive function @0 | transmit function @8 |
 *     backend value @16 | backend handle @24 | two u16 values @32 |
 *     u16 rx queues @36 | u16 tx queues @38 | u32 port id @40 | u32 MTU @44.
 *   Uplink attach record: data-path operations @0 | queue operations @8 |
 *     driver handle @16 | u16 tx queues @28 | u16 rx queues @30 | two u16
 *     values @32 | u32 port id @36 (QuillanUplinkAttach).
 *   Attach output: port handle @0 | u32 slot @8 | u32 @12 | ring the host
 *     receives from @16 | ring the host transmits into @24.
 *   QuillanFlowKey (64 bytes): dst MAC | src MAC | u16 flags (bits 0-3) and
 *     VLAN (bits 4-15) | u16 input port (bit 15 Geneve-typed UDP) | u32 L4
 *     word | VNI[3] | protocol | addresses from 24.
 */
#ifndef OZN_QUILLAN_H
#define OZN_QUILLAN_H

#include <stddef.h>
#include <stdint.h>

#include "hxk/hxk.h"
#include "hxk/lock.h"
#include "hxk/quillan.h"

struct rte_ring;

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLAN_MAX_FASTPATHS 64u
#define QUILLAN_MAX_SWITCHES 16u
#define QUILLAN_MAX_PORTS 128u
#define QUILLAN_MTU_MIN 576u
#define QUILLAN_MTU_MAX 9190u

/* Switch commands. */
#define QUILLAN_SW_CMD_SET_MTU 0u
#define QUILLAN_SW_CMD_ADD_FASTPATH 1u
#define QUILLAN_SW_CMD_REMOVE_FASTPATH 2u
#define QUILLAN_SW_CMD_PASSTHRU_SET 0xFFFu
#define QUILLAN_SW_CMD_GET_MTU 0x1000u
#define QUILLAN_SW_CMD_PASSTHRU_GET 0x1FFFu
/* Port commands. */
#define QUILLAN_PORT_CMD_INJECT 0u
#define QUILLAN_PORT_CMD_QUERY_STATS 0x1000u

/* Port kinds and states. */
#define QUILLAN_PORT_VNIC 1u
#define QUILLAN_PORT_UPLINK 2u
#define QUILLAN_PORT_GENERIC 3u
enum { PORT_FREE = 0, PORT_ATTACHING = 1, PORT_ATTACHED = 2, PORT_ENABLED = 3, PORT_DETACHING = 4 };
enum { SW_INIT = 1, SW_ACTIVE = 2, SW_DELETING = 3 };

typedef struct QuillanSwitch QuillanSwitch;
typedef struct QuillanPort QuillanPort;
typedef struct QuillanFastpath QuillanFastpath;

typedef struct QuillanModOps {
  uint32_t revision;
  uint32_t size;
  uint32_t moduleID;
  uint32_t maxFastpaths;
  uint32_t maxSwitches;
  uint32_t maxPorts;
  HXK_ReturnStatus (*activateSW)(const char* portsetName, uint32_t mtu, uint32_t numPorts, QuillanSwitch** sw,
                                 uint32_t* swID);
  HXK_ReturnStatus (*deactivateSW)(QuillanSwitch* sw);
  HXK_ReturnStatus (*commandSW)(QuillanSwitch* sw, uint32_t cmd, uint32_t direction, void* data, uint32_t dataLen,
                                void* out, uint32_t* outLen);
  HXK_ReturnStatus (*fastpathRun)(uint32_t lcore);
  HXK_ReturnStatus (*attachPort)(QuillanSwitch* sw, uint32_t kind, void* attachInfo, void* attachOut);
  HXK_ReturnStatus (*detachPort)(QuillanPort* port);
  HXK_ReturnStatus (*enablePort)(QuillanPort* port);
  HXK_ReturnStatus (*disablePort)(QuillanPort* port);
  HXK_ReturnStatus (*commandPort)(QuillanPort* port, uint32_t cmd, uint32_t direction, void* data, uint32_t dataLen,
                                  void* out, uint32_t* outLen);
} QuillanModOps;

typedef struct QuillanPassthruRecord {
  char key[128];
  uint32_t dataLen;
  uint32_t pad;
  uint8_t data[];
} QuillanPassthruRecord;
#define QUILLAN_PASSTHRU_HDR 136u

/* A generic port's peer wake-up: (shared argument, side's second argument). */
typedef void (*QuillanNotifyFn)(void* arg, void* arg2);

typedef struct QuillanGenericAttach {
  uint32_t portID;
  uint32_t txRingSize;
  uint32_t rxRingSize;
  uint32_t pad;
  void* notifyArg;
  QuillanNotifyFn txNotify;
  QuillanNotifyFn rxNotify;
  void* rxNotifyArg2;
  void* txNotifyArg2;
  uint32_t clientID;
  uint32_t pad2;
} QuillanGenericAttach;

/* A vNIC backend's burst: (handle, -1, packets, count, calling core);
 * returns how many it received or accepted. Accepted packets are its own. */
typedef uint32_t (*QuillanVnicBurstFn)(void* handle, int32_t queue, hxk_QuillanMbuf** pkts, uint32_t count,
                                       uint32_t lcore);

typedef struct QuillanVnicAttach {
  QuillanVnicBurstFn rx;
  QuillanVnicBurstFn tx;
  void* backendValue;
  void* handle;
  uint16_t value1;
  uint16_t value2;
  uint16_t rxQueues;
  uint16_t txQueues;
  uint32_t portID;
  uint32_t mtu;
} QuillanVnicAttach;

/* An uplink's link status as its driver reports it. */
typedef struct QuillanLinkStatus {
  uint32_t state; /* 1 up */
  uint32_t speed;
  uint32_t duplex;
} QuillanLinkStatus;

/* A NIC driver's data-path operations, handed over with the uplink. Bursts
 * are (handle, calling core, queue index, packets, count, out done); the
 * packets a transmit accepts are the driver's. */
typedef HXK_ReturnStatus (*QuillanUplinkBurstFn)(void* handle, uint32_t lcore, uint32_t queue,
                                                 hxk_QuillanMbuf** pkts, uint32_t count, uint32_t* done);
typedef struct QuillanUplinkDpOps {
  uint64_t revision;
  HXK_ReturnStatus (*stats)(void* handle, void* out192);
  uint32_t (*privStatsLen)(void* handle);
  QuillanUplinkBurstFn txBurst;
  QuillanUplinkBurstFn rxBurst;
  HXK_ReturnStatus (*getLinkStatus)(void* handle, QuillanLinkStatus* out);
  HXK_ReturnStatus (*setLinkStatus)(void* handle, const QuillanLinkStatus* status);
  HXK_ReturnStatus (*privStats)(void* handle, char* out, uint32_t len);
} QuillanUplinkDpOps;

/* The driver's queue operations, each on (handle, queue handle). */
typedef HXK_ReturnStatus (*QuillanUplinkQueueFn)(void* handle, uint64_t queue);
typedef struct QuillanUplinkQueueOps {
  uint64_t revision;
  QuillanUplinkQueueFn txHangQuery; /* HXK_OK: no hang */
  HXK_ReturnStatus (*queueStats)(void* handle, uint64_t queue, void* out);
  QuillanUplinkQueueFn txqStart;
  QuillanUplinkQueueFn rxqStart;
  QuillanUplinkQueueFn txqStop;
  QuillanUplinkQueueFn rxqStop;
} QuillanUplinkQueueOps;

typedef struct QuillanUplinkAttach {
  const QuillanUplinkDpOps* dp;
  const QuillanUplinkQueueOps* queues;
  void* handle;
  uint32_t pad;
  uint16_t txQueues;
  uint16_t rxQueues;
  uint16_t value1;
  uint16_t value2;
  uint32_t portID;
} QuillanUplinkAttach;

typedef struct QuillanAttachOut {
  QuillanPort* port;
  uint32_t slot;
  uint32_t zero;
  struct rte_ring* hostRxRing; /* the writer's ring: the host dequeues */
  struct rte_ring* hostTxRing; /* the reader's ring: the host enqueues */
} QuillanAttachOut;

/* Sixteen counters, in this order. */
typedef struct QuillanPortStats {
  uint64_t txBytes, txPkts, txMcastBytes, txMcastPkts, txBcastBytes, txBcastPkts, txDrops, txErrors;
  uint64_t rxBytes, rxPkts, rxMcastBytes, rxMcastPkts, rxBcastBytes, rxBcastPkts, rxDrops, rxErrors;
} QuillanPortStats;

typedef union QuillanFlowKey {
  uint8_t b[64];
  uint64_t w[8];
} QuillanFlowKey;

#define QUILLAN_KEY_F_L4 0x1u
#define QUILLAN_KEY_F_IPV6 0x2u
#define QUILLAN_KEY_F_OVERLAY 0x4u

static inline uint16_t Quillan_KeyFlags(const QuillanFlowKey* k) { return (uint16_t)(k->b[12] & 0xFu); }

/* Flow statistics of one lcore, as the device hands them out (48 bytes). */
typedef struct QuillanFlowStats {
  uint32_t lcore;
  uint32_t flows;
  uint64_t hits;
  uint64_t slowpathPkts;
  uint64_t fpo0;
  uint64_t groupHits;
  uint64_t extra;
} QuillanFlowStats;

/* Items handed to a sync object are freed (or reused) only after every fast
 * path of its switch passed a quiescent point. Items link through their
 * first 8 bytes. */
typedef struct QuillanSyncObj {
  hxk_Spinlock lock;
  void* pendingHead;
  void* pendingTail;
  void* reuseHead;
  uint32_t pendingCount;
  uint32_t graceCount;
  uint32_t reuseCount;
  uint16_t threshold;
  uint8_t flushNeeded;
  uint8_t noRecycle;
  uint32_t objectSize;
  uint32_t pad;
  void* graceHead;
  void* graceTail;
} QuillanSyncObj;

/* Exported for the host, tests and the management side. */
HXK_EXPORT const QuillanModOps* Quillan_GetModOps(void);
HXK_EXPORT uint32_t QuillanFastpathHashV4(const void* key, uint32_t len, uint32_t seed);
HXK_EXPORT uint32_t QuillanFastpathHashV6(const void* key, uint32_t len, uint32_t seed);
HXK_EXPORT int Quillan_HashKeyCmp(const void* a, const void* b, size_t len);
HXK_EXPORT HXK_ReturnStatus Quillan_FastpathFlowStats(QuillanSwitch* sw, uint32_t lcore, QuillanFlowStats* out,
                                                      uint8_t clear);
HXK_EXPORT HXK_ReturnStatus Quillan_FastpathFlowTableDump(uint32_t swID, void* request, uint32_t* length,
                                                          uint32_t ipv4);
/* Sync objects; the flush waits for a grace period of sw's fast paths and
 * must not run on one of them. */
HXK_EXPORT HXK_ReturnStatus Quillan_InitSyncObj(QuillanSyncObj* obj, const char* name, uint16_t rank,
                                                uint32_t objectSize, uint16_t threshold, uint8_t noRecycle);
HXK_EXPORT void Quillan_CleanupSyncObj(QuillanSyncObj* obj);
HXK_EXPORT void* Quillan_FCSyncObjAlloc(QuillanSyncObj* obj);
HXK_EXPORT uint8_t Quillan_FCSyncObjFree(QuillanSyncObj* obj, void* item);
HXK_EXPORT uint32_t Quillan_FlushSyncObj(QuillanSwitch* sw, uint8_t force);
/* The switch's own sync object: its flush-needed flag, pending and reuse
 * counts. */
HXK_EXPORT uint32_t Quillan_SyncObjCounts(QuillanSwitch* sw, uint32_t* pending, uint32_t* reuse);
/* Router instances: an action object's hops take references on their
 * instances' entities (HXK_BUSY when the table is in use: build no cached
 * flow); releasing the object drops them. The reclaim runs every ten
 * minutes; tests drive it. */
HXK_EXPORT HXK_ReturnStatus Quillan_GnrActionsInvalInit(void* actions);
HXK_EXPORT void Quillan_GnrActionsInvalRelease(void* actions);
HXK_EXPORT void Quillan_GnrInvalTimerCB(void);
HXK_EXPORT HXK_ReturnStatus Quillan_GnrInvalLookup(uint32_t id, uint32_t* refs, uint64_t* gen, uint8_t* stale);
/* One second of the switch clock (the watchdog's tick; tests drive it). */
HXK_EXPORT void Quillan_SWClockTick(QuillanSwitch* sw);
/* The CRC code the module selected at start-up: 0 table, 1 32-bit, 2 64-bit. */
HXK_EXPORT uint32_t Quillan_CrcAlgorithm(void);
/* The hash with a given CRC code, whatever was selected. */
HXK_EXPORT uint32_t Quillan_FlowHashWith(uint32_t alg, const void* key, uint32_t seed);

#ifdef __cplusplus
}
#endif

#endif
