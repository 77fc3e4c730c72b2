// Service path module: load and unload, logs, the per-portset instance and
// the guest, service and service-path port records.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/portset_class.h"
#include "ozn_heap.h"
#include "spf_devrec.h"
#include "spf_int.h"

// Brings the module up and down and owns the life of its instances and port records. init_module
// acquires the heap, logs, device, property clients, deferred free, packet attributes and upgrade
// subscription in order, and Unwind releases them in reverse from whichever step was reached. In
// between, the property callbacks create an instance per portset and attach guest or service
// records to ports; each record is reached through its port's slot and counted in the instance,
// which cannot be deleted until both counts are zero. A callback stored with the slot removes the
// record when its port goes away.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "com.talvor.ozn.spf#1.0.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.ozn.l2#1.1.6.7.15945993");

namespace ozn::spf {

HXK_PARAM(isLiveUpgrade, bool, 0, "Flag to indicate if SPF is loaded for live upgrade");

hxk_ModuleID gModuleID;
hxk_HeapID gHeap;
// Starts out invalid and returns to the same values when Unwind destroys the heap it refers to.
ozn_LockCreateRecord gLockProps = {HXK_INVALID_LOCK_DOMAIN_ID, static_cast<hxk_ModuleID>(-1), nullptr};
hxk_LogHandle gLog;
hxk_LogHandle gLogThrottled;
hxk_PktAttrHandle gFcAttr;
uint64_t gSvcTxHandle;
const uint8_t kSpfPortMac[6] = SPF_PORT_MAC_INIT;

namespace {

constexpr const char* kTag = "";
constexpr hxk_int32 kStartLogLevel = 0;
// True only when this module registered the attribute itself. An attribute found by name belongs
// to another module and must not be deregistered here.
bool gFcAttrOwned;
ozn_RCUCallID gFreeCall = OZN_RCU_CALL_NONE;

// Joins head and message into a single log call. Without a log handle the line goes out
// unlevelled, which keeps errors visible before registration and after teardown.
void VLine(hxk_LogHandle log, int level, const char* head, const char* fmt, va_list ap) {
  // Messages are cut at 511 characters; vsnprintf terminates the text in any case.
  char msg[512];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  if (log == nullptr) hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s%s", head, msg);
  else hxk_LogLevel(log, level, "%s%s", head, msg);
}

}  // namespace

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// Without a handle (before the logs are registered, after they are gone) a
// line counts at the level the logs start with, so no trace is written.
bool LogOn(hxk_LogHandle log, int level) {
  return (log != nullptr ? hxk_LogGetCurrentLogLevel(log) : kStartLogLevel) >= level;
}

// Writes at level 0 without consulting LogOn. The name "spf" stands in when there is no handle to
// ask.
void LogError(hxk_LogHandle log, const char* fn, int line, const char* fmt, ...) {
  char head[192];
  std::snprintf(head, sizeof head, "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\"%s]", log ? hxk_LogGetName(log) : "spf",
                fn, line, kTag);
  va_list ap;
  va_start(ap, fmt);
  VLine(log, 0, head, fmt, ap);
  va_end(ap);
}

void LogInfo(hxk_LogHandle log, int level, const char* fn, int line, const char* fmt, ...) {
  char head[192];
  std::snprintf(head, sizeof head, "%s:%d:[ozn@32473 comp=\"ozn-qev\"%s]", fn, line, kTag);
  va_list ap;
  va_start(ap, fmt);
  VLine(log, level, head, fmt, ap);
  va_end(ap);
}

// Passes on the address it will return to, so the heap sees the place that asked for memory and
// not this wrapper. Needs gHeap, so it works only between the heap's creation and its destruction.
void* Alloc(uint64_t size) { return ozn_HeapZallocWithRA(gHeap, size, __builtin_return_address(0)); }

void Free(void* p) { ozn_HeapFree(gHeap, p); }

// ---- instances ----

HXK_ReturnStatus SPF_InstanceFindFromPortset(hxk_Portset* ps, SPFInstance** out) {
  uint64_t v = 0;
  HXK_ReturnStatus st = ozn_PortsetVolatileDataGet(ps, kPortsetSlot, &v);
  // A slot that reads as zero is treated as having no instance, so on success callers get a
  // non-null pointer.
  if (st == HXK_OK && v == 0) st = HXK_NOT_FOUND;
  if (st == HXK_OK) *out = reinterpret_cast<SPFInstance*>(v);
  return st;
}

// Takes the use count first, then allocates the instance, publishes it in the portset slot and
// builds the guest table. Failures after the allocation meet in one block that frees the instance
// and gives the use count back.
HXK_ReturnStatus SPF_CreateInstance(hxk_Portset* ps, SPFInstance** out) {
  const char* name = hxk_PortsetName(ps);
  SPF_LOG(0, "Creating spf instance on portset %s", name);
  if (out == nullptr) return HXK_BAD_PARAM;
  SPFInstance* existing = nullptr;
  if (SPF_InstanceFindFromPortset(ps, &existing) == HXK_OK) {
    SPF_ERR("SPF is already configured on ps %s", name);
    return HXK_EXISTS;
  }
  // Keeps the module loaded for as long as the instance exists; SPF_DeleteInstance gives the count
  // back.
  HXK_ReturnStatus st = hxk_ModuleIncUseCount(gModuleID);
  if (st != HXK_OK) {
    SPF_ERR("Failed to increase module use count : %s", St(st));
    return st;
  }
  auto* inst = static_cast<SPFInstance*>(Alloc(sizeof(SPFInstance)));
  if (inst == nullptr) {
    SPF_ERR("Failed to allocate spf instance");
    hxk_ModuleDecUseCount(gModuleID);
    return HXK_NO_MEMORY;
  }
  SPF_LOG(5, "Allocated instance %p", static_cast<void*>(inst));
  hxk_Strlcpy(inst->portsetName, name, sizeof inst->portsetName);
  if ((st = ozn_PortsetVolatileDataSet(ps, kPortsetSlot, reinterpret_cast<uint64_t>(inst))) != HXK_OK) {
    SPF_ERR("Failed to set ncs for ps %s : %s", name, St(st));
  } else if ((inst->guestTable = static_cast<ozn_HashTable*>(Alloc(OZN_HASH_RCU_TABLE_SIZE(kGuestBuckets)))) ==
             nullptr) {
    st = HXK_NO_MEMORY;
  } else {
    // Describes the per-bucket locks, which ozn_HashRcuDestroyLocks has to destroy before the
    // table memory is freed.
    const hxk_SpinlockCreateProps lp =
        ozn_HeapLockProps({gModuleID, gHeap, gLockProps.domain}, "ozn_HashBucketRcuLock", HXK_SPINLOCK, 0x7fff);
    // The table finds the key and the link inside each record by these offsets, so spMac and link
    // can move within SPFGVMPort without changes here.
    st = ozn_HashRcuInit(inst->guestTable, reinterpret_cast<uint64_t>(gHeap), kGuestBuckets, 6,
                         offsetof(SPFGVMPort, spMac), offsetof(SPFGVMPort, link), OZN_HASH_KEY_BYTES, nullptr,
                         nullptr, &lp);
    if (st != HXK_OK) {
      Free(inst->guestTable);
      inst->guestTable = nullptr;
      // Any initialisation error is turned into HXK_NO_MEMORY because the block below tests for
      // that status to decide whether to empty the slot. Another status would leave the slot
      // pointing at the freed instance.
      st = HXK_NO_MEMORY;
    }
  }
  if (st != HXK_OK) {
    if (st == HXK_NO_MEMORY) {
      SPF_ERR("Failed to create a hash table : %s", St(HXK_NO_MEMORY));
      ozn_PortsetVolatileDataUnset(ps, kPortsetSlot);
    }
    Free(inst);
    hxk_ModuleDecUseCount(gModuleID);
    return st;
  }
  *out = inst;
  return HXK_OK;
}

// Refuses while guests or services remain. Otherwise it empties the slot, disconnects the
// service-path port and then frees the table and the instance.
HXK_ReturnStatus SPF_DeleteInstance(hxk_Portset* ps) {
  const char* name = hxk_PortsetName(ps);
  SPF_LOG(0, "Deleting spf instance on portset %s", name);
  SPFInstance* inst = nullptr;
  HXK_ReturnStatus st = SPF_InstanceFindFromPortset(ps, &inst);
  if (st != HXK_OK) return st;
  if (inst->guestCount || inst->serviceCount) {
    SPF_ERR("Some ports are still in use: %u clients and %u services", inst->guestCount, inst->serviceCount);
    return HXK_BUSY;
  }
  // Emptied before anything is torn down, so new lookups stop finding the instance.
  if ((st = ozn_PortsetVolatileDataUnset(ps, kPortsetSlot)) != HXK_OK) {
    SPF_ERR("Failed to unset portset data for ps %s : %s", name, St(st));
    return st;
  }
  if (inst->spfPort) {
    // Saved for the log line, because SPFPort_Disconnect resets inst->spfPort to zero.
    uint32_t port = inst->spfPort;
    if ((st = SPFPort_Disconnect(inst)) != HXK_OK) {
      SPF_ERR("Failed to get to disconnect spfPort for ps %s : %s", name, St(st));
      return st;
    }
    SPF_LOG(0, "Disconnected spfPort 0x%x for spf instance on portset %s", port, name);
  }
  ozn_HashRcuDestroyLocks(inst->guestTable);
  Free(inst->guestTable);
  Free(inst);
  hxk_ModuleDecUseCount(gModuleID);
  return HXK_OK;
}

HXK_ReturnStatus SPF_CPGetPortNumber(hxk_Portset* ps, uint32_t* count) {
  SPFInstance* inst = nullptr;
  HXK_ReturnStatus st = SPF_InstanceFindFromPortset(ps, &inst);
  // Two guests and one service give 4: one is added for the service-path port whether or not it is
  // connected at the moment.
  if (st == HXK_OK) *count = inst->guestCount + inst->serviceCount + 1;
  return st;
}

// ---- port records ----

namespace {

// The record in slot 11, of either kind; its kind word sits at offset 4 in both.
HXK_ReturnStatus SlotRecord(hxk_PortID port, uint32_t kind, void** out) {
  uint64_t v = 0;
  HXK_ReturnStatus st = ozn_PortVoltaliteDataGet(port, kPortSlot, &v);
  if (st == HXK_OK && v == 0) st = HXK_NOT_FOUND;
  if (st != HXK_OK) return st;
  // A record of the other kind is reported just like an empty slot. Asking for a guest on a
  // service port therefore gives HXK_NOT_FOUND, which the role checks depend on.
  if (reinterpret_cast<const uint32_t*>(v)[1] != kind) return HXK_NOT_FOUND;
  *out = reinterpret_cast<void*>(v);
  return HXK_OK;
}

bool IsVnic(uint32_t type) { return type == HXK_PORT_CLIENT_VNIC || type == HXK_PORT_CLIENT_CONTAINER; }

void GVMRemoveRecord(SPFInstance* inst, SPFGVMPort* g, hxk_PortID port);
// Declared ahead of its body because SPFGVMPortInitPort stores it together with the slot value.
void SPFPortGoneCB(hxk_SwitchPortID port);

// node is the address of deferLink inside the record, so its offset is subtracted to free the
// start of the allocation.
void FreeGuestCB(uint64_t* node) { Free(reinterpret_cast<char*>(node) - offsetof(SPFGVMPort, deferLink)); }

// Installs the chain elements, then publishes the record in the port slot. If the slot cannot be
// set the elements are removed again; the record stays the caller's to free.
HXK_ReturnStatus SPFGVMPortInitPort(hxk_PortID port, SPFGVMPort* g) {
  char client[64];
  bool named = hxk_PortClientNameGet(port, client, sizeof client) == HXK_OK && client[0];
  SPF_LOG(0, "Init spf port[%x] (%s)", port, named ? client : "no client name");
  // Set before the record reaches the slot, since SlotRecord rejects a record whose kind does not
  // match.
  g->kind = kKindGVM;
  g->port = port;
  HXK_ReturnStatus st = SPF_GVMPortAddIOChain(port, g);
  if (st != HXK_OK) {
    SPF_ERR("Failed to register iochains for port[%x] : %s", port, St(st));
    return st;
  }
  if ((st = ozn_PortVoltaliteDataSet(port, kPortSlot, reinterpret_cast<uint64_t>(g), SPFPortGoneCB)) != HXK_OK) {
    SPF_ERR("Failed to store spf port : %s", St(st));
    SPF_GVMRemovePortIOChain(g);
  }
  return st;
}

}  // namespace

HXK_ReturnStatus SPF_GetGVMPort(hxk_PortID port, SPFGVMPort** out) {
  void* r = nullptr;
  HXK_ReturnStatus st = SlotRecord(port, kKindGVM, &r);
  if (st == HXK_OK) *out = static_cast<SPFGVMPort*>(r);
  return st;
}

HXK_ReturnStatus SPF_VMFindByPortID(hxk_PortID port, SPFGVMPort** out) { return SPF_GetGVMPort(port, out); }

HXK_ReturnStatus SPF_GetSVMPort(hxk_PortID port, SPFSVMPort** out) {
  void* r = nullptr;
  HXK_ReturnStatus st = SlotRecord(port, kKindSVM, &r);
  if (st == HXK_OK) *out = static_cast<SPFSVMPort*>(r);
  return st;
}

// Runs as a ladder in which each step is tried only while st is still HXK_OK, so the failures from
// the type check onward share one exit. The record enters the guest table and the count only after
// everything else has succeeded.
HXK_ReturnStatus SPF_GVMEnablePort(hxk_Portset* ps, hxk_PortID port) {
  SPFInstance* inst = nullptr;
  HXK_ReturnStatus st = SPF_InstanceFindFromPortset(ps, &inst);
  if (st != HXK_OK) {
    SPF_ERR("Tried to configure SPF on port %#x where portset isn't configured", port);
    return st;
  }
  SPF_LOG(5, "Got enable event for port[%#x]", port);
  SPFGVMPort* g = nullptr;
  uint32_t type = 0;
  const void* value = nullptr;
  uint32_t len = 0;
  SPFSVMPort* svm = nullptr;
  if ((st = hxk_PortGetClientType(port, &type)) == HXK_OK && !IsVnic(type)) {
    SPF_ERR("Configuring SPF on wrong port[%#x] type %u", port, type);
    st = HXK_BAD_PARAM;
  }
  if (st == HXK_OK && (g = static_cast<SPFGVMPort*>(Alloc(sizeof(SPFGVMPort)))) == nullptr) {
    SPF_ERR("Failed to allocate spf port");
    st = HXK_NO_MEMORY;
  }
  // Only a lookup that succeeds is a conflict here; HXK_NOT_FOUND is the normal answer for a port
  // without a service.
  if (st == HXK_OK && SPF_GetSVMPort(port, &svm) == HXK_OK) {
    SPF_ERR("SVM already configured on port %#x", port);
    st = HXK_BAD_PARAM;
  }
  // The MAC property has to be on the port before the guest property is set, because it is read
  // once, here, and kept in the record.
  if (st == HXK_OK && (st = hxk_GNSPortDataGet(port, "com.talvor.ozn.spf.spmac", &value, &len)) != HXK_OK)
    SPF_ERR("Failed to get SPMAC for port %#x : %s", port, St(st));
  if (st == HXK_OK && !ParseSpMac(value, len, g->spMac)) {
    SPF_ERR("Wrong spMAC format on port %#x. Expect human readable MAC format", port);
    st = HXK_BAD_PARAM;
  }
  if (st == HXK_OK) {
    SPF_LOG(5, "Guest port[%x] mac is " SPF_MAC_FMT, port, SPF_MAC_ARGS(g->spMac));
    if ((st = SPFGVMPortInitPort(port, g)) != HXK_OK) SPF_ERR("Failed to init SPF port %#x : %s", port, St(st));
  }
  // g is still null here if the type check or the allocation failed, and otherwise a record that
  // is not in the table or the count.
  if (st != HXK_OK) {
    Free(g);
    SPF_ERR("Failed to init spf port %#x : %s", port, St(st));
    return st;
  }
  g->instance = inst;
  // Needs spMac filled in, as the table hashes the record by it.
  ozn_HashRcuInsertTail(inst->guestTable, &g->link);
  __atomic_add_fetch(&inst->guestCount, 1, __ATOMIC_RELAXED);
  return HXK_OK;
}

HXK_ReturnStatus SPF_GVMRemovePort(hxk_Portset*, hxk_PortID port, SPFInstance* inst) {
  SPFGVMPort* g = nullptr;
  HXK_ReturnStatus st = SPF_GetGVMPort(port, &g);
  if (st != HXK_OK) {
    SPF_ERR("No SPF port %#x found : %s", port, St(st));
    return st;
  }
  SPF_LOG(5, "Remove GVM port[%x]", port);
  GVMRemoveRecord(inst, g, port);
  return HXK_OK;
}

namespace {

// Takes the record out of the chains, the table, the slot and the count, and only then queues it
// for freeing. The port number is a parameter because the slot must be cleared for the port the
// caller named.
void GVMRemoveRecord(SPFInstance* inst, SPFGVMPort* g, hxk_PortID port) {
  SPF_GVMRemovePortIOChain(g);
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &cookie);
  ozn_HashRcuRemove(inst->guestTable, &g->link);
  hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), cookie);
  // A failure here is logged and the removal goes on, since the chains and the table have already
  // let go of the record.
  if (HXK_ReturnStatus st = ozn_PortVoltaliteDataUnset(port, kPortSlot); st != HXK_OK)
    SPF_ERR("Failed to unset port %#x data : %s", port, St(st));
  __atomic_sub_fetch(&inst->guestCount, 1, __ATOMIC_RELAXED);
  // Packets being returned may still hold the record.
  OZN_RCUCallAfterGracePeriod(gFreeCall, &g->deferLink);
}

