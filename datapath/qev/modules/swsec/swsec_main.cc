// The switch security module's frame: identity, heap, logs, lock domain,
// start-up and unload, and the per-portset switch clients that follow the
// host switch's activations.
#include <cstdarg>
#include <cstdio>
#include <new>

#include "swsec_int.h"
#include "ozn_heap.h"

HXK_MODULE_INFO("Version 0.1.0-0 RELEASEbuild-15945993", "release", "Proprietary",
                "com.talvor.switchsecurity#1.0.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.traceflow#1.0.6.7.15945993,"
                                  "com.talvor.ozn.fc#1.1.6.7.15945993");

HXK_PARAM(SWSEC_HEAP_MIN_SIZE, int, 4096, "Minimum heap size (default: 4096 bytes)");
HXK_PARAM(SWSEC_HEAP_MAX_SIZE, int, 1073741824, "Maximum heap size (default: 1GB)");
HXK_PARAM(isLiveUpgrade, bool, 0, "Flag to indicate if oznt-swsec is loaded for live upgrade");

namespace ozn::swsec {

hxk_ModuleID moduleID = 0xffffffffu;
hxk_HeapID heapID = HXK_INVALID_HEAP_ID;
hxk_LogHandle logHandle = nullptr;
hxk_LogHandle swSecThrottledLogHandle = nullptr;
hxk_LockDomainID lockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
std::atomic<hxk_uint8> isLiveUpgradeFromMod{0};
hxk_uint64 tfPktAttrHandle = 0;
std::atomic<hxk_uint64> numFilters{0};

namespace {

hxk_Spinlock swSecThrottleSpinLock = nullptr;
struct {
  hxk_uint64 count;
  hxk_uint32 windowStart;
  hxk_uint8 suppressed;
} swSecThrottleArg;

hxk_Spinlock swSecGnsClientLock = nullptr;
hxk_NetEventHandle swSecGnsVswitchActivateEventHandle = nullptr;
hxk_NetEventHandle swSecGnsVswitchDeactivateEventHandle = nullptr;
List swSecGnsClientHandlesList;

hxk_Name Name(const char* text) {
  hxk_Name n{};
  hxk_NameInitialize(&n, text);
  return n;
}

}  // namespace

int LogLevel() { return logHandle ? hxk_LogGetCurrentLogLevel(logHandle) : 0; }

void Log(bool withCode, HXK_ReturnStatus status, int level, bool throttled, const char* func, int line,
         const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  size_t n = std::strlen(msg);
  if (n > 0 && msg[n - 1] == '\n') msg[n - 1] = 0;
  char code[32] = "";
  if (withCode) {
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 0xffffu : (status & 0xffffu);
    if (low != 0) std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
  }
  hxk_LogHandle h = throttled && swSecThrottledLogHandle ? swSecThrottledLogHandle : logHandle;
  if (h == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "swsec: %s:%d:%s %s", func, line, code, msg);
    return;
  }
  hxk_LogLevel(h, level, "%s: %s:%d: [ozn@32473 comp=\"ozn-qev\" subcomp=\"swsec\"%s]%s", hxk_LogGetName(h), func,
               line, code, msg);
}

void* SwSec_HeapAlloc(size_t size) { return ozn_HeapZallocWithRA(heapID, size, __builtin_return_address(0)); }

void SwSec_HeapFree(void* p) { ozn_HeapFree(heapID, p); }

HXK_ReturnStatus CreateLock(const char* name, hxk_uint32 type, hxk_LockRank rank, hxk_Spinlock* out) {
  return ozn_HeapLockCreate({moduleID, heapID, lockDomain}, name, type, rank, out);
}

void DestroyLock(hxk_Spinlock* lock) {
  if (*lock) hxk_SpinlockDestroy(*lock);
  *lock = nullptr;
}

hxk_int64 Uptime() {
  hxk_TimeVal tv{};
  hxk_GetUptime(&tv);
  return tv.sec;
}

