// State and helpers shared by the port-control module's own files.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hxk/gns.h"
#include "hxk/hxk.h"
#include "hxk/port.h"
#include "hxk/portset_class.h"
#include "hxk/netstack.h"
#include "ozn_core.h"
#include "ozn_fc.h"
#include "ozn_hash_common.h"
#include "ozn_kcp.h"

/* ---- records (lists and records are guarded by kcpGlobalLock) ---- */

struct KCPVifMacEntry {
  KCPVifMacEntry* next;
  hxk_uint8 mac[6];
};

// One IP binding learned on the port.
struct KCPVifDetailEntry {
  KCPVifDetailEntry* next;
  hxk_uint8 isIPv4;
  hxk_uint8 addr[16];
  hxk_uint8 mac[6];
  hxk_uint16 vlan;
  hxk_uint8 kind;
  hxk_uint64 timeMs;
};

struct KCPVif {
  KCPVif* prev;
  KCPVif* next;
  char vifId[KCP_ID_LEN];
  char zvPortId[KCP_ID_LEN];
  char marrowUuid[KCP_GNS_ID_LEN];
  hxk_uint32 portId;
  hxk_uint32 vifType;
  hxk_uint8 restoreCifs;
  hxk_uint8 isPrimary;
  struct {
    KCPVifMacEntry* head;
    KCPVifMacEntry* tail;
    hxk_uint32 count;
  } macs;
  struct {
    KCPVifDetailEntry* head;
    KCPVifDetailEntry* tail;
    hxk_uint32 count;
  } details;
};

// A container interface: a VIF head and the container's own fields.
struct KCP_CIFLink {
  KCPVif vif;
  hxk_uint16 vlanId;
  KCPVifMacEntry macEntry;
  hxk_uint32 vmPortId;
  char vmVifId[KCP_ID_LEN];
};

struct KCPHxknic {
  KCPHxknic* next;
  hxk_uint32 portId;
  char clientName[1044];
};

struct KCPUplink {
  KCPUplink* next;
  hxk_uint32 portId;
  char zvPortId[KCP_ID_LEN];
  char marrowUuid[KCP_GNS_ID_LEN];
  char clientName[KCP_UPLINK_CLIENT_LEN];
  char alias[KCP_UPLINK_ALIAS_LEN];
};

struct KCPPortset {
  KCPPortset* next;
  char name[KCP_PORTSET_NAME_LEN];
  char gnsId[KCP_GNS_ID_LEN];
  hxk_NetEventHandle portStateSub;
};

#define KCP_PSPROP_VALUE_MAX 128
struct KCPPortsetProp {
  KCPPortsetProp* next;
  char name[128];
  hxk_uint8 value[KCP_PSPROP_VALUE_MAX];
  hxk_uint32 len;
};

// Per switch, in the portset's volatile slot 2, and on the module's list of
// attached switches: a switch destroyed without its deactivate event leaves
// its record there for the unload to release.
struct KCPPortsetData {
  hxk_GNSClient containerProp;
  hxk_GNSClient natProp;
  hxk_GNSClient enableProp;
  KCPPortsetData* next;
};

template <class T>
struct KCPSList {
  T* head = nullptr;
  T* tail = nullptr;
  void Append(T* r) {
    r->next = nullptr;
    if (tail) tail->next = r;
    else head = r;
    tail = r;
  }
  void Prepend(T* r) {
    r->next = head;
    head = r;
    if (!tail) tail = r;
  }
  // Unlinks r, whose predecessor is prev (null: r is the head).
  void Unlink(T* prev, T* r) {
    if (prev) prev->next = r->next;
    else head = r->next;
    if (tail == r) tail = prev;
    r->next = nullptr;
  }
  bool Remove(T* r) {
    T* prev = nullptr;
    for (T* c = head; c; prev = c, c = c->next) {
      if (c != r) continue;
      Unlink(prev, c);
      return true;
    }
    return false;
  }
};

/* ---- update processing: port groups and GNS property sets ---- */