// Leaves the port slot alone, so callers empty it beforehand. The count is reached through
// s->instance and must be lowered before the record is freed.
void SVMRemoveRecord(SPFSVMPort* s) {
  SPF_SVMPortIOChainRemove(s);
  __atomic_sub_fetch(&s->instance->serviceCount, 1, __ATOMIC_RELAXED);
  Free(s);
}

// A port that goes away takes its switch properties with it, and no clear
// reaches the module: its record goes here, so the instance can go later.
void SPFPortGoneCB(hxk_SwitchPortID port) {
  // Only a port number is passed in, so the slot is asked for each kind in turn and the instance
  // comes from the record itself.
  SPFGVMPort* g = nullptr;
  SPFSVMPort* s = nullptr;
  if (SPF_GetGVMPort(port, &g) == HXK_OK) {
    SPF_LOG(0, "Port %#x disconnected, removing its guest record", port);
    GVMRemoveRecord(g->instance, g, port);
  } else if (SPF_GetSVMPort(port, &s) == HXK_OK) {
    SPF_LOG(0, "Port %#x disconnected, removing its service record", port);
    // Emptied by hand because SVMRemoveRecord does not do it, whereas GVMRemoveRecord clears the
    // slot for guests.
    ozn_PortVoltaliteDataUnset(port, kPortSlot);
    SVMRemoveRecord(s);
  }
}

}  // namespace