void MacText(const hxk_uint8* m, char* out, size_t len) {
  std::snprintf(out, len, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void Ip6Text(const hxk_uint8* a, char* out, size_t len) {
  std::snprintf(out, len, "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", Get16(a), Get16(a + 2), Get16(a + 4), Get16(a + 6),
                Get16(a + 8), Get16(a + 10), Get16(a + 12), Get16(a + 14));
}

namespace {

/* ---- throttled log ---- */

hxk_Bool SwSecLogThrottleCustom(void*) {
  hxk_SpinlockLock(swSecThrottleSpinLock);
  auto now = static_cast<hxk_uint32>(hxk_TimerMonotonicCounter() / hxk_GetMonotonicCounterFrequency());
  hxk_Bool allow;
  if (now - swSecThrottleArg.windowStart <= 2) {
    if (swSecThrottleArg.suppressed) {
      allow = HXK_FALSE;
    } else if (swSecThrottleArg.count <= 4) {
      swSecThrottleArg.count++;
      allow = HXK_TRUE;
    } else {
      swSecThrottleArg.suppressed = 1;
      allow = HXK_FALSE;
    }
  } else {
    swSecThrottleArg.windowStart = now;
    swSecThrottleArg.suppressed = 0;
    swSecThrottleArg.count = 1;
    allow = HXK_TRUE;
  }
  hxk_SpinlockUnlock(swSecThrottleSpinLock);
  return allow;
}

HXK_ReturnStatus SwSecLogThrottleInit() {
  hxk_LogThrottleProps tp{HXK_LOG_THROTTLE_CUSTOM, SwSecLogThrottleCustom, &swSecThrottleArg};
  hxk_LogProps lp{};
  lp.name = Name("swsec.throttle");
  lp.moduleID = moduleID;
  lp.heapID = heapID;
  lp.throttle = &tp;
  // The window starts closed so that the first line opens it.
  swSecThrottleArg = {0, 0, 0};
  swSecThrottleArg.windowStart =
      static_cast<hxk_uint32>(hxk_TimerMonotonicCounter() / hxk_GetMonotonicCounterFrequency()) - 3;
  HXK_ReturnStatus st = hxk_LogRegister(&lp, &swSecThrottledLogHandle);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "hxk_LogRegister failed: %s", hxk_StatusToString(st));
    swSecThrottledLogHandle = nullptr;
    return st;
  }
  if ((st = CreateLock("swsec.logThrottle", HXK_SPINLOCK, 6, &swSecThrottleSpinLock)) != HXK_OK) {
    SWSEC_ERR(st, "hxk_Spinlock create failed: %s", hxk_StatusToString(st));
    hxk_LogUnregister(swSecThrottledLogHandle);
    swSecThrottledLogHandle = nullptr;
    swSecThrottleSpinLock = nullptr;
  }
  return st;
}

void SwSecLogThrottleCleanup() {
  hxk_LogHandle h = swSecThrottledLogHandle;
  swSecThrottledLogHandle = nullptr;
  if (h) hxk_LogUnregister(h);
  DestroyLock(&swSecThrottleSpinLock);
}

/* ---- switch clients ---- */

ClientRecord* FindRecord(const char* name) {
  for (Link* l = swSecGnsClientHandlesList.head.next; l != &swSecGnsClientHandlesList.head; l = l->next) {
    auto* r = Of<ClientRecord, &ClientRecord::link>(l);
    if (std::strncmp(r->portsetName, name, sizeof r->portsetName) == 0) return r;
  }
  return nullptr;
}

HXK_ReturnStatus SwSecGnsRegisterClients(const char* name) {
  hxk_SpinlockLock(swSecGnsClientLock);
  HXK_ReturnStatus st = HXK_OK;
  ClientRecord* rec = nullptr;
  if (FindRecord(name) != nullptr) {
    SWSEC_LOG(0, "Clients already registered for ps %s", name);
    st = HXK_EXISTS;
  } else if ((rec = static_cast<ClientRecord*>(SwSec_HeapAlloc(sizeof(ClientRecord)))) == nullptr) {
    SWSEC_ERR(HXK_NO_MEMORY, "Failed to allocate client handles for registering CBs");
    st = HXK_NO_MEMORY;
  } else {
    std::strncpy(rec->portsetName, name, sizeof rec->portsetName - 1);
    if ((st = SwSec_GnsPropRegister(name, rec)) != HXK_OK) {
      SWSEC_ERR(st, "Failed to register GNS Props CBs for ps %s", name);
      SwSec_HeapFree(rec);
    } else if ((st = SwSec_ValtryRegister(name, rec)) != HXK_OK) {
      SWSEC_ERR(st, "Failed to register Valtry CBs for ps %s", name);
      SwSec_GnsPropUnregister(rec);
      SwSec_HeapFree(rec);
    } else {
      swSecGnsClientHandlesList.InsertBefore(swSecGnsClientHandlesList.head.next, &rec->link);
    }
  }
  hxk_SpinlockUnlock(swSecGnsClientLock);
  return st;
}

HXK_ReturnStatus SwSecGnsUnregisterClients(const char* name) {
  hxk_SpinlockLock(swSecGnsClientLock);
  ClientRecord* rec = FindRecord(name);
  if (rec != nullptr) {
    SwSec_ValtryUnregister(rec);
    SwSec_GnsPropUnregister(rec);
    List::Unlink(&rec->link);
    SwSec_HeapFree(rec);
  } else {
    SWSEC_LOG(1, "Clients not registered for ps %s", name);
  }
  hxk_SpinlockUnlock(swSecGnsClientLock);
  return HXK_OK;
}

bool IsVswitch(hxk_Portset* ps, bool registering) {
  char cls[128] = {};
  HXK_ReturnStatus st = hxk_PortsetLookupGNSClassName(ps, cls, sizeof cls);
  if (st != HXK_OK) {
    SWSEC_LOG(1, registering ? "Skipping GNS Client registration for ps %s %s" : "Skipping GNS Prop unregistration for ps %s: %s",
              hxk_PortsetName(ps), hxk_StatusToString(st));
    return false;
  }
  if (std::strncmp(cls, "vswitch", sizeof cls) != 0) {
    SWSEC_LOG(1, registering ? "Skipping GNS Client registration for portset class %s"
                             : "Skipping GNS prop unregistration for portset class %s",
              cls);
    return false;
  }
  return true;
}

HXK_ReturnStatus SwSecGnsRegisterClientsCB(hxk_Portset* ps, void*) {
  return IsVswitch(ps, true) ? SwSecGnsRegisterClients(hxk_PortsetName(ps)) : HXK_ReturnStatus(HXK_OK);
}

HXK_ReturnStatus SwSecGnsUnregisterClientsCB(hxk_Portset* ps, void*) {
  return IsVswitch(ps, false) ? SwSecGnsUnregisterClients(hxk_PortsetName(ps)) : HXK_ReturnStatus(HXK_OK);
}

void SwSecGnsVswitchActivateCB(hxk_Portset* ps, void*, void*) {
  if (ps == nullptr) return;
  HXK_ReturnStatus st = SwSecGnsRegisterClients(hxk_PortsetName(ps));
  if (st != HXK_OK) SWSEC_ERR(st, "Failed to register GNS Clients for ps %s", hxk_PortsetName(ps));
}

void SwSecGnsVswitchDeactivateCB(hxk_Portset* ps, void*, void*) {
  if (ps == nullptr) return;
  // The switch goes: its ports' filters go with their clients.
  hxk_PortsetForAllPorts(
      ps, [](hxk_Portset* p, hxk_PortID port, void*) { return SwSec_CleanupFilter(p, port); }, nullptr);
  SwSecGnsUnregisterClients(hxk_PortsetName(ps));
}

void SwSec_GnsClientCleanup() {
  if (swSecGnsVswitchActivateEventHandle) hxk_NetEventPortsetEventUnsubscribe(swSecGnsVswitchActivateEventHandle);
  swSecGnsVswitchActivateEventHandle = nullptr;
  if (swSecGnsVswitchDeactivateEventHandle)
    hxk_NetEventPortsetEventUnsubscribe(swSecGnsVswitchDeactivateEventHandle);
  swSecGnsVswitchDeactivateEventHandle = nullptr;
  if (swSecGnsClientLock) {
    hxk_PortsetForAllPortsets(2, SwSecGnsUnregisterClientsCB, nullptr);
    // Records of portsets that went without a deactivation.
    while (!swSecGnsClientHandlesList.Empty()) {
      auto* r = Of<ClientRecord, &ClientRecord::link>(swSecGnsClientHandlesList.First());
      SwSec_ValtryUnregister(r);
      SwSec_GnsPropUnregister(r);
      List::Unlink(&r->link);
      SwSec_HeapFree(r);
    }
    DestroyLock(&swSecGnsClientLock);
  }
}

HXK_ReturnStatus SwSec_GnsClientInit() {
  swSecGnsClientHandlesList.Init();
  HXK_ReturnStatus st = CreateLock("swsec.GnsClient", HXK_SPINLOCK, 2, &swSecGnsClientLock);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "Failed to create GnsClient Lock: %s", hxk_StatusToString(st));
    swSecGnsClientLock = nullptr;
    return st;
  }
  char act[64], deact[64];
  std::snprintf(act, sizeof act, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
  std::snprintf(deact, sizeof deact, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER);
  if ((st = hxk_NetEventPortsetEventSubscribe(nullptr, act, SwSecGnsVswitchActivateCB, nullptr,
                                              &swSecGnsVswitchActivateEventHandle)) != HXK_OK) {
    SWSEC_ERR(st, "Failed to subscribe to Vswitch Activate Event");
    SwSec_GnsClientCleanup();
    return st;
  }
  if ((st = hxk_NetEventPortsetEventSubscribe(nullptr, deact, SwSecGnsVswitchDeactivateCB, nullptr,
                                              &swSecGnsVswitchDeactivateEventHandle)) != HXK_OK) {
    SWSEC_ERR(st, "Failed to subscribe to Vswitch Deactivate Event");
    SwSec_GnsClientCleanup();
    return st;
  }
  if (!::isLiveUpgrade && (st = hxk_PortsetForAllPortsets(2, SwSecGnsRegisterClientsCB, nullptr)) != HXK_OK) {
    SWSEC_ERR(st, "Failed to register GNS clients for active portsets");
    SwSec_GnsClientCleanup();
    return st;
  }
  return HXK_OK;
}

