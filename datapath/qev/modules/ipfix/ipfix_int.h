// Internals of the IPFIX module: module-wide objects, the records of flows,
// ports and switches, and the functions the sources share.
//
// Locks, in the order they may be taken: the switch's hash-table lock
// (rank 12284, read by export passes, written by property updates), then
// any other module lock (12285: active-table storage and wheels, the send
// queue, the switch lists), then a bucket lock of a flow table (0x7fff).
// Flow records are freed only after an RCU grace period of the core's
// domain, once their last reference is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "hxk/netstack.h"
#include "hxk/pkt.h"
#include "hxk/port.h"
#include "ipfix_format.h"
#include "ipfix_parse.h"
#include "ipfix_sampler.h"
#include "ozn_core.h"
#include "ozn_hash_common.h"
#include "ozn_list.h"
#include "ozn_ipfix.h"

namespace ozn::ipfix {

// ---- module-wide ----
extern hxk_ModuleID gModuleID;
extern hxk_HeapID gHeap;
extern hxk_Slab gFlowSlab;
extern hxk_LogHandle gLog;
extern hxk_LogHandle gLogThrottled;
extern hxk_TimerQueue gTimerQueue[3];  // port timers, release retries, world-creation retries
extern hxk_Helper gHelper;
extern hxk_LockDomainID gLockDomain;
extern ozn_LockCreateRecord gLockProps;
extern hxk_NCSClient gNcs;
extern ozn_RCUCallID gRecordFreeCall;
extern hxk_uint64 gSrcPortAttr;
extern hxk_PktAttrHandle gFlowAttr;
extern uint32_t gHashTableSize;
extern uint32_t gFlowMaxCount;
extern uint64_t gStartMs;
extern uint64_t gStartCycles;

constexpr const char* kModuleName = "oznt-ipfix";
constexpr hxk_LockRank kRank = 12285;
constexpr hxk_LockRank kRankHashTable = 12284;
constexpr hxk_LockRank kRankBucket = 0x7fff;
constexpr uint32_t kTemplatePeriod = 60;
constexpr uint32_t kPortDataSlot = 8;
constexpr uint32_t kSrcPortAttrSlot = 3;
constexpr uint32_t kAgeChunk = 1000;
constexpr uint32_t kSendQueueMax = 8192;
constexpr uint16_t kExporterSourcePort = 12055;

void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
void LogThrottled(HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define IPFIX_LOG(level, ...) ::ozn::ipfix::Log(level, false, HXK_OK, __func__, __LINE__, __VA_ARGS__)
#define IPFIX_FAIL(status, ...) ::ozn::ipfix::Log(0, true, status, __func__, __LINE__, __VA_ARGS__)
#define IPFIX_THROTTLED(status, ...) ::ozn::ipfix::LogThrottled(status, __func__, __LINE__, __VA_ARGS__)
#define IPFIX_STATUS(s) hxk_StatusToString(s)

void* Alloc(size_t size);
void* AllocAligned(size_t size);
void Free(void* block);
HXK_ReturnStatus LockCreate(const char* name, hxk_LockRank rank, bool rw, ozn_Spinlock* out);
inline hxk_Spinlock L(ozn_Spinlock lock) { return reinterpret_cast<hxk_Spinlock>(lock); }

// Milliseconds since the epoch of a timer-cycle count.
uint64_t CyclesToEpochMs(uint64_t cycles);

// ---- lists ----
template <class T>
T* ContainerOf(ozn_ListLink* link, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset);
}

// ---- flow records ----
struct IpfixFlowRecord_ {
  ozn_ListLink exportLink;
  ozn_HashRcuLink hashLink;
  ozn_ListLink activeLink;
  ozn_ListLink idleLink;
  IpfixFlowData fd;
  uint64_t refs;
  hxk_uint64 rcuHead;
  uint8_t removed;  // out of the flow table
  uint32_t hash;    // of the key: most of a chain is passed over on it
};
static_assert(offsetof(IpfixFlowRecord_, hashLink) == 16 && offsetof(IpfixFlowRecord_, fd) == 56);
static_assert(sizeof(IpfixFlowRecord_) <= 248);
constexpr uint32_t kFlowRecordSize = 248;
inline IpfixFlowRecord_* Rec(IpfixFlowRecord* r) { return reinterpret_cast<IpfixFlowRecord_*>(r); }

void RecordIncRef(IpfixFlowRecord_* r, uint64_t n = 1);
void RecordDecRef(IpfixFlowRecord_* r);
void RecordFreeRcuCB(hxk_uint64* head);

// ---- active flow table ----
enum WheelKind : uint32_t { kWheelIdle = 0, kWheelActive = 1 };
struct Wheel {
  uint32_t kind;
  uint32_t slots;
  uint32_t current;
  ozn_ListLink* heads;
  ozn_ListLink expired;
  ozn_Spinlock lock;
};
struct IpfixATStorage {
  ozn_Spinlock lock;
  ozn_ListLink addedIdle;    // through idleLink
  ozn_ListLink addedActive;  // through activeLink
  Wheel idle;
  Wheel active;
};

struct IpfixSwitchData;
HXK_ReturnStatus ATInit(IpfixATStorage** out, uint32_t idleSeconds, uint32_t activeSeconds);
void ATAddRecord(IpfixATStorage* s, IpfixFlowRecord_* r);
bool ATRefresh(IpfixATStorage* s);
HXK_ReturnStatus ATAgeRecords(Wheel* w, ozn_ListLink* out);
void ATRemoveRecord(Wheel* w, IpfixFlowRecord_* r);
void ATAddRecordToArray(IpfixATStorage* s, IpfixFlowRecord_* r);
HXK_ReturnStatus ATResize(Wheel* w, uint32_t seconds);
bool ATEmpty(Wheel* w);
void ATCleanup(IpfixSwitchData* sw, IpfixATStorage* s);
void ATFree(IpfixATStorage* s);

// ---- ports and switches ----
struct IpfixSampling {
  hxk_Timer timer;
  uint32_t ticks;
  ParseCaches caches;
  Sampler sampler;
  IpfixATStorage* at;
  hxk_Timer retryTimer;
  std::atomic<uint8_t> freeing;
  uint64_t sequence;  // data records sent on the port's stream
};

struct IpfixPortData {
  uint32_t uplinkOnly;
  ozn_ListLink link;
  hxk_PortID portID;
  uint32_t activations;
  IpfixOznPortProp* prop;
  IpfixSwitchData* sw;
  IpfixSampling* sampling;
  uint16_t obsLen;
  uint8_t* obsID;
  hxk_IOChainHandle inHook;
  hxk_IOChainHandle outHook;
  IpfixStats* stats;
  uint8_t quillan;
  uint8_t uplinkConfigCount;
  uint8_t isUplink;
  uint8_t fromSwitch;
  uint8_t removing;  // our own hook removal, not the port's disconnect
};

struct IpfixSocket {
  std::atomic<int64_t> users;  // top bit: closing
  hxk_Socket sock;
};

struct PortCacheEntry {
  hxk_PortID port;
  uint32_t number;
};

struct ExportWorld {
  hxk_WorldID id;
  ozn_Spinlock lock;
  uint64_t wakeups;  // under lock
  uint64_t seen;
  hxk_Timer retry;
};

struct IpfixSwitchData {
  char name[128];
  ozn_ListLink ports;
  uint32_t portCount;
  uint32_t nonUplinkCount;
  uint32_t refUplinkPortCount;
  IpfixPortData** byIndex;
  uint32_t size;
  hxk_PortID mgmtPort;
  ozn_Spinlock tableLock;  // read-write
  ozn_HashTable* table;
  PortCacheEntry* portCache;
  hxk_NetEventHandle portCacheSub;
  hxk_NetEventHandle quillanSub;
  IpfixSocket* v4;  // freed by its last user once closing
  IpfixSocket* v6;
  uint32_t gnsPortCount;
  ExportWorld* world;
  std::atomic<uint8_t> freeing;
  hxk_Portset* ps;
  ozn_ListLink* resume;  // where the export world goes on
};

// The enhanced datapath's side of a port: its sampling set or taken away
// (logged when refused), and the portset's attach and detach events.
constexpr uint32_t kQuillanRemove = 0, kQuillanApply = 1;
HXK_ReturnStatus QuillanPortUpdate(hxk_PortID port, uint32_t mode, uint32_t samplingRate);
HXK_ReturnStatus QuillanEventsInit(IpfixSwitchData* sw, hxk_Portset* ps);
void QuillanEventsCleanup(IpfixSwitchData* sw);

// Flow table
HXK_ReturnStatus FlowTableCreate(IpfixSwitchData* sw);
void FlowTableDestroy(IpfixSwitchData* sw);
// The platform's byte hash of a key folded to 16 bytes, its high half
// folded into the bucket bits: its low bits alone spread keys that differ
// in few bytes badly.
uint32_t FlowHash(const void* key);
// Out of the table, if still there: the table's reference goes.
void FlowTableRemove(IpfixSwitchData* sw, IpfixFlowRecord_* r);

// Per-port statistics gathered over one batch, added at its end.
struct LocalStats {
  uint64_t c[sizeof(IpfixStats) / 8];
};
void StatsAdd(IpfixStats* to, const LocalStats& from);
inline void StatInc(LocalStats& s, size_t offset, uint64_t n = 1) { s.c[offset / 8] += n; }
#define IPFIX_STAT(field) offsetof(IpfixStats, field)

// Hooks (ipfix_flow.cc)
HXK_ReturnStatus LeafInputHook(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus LeafOutputHook(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus UplinkInputHook(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus UplinkOutputHook(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus FlowAttrInit();
void FlowAttrCleanup();

// Ports (ipfix_port.cc)
IpfixPortData* PortDataGet(hxk_PortID port);
HXK_ReturnStatus PortPropSet(hxk_Portset* ps, hxk_PortID port, const IpfixOznPortProp* prop, const uint8_t* obs,
                             bool fromSwitch, bool* changed, bool* insert);
HXK_ReturnStatus PortPropClear(hxk_Portset* ps, hxk_PortID port, bool fromSwitch, bool* changed, bool* insert);
void UplinkUpdate(hxk_Portset* ps, bool insert);
HXK_ReturnStatus UplinkInsert(hxk_Portset* ps, hxk_PortID port);
// One more reason for an uplink's hooks (inserted with the first), one less
// (removed with the last).
HXK_ReturnStatus UplinkHold(hxk_Portset* ps, hxk_PortID port);
void UplinkDrop(hxk_PortID port);
IpfixSwitchData* SwitchDataGet(hxk_Portset* ps);
HXK_ReturnStatus PortsetMsgInit();
void PortsetMsgCleanup();
HXK_ReturnStatus GranularClientInit();
void GranularClientCleanup();

// Export and send (ipfix_export.cc)
HXK_ReturnStatus SendWorldInit();
void SendWorldDestroy();
void SendWorldWakeup();
HXK_ReturnStatus SocketInit(IpfixSwitchData* sw);
void SocketDestroy(IpfixSwitchData* sw);
HXK_ReturnStatus ExportWorldInit(IpfixSwitchData* sw);
void ExportWorldDestroy(IpfixSwitchData* sw);
void ExportWorldWakeup(IpfixSwitchData* sw);
void TimerCB(void* data);
HXK_ReturnStatus ExportOnePortPartial(IpfixPortData* pd);  // takes the hash-table lock for reading
HXK_ReturnStatus PortCacheInit(IpfixSwitchData* sw, hxk_Portset* ps);
void PortCacheDestroy(IpfixSwitchData* sw);

// Device (ipfix_dev.cc) and the distributed-switch path (ipfix_gns.cc)
HXK_ReturnStatus DevInit();
void DevCleanup();
HXK_ReturnStatus GnsInit();
void GnsCleanup();

// Module use count
void UseInc();
void UseDec();

}  // namespace ozn::ipfix
