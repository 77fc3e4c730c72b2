// Live upgrade: the cache keeps no state across it; before a second build
// loads it gives up its device name.
#include "fc_int.h"
#include "rtm_client.h"

namespace ozn::fc {
namespace {

char fcRtmClientName[RTM_CLIENT_NAME_LEN] = "oznt-fc";
RTM_ClientOps fcRtmOps;
void* fcRtmClient = nullptr;
hxk_NetEventHandle fcRtmEventHandle = nullptr;

HXK_ReturnStatus FC_RtmPreDualLoad(void* client) {
  FC_LOG(2, "PreDualLoad Cleanup for %s\n", client ? static_cast<const char*>(client) : "");
  CharDev_Cleanup();
  return HXK_OK;
}

void FC_RtmRegUnregEventCB(hxk_Portset*, void* eventData, void*) {
  const auto* ev = static_cast<const RTMEventOps*>(eventData);
  if (ev == nullptr) {
    FC_ERR(HXK_BAD_PARAM, "RTM Register: eventData is NULL\n");
    return;
  }
  if (ev->version == 0) {
    FC_LOG(2, "FC: Unsupported RTM version: %d\n", ev->version);
    return;
  }
  HXK_ReturnStatus st;
  if (ev->op == RTM_OP_REGISTER) {
    if (ev->build != OZN_BUILD_NUMBER) {
      FC_LOG(2, "FC build %u eventData->buildNum %udo not match, Skip registration for %s\n", OZN_BUILD_NUMBER,
             ev->build, fcRtmClientName);
      return;
    }
    hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
    st = reinterpret_cast<RTM_RegisterFn>(ev->fn)(fcModID, fcRtmClientName, &fcRtmOps, &fcRtmClient);
    hxk_ModulePopId();
    if (st != HXK_OK) FC_ERR(st, "RTM Register Event: Register CB Failed\n");
    return;
  }
  if (fcRtmClient == nullptr) {
    FC_LOG(2, "Client: %s not registered with RTM, SKIP unregister\n", fcRtmClientName);
    return;
  }
  hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
  st = reinterpret_cast<RTM_UnregisterFn>(ev->fn)(fcRtmClient);
  hxk_ModulePopId();
  if (st == HXK_OK) fcRtmClient = nullptr;
  else FC_ERR(st, "RTM Unregister Event: Unregister CB Failed\n");
}

}  // namespace

HXK_ReturnStatus FC_RtmSubscribe() {
  std::memset(&fcRtmOps, 0, sizeof fcRtmOps);
  fcRtmOps.preDualLoad = FC_RtmPreDualLoad;
  HXK_ReturnStatus st =
      hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, FC_RtmRegUnregEventCB, nullptr, &fcRtmEventHandle);
  if (st != HXK_OK) {
    FC_ERR(st, "FC Failed to register RTM CB\n");
    fcRtmEventHandle = nullptr;
  }
  return st;
}

void FC_RtmUnsubscribe() {
  if (fcRtmEventHandle == nullptr) return;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(fcRtmEventHandle);
  if (st != HXK_OK) {
    FC_ERR(st, "FC Failed to unsubscribe to event: %s\n", RTM_CLIENT_EVENT);
    return;
  }
  fcRtmEventHandle = nullptr;
}

}  // namespace ozn::fc
