// The enhanced datapath's records and the calls between its files.
//
// Concurrency contract:
// - The kernel calls the operations from its own worlds; the switch table
//   is guarded by the global lock (4096), a switch by its lock (4112), the
//   port map by its reader-writer lock (4120). Lock order follows the ranks.
// - A fast path (lcore) context is touched only by the world running its
//   loop, except its port slots and masks, which control paths change under
//   the fast-path write lock; a port therefore leaves a core through the
//   dummy tables, a grace period (the lcore generation moved on) and only
//   then the clearing of its objects.
// - Flow tables are read lock-free by their lcore; installation and ageing
//   (also on the lcore) and the dump take the lcore's flow-table lock, and
//   the lcore only ever tries it.
#ifndef OZN_QUILLAN_INT_H
#define OZN_QUILLAN_INT_H

#include <emmintrin.h>
#include <rte_hash.h>
#include <rte_ring.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "hxk/hxk.h"
#include "hxk/port.h"
#include "hxk/quillan.h"
#include "ozn_core.h"
#include "ozn_fc.h"
#include "quillan.h"
#include "quillan_parse.h"

namespace ozn::quillan {

struct QuillanSlowpath;
struct QuillanLBState;
struct QuillanTesQContext;

// ---- module-wide resources (quillan_main.cc) ----
extern hxk_ModuleID qModuleID;
extern hxk_HeapID qHeap;
extern hxk_LockDomainID qLockDomain;
extern hxk_LogHandle qLog;
extern hxk_Slab qActionSlab;
extern uint32_t quillanFastSlabActionType;
extern uint32_t quillanFreeTableActionType;
extern uint32_t quillanFlowTimeoutCount;

void QLog(const char* fn, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void QAlert(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define QLOG(...) ::ozn::quillan::QLog(__func__, __LINE__, __VA_ARGS__)
#define QSTATUS(st) hxk_StatusToString(st)

HXK_ReturnStatus Quillan_CreateLock(const char* name, uint16_t rank, uint32_t kind, hxk_Spinlock* out);
void Quillan_DestroyLock(hxk_Spinlock* lock);
void* Quillan_HeapAlign(size_t size, size_t align);
HXK_EXPORT void* Quillan_HeapAlignWithAffinity(size_t size, size_t align, uint64_t affinity, hxk_HeapID* heapOut);
HXK_EXPORT void Quillan_HeapFree(void* block);
// Multi-producer, multi-consumer rings of exactly count entries.
HXK_ReturnStatus Quillan_CreateBufring(uint32_t count, uint32_t flags, uint64_t affinity, struct rte_ring** ring);
void Quillan_DestroyBufring(struct rte_ring* ring);
HXK_ReturnStatus Quillan_AllocateMbufMem();

// Memory affinity (quillan_affinity.cc): one record per node the host
// lists, written only at load and unload.
struct QuillanAffinity {
  hxk_HeapID heap;
  uint64_t memAffinity;
  std::atomic<uint64_t> lcoreMask;  // fast paths running with this node's memory
  uint32_t pageSize;
  uint32_t index;  // the node's bit in NUMA masks
};
HXK_ReturnStatus Quillan_AffinityInit();
void Quillan_AffinityCleanup();
void Quillan_AffinityUpdateLcoreMap(QuillanFastpath* fp, bool add);
uint32_t Quillan_NumNodes();
// The node position of an lcore (0 when it has none), of an affinity value
// (-1 when unknown).
uint32_t Quillan_LcoreNodeIndex(uint32_t lcore);
int32_t Quillan_NodeIndexOfAffinity(uint64_t affinity);
// The record of an affinity value (null when unknown); the heap of an
// affinity (0: the first node's) or of an uplink's device, invalid when the
// host cannot tell or the node is not one of ours.
HXK_EXPORT const QuillanAffinity* Quillan_GetAffinityInfoFromMemAffinity(uint64_t affinity);
HXK_EXPORT hxk_HeapID Quillan_GetHeapFromAffinity(uint64_t affinity);
HXK_EXPORT hxk_HeapID Quillan_GetHeapFromDevice(hxk_Uplink device);
// Home nodes of a VM, from its home-affinity property, as a mask of node
// positions, and how many home values it lists; a property of no value or
// more than 64 is a failure.
HXK_EXPORT HXK_ReturnStatus Quillan_GetNUMAMaskByWorldID(uint32_t worldID, uint64_t* nodeMask, uint32_t* count = nullptr);
// Whether a VM is latency-sensitive (false when the host cannot say).
HXK_EXPORT HXK_ReturnStatus Quillan_IsLLVM(uint32_t worldID, bool* latencySensitive);
// Uplink devices' NUMA nodes, by device name (up to 32 characters): the node
// (0xFFFFFFFF unknown), its mask 1 << node, and the table as 36-byte entries
// {name, u32 node}, written only when all of them fit.
HXK_ReturnStatus Quillan_SetDevNUMAID(const char* name, uint32_t numaID);
uint32_t Quillan_GetDevNUMAID(const char* name);
HXK_ReturnStatus Quillan_GetDevAffinity(const char* name, uint64_t* numaMask);
HXK_ReturnStatus Quillan_ListDevAffinity(uint32_t capacity, uint8_t* entries, uint32_t* count);
// The device name of the uplink behind a port; forgetting its node.
HXK_ReturnStatus Quillan_UplinkDevName(uint32_t portID, char name[32]);
void Quillan_DelDevAffinityOfUplink(uint32_t portID);

// CRC-32C in the form the processor allows (quillan_hash.cc).
void Quillan_CrcInit();
uint32_t Quillan_Crc64(uint64_t word, uint32_t init);
uint32_t Quillan_Crc32(uint32_t word, uint32_t init);
uint32_t Quillan_FlowHash(const QuillanFlowKey* key, uint32_t seed);
uint32_t Quillan_CrcBytes(const void* data, uint32_t len, uint32_t init);
// Key equality over the bytes the flags cover (16, 32 or 64), 16 at a
// time; inline, since the burst compares keys on every packet.
inline bool Quillan_IsSameFlowKey(const QuillanFlowKey* a, const QuillanFlowKey* b) {
  auto lane = [a, b](int i) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a->b) + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b->b) + i));
  };
  __m128i d = lane(0);
  uint16_t f = Quillan_KeyFlags(a);
  if (f & (QUILLAN_KEY_F_L4 | QUILLAN_KEY_F_OVERLAY)) {
    d = _mm_or_si128(d, lane(1));
    if (f & QUILLAN_KEY_F_IPV6) d = _mm_or_si128(d, _mm_or_si128(lane(2), lane(3)));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
}

