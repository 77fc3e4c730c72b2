// State and helpers shared by the flow cache's own files.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "hxk/gns.h"
#include "ozn_core.h"
#include "ozn_fc.h"
#include "ozn_fc_attr.h"
#include "ozn_hash_common.h"

/* ---- records of the cache ---- */

// Destination ports of one action entity: bit i is port index i.
struct FC_DportBV {
  hxk_uint32 numPorts;
  hxk_uint32 numWords;
  hxk_uint32 words[];
};

struct FC_ClientData {
  FC_VSwitchVlanActionData vlanData;
  FC_VSwitchLookupEntryActionData vsLookupData;
  FC_GNL2TrafficMarkActionData gnl2TmData;
  FC_OverlayVNIActionData vniData;
  FC_GNL2DecapActionData gnl2DecapData;
  FC_GNL2EncapActionData* gnl2EncapData;
  FC_GNRActionData* gnrData;
};

struct FC_ActionEntity {
  FC_ActionEntity* next;
  FC_ActionEntity* prev;
  hxk_uint32 actionsBitMap;
  FC_ClientData clientData;
  FC_ReplData replData;
  union {
    hxk_uint32 dport;  // one destination
    FC_DportBV* bv;    // several
  } dest;
  hxk_uint32 destCount;
};

enum : hxk_uint8 {
  FC_FLOW_ENTRY_FLAG_INUSE = 1,
  FC_FLOW_ENTRY_DEST_UPLINK = 2,
  FC_FLOW_ENTRY_FLAG_MULTI_PORTS = 4,
  FC_FLOW_ENTRY_FLAG_SLOWPATH = 8,
  FC_FLOW_ENTRY_FLAG_DROP = 0x10,
};

struct FC_FlowEntry {
  FC_FlowKey key;
  // The key's hash, kept to find the flow's bucket and slot again.
  hxk_uint32 keyHash;
  hxk_uint16 numActionEntities;
  hxk_uint16 numDports;
  hxk_uint16 numConfDports;
  hxk_uint16 tblId;
  hxk_uint8 flags;
  // A multi-destination flow keeps its entities on a list whose head is the
  // first two words of this one.
  FC_ActionEntity actionEntity;
  FC_FlowStats stats;
  hxk_uint64 created;
  hxk_uint64 confGen;
  FC_InvalEntity* dportEntity;
  FC_InvalEntity* sPortEntity;
};
static_assert(offsetof(FC_FlowEntry, key) == 0);

/* ---- per-CPU table ---- */
constexpr hxk_uint32 kFlowBuckets = 8192;
constexpr hxk_uint16 FC_MAX_ENTRIES_PER_CACHE_BUCKET = 8;

// A bucket's flows in their order of use, slot 0 the least recently used,
// with their key hashes beside: a hit compares the hashes and reorders a
// few words of the bucket instead of relinking its neighbours, so a look-up
// touches the bucket's two lines (an adjacent pair) and the flow alone.
// Slots from count on hold no flow (hash 0, entry null).
struct alignas(128) FC_Bucket {
  hxk_uint32 hash[FC_MAX_ENTRIES_PER_CACHE_BUCKET];
  hxk_uint32 count;
  FC_FlowEntry* entry[FC_MAX_ENTRIES_PER_CACHE_BUCKET];
};
static_assert(sizeof(FC_Bucket) == 128);

struct FC_FlowCache {
  hxk_uint16 tblId;
  hxk_uint64 flows;  // over all buckets
  hxk_uint64 counters[FC_STAT_COUNT];
  FC_Bucket buckets[kFlowBuckets];
};
constexpr hxk_uint32 kFlowBucketMask = kFlowBuckets - 1;
static_assert((kFlowBuckets & kFlowBucketMask) == 0);

