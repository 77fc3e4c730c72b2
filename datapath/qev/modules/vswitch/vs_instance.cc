// Vswitch instances: activation and deactivation of a portset of the class,
// the instance list, acquisition by name or port, and the helper queue.
#include <cstdio>

#include "vs_migrate.h"
#include "vswitch_int.h"

namespace {

const hxk_PortsetOps VSwitchPortsetOps = {
    nullptr,          VSwitchDeactivate, VSwitchPortDispatch, VSwitchPortConnect, VSwitchPortDisconnect,
    VSwitchPortEnable, VSwitchPortDisable, VSwitchPortUpdate, VSwitchQuery,      nullptr,
    nullptr,          nullptr,           VSwitchPortBlock,    VSwitchPortUnblock};

HXK_ReturnStatus VSwitch_InitLookUpTable(VSwitch* vs, hxk_Portset* ps) {
  if (VSwitchTableAlloc(ps, &vs->macTable) == HXK_OK) return HXK_OK;
  VS_LOG_AS("VSwitch_InitLookUpTable", 2, "fail to init macLookup table\n");
  return HXK_NO_RESOURCES;
}

void EventName(char* buf, size_t size, const char* what) {
  std::snprintf(buf, size, "com.talvor.ozn.vswitch.%s.%u", what, OZN_BUILD_NUMBER);
}

// Aging worlds destroyed at deactivation, reaped at unload.
constexpr uint32_t kReapMax = 1024;
hxk_WorldID gReap[kReapMax];
uint32_t gReapCount;

struct HelperCall {
  void (*fn)(void*);
  char name[VS_PORTSET_NAME_MAX];
};

void HelperTrampoline(void* data) {
  auto* call = static_cast<HelperCall*>(data);
  call->fn(call->name);
  VSFree(call);
  hxk_ModuleDecUseCount(vswitchModID);
}

struct DeferredEvent {
  VSDeferredFn fn;
  char name[VS_PORTSET_NAME_MAX];
  uint32_t len;
  alignas(8) uint8_t data[];  // holds event records of any alignment
};

void DeferredEventRun(void* arg) {
  auto* d = static_cast<DeferredEvent*>(arg);
  hxk_Portset* ps = nullptr;
  if (VSwitch* vs = VSwitch_AcquireByName(d->name, true, &ps)) {
    d->fn(ps, vs, d->data);
    VSwitch_Release(vs, ps);
  }
  VSFree(d);
  hxk_ModuleDecUseCount(vswitchModID);
}

}  // namespace

HXK_ReturnStatus VSDeferEvent(hxk_Portset* ps, VSDeferredFn fn, const void* data, uint32_t len) {
  auto* d = static_cast<DeferredEvent*>(VS_ALLOC(sizeof(DeferredEvent) + len));
  if (d == nullptr) return HXK_NO_MEMORY;
  d->fn = fn;
  std::snprintf(d->name, sizeof d->name, "%s", hxk_PortsetName(ps));
  d->len = len;
  std::memcpy(d->data, data, len);
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  hxk_ModuleIncUseCount(vswitchModID);
  HXK_ReturnStatus st = hxk_HelperSubmitRequest(vswitchHelper, DeferredEventRun, d, &props);
  if (st != HXK_OK) {
    hxk_ModuleDecUseCount(vswitchModID);
    VSFree(d);
  }
  return st;
}

void VSwitchRememberAgingWorld(hxk_WorldID id) {
  if (gReapCount < kReapMax) gReap[gReapCount++] = id;
}

void VSwitchReapAgingWorlds() {
  for (uint32_t i = 0; i < gReapCount; ++i) {
    HXK_ReturnStatus st;
    do {
      st = hxk_WorldWaitForDeath(gReap[i]);
    } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  }
  gReapCount = 0;
}