HXK_ReturnStatus SPF_GVMDisablePort(hxk_Portset* ps, hxk_PortID port) {
  SPFInstance* inst = nullptr;
  // Without an instance there is nothing to disable, so the call logs and still reports success.
  if (SPF_InstanceFindFromPortset(ps, &inst) != HXK_OK) {
    SPF_ERR("Tried to disable spf port %#x when spf isn't configured on the portset", port);
    return HXK_OK;
  }
  SPF_LOG(5, "Got disable event for spf port %#x", port);
  return SPF_GVMRemovePort(ps, port, inst);
}

namespace {

// Installs the elements, publishes the record and reads the port's address, in that order. Either
// later failure removes the elements, and a failed address read also empties the slot; the caller
// frees the record.
HXK_ReturnStatus SPFSVMPortInit(hxk_PortID port, SPFSVMPort* s) {
  SPF_LOG(5, "Init SPF SVM port[%x]", port);
  s->kind = kKindSVM;
  s->port = port;
  HXK_ReturnStatus st = SPF_SVMPortAddIOChain(port, s);
  if (st != HXK_OK) {
    SPF_ERR("Failed to add iochain for svm port[%x] : %s", port, St(st));
    return st;
  }
  hxk_EthFRP frp;
  if ((st = ozn_PortVoltaliteDataSet(port, kPortSlot, reinterpret_cast<uint64_t>(s), SPFPortGoneCB)) != HXK_OK) {
    SPF_ERR("Failed to store spf svm port : %s", St(st));
  } else if ((st = hxk_PortGetFRP(port, &frp)) != HXK_OK) {
    SPF_ERR("Could not get SVM mac : %s", St(st));
    // The slot was set one step earlier and would otherwise keep pointing at a record the caller
    // is about to free.
    ozn_PortVoltaliteDataUnset(port, kPortSlot);
  }
  if (st != HXK_OK) {
    SPF_SVMPortIOChainRemove(s);
    return st;
  }
  std::memcpy(s->mac, frp.unicastAddr, 6);
  SPF_LOG(5, "SVM port[%x] mac is " SPF_MAC_FMT, port, SPF_MAC_ARGS(s->mac));
  return HXK_OK;
}

}  // namespace

