// The firewall as a client of the live-upgrade module: each agent registers
// when that module announces itself, and the per-port callbacks run a
// filter's saved state (lumo_pktfil_savedstate.cc) across the upgrade; the
// load balancer's global configuration goes with it.
#include <cstring>

#include "hxk/event.h"
#include "hxk/module.h"
#include "lumo_core_build.h"
#include "lumo_device.h"
#include "lumo_init.h"
#include "lumo_log.h"
#include "lumo_logchannel.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pf_lb.h"
#include "lumo_pktfil.h"
#include "lumo_si_device.h"
#include "rtm_client.h"

namespace lumo {

// Carries the state of filters and the load balancer's global configuration across a live upgrade.
// LumoRtmStart subscribes to the upgrade module's event, and LUMO_RTMRegUnreg_EventCB hands what
// arrives to OnRegister or OnUnregister, which walk gAgentsList and register or unregister its
// agents. The prefetch, length, save and restore callbacks go through OnPortFilter, which turns
// the port handle into an agent name and the port id into a filter held by reference, so they fail
// while getClientName is null. The global callbacks act for the firewall's agent alone and pass
// one buffer from save to complete.
uint8_t LUMOExpectRestoreRTM = 0;

namespace {

// gRTMModId is signed so that -1 can stand for no module.
constexpr int32_t kNoModule = -1;
constexpr uint32_t kGlobalConfigSuccess = 1;
constexpr uint32_t kPerPortFlags = 1;

// Set once the agents are registered, and null again after an unregister event or LumoRtmStop.
RTM_GetClientNameFn getClientName = nullptr;
// Set only by a dual-load registration during a live upgrade; while it is null,
// LumoRtmRequestRestore does nothing.
RTM_GetRestoreStateFn gLumoRTMRestoreCb = nullptr;
int32_t gRTMModId = kNoModule;
bool gIsLiveUpgrade = false;
hxk_NetEventHandle lumoRTMEventHandle = nullptr;

// These casts adjust no offset, so the list link must stay the first member of the agent and of
// the filter.
LumoPktfilAgent* AgentAt(LumoListLink* l) { return reinterpret_cast<LumoPktfilAgent*>(l); }
LumoPktfilFilter* FilterAt(LumoListLink* l) { return reinterpret_cast<LumoPktfilFilter*>(l); }

// ---- per-port operations ------------------------------------------------------

// The filter of the agent the live-upgrade module names for the port, held
// while `op` runs on it without locks; 0 when the port has none.
template <typename Op>
HXK_ReturnStatus OnPortFilter(void* portHandle, uint32_t portId, Op op) {
  if (getClientName == nullptr) {
    hxk_LogLevel(gLumo.log, 3, "getClientName is NULL\n");
    return HXK_BAD_PARAM;
  }
  const auto* name = static_cast<const char*>(getClientName(portHandle));
  if (name == nullptr) {
    hxk_LogLevel(gLumo.log, 4, "NO RTM Client Name returned\n");
    return HXK_BAD_PARAM;
  }
  LumoPktfilAgent* a = nullptr;
  // A successful lookup is paired with LUMOPktfilReleaseAgent at the end; the error returns before
  // that have nothing to release.
  HXK_ReturnStatus st = LUMOPktfilGetAgent(name, &a);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "No Agent with name %s found\n", name);
    return st;
  }
  LumoPktfilFilter* f = nullptr;
  // Lock order is agent first, then filter, here and when the reference is dropped. The count goes
  // up while both locks are held, so the filter is already held when they are let go.
  hxk_SpinlockLock(a->lock);
  for (LumoListLink* l = a->filters.prev; l != &a->filters && f == nullptr; l = l->prev) {
    LumoPktfilFilter* c = FilterAt(l);
    hxk_SpinlockLock(c->lock);
    if (c->portId == portId) {
      f = c;
      ++f->refCount;
    }
    hxk_SpinlockUnlock(c->lock);
  }
  hxk_SpinlockUnlock(a->lock);
  // With no match st is still HXK_OK from the agent lookup, so a port without a filter counts as
  // success and the caller's outputs keep the zeros they were given.
  if (f != nullptr) {
    // No spinlock may be held here, because the saved-state functions take the filter's lock
    // themselves.
    st = op(f);
    hxk_SpinlockLock(a->lock);
    hxk_SpinlockLock(f->lock);
    --f->refCount;
    hxk_SpinlockUnlock(f->lock);
    hxk_SpinlockUnlock(a->lock);
  }
  LUMOPktfilReleaseAgent(a->name);
  return st;
}