HXK_ReturnStatus VSwitchActivate(hxk_Portset* ps) {
  HXK_ReturnStatus st = hxk_ModuleIncUseCount(vswitchModID);
  if (st != HXK_OK) return st;
  auto* vs = static_cast<VSwitch*>(VS_ALLOC(sizeof(VSwitch)));
  if (vs == nullptr) return HXK_NO_RESOURCES;
  if ((st = hxk_PortsetOpsSet(ps, &VSwitchPortsetOps)) != HXK_OK) return st;
  vs->team.policyList.next = vs->team.policyList.prev = &vs->team.policyList;
  vs->mcastLock = kNoLock;
  vs->learningLock = kNoLock;
  vs->agingWorldID = 0;
  vs->ps = ps;
  hxk_PktListInit(&vs->igmpSnoopQueue);
  hxk_PktListInit(&vs->mldSnoopQueue);
  if ((st = hxk_PortsetPrivDataSet(ps, vs)) != HXK_OK) return st;
  std::snprintf(vs->name, sizeof vs->name, "%s", hxk_PortsetName(ps));
  if ((st = TeamVS_Activate(ps, vs)) != HXK_OK) return st;
  if ((st = Mirror_PromiscSessionCreate(ps, vs)) != HXK_OK) return st;
  if ((st = VSwitch_InitLookUpTable(vs, ps)) != HXK_OK) return st;
  if ((st = McastFilter_Activate(ps, vs)) != HXK_OK) {
    VS_LOG(2, "%s: can't activate multicast filter: %s\n", vs->name, hxk_StatusToString(st));
    return st;
  }
  if ((st = MARROWPropVS_Activate(ps, vs)) != HXK_OK) {
    VS_LOG(2, "%s: can't activate marrow properties: %s\n", vs->name, hxk_StatusToString(st));
    return st;
  }
  VSwitch_InitVlanGrp(vs);
  if ((st = hxk_PortsetReserveMgmtPort(ps)) != HXK_OK) {
    VS_LOG(2, "%s: can't reserve management port: %s\n", vs->name, hxk_StatusToString(st));
    return st;
  }
  hxk_PortID mgmt = 0;
  if (hxk_PortsetGetMgmtPort(ps, &mgmt) == HXK_OK && mgmt != 0) {
    vs->mgmtPortID = mgmt;
    if ((vs->mgmtPortData = static_cast<VSwitchPortData*>(VS_ALLOC(sizeof(VSwitchPortData)))) == nullptr)
      return HXK_NO_MEMORY;
    vs->mgmtPortData->portID = mgmt;
    vs->mgmtPortData->vswitch = vs;
  }
  const struct {
    const char* name;
    hxk_NetEventPortsetCB cb;
    void* data;
    hxk_NetEventHandle* handle;
  } subs[] = {{"portset.vni.change", VSwitch_PortsetVNIChangeCB, vs, &vs->vniChangeEvent},
              {"portset.vswitch.hotswap", VSwitchPortsetHotswapCB, nullptr, &vs->hotswapEvent},
              {"portset.marrow.port.state.change", VSwitchPortStateChangeCB, nullptr, &vs->portStateEvent}};
  for (const auto& s : subs) {
    HXK_ReturnStatus ss = hxk_NetEventPortsetEventSubscribe(ps, s.name, s.cb, s.data, s.handle);
    if (ss == HXK_OK) continue;
    *s.handle = nullptr;
    if (s.handle == &vs->portStateEvent)
      VS_LOG(1, "%s: Failed to subscribe to Port State Change event\n", hxk_StatusToString(ss));
    else
      VS_LOG(1, "Failed to subscribe netevent %s on ps %s: %s\n", s.name, vs->name, hxk_StatusToString(ss));
  }
  VSwitch_MACLearningInit(ps, vs);
  (void)Quillan_PortsetInit(ps, vs);
  if ((st = VSwitch_ValtryRegister(vs)) != HXK_OK)
    VS_LOG(1, "%s: can't register the live-migration client: %s\n", vs->name, hxk_StatusToString(st));
  hxk_SpinlockWriteLock(vswitchInstanceListLock);
  vs->prev = vswitchInstanceTail;
  vs->next = nullptr;
  if (vswitchInstanceTail) vswitchInstanceTail->next = vs;
  else vswitchInstanceList = vs;
  vswitchInstanceTail = vs;
  hxk_SpinlockWriteUnlock(vswitchInstanceListLock);
  if ((st = VSwitch_SriovMacTableInit(vs)) != HXK_OK) {
    VS_LOG(1, "Failed to init SRIOV MAC table. status: %s\n", hxk_StatusToString(st));
    return st;
  }
  char event[64];
  EventName(event, sizeof event, "activate");
  if ((st = hxk_NetEventPortsetEventPost(ps, event, ps)) != HXK_OK) {
    VS_LOG(1, "Failed to post netevent %s on ps %s: %s\n", event, vs->name, hxk_StatusToString(st));
    return st;
  }
  if (MARROWPropVS_IsUpgrading(ps)) {
    vs->flags |= VS_UPGRADING;
    VS_LOG(1, "Activating vswitch %s during upgrade\n", vs->name);
  }
  return HXK_OK;
}

