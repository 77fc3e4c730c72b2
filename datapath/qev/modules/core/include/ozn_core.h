/* Exports of the core module (name space com.talvor.ozn.core): locks, the
 * build number, CRC32-C tables, control-plane channels, per-port data,
 * helper queues, timers, deferred calls, packet attributes and flags,
 * multicast routing domains. */
#ifndef OZN_CORE_H
#define OZN_CORE_H

#include "hxk/hxk.h"
#include "hxk/pkt.h"

/* The Geneve options' in-memory form, in the modules' shared
 * ozn_geneve_opts.h. */
typedef struct OZN_GeneveEncapData OZN_GeneveEncapData;

HXK_EXTERN_C_BEGIN

/* ---- locks, build, clock, CRC ---- */
typedef hxk_uint64 ozn_Spinlock; /* (ozn_Spinlock)-1 holds no lock */
#define OZN_INVALID_LOCK ((ozn_Spinlock)-1)

typedef struct ozn_LockCreateRecord {
  hxk_LockDomainID domain; /* normally OZN_LockGetDomainID() */
  hxk_ModuleID moduleID;
  hxk_HeapID heap;
} ozn_LockCreateRecord;

HXK_EXPORT hxk_LockDomainID OZN_LockGetDomainID(void);
HXK_EXPORT HXK_ReturnStatus ozn_SpinlockCreate(const char* name, hxk_LockRank rank,
                                               const ozn_LockCreateRecord* record, ozn_Spinlock* out);
HXK_EXPORT HXK_ReturnStatus ozn_SpinlockCreateRW(const char* name, hxk_LockRank rank,
                                                 const ozn_LockCreateRecord* record, ozn_Spinlock* out);
HXK_EXPORT void ozn_SpinlockDestroy(ozn_Spinlock* lock);

HXK_EXPORT extern hxk_uint32 OZN_BUILD_NUMBER;
HXK_EXPORT extern hxk_uint64 oznMonotonicCounterFrequency;
HXK_EXPORT extern hxk_uint32 gCrc32SlicingTable[8][256];
HXK_EXPORT extern hxk_uint32 crc32Shift21[4][256];
HXK_EXPORT extern hxk_uint32 crc32Shift170[4][256];
HXK_EXPORT extern hxk_uint8 ozn_Crc32InstructionsSupported;
HXK_EXPORT extern hxk_uint8 ozn_Crc32IsInitialized;

/* ---- control-plane channels ---- */
typedef struct ozn_CPMsgHdr {
  hxk_uint16 type;   /* big-endian */
  hxk_uint16 length; /* big-endian, header included */
} ozn_CPMsgHdr;

#define OZN_CP_MSG_SEND 0u
#define OZN_CP_MSG_TASK 1u

typedef struct ozn_CPMsgNode {
  void* link; /* the core's while queued; holds the node's heap otherwise */
  hxk_uint32 kind;
  hxk_uint32 user;
  ozn_CPMsgHdr hdr;
  hxk_uint8 body[];
} ozn_CPMsgNode;

typedef struct ozn_CPChannel ozn_CPChannel;

typedef struct ozn_CPChannelTxOps {
  hxk_Bool (*check)(ozn_CPMsgNode* node);
  HXK_ReturnStatus (*preprocess)(ozn_CPMsgNode* node);
} ozn_CPChannelTxOps;

typedef struct ozn_CPChannelRxOps {
  void (*process)(const ozn_CPMsgHdr* msg); /* header and body; copy what you keep */
} ozn_CPChannelRxOps;

typedef struct ozn_CPChannelInfo {
  const char* name;
  const ozn_CPChannelTxOps* txOps;
  const ozn_CPChannelRxOps* rxOps;
  hxk_uint32 queueLimit;
  hxk_HeapID heap;
} ozn_CPChannelInfo;