/* ---- packet context of the input hook ---- */
struct FC_PktCtx {
  hxk_Pkt* pkt;
  hxk_uint8 tos;
  hxk_uint8 fromUplink;
  hxk_uint8 hashLen;
  hxk_uint8 hashBytes[38];
  hxk_uint8 largeTcp;
  hxk_uint8 mustCsum;
  // The network header the key was read from (always behind an untagged
  // Ethernet header): valid only while pkt is still l3Pkt, so a copy or a
  // piece asks the packet's header index again.
  hxk_Pkt* l3Pkt;
  hxk_uint16 l3Type;
  // The packet's key and the table it was looked up in, for replay.
  const FC_FlowKey* key;
  FC_FlowCache* table;
  hxk_PktList* generated;
};

/* ---- per-portset and per-port records ---- */
struct FC_ListLink {
  FC_ListLink* next;
  FC_ListLink* prev;
};

struct FC_PortsetData {
  FC_ListLink limitList;  // FC_PortData waiting for limit processing
  hxk_uint8 limitQueued;
  hxk_uint8 cacheEnabled;
  FC_SpoofguardHash* spoofguard;
  hxk_GNSClient portProp;
  hxk_GNSClient portsetProp;
  hxk_GNSClient mcastProp;
  hxk_NetEventHandle lagSub;
  hxk_NetEventHandle uplinksSub;
  hxk_uint8 enablePending;
  hxk_uint8 quillanActive;
};
static_assert(sizeof(FC_PortsetData) == 80);

struct FC_PortData {
  FC_ListLink links;
  hxk_uint8 limitSet;
  hxk_uint32 direction;
  hxk_IOChainHandle inputHook;
  hxk_IOChainHandle outputHook;
  hxk_uint32 portID;
  hxk_uint32 clientType;
};
static_assert(sizeof(FC_PortData) <= 64);

/* ---- dispatch data of one input batch ---- */
struct FC_DispatchEntry {
  FC_DportBV* bv;
  hxk_uint32 destCount;
  hxk_uint32 cursor;
};
struct FC_DispatchData {
  hxk_uint32 quickPort[16];
  FC_DispatchEntry entries[16];
  hxk_uint32 pktListCount;
  hxk_uint32 quickCount;
  hxk_uint32 fromHeap;
  hxk_uint32 pad;
  hxk_PktList lists[16];       // multi-destination
  hxk_PktList quickLists[16];  // single destination
};
static_assert(offsetof(FC_DispatchData, lists) == 336);

/* ---- the module's context ---- */
constexpr hxk_uint32 kInvalBuckets = 16384;
constexpr hxk_uint32 kDefaultFlowTimeoutMs = 180000;

struct FC_Ctx {
  hxk_uint32 flowTimeout;
  hxk_uint8 statsLevel;
  std::atomic<hxk_uint8> enabled;
  hxk_PCPUStorage storage;
  hxk_Slab slabFE, slabAE, slabBV, slabEncap, slabGnr, slabInval, slabTable, slabDispatch;
  std::atomic<ozn_HashTable*> invalTable;
  hxk_uint32 maxPorts;
  hxk_uint32 portBitsRounded;
  hxk_uint32 portWords;
  hxk_uint64 bvSize;
};