// Mirrors the guest path: the portset needs an instance, the port must be a vnic or container
// port, and it must not already be a guest.
HXK_ReturnStatus SPF_InitSVM(hxk_Portset* ps, hxk_PortID port) {
  SPF_LOG(0, "Init SPF SVM on port[%x]", port);
  SPFInstance* inst = nullptr;
  HXK_ReturnStatus st = SPF_InstanceFindFromPortset(ps, &inst);
  if (st != HXK_OK) {
    SPF_ERR("Failed to init service, spf not enabled on ps %s", hxk_PortsetName(ps));
    return st;
  }
  uint32_t type = 0;
  if ((st = hxk_PortGetClientType(port, &type)) != HXK_OK) return st;
  if (!IsVnic(type)) {
    SPF_ERR("Cannot create a service on non vnic port %#x (%u)", port, type);
    return HXK_BAD_PARAM;
  }
  SPFGVMPort* g = nullptr;
  if (SPF_GetGVMPort(port, &g) == HXK_OK) {
    SPF_ERR("Guest VM already configured on port %#x", port);
    return HXK_BAD_PARAM;
  }
  auto* s = static_cast<SPFSVMPort*>(Alloc(sizeof(SPFSVMPort)));
  if (s == nullptr) {
    SPF_ERR("Failed to allocate service port");
    SPF_ERR("Failed to allocated svm port on port #%u", port);
    return HXK_NO_MEMORY;
  }
  if ((st = SPFSVMPortInit(port, s)) != HXK_OK) {
    SPF_ERR("Failed to init SPF SVM port #%u", port);
    Free(s);
    return st;
  }
  s->instance = inst;
  // Counted only after the setup has succeeded, so failed attempts do not keep the instance from
  // being deleted.
  __atomic_add_fetch(&inst->serviceCount, 1, __ATOMIC_RELAXED);
  return HXK_OK;
}