HXK_EXPORT HXK_ReturnStatus ozn_CPCreateChannel(const ozn_CPChannelInfo* info, ozn_CPChannel** out);
HXK_EXPORT HXK_ReturnStatus ozn_CPDestroyChannel(ozn_CPChannel* channel);
HXK_EXPORT ozn_CPMsgNode* ozn_CPMsgAlloc(hxk_HeapID heap, hxk_uint32 totalLength);
HXK_EXPORT void ozn_CPMsgFree(hxk_HeapID heap, ozn_CPMsgNode* node);
/* The post takes the node in every case: on HXK_OK the channel owns it; on
 * any failure (no channel, a refused kind, a full queue) it is freed. */
HXK_EXPORT HXK_ReturnStatus ozn_CPPostMsg(ozn_CPChannel* channel, ozn_CPMsgNode* node);
HXK_EXPORT HXK_ReturnStatus ozn_CPProbe(ozn_CPChannel* channel);

/* ---- per-port and per-portset data ---- */
#define OZN_PORT_DATA_SLOTS 13
#define OZN_PORTSET_DATA_SLOTS 3
typedef void (*ozn_PortDisconnectCB)(hxk_SwitchPortID portID);

HXK_EXPORT HXK_ReturnStatus ozn_PortVoltaliteDataSet(hxk_SwitchPortID port, hxk_uint32 slot, hxk_uint64 value,
                                                     ozn_PortDisconnectCB cb);
HXK_EXPORT HXK_ReturnStatus ozn_PortVoltaliteDataGet(hxk_SwitchPortID port, hxk_uint32 slot, hxk_uint64* out);
HXK_EXPORT HXK_ReturnStatus ozn_PortVoltaliteDataUnset(hxk_SwitchPortID port, hxk_uint32 slot);
HXK_EXPORT HXK_ReturnStatus ozn_PortsetVolatileDataSet(hxk_Portset* ps, hxk_uint32 slot, hxk_uint64 value);
HXK_EXPORT HXK_ReturnStatus ozn_PortsetVolatileDataGet(hxk_Portset* ps, hxk_uint32 slot, hxk_uint64* out);
HXK_EXPORT HXK_ReturnStatus ozn_PortsetVolatileDataUnset(hxk_Portset* ps, hxk_uint32 slot);
HXK_EXPORT HXK_ReturnStatus ozn_PortsetVolatileClear(hxk_Portset* ps);

/* ---- helper queues ---- */
typedef hxk_uint64 ozn_HelperQueue; /* 0..2 static, else dynamic; -1 none */
#define OZN_HELPER_QUEUE_NONE ((ozn_HelperQueue)-1)
typedef void (*ozn_HelperTaskFn)(void* arg);
typedef struct ozn_HelperTask {
  ozn_HelperTaskFn fn;
  hxk_uint64 arg;
  hxk_uint32 delayMs;
  hxk_uint64 tag;
  hxk_uint64 props;
} ozn_HelperTask;

HXK_EXPORT HXK_ReturnStatus ozn_HelperPostTask(ozn_HelperQueue queue, const ozn_HelperTask* task);
HXK_EXPORT HXK_ReturnStatus ozn_HelperCancelTask(ozn_HelperQueue queue, hxk_uint64 tag, hxk_uint32* count);
HXK_EXPORT HXK_ReturnStatus ozn_HelperGetRequestCount(ozn_HelperQueue queue, hxk_uint32* count);
HXK_EXPORT hxk_uint32 ozn_HelperGetWorldsLimit(void);
HXK_EXPORT HXK_ReturnStatus ozn_HelperDynQueueCreate(const char* name, hxk_uint32 worlds, hxk_uint32 requests,
                                                     hxk_uint32 flags, ozn_HelperQueue* out);
HXK_EXPORT HXK_ReturnStatus ozn_HelperDynQueueDestroy(ozn_HelperQueue queue);
HXK_EXPORT HXK_ReturnStatus ozn_HelperClearPendingTasks(hxk_uint32 index);

