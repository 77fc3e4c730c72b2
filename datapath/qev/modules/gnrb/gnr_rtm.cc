// The router as a client of the runtime-state module: the registration
// event that hands over its register function, the operations table, the
// old build's hand-over of its devices before the new one loads, and the
// per-portset step that connects the new build to the router port.
#include <cstring>

#include "gnr_bridge_sync.h"
#include "gnr_hxklink.h"
#include "gnr_rtm.h"
#include "hxk/event.h"
#include "hxk/module.h"
#include "hxk/port.h"

bool isLiveUpgradeFromMod = false;

namespace {

constexpr const char* gnrRtmClientName = "gnrb";
constexpr int32_t kRtmVersion = 1;
constexpr uint32_t kPortsetNameLen = 128;

// Filled in by the register function and needed again to unregister. It is cleared only when
// unregistering succeeds, so a later event can try again.
void* gnrRtmClient = nullptr;
hxk_NetEventHandle gnrRtmEventHandle = nullptr;
// GnrRtmPSRuntimeSave hands out the address of this buffer, so it must outlive the call. It holds
// one portset name at a time and is wiped on completion.
char curPSName[kPortsetNameLen];


// The table is zeroed first, so an operation that is not set here stays null.
RTM_ClientOps MakeOps() {
  RTM_ClientOps ops{};
  ops.preDualLoad = GnrRtmPreDualLoad;
  ops.globalSave = GnrRtmGlobalConfigSave;
  ops.globalRestore = GnrRtmGlobalConfigRestore;
  ops.globalComplete = GnrRtmGlobalConfigComplete;
  ops.portsetSave = GnrRtmPSRuntimeSave;
  ops.portsetRestore = GnrRtmPSRuntimeRestore;
  ops.portsetComplete = GnrRtmPSRuntimeComplete;
  return ops;
}
const RTM_ClientOps gnrRtmOps = MakeOps();

// The event has no way to return a status, so the result is dropped here; failures show only in
// the log.
void EventCB(hxk_Portset*, void* eventData, void*) {
  GnrRtmRegUnregEventCB(static_cast<const RTMEventOps*>(eventData));
}

HXK_ReturnStatus OnRegister(const RTMEventOps* ev, const RTM_ClientOps* ops) {
  GNR_LOG(1, "CP:RTM Register Event");
  // Two builds can be loaded during an upgrade, and only the one whose number the event carries
  // registers. For the other this is no error.
  if (ev->build != OZN_BUILD_NUMBER) {
    GNR_LOG(1, "CP:GNR build %u eventData->buildNum %udo not match, Skip registration for %s",
            static_cast<uint32_t>(OZN_BUILD_NUMBER), ev->build, gnrRtmClientName);
    return HXK_OK;
  }
  if (ev->fn == nullptr) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Registration function is NULL, cannot register status: %s", St(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  auto reg = reinterpret_cast<RTM_RegisterFn>(ev->fn);
  // The call runs under the module ID that came with the function. The ID is popped before the
  // status is looked at, so success and failure both restore it.
  hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
  HXK_ReturnStatus st = reg(static_cast<uint32_t>(gnrModuleID), gnrRtmClientName, ops, &gnrRtmClient);
  hxk_ModulePopId();
  if (st != HXK_OK) GNR_LOGST(2, st, "CP:RTM Register Event : Register CB Failed status: %s", St(st));
  return st;
}

HXK_ReturnStatus OnUnregister(const RTMEventOps* ev) {
  GNR_LOG(1, "CP:RTM Unregister Event");
  // Cleared before the checks below, so the upgrade state ends even when the event carries no
  // function.
  isLiveUpgrade = 0;
  if (ev->fn == nullptr) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Event data Unreg pointer is NULL status: %s", St(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  // Releases the table's LIF references before the client check, so they are dropped even if this
  // build never registered. The empty table itself stays until GnrRtmUnsubscribe.
  GnrRtmRemoveAllLifsFromHash();
  if (gnrRtmClient == nullptr) {
    GNR_LOG(1, "CP:Client: %s not registered with RTM, SKIP unregister", gnrRtmClientName);
    return HXK_OK;
  }
  auto unreg = reinterpret_cast<RTM_UnregisterFn>(ev->fn);
  hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
  HXK_ReturnStatus st = unreg(gnrRtmClient);
  hxk_ModulePopId();
  if (st == HXK_OK)
    gnrRtmClient = nullptr;
  else
    GNR_LOGST(2, st, "CP:RTM Unregister Event : Unregister CB Failed status: %s", St(st));
  return st;
}

}  // namespace

// Subscribes first and then creates the LIF table. If the table cannot be had, the subscription is
// undone, so a failed call leaves neither behind.
HXK_ReturnStatus GnrRtmSubscribe() {
  GNR_LOG(1, "CP:Gnr Subscribing to RTM Event");
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, EventCB, nullptr,
                                                          &gnrRtmEventHandle);
  if (st == HXK_NOT_FOUND) {
    // No runtime-state module on this host: nothing will ask for the state.
    gnrRtmEventHandle = nullptr;
  } else if (st != HXK_OK) {
    gnrRtmEventHandle = nullptr;
    GNR_LOGST(2, st, "CP:GNR Failed to register RTM callback status: %s", St(st));
    return st;
  }
  // The table is created even when no runtime-state module was found above.
  if (GnrRtmCreateLifHash() != HXK_OK) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:ozn_Hash table alloc failed status: %s", St(HXK_NO_MEMORY));
    GNR_LOGST(2, HXK_NO_MEMORY, "CP:GNR Failed to create Lif Hash status: %s", St(HXK_NO_MEMORY));
    if (gnrRtmEventHandle != nullptr) hxk_NetEventPortsetEventUnsubscribe(gnrRtmEventHandle);
    gnrRtmEventHandle = nullptr;
    return HXK_NO_MEMORY;
  }
  GNR_LOG(1, "CP:Created RTM Hash");
  return HXK_OK;
}