namespace ozn::fc {

extern FC_Ctx fcCtx;
extern std::atomic<hxk_uint64> globalConfGen;  // never reset
extern hxk_HeapID fcHeap;
extern hxk_ModuleID fcModID;
extern hxk_LogHandle fcLog;
extern hxk_LogHandle fcLogThrottled;
extern hxk_uint8 fcLogLevel;
extern hxk_Spinlock fcPortSetLock;
extern hxk_Spinlock fcGNRInvalLock;
extern hxk_Spinlock fcSpoofguardHashLock;
extern hxk_Spinlock fcGlobalMutex;
// Per-port records and the portsets' limit lists: property and event
// handlers and the limit helper change them from different worlds.
extern hxk_Spinlock fcPortDataMutex;
extern hxk_Helper FC_Helper;
extern std::atomic<hxk_uint8> fcDestroyActive;
extern std::atomic<hxk_uint64> numPsFcEnabled;
extern std::atomic<hxk_uint8> multipleDestsEnabled;
extern hxk_PktAttrHandle fcPktAttrHandle;
extern hxk_uint64 vxlanPktAttrHandle;
extern hxk_uint64 tfPktAttrHandle;
extern hxk_uint32 maxGeneveOptionsLength;

// Log lines of the module's form; see fc_main.cc. level: the fcLogLevel a
// line needs; error lines go to the platform's error class.
void Log(hxk_LogHandle handle, int level, bool error, HXK_ReturnStatus status, const char* func, int line,
         const char* fmt, ...) HXK_PRINTF(7, 8);
// Before the logs exist.
void LogNoHandle(const char* fmt, ...) HXK_PRINTF(1, 2);

inline hxk_uint64 NowMs() {
  hxk_uint64 c = hxk_TimerMonotonicCounter(), f = hxk_GetMonotonicCounterFrequency();
  return f ? (c / f) * 1000 + (c % f) * 1000 / f : 0;
}

void* HeapAlloc(size_t size);  // zeroed, from the module heap
void HeapFree(void* p);

/* RCU of the core's domain. */
inline hxk_RCUCookie RCUEnter() {
  hxk_RCUCookie c = 0;
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &c);
  return c;
}
inline void RCUExit(hxk_RCUCookie c) { hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), c); }

/* Counters of the per-CPU table, kept while the statistics level is above 1. */
inline void Count(FC_FlowCache* t, int index, hxk_uint64 n = 1) {
  if (t != nullptr && fcCtx.statsLevel > 1) t->counters[index] += n;
}
// The same for callers that hold no table: takes the CPU's own.
void CountHere(int index, hxk_uint64 n = 1);

/* ---- 21.101 frame ---- */
FC_PortData* FC_GetPortData(hxk_uint32 portID);
void FC_ClearPortData(hxk_uint32 portID);
HXK_ReturnStatus PortsetClassIsVswitch(hxk_Portset* ps, const char** cls);

/* ---- 21.102 tables ---- */
HXK_ReturnStatus FC_MemInit();
void FC_MemCleanup();
HXK_ReturnStatus FC_PCPUCacheCreate();
void FC_PCPUCacheDestroy(bool freeFlows);
// The CPU's table, its per-CPU slot held until the release, which is given
// the slot back rather than looking it up again.
FC_FlowCache* FC_AcquirePCPUTable(void** slot);
void FC_ReleasePCPUTable(FC_FlowCache* t, void* slot);
HXK_ReturnStatus FC_PCPUFlowEntryAdd(FC_FlowCache* t, FC_FlowEntry* e);
// The same for a caller that has the key's FC_CustomHashCB already.
HXK_ReturnStatus FC_PCPUFlowEntryAddHashed(FC_FlowCache* t, FC_FlowEntry* e, hxk_uint32 keyHash);
HXK_ReturnStatus FC_PCPUFlowEntryFind(FC_FlowCache* t, const FC_FlowKey* key, FC_FlowEntry** out);
void FC_PCPUFlowEntryDelete(FC_FlowCache* t, FC_FlowEntry* e);
hxk_uint32 FC_KeyLen(const FC_FlowKey* key);
hxk_uint32 FC_CustomHashCB(const void* key);
// Whether the first N bytes (at least 16) of two keys are equal: 16-byte
// blocks, the last one ending at N (it may overlap the one before), so a
// key's compare is a few loads and no branches.
template <hxk_uint32 N>
inline bool FC_KeyBlocksEqual(const void* a, const void* b) {
  static_assert(N >= 16);
  const auto* p = static_cast<const hxk_uint8*>(a);
  const auto* q = static_cast<const hxk_uint8*>(b);
  auto block = [&](hxk_uint32 at) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at)));
  };
  __m128i diff = block(N - 16);
  for (hxk_uint32 at = 0; at + 16 < N; at += 16) diff = _mm_or_si128(diff, block(at));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xffff;
}

