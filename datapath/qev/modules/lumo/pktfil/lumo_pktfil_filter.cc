// A filter's life: made when the platform creates it for a vNIC configured
// for one of the agents, filled from the vNIC's configuration, ended when
// the platform destroys it and no walker holds it.
#include <cstdio>
#include <cstring>

#include "hxk/gns.h"
#include "hxk/port.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_flow.h"
#include "lumo_flowexcl.h"
#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pktfil.h"
#include "lumo_si.h"

namespace lumo {

namespace {

constexpr hxk_LockRank kFilterRank = 5;
constexpr int64_t kAttachAfterChangeUs = 500000;
constexpr const char* kVifIdKey = "com.talvor.port.extraConfig.vnic.external.id";

uint8_t KindOf(const char* agent) {
  if (strncmp(agent, kLumoAgentFirewall, kLumoNameLen) == 0) return 1;
  if (strncmp(agent, kLumoAgentServiceInsertion, kLumoNameLen) == 0) return 2;
  return 0;
}

void ParseUuid(const char* text, uint8_t out[16]) {
  uint8_t b[16];
  int n = sscanf(text,
                 "%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx-%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx",
                 &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13],
                 &b[14], &b[15]);
  if (n == 16) {
    memcpy(out, b, 16);
  } else {
    hxk_LogLevel(gLumo.log, 4, "Abnormal VM UUID %s in filter. Treat it as all zero UUID.\n", text);
    memset(out, 0, 16);
  }
}

// The vNIC's facts that come from its switch port: the distributed
// switch's port id and the VIF id, both empty when unknown.
HXK_ReturnStatus ReadPortIds(hxk_PortID port, LumoPktfilFilter* into) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 0, &ps);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get portset lock of port 0x%08x, error : %s\n", port,
                 hxk_StatusToString(st));
    return st;
  }
  st = hxk_PortLookupGNSPortID(port, into->lspId, sizeof into->lspId);
  if (st == HXK_NOT_FOUND) {
    hxk_LogLevel(gLumo.log, 5, "No associated gNS port for 0x%08x\n", port);
    into->lspId[0] = '\0';
  } else if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Couldn't get gNS port ID for 0x%08x: %s\n", port, hxk_StatusToString(st));
    hxk_PortsetRelease(ps);
    return st;
  }
  const void* data = nullptr;
  uint32_t len = 0;
  if (hxk_GNSPortDataGet(port, kVifIdKey, &data, &len) != HXK_OK || data == nullptr) {
    hxk_LogLevel(gLumo.log, 5, "Could not find vif id for switch port 0x%08x\n", port);
  } else if (len <= kLumoVifIdLen && strnlen(static_cast<const char*>(data), len) < kLumoVifIdLen &&
             strnlen(static_cast<const char*>(data), len) < len) {
    memcpy(into->vifId, data, strnlen(static_cast<const char*>(data), len) + 1);
    hxk_LogLevel(gLumo.log, 5, "vif id for switch port 0x%08x is %s\n", port, into->vifId);
  } else {
    hxk_LogLevel(gLumo.log, 5, "vif id for switch port 0x%08x is too long\n", port);
  }
  hxk_PortsetRelease(ps);
  return HXK_OK;
}