/* ---- timers ---- */
typedef hxk_uint64 ozn_TimerQueue; /* 0..7 static, else dynamic; -1 none */
#define OZN_TIMER_QUEUE_NONE ((ozn_TimerQueue)-1)
typedef struct ozn_TimerRecord {
  ozn_TimerQueue queue;
  hxk_TimerCallback callback;
  hxk_uint64 arg;
  hxk_int64 timeoutUs;
  hxk_LockDomainID domain;
  hxk_LockRank rank;
} ozn_TimerRecord;

HXK_EXPORT HXK_ReturnStatus ozn_TimerStaticQueueCreate(const char* name, hxk_uint32 flags, hxk_uint32 index);
HXK_EXPORT void ozn_TimerStaticQueueDestroy(hxk_uint32 index);
HXK_EXPORT HXK_ReturnStatus ozn_TimerDynQueueCreate(const char* name, hxk_uint32 flags, ozn_TimerQueue* out);
HXK_EXPORT HXK_ReturnStatus ozn_TimerDynQueueDestroy(ozn_TimerQueue queue);
HXK_EXPORT HXK_ReturnStatus ozn_TimerScheduleOneShot(const ozn_TimerRecord* record, hxk_Timer* out);
HXK_EXPORT HXK_ReturnStatus ozn_TimerSchedulePeriodic(const ozn_TimerRecord* record, hxk_Timer* out);
/* 1 pending, 0 not, HXK_BAD_PARAM for timer 0. */
HXK_EXPORT hxk_uint32 ozn_TimerIsPending(hxk_Timer timer);
HXK_EXPORT HXK_ReturnStatus ozn_TimerCancel(hxk_Timer timer, hxk_Bool wait);

/* ---- deferred calls ---- */
typedef hxk_uint16 ozn_RCUCallID;
#define OZN_RCU_CALL_NONE ((ozn_RCUCallID)0xffff)
typedef void (*ozn_RCUDeferredCB)(hxk_uint64* node);

HXK_EXPORT hxk_RCUDomain OZN_RCUGetDomainHandle(void);
HXK_EXPORT HXK_ReturnStatus OZN_RCUDeferredCallRegister(hxk_ModuleID module, ozn_RCUDeferredCB cb,
                                                        ozn_RCUCallID* out);
HXK_EXPORT void OZN_RCUCallAfterGracePeriod(ozn_RCUCallID id, hxk_uint64* node);
HXK_EXPORT void OZN_RCUDomainBarrier(void);
HXK_EXPORT void OZN_RCUDeferredCallUnregister(ozn_RCUCallID id);

/* ---- packet attributes and flags ---- */
#define OZN_PKT_ATTR_SLOT_BASE 0x3E8F6798ADCF2300ull
#define OZN_PKT_ATTR_SLOTS 12
#define OZN_PKT_FLAG_E2E_LATENCY 0x1u
#define OZN_PKT_FLAG_RARP 0x2u

HXK_EXPORT extern hxk_PktAttrHandle oznPktAttrHandle;
HXK_EXPORT extern hxk_uint64 geneveOptPktAttrHandle;

HXK_EXPORT HXK_ReturnStatus ozn_PktAttrSet(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64 value);
HXK_EXPORT HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64* out);
HXK_EXPORT hxk_Bool ozn_PktAttrIsSet(hxk_Pkt* pkt, hxk_uint64 id);
HXK_EXPORT HXK_ReturnStatus ozn_PktAttrClear(hxk_Pkt* pkt, hxk_uint64 id);
HXK_EXPORT HXK_ReturnStatus ozn_PktSetGeneveHeaderData(hxk_Pkt* pkt, hxk_uint64 value);
HXK_EXPORT HXK_ReturnStatus ozn_PktGetGeneveHeader(hxk_Pkt* pkt, hxk_uint64* out);

/* The attribute that holds the flags and the slots. Its layout is here for
 * the inline forms below: the frame path reads and writes the Geneve slot on
 * every mirrored frame, and reaches the attribute with one platform call
 * instead of three calls into this module first. */