// Whether the first len bytes (a multiple of 4) of two keys are equal;
// inline, as a packet compares keys once or twice, instead of a call to
// memcmp.
inline bool FC_KeyBytesEqual(const void* a, const void* b, hxk_uint32 len) {
  if (len == FC_FLOWKEY_V6_LEN) return FC_KeyBlocksEqual<FC_FLOWKEY_V6_LEN>(a, b);
  if (len == FC_FLOWKEY_V4_LEN) return FC_KeyBlocksEqual<FC_FLOWKEY_V4_LEN>(a, b);
  const auto* p = static_cast<const hxk_uint8*>(a);
  const auto* q = static_cast<const hxk_uint8*>(b);
  hxk_uint64 diff = 0;
  hxk_uint32 i = 0;
  for (; i + 8 <= len; i += 8) {
    hxk_uint64 x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    diff |= x ^ y;
  }
  for (; i < len; i += 4) {
    hxk_uint32 x, y;
    std::memcpy(&x, p + i, 4);
    std::memcpy(&y, q + i, 4);
    diff |= x ^ y;
  }
  return diff == 0;
}
static_assert(FC_FLOWKEY_V4_LEN % 4 == 0 && FC_FLOWKEY_V6_LEN % 4 == 0 && sizeof(FC_FlowKey) % 4 == 0);

// The flow of `key` (whose FC_CustomHashCB is `hash`); a hit moves to its
// bucket's tail, leaving the least recently used flow at the head.
FC_FlowEntry* FC_TableFind(FC_FlowCache* t, const FC_FlowKey* key, hxk_uint32 hash);
// The same, hashing the key itself.
FC_FlowEntry* FC_TableFindKey(FC_FlowCache* t, const FC_FlowKey* key);
// The packets of an input batch whose keys are made and whose buckets and
// flows are fetched together before their look-ups.
constexpr hxk_uint32 kLookupWindow = 16;
// Starts the fetch of the bucket a look-up of `hash` reads.
inline void FC_TablePrefetch(const FC_FlowCache* t, hxk_uint32 hash) {
  const FC_Bucket* b = &t->buckets[hash & kFlowBucketMask];
  __builtin_prefetch(b);
  __builtin_prefetch(reinterpret_cast<const char*>(b) + 64);
}
// Bit n set where slot n holds `hash`; slots past the count (no entry) may
// match and are skipped by the caller.
inline hxk_uint32 FC_BucketSlotsWithHash(const FC_Bucket& b, hxk_uint32 hash) {
  static_assert(FC_MAX_ENTRIES_PER_CACHE_BUCKET == 8);
  const __m128i want = _mm_set1_epi32(static_cast<int>(hash));
  const __m128i lo = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(b.hash)), want);
  const __m128i hi = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(b.hash + 4)), want);
  return static_cast<hxk_uint32>(_mm_movemask_ps(_mm_castsi128_ps(lo)) |
                                 _mm_movemask_ps(_mm_castsi128_ps(hi)) << 4);
}
// Starts the fetch of the key of the flow a look-up of `hash` would compare
// first; its bucket should be on its way already (FC_TablePrefetch), so a
// batch prefetches all its buckets before their flows. Only a hint: the
// look-up itself scans the bucket again.
inline void FC_TablePrefetchFlow(const FC_FlowCache* t, hxk_uint32 hash) {
  static_assert(sizeof(FC_FlowKey) <= 128);
  const FC_Bucket& b = t->buckets[hash & kFlowBucketMask];
  const hxk_uint32 match = FC_BucketSlotsWithHash(b, hash);
  if (match == 0) return;
  const FC_FlowEntry* e = b.entry[__builtin_ctz(match)];
  if (e == nullptr) return;
  __builtin_prefetch(e);
  __builtin_prefetch(reinterpret_cast<const char*>(e) + sizeof(FC_FlowKey) - 1);
}
// Puts e (keyHash set) at its bucket's tail; the bucket has room.
void FC_TableLinkTail(FC_FlowCache* t, FC_FlowEntry* e);
void FC_TableUnlink(FC_FlowCache* t, FC_FlowEntry* e);
hxk_uint32 FC_Crc32c(const void* data, hxk_uint32 len, hxk_uint32 seed);
// Walks every CPU's table (callback returns non-zero to go on).
typedef int (*FC_FlowIterFn)(FC_FlowCache* t, FC_FlowEntry* e, void* data);
void FC_PCPUIterateAllPCPUS(FC_FlowIterFn fn, void* data);
HXK_ReturnStatus FC_HashTableCount(hxk_uint64* total);
void FC_PCPUGetAllPCPUFeStats(FC_CacheStats* out);
void FC_HashFree();
// count: the flows of one bucket.
typedef void (*FC_BucketFn)(FC_FlowCache* t, hxk_uint32 count, void* data);
void FC_PCPUHashStatsAllPCPUS(FC_BucketFn fn, void* data);

