// Internals of the latency module: module-wide objects, switch and port
// records, the request flow table with its ageing, the port cache, the
// per-CPU sample tables and the statistics ring.
//
// Lock ranks (module domain): 12261 ageing wheel and new-record list,
// 12262 statistics ring (read-write), 12263 per-CPU sample tables; the
// flow-table bucket locks are the core domain's 0x7fff.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "hxk/pkt.h"
#include "hxk/port.h"
#include "ozn_core.h"
#include "ozn_hash_common.h"
#include "ozn_list.h"
#include "ozn_latency.h"

namespace ozn::latency {

// Ties the module together through two owners of state, one per switch and one per port. The
// switch record holds the flow table and VIF cache that its vNIC ports share; the port record
// points to it and holds the port's own filters, sampling settings, counters and ageing wheel. A
// filter builds a flow key, stores or takes a flow record by it, and passes finished samples to
// the per-CPU tables. The flow table must exist before a port inserts records, and a port needs
// its ageing data before it can record requests.
struct LatScale {
  uint64_t memGiB;
  uint32_t flowBuckets;
  uint32_t flowMax;
  uint32_t dataBuckets;
  uint32_t dataMax;
};

extern hxk_ModuleID latModuleID;
extern hxk_NCSClient latNcs;
extern hxk_HeapID latHeap;
// LatFlowRecord objects come from here and return here through the RCU callback.
extern hxk_Slab latSlab;
extern hxk_LogHandle latLogHandle;
extern hxk_LogHandle latLogThrottled;
extern hxk_TimerQueue latTimerQueue;
extern hxk_LockDomainID latLockDomain;
extern ozn_LockCreateRecord latLockModProp;
extern ozn_RCUCallID latRcuDeferredCallID;
extern std::atomic<uint16_t> latActivatedPortset;
// LAT_InitFlowTable reads it without a null test, so it must be set before a switch is set up.
extern const LatScale* latScale;

// Both locks of a LatAgingData have this rank, so one is released before the other is taken.
constexpr hxk_LockRank kRankAging = 12261;
constexpr hxk_LockRank kRankStats = 12262;
constexpr hxk_LockRank kRankData = 12263;
constexpr uint32_t kPortSlot = 12;
// Bounds a look-up to three key compares; a request that finds its bucket full is simply not
// recorded.
constexpr uint32_t kFlowBucketLimit = 3;
constexpr uint32_t kDataBucketLimit = 4;
// A record put in a slot at one turn leaves three turns later, which is the time a reply has to be
// matched.
constexpr uint16_t kAgingSlots = 4;

// ---- log ----
void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
void LogThrottled(HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int LogLevel();
// These are macros so that __func__ and __LINE__ name the caller.
#define LAT_LOG(level, ...) ::ozn::latency::Log(level, false, HXK_OK, __func__, __LINE__, __VA_ARGS__)
#define LAT_FAIL(status, ...) ::ozn::latency::Log(1, true, status, __func__, __LINE__, __VA_ARGS__)
#define LAT_THROTTLED(status, ...) ::ozn::latency::LogThrottled(status, __func__, __LINE__, __VA_ARGS__)
#define LAT_STATUS(s) hxk_StatusToString(s)

void* LAT_HeapAlloc(size_t size);
void* LAT_HeapAlign(size_t size);
void LAT_HeapFree(void* block);
HXK_ReturnStatus LockCreate(const char* name, hxk_LockRank rank, bool rw, ozn_Spinlock* out);
inline hxk_Spinlock L(ozn_Spinlock lock) { return reinterpret_cast<hxk_Spinlock>(lock); }
void UseInc();
void UseDec();

// ---- flow table ----
struct LatFlowKey {
  uint16_t kind;  // IPv4 0 TCP, 1 UDP, 2 ICMP; IPv6 16, 17, 18
  // Padding is spelled out because keys are compared as raw bytes.
  uint8_t pad0[2];
  // An IPv4 address takes the first four bytes and the other twelve must be zero; the separate
  // kinds keep it apart from an IPv6 address with the same bytes.
  uint8_t far[16];
  uint8_t near[16];
  uint16_t vlan;
  uint8_t pad1[2];
  uint32_t port;
};
// 2 + 2 + 16 + 16 + 2 + 2 + 4 is 44, so there are no hidden gaps that a byte compare would trip
// over.
static_assert(sizeof(LatFlowKey) == 44);

// Set last during insertion; a record without it is not yet given to replies.
constexpr uint8_t kFlowOnAging = 0x1;
// Whoever sets it, reply or timer, is the one that removes the record from the table.
constexpr uint8_t kFlowRemoved = 0x2;

struct LatFlowRecord {
  ozn_ListLink link;  // ageing lists
  ozn_HashRcuLink hash;
  LatFlowKey key;
  // The port the request was delivered to; its VIF id goes into the reply.
  uint32_t recvPort;
  // This host's timer at delivery, from which the responder time is taken.
  uint64_t deliveryTime;
  // The requesting host's stamp without bit 63. It means nothing on this host's clock and is only
  // sent back.
  uint64_t echoed;
  hxk_uint64 rcuHead;
  // One for the table and one for the ageing list, so a byte is ample.
  uint8_t refs;
  uint8_t flags;
};

// The packet path appends to newList under newLock alone, and the timer moves that list into the
// wheel, so filters do not wait on wheelLock.
struct LatAgingData {
  hxk_Timer timer;
  ozn_ListLink* slots;
  uint16_t slotCount;
  // The slot that takes new records at the next turn; the one after it is the next to expire.
  uint16_t current;
  ozn_Spinlock wheelLock;
  ozn_ListLink newList;
  ozn_Spinlock newLock;
};

#pragma pack(push, 1)
struct LatPortCacheEntry {
  // Sixteen binary bytes when isUuid is 1, otherwise text. All zero marks an empty entry.
  uint8_t vif[16];
  uint8_t isUuid;
};
#pragma pack(pop)

struct LatPortCache {
  // Indexed by the port's index in its portset, which must be checked against size.
  LatPortCacheEntry* entries;
  uint32_t size;
  hxk_NetEventHandle stateSub;
  hxk_NetEventHandle vifSub;
};

struct LatSwitchData {
  ozn_ListLink ports;
  uint32_t portCount;
  uint32_t pnicPortCount;
  uint8_t cacheStale;
  hxk_NetEventHandle quillanSub;
  ozn_HashTable* flowTable;
  LatPortCache cache;
  uint64_t* counters;  // [0] records made, [1] 0, [2] records aged out
  hxk_Portset* ps;
};

struct LatSampling {
  uint32_t method;
  uint32_t rate;
  uint64_t interval;  // timer cycles
};

struct LatPortData {
  ozn_ListLink link;
  hxk_IOChainHandle inFilter;
  hxk_IOChainHandle outFilter;
  uint32_t method;
  uint32_t rate;
  uint64_t interval;
  // At vNIC input it becomes bit 63 of the local stamp; at vNIC output it allows samples from the
  // pNIC stamp.
  uint8_t pnic;
  uint8_t quillan;
  std::atomic<uint32_t> seed;
  std::atomic<uint64_t> next;
  // While null, the vNIC output filter records no requests for this port.
  LatAgingData* aging;
  // While null, both vNIC filters pass the whole list on without counting.
  LatSwitchData* sw;
  uint8_t uplink;
  uint8_t uplinkRefs;
  // Makes flow keys carry the associated port's id instead of this port's.
  uint8_t associated;
  uint8_t removing;  // our own filter removal, not the port's disconnect
  // Input and output filters share the array: 0 to 5 and 6 to 11 on a vNIC, 0 to 3 and 4 to 6 on
  // an uplink.
  uint64_t* counters;
  hxk_PortID portID;
};

// Uplink requests.
constexpr uint8_t kUplinkInsert = 1;
constexpr uint8_t kUplinkRemove = 2;
constexpr uint8_t kUplinkUpdate = 4;
struct LatUplinkRequest {
  uint8_t flags;
  LatSampling sampling;
};

// lat_switch.cc
LatSwitchData* LAT_GetSwitchData(hxk_Portset* ps);
LatPortData* LAT_GetPortData(hxk_PortID port);
HXK_ReturnStatus LAT_InitPortData(hxk_PortID port, LatPortData** out);
void LAT_ClearPortData(hxk_PortID port);
HXK_ReturnStatus LATPortActivate(hxk_Portset* ps, hxk_PortID port, LatPortData* pd);
void LATPortDeactivate(hxk_Portset* ps, hxk_PortID port, LatPortData* pd);
HXK_ReturnStatus LAT_InstallIOChain(hxk_Portset* ps, hxk_PortID port, LatPortData* pd);
void LAT_UninstallIOChain(LatPortData* pd);
void LATUplinkUpdate(hxk_Portset* ps, uint8_t flags);
HXK_ReturnStatus LATUplinkInsert(hxk_Portset* ps, hxk_PortID port, const LatSampling& sampling);
void LATUplinkSamplingParamGet(hxk_Portset* ps, LatUplinkRequest* req);
void LATPortsetMsgEventCB(hxk_PortID port, uint64_t message, const void* payload, void* data);
HXK_ReturnStatus LATQuillanPortsetEventCallback(hxk_Portset* ps, const void* eventData);

// lat_prop.cc
HXK_ReturnStatus LAT_ZVPropInit();
HXK_ReturnStatus LAT_ZVPropCleanup();
HXK_ReturnStatus LATZVPortParamWrite(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value,
                                     uint32_t len);
void LATZVPortParamCleanup(hxk_Portset* ps, hxk_PortID port);
bool LATPortSamplingPropToParam(LatPortData* pd, const LatPortProp& prop);
void LATPortSamplingParamToParam(LatPortData* pd, const LatSampling& s);
// The decision for a batch: 0 none, 1 all, 2 a draw per packet.
enum class Batch { kNone, kAll, kDraw };
Batch LATSampleBatch(LatPortData* pd);
bool LATSampleDraw(LatPortData* pd);

// lat_flow.cc
HXK_ReturnStatus LAT_InitFlowTable(LatSwitchData* sw);
void LAT_ClearFlowTable(LatSwitchData* sw);
LatFlowRecord* LAT_InitFlowRecord();
void LAT_IncRefFlowRecord(LatFlowRecord* r);
void LAT_DecRefFlowRecord(LatFlowRecord* r);
void LATFreeFlowRecordRcuCB(hxk_uint64* head);
// Call it inside an RCU section and finish with the record before leaving; the caller gets no
// reference.
LatFlowRecord* LAT_FindFlowRecordNonPreempt(LatSwitchData* sw, const LatFlowKey& key);
void LAT_InsertFlowRecord(LatSwitchData* sw, LatPortData* pd, const LatFlowKey& key, uint64_t now, uint64_t echoed);
// slots must not be 0, as the timer divides by it.
HXK_ReturnStatus LAT_AgingDataActivate(LatPortData* pd, uint16_t slots);
void LAT_AgingDataDeactivate(LatPortData* pd);
void LAT_AgingTimerCB(void* data);
HXK_ReturnStatus LAT_InitPortCache(hxk_Portset* ps, LatSwitchData* sw);
void LAT_RefreshPortCache(hxk_Portset* ps, LatSwitchData* sw);
void LAT_ClearPortCache(LatSwitchData* sw);
HXK_ReturnStatus LAT_PortCacheFindVIF(LatSwitchData* sw, hxk_PortID port, uint8_t* vif, uint8_t* isUuid);

// lat_filter.cc
struct LatSample {
  // Two 4-byte port ids with zeros after them, or two 16-byte VIF ids, as vifIds tells.
  uint8_t ids[32];
  uint8_t idFlags;
  // Microseconds.
  uint64_t latency;
  uint8_t vifIds;
  uint8_t type;
};
HXK_ReturnStatus LAT_VNICInputFilter(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus LAT_VNICOutputFilter(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus LAT_UplinkInputFilter(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus LAT_UplinkOutputFilter(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);

// lat_data.cc
HXK_ReturnStatus LAT_InitLatencyData();
void LAT_DestroyLatencyData();
void LAT_StoreLatencyData(const LatSample& sample);
// Samples of one key gathered by a filter over its batch.
void LAT_StoreLatencyData(const LatSample& sample, uint64_t sum, uint64_t min, uint64_t max, uint64_t count);
// The ring under its lock held shared: n records into out (room for 4096).
uint32_t LAT_ReadStats(LatStatsRecord* out, bool reset);
void LAT_SetAggrPeriod(uint32_t us);
uint32_t LAT_GetAggrPeriod();

// lat_dev.cc
HXK_ReturnStatus LAT_DevInit();
void LAT_DevCleanup();

}  // namespace ozn::latency
