// The switch as a client of the live-upgrade module: it registers its
// callbacks when that module announces itself, and carries each port's
// learned MAC entries across the upgrade in the live-migration blob.
#include "rtm_client.h"
#include "vs_migrate.h"

namespace {

char vswitchRtmClientName[RTM_CLIENT_NAME_LEN] = "ozn-vswitch";
RTM_ClientOps vswitchRtmOps;
void* vswitchRtmClient = nullptr;
hxk_NetEventHandle vswitchRtmEventHandle = nullptr;

HXK_ReturnStatus VSwitch_RtmPrefetch(void*, uint32_t portID, uint64_t*) {
  VS_LOG(1, "RTM Prefetch for Port: 0x%x\n", portID);
  return HXK_OK;
}

HXK_ReturnStatus VSwitch_RtmGetSize(void*, uint32_t portID, uint32_t* size, uint64_t*) {
  VS_LOG(1, "RTM GetSize for Port: 0x%x\n", portID);
  if (size == nullptr) return HXK_BAD_PARAM;
  const int32_t n = VSwitch_ValtryGetSize(portID);
  if (n < 0) return HXK_FAILURE;
  *size = static_cast<uint32_t>(n);
  return HXK_OK;
}

HXK_ReturnStatus VSwitch_RtmSave(void*, uint32_t portID, void* buf, uint32_t len, uint32_t* written, uint64_t*) {
  VS_LOG(1, "RTM Save for Port: 0x%x\n", portID);
  return static_cast<HXK_ReturnStatus>(VSwitch_ValtrySave(portID, static_cast<uint8_t*>(buf), len, written));
}

// The live-upgrade module does not say how long the move took: 0.
HXK_ReturnStatus VSwitch_RtmRestore(void*, uint32_t portID, const void* buf, uint32_t len, void*) {
  VS_LOG(1, "RTM Restore for Port: 0x%x\n", portID);
  if (len == 0) return HXK_OK;
  return static_cast<HXK_ReturnStatus>(VSwitch_ValtryRestore(portID, static_cast<const uint8_t*>(buf), len, 0));
}

HXK_ReturnStatus VSwitch_RtmCompleted(void*, uint64_t isCrossHost, uint64_t status, uint64_t*) {
  VS_LOG(1, "VSwitch in RTM completed, isCrossHost: %s, type: %s\n", isCrossHost ? "True" : "False",
         hxk_StatusToString(static_cast<HXK_ReturnStatus>(status)));
  VSwitch_ValtryCompleted(isCrossHost != 0, status != 0);
  return HXK_OK;
}

// The new instance of the module registers the device name.
HXK_ReturnStatus VSwitch_RtmPreDualLoad(void* client) {
  VS_LOG(1, "Proceed to VSwitch cleanup for %s \n", client ? static_cast<const char*>(client) : "");
  VSwitchStress_Cleanup();
  CharDev_Cleanup();
  return HXK_OK;
}

void VSwitch_RtmRegUnregEventCB(hxk_Portset*, void* eventData, void*) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "vswitchBuild: %u\n", OZN_BUILD_NUMBER);
  const auto* ev = static_cast<const RTMEventOps*>(eventData);
  if (ev == nullptr) {
    VS_LOGST(2, HXK_BAD_PARAM, "RTM Register: eventData is NULL\n");
    return;
  }
  const auto version = static_cast<int32_t>(ev->version);
  const RTM_ClientOps* ops = &vswitchRtmOps;
  if (version > 1) {
    VS_LOG(2, "VSwitch: Unsupported RTM version: %d\n", version);
    ops = nullptr;
  }
  HXK_ReturnStatus st;
  if (ev->op != RTM_OP_REGISTER) {
    if (vswitchRtmClient == nullptr) {
      VS_LOG(1, "Client: %s not registered with RTM, SKIP unregister\n", vswitchRtmClientName);
      return;
    }
    hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
    st = reinterpret_cast<RTM_UnregisterFn>(ev->fn)(vswitchRtmClient);
    hxk_ModulePopId();
    if (st == HXK_OK) vswitchRtmClient = nullptr;
    else VS_LOGST(2, st, "RTM Unregister Event: Unregister CB Failed %s\n", hxk_StatusToString(st));
    return;
  }
  if (version >= 1 && ev->build != OZN_BUILD_NUMBER) {
    VS_LOG(1, "VSwitch build %u eventData->buildNum %udo not match, Skip registration for %s\n", OZN_BUILD_NUMBER,
           ev->build, vswitchRtmClientName);
    return;
  }
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "VSwitch build %u eventData->buildNum %u\n", OZN_BUILD_NUMBER, ev->build);
  if (ev->fn == nullptr) {
    VS_LOG(2, "Registration function is NULL %s\n", hxk_StatusToString(HXK_OK));
    return;
  }
  hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
  st = reinterpret_cast<RTM_RegisterFn>(ev->fn)(vswitchModID, vswitchRtmClientName, ops, &vswitchRtmClient);
  hxk_ModulePopId();
  if (st != HXK_OK) VS_LOGST(2, st, "RTM Register Event: Register CB Failed %s\n", hxk_StatusToString(st));
}

}  // namespace

HXK_ReturnStatus VSwitch_RtmSubscribe() {
  std::memset(&vswitchRtmOps, 0, sizeof vswitchRtmOps);
  vswitchRtmOps.prefetch = VSwitch_RtmPrefetch;
  vswitchRtmOps.stateSize = VSwitch_RtmGetSize;
  vswitchRtmOps.save = VSwitch_RtmSave;
  vswitchRtmOps.restore = VSwitch_RtmRestore;
  vswitchRtmOps.collectionComplete = VSwitch_RtmCompleted;
  vswitchRtmOps.preDualLoad = VSwitch_RtmPreDualLoad;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, VSwitch_RtmRegUnregEventCB,
                                                          nullptr, &vswitchRtmEventHandle);
  if (st != HXK_OK) {
    VS_LOGST(2, st, "vswitch Failed to register RTM CB status: %s\n", hxk_StatusToString(st));
    vswitchRtmEventHandle = nullptr;
  }
  return st;
}

void VSwitch_RtmUnsubscribe() {
  if (vswitchRtmEventHandle == nullptr) return;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(vswitchRtmEventHandle);
  if (st != HXK_OK) {
    VS_LOGST(2, st, "vswitch Failed to unsubscribe to event %s, status: %s\n", RTM_CLIENT_EVENT,
             hxk_StatusToString(st));
    return;
  }
  vswitchRtmEventHandle = nullptr;
  vswitchRtmClient = nullptr;
}
