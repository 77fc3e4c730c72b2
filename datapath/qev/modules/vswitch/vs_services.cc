// Switch services: the portset query, forwarding off and on, the switch's
// status property, the VNI and hot-swap events and the overlay's hooks.
#include <cstdio>
#include <mutex>

#include "vswitch_int.h"

namespace {

// A status update waiting on the helper queue. A newer update of the same
// switch takes the place of the waiting one, so at most one waits per
// switch and it carries the newest state.
struct OpaqueRequest {
  OpaqueRequest* next;
  uint8_t up;
  char name[VS_PORTSET_NAME_MAX];
};

std::mutex gOpaqueMu;
OpaqueRequest* gOpaquePending;

const char kOpaqueKey[] = "com.talvor.common.opaqueMarrow.status.component.vswitch";

void VSwitch_OpaqueMARROWSetCB(void* data) {
  auto* r = static_cast<OpaqueRequest*>(data);
  uint8_t up;
  {
    std::lock_guard<std::mutex> g(gOpaqueMu);
    for (OpaqueRequest** p = &gOpaquePending; *p; p = &(*p)->next) {
      if (*p == r) {
        *p = r->next;
        break;
      }
    }
    up = r->up;
  }
  const char* value = up ? "up" : "down";
  HXK_ReturnStatus st = hxk_GNSHostPropSet(r->name, kOpaqueKey, value, up ? 3 : 5);
  if (st != HXK_OK) VS_LOGST(2, st, "Unable to set %s prop on vswitch :%s\n", kOpaqueKey, hxk_StatusToString(st));
  VSFree(r);
  hxk_ModuleDecUseCount(vswitchModID);
}

struct FwdChange {
  uint8_t block;
  uint32_t failures;
};

HXK_ReturnStatus VSwitch_BlockUnblockPortsOnFwdChangeCB(hxk_Portset*, hxk_PortID portID, void* data) {
  auto* c = static_cast<FwdChange*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOG(1, "Skipping %s traffic on disconnected port :0x%x\n", c->block ? "blocking" : "unblocking", portID);
    return HXK_OK;
  }
  if (c->block) {
    const void* v = nullptr;
    uint32_t len = 0;
    if (hxk_GNSPortDataGet(portID, "com.talvor.port.unblocked.vlan", &v, &len) == HXK_OK && len >= 4 &&
        std::memcmp(v, "true", 4) == 0)
      return HXK_OK;
    if (port->clientType != VS_PORT_CLIENT_UNKNOWN && port->clientType != VS_PORT_CLIENT_VNIC) return HXK_OK;
    if (!(port->flags & VSP_FWD_BLOCKED)) {
      if (hxk_PortCustomBlock(portID, 4, 1) != HXK_OK) {
        VS_LOG(1, "Unable to block traffic on port :0x%x\n", portID);
        c->failures++;
      } else {
        port->flags |= VSP_FWD_BLOCKED;
      }
    }
    VS_LOG(2, "blocked traffic on port :0x%x, on Fwd Disable\n", portID);
    return HXK_OK;
  }
  if (port->flags & VSP_FWD_BLOCKED) {
    if (hxk_PortCustomUnblock(portID, 4, 1) != HXK_OK) {
      VS_LOG(1, "Unable to unblock traffic on port :0x%x\n", portID);
      c->failures++;
    } else {
      port->flags &= ~VSP_FWD_BLOCKED;
    }
  }
  VS_LOG(1, "Unblocked traffic on port :0x%x, on Fwd Enable\n", portID);
  return HXK_OK;
}