// ---- action objects ----
#define QUILLAN_ACT_SMALL 240u
#define QUILLAN_ACT_LARGE 366u

enum : uint32_t {
  QA_NOCACHE = 0, QA_GNR_TTL = 1, QA_KCP_CLEAR = 2, QA_IPFIX_IN = 4, QA_DROP = 5, QA_LUMO_SRC = 6, QA_DPORT = 7,
  QA_SLOWPATH = 8, QA_VLAN_INSERT = 10, QA_VLAN_REMOVE = 11, QA_PRIO_INSERT = 12, QA_PRIO_REMOVE = 13,
  QA_MARK_COS = 14, QA_MARK_DSCP = 15, QA_GVLAN_INSERT = 16, QA_GNR = 18, QA_GNR_SMAC = 19, QA_SEGID = 20,
  QA_ENCAP = 21, QA_DECAP = 22, QA_GVLAN_REMOVE = 23, QA_SEGID_CLEAR = 24, QA_ENCAP_OFFLOAD = 25,
  QA_IPFIX_OUT = 26, QA_LUMO_DST = 27, QA_KCP_MASTER_VLAN = 28,
};
constexpr uint32_t Bit(uint32_t k) { return 1u << k; }

struct __attribute__((packed)) QuillanActionObject {
  uint64_t expiry;
  uint64_t gen;
  uint64_t gnrGen;
  uint64_t pkts;
  uint64_t reserved;
  uint64_t bytes;
  uint8_t ipVer;
  uint32_t mask;
  uint8_t sizeClass;
  uint8_t flags;
  uint16_t objSize;
  uint8_t outPort;
  uint8_t dscp;
  uint8_t pcp;
  uint32_t timeout;
  uint8_t priority;
  uint8_t unused;
  uint16_t vlanTci;
  uint32_t segID;
  uint64_t srcFilter;
  uint64_t dstFilter;
  uint64_t filterFn;
  uint32_t kcpWord;
  uint16_t masterVlan;
  uint8_t ipfixIn[16];
  uint8_t ipfixOut[16];
  uint8_t overlay[104];
  uint8_t pad[2];
  uint8_t router[110];  // large objects only
  uint8_t pad2[16];
};
static_assert(offsetof(QuillanActionObject, router) == QUILLAN_ACT_SMALL);
static_assert(sizeof(QuillanActionObject) == QUILLAN_ACT_LARGE);
#define QUILLAN_ACT_FLAG_CLIENTS 0x8u

// ---- port framework (quillan_ports.cc) ----
struct rte_port_qlm {
  uint32_t n;
  uint32_t lcore[64];
};
struct rte_port_stats {
  uint64_t c[2];
};
struct QuillanPortCreateParams {
  void* attachInfo;
  void* attachOut;
  QuillanPort* port;
};
using MbufPtr = hxk_QuillanMbuf*;

struct rte_port_reader_ops {
  void* (*f_create)(void* params, uint32_t swID, int32_t unused);
  int (*f_free)(void* r);
  uint32_t (*f_rx)(void* r, MbufPtr* pkts, uint32_t max, QuillanFastpath* fp, uint8_t* more);
  bool (*f_migrate_set)(void* r, QuillanFastpath* fp, uint32_t queue, uint32_t target);
  void (*f_migrate_commit)(void* r, QuillanFastpath* fp);
  void (*f_qlm_get)(void* r, rte_port_qlm* out);
  uint32_t (*f_lcore_get)(void* r, uint32_t queue);
  void (*f_reset)(void* r);
  int (*f_stats)(void* r, rte_port_stats* out, int clear);
};
struct rte_port_writer_ops {
  void* (*f_create)(void* params, uint32_t swID, int32_t unused);
  int (*f_free)(void* w);
  uint32_t (*f_tx)(void* w, MbufPtr pkt, QuillanFastpath* fp);
  uint32_t (*f_tx_bulk)(void* w, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp);
  uint32_t (*f_tx_bulk_inject)(void* w, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp);
  uint32_t (*f_tx_queue)(void* w, MbufPtr* pkts, uint32_t n, QuillanFastpath* fp);
  void (*f_check)(void* w, QuillanFastpath* fp);
  bool (*f_migrate_set)(void* w, QuillanFastpath* fp, uint32_t queue, uint32_t target);
  void (*f_migrate_commit)(void* w, QuillanFastpath* fp);
  void (*f_qlm_get)(void* w, rte_port_qlm* out);
  uint32_t (*f_lcore_get)(void* w, uint32_t queue);
  void (*f_reset)(void* w);
  uint32_t (*f_flush)(void* w, QuillanFastpath* fp);
  int (*f_stats)(void* w, rte_port_stats* out, int clear);
};
extern const rte_port_reader_ops rte_port_generic_reader_ops, rte_port_generic_reader_ops_block,
    rte_port_dummy_reader_ops;
