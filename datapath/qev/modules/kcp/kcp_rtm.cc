// Live upgrade: the module keeps no state across it; before the second
// build loads it gives up its device and both channels.
#include "kcp_int.h"
#include "rtm_client.h"

namespace ozn::kcp {
namespace {

// Ties the module to the RTM service through a portset event. KCP_RtmSubscribe fills the callback
// table and subscribes; each event then brings a function to call, which registers or unregisters
// this client. Once registered, the service can call KCPRtmPreDualLoad, which shuts the module's
// interfaces down.
char kcpRtmClientName[RTM_CLIENT_NAME_LEN] = "oznt-kcp";
RTM_ClientOps kcpRtmOps;
// Filled by the register call. Null means not registered, which makes an unregister event a no-op.
void* kcpRtmClient = nullptr;
hxk_NetEventHandle kcpRtmEventHandle = nullptr;

HXK_ReturnStatus KCPRtmPreDualLoad(void* client) {
  KCP_INFO("PreDualLoad Cleanup for %s", client ? static_cast<const char*>(client) : "");
  KCP_CharDevCleanup();
  KCP_CPDeactivate();
  KCP_SHADeactivate();
  return HXK_OK;
}

void KCPRtmRegUnregEventCB(hxk_Portset*, void* eventData, void*) {
  const auto* ev = static_cast<const RTMEventOps*>(eventData);
  if (ev == nullptr) {
    KCP_ERR(HXK_BAD_PARAM, "RTM Register: eventData is NULL : %s", hxk_StatusToString(HXK_BAD_PARAM));
    return;
  }
  if (ev->version == 0) {
    KCP_INFO("KCP: Unsupported RTM version: %d", static_cast<int>(ev->version));
    return;
  }
  HXK_ReturnStatus st;
  // Unregistering is handled before the build check, so it works whichever build the event names.
  // Registering needs an equal build number.
  if (ev->op != RTM_OP_REGISTER) {
    if (kcpRtmClient == nullptr) {
      KCP_INFO("Client: %s not registered with RTM, SKIP unregister", kcpRtmClientName);
      return;
    }
    // The call runs under the event's module ID, and the pop must follow at once on success and
    // failure alike.
    hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
    st = reinterpret_cast<RTM_UnregisterFn>(ev->fn)(kcpRtmClient);
    hxk_ModulePopId();
    // The handle is kept on failure, so a later event can try again.
    if (st == HXK_OK) kcpRtmClient = nullptr;
    else KCP_ERR(st, "RTM Unregister Event: Unregister CB Failed : %s", hxk_StatusToString(st));
    return;
  }
  if (ev->build != OZN_BUILD_NUMBER) {
    KCP_INFO("KCP build %u eventData->buildNum %udo not match, Skip registration for %s", OZN_BUILD_NUMBER, ev->build,
             kcpRtmClientName);
    return;
  }
  hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
  st = reinterpret_cast<RTM_RegisterFn>(ev->fn)(kcpModuleID, kcpRtmClientName, &kcpRtmOps, &kcpRtmClient);
  hxk_ModulePopId();
  if (st != HXK_OK) KCP_ERR(st, "RTM Register Event: Register CB Failed : %s", hxk_StatusToString(st));
}

}  // namespace

HXK_ReturnStatus KCP_RtmSubscribe() {
  // The table is complete before the subscription, since an event may hand it out from then on.
  std::memset(&kcpRtmOps, 0, sizeof kcpRtmOps);
  kcpRtmOps.preDualLoad = KCPRtmPreDualLoad;
  HXK_ReturnStatus st =
      hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, KCPRtmRegUnregEventCB, nullptr, &kcpRtmEventHandle);
  if (st != HXK_OK) {
    kcpRtmEventHandle = nullptr;
    KCP_ERR(st, "KCP Failed to register RTM CB : %s", hxk_StatusToString(st));
    return st;
  }
  KCP_INFO("KCP subscribes RTM event successfully");
  return HXK_OK;
}

void KCP_RtmUnsubscribe() {
  if (kcpRtmEventHandle == nullptr) return;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(kcpRtmEventHandle);
  if (st != HXK_OK) {
    KCP_ERR(st, "KCP Failed to unsubscribe to event: %s : %s", RTM_CLIENT_EVENT, hxk_StatusToString(st));
    // Leaving the handle set lets a later call repeat the attempt.
    return;
  }
  kcpRtmEventHandle = nullptr;
}

}  // namespace ozn::kcp