HXK_ReturnStatus SPF_SVMRemove(hxk_Portset* ps, hxk_PortID port) {
  SPFSVMPort* s = nullptr;
  HXK_ReturnStatus st = SPF_GetSVMPort(port, &s);
  if (st != HXK_OK) {
    SPF_ERR("No SPF service registered on port %#x", port);
    return st;
  }
  SPFInstance* inst = nullptr;
  if ((st = SPF_InstanceFindFromPortset(ps, &inst)) != HXK_OK) {
    SPF_ERR("Failed to init service, SPF not enabled on ps %s : %s", hxk_PortsetName(ps), St(st));
    return st;
  }
  SPF_LOG(0, "Remove SVM port[%x]", port);
  // Emptied before the record is freed, so no lookup can pick up the pointer afterwards.
  st = ozn_PortVoltaliteDataUnset(port, kPortSlot);
  SVMRemoveRecord(s);
  return st;
}

// ---- the service-path port ----

HXK_ReturnStatus SPFPort_Connect(hxk_Portset* ps, SPFInstance* inst, const uint8_t mac[6], uint32_t* out) {
  // Builds a port id from the switch identifier, connects the port and then prepares it for
  // traffic. *out gets the port number on success. Storing it in the instance is left to the
  // caller, while the chain handles go into inst directly.
  const char* name = hxk_PortsetName(ps);
  char gnsId[HXK_GNS_ID_LEN];
  HXK_ReturnStatus st = hxk_PortsetLookupGNSID(ps, gnsId, sizeof gnsId);
  if (st != HXK_OK) {
    SPF_ERR("Failed to get marrow for ps %s : %s", name, St(st));
    return st;
  }
  uint8_t uuid[16];
  if (!ParseSwitchUuid(gnsId, uuid)) {
    SPF_ERR("Failed to scan marrow UUID for ps %s", name);
    return HXK_BAD_PARAM;
  }
  char portId[HXK_GNS_PORT_ID_LEN];
  // Uses the first 8 of the 16 identifier bytes, so the id is the same each time for a given
  // switch. Bytes starting 0a 1b give "spfPort0a1b" followed by 12 more digits.
  std::snprintf(portId, sizeof portId, "spfPort%02x%02x%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1], uuid[2], uuid[3],
                uuid[4], uuid[5], uuid[6], uuid[7]);
  SPF_LOG(0, "Attempting to connect spfPort for %s", name);
  SPF_LOG(0, "SPF Port connect with marrowId %s zvport %s mac " SPF_MAC_FMT, gnsId, portId, SPF_MAC_ARGS(mac));
  hxk_PortID port = 0;
  if ((st = hxk_GNSConnectZVPort(gnsId, portId, 0, "spf-spfPort", mac, &port)) != HXK_OK) {
    SPF_ERR("Could not connect SPF port : %s", St(st));
    return st;
  }
  uint32_t one = 1;
  // Policy, unblocking and chain elements are done in turn, and the first failure stops the
  // sequence with its own message.
  if ((st = hxk_GNSPortDataSet(port, "com.talvor.vswitch.port.security", &one, 4, HXK_GNS_PROP_POLICY)) != HXK_OK)
    SPF_ERR("Unable to set default l2 security prop forSPF port %#x : %s", port, St(st));
  else if ((st = hxk_PortUnblock(port)) != HXK_OK)
    SPF_ERR("Cannot enable SPF port %#x : %s", port, St(st));
  else if ((st = SPF_SPFPortAddIOChain(port, inst)) != HXK_OK)
    SPF_ERR("Could not add SPF port iochain %#x : %s", port, St(st));
  if (st != HXK_OK) {
    // One disconnect covers all three failures, because they happen after the port exists.
    // InsertPair has by then cleared up its own elements.
    hxk_GNSDisconnectZVPort(port);
    *out = 0;
    return st;
  }
  *out = port;
  // A failed event post is logged only; the port is connected and usable, so the call still
  // succeeds.
  if (HXK_ReturnStatus ev = hxk_NetEventPortEventPost(port, "com.talvor.ozn.spf.spfport.connect", nullptr);
      ev != HXK_OK)
    SPF_ERR("Failed to send SPF port connect event : %s", St(ev));
  return HXK_OK;
}