extern const rte_port_writer_ops rte_port_generic_writer_ops, rte_port_generic_writer_ops_block,
    rte_port_dummy_writer_ops;
extern const rte_port_reader_ops rte_port_vnic_reader_ops, rte_port_vnic_reader_ops_block;
extern const rte_port_writer_ops rte_port_vnic_writer_ops, rte_port_vnic_writer_ops_block;
extern const rte_port_reader_ops rte_port_uplink_reader_ops;
extern const rte_port_writer_ops rte_port_uplink_writer_ops;

// Uplinks (quillan_uplink.cc): the queue operations other parts use.
struct QuillanRxFilterDesc {
  uint32_t cls;  // 1 MAC, 16 encapsulation
  const void* key;
};
using QuillanUplinkRxfApplyFn = HXK_ReturnStatus (*)(void* handle, uint64_t queue, const QuillanRxFilterDesc* desc,
                                                     uint32_t* id, uint32_t flags);
using QuillanUplinkRxfRemoveFn = HXK_ReturnStatus (*)(void* handle, uint64_t queue, uint32_t id);
int32_t rte_port_reader_get_free_queue(void* reader);
int32_t rte_port_writer_get_free_queue(void* writer);
HXK_ReturnStatus rte_port_reader_start_queue(void* reader, uint32_t q);
HXK_ReturnStatus rte_port_reader_stop_queue(void* reader, uint32_t q);
HXK_ReturnStatus rte_port_writer_start_queue(void* writer, uint32_t q);
HXK_ReturnStatus rte_port_writer_stop_queue(void* writer, uint32_t q);
HXK_EXPORT HXK_ReturnStatus rte_port_uplink_reader_set_qid(QuillanPort* port, const void* list);
HXK_ReturnStatus rte_port_uplink_writer_set_qid(QuillanPort* port, const void* list);
HXK_ReturnStatus rte_port_get_uplink_status(void* writer, uint8_t* changed, QuillanLinkStatus* out);
HXK_ReturnStatus rte_port_set_uplink_status(void* writer, const QuillanLinkStatus* st);
hxk_Uplink rte_port_get_uplink_handle(void* writer);
uint64_t rte_port_uplink_get_last_update_time(void* writer);
HXK_ReturnStatus rte_port_check_tx_hang(void* writer, uint32_t q);
bool rte_port_uplink_is_tesq_supported(void* reader);
void rte_port_uplink_set_rxf_ops(void* reader, QuillanUplinkRxfApplyFn apply, QuillanUplinkRxfRemoveFn remove);
// What the capability query kept of the NIC's transmit capabilities; the
// first member of the uplink writer, so the offload assists reach it through
// the port without the writer's code.
struct QuillanUplinkCapData {
  hxk_QuillanTxParams txParams[2];  // capabilities 9 and 10
  hxk_QuillanEncapOffload encap;    // capability 26; a first value of 0 kept as all ones
  hxk_QuillanGeneveOffload geneve;  // capability 38
};
inline QuillanUplinkCapData* rte_port_uplink_writer_caps(void* writer) {
  return static_cast<QuillanUplinkCapData*>(writer);
}
HXK_ReturnStatus rte_port_uplink_apply_rxf(void* reader, uint32_t q, const QuillanRxFilterDesc* desc, uint32_t* id);
HXK_ReturnStatus rte_port_uplink_remove_rxf(void* reader, uint32_t q, uint32_t id);
uint64_t rte_port_uplink_get_lqm(void* reader, uint32_t lcore);
QuillanPort* rte_port_uplink_reader_port(void* reader);
QuillanPort* rte_port_uplink_writer_port(void* writer);
QuillanPort* rte_port_vnic_port_of(void* readerOrWriter);
void Quillan_PlaceUplinkOnFastpaths(QuillanSwitch* sw, QuillanPort* port);
void Quillan_RemoveUplinkFromFastpaths(QuillanPort* port);

struct rte_ring* rte_port_generic_get_tx_ring(void* reader);
struct rte_ring* rte_port_generic_get_rx_ring(void* writer);
uint32_t Quillan_DummyWriterQueue(MbufPtr* pkts, uint32_t n, QuillanFastpath* fp);

