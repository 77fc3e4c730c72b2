// The two services that move a port's bindings (the stream of
// swsec_migrate.cc): the live-upgrade state keeper, reached through its
// registration event, and the distributed switch's live migration, one
// client per portset.
#include "rtm_client.h"
#include "swsec_int.h"

extern int isLiveUpgrade;

namespace ozn::swsec {
namespace {

char swsecRtmClientName[RTM_CLIENT_NAME_LEN] = "oznt-swsec";
RTM_ClientOps swsecRtmOps;
void* swsecRtmClient = nullptr;
hxk_NetEventHandle swsecRtmEventHandle = nullptr;

const char* TrueFalse(bool v) { return v ? "True" : "False"; }

HXK_ReturnStatus SwSecRtmPrefetch(void*, uint32_t portId, uint64_t*) {
  SWSEC_LOG(2, "SwSec In RTM Prefetch, Port: 0x%x", portId);
  return HXK_OK;
}

HXK_ReturnStatus SwSecRtmGetSize(void*, uint32_t portId, uint32_t* size, uint64_t*) {
  SWSEC_LOG(1, "SwSec getting size of RTM data, Port: 0x%x", portId);
  *size = 0;
  hxk_Bool enabled = HXK_FALSE;
  HXK_ReturnStatus st = hxk_GNSPortFlagIsSet(portId, HXK_GNS_PORT_FLAG_ENABLED, &enabled);
  if (st != HXK_OK) {
    SWSEC_LOG(0, "Failed to get the port[%#x] status", portId);
    return st;
  }
  if (!enabled) {
    SWSEC_LOG(0, "Port[%#x] is not enabled", portId);
    return HXK_OK;
  }
  SwSecFilter* f = SwSec_LockFilter(portId, false);
  if (f == nullptr) {
    SWSEC_LOG(0, "SwSec Invalid Port ID, Port: 0x%x", portId);
    return HXK_OK;
  }
  *size = SwSecGetFilterSaveLen(f);
  SwSec_UnlockFilter(f, false);
  return HXK_OK;
}

HXK_ReturnStatus SwSecRtmSave(void*, uint32_t portId, void* buf, uint32_t len, uint32_t* written, uint64_t*) {
  SWSEC_LOG(1, "SwSec saving RTM data, Port: 0x%x", portId);
  HXK_ReturnStatus st = SwSecMigrationSave(portId, buf, len, written);
  if (st != HXK_OK) SWSEC_ERR(st, "SwSec Save for RTM failed, Port: 0x%x", portId);
  return HXK_OK;
}

HXK_ReturnStatus SwSecRtmRestore(void*, uint32_t portId, const void* buf, uint32_t len, void*) {
  SWSEC_LOG(1, "SwSec Restoring RTM data, Port: 0x%x", portId);
  if (len == 0) return HXK_OK;
  HXK_ReturnStatus st = SwSecMigrationRestore(portId, buf, len, 0);
  if (st != HXK_OK) SWSEC_ERR(st, "SwSec Restore for RTM failed, Port: 0x%x", portId);
  return st;
}

HXK_ReturnStatus SwSecRtmCompleted(void*, uint64_t isCrossHost, uint64_t status, uint64_t*) {
  SWSEC_LOG(1, "SwSec In RTM completed, isCrossHost: %s, type : %s", TrueFalse(isCrossHost != 0),
            hxk_StatusToString(static_cast<HXK_ReturnStatus>(status)));
  return HXK_OK;
}

HXK_ReturnStatus SwSecRtmPreDualLoad(void*) {
  SWSEC_LOG(1, "SwSec in RTM Pre Dual Load");
  isLiveUpgradeFromMod.store(1);
  return HXK_OK;
}

void SwSecRtmRegUnregEventCB(hxk_Portset*, void* eventData, void*) {
  SWSEC_LOG(0, "swsecBuild %u ", OZN_BUILD_NUMBER);
  const auto* ev = static_cast<const RTMEventOps*>(eventData);
  if (ev == nullptr) {
    SWSEC_ERR(HXK_BAD_PARAM, "RTM Event data is NULL");
    return;
  }
  HXK_ReturnStatus st;
  if (ev->op != RTM_OP_REGISTER) {
    SWSEC_LOG(0, "RTM Unregister Event");
    ::isLiveUpgrade = 0;
    isLiveUpgradeFromMod.store(0);
    if (swsecRtmClient == nullptr) {
      SWSEC_LOG(0, "Client: %s not registered with RTM, SKIP unregister", swsecRtmClientName);
      return;
    }
    if (ev->fn == nullptr) {
      SWSEC_ERR(HXK_BAD_PARAM, "Event data Unreg pointer is NULL");
      return;
    }
    hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
    st = reinterpret_cast<RTM_UnregisterFn>(ev->fn)(swsecRtmClient);
    hxk_ModulePopId();
    if (st == HXK_OK) swsecRtmClient = nullptr;
    else SWSEC_ERR(st, "RTM Unregister Event : Unregister CB Failed");
    return;
  }
  SWSEC_LOG(0, "RTM Register Event");
  const auto version = static_cast<hxk_int32>(ev->version);
  const RTM_ClientOps* ops = &swsecRtmOps;
  if (version > RTM_VERSION_DUALLOAD) {
    SWSEC_LOG(0, "Unsupported RTM Version %d", version);
    ops = nullptr;
  }
  if (version >= RTM_VERSION_DUALLOAD && ev->build != OZN_BUILD_NUMBER) {
    SWSEC_LOG(0, "SwSec build %u eventData->buildNum %udo not match, Skip registration for %s", OZN_BUILD_NUMBER,
              ev->build, swsecRtmClientName);
    return;
  }
  if (ev->fn == nullptr) {
    SWSEC_ERR(HXK_BAD_PARAM, "Registration function is NULL, cannot register");
    return;
  }
  hxk_ModulePushId(ev->moduleID, ev->fn, nullptr);
  st = reinterpret_cast<RTM_RegisterFn>(ev->fn)(moduleID, swsecRtmClientName, ops, &swsecRtmClient);
  hxk_ModulePopId();
  if (st != HXK_OK) SWSEC_ERR(st, "RTM Register Event : Register CB Failed");
}

int32_t SwSecValtryGetSize(uint32_t portId) {
  SWSEC_LOG(1, "SwSec getting size of Valtry data, Port: 0x%x", portId);
  SwSecFilter* f = SwSec_LockFilter(portId, false);
  if (f == nullptr) {
    SWSEC_LOG(0, "SwSec Invalid Port ID, Port: 0x%x", portId);
    return 0;
  }
  const hxk_uint32 n = SwSecGetFilterSaveLen(f);
  SwSec_UnlockFilter(f, false);
  return static_cast<int32_t>(n);
}

int32_t SwSecValtrySave(uint32_t portId, uint8_t* buf, uint32_t len, uint32_t* written) {
  SWSEC_LOG(1, "SwSec saving Valtry data, Port: 0x%x", portId);
  HXK_ReturnStatus st = SwSecMigrationSave(portId, buf, len, written);
  if (st != HXK_OK) SWSEC_ERR(st, "SwSec Save for Valtry failed, Port: 0x%x", portId);
  return HXK_OK;
}

int32_t SwSecValtryRestore(uint32_t portId, const uint8_t* buf, uint32_t len, uint64_t elapsedMs) {
  SWSEC_LOG(1, "SwSec Restoring Valtry data, Port: 0x%x", portId);
  HXK_ReturnStatus st = SwSecMigrationRestore(portId, buf, len, elapsedMs);
  if (st != HXK_OK) SWSEC_ERR(st, "SwSec Restore for Valtry failed, Port: 0x%x", portId);
  return st;
}

void SwSecValtryCompleted(int isCrossHost, uint32_t status) {
  SWSEC_LOG(1, "SwSec Valtry completed CB, isCrosshost = %s, type = %s", TrueFalse(isCrossHost != 0),
            hxk_StatusToString(static_cast<HXK_ReturnStatus>(status)));
}

}  // namespace

const SwSecValtryStateOps valtryStateOps = {SwSecValtryGetSize, SwSecValtrySave, SwSecValtryRestore,
                                            SwSecValtryCompleted};

HXK_ReturnStatus SwSec_ValtryRegister(const char* portset, ClientRecord* rec) {
  SWSEC_LOG(1, "SwSec Registering Valtry CBs for ps %s", portset);
  HXK_ReturnStatus st =
      hxk_GNSValtryClientRuntimeRegister(portset, "com.talvor.swsec.valtry", &valtryStateOps, &rec->valtry);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "Failed to register valtry callback for ps %s", portset);
    rec->valtry = nullptr;
  }
  return st;
}