HXK_ReturnStatus QueryPortStats(VSQueryPortStats* q) {
  VSwitchPortData* port = VSPort(q->portID);
  if (port == nullptr) {
    VS_LOG_AS("VSwitchQueryPortPacketStats", 2, "Could not find given port %#x\n", q->portID);
    return HXK_NOT_FOUND;
  }
  if (q->subtype == 0) {
    FC_PortStats fc{};
    if (FC_GetAndClearPortStats(q->portID, &fc) == HXK_OK) {
      port->ucastFrames.fetch_add(fc.pktsInUnicast, std::memory_order_relaxed);
      port->ucastBytes.fetch_add(fc.bytesInUnicast, std::memory_order_relaxed);
      port->mcastFrames.fetch_add(fc.pktsInMulticast, std::memory_order_relaxed);
      port->mcastBytes.fetch_add(fc.bytesInMulticast, std::memory_order_relaxed);
    }
    const std::atomic<uint64_t>* v[7] = {&port->ucastFrames, &port->ucastBytes, &port->mcastFrames,
                                         &port->mcastBytes,  &port->bcastFrames, &port->bcastBytes,
                                         &port->droppedFrames};
    if (q->selector <= 6) q->value = v[q->selector]->load(std::memory_order_relaxed);
    return HXK_OK;
  }
  if (q->subtype == 1 && q->selector == 6) {
    q->value = port->cloneFailures.load(std::memory_order_relaxed);
    return HXK_OK;
  }
  return HXK_NOT_IMPLEMENTED;
}

HXK_ReturnStatus QueryUplinkLearned(VSwitch* vs, VSQueryUplinkLearned* q) {
  q->total = 0;
  if (!VSLearningOn(vs) || q->capacity == 0) return HXK_OK;
  uint16_t written = 0;
  auto* out = static_cast<VSUplinkLearnedEntry*>(q->entries);
  for (uint32_t i = 0; i < vs->macTable.count; ++i) {
    for (VSwitchLookupEntry* e = vs->macTable.buckets[i].head.load(); e; e = e->next.load()) {
      VSwitchPortData* port = e->port.load();
      if (!VSIsUnicast(e->mac) || port == nullptr || !(port->flags & VSP_ENABLED)) continue;
      if (!TeamVS_IsUplinkPortIDMatch(vs, e->portID.load(), q->uplinkPortID)) continue;
      q->total++;
      if (written < q->capacity) {
        VSUplinkLearnedEntry& o = out[written++];
        std::memcpy(&o.mac0to3, e->mac, 4);
        std::memcpy(&o.mac4to5, e->mac + 4, 2);
        o.unused = 0;
        o.portID = e->portID.load();
        o.source = e->source.load();
        o.markedFrames = e->markedFrames.load();
        o.unmarkedFrames = e->unmarkedFrames.load();
        o.markedBytes = e->markedBytes.load();
        o.unmarkedBytes = e->unmarkedBytes.load();
      }
    }
  }
  return written == q->capacity ? HXK_LIMIT_EXCEEDED : HXK_OK;
}

HXK_ReturnStatus QueryUplinkCriteria(hxk_Portset* ps, VSwitch* vs, VSQueryUplinkCriteria* q) {
  const char* fn = "VSwitchQueryPortFailedCriteria";
  VSUplink* uplink = TeamVS_FindUplinkByName(vs, q->uplink.string);
  if (uplink == nullptr) {
    VS_LOG_AS(fn, 2, "Could not find given uplink %s\n", q->uplink.string);
    return HXK_NOT_FOUND;
  }
  VSwitchPortData* port = VSwitch_PortDataSafe(vs, q->portID);
  if (port == nullptr) {
    VS_LOG_AS(fn, 2, "Could not find given port 0x%#x\n", q->portID);
    return HXK_NOT_FOUND;
  }
  TeamPolicy* policy = TeamVS_GetPolicyByName(vs, port->teamPolicyName);
  if (policy == nullptr) {
    VS_LOG_AS(fn, 2, "Could not find team policy %s\n", port->teamPolicyName);
    return HXK_NOT_FOUND;
  }
  uint32_t mask = 0;
  HXK_ReturnStatus st = TeamVS_CheckUplink(ps, vs, uplink, &policy->frp, &mask);
  if (st != HXK_OK) {
    VS_LOG_AS(fn, 2, "Could not get criteria for %s\n", q->uplink.string);
    return st;
  }
  q->out = mask;
  return HXK_OK;
}