HXK_ReturnStatus VSwitchDeactivate(hxk_Portset* ps) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_OK;
  char event[64];
  EventName(event, sizeof event, "deactivate");
  if (HXK_ReturnStatus st = hxk_NetEventPortsetEventPost(ps, event, ps); st != HXK_OK)
    VS_LOG(1, "Failed to post netevent %s on ps %s: %s\n", event, vs->name, hxk_StatusToString(st));
  hxk_SpinlockWriteLock(vswitchInstanceListLock);
  bool linked = vs->prev || vs->next || vswitchInstanceList == vs;
  if (linked) {
    if (vs->prev) vs->prev->next = vs->next;
    else vswitchInstanceList = vs->next;
    if (vs->next) vs->next->prev = vs->prev;
    else vswitchInstanceTail = vs->prev;
  }
  vs->next = vs->prev = nullptr;
  hxk_SpinlockWriteUnlock(vswitchInstanceListLock);
  ozn_PortsetVolatileClear(ps);
  Quillan_PortsetCleanup(vs);
  for (hxk_NetEventHandle* h : {&vs->portStateEvent, &vs->hotswapEvent, &vs->vniChangeEvent}) {
    if (*h) hxk_NetEventPortsetEventUnsubscribe(*h);
    *h = nullptr;
  }
  while (VSwitchVNIRecord* r = vs->vniList) {
    vs->vniList = r->next;
    VSFree(r);
  }
  TeamVS_Deactivate(ps, vs);
  MARROWPropVS_Deactivate(ps, vs);
  Mirror_PromiscSessionDestroy(ps, vs);
  McastFilter_Deactivate(ps, vs);
  VSwitch_ValtryUnregister(vs);
  VSwitch_MACLearningCleanup(ps, vs);
  if (vs->agingWorldID) VSwitchRememberAgingWorld(vs->agingWorldID);
  vs->agingWorldID = 0;
  // What is left in the main table: portless entries, and entries of ports
  // this switch no longer has.
  VSwitchTableDrain(vs, &vs->macTable);
  for (VSwitchList* l : {&vs->ladrfList, &vs->allMultiList, &vs->floodList}) {
    while (VSwitchLookupEntry* e = l->head.load()) {
      VSwitchUnlink(l, e);
      VSwitch_FreeLookupEntry(e);
    }
  }
  vs->name[0] = '\0';
  hxk_PortsetPrivDataSet(ps, nullptr);
  VSwitch_SriovMacTableFree(vs);
  VSFree(vs->mgmtPortData);
  VSFree(vs);
  hxk_ModuleDecUseCount(vswitchModID);
  return HXK_OK;
}

VSwitchPortData* VSwitch_PortDataSafe(VSwitch* vs, uint32_t portID) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(portID, &ps) != HXK_OK || hxk_PortsetPrivDataGet(ps) != vs) {
    VS_LOG(2, "PortID #%x does not belong to vswitch %s\n", portID, vs->name);
    return nullptr;
  }
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) VS_LOG(2, "Could not find portData for given portID #%x\n", portID);
  return port;
}

bool VSwitchIsValid(VSwitch* vs) {
  if (vs == nullptr) return false;
  hxk_SpinlockReadLock(vswitchInstanceListLock);
  bool found = false;
  for (VSwitch* v = vswitchInstanceList; v && !found; v = v->next) found = v == vs;
  hxk_SpinlockReadUnlock(vswitchInstanceListLock);
  return found;
}