// Receive filters on the uplinks (quillan_tesq.cc). The calls marked "pass"
// run the processing pass before they return: they wait for a running one
// and may block, so they are made without the switch's or the fast-path
// locks.
extern uint32_t quillanTesQHashValue;
// The virtual switch module's MACs learned behind a port: {u32 port id; u16
// capacity; u16 count (out); u64 version (in: last seen, out: current); then
// 16-byte entries starting with the MAC}.
using QuillanLearnedMacFn = HXK_ReturnStatus (*)(void* list);
HXK_ReturnStatus Quillan_TesQInit(QuillanSwitch* sw);
void Quillan_TesQCleanup(QuillanSwitch* sw);
HXK_ReturnStatus Quillan_TesQPortEnable(QuillanSwitch* sw, uint32_t slot);
HXK_ReturnStatus Quillan_TesQPortDisable(QuillanSwitch* sw, uint32_t slot);  // pass
// pass when runNow
HXK_EXPORT HXK_ReturnStatus Quillan_TesQPortMigrate(QuillanSwitch* sw, uint32_t slot, uint32_t core, bool runNow);
HXK_EXPORT HXK_ReturnStatus Quillan_TesQPortMigrateCommit(QuillanSwitch* sw);  // pass
// conf: u32 flags (bit 4: an overlay filter), u32 length, u64 address of
// {port MAC, overlay MAC, u32 network id}.
HXK_ReturnStatus Quillan_TesQPortOverlayFilterConfgSet(QuillanSwitch* sw, uint32_t slot, const uint8_t* conf);
HXK_ReturnStatus Quillan_TesQPortRefreshUplinkRxFilter(QuillanSwitch* sw, uint32_t slot, bool runNow);
// pass; returns the lcore that takes the leaving one's filters (-1 none)
uint32_t Quillan_TesQDissociateLcore(QuillanSwitch* sw, uint32_t core);
HXK_EXPORT HXK_ReturnStatus Quillan_TesQGetRxFilterInfo(QuillanSwitch* sw, uint32_t slot, uint8_t* out, uint32_t* len);
// The NS receive-queue filter response of an enabled uplink.
HXK_ReturnStatus Quillan_TesQGetRXQFilterInfo(QuillanSwitch* sw, uint32_t slot, uint8_t* out, uint32_t* len);
HXK_EXPORT uint32_t Quillan_TesQApplyFailures(QuillanSwitch* sw);

// Uplink capabilities (quillan_portcfg.cc).
HXK_ReturnStatus Quillan_UplinkCapQueryHwCap(QuillanPort* port);

// ---- ports (quillan_port.cc) ----
#define QUILLAN_PORT_MAGIC 0xBABABABAull
#define QUILLAN_PORT_MAGIC_GONE 0xABABABABull
#define QUILLAN_PF_BLOCKING 0x1u
#define QUILLAN_PF_NS 0x2u
#define QUILLAN_PF_OVERLAY 0x4u
#define QUILLAN_PF_SPOOFGUARD 0x10u
#define QUILLAN_PF_ASSOC 0x20u

}  // namespace ozn::quillan

struct QuillanPort {
  uint64_t magic;
  uint32_t portID;
  uint32_t kind;
  void* reader;
  void* writer;
  QuillanSwitch* sw;
  uint8_t cfgFlags;
  uint8_t index;
  uint8_t staticMac[6];
  uint32_t state;
  uint16_t untaggedVlan;
  uint8_t flags;
  uint32_t clientID;
  uint64_t gen;
  uint8_t* txUplinks;
  uint32_t vni;
  uint64_t uplinkCaps[2];
  QuillanPortStats savedFast;
  QuillanPortStats savedSlow;
  const ozn::quillan::rte_port_reader_ops* readerOps;
  const ozn::quillan::rte_port_writer_ops* writerOps;
  std::atomic<uint32_t> txHangFlags;
  uint8_t resetRequested;
  uint8_t hangCount;
  void* encapAssist;
  uint8_t hasVni;  // bit 2 of flags says so too, except on uplinks, where it is always set
  uint32_t ipfixRate;
  uint32_t ipfixInterval;
  uint8_t* ipfixSampleBits;  // 1024 bits on the general heap while sampling is on
  uint8_t ipfixProgress[16];
  hxk_IOChainHandle slowpathOutputIOCHdl;
  hxk_IOChainHandle slowpathInputIOCHdl;
  void* nsHisto;  // QuillanNsHisto while the port measures
};

struct QuillanSwitch {
  char name[128];
  hxk_Spinlock lock;
  uint64_t fastpathMask;
  uint32_t maxPorts;
  uint32_t mtu;
  uint32_t numAttachedPorts;
  uint32_t swID;
  uint32_t numVniPorts;
  uint32_t numIpfixPorts;
  std::atomic<uint32_t> state;
  hxk_WorldID watchdogWorld;
  uint8_t numFastpaths;
  uint8_t numUplinks;
  uint8_t freeUplinkSlots;
  uint8_t flags;
  uint32_t refCount;
  uint8_t uplinkIdx[8];
  std::atomic<uint64_t> watchdogTicks;
  uint64_t gen;
  uint64_t switchGen;
  uint64_t lastTickUs;
  uint64_t portSlotMask[2];
  uint64_t activePortMask[2];
  std::atomic<uint64_t> staticMacChangedMask[2];
  uint32_t migrationActive;
  uint32_t migrationWaiters;
  QuillanFastpath** fastpaths;
  ozn::quillan::QuillanSlowpath** slowpaths;
  std::atomic<uint32_t> burstSize;
  uint8_t useTeaming;
  uint8_t numActivePorts;
  uint32_t hashSeed;
  hxk_PortsetMessageHandle psEventHandle;
  FC_PortsetData* fcPortsetData;
  QuillanSyncObj sync;
  ozn::quillan::QuillanLBState* lb;
  hxk_WorldID lbWorld;
  ozn::quillan::QuillanTesQContext* tesq;
  QuillanPort ports[QUILLAN_MAX_PORTS];
  uint8_t portTxUplinks[QUILLAN_MAX_PORTS][64];
};