/* ---- 21.103 insertion ---- */
HXK_ReturnStatus FC_FlowAttrSet(FC_FlowCache* t, hxk_Pkt* pkt, const FC_FlowKey* key);
// keyHash: the key's FC_CustomHashCB. Inline: every packet of the input
// hook takes it between its hash and its look-up.
inline HXK_ReturnStatus FC_FlowLookupOrAttrSet(FC_FlowCache* t, hxk_Pkt* pkt, const FC_FlowKey* key,
                                               hxk_uint32 keyHash, FC_FlowEntry** out) {
  *out = nullptr;
  if (t == nullptr) return HXK_NO_MEMORY;
  if ((*out = FC_TableFind(t, key, keyHash)) != nullptr) {
    Count(t, FC_STAT_LOOKUP_NHITS);
    return HXK_OK;
  }
  FC_FlowAttrSet(t, pkt, key);
  Count(t, FC_STAT_LOOKUP_NMISSES);
  return HXK_CACHE_MISS;
}
HXK_ReturnStatus FC_FlowCheckAndInsert(FC_FlowCache* t, hxk_Pkt* pkt, FC_FlowEntryAttr* attr, FC_FlowEntry** out,
                                       hxk_uint32 dport);
void FC_PCPUFreeFlowEntry(FC_FlowCache* t, FC_FlowEntry* e);
void FC_PCPUFlowEntryDeleteAndFree(FC_FlowCache* t, FC_FlowEntry* e, bool invalLockHeld);
void FC_GetFlowKeyStr(const FC_FlowKey* key, char* buf, size_t len);
void FC_GetFlowActionsStr(hxk_uint32 actions, char* buf, size_t len);
void FC_FlushEntityStats(FC_FlowEntry* e, FC_ActionEntity* a);
// Each action entity of a flow, in list order.
template <typename Fn>
void ForEachEntity(FC_FlowEntry* e, Fn fn) {
  if (!(e->flags & FC_FLOW_ENTRY_FLAG_MULTI_PORTS)) {
    fn(&e->actionEntity);
    return;
  }
  FC_ActionEntity* head = &e->actionEntity;
  for (FC_ActionEntity *a = head->next, *n; a != head; a = n) {
    n = a->next;
    fn(a);
  }
}

/* ---- 21.104 ageing ---- */
HXK_ReturnStatus FC_AgeingWorldCreate();
HXK_ReturnStatus FC_AgeingWorldTerminate();
bool FC_EntryIsValid(const FC_FlowEntry* e, hxk_uint64 now);

/* ---- 21.105 / 21.106 switches and ports ---- */
void FCVSwitchActivateEventCB(hxk_Portset* ps, void* eventData, void* cbData);
void FCVSwitchDeactivateEventCB(hxk_Portset* ps, void* eventData, void* cbData);
void FC_UplinkEventCB(const char* uplinkName, hxk_uint32 event, void* data);
void FC_PortEventEnableCB(hxk_SwitchPortID port, void* eventData, void* cbData);
void FC_SIBRELApplyEventCB(hxk_SwitchPortID port, void* eventData, void* cbData);
void FC_SIBRELDisableEventCB(hxk_SwitchPortID port, void* eventData, void* cbData);
HXK_ReturnStatus FC_PortsetPropSet(hxk_Portset* ps, const char* key, const void* value, hxk_uint32 len);
HXK_ReturnStatus FC_PortsetPropClear(hxk_Portset* ps, const char* key);
void FCCacheResourcesDestroy();
HXK_ReturnStatus FC_SpoofguardHashInit(FC_SpoofguardHash** out);
void FC_SpoofguardHashDelete(FC_SpoofguardHash* table);