void SwSec_ValtryUnregister(ClientRecord* rec) {
  if (rec->valtry == nullptr) return;
  SWSEC_LOG(1, "SwSec Unegistering Valtry CBs for ps %s", rec->portsetName);
  hxk_GNSValtryClientRuntimeUnregister(rec->valtry);
  rec->valtry = nullptr;
}

HXK_ReturnStatus SwSecRtmSubscribe() {
  SWSEC_LOG(0, "SwSec Subscribing to RTM Event");
  std::memset(&swsecRtmOps, 0, sizeof swsecRtmOps);
  swsecRtmOps.prefetch = SwSecRtmPrefetch;
  swsecRtmOps.stateSize = SwSecRtmGetSize;
  swsecRtmOps.save = SwSecRtmSave;
  swsecRtmOps.restore = SwSecRtmRestore;
  swsecRtmOps.collectionComplete = SwSecRtmCompleted;
  swsecRtmOps.preDualLoad = SwSecRtmPreDualLoad;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, SwSecRtmRegUnregEventCB, nullptr,
                                                          &swsecRtmEventHandle);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "SwSec Failed to register RTM callback");
    swsecRtmEventHandle = nullptr;
  }
  return st;
}

void SwSecRtmUnsubscribe() {
  SWSEC_LOG(0, "SwSec Unsubscribing to RTM Event");
  if (swsecRtmEventHandle == nullptr) return;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(swsecRtmEventHandle);
  if (st == HXK_OK) swsecRtmEventHandle = nullptr;
  else SWSEC_ERR(st, "SwSec Failed to unsubscribe to event OZN_RTM_CLIENT_REG_UNREG");
}

}  // namespace ozn::swsec