uint32_t VSwitch_InstanceCount() {
  hxk_SpinlockReadLock(vswitchInstanceListLock);
  uint32_t n = 0;
  for (VSwitch* v = vswitchInstanceList; v; v = v->next) ++n;
  hxk_SpinlockReadUnlock(vswitchInstanceListLock);
  return n;
}

static VSwitch* Checked(hxk_Portset* ps, hxk_Portset** out) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr || !VSwitchIsValid(vs)) {
    hxk_PortsetRelease(ps);
    return nullptr;
  }
  if (out) *out = ps;
  return vs;
}

VSwitch* VSwitch_AcquireByName(const char* name, bool exclusive, hxk_Portset** out) {
  hxk_Portset* ps = nullptr;
  if (name == nullptr || hxk_PortsetAcquireByName(name, exclusive ? 1 : 0, &ps) != HXK_OK) return nullptr;
  return Checked(ps, out);
}

VSwitch* VSwitch_AcquireByPort(uint32_t portID, bool exclusive, hxk_Portset** out) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByPortID(portID, exclusive ? 1 : 0, &ps) != HXK_OK) return nullptr;
  return Checked(ps, out);
}

void VSwitch_Release(VSwitch* vs, hxk_Portset* ps) {
  (void)vs;
  if (ps) hxk_PortsetRelease(ps);
}

VSwitch* VSwitch_FindByPort(uint32_t portID) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(portID, &ps) != HXK_OK) return nullptr;
  return static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
}

bool VSwitch_IsVswitchPortID(uint32_t portID) {
  hxk_SpinlockReadLock(vswitchInstanceListLock);
  bool found = false;
  for (VSwitch* v = vswitchInstanceList; v && !found; v = v->next) {
    hxk_Bool same = HXK_FALSE;
    if (hxk_PortsBelongToSamePortset(v->mgmtPortID.load(), portID, &same) == HXK_OK && same) found = true;
  }
  hxk_SpinlockReadUnlock(vswitchInstanceListLock);
  return found;
}

bool VSwitch_IsMARROW(hxk_Portset* ps) {
  char buf[128];
  return hxk_PortsetLookupGNSClassName(ps, buf, sizeof buf) != HXK_NOT_FOUND;
}

bool VSwitch_IsClassVSwitch(hxk_Portset* ps) {
  char buf[128] = "";
  HXK_ReturnStatus st = hxk_PortsetLookupGNSClassName(ps, buf, sizeof buf);
  if (st == HXK_NOT_FOUND) return false;
  if (st != HXK_OK) {
    VS_TLOG(2, st, "VSwitch_IsClassVSwitch", "Unable to determine className on switch :%s\n", hxk_StatusToString(st));
    return false;
  }
  return std::strncmp(buf, className, sizeof buf) == 0;
}

HXK_ReturnStatus VSwitch_InvokeHelper(void (*fn)(void*), const char* portsetName) {
  auto* call = static_cast<HelperCall*>(VS_ALLOC(sizeof(HelperCall)));
  if (call == nullptr) {
    VS_LOG(2, "Invoking vswitch helper failed for psName %s - %s\n", portsetName, hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  call->fn = fn;
  std::snprintf(call->name, sizeof call->name, "%s", portsetName);
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  hxk_ModuleIncUseCount(vswitchModID);
  HXK_ReturnStatus st = hxk_HelperSubmitRequest(vswitchHelper, HelperTrampoline, call, &props);
  if (st != HXK_OK) {
    hxk_ModuleDecUseCount(vswitchModID);
    VSFree(call);
    VS_LOG(2, "Invoking vswitch helper failed for psName %s - %s\n", portsetName, hxk_StatusToString(st));
  }
  return st;
}

// The delay is in milliseconds (the platform's delayed requests take
// microseconds); the key lets hxk_HelperCancelRequest find the request.
HXK_ReturnStatus VSwitch_InvokeHelperDelayed(void (*fn)(void*), uint64_t delay, uint64_t key, void* arg) {
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  props.requestKey = key;
  hxk_ModuleIncUseCount(vswitchModID);
  HXK_ReturnStatus st = hxk_HelperSubmitDelayedRequest(vswitchHelper, fn, arg, delay * 1000, &props);
  if (st != HXK_OK) hxk_ModuleDecUseCount(vswitchModID);
  return st;
}
