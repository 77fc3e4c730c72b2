// Switches, their properties and events; ports, their property and
// resource-pool limits.
#include <cinttypes>
#include <cstdio>

#include "fc_int.h"

namespace ozn::fc {
namespace {

// MARROWFCPropPortSet and FCPortCacheEnableWrapper read this property as a 4-byte direction, while
// the two portset properties below go through ValueIsTrue and must hold "true".
constexpr const char* kPortProp = "com.talvor.net.port.fc.enabled";
constexpr const char* kPortsetProp = "com.talvor.net.portset.fc.enabled";
constexpr const char* kMcastProp = "com.talvor.net.portset.fc.mcast.enabled";
constexpr const char* kVnicInfo = "com.talvor.net.sibrel.vnicinfo";
// The volatile-data slot that holds a port's FC_PortData pointer. It is set together with
// PortVolatileCleanupCB, which undoes the record when the port's volatile data goes.
constexpr hxk_uint32 kPortVolatileSlot = 9;

// "true", with or without its terminator.
bool ValueIsTrue(const void* value, hxk_uint32 len) {
  // The length is tested before the compare so that 4 bytes can be read, and v[4] is read just
  // when len exceeds 4. "true" with len 4 or 5 passes; "trueX" with len 5 fails.
  if (value == nullptr || len < 4) return false;
  const char* v = static_cast<const char*>(value);
  return std::memcmp(v, "true", 4) == 0 && (len == 4 || v[4] == '\0');
}

// Gate for the port paths: enable and disable return HXK_OK for other client types and leave them
// alone. Type 3 is handled as an uplink below, and type 4 defaults to egress when no direction is
// stored.
bool HookableType(hxk_uint32 type) { return type == 2 || type == 3 || type == 4; }

// Declared ahead because the ops tables below take the addresses of these callbacks, while their
// bodies need helpers defined later.
HXK_ReturnStatus MARROWFCPropPortSet(hxk_Portset* ps, hxk_PortID port, const char*, const void* value, hxk_uint32 len);
void MARROWFCPropPortCleanup(hxk_Portset* ps, hxk_PortID port, const char*);
HXK_ReturnStatus FC_MultiDestCacheSet(hxk_Portset*, const char*, const void* value, hxk_uint32 len);
HXK_ReturnStatus FC_MultiDestCacheClear(hxk_Portset*, const char*);
void FC_PortsetEventCB(hxk_Portset* ps, void* eventData, void* cbData);

// Set validates a direction and hooks the port; cleanup unhooks it. The two middle callbacks stay
// null.
const hxk_GNSPortPropOps kPortPropOps = {MARROWFCPropPortSet, nullptr, nullptr, MARROWFCPropPortCleanup};
const hxk_GNSPortsetPropOps kPortsetPropOps = {FC_PortsetPropSet, nullptr, FC_PortsetPropClear};
const hxk_GNSPortsetPropOps kMcastPropOps = {FC_MultiDestCacheSet, nullptr, FC_MultiDestCacheClear};

// Circular list with a separate head. An empty head and an element on no list both point at
// themselves, so neither Append nor Remove needs a null test.
struct ListOps {
  static void Init(FC_ListLink* h) { h->next = h->prev = h; }
  static bool Empty(const FC_ListLink* h) { return h->next == h; }
  // Accepts both unlinked states: a zeroed link whose next is null, and a link that Init or Remove
  // has pointed at itself.
  static bool Linked(const FC_ListLink* l) { return l->next != nullptr && l->next != l; }
  // Adds at the tail. h->prev must still be the old tail when its next is written, so the head is
  // updated last: with A on the list, B gets prev A and next h, then A.next and h.prev become B.
  static void Append(FC_ListLink* h, FC_ListLink* l) {
    l->prev = h->prev;
    l->next = h;
    h->prev->next = l;
    h->prev = l;
  }
  // Pointing the element at itself makes Linked false again and turns a second Remove into a
  // harmless write to its own fields. The links must not be null.
  static void Remove(FC_ListLink* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
  }
};

// Builds the module-wide tables for the first portset that enables the cache. fcPortSetLock is
// held for the whole build, so of two concurrent callers the second finds enabled set and returns
// HXK_OK without building again.
HXK_ReturnStatus CacheResourcesCreate() {
  hxk_SpinlockLock(fcPortSetLock);
  if (fcCtx.enabled.load()) {
    hxk_SpinlockUnlock(fcPortSetLock);
    return HXK_OK;
  }
  fcCtx.flowTimeout = kDefaultFlowTimeoutMs;
  fcCtx.statsLevel = 2;
  HXK_ReturnStatus st = FC_PCPUCacheCreate();
  if (st != HXK_OK) {
    FC_ERR(st, "CacheCreate failed\n");
  } else if ((st = FC_MemInit()) != HXK_OK) {
    FC_ERR(st, " failed :%s\n", hxk_StatusToString(st));
  } else if ((st = FC_InvalTblInit()) != HXK_OK) {
    // Undoes FC_MemInit here, since this is the one branch where it has succeeded; the per-CPU
    // caches are taken down below for the earlier failures as well.
    FC_MemCleanup();
    FC_ERR(st, "Unable to allocate Invalidatin entities :%s\n", hxk_StatusToString(st));
  }
  if (st != HXK_OK) {
    // Nothing has used the tables yet: they go at once.
    FC_PCPUCacheDestroy(false);
    hxk_SpinlockUnlock(fcPortSetLock);
    FC_ERR(st, "Error creating FlowCache resources\n");
    return st;
  }
  // The flag is stored after the last table is built, with release order, so a reader that loads
  // it with acquire order and sees 1 also sees the finished tables.
  fcCtx.enabled.store(1, std::memory_order_release);
  hxk_SpinlockUnlock(fcPortSetLock);
  FC_LOG(2, "Flow Cache Resources created\n");
  return HXK_OK;
}

// Runs in the helper world, queued by FC_PortsetPropClear. fcDestroyActive is cleared after the
// teardown has finished, which keeps FC_PortsetPropSet from building or using tables that are
// still being taken down.
void DestroyHelperCb(void*) {
  FC_LOG(2, "Destroying Cache resourses from helper\n");
  FCCacheResourcesDestroy();
  fcDestroyActive.store(0);
}

// Walks a portset's ports for enable or disable.
HXK_ReturnStatus EnableDisableOnPortCb(hxk_Portset* ps, hxk_PortID port, void* data);

// Passes the address of the enable byte as the walk's data; EnableDisableOnPortCb reads it back
// for each port. FC_PortsetPropSet and FC_PortsetPropClear drop the returned status, so a port
// that fails is logged and the portset's own state stands.
HXK_ReturnStatus FC_EnableDisableOnAllPorts(hxk_Portset* ps, hxk_uint8 enable) {
  HXK_ReturnStatus st = hxk_PortsetForAllPorts(ps, EnableDisableOnPortCb, &enable);
  if (st != HXK_OK) FC_ERR(st, "hxk_PortsetForAllPorts  failed :%s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus FC_PortCacheEnable(hxk_Portset* ps, hxk_uint32 port, hxk_uint32 dir);
HXK_ReturnStatus FC_PortCacheDisable(hxk_Portset* ps, hxk_uint32 port);

// Chooses the direction in three steps: a stored 4-byte value wins, then type 4 gets egress, and
// the other types get FC_PORT_ENABLE_DIR_ALL written to the port property. That last case does not
// call FC_PortCacheEnable itself; MARROWFCPropPortSet is the set callback registered for the
// property.
HXK_ReturnStatus FCPortCacheEnableWrapper(hxk_Portset* ps, hxk_uint32 port, hxk_uint32 type, const void* value,
                                          hxk_uint32 len) {
  if (value != nullptr && len == 4) {
    hxk_uint32 dir;
    // Copied out rather than dereferenced, because the property bytes carry no promise of 4-byte
    // alignment.
    std::memcpy(&dir, value, 4);
    return FC_PortCacheEnable(ps, port, dir);
  }
  if (type == 4) return FC_PortCacheEnable(ps, port, FC_PORT_ENABLE_DIR_EGRESS);
  hxk_uint32 all = FC_PORT_ENABLE_DIR_ALL;
  return hxk_GNSPortDataSet(port, kPortProp, &all, 4, HXK_GNS_PROP_POLICY);
}

// Applies the walk's enable byte to one port. An enable error is returned to the walk, whereas
// disable errors are logged and HXK_OK is returned.
HXK_ReturnStatus EnableDisableOnPortCb(hxk_Portset* ps, hxk_PortID port, void* data) {
  hxk_uint8 enable = *static_cast<hxk_uint8*>(data);
  hxk_uint32 type = 0;
  if (hxk_PortGetClientType(port, &type) != HXK_OK || !HookableType(type)) return HXK_OK;
  const void* value = nullptr;
  hxk_uint32 len = 0;
  // A failed lookup means that no direction is stored. A length of 0 then makes the enable branch
  // pass a null value, which selects the default direction for the type.
  if (hxk_GNSLocalCachePortDataGet(port, kPortProp, &value, &len) != HXK_OK) len = 0;
  if (enable) {
    HXK_ReturnStatus st = FCPortCacheEnableWrapper(ps, port, type, len ? value : nullptr, len);
    if (st != HXK_OK) FC_ERR(st, "failed to set FC on port 0x%x, type %d\n", port, type);
    return st;
  }
  // An uplink is disabled by clearing its property, for which MARROWFCPropPortCleanup is the
  // registered cleanup. Other ports are disabled directly: type 4 even without a property, since
  // it may have been hooked by default, and type 2 when a property value exists.
  if (type == 3) {
    if (hxk_GNSPortDataClear(port, kPortProp) != HXK_OK) FC_ERR(HXK_FAILURE, "failed to clear FC on uplink port 0x%x\n", port);
  } else if (type == 4 || len != 0) {
    HXK_ReturnStatus st = FC_PortCacheDisable(ps, port);
    if (st != HXK_OK) FC_ERR(st, "failed to clear FC on port 0x%x, type %d\n", port, type);
  }
  return HXK_OK;
}

// Tells whether the port has a limit, as 1 or 0, not how large it is. The limit is the 32-bit word
// at byte 12 of the vnicinfo value, hence the 16-byte minimum. 0xffffffff counts as no limit, so
// 1000 gives 1, and a missing or short value gives 0.
hxk_uint8 ReadLimit(hxk_uint32 port) {
  const void* v = nullptr;
  hxk_uint32 len = 0;
  if (hxk_GNSLocalPortDataGet(port, kVnicInfo, &v, &len) != HXK_OK || len < 16) {
    FC_LOG(2, "No limit configured on port %#x\n", port);
    return 0;
  }
  hxk_uint32 limit;
  std::memcpy(&limit, static_cast<const hxk_uint8*>(v) + 12, 4);
  return limit != 0xffffffffu;
}

void PortVolatileCleanupCB(hxk_SwitchPortID port);

namespace {

// Hooks one port; the caller holds fcPortDataMutex. It checks the portset and port, creates the
// port record on first use, makes sure an invalidation entity exists, reads the limit and then
// replaces the IO chains. Calling it again for a hooked port is allowed and moves the port to the
// new direction.
HXK_ReturnStatus PortCacheEnableLocked(hxk_Portset* ps, hxk_uint32 port, hxk_uint32 dir) {
  FC_PortsetData* psd = FC_GetPortsetData(ps);
  // QUILLAN and the flow cache exclude each other on a portset. This returns HXK_OK with the port
  // unhooked, so callers do not treat it as a failure.
  if (psd && psd->quillanActive) {
    FC_ERR(HXK_OK, "Cannot enable FC for port[0x%x(%d)] with QUILLAN enabled\n", port, port);
    return HXK_OK;
  }
  hxk_uint32 type = 0;
  HXK_ReturnStatus st = hxk_PortGetClientType(port, &type);
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to obtain port client type for port %#x\n", port);
    return st;
  }
  if (!HookableType(type)) {
    FC_ERR(HXK_OK, "port[0x%x(%d)] not a uplink or vnic, type[%d]\n", port, port, type);
    return HXK_OK;
  }
  // Unlike the two skips above, this one reports HXK_NO_RESOURCES. The caller has to set
  // cacheEnabled before it walks the ports, or they would be refused here.
  if (psd == nullptr || !psd->cacheEnabled) {
    FC_LOG(2, "FC portset not enabled for port %x and ps %s\n", port, hxk_PortsetName(ps));
    return HXK_NO_RESOURCES;
  }
  FC_PortData* pd = FC_GetPortData(port);
  if (pd == nullptr) {
    pd = static_cast<FC_PortData*>(HeapAlloc(64));
    if (pd == nullptr) {
      FC_ERR(HXK_NO_MEMORY, "Unable to init portData for port %#x\n", port);
      return HXK_NO_MEMORY;
    }
    // Zeroing comes before Init, as the other way round would wipe the self-pointing links that
    // mark the record as waiting on no list.
    std::memset(pd, 0, 64);
    ListOps::Init(&pd->links);
    pd->portID = port;
    pd->clientType = type;
    // From here on the record hangs on the port and is found through FC_GetPortData. If attaching
    // fails nothing else refers to it, so it is freed on the spot.
    st = ozn_PortVoltaliteDataSet(port, kPortVolatileSlot, reinterpret_cast<hxk_uint64>(pd), PortVolatileCleanupCB);
    if (st != HXK_OK) {
      HeapFree(pd);
      FC_ERR(st, "Unable to init portData for port %#x\n", port);
      return st;
    }
    FC_LOG(2, "Init portData on port 0x%x portData:%p\n", port, static_cast<void*>(pd));
  }
  // The RCU read section spans the lookup and the creation, so the entity pointer stays usable
  // while it is handled.
  hxk_RCUCookie c = RCUEnter();
  FC_InvalEntity* e = nullptr;
  st = FC_PortInvalEntityGet(port, &e);
  // HXK_NOT_FOUND marks the port's first enable and is the one status that leads to creation. A
  // later enable finds the existing entity and adds no second one.
  if (st == HXK_NOT_FOUND) {
    FC_LOG(3, "First PortEnable adding inval entity :%d\n", port);
    st = FC_PortInvalEntityInit(port, &e, static_cast<hxk_uint8>(dir));
    if (st != HXK_OK) FC_ERR(st, "Failed to init inval Entity [0x%x]\n", port);
    else FC_LOG(3, " Added inval entity :%d\n", port);
  } else if (st != HXK_OK) {
    FC_ERR(st, "Failed to Get inval Entity [0x%x]\n", port);
  }
  RCUExit(c);
  // The port record stays attached after this failure, and a later enable reuses it instead of
  // allocating another.
  if (st != HXK_OK) return st;
  // The limit flag is brought up to date before the chains go in, the same order that the limit
  // handlers below follow.
  pd->limitSet = ReadLimit(port);
  // Old chains are taken out first so that a second enable, perhaps with another direction, does
  // not stack hooks. A failure here is logged and the insert is still tried.
  if (FC_IOChainsRemove(port) != HXK_OK) FC_ERR(HXK_FAILURE, "failed to remove FC IOchains on portID:0%x\n", port);
  st = FC_IOChainsInsert(port, dir);
  if (st != HXK_OK) {
    FC_ERR(st, "failed to Insert FC IOchains on portID:0%x\n", port);
    return st;
  }
  FC_LOG(2, "FC Enabled port 0x%x, dir :%u \n", port, dir);
  return HXK_OK;
}

// Unhooks one port; the caller holds fcPortDataMutex. HXK_NOT_FOUND covers both a port without a
// record and one that may not be disabled this way.
HXK_ReturnStatus PortCacheDisableLocked(hxk_uint32 port) {
  hxk_uint32 type = 0;
  HXK_ReturnStatus st = hxk_PortGetClientType(port, &type);
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to obtain port client type for port %#x\n", port);
    return st;
  }
  if (!HookableType(type)) return HXK_OK;
  if (FC_GetPortData(port) == nullptr) {
    FC_ERR(HXK_NOT_FOUND, "portData is NULL 0x%x\n", port);
    return HXK_NOT_FOUND;
  }
  int zv = 0;
  // Type 4 goes on whatever zv says; types 2 and 3 need the ZV flag. A type 2 port with zv 0 keeps
  // its chains and record here, and PortVolatileCleanupCB clears the record when the port goes
  // away.
  if (hxk_PortIsZVPort(port, &zv) != HXK_OK || (type != 4 && !zv)) {
    FC_LOG(3, "Skipping FC disable for unsupported port[%x]\n", port);
    return HXK_NOT_FOUND;
  }
  // The chains go before the record, so no hook is left on a port whose record has been cleared.
  // If removal fails, the record is kept with them.
  if ((st = FC_IOChainsRemove(port)) != HXK_OK) {
    FC_ERR(st, "FC_IOChainsRemove failed \n");
    return st;
  }
  FC_ClearPortData(port);
  FC_LOG(2, "FC Port Disable 0x%x\n", port);
  return HXK_OK;
}

}  // namespace

// Wraps the locked worker so that its many early returns share one unlock. Code that already holds
// fcPortDataMutex, such as the limit handlers, calls the IO chain functions directly instead.
HXK_ReturnStatus FC_PortCacheEnable(hxk_Portset* ps, hxk_uint32 port, hxk_uint32 dir) {
  hxk_MutexLock(fcPortDataMutex);
  HXK_ReturnStatus st = PortCacheEnableLocked(ps, port, dir);
  hxk_MutexUnlock(fcPortDataMutex);
  return st;
}

HXK_ReturnStatus FC_PortCacheDisable(hxk_Portset*, hxk_uint32 port) {
  hxk_MutexLock(fcPortDataMutex);
  HXK_ReturnStatus st = PortCacheDisableLocked(port);
  hxk_MutexUnlock(fcPortDataMutex);
  return st;
}

// Final cleanup of a port, registered when its record was attached: unhook, clear a leftover
// record, then stamp and release the invalidation entity. It stops early for a port without a
// portset and for portset classes that are not supported.
void PortVolatileCleanupCB(hxk_SwitchPortID port) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(port, &ps) != HXK_OK) {
    FC_ERR(HXK_NOT_FOUND, "Failed to find portset for port[%x]\n", port);
    return;
  }
  const char* cls = nullptr;
  HXK_ReturnStatus st = PortsetClassIsVswitch(ps, &cls);
  if (st == HXK_NOT_SUPPORTED) {
    FC_LOG(2, "Skipping port Disconnect for portset class %s\n", cls);
    return;
  }
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to find portset class name for port[%x]\n", port);
    return;
  }
  // The status is dropped on purpose of flow: HXK_NOT_FOUND is the normal answer for a port that
  // may not be disabled, and the steps below still have to run.
  FC_PortCacheDisable(ps, port);
  // A port record still there (the port is no zvPort) goes with the port.
  hxk_MutexLock(fcPortDataMutex);
  if (FC_GetPortData(port) != nullptr) FC_ClearPortData(port);
  hxk_MutexUnlock(fcPortDataMutex);
  // The read section runs from the lookup to the last use of e, since giving up a reference may
  // let another party release the entity.
  hxk_RCUCookie c = RCUEnter();
  FC_InvalEntity* e = nullptr;
  st = FC_PortInvalEntityGet(port, &e);
  if (st != HXK_OK) {
    RCUExit(c);
    FC_ERR(st, "Failed to get inval Entity during diconnect [0x%x]\n", port);
    return;
  }
  // fetch_add returns the old value, so adding 1 gives the entity the counter's new value: with
  // the counter at 7, both become 8. The stamp is written before the reference is dropped, while e
  // is still held.
  __atomic_store_n(&e->confGen, globalConfGen.fetch_add(1) + 1, __ATOMIC_RELEASE);
  // Gives the count after the decrement. A count above zero means that others still refer to the
  // entity, and is merely logged.
  hxk_uint64 left = __atomic_sub_fetch(&e->refCount, 1, __ATOMIC_ACQ_REL);
  if (left) FC_LOG(4, "Ref decrement :%lu\n", static_cast<unsigned long>(left));
  RCUExit(c);
  FC_LOG(2, "Volatile CleanupCB port : 0x%x\n", port);
}