typedef struct ozn_PktCoreBlock {
  hxk_uint32 flags;
  hxk_uint32 mask; /* bit i: slot i is set */
  hxk_uint64 slots[OZN_PKT_ATTR_SLOTS];
} ozn_PktCoreBlock;

/* The packet's core block; made, with its flags and slots clear, when
 * `create` is set. */
static inline HXK_ReturnStatus ozn_PktCoreBlockGet(hxk_Pkt* pkt, int create, ozn_PktCoreBlock** out) {
  void* addr = 0;
  HXK_ReturnStatus st;
  if (!create) {
    st = hxk_PktAttrGetAddr(pkt, oznPktAttrHandle, &addr);
  } else {
    st = hxk_PktAttrCreateAndSet(pkt, oznPktAttrHandle, &addr);
    if (st == HXK_OK) {
      ((ozn_PktCoreBlock*)addr)->flags = 0;
      ((ozn_PktCoreBlock*)addr)->mask = 0;
    } else if (st == HXK_EXISTS) {
      st = HXK_OK;
    }
  }
  if (st == HXK_OK) *out = (ozn_PktCoreBlock*)addr;
  return st;
}

/* Slot `id` of the core block; the caller has checked that it is a slot. */
static inline HXK_ReturnStatus ozn_PktSlotGetInline(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64* out) {
  ozn_PktCoreBlock* b = 0;
  HXK_ReturnStatus st = ozn_PktCoreBlockGet(pkt, 0, &b);
  if (st != HXK_OK) return st;
  if (!(b->mask & (1u << (id & 0xff)))) return HXK_NOT_FOUND;
  *out = b->slots[id & 0xff];
  return HXK_OK;
}

static inline HXK_ReturnStatus ozn_PktSlotSetInline(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64 value) {
  ozn_PktCoreBlock* b = 0;
  HXK_ReturnStatus st = ozn_PktCoreBlockGet(pkt, 1, &b);
  if (st != HXK_OK) return st;
  b->slots[id & 0xff] = value;
  b->mask |= 1u << (id & 0xff);
  return HXK_OK;
}

/* The same as ozn_PktGetGeneveHeader. */
static inline HXK_ReturnStatus ozn_PktGetGeneveHeaderInline(hxk_Pkt* pkt, hxk_uint64* out) {
  const hxk_uint64 id = geneveOptPktAttrHandle; /* 0 while the module is not loaded */
  if (pkt == 0 || id == 0 || out == 0) return HXK_BAD_PARAM;
  return ozn_PktSlotGetInline(pkt, id, out);
}

/* The same as ozn_PktSetGeneveHeaderData. */
static inline HXK_ReturnStatus ozn_PktSetGeneveHeaderDataInline(hxk_Pkt* pkt, hxk_uint64 value) {
  const hxk_uint64 id = geneveOptPktAttrHandle;
  if (pkt == 0 || id == 0) return HXK_BAD_PARAM;
  return ozn_PktSlotSetInline(pkt, id, value);
}
HXK_EXPORT HXK_ReturnStatus ozn_PktFlagSet(hxk_Pkt* pkt, hxk_uint32 bits);
HXK_EXPORT hxk_uint32 ozn_PktFlagGet(hxk_Pkt* pkt);
HXK_EXPORT HXK_ReturnStatus ozn_PktFlagClear(hxk_Pkt* pkt, hxk_uint32 bits);