// The platform's facts of the filter, read into a scratch record.
HXK_ReturnStatus ReadPktfilFacts(hxk_PktfilHandle h, LumoPktfilFilter* into) {
  HXK_ReturnStatus st = hxk_PktfilGetName(h, into->name, kLumoNameLen);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get the filter name : %s\n", hxk_StatusToString(st));
    return st;
  }
  if ((st = hxk_PktfilGetFailurePolicy(h, &into->failurePolicy)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get filter failure policy : %s\n", hxk_StatusToString(st));
    return st;
  }
  if ((st = hxk_PktfilGetEndPointType(h, &into->endPointType)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get filter end point : %s\n", hxk_StatusToString(st));
    return st;
  }
  if (into->endPointType == 0) {
    st = hxk_PktfilGetVMUUID(h, into->vmUuidText, sizeof into->vmUuidText);
    if (st == HXK_NOT_INITIALIZED) {
      hxk_LogLevel(gLumo.log, 5, "Filter VM doesn't have UUID\n");
      into->vmUuidText[0] = '\0';
    } else if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "Failed to get VM UUID : %s\n", hxk_StatusToString(st));
      return st;
    }
    if ((st = hxk_PktfilGetVnicIndex(h, &into->vnicIndex)) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "Failed to get vnic index : %s\n", hxk_StatusToString(st));
      return st;
    }
    ParseUuid(into->vmUuidText, into->vmUuid);
  }
  if ((st = hxk_PktfilGetPortID(h, &into->portId)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to get port id, error : %s\n", hxk_StatusToString(st));
  }
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOPktfilReadFilterConfiguration(LumoPktfilFilter* f) {
  auto* local = static_cast<LumoPktfilFilter*>(LUMOAlloc(sizeof(LumoPktfilFilter)));
  if (!local) {
    hxk_LogLevel(gLumo.log, 4, "Failed to alloc memory for localFilter\n");
    return HXK_NO_MEMORY;
  }
  hxk_SpinlockLock(f->lock);
  hxk_PktfilHandle h = f->handle;
  hxk_SpinlockUnlock(f->lock);
  HXK_ReturnStatus st = ReadPktfilFacts(h, local);
  if (st == HXK_OK) st = ReadPortIds(local->portId, local);
  if (st == HXK_OK) {
    hxk_SpinlockLock(f->lock);
    memcpy(f->name, local->name, sizeof f->name);
    memcpy(f->vmUuidText, local->vmUuidText, sizeof f->vmUuidText);
    memcpy(f->vmUuid, local->vmUuid, sizeof f->vmUuid);
    f->failurePolicy = local->failurePolicy;
    f->endPointType = local->endPointType;
    f->vnicIndex = local->vnicIndex;
    f->portId = local->portId;
    memcpy(f->vifId, local->vifId, sizeof f->vifId);
    memcpy(f->lspId, local->lspId, sizeof f->lspId);
    ++f->configGeneration;
    hxk_SpinlockUnlock(f->lock);
  }
  LUMOFree(local);
  return st;
}

namespace {

void FreeFilter(LumoPktfilFilter* f) {
  LumoPktfilDropSavedState(f);
  LumoFlowExclusionListRetire(static_cast<LumoFlowExclusionList*>(f->exclusions));
  if (f->lock) hxk_SpinlockDestroy(f->lock);
  LUMOFree(f);
}

void EndFlowData(LumoPktfilFilter* f) {
  HXK_ReturnStatus st = LUMOFlowFilterDeInit(f->agent->name, f->name);
  if (st != HXK_OK)
    hxk_LogLevel(gLumo.log, 4, "Failed to destroy flow data for filter %s : %s\n", f->name, hxk_StatusToString(st));
}

}  // namespace

HXK_ReturnStatus LUMOPktfilCreateFilter(void* agent, hxk_PktfilHandle handle, void** out, int restoreExpected) {
  LumoPktfilAgent* a = AgentOf(agent);
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Creating filter, %sexpect restore\n", restoreExpected ? "" : "do not ");
  hxk_SpinlockLock(a->lock);
  uint32_t state = a->state;
  hxk_SpinlockUnlock(a->lock);
  if (state != kLumoAgentActive) {
    hxk_LogLevel(gLumo.log, 4, "Fastpath is not in active state, rejecting filter create\n");
    return HXK_BUSY;
  }
  auto* f = static_cast<LumoPktfilFilter*>(LUMOAlloc(sizeof(LumoPktfilFilter)));
  if (!f) {
    hxk_LogLevel(gLumo.log, 4, "No memory to create filter\n");
    return HXK_NO_MEMORY;
  }
  LumoListInit(&f->link);
  HXK_ReturnStatus st = LumoCreateSPLock(kFilterRank, "lumo.pktfil.filterlock", nullptr, &f->lock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create spinlock for new filter: %s\n", hxk_StatusToString(st));
    LUMOFree(f);
    return st;
  }
  f->handle = handle;
  f->agent = a;
  f->expectRestore = uint8_t(restoreExpected != 0);
  f->rtmRestoreExpected = LUMOExpectRestoreRTM;
  f->valtryState = kValtryIdle;
  f->refCount = 1;
  f->rejectLimit[0].limit = f->rejectLimit[1].limit = kLumoRejectLimitDefault;
  f->kind = KindOf(a->name);
  if ((st = LUMOPktfilReadFilterConfiguration(f)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to read filter configuration: %s\n", hxk_StatusToString(st));
    FreeFilter(f);
    return st;
  }
  st = LUMOFlowFilterInit(a->name, f->name);
  if (st != HXK_OK && st != HXK_EXISTS) {
    hxk_LogLevel(gLumo.log, 4, "Flow initialization failed for filter %s : %s\n", f->name, hxk_StatusToString(st));
    FreeFilter(f);
    return st;
  }
  if ((st = LUMOFWCreateFilter(a->solution, f, nullptr)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "FW create filter failed : %s\n", hxk_StatusToString(st));
    EndFlowData(f);
    FreeFilter(f);
    return HXK_NO_MEMORY;
  }
  if ((st = LUMOSPMapCreate(f->name, kSpProfileNotSet, nullptr)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create associated profile with default id : %s\n", hxk_StatusToString(st));
    LUMOFWDestroyFilter(a->solution, f);
    EndFlowData(f);
    FreeFilter(f);
    return st;
  }
  if (!f->expectRestore && !f->rtmRestoreExpected) {
    LumoCpReportFilter(f);
  } else {
    hxk_LogLevel(gLumo.log, 5, "Delaying invoking LumoCpReportFilter for filter %s due to ongoing valtry vM %d or RTM %d\n",
                 f->name, int(f->expectRestore), int(f->rtmRestoreExpected));
  }
  *out = f;
  f->slowPathState = kSlowPathDetached;
  hxk_SpinlockLock(a->lock);
  LumoListPushFront(&a->filters, &f->link);
  LUMOPktfilRequestAttach(a, 0);
  hxk_SpinlockUnlock(a->lock);
  hxk_LogLevel(gLumo.log, 5, "Created filter %s\n", f->name);
  if (f->kind == 1) LUMOQuillanFilterHelper(handle, &f->quillanEnabled, true);
  if (f->kind == 1) LumoRtmRequestRestore(f);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPktfilDestroyFilter(void* filter) {
  auto* f = static_cast<LumoPktfilFilter*>(filter);
  LumoPktfilAgent* a = f->agent;
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Destroying filter: %s\n", f->name);
  if (f->quillanEnabled) LUMOQuillanFilterHelper(f->handle, &f->quillanEnabled, false);
  hxk_SpinlockLock(a->lock);
  hxk_SpinlockLock(f->lock);
  if (f->refCount > 1) {
    hxk_LogLevel(gLumo.log, 5, "Filter %s still has %u references, delaying destroy...\n", f->name, f->refCount);
    hxk_SpinlockUnlock(f->lock);
    hxk_SpinlockUnlock(a->lock);
    return HXK_BUSY;
  }
  hxk_LogLevel(gLumo.log, 5, "Filter %s slowpath state = %d\n", f->name, int(f->slowPathState));
  LumoPktfilSlowPath* sp = f->slowPath;
  if (sp) {
    hxk_SpinlockLock(sp->lock);
    --sp->numFilters;
    hxk_SpinlockUnlock(sp->lock);
    f->slowPath = nullptr;
    f->slowPathState = kSlowPathDetached;
    LUMOPktfilSetFilterState(f, kSlowPathDetached);
  }
  hxk_SpinlockUnlock(f->lock);
  LumoListRemove(&f->link);
  hxk_SpinlockUnlock(a->lock);
  if (sp) LUMOPktfilSlowPathRelease(sp);
  HXK_ReturnStatus st = LUMOFWDestroyFilter(a->solution, f);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "PF destroy filter failed : %s\n", hxk_StatusToString(st));
  LUMOSPMapDestroy(f->name);
  // Records the engine's last state ends queued find no table and go.
  EndFlowData(f);
  hxk_LogLevel(gLumo.log, 5, "Destroyed filter: %s\n", f->name);
  FreeFilter(f);
  return HXK_OK;
}

void LUMOPktfilConfigurationChanged(void* filter) {
  auto* f = static_cast<LumoPktfilFilter*>(filter);
  HXK_ReturnStatus st = LUMOPktfilReadFilterConfiguration(f);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to read filter configuration : %s\n", hxk_StatusToString(st));
  hxk_SpinlockLock(f->agent->lock);
  LUMOPktfilRequestAttach(f->agent, kAttachAfterChangeUs);
  hxk_SpinlockUnlock(f->agent->lock);
}

void LUMOPktfilSetRuleConfigured(LumoPktfilFilter* f, uint8_t configured) {
  uint8_t was = __atomic_exchange_n(&f->rulesConfigured, configured, __ATOMIC_RELAXED);
  if (was != configured)
    hxk_LogLevel(gLumo.log, 5, "%s filter %s\n", configured ? "configured" : "unconfigured", f->name);
}

void LUMOPktfilSetFilterState(LumoPktfilFilter* f, uint32_t state) {
  HXK_ReturnStatus st = LUMOFWSetSlowPathKifFlag(f->agent->solution, f->engine, state);
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 6, "Failed to set slow path link state: %s\n", hxk_StatusToString(st));
}

}  // namespace lumo