/* ---- 21.110 actions ---- */
HXK_ReturnStatus FC_PktAttrRegister();
void FC_PktAttrDeregister();
FC_FlowEntryAttr* FC_AttrOf(hxk_Pkt* pkt);
void FC_CallEntryInit(FC_ActionEntity* a);
void FC_CallEntryCleanup(FC_ActionEntity* a);
const FC_ClientActions* FC_Client(hxk_uint64 handle);

/* ---- 21.111 / 21.112 / 21.113 datapath ---- */
hxk_uint32 FC_DispatchInit();
HXK_ReturnStatus FC_DispatchDataSlabCreate();
void FC_DispatchDataSlabDestroy();
HXK_ReturnStatus FC_LookupInput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
HXK_ReturnStatus FC_FastPathOutput(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void* priv);
FC_DispatchData* FC_DispatchTake();
void FC_DispatchGive(FC_DispatchData* d);
HXK_ReturnStatus FC_ForwardFastPathQuickList(FC_DispatchData* d, hxk_IOChainHandle input, hxk_uint32* resumed);
void FC_ForwardFastpathPktList(hxk_Portset* ps, FC_DispatchData* d, hxk_uint32* resumed);
HXK_ReturnStatus FC_FileSingle(FC_DispatchData* d, hxk_uint32 dport, hxk_PktList* pkts, hxk_IOChainHandle input,
                               hxk_uint32* resumed);
// The same for one packet on no list.
void FC_FileOne(FC_DispatchData* d, hxk_uint32 dport, hxk_Pkt* pkt, hxk_IOChainHandle input, hxk_uint32* resumed);
HXK_ReturnStatus FCHandleMultipleDestinationPorts(hxk_Portset* ps, FC_FlowEntry* e, FC_PktCtx* ctx,
                                                  FC_DispatchData* d, hxk_PktListIter* iter, bool* consumed,
                                                  hxk_IOChainHandle input, hxk_uint32* resumed);
// The frame's bytes at offset: in place where the mapped part (base, mapped
// bytes long) holds them, else copied into buf.
inline HXK_ReturnStatus FC_FrameBytesAt(hxk_Pkt* pkt, const hxk_uint8* base, hxk_uint32 mapped, hxk_uint32 offset,
                                        hxk_uint32 len, const hxk_uint8** out, hxk_uint8* buf, hxk_uint32 bufLen) {
  hxk_uint32 n = len < bufLen ? len : bufLen;
  if (mapped >= offset + n) {
    *out = base + offset;
    return HXK_OK;
  }
  HXK_ReturnStatus st = hxk_PktCopyBytesOut(buf, n, offset, pkt);
  if (st == HXK_OK) *out = buf;
  return st;
}
inline HXK_ReturnStatus ozn_PktFrameDataGet(hxk_Pkt* pkt, hxk_uint32 offset, hxk_uint32 len, const hxk_uint8** out,
                                            hxk_uint8* buf, hxk_uint32 bufLen) {
  return FC_FrameBytesAt(pkt, hxk_PktFrameMappedPointerGet(pkt), hxk_PktFrameMappedLenGet(pkt), offset, len, out,
                         buf, bufLen);
}
inline bool Eth_IsBroadcastAddr(const hxk_uint8 mac[6]) {
  return (mac[0] & mac[1] & mac[2] & mac[3] & mac[4] & mac[5]) == 0xff;
}
HXK_ReturnStatus FC_IOChainsInsert(hxk_uint32 portID, hxk_uint32 direction);
HXK_ReturnStatus FC_IOChainsRemove(hxk_uint32 portID);
void FC_FastpathNotify(hxk_uint32 kind, hxk_uint64 id);
void FC_FastpathGnrNotify(hxk_uint32 id, bool added);
hxk_uint32 FC_PartialCopyLen(hxk_Pkt* pkt, hxk_uint32 frameBytes, HXK_ReturnStatus* st);