HXK_EXPORT HXK_ReturnStatus ozn_PktGetSpfData(hxk_Pkt* pkt, hxk_uint8** out);
HXK_EXPORT HXK_ReturnStatus ozn_PktSetSpfData(hxk_Pkt* pkt, hxk_uint8** out);
HXK_EXPORT HXK_ReturnStatus ozn_PktClearSpfData(hxk_Pkt* pkt);
HXK_EXPORT hxk_Bool ozn_PktIsInSpf(hxk_Pkt* pkt);
HXK_EXPORT HXK_ReturnStatus ozn_PktSetIsInSpf(hxk_Pkt* pkt, hxk_uint8 value);
HXK_EXPORT HXK_ReturnStatus ozn_PktGetTunnelLatData(hxk_Pkt* pkt, hxk_uint8** out);
HXK_EXPORT HXK_ReturnStatus ozn_PktSetTunnelLatData(hxk_Pkt* pkt, hxk_uint8** out);
HXK_EXPORT HXK_ReturnStatus ozn_PktGetE2ELatData(hxk_Pkt* pkt, hxk_uint8** out);
HXK_EXPORT hxk_uint8 ozn_PktGetE2ELatFlag(hxk_Pkt* pkt);
HXK_EXPORT HXK_ReturnStatus ozn_PktGetLatLocalVnicData(hxk_Pkt* pkt, hxk_uint64* out);
HXK_EXPORT HXK_ReturnStatus ozn_PktSetLatLocalVnicData(hxk_Pkt* pkt, hxk_uint64 value);
/* Three u64 and one u32, 28 bytes. */
HXK_EXPORT HXK_ReturnStatus ozn_PktSetLatRemoteVnicData(hxk_Pkt* pkt, const hxk_uint8* data);
HXK_EXPORT HXK_ReturnStatus ozn_PktSetLatPnicData(hxk_Pkt* pkt, hxk_uint64 value);
HXK_EXPORT HXK_ReturnStatus ozn_GenevePopulatePktAttrFromEncapData(hxk_Pkt* pkt, const OZN_GeneveEncapData* data);
HXK_EXPORT HXK_ReturnStatus ozn_GenevePopulateEncapDataFromPktAttr(hxk_Pkt* pkt, OZN_GeneveEncapData* data,
                                                                   hxk_uint8 count, const hxk_uint8* types);

/* ---- multicast routing domains ---- */
/* Receiver-set record.  The core clears the first six fields and the kind;
 * the words between belong to the overlay module.  In a local entry the first
 * list holds the local receivers, in a remote entry the second list the
 * remote tunnel endpoints; a null head is an empty set. */
typedef struct OZNL2_VTEPInfo {
  void* first;
  hxk_uint32 firstCount;
  void* second;
  hxk_uint32 secondCount;
  hxk_uint32 counter0;
  hxk_uint32 counter1;
  hxk_uint32 owner[8];
  hxk_uint32 kind;
} OZNL2_VTEPInfo;

#define OZNL2_VTEP_KIND_MCAST_REMOTE 3u

HXK_EXPORT void OZNL2_VTEPInfoInit(OZNL2_VTEPInfo* record, hxk_uint32 kind);
HXK_EXPORT void OZNL2_VTEPInfoCleanup(OZNL2_VTEPInfo* record);

typedef struct OZN_MRoutingDomain OZN_MRoutingDomain;

typedef struct OZN_MRoutingDomainCreateRecord {
  hxk_uint8 uuid[16];
  hxk_uint32 outerBase; /* network order; 0: no outer group range */
  hxk_uint32 outerMask; /* network order */
  hxk_uint16 igmpQueryInterval;
  hxk_uint16 igmpRobustnessVar;
  hxk_uint16 igmpQueryRespInterval;
} OZN_MRoutingDomainCreateRecord;

/* Groups are IPv4 addresses in network order. */
typedef HXK_ReturnStatus (*OZN_MRcvrUpdateCB)(OZNL2_VTEPInfo* set, hxk_uint32 group, void* data);
typedef HXK_ReturnStatus (*OZN_MRcvrDeleteCB)(OZNL2_VTEPInfo* set, hxk_uint32 group, void* receiver);
typedef void (*OZN_MRcvrAgeCB)(OZNL2_VTEPInfo* set, hxk_uint32 group, hxk_uint32 local);
typedef HXK_ReturnStatus (*OZN_MRcvrGetCB)(OZNL2_VTEPInfo* set, hxk_uint32 group, void* out);
typedef void (*OZN_MUnderlayMembershipCB)(hxk_uint32 routerPort, hxk_uint32 outerGroup, hxk_uint32 join);
typedef void (*OZN_MRouterPortCB)(OZN_MRoutingDomain* domain, void* data, hxk_uint32* routerPort);