// Set callback of the port property. It takes a 4-byte direction from 0 to 3 and refuses 4 and
// above with HXK_BAD_PARAM before anything is changed.
HXK_ReturnStatus MARROWFCPropPortSet(hxk_Portset* ps, hxk_PortID port, const char*, const void* value, hxk_uint32 len) {
  if (len != 4 || value == nullptr) {
    FC_ERR(HXK_BAD_PARAM, "bad param dataLen %d, expected :%lu\n", len, 4ul);
    return HXK_BAD_PARAM;
  }
  hxk_uint32 dir;
  std::memcpy(&dir, value, 4);
  if (dir >= 4) {
    FC_ERR(HXK_BAD_PARAM, "Invalid dir :%u\n", dir);
    return HXK_BAD_PARAM;
  }
  FC_PortsetData* psd = FC_GetPortsetData(ps);
  // The value is accepted although the portset is off. When the portset is enabled later,
  // EnableDisableOnPortCb reads the stored property and applies it.
  if (psd == nullptr || !psd->cacheEnabled) {
    FC_LOG(2, "Skipping FC enable on port %x, fc is disabled on portset %s\n", port, hxk_PortsetName(ps));
    return HXK_OK;
  }
  // Flows recorded for the port under the former direction are invalidated before the hooks are
  // replaced.
  FC_InvalidateFlows(FC_INVAL_PORT, port);
  return FC_PortCacheEnable(ps, port, dir);
}