/* ---- 21.114 device, 21.115 replay ---- */
HXK_ReturnStatus CharDev_Init();
void CharDev_Cleanup();
HXK_ReturnStatus FC_FastPathActionsHandle(FC_PktCtx* ctx, FC_FlowEntry* e, FC_ActionEntity* a, hxk_PktList* generated,
                                          bool multiDest);

/* ---- 21.120 invalidation ---- */
HXK_ReturnStatus FC_InvalTblInit();
void FC_InvalTblCleanup();
void FC_InvalTimerCB(void* data);
HXK_ReturnStatus FC_InvalEntityGet(const FC_InvalHashKey* key, FC_InvalEntity** out);
HXK_ReturnStatus FC_PortInvalEntityGet(hxk_uint32 port, FC_InvalEntity** out);
HXK_ReturnStatus FC_PortInvalEntityInit(hxk_uint32 port, FC_InvalEntity** out, hxk_uint8 dir);
// Called inside a section of the core's RCU domain (the output hook's),
// which keeps the entities found alive.
HXK_ReturnStatus FC_FlowEntryInvalInit(FC_FlowEntry* e, FC_ActionEntity* a);
void FC_FlowEntryInvalCleanup(FC_FlowEntry* e, FC_ActionEntity* a);
void FC_FlowEntryInvalCleanupLocked(FC_FlowEntry* e, FC_ActionEntity* a);
// The same section as FC_FlowEntryInvalInit.
HXK_ReturnStatus FC_HandleDestPortFCDisabled(FC_FlowEntry* e, FC_ActionEntity* a, hxk_uint32 port, bool* isUplink,
                                            bool* disabled);
HXK_ReturnStatus FC_InvalidateEntitiesUsingId(hxk_uint8 type, hxk_uint32 id);
typedef bool (*FC_InvalIterFn)(FC_InvalEntity* e, void* data);
HXK_ReturnStatus FC_InvalTableIterate(FC_InvalIterFn fn, void* data);
HXK_ReturnStatus FC_InvalTableCount(hxk_uint64* out);
FC_InvalEntity* FC_GnrEntityOf(const FC_GNRActionData* g, int i);
void FC_SetGnrEntity(FC_GNRActionData* g, int i, FC_InvalEntity* e);

/* ---- 21.121 live upgrade ---- */
HXK_ReturnStatus FC_RtmSubscribe();
void FC_RtmUnsubscribe();

}  // namespace ozn::fc

// Log at a level (a line needs fcLogLevel >= level).
#define FC_LOG(level, fmt, ...)                                                                      \
  do {                                                                                               \
    if (::ozn::fc::fcLogLevel >= (level))                                                            \
      ::ozn::fc::Log(::ozn::fc::fcLog, (level), false, HXK_OK, __func__, __LINE__, fmt, ##__VA_ARGS__); \
  } while (0)
// An error line with the status's code (written at level 2 and up).
#define FC_ERR(st, fmt, ...)                                                                         \
  do {                                                                                               \
    if (::ozn::fc::fcLogLevel >= 2)                                                                  \
      ::ozn::fc::Log(::ozn::fc::fcLog, 2, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__);         \
  } while (0)
// The same on the throttled log, for per-packet failures.
#define FC_TERR(st, fmt, ...)                                                                        \
  do {                                                                                               \
    if (::ozn::fc::fcLogLevel >= 2)                                                                  \
      ::ozn::fc::Log(::ozn::fc::fcLogThrottled, 2, true, (st), __func__, __LINE__, fmt, ##__VA_ARGS__); \
  } while (0)