// The property entries of one port (or hxknic) record; entries are in host
// order once collected.
struct KCPPortPropNode {
  KCPPortPropNode* next;
  hxk_uint8 processed;
  hxk_uint8 ownsValue;
  hxk_uint8 op;
  hxk_uint16 count;
  hxk_uint8* entries;  // {u16 key, u16 length incl. head, value}, count of them
  hxk_uint32 bytes;    // bytes of the entries
};

#define KCP_GNS_SET_MAX 32
struct KCPGnsProp {
  hxk_uint16 key;
  hxk_uint32 storedLen;  // value length + 6
  hxk_uint8 value[];
};

struct KCPGnsPropSet {
  KCPGnsPropSet* next;
  char gnsId[KCP_GNS_ID_LEN];
  hxk_uint8 op;
  hxk_uint16 count;
  KCPGnsProp* entries[KCP_GNS_SET_MAX];
};

// One list element kept for a full sync.
struct KCPSyncNode {
  KCPSyncNode* next;
  hxk_uint16 count;
  const hxk_uint8* entries;
};

struct KCPSyncList {
  KCPSList<KCPSyncNode> nodes;
  bool seen = false;
  const hxk_uint8* vmPortId = nullptr;  // the port container list's VM port
};

/* ---- the module ---- */
namespace ozn::kcp {

extern hxk_ModuleID kcpModuleID;
extern hxk_HeapID kcpHeapID;
extern hxk_LogHandle kcpLogHandle;
extern hxk_LogHandle kcpLogThrotHandle;
extern hxk_LockDomainID kcpLockDomain;
extern hxk_Spinlock kcpGlobalLock;
extern int KCP_LOG_LEVEL;
extern int isLiveUpgrade;

// Channel state (kcp_cp.cc).
extern ozn_CPChannel* kcpCpChannel;
extern volatile hxk_uint8 cpIsActivated;
extern volatile hxk_uint8 cpOutOfSync;
extern volatile hxk_uint8 cpFullSyncDone;
extern hxk_uint32 kcpCPCfgMaxMsgLen;

// Lists (kcp_records.cc).
extern KCPVif kcpVIFList;
extern KCPVif kcpHXKVIFList;
extern KCPVif kcpCIFList;
extern KCPSList<KCPHxknic> kcpHxknicList;
extern KCPSList<KCPUplink> kcpUplinkList;
extern KCPSList<KCPPortset> psList;
extern KCPSList<KCPPortsetProp> kcpPSPropList;

/* ---- logging ----
 * Failure and state lines: always, with the log's name. Gated lines (3
 * state notes, 5 message traces, 10 lookups): at or above that level,
 * without the name. */
void Log(bool always, bool withCode, HXK_ReturnStatus status, int level, const char* func, int line, const char* fmt,
         ...) HXK_PRINTF(7, 8);
int LogLevel();
#define KCP_ERR(st, ...) ::ozn::kcp::Log(true, true, (st), 0, __func__, __LINE__, __VA_ARGS__)
#define KCP_INFO(...) ::ozn::kcp::Log(true, false, HXK_OK, 0, __func__, __LINE__, __VA_ARGS__)
#define KCP_LOG(lvl, ...)                                                                      \
  do {                                                                                         \
    if (::ozn::kcp::LogLevel() >= (lvl)) ::ozn::kcp::Log(false, false, HXK_OK, (lvl), __func__, __LINE__, __VA_ARGS__); \
  } while (0)

/* ---- 22.110 frame ---- */
void* KCP_Alloc(size_t size);
void KCP_Free(void* p);
HXK_ReturnStatus KCP_CreateSPLock(const char* name, hxk_LockRank rank, hxk_Spinlock* out);
void KCP_DestroySPLock(hxk_Spinlock* lock);
void KCP_ResetLCPLiveCounter();
void KCP_SetLCPLive(hxk_uint8 live);
hxk_uint8 KCP_GetLCPLive();
void KCPTimerCB(void* data);
// Work for the core's helper queue 1. What is still queued when the module
// goes is handed to `drop` instead of being run from an unloaded module.
HXK_ReturnStatus KCP_HelperPost(void (*fn)(void*), void (*drop)(void*), void* arg);
void KCP_HelperDropPending();
inline void GlobalLock() { hxk_SpinlockLock(kcpGlobalLock); }
inline void GlobalUnlock() { hxk_SpinlockUnlock(kcpGlobalLock); }
// Milliseconds since the epoch.
hxk_uint64 NowEpochMs();
// Bounded copy of a fixed-width text (always terminated within width).
void CopyText(char* dst, const void* src, size_t width);

/* ---- 22.111 device ---- */
HXK_ReturnStatus KCP_CharDevInit();
HXK_ReturnStatus KCP_CharDevCleanup();

/* ---- 22.112 channel ---- */
HXK_ReturnStatus KCP_CPActivate();
void KCP_CPDeactivate();
hxk_uint8 KCP_CPIsActivated();
HXK_ReturnStatus KCP_CPWorldPostTask(ozn_CPMsgNode* msg);
// A zeroed message of total bytes with its header filled.
ozn_CPMsgNode* KCP_MsgAlloc(hxk_uint16 type, hxk_uint32 total);
void KCP_CPSetOutOfSync(hxk_uint8 value);
HXK_ReturnStatus KCP_CPCheckOutOfSync();
// True when reports may be sent; else logs `line` and the caller gives
// HXK_NOT_READY.
bool KCP_CPReady(const char* line);
void KCP_MsgLog(const hxk_uint8* msg, hxk_uint32 len);
void KCP_CPProcessSessionCtrlMsg(const hxk_uint8* msg, hxk_uint32 len);
void KCP_CPProcessStateQueryMsg(const hxk_uint8* msg, hxk_uint32 len);
void KCP_CPDropAtomicUpdate();

/* ---- 22.113 dispatch ---- */
void KCP_CPProcessUpdateMsg(const hxk_uint8* msg, hxk_uint32 len);
void KCPGNSPropsCleanup(KCPGnsPropSet* set);

/* ---- 22.114 reports ---- */
HXK_ReturnStatus KCP_CPUpdateVIF(KCPVif* vif, bool add);
HXK_ReturnStatus KCP_CPUpdateVIFMAC(KCPVif* vif);
HXK_ReturnStatus KCP_CPUpdateVIFDetails(KCPVif* vif);
HXK_ReturnStatus KCPCPFragmentVIFUpdate(KCPVif* vif);
HXK_ReturnStatus KCPCPSyncVIFsInt(KCPVif* list);
HXK_ReturnStatus KCPCPSyncUplinksInt();
HXK_ReturnStatus KCP_CPUpdateUplink(KCPUplink* uplink, bool add);
HXK_ReturnStatus KCP_CPNotifyPropErr(const char* name, int kind);
HXK_ReturnStatus KCP_CPNotifyPortContainerFullSync(const char* zvPortId, hxk_uint16 syncType);
bool KCPGetVIFPayloadLen(const KCPVif* vif, bool withStatus, hxk_uint16* out);

/* ---- 22.120 to 22.124 containers ---- */
HXK_ReturnStatus KCP_ContainerActivate();
void KCP_ContainerDeactivate();
hxk_uint32 KCP_ContainerHashTableAllocSize();
struct KCPContainerEntry;
KCPContainerEntry* KCP_ContainerHashFindEntry(hxk_uint32 vmPort, hxk_uint16 vlan);
HXK_ReturnStatus KCP_ContainerPropActivate(hxk_Portset* ps, KCPPortsetData* data);
void KCP_ContainerPropDeactivate(hxk_Portset* ps, KCPPortsetData* data);
HXK_ReturnStatus KCP_GetContainerMAC(hxk_uint32 port, hxk_uint8 mac[6]);
HXK_ReturnStatus KCP_CheckContainerProp(hxk_uint32 vmPort, hxk_uint32 containerPort);
hxk_TcpipInstance KCP_CorvaneNS();
void KCP_SetCorvaneNS(hxk_TcpipInstance ns);

HXK_ReturnStatus KCP_ProcessContainerUpdate(const char* cifId, const char* zvPortId, const char* vmZvPortId,
                                            hxk_uint16 vlan, const hxk_uint8 mac[6]);
HXK_ReturnStatus KCP_ProcessContainerPortListSyncList(KCPSyncList* list);
HXK_ReturnStatus KCP_ProcessPortContainerPortListSyncList(KCPSyncList* list);
HXK_ReturnStatus KCP_RestoreAssoCIFs(hxk_uint32 vmPort, const char* vmZvPortId, const char* vmVifId, bool doNotBlock);
HXK_ReturnStatus KCP_CheckDeleteContainerPort(hxk_uint32 port, bool isVmPort, bool doNotReport);
HXK_ReturnStatus KCP_CheckContainerPortEnable(hxk_uint32 vmPort);
hxk_uint32 KCP_QueryContainerPortIDByZVPortID(const char* zvPortId);
void KCP_FreeCIFLink(KCP_CIFLink* link);

HXK_ReturnStatus KCP_CreateContainer(hxk_uint32 vmPort, const char* zvPortId, const char* cifId, hxk_uint16 vlan,
                                     const hxk_uint8 mac[6], hxk_uint32* out);
HXK_ReturnStatus KCP_UpdateContainer(hxk_uint32 port, const char* zvPortId, hxk_uint16 vlan, const hxk_uint8 mac[6],
                                     hxk_uint32 vmPort);
HXK_ReturnStatus KCP_RestoreContainerProp(hxk_uint32 vmPort, hxk_uint16 vlan, const hxk_uint8 mac[6],
                                          hxk_uint32 containerPort);
HXK_ReturnStatus KCP_DeleteContainer(hxk_uint32 port);
HXK_ReturnStatus KCP_QuillanGetSlowpathIOChainFn(hxk_Portset* ps);
HXK_ReturnStatus KCP_NATPropActivate(hxk_Portset* ps, KCPPortsetData* data);
void KCP_NATPropDeactivate(hxk_Portset* ps, KCPPortsetData* data);
void KCP_ContainerDeleteARPEntry(hxk_uint32 logicalIp);
// Frees a module-heap block whose first 8 bytes are free for the purpose,
// after a grace period of the core's domain.
void KCP_DeferBlockFree(hxk_uint64* block);
void KCP_NATCleanupAll();

/* ---- 22.130 port properties ---- */
HXK_ReturnStatus KCP_ProcessPortPropertyList(const char* zvPortId, KCPPortPropNode* list);
HXK_ReturnStatus KCP_ProcessHxknicPropertyList(const char* name, KCPPortPropNode* list);
HXK_ReturnStatus KCP_DeletePort(hxk_uint32 port, int kind);
HXK_ReturnStatus KCPClearPort(hxk_uint32 port, int kind, bool keepOverlayKeys);
HXK_ReturnStatus KCP_SetBlockProperty(hxk_uint32 port, const char* value);
// The table of port keys (kind 1) or hxknic keys (kind 2): name or null.
const char* KCP_PortPropName(int kind, hxk_uint16 key);

/* ---- 22.131 list syncs ---- */
HXK_ReturnStatus KCP_ProcessPortListSyncList(KCPSyncList* list);
HXK_ReturnStatus KCP_ProcessHxknicListSyncList(KCPSyncList* list);
HXK_ReturnStatus KCP_ProcessGNSListSyncList(KCPSyncList* list);

/* ---- 22.132 records ---- */
HXK_ReturnStatus KCP_VIFActivate();
void KCP_VIFDeactivate();
KCPVif* KCPAllocVIF(hxk_uint32 portId, const char* zvPortId, const void* uuid, hxk_uint32 vifType, bool uuidIsText);
void KCPMarrowUuidToStr(const hxk_uint8 uuid[16], char* out, size_t len);
HXK_ReturnStatus KCPSetupVIFLink(KCPVif* vif, const char* vifId, KCPVif* list);
HXK_ReturnStatus KCPInsertVIFMAC(KCPVif* vif, const hxk_uint8 mac[6]);
void KCPFreeVIF(KCPVif* vif);
void KCPVifListInit(KCPVif* head);
void KCPVifListAppend(KCPVif* head, KCPVif* vif);
void KCPVifListUnlink(KCPVif* vif);
inline bool KCPVifListEmpty(const KCPVif* head) { return head->next == head; }
KCPUplink* KCPAllocUplink(hxk_uint32 portId, const char* zvPortId, const void* uuid, bool uuidIsText);
void KCPFreeUplink(KCPUplink* uplink);
hxk_uint32 KCP_QueryVIFByZVPortIDLocked(const char* zvPortId, KCPVif* list, KCPVif** out);
hxk_uint32 KCP_QueryVIFPortIDByZVPortID(const char* zvPortId);
bool KCP_QueryVIFByPortIDLocked(hxk_uint32 portId, KCPVif* list, KCPVif** out);
bool KCP_QueryUplinkByPortIDLocked(hxk_uint32 portId, KCPUplink** out);
hxk_uint32 KCP_QueryHxknicPortIDByClientName(const char* name);
KCPPortset* KCPGetPortsetByPortsetName(const char* name);
hxk_uint32 KCP_VIFAllocSize();
hxk_uint32 KCP_CIFAllocSize();
void KCPFreeVIFDetails(KCPVif* vif);

/* ---- 22.133 switches ---- */
HXK_ReturnStatus KCP_RegisterVSwitchEvent();
HXK_ReturnStatus KCP_UnregisterVSwitchEvent();
HXK_ReturnStatus KCP_PortStateUpdate(hxk_Portset* ps);

/* ---- 22.134 live upgrade ---- */
HXK_ReturnStatus KCP_RtmSubscribe();
void KCP_RtmUnsubscribe();

/* ---- 22.135 health agent channel ---- */
HXK_ReturnStatus KCP_SHAActivate();
void KCP_SHADeactivate();
hxk_uint8 KCP_SHAIsActivated();

/* ---- 22.136 portset properties ---- */
void KCP_ProcessGNSPropertyList(KCPGnsPropSet* sets);
HXK_ReturnStatus KCP_SetPSPropSyncCall(const char* portset, const char* name, const void* value, hxk_uint32 len,
                                       int op);
HXK_ReturnStatus KCP_SetPSPropAsyncCall(const char* portset, const char* name, const void* value, hxk_uint32 len,
                                        int op);
HXK_ReturnStatus KCP_SetAllPSPropWithCheck(const char* name, const void* value, hxk_uint32 len, int op);
HXK_ReturnStatus KCP_SetPSLCPLiveStatus(const char* status);
HXK_ReturnStatus KCP_ResyncAllPSProp();
hxk_uint32 KCP_GetPortsetPropSize();
const char* KCP_GNSPropName(hxk_uint16 key);
extern const hxk_uint16 kcpPSProps[7];
extern const hxk_uint16 kcpGlobalPSProps[3];

/* ---- 22.137 port state ---- */
void KCPPortStateUpdateCB(hxk_Portset* ps, void* eventData, void* cbData);
HXK_ReturnStatus KCPPortStateUpdateHandler(hxk_uint32 port, hxk_uint32 clientType, const char* zvPortId,
                                           const void* uuid, bool uuidIsText, hxk_uint32 state, hxk_uint32 flags,
                                           bool collect);
HXK_ReturnStatus KCPPortStateUpdateExt(hxk_uint32 port, const char* zvPortId, const void* uuid, bool connect,
                                       bool uuidIsText);
void KCPPortsetEventCB(hxk_PortID port, uint64_t message, const void* payload, void* data);
void KCPEnablePortEventCB(hxk_SwitchPortID port, void* eventData, void* cbData);
void KCPSPFConnectPortEventCB(hxk_SwitchPortID port, void* eventData, void* cbData);
void KCPQuillanPortsetEventCB(hxk_Portset* ps, void* eventData, void* cbData);

/* Big-endian fields of the wire. */
inline hxk_uint16 Get16(const void* p) {
  hxk_uint16 v;
  std::memcpy(&v, p, 2);
  return ntohs(v);
}
inline hxk_uint32 Get32(const void* p) {
  hxk_uint32 v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
inline void Put16(void* p, hxk_uint16 v) {
  v = htons(v);
  std::memcpy(p, &v, 2);
}
inline void Put32(void* p, hxk_uint32 v) {
  v = htonl(v);
  std::memcpy(p, &v, 4);
}
// The message bytes of a channel node.
inline hxk_uint8* MsgBytes(ozn_CPMsgNode* n) { return reinterpret_cast<hxk_uint8*>(&n->hdr); }

}  // namespace ozn::kcp