// Runs when the port property is removed. The flows are invalidated whatever the disable returned,
// so a port that must keep its hooks still loses the flows learnt under the property.
void MARROWFCPropPortCleanup(hxk_Portset* ps, hxk_PortID port, const char*) {
  FC_PortCacheDisable(ps, port);
  FC_InvalidateFlows(FC_INVAL_PORT_FC_PROP_REMOVED, port);
  FC_LOG(2, "FC prop cleanup port 0x%x\n", port);
}

// The flag belongs to the module, not to the portset whose property was written; the portset
// argument is unused. Values other than "true" are refused and leave the flag alone.
HXK_ReturnStatus FC_MultiDestCacheSet(hxk_Portset*, const char*, const void* value, hxk_uint32 len) {
  if (!ValueIsTrue(value, len)) return HXK_BAD_PARAM;
  FC_LOG(2, "Enabling multiple destination support in FlowCache\n");
  multipleDestsEnabled.store(1);
  return HXK_OK;
}

HXK_ReturnStatus FC_MultiDestCacheClear(hxk_Portset*, const char*) {
  // exchange returns the former value, so a repeated clear skips the invalidation. The flag is
  // already 0 when the flows are invalidated, so code that reads it from then on finds multiple
  // destinations off.
  if (multipleDestsEnabled.exchange(0)) {
    FC_LOG(3, "Disable multiple destination support in FlowCache\n");
    FC_InvalidateFlows(FC_INVAL_MULTI_DEST_DISABLED, 0);
  }
  return HXK_OK;
}