// Service-insertion filters carry the chain table in their state.
bool IsSi(const LumoPktfilFilter* f) { return f->kind == 2; }

// For a filter that goes to LUMOPktfilPrefetchSavedState, a slow path request that cannot be
// issued still gives HXK_OK; the failure shows when the length is asked for.
HXK_ReturnStatus LUMO_PrefetchGetSaveStateLen(void* portHandle, uint32_t portId, uint64_t*) {
  return OnPortFilter(portHandle, portId, [](LumoPktfilFilter* f) {
    return IsSi(f) ? LUMOSIPrefetchSavedState(f) : LUMOPktfilPrefetchSavedState(f);
  });
}

// A null len is passed on as null, which the pktfil layer takes as an abort of the save.
HXK_ReturnStatus LUMO_GetSaveStateLen(void* portHandle, uint32_t portId, uint32_t* len, uint64_t*) {
  if (len) *len = 0;
  return OnPortFilter(portHandle, portId, [len](LumoPktfilFilter* f) {
    uint64_t n = 0;
    HXK_ReturnStatus st = (IsSi(f) ? LUMOSIGetSavedStateLen : LUMOPktfilGetSavedStateLen)(f, len ? &n : nullptr);
    // The pktfil layer counts in 64 bits, this interface in 32. A length of 4294967296 would be
    // cut to 0, so it is refused; 4294967295 still passes.
    if (st == HXK_OK && n > UINT32_MAX) st = HXK_LIMIT_EXCEEDED;
    if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to get Saved State Len for filter=%s\n", f->name);
    else if (len) *len = uint32_t(n);
    return st;
  });
}

// A null buf is passed on and ends the save. On success the reported count is the whole size
// offered, not the bytes the sections fill; for LUMOPktfilSaveState those lengths stand in the
// blob's header.
HXK_ReturnStatus LUMO_GetSaveState(void* portHandle, uint32_t portId, void* buf, uint32_t size, uint32_t* written,
                                   uint64_t*) {
  if (written) *written = 0;
  return OnPortFilter(portHandle, portId, [=](LumoPktfilFilter* f) {
    const uint64_t in = size;
    HXK_ReturnStatus st = (IsSi(f) ? LUMOSISaveState : LUMOPktfilSaveState)(f, buf, &in);
    if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to get Saved State for filter=%s\n", f->name);
    else if (written) *written = size;
    return st;
  });
}

// The status goes back unchanged, so HXK_BUSY from a slow path that is not attached yet reaches
// the upgrade module as a reason to ask again.
HXK_ReturnStatus LUMO_RestoreState(void* portHandle, uint32_t portId, const void* buf, uint32_t size, void*) {
  return OnPortFilter(portHandle, portId, [=](LumoPktfilFilter* f) {
    HXK_ReturnStatus st = (IsSi(f) ? LUMOSIRestoreState : LUMOPktfilRestoreState)(f, buf, size);
    if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to Restore State for filter=%s\n", f->name);
    return st;
  });
}

HXK_ReturnStatus LUMO_stateCollectionCompleteCB(void*, uint64_t, uint64_t, uint64_t*) { return HXK_OK; }

// ---- module-global configuration ------------------------------------------------

bool IsFirewallClient(const void* clientName) {
  // The configuration belongs to the whole module while callbacks name one agent, so one name is
  // chosen to answer for it. A null name is not the firewall's.
  return clientName && strncmp(static_cast<const char*>(clientName), kLumoAgentFirewall, RTM_CLIENT_NAME_LEN) == 0;
}

// On success the buffer is handed over twice: *buf and *len for the reader, *data as the token by
// which LUMO_RtmGlobalConfigComplete frees it. Other agents get HXK_OK with their outputs
// untouched.
HXK_ReturnStatus LUMO_RtmGlobalConfigSave(void* clientName, void** buf, uint32_t* len, uint64_t* data) {
  if (!IsFirewallClient(clientName)) {
    hxk_LogLevel(gLumo.log, 4, "Skipping global config save for agent %s\n",
                 clientName ? static_cast<const char*>(clientName) : "");
    return HXK_OK;
  }
  hxk_LogLevel(gLumo.log, 4, "Received global config save, client name %s\n", static_cast<const char*>(clientName));
  if (buf == nullptr || len == nullptr || data == nullptr) return HXK_BAD_PARAM;
  uint32_t n = PFLBExportGlobalConfigLen();
  if (n == 0) return HXK_FAILURE;
  auto* out = static_cast<uint8_t*>(LUMOAlloc(n));
  if (out == nullptr) {
    hxk_LogLevel(gLumo.log, 4, "Failed to allocate buffer for LUMO global config\n");
    return HXK_NO_MEMORY;
  }
  // n goes in by address and *len is taken from it afterwards, so a length changed by the export
  // is the one reported.
  uint32_t err = PFLBExportGlobalConfig(out, &n);
  if (err != 0) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get LUMO global config\n");
    // *data has not been set yet, so the complete callback could not find this buffer; it has to
    // be freed here.
    LUMOFree(out);
    *len = 0;
    return HXK_FAILURE;
  }
  *buf = out;
  *len = n;
  *data = reinterpret_cast<uintptr_t>(out);
  return HXK_OK;
}