namespace ozn::quillan {

HXK_ReturnStatus Quillan_PropsInit();
void Quillan_PropsCleanup();
void Quillan_PropsSyncLocked(hxk_Portset* ps, QuillanSwitch* sw);
HXK_ReturnStatus Quillan_SwitchInit();
void Quillan_SwitchCleanup();
HXK_ReturnStatus Quillan_ActivateSW(const char* name, uint32_t mtu, uint32_t numPorts, QuillanSwitch** sw,
                                    uint32_t* swID);
HXK_ReturnStatus Quillan_DeactivateSW(QuillanSwitch* sw);
HXK_ReturnStatus Quillan_CommandSW(QuillanSwitch* sw, uint32_t cmd, uint32_t dir, void* data, uint32_t dataLen,
                                   void* out, uint32_t* outLen);
HXK_ReturnStatus Quillan_FindByIDAndRefSW(uint32_t swID, QuillanSwitch** sw);
HXK_ReturnStatus Quillan_FindByNameAndRefSW(const char* name, uint32_t len, QuillanSwitch** sw);
void Quillan_SWDeref(QuillanSwitch* sw);
// Both locks held on success (global, then the switch's); an unknown or
// deleting switch is HXK_BAD_PARAM.
HXK_ReturnStatus Quillan_FindByIDAndLockSW(uint32_t swID, QuillanSwitch** sw);
void Quillan_UnlockSW(QuillanSwitch* sw);
// The 16 slots under the global lock.
QuillanSwitch* const* Quillan_LockSwitchTable(uint32_t* count);
void Quillan_UnlockSwitchTable();
HXK_EXPORT HXK_ReturnStatus Quillan_PortMigrateStart(QuillanSwitch* sw);
HXK_EXPORT void Quillan_PortMigrateEnd(QuillanSwitch* sw);
// The device "quillan" (quillan_chardev.cc).
HXK_ReturnStatus Quillan_CharDevInit();
void Quillan_CharDevCleanup();
HXK_ReturnStatus Quillan_SWAssociateFastpath(QuillanSwitch* sw, QuillanFastpath* fp);
HXK_ReturnStatus Quillan_SWDissociateFastpath(QuillanSwitch* sw, QuillanFastpath* fp, uint32_t successor);
bool Quillan_PassthruRecordOK(const void* data, uint32_t len);
void Quillan_BumpGen(QuillanSwitch* sw, uint32_t slot, bool switchToo);

// Invalidation (quillan_inval.cc). Router entities are reached lock-free
// through action objects; the table's lock guards lists and counts only.
struct QuillanGnrInvalEntity {
  QuillanGnrInvalEntity* prev;
  QuillanGnrInvalEntity* next;
  uint32_t instanceID;
  std::atomic<uint32_t> refCount;
  uint64_t gen;
  uint8_t stale;
};
static_assert(sizeof(QuillanGnrInvalEntity) == 40);
HXK_ReturnStatus Quillan_GnrInvalTblInit();
void Quillan_GnrInvalTblCleanup();
void Quillan_InvalidateFlows(uint32_t kind, uint64_t arg);
void Quillan_GnrInstanceOps(uint32_t id, bool create);
void Quillan_UpdateGnrConfGen(uint32_t id);
bool QuillanInvalEntityDelIterator(void* table, QuillanGnrInvalEntity* e, bool force);
// True when a router hop's instance was deleted or reconfigured since the
// object was built.
bool Quillan_GnrActionStale(QuillanActionObject* a);
bool Quillan_FCOpsRegistered();

HXK_ReturnStatus Quillan_PortMapInit();
void Quillan_PortMapCleanup();
HXK_ReturnStatus Quillan_SwitchPortID2FCID(uint32_t portID, uint32_t* swID, uint32_t* slot);
void QuillanFreeFCPortID(QuillanSwitch* sw, uint32_t slot);
HXK_ReturnStatus Quillan_AttachPort(QuillanSwitch* sw, uint32_t kind, void* info, void* out);
HXK_ReturnStatus Quillan_DetachPort(QuillanPort* port);
HXK_ReturnStatus Quillan_EnablePort(QuillanPort* port);
HXK_ReturnStatus Quillan_DisablePort(QuillanPort* port);
HXK_ReturnStatus Quillan_CommandPort(QuillanPort* port, uint32_t cmd, uint32_t dir, void* data, uint32_t dataLen,
                                     void* out, uint32_t* outLen);
void QuillanPortEventCB(hxk_PortID port, uint64_t msg, const void* payload, void* data);

// Port settings (quillan_portcfg.cc). Records are whole passthrough records.
HXK_ReturnStatus Quillan_PortPassthruSet(QuillanPort* port, void* record, uint32_t len, void* out, uint32_t* outLen);
HXK_ReturnStatus Quillan_PortPassthruGet(QuillanPort* port, void* record, uint32_t len);
void Quillan_SetUntaggedVlan(QuillanPort* port, uint16_t vlan);
void Quillan_ClearUntaggedVlan(QuillanPort* port);
void Quillan_SetStaticMAC(QuillanPort* port, const uint8_t* mac);
HXK_ReturnStatus Quillan_SetPortTxUplink(const void* request, uint32_t len, uint32_t* outLen);
// Releases what the settings allocated (the sampling vector) when a port goes.
void Quillan_PortSettingsRelease(QuillanPort* port);
// The transmit-uplink block of a slot (64 bytes in the switch).
struct QuillanTxUplinks {
  uint32_t mode;
  uint32_t count;
  uint64_t uplinkMask[2];
  uint8_t uplinkSlots[8];
  uint8_t unused[32];
};
static_assert(sizeof(QuillanTxUplinks) == 64);
struct __attribute__((packed)) QuillanTxUplinkRequest {
  uint32_t swID;
  uint32_t slot;
  uint8_t mode;
  uint8_t count;
  uint8_t pad[2];
  uint32_t uplinkSlots[8];
};
static_assert(sizeof(QuillanTxUplinkRequest) == 44);
void Quillan_AddTwoPortStats(QuillanPortStats* a, const QuillanPortStats* b);
void Quillan_GetAllFastAndSlowpathPortStats(QuillanSwitch* sw, uint32_t slot, QuillanPortStats* fast,
                                            QuillanPortStats* slow);

// ---- fast paths (quillan_fastpath.cc) ----
struct QuillanFastpathPersist {
  uint64_t hits;
  uint64_t groupHits;
  uint64_t slowpathPkts;
  std::atomic<uint64_t> gen;
  uint64_t extra;
  uint64_t fpo[6];
  hxk_Spinlock flowTableLock;
  std::atomic<uint32_t> state;
  uint32_t ageCursor[2];
  uint32_t worldID;
  std::atomic<uint8_t> stopRequest;
  std::atomic<uint8_t> checkProgress;
  std::atomic<uint8_t> clearStats;
  std::atomic<uint8_t> migratePending;
  uint8_t agePass;
  uint64_t insertFailures;
};
extern QuillanFastpathPersist quillanFpp[QUILLAN_MAX_FASTPATHS];
extern QuillanFastpath* quillanFastpaths[QUILLAN_MAX_FASTPATHS];

struct PortSlot {
  void* reader;
  void* writer;
  const rte_port_reader_ops* readerOps;
  const rte_port_writer_ops* writerOps;
};
struct GlcSlot {
  QuillanActionObject* action;
  uint32_t hash;
  uint32_t keyIndex;
  uint64_t bitmap;
};

}  // namespace ozn::quillan