// Serves both portset subscriptions and turns either event into an invalidation of flows, naming
// the portset by a pointer to its name cast to an integer.
void FC_PortsetEventCB(hxk_Portset* ps, void* eventData, void* cbData) {
  const char* cls = nullptr;
  HXK_ReturnStatus st = PortsetClassIsVswitch(ps, &cls);
  if (st == HXK_NOT_SUPPORTED) {
    FC_LOG(3, "Skipping portset event for portset class %s\n", cls);
    return;
  }
  if (st != HXK_OK) {
    FC_LOG(3, "Skipping portset event for ps %s: %s\n", hxk_PortsetName(ps), hxk_StatusToString(st));
    return;
  }
  // The subscription tells which of the two events this is.
  const char* name = static_cast<const char*>(cbData);
  const char* psName = hxk_PortsetName(ps);
  // The event data is needed for the log line and nothing else; with null data the flows are
  // invalidated all the same.
  if (std::strncmp(name, HXK_PORTSET_EVENT_LACP_LAG, 64) == 0) {
    if (const auto* lag = static_cast<const hxk_LACPLagEvent*>(eventData)) {
      FC_LOG(3,
             "Received a %d event version :%d, lagId :%u, lagLinkStatus :%d,lagName :%s, uplinkName :%s, portLinkStatus "
             ":%d, portID :0x%x ps:%s\n",
             lag->eventType, lag->version, lag->lagId, lag->lagLinkStatus, lag->lagName, lag->uplinkName,
             lag->portLinkStatus, lag->portID, psName);
    }
    FC_InvalidateFlows(FC_INVAL_LAG_EVENT, reinterpret_cast<hxk_uint64>(psName));
  } else if (std::strncmp(name, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, 64) == 0) {
    FC_LOG(3, "Received Active uplinks change for ps :%s\n", psName);
    FC_InvalidateFlows(FC_INVAL_UPLINK_CHANGE, reinterpret_cast<hxk_uint64>(psName));
  } else {
    FC_ERR(HXK_NOT_FOUND, "Expecting only LACP net events, got:%s\n", name);
  }
}

// Writable arrays, since the subscription's callback data is a plain void pointer. Static storage
// keeps them valid for as long as a subscription can deliver events.
char kLagName[] = HXK_PORTSET_EVENT_LACP_LAG;
char kUplinksName[] = HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE;