void GnrRtmUnsubscribe() {
  GNR_LOG(1, "CP:GNR Unsubscribing to RTM Event");
  // The table goes first and without regard to the subscription. An event that still arrives finds
  // it null, which the removal functions accept.
  GnrRtmFreeLifHash();
  GNR_LOG(1, "CP:Deleted RTM Hash");
  if (gnrRtmEventHandle == nullptr) return;
  // The handle is forgotten only after a successful unsubscribe; a failure keeps it.
  HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(gnrRtmEventHandle);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:GNR Failed to unsubscribe to event OZN_RTM_CLIENT_REG_UNREG status: %s", St(st));
    return;
  }
  gnrRtmEventHandle = nullptr;
}

HXK_ReturnStatus GnrRtmRegUnregEventCB(const RTMEventOps* ev) {
  GNR_LOG(1, "CP:gnrBuild %u ", static_cast<uint32_t>(OZN_BUILD_NUMBER));
  if (ev == nullptr) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:RTM Event data is NULL status: %s", St(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  // Versions are compared as signed numbers. One below 1 is ignored with success, and a value with
  // the top bit set counts as negative and is ignored too.
  const auto version = static_cast<int32_t>(ev->version);
  if (version < kRtmVersion) {
    GNR_LOG(1, "CP:Unsupported RTM Version %d", version);
    return HXK_OK;
  }
  const RTM_ClientOps* ops = &gnrRtmOps;
  if (version != kRtmVersion) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Invalid RTM Version %d status: %s", version, St(HXK_BAD_PARAM));
    ops = nullptr;
  }
  return ev->op == RTM_OP_REGISTER ? OnRegister(ev, ops) : OnUnregister(ev);
}

// The running build gives up its control plane, bridge sync, character device and device interface
// in that order, and only then creates the upgrade device. A failure to create it is logged and
// does not hold up the upgrade.
HXK_ReturnStatus GnrRtmPreDualLoad(void*) {
  GNR_LOG(1, "CP:GNR RTM Pre Dual Load");
  GnrCpDeactivate();
  BridgeSyncCleanup();
  GNR_CharDevDeactivate();
  GnrDICleanup();
  HXK_ReturnStatus st = GNR_CharDevActivate(1);
  if (st != HXK_OK) GNR_LOGST(2, st, "CP:Failed to create upgrade char device status: %s", St(st));
  isLiveUpgradeFromMod = true;
  return HXK_OK;
}

// The state saved for a portset is just its name with the terminator: "vs0" gives a length of 4.
// GnrRtmPSRuntimeRestore compares that name with the portset it is called for.
HXK_ReturnStatus GnrRtmPSRuntimeSave(void*, const char* portset, void** buf, uint32_t* len, uint64_t*) {
  uint32_t status = 0, n = 0;
  GnrGetFullSyncSaveStatus(&status, &n);
  *len = 0;
  // A length of 0 means nothing is saved, and *buf is then left as it was. This happens when the
  // full sync save did not end well or no portset is named.
  if (status != HXK_OK || portset == nullptr) return HXK_OK;
  std::memset(curPSName, 0, sizeof curPSName);
  // One byte is held back, so the zeroed buffer always ends the name; a name of 128 characters or
  // more is cut to 127.
  std::strncpy(curPSName, portset, sizeof curPSName - 1);
  *buf = curPSName;
  *len = static_cast<uint32_t>(strnlen(curPSName, sizeof curPSName) + 1);
  return HXK_OK;
}

// Each failure in here is logged and still answered with success, so one portset that cannot be
// connected is not reported as a failed restore.
HXK_ReturnStatus GnrRtmPSRuntimeRestore(void*, const char* portset, const void* buf, uint32_t len) {
  char saved[kPortsetNameLen] = {};
  // The saved bytes are copied by length, at most 127 of them, because they need not carry a
  // terminator of their own.
  if (buf != nullptr) std::memcpy(saved, buf, len < sizeof saved - 1 ? len : sizeof saved - 1);
  GNR_LOG(1, "CP:GNR RTM PS runtime restore, ps %s", portset);
  if (std::strncmp(saved, portset, sizeof saved) != 0) {
    GNR_LOGST(2, HXK_BAD_PARAM, "CP:Portset is not correct!! PS from old GNR %s, PS in CB %s status: %s", saved,
              portset, St(HXK_BAD_PARAM));
    return HXK_OK;
  }
  hxk_Portset* ps = nullptr;
  char switchId[kSwitchIdTextLen] = {};
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(portset, 0, &ps);
  if (st == HXK_OK) {
    st = hxk_PortsetLookupGNSID(ps, switchId, sizeof switchId);
    // The portset is held only while its switch ID is read and is released before the router port
    // is connected.
    hxk_PortsetRelease(ps);
  }
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to find the MARROW ID for PS %s status: %s", portset, St(st));
    return HXK_OK;
  }
  if ((st = GnrRtmConnectVdrPort(portset, switchId)) != HXK_OK)
    GNR_LOGST(2, st, "CP:Failed to connect to the GNR port, ps %s status: %s", portset, St(st));
  return HXK_OK;
}

HXK_ReturnStatus GnrRtmPSRuntimeComplete(void*, const char*, uint32_t status, uint64_t*) {
  GNR_LOG(1, "CP:GNR RTM PS Runtime complete, status = %d", static_cast<int>(status));
  std::memset(curPSName, 0, sizeof curPSName);
  return HXK_OK;
}