// Unlike save and complete, a restore for another agent is a failure and not a silent skip.
HXK_ReturnStatus LUMO_RtmGlobalConfigRestore(void* clientName, const void* buf, uint32_t len) {
  if (!IsFirewallClient(clientName)) {
    hxk_LogLevel(gLumo.log, 4, "Received global config restore for agent %s\n",
                 clientName ? static_cast<const char*>(clientName) : "");
    return HXK_FAILURE;
  }
  hxk_LogLevel(gLumo.log, 4, "Received global config restore, client name %s\n", static_cast<const char*>(clientName));
  return PFLBImportGlobalConfig(static_cast<const uint8_t*>(buf), len) == 0 ? HXK_OK : HXK_FAILURE;
}

// Ends what LUMO_RtmGlobalConfigSave began: the saved buffer is freed whether the transfer
// succeeded or not, and only the returned status differs.
HXK_ReturnStatus LUMO_RtmGlobalConfigComplete(void* clientName, uint32_t completion, uint64_t* data) {
  if (!IsFirewallClient(clientName)) {
    hxk_LogLevel(gLumo.log, 4, "Skipping global config complete for agent %s\n",
                 clientName ? static_cast<const char*>(clientName) : "");
    return HXK_OK;
  }
  hxk_LogLevel(gLumo.log, 4, "Received global config complete, client name %s\n",
               static_cast<const char*>(clientName));
  void* saved = data ? reinterpret_cast<void*>(uintptr_t(*data)) : nullptr;
  // Cleared before the buffer is freed, so that a second complete call finds null and does not
  // free it again.
  if (data) *data = 0;
  if (completion != kGlobalConfigSuccess) {
    hxk_LogLevel(gLumo.log, 4, "Received global config complete CB but status '%s' is not success\n",
                 hxk_StatusToString(HXK_ReturnStatus(completion)));
    if (saved) LUMOFree(saved);
    return HXK_FAILURE;
  }
  if (saved == nullptr) hxk_LogLevel(gLumo.log, 4, "Received global config complete CB but buffer pointer is NULL\n");
  else LUMOFree(saved);
  return HXK_OK;
}

// Before the new copy of the module loads beside this one: nothing of this
// copy may answer on the names the new one takes.
HXK_ReturnStatus LUMO_RtmPreDualLoad(void*) {
  hxk_LogLevel(gLumo.log, 4, "LUMO PreDualLoad Cleanup ... \n");
  // The new copy installs its own stages on the ports and takes the keys;
  // ours go first, so that no packet reaches the proxy once the link and
  // the device below are gone.
  LumoSiPortsGiveUp();
  LumoHxkLinkDeInit();
  LUMOLoggerPreDualLoadCleanup();
  // The service-insertion tables stay until clean-up; only the device goes.
  LUMOSICharDevDelete();
  LUMOCharDevDelete();
  hxk_LogSetCurrentLogLevel(gLumo.log, 4);
  return HXK_OK;
}

// Value-initialised first, so a callback that is not set below is null.
RTM_ClientOps MakeOps() {
  RTM_ClientOps ops{};
  ops.prefetch = LUMO_PrefetchGetSaveStateLen;
  ops.stateSize = LUMO_GetSaveStateLen;
  ops.save = LUMO_GetSaveState;
  ops.restore = LUMO_RestoreState;
  ops.collectionComplete = LUMO_stateCollectionCompleteCB;
  ops.preDualLoad = LUMO_RtmPreDualLoad;
  ops.globalSave = LUMO_RtmGlobalConfigSave;
  ops.globalRestore = LUMO_RtmGlobalConfigRestore;
  ops.globalComplete = LUMO_RtmGlobalConfigComplete;
  ops.flags = kPerPortFlags;
  return ops;
}
// Each registration is given this table's address, so it has static storage and outlives every
// agent's registration.
const RTM_ClientOps lumoRTMOps = MakeOps();