// Builds a portset's record as a ladder: each step runs if the ones before it succeeded, and done
// counts the finished ones. If registering the port property fails, done is 2, so the two event
// subscriptions are undone and the record is freed.
HXK_ReturnStatus InitPortsetData(hxk_Portset* ps) {
  auto* d = static_cast<FC_PortsetData*>(HeapAlloc(sizeof(FC_PortsetData)));
  if (d == nullptr) {
    FC_ERR(HXK_NO_MEMORY, "Failed to initialize FC portset data. status: %s\n", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  // Zero means disabled, nothing pending and no handle registered, which is the state that the
  // property callbacks and ClearPortsetData test for.
  std::memset(d, 0, sizeof *d);
  const char* name = hxk_PortsetName(ps);
  HXK_ReturnStatus st = HXK_OK;
  // A missing name does not return at once. The status makes the later steps fall through, and
  // with done at 0 the failure block just frees the record.
  if (name == nullptr || *name == '\0') {
    FC_ERR(HXK_BAD_PARAM, "Failed to get portset name\n");
    st = HXK_BAD_PARAM;
  }
  int done = 0;
  ListOps::Init(&d->limitList);
  if (st == HXK_OK) {
    st = hxk_NetEventPortsetEventSubscribe(ps, HXK_PORTSET_EVENT_LACP_LAG, FC_PortsetEventCB, kLagName, &d->lagSub);
    if (st != HXK_OK) FC_ERR(st, "Failed to subscribe to PORTSET_EVENT_LACP_LAG\n");
  }
  if (st == HXK_OK) {
    done = 1;
    st = hxk_NetEventPortsetEventSubscribe(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, FC_PortsetEventCB, kUplinksName,
                                           &d->uplinksSub);
    if (st != HXK_OK) FC_ERR(st, "Failed to subscribe to PORTSET_EVENT_ACTIVE_UP\n");
  }
  if (st == HXK_OK) {
    done = 2;
    st = hxk_GNSClientPortRegister(&d->portProp, name, kPortProp, &kPortPropOps);
    if (st != HXK_OK) FC_ERR(st, "Failed to register FCPROP_PORT_ENABLE_CACHE\n");
  }
  if (st == HXK_OK) {
    done = 3;
    st = hxk_GNSClientPortsetRegister(&d->portsetProp, name, kPortsetProp, &kPortsetPropOps, 0);
    if (st != HXK_OK) FC_ERR(st, "Unable to register the FC portset prop %s\n", kPortsetProp);
  }
  if (st == HXK_OK) {
    done = 4;
    st = hxk_GNSClientPortsetRegister(&d->mcastProp, name, kMcastProp, &kMcastPropOps, 0);
    if (st != HXK_OK) FC_ERR(st, "Unable to register the FC portset multiple dests prop %s\n", kMcastProp);
  }
  if (st == HXK_OK) {
    done = 5;
    st = FC_SpoofguardHashInit(&d->spoofguard);
  }
  if (st == HXK_OK) {
    done = 6;
    // The record is published last, so code that finds it through FC_GetPortsetData meets finished
    // registrations and an initialised hash.
    st = ozn_PortsetVolatileDataSet(ps, 0, reinterpret_cast<hxk_uint64>(d));
  }
  if (st != HXK_OK) {
    // Undone from the newest step to the oldest. The hash is deleted at 6, that is, when it was
    // built but publishing failed.
    if (done >= 6) FC_SpoofguardHashDelete(d->spoofguard);
    if (done >= 5) hxk_GNSClientPortsetUnregister(d->mcastProp);
    if (done >= 4) hxk_GNSClientPortsetUnregister(d->portsetProp);
    if (done >= 3) hxk_GNSClientPortUnregister(d->portProp);
    if (done >= 2) hxk_NetEventPortsetEventUnsubscribe(d->uplinksSub);
    if (done >= 1) hxk_NetEventPortsetEventUnsubscribe(d->lagSub);
    HeapFree(d);
    FC_ERR(st, "Failed to initialize FC portset data. status: %s\n", hxk_StatusToString(st));
    return st;
  }
  FC_LOG(2, "Created FC_PortsetData for portset: %s and theportsetEnable value is %d\n", name, d->cacheEnabled);
  return HXK_OK;
}

// Takes a portset's record apart. Every handle is nulled once its removal succeeds, and a failure
// returns with the record still published, so a repeated call skips the finished steps and resumes
// at the one that failed. Without a record it returns HXK_OK.
HXK_ReturnStatus ClearPortsetData(hxk_Portset* ps) {
  FC_PortsetData* d = FC_GetPortsetData(ps);
  if (d == nullptr) {
    FC_LOG(2, "FC portset data is already unregistered for %s\n", hxk_PortsetName(ps));
    return HXK_OK;
  }
  HXK_ReturnStatus st;
  // Captures st by reference and so reports the status that the failing condition has just
  // assigned.
  auto fail = [&](const char* what) {
    FC_ERR(st, "%s", what);
    FC_ERR(st, "Clearing FC Portset data Failed\n");
    return st;
  };
  // Properties and events are shut off before the record is unpublished, so their callbacks are
  // unregistered by the time it is freed.
  if (d->portProp && (st = hxk_GNSClientPortUnregister(d->portProp)) != HXK_OK)
    return fail("Failed to unregister FC Port enable prop\n");
  d->portProp = nullptr;
  if (d->portsetProp && (st = hxk_GNSClientPortsetUnregister(d->portsetProp)) != HXK_OK)
    return fail("Unable to unregister the FC portset prop\n");
  d->portsetProp = nullptr;
  if (d->mcastProp && (st = hxk_GNSClientPortsetUnregister(d->mcastProp)) != HXK_OK)
    return fail("Unable to unregister the FC portset multicast prop\n");
  d->mcastProp = nullptr;
  if (d->uplinksSub && (st = hxk_NetEventPortsetEventUnsubscribe(d->uplinksSub)) != HXK_OK)
    return fail("Failed to unsubscribe PORTSET_EVENT_ACTIVE_UP\n");
  d->uplinksSub = nullptr;
  if (d->lagSub && (st = hxk_NetEventPortsetEventUnsubscribe(d->lagSub)) != HXK_OK)
    return fail("Failed to unsubscribe PORTSET_EVENT_LACP_LAG\n");
  d->lagSub = nullptr;
  // The limit helper looks up the record and drains limitList under this mutex. Unpublishing and
  // emptying the list in one hold means it sees either a whole record or none.
  hxk_MutexLock(fcPortDataMutex);
  ozn_PortsetVolatileDataUnset(ps, 0);
  // Records still waiting for limit processing leave the list first.
  while (!ListOps::Empty(&d->limitList)) ListOps::Remove(d->limitList.next);
  hxk_MutexUnlock(fcPortDataMutex);
  // Packet hooks may still read the record and its hash: free them after a
  // grace period, the spoofguard entries with the table.
  hxk_RCUDomainBarrier(OZN_RCUGetDomainHandle());
  FC_SpoofguardHashDelete(d->spoofguard);
  HeapFree(d);
  FC_LOG(2, "Cleared portsetData on portset :%s\n", hxk_PortsetName(ps));
  return HXK_OK;
}

}  // namespace

// Switch activation creates the portset record that the property and port callbacks depend on.
// InitPortsetData logs its own failure, and without a record those callbacks treat the cache as
// off.
void FCVSwitchActivateEventCB(hxk_Portset* ps, void*, void*) {
  if (ps == nullptr) {
    FC_ERR(HXK_BAD_PARAM, "Invalid Portset handle in FCVSwitchActivateEventCB  %s\n", hxk_StatusToString(HXK_BAD_PARAM));
    return;
  }
  FC_LOG(2, "FCVSwitchActivate Event for Portset %s\n", hxk_PortsetName(ps));
  InitPortsetData(ps);
}

// Counterpart of the activation callback. The status is dropped, as ClearPortsetData logs failures
// and leaves a record it could not finish in place.
void FCVSwitchDeactivateEventCB(hxk_Portset* ps, void*, void*) {
  if (ps == nullptr) {
    FC_ERR(HXK_BAD_PARAM, "Invalid Portset handle in FCVSwitchDeactivateEventCB  %s\n",
           hxk_StatusToString(HXK_BAD_PARAM));
    return;
  }
  FC_LOG(2, "FCVSwitchDeactivate Event for Portset %s\n", hxk_PortsetName(ps));
  ClearPortsetData(ps);
}

// Turns the cache on for a portset. Just "true" is accepted; turning it off goes through
// FC_PortsetPropClear. The early HXK_OK returns cover portsets where nothing can or need be done
// now.
HXK_ReturnStatus FC_PortsetPropSet(hxk_Portset* ps, const char*, const void* value, hxk_uint32 len) {
  if (!ValueIsTrue(value, len)) return HXK_BAD_PARAM;
  const char* cls = nullptr;
  HXK_ReturnStatus st = PortsetClassIsVswitch(ps, &cls);
  if (st == HXK_NOT_SUPPORTED) {
    FC_LOG(2, "Skipping fc portset enable for portset class %s\n", cls);
    return HXK_NOT_SUPPORTED;
  }
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to find portset class name for portset %s\n", hxk_PortsetName(ps));
    return st;
  }
  if (fcDestroyActive.load()) return HXK_OK;
  FC_PortsetData* d = FC_GetPortsetData(ps);
  // A property written before the switch's record exists: no cache to
  // enable there.
  if (d == nullptr) {
    FC_LOG(2, "No FC portset data for portset %s, no cache\n", hxk_PortsetName(ps));
    return HXK_OK;
  }
  // Setting the property twice must not raise numPsFcEnabled twice, or the count would not return
  // to zero and the tables would stay allocated.
  if (d->cacheEnabled) {
    FC_LOG(3, "FC already enabled on Portset %s\n", hxk_PortsetName(ps));
    return HXK_OK;
  }
  // The wish is remembered in enablePending, and FC_EnableFCOnQuillanDisable applies it once
  // QUILLAN is off.
  if (d->quillanActive) {
    FC_LOG(2, "FC enable will take effect only when quillan is disabled on thisportset %s\n", hxk_PortsetName(ps));
    d->enablePending = 1;
    return HXK_OK;
  }
  // The tables are shared, so they are built just when no portset has them up. If that fails the
  // portset stays disabled and uncounted.
  if (!fcCtx.enabled.load() && (st = CacheResourcesCreate()) != HXK_OK) return st;
  // Must precede the port walk, because PortCacheEnableLocked and MARROWFCPropPortSet both turn
  // ports away while this is 0.
  d->cacheEnabled = 1;
  numPsFcEnabled.fetch_add(1);
  FC_EnableDisableOnAllPorts(ps, 1);
  return HXK_OK;
}