void SwSecGenericCleanup() {
  SWSEC_LOG(1, "Starting SwSecGenericCleanup");
  HXK_ReturnStatus st;
  if ((st = SwSecCPWorldDestroy()) != HXK_OK) SWSEC_ERR(st, "Error destroying CPWorld");
  if ((st = SwSecAgingWorldDestroy()) != HXK_OK) SWSEC_ERR(st, "Error destroying Aging World");
  SwSecFilterTableDestroy();
  if (lockDomain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(lockDomain);
  lockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  hxk_LogHandle h = logHandle;
  logHandle = nullptr;
  if (h) hxk_LogUnregister(h);
  if (heapID != HXK_INVALID_HEAP_ID) hxk_HeapDestroy(heapID);
  heapID = HXK_INVALID_HEAP_ID;
  tfPktAttrHandle = 0;
}

HXK_ReturnStatus SwSecGenericInit() {
  char name[32] = {};
  hxk_ModuleGetName(moduleID, name, sizeof name);
  hxk_HeapCreateProps hp{};
  hp.name = Name(name);
  hp.moduleID = moduleID;
  hp.initial = static_cast<hxk_uint64>(SWSEC_HEAP_MIN_SIZE);
  hp.max = static_cast<hxk_uint64>(SWSEC_HEAP_MAX_SIZE);
  HXK_ReturnStatus st = hxk_HeapCreate(&hp, &heapID);
  if (st != HXK_OK) {
    Log(true, st, 0, false, "SwSecGenericInit", __LINE__, "Failed to create heap (%#x): %s", st,
        hxk_StatusToString(st));
    heapID = HXK_INVALID_HEAP_ID;
    return st;
  }
  hxk_ModuleSetHeapID(moduleID, heapID);
  hxk_LogProps lp{};
  lp.name = Name("swsec");
  lp.moduleID = moduleID;
  lp.heapID = heapID;
  if ((st = hxk_LogRegister(&lp, &logHandle)) != HXK_OK) {
    logHandle = nullptr;
    Log(true, st, 0, false, "SwSecGenericInit", __LINE__, "Failed to allocate log handle (%#x): %s", st,
        hxk_StatusToString(st));
    return st;
  }
  hxk_Name dn = Name("swsecLockDomain");
  if ((st = hxk_LockDomainCreate(moduleID, heapID, &dn, &lockDomain)) != HXK_OK) {
    lockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
    Log(true, st, 0, false, "SwSecGenericInit", __LINE__, "Failed to create lock domain (%#x): %s", st,
        hxk_StatusToString(st));
    return st;
  }
  if ((st = SwSecFilterTableInit()) != HXK_OK) {
    Log(true, st, 0, false, "SwSecGenericInit", __LINE__, "Could not create the filter lock: %s", hxk_StatusToString(st));
    return st;
  }
  if ((st = SwSecAgingWorldInit()) != HXK_OK) {
    Log(true, st, 0, false, "SwSecGenericInit", __LINE__, "Unable to init Aging World: %s", hxk_StatusToString(st));
    return st;
  }
  if ((st = SwSecCPWorldInit()) != HXK_OK) {
    Log(true, st, 0, false, "SwSecGenericInit", __LINE__, "Unable to init CPWorld: %s", hxk_StatusToString(st));
    return st;
  }
  if ((st = SwSecMigrationInit()) != HXK_OK) {
    Log(true, st, 0, false, "SwSecGenericInit", __LINE__, "Unable to init Migration module: %s", hxk_StatusToString(st));
    return st;
  }
  // The traceflow module's key of its metadata attribute.
  tfPktAttrHandle = 0x3e8f6798adcf2307ull;
  return HXK_OK;
}

}  // namespace
}  // namespace ozn::swsec