// ---- registration ---------------------------------------------------------------

HXK_ReturnStatus RegisterAgents(const RTMEventOps* ev, const RTM_ClientOps* ops) {
  // The event carries one untyped function pointer; its op decides whether it is the register or
  // the unregister function.
  auto reg = reinterpret_cast<RTM_RegisterFn>(ev->fn);
  HXK_ReturnStatus st = HXK_OK;
  // The lock stays held across the calls into the other module, so reg must not lead back to code
  // that takes it.
  hxk_SpinlockLock(gAgentsListSpinLock);
  // The first failure ends the walk. Agents registered before it keep their rtmHandle, by which
  // OnUnregister can still find them.
  for (LumoListLink* l = gAgentsList.prev; l != &gAgentsList && st == HXK_OK; l = l->prev) {
    LumoPktfilAgent* a = AgentAt(l);
    // Tested inside the loop, so a null function is an error only when there is an agent to
    // register.
    if (reg == nullptr) {
      hxk_LogLevel(gLumo.log, 4, "Registration function is NULL\n");
      st = HXK_BAD_PARAM;
      break;
    }
    // The call runs under the other module's id. Push and pop must stay paired, which is why the
    // pop comes before the status is looked at.
    hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
    st = reg(uint32_t(gLumo.module), a->name, ops, &a->rtmHandle);
    hxk_ModulePopId();
    if (st != HXK_OK)
      hxk_LogLevel(gLumo.log, 4, "RTM RegisterOps Failed: %s for agent %s\n", hxk_StatusToString(st), a->name);
    else
      hxk_LogLevel(gLumo.log, 4, "RTM RegisterOps : %s\n", a->name);
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  return st;
}

HXK_ReturnStatus OnRegister(const RTMEventOps* ev, int32_t version, const RTM_ClientOps* ops) {
  hxk_LogLevel(gLumo.log, 4, "LUMO Build %u eventData->buildNum %u LUMO Event is RTM Register\n",
               LumoCoreBuild(), ev->build);
  // Kept even when the registration below is skipped, because LumoRtmRequestRestore needs the id
  // to call into that module.
  gRTMModId = int32_t(ev->moduleID);
  if (version == RTM_VERSION_DUALLOAD) {
    if (gIsLiveUpgrade) {
      if (ev->getRestoreState == nullptr) {
        hxk_LogLevel(gLumo.log, 4, "RTM restore state call back should be non null\n");
        return HXK_BAD_PARAM;
      }
      // Stored before the build check: a copy whose build differs does not register, yet can still
      // ask for its ports' state.
      gLumoRTMRestoreCb = ev->getRestoreState;
    }
    // A dual-load announcement meant for another build is not an error. For example, build 7
    // hearing an event for build 8 returns HXK_OK and leaves its agents unregistered; other
    // versions are not compared.
    if (ev->build != LumoCoreBuild()) {
      hxk_LogLevel(gLumo.log, 4, "LUMO build %u eventData->buildNum %udo not match, Skip registration for LUMO\n",
                   LumoCoreBuild(), ev->build);
      return HXK_OK;
    }
  }
  if (ev->getClientName == nullptr) {
    hxk_LogLevel(gLumo.log, 4, "RTM Reg Event Invalid Param\n");
    return HXK_BAD_PARAM;
  }
  // Only after the whole list has registered is the name lookup published and a restore expected;
  // a failure leaves both as they were.
  HXK_ReturnStatus st = RegisterAgents(ev, ops);
  if (st != HXK_OK) return st;
  getClientName = ev->getClientName;
  LUMOExpectRestoreRTM = 1;
  return HXK_OK;
}

HXK_ReturnStatus OnUnregister(const RTMEventOps* ev, int32_t version) {
  hxk_LogLevel(gLumo.log, 4, "LUMO Event is RTM Unregister\n");
  if (version > RTM_VERSION_RELOAD) PFLBStateImportPostOp();
  // The callbacks' state is cleared before the agents are unregistered, and also before fn is
  // checked, so even an event without a function stops per-port work and restore requests.
  getClientName = nullptr;
  gLumoRTMRestoreCb = nullptr;
  gRTMModId = kNoModule;
  LUMOExpectRestoreRTM = 0;
  if (ev->fn == nullptr) return HXK_BAD_PARAM;
  if (version == RTM_VERSION_DUALLOAD) LUMOLoggerPreDualLoadUnregister();
  auto unreg = reinterpret_cast<RTM_UnregisterFn>(ev->fn);
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockLock(gAgentsListSpinLock);
  // A failed agent does not stop the walk: it keeps its handle, and the others still get their
  // turn.
  for (LumoListLink* l = gAgentsList.prev; l != &gAgentsList; l = l->prev) {
    LumoPktfilAgent* a = AgentAt(l);
    // An agent has no handle if it joined the list after the registration, or if a differing build
    // skipped it.
    if (a->rtmHandle == nullptr) {
      hxk_LogLevel(gLumo.log, 4, "Client: %s not registered with RTM, SKIP unregister\n", a->name);
      continue;
    }
    hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
    st = unreg(a->rtmHandle);
    hxk_ModulePopId();
    if (st == HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "RTM UnregisterOps : %s\n", a->name);
      // Cleared so that a repeated unregister event passes over this agent.
      a->rtmHandle = nullptr;
    } else {
      hxk_LogLevel(gLumo.log, 4, "RTM UnregisterOps Failed: %s for agent %s\n", hxk_StatusToString(st), a->name);
    }
  }
  hxk_SpinlockUnlock(gAgentsListSpinLock);
  gIsLiveUpgrade = false;
  return st;
}