// Turns the cache off for a portset and, when it was the last one enabled, hands the teardown of
// the shared tables to a helper. A portset that is already off is not counted down again.
HXK_ReturnStatus FC_PortsetPropClear(hxk_Portset* ps, const char*) {
  FC_PortsetData* d = FC_GetPortsetData(ps);
  if (d == nullptr || !d->cacheEnabled) {
    FC_LOG(3, "FC already disabled on portset %s\n", hxk_PortsetName(ps));
    // Clearing the property while QUILLAN runs also withdraws a remembered enable. In the call
    // from FC_DisableFCOnQuillanEnable with the cache on, this branch is not reached and the saved
    // wish survives.
    if (d && d->quillanActive) d->enablePending = 0;
    return HXK_OK;
  }
  numPsFcEnabled.fetch_sub(1);
  // Cleared before the walk, so a port enabled at the same moment is refused rather than hooked
  // behind it.
  d->cacheEnabled = 0;
  FC_EnableDisableOnAllPorts(ps, 0);
  if (numPsFcEnabled.load() == 0) {
    // Set before the submit, since the helper might otherwise finish and clear the flag before it
    // had been set.
    fcDestroyActive.store(1);
    hxk_HelperRequestProps props;
    hxk_HelperRequestPropsInit(&props);
    if (hxk_HelperSubmitRequest(FC_Helper, DestroyHelperCb, nullptr, &props) != HXK_OK) {
      FC_ERR(HXK_FAILURE, "Failed to submit helper world for destroying cache resources.\n");
      // No helper will clear the flag after a failed submit, so it is done here. The tables stay
      // up with fcCtx.enabled set, and the next enable reuses them.
      fcDestroyActive.store(0);
    }
  }
  return HXK_OK;
}