HXK_ReturnStatus QueryTeamPolicy(VSwitch* vs, VSQueryPortRecord* q) {
  VSwitchPortData* port = VSwitch_PortDataSafe(vs, q->portID);
  if (port == nullptr) {
    TEAM_LOG(2, "Could not find given portID #%x\n", q->portID);
    return HXK_NOT_FOUND;
  }
  TeamPolicy* p = TeamVS_GetPolicyByName(vs, port->teamPolicyName);
  auto* a = static_cast<uint8_t*>(q->answer);
  if (p == nullptr || a == nullptr) return HXK_NOT_FOUND;
  std::memcpy(a, &p->frp.loadBalance, 4);
  std::memcpy(a + 4, &p->frp.linkCriteria, 4);
  std::memcpy(a + 8, &p->frp.flags, 4);
  a[12] = p->numActive;
  a[13] = p->numStandby;
  std::memcpy(a + 14, p->uplinkPortName, uint32_t(p->numActive + p->numStandby) * kNameLen);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus VSwitchQuery(hxk_Portset* ps, uint32_t queryID, void* record) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr || record == nullptr) return HXK_BAD_PARAM;
  switch (queryID) {
    case VS_QUERY_TEAM_UPLINK_STATUS: {
      auto* q = static_cast<VSQueryPortWord*>(record);
      VSwitchPortData* port = VSPort(q->portID);
      if (port == nullptr) {
        TEAM_LOG(2, "Could not find given portID %#x\n", q->portID);
        return HXK_NOT_FOUND;
      }
      q->out = port->frp.numDown == 0 ? 1 : (port->frp.numUp ? 2 : 0);
      return HXK_OK;
    }
    case VS_QUERY_PF_LIST: {
      uint32_t kind = static_cast<uint32_t*>(record)[1];
      return kind == 2 ? HXK_NOT_FOUND : HXK_NOT_SUPPORTED;
    }
    case VS_QUERY_PORT_STATS:
      return QueryPortStats(static_cast<VSQueryPortStats*>(record));
    case VS_QUERY_TEAM_UPLINK_POLICY:
      return TeamVS_PortGetTeamUplinkPolicy(vs, static_cast<VSQueryTeamUplinkPolicy*>(record));
    case VS_QUERY_ACTIVE_UPLINKS:
      return TeamVS_PortActiveUplinksGet(ps, static_cast<uint32_t*>(record));
    case VS_QUERY_TEAM_UPLINK_HINT: {
      auto* q = static_cast<VSQueryTeamUplinkHint*>(record);
      return TeamVS_PortGetTeamUplinkHint(vs, VSwitch_PortDataSafe(vs, q->portID), q->hint);
    }
    case VS_QUERY_TEAM_POLICY_TYPE: {
      auto* q = static_cast<VSQueryPortWord*>(record);
      VSwitchPortData* port = VSPort(q->portID);
      if (port == nullptr) {
        VS_LOG_AS("VSwitchQuery", 2, "Could not find given port %#x\n", q->portID);
        return HXK_NOT_FOUND;
      }
      return TeamVS_PortGetTeamPolicyType(reinterpret_cast<uint32_t*>(q), port);
    }
    case VS_QUERY_TEAM_MAX_ACTIVE: {
      auto* q = static_cast<VSQueryPortWord*>(record);
      VSwitchPortData* port = VSPort(q->portID);
      if (port == nullptr) {
        TEAM_LOG(2, "Could not find given portID %#x\n", q->portID);
        return HXK_NOT_FOUND;
      }
      q->out = port->frp.maxActive;
      return HXK_OK;
    }
    case VS_QUERY_MAC_LEARNING:
      *static_cast<uint8_t*>(record) = VSLearningOn(vs) ? 1 : 0;
      return HXK_OK;
    case VS_QUERY_UPLINK_LEARNED:
      return QueryUplinkLearned(vs, static_cast<VSQueryUplinkLearned*>(record));
    case VS_QUERY_UPLINK_CRITERIA:
      return QueryUplinkCriteria(ps, vs, static_cast<VSQueryUplinkCriteria*>(record));
    case VS_QUERY_VLAN_DATA: {
      auto* q = static_cast<VSQueryPortRecord*>(record);
      return VLAN_PortGetVLANData(ps, q->portID, static_cast<uint8_t*>(q->answer));
    }
    case VS_QUERY_TEAM_POLICY:
      return QueryTeamPolicy(vs, static_cast<VSQueryPortRecord*>(record));
    case VS_QUERY_VLAN_GROUP:
      VLAN_VSwitchVlanGroupQuery(ps, static_cast<uint32_t*>(record));
      return HXK_OK;
    case VS_QUERY_VLAN_GROUP_INFO:
      return VLAN_VSwitchVlanGroupInfoQuery(ps, static_cast<uint8_t*>(record));
    default:
      return HXK_NOT_IMPLEMENTED;
  }
}