/* The router module registers the local, underlay and router-port slots,
 * the overlay module the remote ones; each registration copies only its own. */
typedef struct OZN_MRoutingDomainRcvrCallbacks {
  OZN_MRcvrUpdateCB localUpdate;
  OZN_MRcvrDeleteCB localDelete;
  OZN_MRcvrAgeCB localAge;
  OZN_MRcvrGetCB localGet;
  OZN_MRcvrUpdateCB remoteUpdate;
  OZN_MRcvrDeleteCB remoteDelete;
  OZN_MRcvrAgeCB remoteAge;
  OZN_MRcvrGetCB remoteGet;
  OZN_MUnderlayMembershipCB underlayMembership;
  OZN_MRouterPortCB routerPort;
} OZN_MRoutingDomainRcvrCallbacks;

typedef void (*OZN_MRcvrIterateFn)(OZNL2_VTEPInfo* set, hxk_uint32 group, void* data);

/* Group list output: 12 bytes per group (group, outer group, local flag). */
typedef struct OZN_MRoutingDomainGroupList {
  hxk_uint32 reserved;
  hxk_uint32 status;
  hxk_uint8* cursor;
  hxk_int32 room;
  hxk_uint32 written;
  OZN_MRoutingDomain* domain;
} OZN_MRoutingDomainGroupList;

#define OZN_MROUTING_DOMAINS_MAX 16
#define OZN_MROUTING_GROUPS_MAX 4096

HXK_EXPORT HXK_ReturnStatus OZN_CreateMRoutingDomain(const OZN_MRoutingDomainCreateRecord* record,
                                                     OZN_MRoutingDomain** out);
HXK_EXPORT HXK_ReturnStatus OZN_DestroyMRoutingDomain(const hxk_uint8* uuid);
HXK_EXPORT OZN_MRoutingDomain* OZN_GetMRoutingDomainByID(const hxk_uint8* uuid);
HXK_EXPORT OZN_MRoutingDomain* OZN_GetMRoutingDomainHandleRefCounted(OZN_MRoutingDomain* domain);
HXK_EXPORT OZN_MRoutingDomain* OZN_RefMRoutingDomain(OZN_MRoutingDomain* domain);
HXK_EXPORT void OZN_UnrefMRoutingDomain(OZN_MRoutingDomain* domain);

HXK_EXPORT void OZN_GetMRoutingDomainID(OZN_MRoutingDomain* domain, hxk_uint8* out);
HXK_EXPORT hxk_uint32 OZN_GetMRoutingDomainQuerierVni(OZN_MRoutingDomain* domain);
HXK_EXPORT HXK_ReturnStatus OZN_SetMRoutingDomainQuerierVni(OZN_MRoutingDomain* domain, hxk_uint32 vni);
HXK_EXPORT hxk_uint16 OZN_GetMRoutingDomainIgmpQueryInterval(OZN_MRoutingDomain* domain);
HXK_EXPORT hxk_uint16 OZN_GetMRoutingDomainIgmpRobustnessVar(OZN_MRoutingDomain* domain);
HXK_EXPORT hxk_uint16 OZN_GetMRoutingDomainIgmpQueryRespInterval(OZN_MRoutingDomain* domain);
HXK_EXPORT hxk_uint8 OZN_IsMRoutingDomainEnabled(OZN_MRoutingDomain* domain);
HXK_EXPORT hxk_uint64 OZN_MRoutingDomainGetRcvrExpireTimeMS(OZN_MRoutingDomain* domain);
HXK_EXPORT void OZN_MRoutingDomainSetRcvrExpireTimeMS(OZN_MRoutingDomain* domain, hxk_uint64 ms);
HXK_EXPORT hxk_uint32 OZN_MRoutingDomainGetGNRPort(OZN_MRoutingDomain* domain);
HXK_EXPORT void OZN_MRoutingDomainGetOuterMcastGrpCfg(OZN_MRoutingDomain* domain, hxk_uint32* base,
                                                      hxk_uint32* mask);