// Removes the elements, blocks the port and disconnects it. spfPort is zeroed only after all of
// that, so a failure keeps the number, and a repeated call gets past SPF_SPFPortRemoveIOChain,
// which accepts elements already gone.
HXK_ReturnStatus SPFPort_Disconnect(SPFInstance* inst) {
  if (inst->spfPort == 0) return HXK_BAD_PARAM;
  uint32_t port = inst->spfPort;
  SPF_SPFPortRemoveIOChain(inst);
  HXK_ReturnStatus st = hxk_PortBlock(port);
  if (st != HXK_OK) {
    SPF_ERR("Cannot disable SPF port %#x : %s", port, St(st));
    return st;
  }
  if ((st = hxk_GNSDisconnectZVPort(port)) != HXK_OK) {
    SPF_ERR("Cannot disconnect SPF port %#x : %s", port, St(st));
    return st;
  }
  inst->spfPort = 0;
  return HXK_OK;
}

// ---- deferred free ----

HXK_ReturnStatus SPF_CPInit() { return OZN_RCUDeferredCallRegister(gModuleID, FreeGuestCB, &gFreeCall); }

// Resets gFreeCall so that a second call, or one after a failed SPF_CPInit, does not unregister
// anything.
void SPF_CPCleanup() {
  if (gFreeCall != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(gFreeCall);
  gFreeCall = OZN_RCU_CALL_NONE;
}

namespace {

// Forgets the handle in every case but deregisters it only when this module was the one to
// register it. Can be called when nothing was acquired.
void ReleaseFcAttr() {
  if (gFcAttrOwned) {
    if (HXK_ReturnStatus st = hxk_PktAttrDeregister(gFcAttr); st != HXK_OK)
      SPF_ERR("Failed to release FC pkt attr hadle : %s", St(st));
  }
  gFcAttr = 0;
  gFcAttrOwned = false;
}

HXK_ReturnStatus AcquireFcAttr() {
  // The flow-cache module owns the attribute; when it is there already this
  // host hands the existing one out by name.
  HXK_ReturnStatus st = hxk_PktAttrRegister("com.talvor.net.fc", 1, 392, &gFcAttr);
  gFcAttrOwned = st == HXK_OK;
  if (st == HXK_EXISTS) st = hxk_PktAttrFind("com.talvor.net.fc", &gFcAttr);
  uint32_t version = 0;
  // Accepts version 1 only. A version that reads well but differs becomes
  // HXK_VERSION_MISMATCH_MAJOR, so the caller does not see HXK_OK for an attribute it cannot use.
  if (st == HXK_OK && ((st = hxk_PktAttrGetVersion(gFcAttr, &version)) != HXK_OK || version != 1)) {
    if (st == HXK_OK) st = HXK_VERSION_MISMATCH_MAJOR;
    ReleaseFcAttr();
  }
  return st;
}

// Names the last step that was completed. The order must follow init_module, because Unwind walks
// it backwards.
enum Step { kNone, kHeap, kLog, kLogThrottled, kDev, kGns, kCp, kFc, kRtm };

// Enters at the given step and falls through to the heap. Unwind(kDev), for example, deactivates
// the device, unregisters both logs and destroys the heap, but leaves the property clients alone,
// as they were never activated.
void Unwind(Step done) {
  switch (done) {
    case kRtm:
      SPF_RtmUnsubscribe();
      [[fallthrough]];
    case kFc:
      ReleaseFcAttr();
      gSvcTxHandle = 0;
      [[fallthrough]];
    case kCp:
      SPF_CPCleanup();
      [[fallthrough]];
    case kGns:
      SPF_GnsClientDeactivate();
      [[fallthrough]];
    case kDev:
      SPF_CharDevDeactivate();
      [[fallthrough]];
    case kLogThrottled:
      if (gLogThrottled) hxk_LogUnregister(gLogThrottled);
      gLogThrottled = nullptr;
      [[fallthrough]];
    // The logs go before the heap because they were registered with gHeap as their heap.
    case kLog:
      if (gLog) hxk_LogUnregister(gLog);
      gLog = nullptr;
      [[fallthrough]];
    case kHeap:
      hxk_HeapDestroy(gHeap);
      gHeap = nullptr;
      gLockProps = {HXK_INVALID_LOCK_DOMAIN_ID, static_cast<hxk_ModuleID>(-1), nullptr};
      [[fallthrough]];
    case kNone:
      break;
  }
}

// tp and lp are locals and the throttle is passed by pointer, so both have to live until
// hxk_LogRegister returns. A failed registration leaves a null handle, which the logging helpers
// accept.
HXK_ReturnStatus RegisterLog(const char* name, bool throttled, hxk_LogHandle* out) {
  hxk_LogThrottleProps tp{HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, name);
  lp.moduleID = gModuleID;
  lp.heapID = gHeap;
  // The level LogOn assumes when there is no handle, so lines pass the same test before and after
  // registration.
  lp.defaultLevel = kStartLogLevel;
  lp.throttle = throttled ? &tp : nullptr;
  HXK_ReturnStatus st = hxk_LogRegister(&lp, out);
  if (st != HXK_OK) *out = nullptr;
  return st;
}

}  // namespace

}  // namespace ozn::spf