struct QuillanFastpath {
  uint8_t lcore;
  uint8_t stopArg;
  uint16_t numInPorts;
  uint16_t numOutPorts;
  uint32_t freeTableSize;
  QuillanSwitch* sw;
  struct rte_hash* table[2];  // 0 IPv4, 1 IPv6
  uint8_t* pool;
  ozn::quillan::QuillanActionObject** freeTable;
  uint64_t inMask[2];
  uint64_t outMask[2];
  int32_t freeTop;
  uint32_t flowCount[2];
  uint32_t parity;
  uint32_t accepted;
  uint32_t burstSize;
  uint32_t flushBudget;
  uint32_t hashSeed;
  uint32_t worldID;
  uint64_t busyCycles, totalCycles, processedPkts;
  ozn::quillan::QuillanSlowpath* sp;
  ozn::quillan::QuillanFastpathPersist* persist;
  uint64_t affinity;
  FC_SpoofguardHash* spoofguard;
  uint64_t readerMigMask[2];
  uint64_t writerMigMask[2];
  uint64_t pendingMask[2];
  uint8_t queued[QUILLAN_MAX_PORTS];
  hxk_QuillanMbuf* tx[QUILLAN_MAX_PORTS][128];
  ozn::quillan::PortSlot slots[QUILLAN_MAX_PORTS];
  QuillanPortStats stats[QUILLAN_MAX_PORTS];
  uint64_t matrix[QUILLAN_MAX_PORTS][QUILLAN_MAX_PORTS];
  hxk_QuillanMbuf* group[512];
  hxk_QuillanMbuf* group2[512];
  hxk_QuillanMbuf* rx[8 * 128];
  uint8_t bypass[QUILLAN_MAX_PORTS][2];
  ozn::quillan::GlcSlot glc[64];
  QuillanFlowKey keys[64];
};