HXK_ReturnStatus VSwitch_SetOpaqueMarrowStatus(hxk_Portset* ps, bool up) {
  const char* name = hxk_PortsetName(ps);
  {
    std::lock_guard<std::mutex> g(gOpaqueMu);
    for (OpaqueRequest* p = gOpaquePending; p; p = p->next) {
      if (std::strncmp(p->name, name, sizeof p->name) == 0) {
        p->up = up ? 1 : 0;
        return HXK_OK;
      }
    }
  }
  auto* r = static_cast<OpaqueRequest*>(VS_ALLOC(sizeof(OpaqueRequest)));
  if (r == nullptr) {
    VS_LOGST(2, HXK_NO_MEMORY, "Failed to allocate  VSwitchOpaqueMARROWData \n");
    return HXK_NO_MEMORY;
  }
  r->up = up ? 1 : 0;
  std::snprintf(r->name, sizeof r->name, "%s", name);
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  props.requestKey = reinterpret_cast<uint64_t>(ps);
  hxk_ModuleIncUseCount(vswitchModID);
  std::lock_guard<std::mutex> g(gOpaqueMu);
  HXK_ReturnStatus st = hxk_HelperSubmitRequest(vswitchHelper, VSwitch_OpaqueMARROWSetCB, r, &props);
  if (st != HXK_OK) {
    hxk_ModuleDecUseCount(vswitchModID);
    VS_LOG(2, "Unable to submit Helper for setting OpaqueMARROW, %s\n", hxk_StatusToString(st));
    VSFree(r);
    return st;
  }
  r->next = gOpaquePending;
  gOpaquePending = r;
  return HXK_OK;
}

HXK_ReturnStatus VSwitch_ForwardingDisable(hxk_Portset* ps) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  vs->fwdDisabled = 1;
  FwdChange c{1, 0};
  hxk_PortsetForAllPorts(ps, VSwitch_BlockUnblockPortsOnFwdChangeCB, &c);
  VSwitch_SetOpaqueMarrowStatus(ps, false);
  return c.failures ? HXK_FAILURE : HXK_OK;
}

HXK_ReturnStatus VSwitch_ForwardingEnable(hxk_Portset* ps) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  vs->fwdDisabled = 0;
  FwdChange c{0, 0};
  hxk_PortsetForAllPorts(ps, VSwitch_BlockUnblockPortsOnFwdChangeCB, &c);
  VSwitch_SetOpaqueMarrowStatus(ps, c.failures == 0);
  return c.failures ? HXK_FAILURE : HXK_OK;
}