using namespace ozn::swsec;

extern "C" {

int init_module(void) {
  moduleID = hxk_ModuleCurrentID();
  if (SwSecGenericInit() != HXK_OK) {
    SwSecGenericCleanup();
    return 1;
  }
  if (SwSec_GnsClientInit() != HXK_OK) {
    SwSecGenericCleanup();
    return 1;
  }
  if (SwSecLogThrottleInit() != HXK_OK) {
    SwSec_GnsClientCleanup();
    SwSecGenericCleanup();
    return 1;
  }
  if (SwSecMgmtIntfInit() != HXK_OK) {
    SwSecLogThrottleCleanup();
    SwSec_GnsClientCleanup();
    SwSecGenericCleanup();
    return 1;
  }
  if (SwSecRtmSubscribe() != HXK_OK) {
    SwSecMgmtIntfCleanup();
    SwSecLogThrottleCleanup();
    SwSec_GnsClientCleanup();
    SwSecGenericCleanup();
    return 1;
  }
  SWSEC_LOG(0, "Switch Security module init for QEV %s completed, isLiveUpgrade: %s", "6.7",
            ::isLiveUpgrade ? "True" : "False");
  return 0;
}

void cleanup_module(void) {
  SWSEC_LOG(0, "Starting Cleanup");
  SwSecRtmUnsubscribe();
  SwSec_CleanupFilters();
  SwSecMgmtIntfCleanup();
  SwSecLogThrottleCleanup();
  SwSec_GnsClientCleanup();
  SwSecGenericCleanup();
}

}  // extern "C"