HXK_EXPORT hxk_uint32 OZN_GetMRoutingDomainOuterMcastGroup(OZN_MRoutingDomain* domain, hxk_uint32 group);
HXK_EXPORT hxk_Bool OZN_IsOuterMcastGroupInMRoutingDomainRange(OZN_MRoutingDomain* domain, hxk_uint32 address);

HXK_EXPORT HXK_ReturnStatus OZN_MRoutingDomainUpdateLocalRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group,
                                                               void* data);
HXK_EXPORT HXK_ReturnStatus OZN_MRoutingDomainUpdateRemoteRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group,
                                                                void* data);
HXK_EXPORT HXK_ReturnStatus OZN_MRoutingDomainDeleteLocalRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group,
                                                               void* receiver);
HXK_EXPORT HXK_ReturnStatus OZN_MRoutingDomainDeleteRemoteRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group,
                                                                void* receiver);
HXK_EXPORT HXK_ReturnStatus OZN_MRoutingDomainGetLocalRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group,
                                                            void* out);
HXK_EXPORT HXK_ReturnStatus OZN_MRoutingDomainGetRemoteRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group,
                                                             void* out);
/* No lock of their own: hold the receiver read lock while using the set. */
HXK_EXPORT OZNL2_VTEPInfo* OZN_MRoutingDomainFindLocalRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group);
HXK_EXPORT OZNL2_VTEPInfo* OZN_MRoutingDomainFindRemoteRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 group);
HXK_EXPORT void OZN_MRoutingDomainRcvrReadLock(OZN_MRoutingDomain* domain);
HXK_EXPORT void OZN_MRoutingDomainRcvrReadUnlock(OZN_MRoutingDomain* domain);
HXK_EXPORT void OZN_MRoutingDomainIterateLocalRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 retire,
                                                    OZN_MRcvrIterateFn fn, void* data);
HXK_EXPORT void OZN_MRoutingDomainIterateRemoteRcvrs(OZN_MRoutingDomain* domain, hxk_uint32 retire,
                                                     OZN_MRcvrIterateFn fn, void* data);
HXK_EXPORT void OZN_MRoutingDomainIterateLocalRcvrsAllDomains(OZN_MRcvrIterateFn fn, void* data, hxk_uint32 retire);
HXK_EXPORT void OZN_MRoutingDomainIterateRemoteRcvrsAllDomains(OZN_MRcvrIterateFn fn, void* data,
                                                               hxk_uint32 retire);
HXK_EXPORT void OZN_MRoutingDomainDeleteAllRcvrs(OZN_MRoutingDomain* domain);
HXK_EXPORT void OZN_MRoutingDomainDeleteAllDomainRcvrs(void);
HXK_EXPORT void OZN_MRoutingDomainUpdateUnderlayGroupsAllDomains(hxk_uint32 join);
HXK_EXPORT HXK_ReturnStatus OZN_MRoutingDomainGetAllMcastGroups(OZN_MRoutingDomain* domain,
                                                                OZN_MRoutingDomainGroupList* context);
HXK_EXPORT void OZN_MRoutingDomainRegisterLocalRcvrCallbacks(const OZN_MRoutingDomainRcvrCallbacks* record);
HXK_EXPORT void OZN_MRoutingDomainRegisterRemoteRcvrCallbacks(const OZN_MRoutingDomainRcvrCallbacks* record);

HXK_EXTERN_C_END

#endif