// Fits the event system's signature, which has no return value, so the status ends here.
void RtmEventCb(hxk_Portset*, void* eventData, void*) { LUMO_RTMRegUnreg_EventCB(eventData); }

}  // namespace

HXK_ReturnStatus LUMO_RTMRegUnreg_EventCB(const void* eventData) {
  hxk_LogLevel(gLumo.log, 4, "lumoBuild %u\n", LumoCoreBuild());
  const auto* ev = static_cast<const RTMEventOps*>(eventData);
  if (ev == nullptr) return HXK_BAD_PARAM;
  const auto version = int32_t(ev->version);
  const RTM_ClientOps* ops = &lumoRTMOps;
  // A newer version is still dispatched. Registration then passes null operations to reg, while
  // unregistering does not use them.
  if (version > RTM_VERSION_DUALLOAD) {
    hxk_LogLevel(gLumo.log, 4, "RTM Event Callback unsupported version: %d\n", version);
    ops = nullptr;
  }
  // Whatever is not a register operation is handled as unregister.
  return ev->op == RTM_OP_REGISTER ? OnRegister(ev, version, ops) : OnUnregister(ev, version);
}

void LumoRtmRequestRestore(LumoPktfilFilter* f) {
  hxk_LogLevel(gLumo.log, 4, "Calling get restore for portID %d\n", int(f->portId));
  // Read once into a local, so the pointer tested is the pointer called even if an unregister
  // event clears the global in between.
  RTM_GetRestoreStateFn cb = gLumoRTMRestoreCb;
  if (cb == nullptr) return;
  hxk_ModulePushId(hxk_ModuleID(gRTMModId), reinterpret_cast<const void*>(cb), nullptr);
  cb(kLumoAgentFirewall, uint32_t(f->portId));
  hxk_ModulePopId();
}

HXK_ReturnStatus LumoRtmStart(bool liveUpgrade) {
  // Set before subscribing, because OnRegister reads it and may run as soon as the subscription
  // stands.
  gIsLiveUpgrade = liveUpgrade;
  HXK_ReturnStatus st =
      hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, RtmEventCb, nullptr, &lumoRTMEventHandle);
  if (st == HXK_NOT_FOUND) {
    // No live-upgrade module runs on this host to announce itself.
    hxk_LogLevel(gLumo.log, 4, "No netevent %s, running without live upgrade\n", RTM_CLIENT_EVENT);
    lumoRTMEventHandle = nullptr;
    return HXK_OK;
  }
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to subscribe netevent %s\n", RTM_CLIENT_EVENT);
    lumoRTMEventHandle = nullptr;
    return HXK_FAILURE;
  }
  return HXK_OK;
}

void LumoRtmStop() {
  // Unsubscribed first, so that no later event fills in the values cleared below.
  if (lumoRTMEventHandle) hxk_NetEventPortsetEventUnsubscribe(lumoRTMEventHandle);
  lumoRTMEventHandle = nullptr;
  getClientName = nullptr;
  gLumoRTMRestoreCb = nullptr;
  gRTMModId = kNoModule;
  LUMOExpectRestoreRTM = 0;
}

}  // namespace lumo
