// Service path module: live upgrade.  The module keeps no state to hand
// over; it only gives up its device before a newer build loads beside it.
#include "hxk/event.h"
#include "rtm_client.h"
#include "spf_int.h"

namespace ozn::spf {

namespace {

constexpr const char* kClientName = "oznt-spf";
hxk_NetEventHandle gRtmSub;
void* gRtmClient;

HXK_ReturnStatus SPFRtmPreDualLoad(void*) {
  SPF_LOG(0, "SPFRtmPreDualLoad for %s", kClientName);
  SPF_CharDevDeactivate();
  return HXK_OK;
}

const RTM_ClientOps spfRtmOps = [] {
  RTM_ClientOps o{};
  o.preDualLoad = SPFRtmPreDualLoad;
  return o;
}();

HXK_ReturnStatus SPFRtmRegUnregEventCB(const RTMEventOps* ev) {
  if (ev == nullptr) {
    SPF_ERR("RTM Register: eventData is NULL : %s", St(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  if (ev->version != RTM_VERSION_DUALLOAD) {
    SPF_LOG(0, "Warning: SPF: Unsupported RTM version: %d", static_cast<int>(ev->version));
    return HXK_OK;
  }
  hxk_ModuleID saved;
  HXK_ReturnStatus st;
  if (ev->op == RTM_OP_REGISTER) {
    if (ev->build != OZN_BUILD_NUMBER) {
      SPF_LOG(0, "SPF build %u eventData->buildNum %udo not match, Skip registration for %s", OZN_BUILD_NUMBER,
              ev->build, kClientName);
      return HXK_OK;
    }
    hxk_ModulePushId(ev->moduleID, ev->fn, &saved);
    st = reinterpret_cast<RTM_RegisterFn>(ev->fn)(gModuleID, kClientName, &spfRtmOps, &gRtmClient);
    hxk_ModulePopId();
    if (st != HXK_OK) SPF_ERR("SPF Build: %u RTM Register Event: Register CB Failed : %s", OZN_BUILD_NUMBER, St(st));
    return st;
  }
  if (gRtmClient == nullptr) {
    SPF_LOG(0, "Client: %s not registered with RTM, SKIP unregister", kClientName);
    return HXK_OK;
  }
  hxk_ModulePushId(ev->moduleID, ev->fn, &saved);
  st = reinterpret_cast<RTM_UnregisterFn>(ev->fn)(gRtmClient);
  hxk_ModulePopId();
  if (st == HXK_OK) gRtmClient = nullptr;
  else SPF_ERR("RTM Unregister Event: Unregister CB Failed  : %s", St(st));
  return st;
}

void SPFRtmEventCB(hxk_Portset*, void* data, void*) { SPFRtmRegUnregEventCB(static_cast<const RTMEventOps*>(data)); }

}  // namespace

HXK_ReturnStatus SPF_RtmSubscribe() {
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, SPFRtmEventCB, nullptr, &gRtmSub);
  if (st != HXK_OK) {
    gRtmSub = nullptr;
    SPF_ERR("SPF Failed to register RTM CB : %s", St(st));
  }
  return st;
}

void SPF_RtmUnsubscribe() {
  if (gRtmSub == nullptr) return;
  if (HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(gRtmSub); st != HXK_OK) {
    SPF_ERR("SPF Failed to unsubscribe to event: %s : %s", RTM_CLIENT_EVENT, St(st));
    return;
  }
  gRtmSub = nullptr;
  gRtmClient = nullptr;
}

}  // namespace ozn::spf