// Takes the shared tables down. Clearing enabled under the spinlock picks a single caller to do
// the work; a second one finds 0 and returns.
void FCCacheResourcesDestroy() {
  hxk_SpinlockLock(fcPortSetLock);
  if (!fcCtx.enabled.load()) {
    hxk_SpinlockUnlock(fcPortSetLock);
    return;
  }
  fcCtx.enabled.store(0, std::memory_order_release);
  // The spinlock is dropped before the mutex and the RCU barrier, both of which may block.
  hxk_SpinlockUnlock(fcPortSetLock);
  hxk_MutexLock(fcGlobalMutex);
  // Hooks that saw the cache enabled finish their batch first.
  hxk_RCUDomainBarrier(OZN_RCUGetDomainHandle());
  // The tables go after the barrier and in this order, with the FC_MemInit part last. Passing true
  // to FC_PCPUCacheDestroy tells it that, unlike in the failed create, the caches have been in
  // use.
  FC_InvalTblCleanup();
  FC_PCPUCacheDestroy(true);
  FC_MemCleanup();
  FC_LOG(2, "Flow Cache Resources destroyed\n");
  // Settings are reset under fcGlobalMutex, after the tables that were built with them are gone.
  fcCtx.flowTimeout = 0;
  fcCtx.statsLevel = 0;
  fcCtx.maxPorts = fcCtx.portBitsRounded = fcCtx.portWords = 0;
  fcCtx.bvSize = 0;
  hxk_MutexUnlock(fcGlobalMutex);
}

// Finds the portset behind an uplink name and invalidates its flows on connect and disconnect.
// Link up and link down are logged and otherwise ignored.
void FC_UplinkEventCB(const char* uplinkName, hxk_uint32 event, void*) {
  const char* what = event == 4 ? "uplink connect"
                     : event == 8 ? "uplink disconnect"
                     : event == 1 ? "uplink link up"
                     : event == 2 ? "uplink link down"
                                  : "unknown";
  FC_LOG(3, "Flowcache receives uplink event %s, %s (0x%lx)\n", uplinkName, what, static_cast<unsigned long>(event));
  if (event != HXK_UPLINK_EVENT_CONNECT && event != HXK_UPLINK_EVENT_DISCONNECT) return;
  hxk_Uplink u = nullptr;
  hxk_PortID port = 0;
  hxk_Portset* ps = nullptr;
  if (hxk_UplinkGetByName(uplinkName, &u) != HXK_OK) return;
  hxk_UplinkGetPortID(u, &port);
  // The uplink is needed just for its port ID, so it is released before the portset lookup and no
  // later return has to do it.
  hxk_UplinkRelease(u);
  if (hxk_PortsetFindByPortID(port, &ps) != HXK_OK) return;
  FC_PortsetData* d = FC_GetPortsetData(ps);
  // A portset without a record still qualifies when QUILLAN is on, so flows are invalidated for
  // either of the two.
  if ((d && d->cacheEnabled) || hxk_QuillanIsEnabled(ps)) {
    FC_InvalidateFlows(FC_INVAL_UPLINK_CHANGE, reinterpret_cast<hxk_uint64>(hxk_PortsetName(ps)));
  } else {
    FC_LOG(3, "Neither FC nor QUILLAN enabled on uplink %s, portset %s, %#x\n", uplinkName, hxk_PortsetName(ps), port);
  }
}

// Hooks a port that comes up after its portset was enabled, which the walk in FC_PortsetPropSet
// could not have reached.
void FC_PortEventEnableCB(hxk_SwitchPortID port, void*, void*) {
  hxk_uint32 type = 0;
  if (hxk_PortGetClientType(port, &type) != HXK_OK) {
    FC_ERR(HXK_NOT_FOUND, "Failed to get clientType for port[%x]\n", port);
    return;
  }
  if (!HookableType(type)) return;
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(port, &ps) != HXK_OK) {
    FC_ERR(HXK_NOT_FOUND, "Failed to find portset for port[%x]\n", port);
    return;
  }
  FC_PortsetData* d = FC_GetPortsetData(ps);
  if (d == nullptr || !d->cacheEnabled) {
    FC_LOG(3, "Skipping FC enable on port [%x], as fc is disabled on ps %s\n", port, hxk_PortsetName(ps));
    // With the cache off there is nothing to hook, but under QUILLAN the function goes on so that
    // a new uplink still invalidates flows below.
    if (!hxk_QuillanIsEnabled(ps)) return;
  } else {
    const void* value = nullptr;
    hxk_uint32 len = 0;
    if (hxk_GNSLocalCachePortDataGet(port, kPortProp, &value, &len) != HXK_OK) len = 0;
    HXK_ReturnStatus st = FCPortCacheEnableWrapper(ps, port, type, len ? value : nullptr, len);
    if (st != HXK_OK) {
      FC_ERR(st, "failed to set fc on port 0%x\n", port);
      return;
    }
  }
  // A new uplink can change where traffic leaves, so flows of the whole portset are invalidated,
  // not just those of this port.
  if (type == 3) FC_InvalidateFlows(FC_INVAL_UPLINK_CHANGE, reinterpret_cast<hxk_uint64>(hxk_PortsetName(ps)));
}

namespace {

// Applies queued limit changes for one portset. It owns the name it is given and frees it on both
// exits. The portset is acquired by name because it may have gone since the request was queued.
void SIBRELProccessLimitHelperCb(void* data) {
  char* name = static_cast<char*>(data);
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByName(name, 0, &ps) != HXK_OK) {
    FC_LOG(2, "Portset %s is gone\n", name);
    HeapFree(name);
    return;
  }
  hxk_MutexLock(fcPortDataMutex);
  FC_PortsetData* d = FC_GetPortsetData(ps);
  if (d && d->cacheEnabled) {
    while (!ListOps::Empty(&d->limitList)) {
      // The cast from link to record relies on links being the first member of FC_PortData.
      auto* pd = reinterpret_cast<FC_PortData*>(d->limitList.next);
      // Unlinked before it is handled, so the loop advances even through continue and a later
      // event can queue the port again.
      ListOps::Remove(&pd->links);
      hxk_uint8 limit = ReadLimit(pd->portID);
      // What counts is whether a limit exists, not its size: going from 1000 to 2000 is 1 both
      // times and costs no invalidation or rehooking.
      if (limit == pd->limitSet) continue;
      FC_LOG(2, "Limit configuration changed on port %#x: %s\n", pd->portID, limit ? "set" : "unset");
      pd->limitSet = limit;
      if (pd->direction != 0) {
        FC_InvalidateFlows(FC_INVAL_PORT, pd->portID);
        // Copied before the removal, so the insert uses the direction that was in force whatever
        // the removal does to the record.
        hxk_uint32 dir = pd->direction;
        if (FC_IOChainsRemove(pd->portID) != HXK_OK)
          FC_ERR(HXK_FAILURE, "failed to remove FC IOchains on portID: %#x\n", pd->portID);
        if (FC_IOChainsInsert(pd->portID, dir) != HXK_OK)
          FC_ERR(HXK_FAILURE, "failed to Insert FC IOchains on portID %#x\n", pd->portID);
      }
    }
  }
  // Cleared in the same hold of the mutex that drained the list, so a port queued afterwards
  // submits a new request and is not left waiting.
  if (d) d->limitQueued = 0;
  hxk_MutexUnlock(fcPortDataMutex);
  hxk_PortsetRelease(ps);
  HeapFree(name);
}