HXK_ReturnStatus VSwitchPortsetVNIChange(hxk_Portset* ps, VSwitch* vs, const uint32_t* rec) {
  (void)ps;
  if (rec == nullptr || rec[1] == 0) return HXK_BAD_PARAM;
  uint32_t op = rec[0], portID = rec[1], vni = rec[2];
  VSwitchPortData* port = VSPort(portID);
  if (portID == VS_PORT_ID_NONE || port == nullptr) {
    VS_LOG(1, "Fail to get private data of port 0x%x\n", portID);
    return HXK_NOT_FOUND;
  }
  if (op == 0) {
    if (port->vni != vni) return HXK_OK;
    for (VSwitchVNIRecord* r = vs->vniList; r; r = r->next) {
      if (r->vni != vni) continue;
      if (--r->refCount == 0) {
        if (r->prev) r->prev->next = r->next;
        else vs->vniList = r->next;
        if (r->next) r->next->prev = r->prev;
        VSFree(r);
      }
      break;
    }
    port->vni = 0;
    (void)Quillan_PortUpdateVNI(portID, 0, vni);
    return HXK_OK;
  }
  if (op == 1) {
    if (port->vni) {
      VS_LOG(2, "VNI %d had been set on port %d\n", int(port->vni), int(portID));
      return HXK_OK;
    }
    port->vni = vni;
    (void)Quillan_PortUpdateVNI(portID, 1, vni);
    for (VSwitchVNIRecord* r = vs->vniList; r; r = r->next) {
      if (r->vni == vni) {
        r->refCount++;
        return HXK_OK;
      }
    }
    auto* r = static_cast<VSwitchVNIRecord*>(VS_ALLOC(sizeof(VSwitchVNIRecord)));
    if (r == nullptr) {
      VS_LOG_AS("VSwitch_VNIAdd", 1, "Failed to save VNI %u on ps %s\n", vni, vs->name);
      return HXK_NO_MEMORY;
    }
    r->vni = vni;
    r->refCount = 1;
    r->next = vs->vniList;
    if (vs->vniList) vs->vniList->prev = r;
    vs->vniList = r;
  }
  return HXK_OK;
}

namespace {

void VniChangeDeferred(hxk_Portset* ps, VSwitch* vs, const void* data) {
  VSwitchPortsetVNIChange(ps, vs, static_cast<const uint32_t*>(data));
}

void HotswapDeferred(hxk_Portset* ps, VSwitch* vs, const void* data) {
  const auto* ev = static_cast<const uint32_t*>(data);
  if (!(vs->flags & VS_UPGRADING) || ev[3] == 0) return;
  vs->flags &= ~VS_UPGRADING;
  if (HXK_ReturnStatus st = TeamVSActiveUplinkChangeAll(ps); st != HXK_OK)
    VS_LOG(2, "Failed to update all port with new uplinks: %s\n", hxk_StatusToString(st));
}

}  // namespace

// Event handlers run on the platform's event world; the work is done where
// the switch can be held without waiting on whoever posted.
void VSwitch_PortsetVNIChangeCB(hxk_Portset* ps, void* event, void* data) {
  (void)data;
  if (event) VSDeferEvent(ps, VniChangeDeferred, event, 12);
}

void VSwitchPortsetHotswapCB(hxk_Portset* ps, void* event, void* data) {
  (void)data;
  if (event) VSDeferEvent(ps, HotswapDeferred, event, 16);
}

// ---- overlay hooks ----

extern "C" {

HXK_EXPORT HXK_ReturnStatus VSwitch_SetPortGNL2Data(hxk_uint32 portID, void* data) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_FAILURE;
  port->gnl2Data.store(data, std::memory_order_release);
  return HXK_OK;
}

HXK_EXPORT HXK_ReturnStatus VSwitch_ClearPortGNL2Data(hxk_uint32 portID) { return VSwitch_SetPortGNL2Data(portID, nullptr); }

HXK_EXPORT HXK_ReturnStatus VSwitch_FwdPolicySetGNL2(hxk_Portset* ps, VSwitch_FwdPolicyCB callback) {
  if (!VSwitch_IsClassVSwitch(ps)) return HXK_NOT_SUPPORTED;
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_FAILURE;
  vs->fwdPolicyCB.store(callback, std::memory_order_release);
  return HXK_OK;
}

HXK_EXPORT HXK_ReturnStatus VSwitch_FwdPolicyClearGNL2(hxk_Portset* ps) { return VSwitch_FwdPolicySetGNL2(ps, nullptr); }

}  // extern "C"