namespace ozn::quillan {

HXK_ReturnStatus Quillan_FastpathInit();
void Quillan_FastpathCleanup();
HXK_ReturnStatus Quillan_FastpathCreate(QuillanSwitch* sw, uint32_t lcore);
HXK_ReturnStatus Quillan_FastpathStop(QuillanSwitch* sw, uint32_t lcore, int32_t arg);
HXK_ReturnStatus Quillan_FastpathRun(uint32_t lcore);
uint64_t Quillan_GetFastpathGen(QuillanSwitch* sw, uint32_t lcore);
void Quillan_WaitForGracePeriod(QuillanSwitch* sw);
void Quillan_FastpathReadLock();
void Quillan_FastpathReadUnlock();
HXK_EXPORT void Quillan_FastpathWriteLock();
HXK_EXPORT void Quillan_FastpathWriteUnlock();
bool Quillan_FastpathTryWriteLock();
void Quillan_FastpathSetMigratePending(QuillanSwitch* sw, uint32_t lcore, uint8_t bits);
void Quillan_InitFastpathPort(QuillanSwitch* sw, uint32_t port, void* reader, void* writer,
                              const rte_port_reader_ops* rops, const rte_port_writer_ops* wops);
void Quillan_CleanupFastpathPortPhase1(QuillanPort* port);
void Quillan_CleanupFastpathPortPhase2(QuillanPort* port);
void Quillan_PlacePortOnFastpaths(QuillanSwitch* sw, QuillanPort* port);
void Quillan_RemovePortFromFastpath(QuillanPort* port);
HXK_EXPORT QuillanFastpath* Quillan_FastpathOf(QuillanSwitch* sw, uint32_t lcore);

// Flow table (quillan_flowtable.cc).
HXK_ReturnStatus Quillan_FlowTablesCreate(QuillanFastpath* fp);
void Quillan_FlowTablesDestroy(QuillanFastpath* fp);
bool Quillan_ActionValid(QuillanFastpath* fp, const QuillanFlowKey* key, QuillanActionObject* a,
                         const uint8_t* frame, uint16_t vlan, bool lookup, bool overlay);
void QuillanFlowTableAging(QuillanFastpath* fp);
void QuillanEmptyFlowTableInt(QuillanFastpath* fp, int t);
extern "C" int rte_hash_iterate_with_limit(const struct rte_hash* h, const void** key, void** data,
                                           uint32_t* next, uint32_t limit);

// Actions (quillan_actions.cc).
QuillanActionObject* Quillan_ActionAlloc(QuillanFastpath* fp, uint32_t sizeClass);
void QuillanFreeActionObject(QuillanFastpath* fp, QuillanActionObject* a);
void Quillan_ExecuteActionWithGLCOne(QuillanFastpath* fp, hxk_QuillanMbuf** burst, uint32_t slot, uint8_t inPort);
void Quillan_ExecuteActionWithGLC(QuillanFastpath* fp, hxk_QuillanMbuf** burst, uint64_t mask, uint8_t inPort);
void Quillan_ExecuteAction(QuillanFastpath* fp, const QuillanFlowKey* key, hxk_QuillanMbuf* m,
                           QuillanActionObject* a, uint8_t inPort);
void Quillan_FlushPort(QuillanFastpath* fp, uint32_t port, hxk_QuillanMbuf** extra, uint32_t n, bool inject);
int Quillan_MACToFlag(const uint8_t* mac);

// NS instances (datapath/quillan_ns.cc). A measuring port's block: the
// last burst times, the seven histograms' addresses, then the body as the
// device hands it out (1936 bytes).
#define QUILLAN_NS_QUERY 0xEDED3001u
#define QUILLAN_NS_SET 0xEDED4001u
struct QuillanNsHisto {
  uint64_t lastRxUs;
  uint64_t lastTxUs;
  void* histo[7];
  uint32_t bodyLen;
  uint32_t pad;
  uint8_t body[];
};
extern const rte_port_reader_ops rte_port_vnic_reader_ops_ns, rte_port_uplink_reader_ops_ns;
extern const rte_port_writer_ops rte_port_vnic_writer_ops_ns, rte_port_uplink_writer_ops_ns;
HXK_ReturnStatus Quillan_NsAllocHisto(QuillanNsHisto** out);
void Quillan_NsDestroyHisto(QuillanNsHisto** blk);
void Quillan_NsResetHisto(QuillanNsHisto** blk);
HXK_ReturnStatus Quillan_NsHandleInstance(uint8_t* state, uint32_t cmd, const uint8_t* in, uint32_t inLen,
                                          const uint8_t* out, const uint32_t* outLen);
void Quillan_NsCleanupInstance(uint8_t* state);
HXK_ReturnStatus Quillan_NsGetLcoreUsage(uint8_t* out, uint32_t* len);
void Quillan_NsSetTables(QuillanPort* port, bool measuring);
// After the instance check: the NS command's own work and reply.
HXK_ReturnStatus Quillan_NsDispatch(uint32_t cmd, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* len);

// Geneve (quillan_overlay.cc). The one-packet forms return false when the
// packet is to be dropped; count 0 means the packet goes on as it is, 1 or
// 2 that the assist's results in res replace it.
using QuillanOffloadAssistFn = HXK_ReturnStatus (*)(QuillanPort* port, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res,
                                                    uint32_t* count);
bool Quillan_GeneveEncapOne(QuillanFastpath* fp, const QuillanFlowKey* key, QuillanActionObject* a,
                            hxk_QuillanMbuf* m, hxk_QuillanMbuf** res, uint32_t* count);
bool Quillan_V4EncapOne(QuillanFastpath* fp, QuillanActionObject* a, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res,
                        uint32_t* count);
uint32_t QuillanGNL2EncapActionPkts(QuillanFastpath* fp, const QuillanFlowKey* key, hxk_QuillanMbuf** pkts,
                                    hxk_QuillanMbuf** outPkts, uint32_t* count, uint8_t inPort,
                                    QuillanActionObject* a, uint64_t* bytes, int64_t* perPkt, uint32_t* extra);
uint32_t QuillanGNL2DecapActionPkts(hxk_QuillanMbuf** pkts, uint32_t count, int64_t* perPkt);
uint32_t QuillanV4EncapActionPkts(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, hxk_QuillanMbuf** outPkts,
                                  uint32_t* count, uint8_t inPort, QuillanActionObject* a, uint64_t* bytes);

// Burst (quillan_burst.cc).
void QuillanProcessPkts(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, uint32_t count, uint32_t port, bool fcOn,
                        bool overlayPorts, bool samplingPorts);
// The burst's lookup with grouping alone, over keys parsed beforehand, in
// chunks of 64: groups are cleared instead of run, misses go nowhere. Returns
// the keys found (in a group or in the table). For measurements; the caller
// is the lcore's own world between its run calls.
HXK_EXPORT uint32_t Quillan_LookupParsedKeys(QuillanFastpath* fp, const QuillanFlowKey* keys, uint32_t count);

// Slow path (datapath/quillan_slowpath.cc).
struct QuillanSlowpath {
  uint32_t index;
  QuillanFastpathPersist* persist;
  QuillanSwitch* sw;
  const QuillanFlowKey* awaitedKey;
  QuillanActionObject* awaitedResult;
  struct rte_ring* fromSp;
  hxk_QuillanMbuf* batch[128];
  QuillanFlowKey batchKeys[128];
  uint32_t batchPort;
  uint32_t batchCount;
  uint64_t batchMask;
  QuillanPortStats stats[QUILLAN_MAX_PORTS];  // sp* counters, same order
};
struct QuillanSpFlowRecord {
  hxk_QuillanMbuf* pkts[8];
  QuillanFlowKey key;
  uint32_t count;
  uint8_t hasAction;
  uint32_t inPort;
  uint32_t outPort;
  QuillanActionObject* action;
};
extern QuillanSlowpath* quillanSlowpaths[QUILLAN_MAX_FASTPATHS];
HXK_ReturnStatus Quillan_InitSlowpath();
void Quillan_CleanupSlowpath();
HXK_ReturnStatus Quillan_SlowpathCreate(QuillanFastpath* fp);
void Quillan_SlowpathDestroy(QuillanFastpath* fp);
HXK_ReturnStatus Quillan_SlowpathAttachPort(QuillanPort* port);
void Quillan_SlowpathDetachPort(QuillanPort* port);
void Quillan_SpFillSpInputTmpBufs(QuillanFastpath* fp, hxk_QuillanMbuf* m, uint32_t port);
void Quillan_SpAddKeyed(QuillanFastpath* fp, hxk_QuillanMbuf* m, const QuillanFlowKey* key, uint32_t port);
HXK_ReturnStatus Quillan_SpProcessPkts(QuillanFastpath* fp, uint32_t port, uint32_t count);
HXK_ReturnStatus Quillan_SpSetCtxIDDWorldStorage(uint32_t index);
uint32_t QuillanProcessSpQueued(QuillanFastpath* fp);
void Quillan_SlowpathGetPortStats(QuillanSwitch* sw, uint32_t fp, uint32_t port, QuillanPortStats* out);
void Quillan_SlowpathClearPortStats(QuillanSwitch* sw, uint32_t fp, uint32_t port);
extern "C" HXK_ReturnStatus Quillan_KCPSlowpathOutput(hxk_PortID port, hxk_PktList* list);

// Injection (quillan_actions.cc).
uint32_t QuillanInjectBufsAndActionsToFp(QuillanFastpath* fp, uint32_t inPort, uint8_t outPort,
                                         const QuillanFlowKey* key, hxk_QuillanMbuf** bufs, uint32_t count,
                                         QuillanActionObject* action, uint8_t hasAction);

// A port's bit in an lcore's 128-bit port mask, with the mask's count.
inline void Quillan_SetPortBit(uint64_t* m, uint16_t* count, uint32_t p) {
  uint64_t b = 1ull << (p % 64);
  if (!(m[p / 64] & b)) {
    m[p / 64] |= b;
    ++*count;
  }
}
inline void Quillan_ClearPortBit(uint64_t* m, uint16_t* count, uint32_t p) {
  uint64_t b = 1ull << (p % 64);
  if (m[p / 64] & b) {
    m[p / 64] &= ~b;
    --*count;
  }
}

// Counter helpers shared by the fast and slow path.
inline void CountByClass(QuillanPortStats* s, bool tx, const uint8_t* dstMac, uint64_t bytes) {
  int c = Quillan_MACToFlag(dstMac);
  uint64_t* base = tx ? &s->txBytes : &s->rxBytes;
  // bytes, pkts, mcast bytes, mcast pkts, bcast bytes, bcast pkts
  int off = c == 1 ? 0 : (c == 2 ? 4 : 2);
  base[off] += bytes;
  base[off + 1] += 1;
}

}  // namespace ozn::quillan

#endif