// Puts a port on its portset's list and makes sure one helper request is under way; the caller
// holds fcPortDataMutex. Events for three ports before the helper runs give three list entries but
// one request.
void SIBRELQueueLocked(hxk_Portset* ps, hxk_uint32 port) {
  FC_PortsetData* d = FC_GetPortsetData(ps);
  FC_PortData* pd = FC_GetPortData(port);
  if (d == nullptr || !d->cacheEnabled || pd == nullptr) return;
  // A port already waiting is not appended twice, which would break the ring.
  if (!ListOps::Linked(&pd->links)) ListOps::Append(&d->limitList, &pd->links);
  if (d->limitQueued) return;
  const char* name = hxk_PortsetName(ps);
  size_t n = std::strlen(name) + 1;
  // The request outlives this call and perhaps the portset, so it carries its own copy of the
  // name. If the copy or the submit fails the port stays listed with limitQueued at 0, and the
  // next event tries again.
  char* copy = static_cast<char*>(HeapAlloc(n));
  if (copy == nullptr) return;
  std::memcpy(copy, name, n);
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  if (hxk_HelperSubmitRequest(FC_Helper, SIBRELProccessLimitHelperCb, copy, &props) != HXK_OK) {
    FC_ERR(HXK_FAILURE, "Failed to submit helper world to update SIBREL config\n");
    HeapFree(copy);
    return;
  }
  // Set after the submit and still in time: the helper needs the mutex held here before it can
  // drain the list and clear the flag.
  d->limitQueued = 1;
}

}  // namespace

// Takes the port from the pool's name rather than from the port argument and leaves the work to
// the helper.
void FC_SIBRELApplyEventCB(hxk_SwitchPortID, void* eventData, void*) {
  const char* pool = static_cast<const char*>(eventData);
  if (pool == nullptr) {
    FC_ERR(HXK_FAILURE, "Got SIBREL event without resource pool\n");
    return;
  }
  unsigned long id = 0;
  char tail = 0;
  // The extra %c catches trailing text. "netsched.pools.vm.42" converts one item and goes on;
  // "netsched.pools.vm.42.x" converts two and is ignored, as are other pools.
  if (std::sscanf(pool, "netsched.pools.vm.%lu%c", &id, &tail) != 1) return;
  hxk_uint32 port = static_cast<hxk_uint32>(id);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetFindByPortID(port, &ps);
  if (st != HXK_OK) {
    FC_ERR(st, "Configured port %#x isn't valid\n", port);
    return;
  }
  hxk_MutexLock(fcPortDataMutex);
  SIBRELQueueLocked(ps, port);
  hxk_MutexUnlock(fcPortDataMutex);
}

// Drops a port's limit at once instead of through the helper. If no limit was noted nothing is
// touched, which spares the port an invalidation and new chains.
void FC_SIBRELDisableEventCB(hxk_SwitchPortID port, void*, void*) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(port, &ps) != HXK_OK) {
    FC_ERR(HXK_NOT_FOUND, "Disable SIBREL on invalid port %#x\n", port);
    return;
  }
  hxk_MutexLock(fcPortDataMutex);
  FC_PortsetData* d = FC_GetPortsetData(ps);
  FC_PortData* pd = FC_GetPortData(port);
  if (d != nullptr && d->cacheEnabled && pd != nullptr && pd->limitSet) {
    // Cleared before the chains are inserted again, so they go in under the new state.
    pd->limitSet = 0;
    FC_InvalidateFlows(FC_INVAL_PORT, port);
    hxk_uint32 dir = pd->direction;
    if (FC_IOChainsRemove(port) != HXK_OK) FC_ERR(HXK_FAILURE, "failed to remove FC IOchains on portID: %#x\n", port);
    if (FC_IOChainsInsert(port, dir) != HXK_OK)
      FC_ERR(HXK_FAILURE, "failed to Insert FC IOchains on portID %#x\n", port);
  }
  hxk_MutexUnlock(fcPortDataMutex);
}

}  // namespace ozn::fc

using namespace ozn::fc;

extern "C" {

// Switches a portset from the flow cache to QUILLAN, remembering whether the cache was on. A
// portset without a record has nothing to switch off and returns HXK_OK.
HXK_ReturnStatus FC_DisableFCOnQuillanEnable(const char* portsetName) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(portsetName, 0, &ps);
  if (st != HXK_OK) return st;
  if (FC_PortsetData* d = FC_GetPortsetData(ps)) {
    // Saved first, since FC_PortsetPropClear sets cacheEnabled to 0. quillanActive is then set
    // before the clear, so enables that arrive meanwhile are deferred.
    d->enablePending = d->cacheEnabled;
    d->quillanActive = 1;
    st = FC_PortsetPropClear(ps, "com.talvor.net.portset.fc.enabled");
  }
  hxk_PortsetRelease(ps);
  return st;
}

// Reverses FC_DisableFCOnQuillanEnable and enables the cache again if it was on before or was
// asked for in the meantime.
HXK_ReturnStatus FC_EnableFCOnQuillanDisable(const char* portsetName) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(portsetName, 0, &ps);
  if (st != HXK_OK) return st;
  if (FC_PortsetData* d = FC_GetPortsetData(ps)) {
    // Has to be cleared before FC_PortsetPropSet is called, which would otherwise just note the
    // wish in enablePending again.
    d->quillanActive = 0;
    if (d->enablePending) {
      d->enablePending = 0;
      // The length of 5 counts the terminator, one of the two forms ValueIsTrue accepts.
      st = FC_PortsetPropSet(ps, "com.talvor.net.portset.fc.enabled", "true", 5);
    }
  }
  hxk_PortsetRelease(ps);
  return st;
}

}  // extern "C"