using namespace ozn::spf;

HXK_EXPORT int init_module(void) {
  gModuleID = hxk_ModuleCurrentID();
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "spf");
  hp.moduleID = gModuleID;
  // 10485760 bytes are 10 MiB to begin with, and the maximum of 1073741824 bytes is 1 GiB.
  hp.initial = 10485760;
  hp.max = 1073741824;
  HXK_ReturnStatus st = hxk_HeapCreate(&hp, &gHeap);
  if (st != HXK_OK) {
    // Goes directly to the kernel log because gLog does not exist yet.
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to create spf module heap (%s)\n", St(st));
    gHeap = nullptr;
    return -1;
  }
  hxk_ModuleSetHeapID(gModuleID, gHeap);
  // Has to come before SPF_GnsClientActivate, which creates the client lock from these properties.
  gLockProps = {OZN_LockGetDomainID(), gModuleID, gHeap};
  if ((st = RegisterLog("spf", false, &gLog)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "hxk_LogRegister failed: %s\n", St(st));
    Unwind(kHeap);
    return -1;
  }
  if ((st = RegisterLog("spfThrottled", true, &gLogThrottled)) != HXK_OK) {
    SPF_ERR("hxk_LogRegister throttled failed : %s", St(st));
    Unwind(kLog);
    return -1;
  }
  if ((st = SPF_CharDevActivate()) != HXK_OK) {
    SPF_ERR("Unable to register chardev : %s", St(st));
    Unwind(kLogThrottled);
    return -1;
  }
  if ((st = SPF_GnsClientActivate()) != HXK_OK) {
    SPF_ERR("Error registering callbacks with GNS : %s", St(st));
    // Undoes from kDev, not kGns, because SPF_GnsClientActivate has already cleaned up after its
    // own failure.
    Unwind(kDev);
    return -1;
  }
  if ((st = SPF_CPInit()) != HXK_OK) {
    SPF_ERR("Failed init control path : %s", St(st));
    Unwind(kGns);
    return -1;
  }
  gSvcTxHandle = kSvcTxSlot;
  if ((st = AcquireFcAttr()) != HXK_OK) {
    SPF_ERR("Failed to acquire FC packet attribute handle : %s", St(st));
    // kFc is used although the acquisition failed, so that gSvcTxHandle, set just above, is reset
    // as well. ReleaseFcAttr deregisters nothing when the attribute is not owned.
    Unwind(kFc);
    return -1;
  }
  if ((st = SPF_RtmSubscribe()) != HXK_OK) {
    SPF_ERR("Failed to subscribe to RTM events : %s", St(st));
    Unwind(kFc);
    return -1;
  }
  return 0;
}

// A loaded module has completed every step, so unloading starts from the last one.
HXK_EXPORT void cleanup_module(void) { Unwind(kRtm); }
