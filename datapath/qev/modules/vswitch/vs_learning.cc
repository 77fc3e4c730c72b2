// MAC learning around the frame path: per-switch state, per-port policies
// and limits, the aging world, learn-static and the export through which
// other modules add learned addresses.
#include <cstdio>

#include "vswitch_int.h"

uint32_t mlMACAgingTime = VS_MAC_LEARNING_AGING_TIME_DEFAULT;
uint32_t mlMACLimit = VS_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT;
uint8_t mlLearnStatic = 0;

namespace {

const char kSecurityKey[] = "com.talvor.vswitch.port.security";

void TeamPoolDefaults(VSwitch* vs) {
  vs->teamMACLearning = {0, 1, TEAM_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT, VSPORT_MAC_LEARNING_LIMIT_POLICY_ALLOW};
  std::memset(&vs->teamMACLearningStats, 0, sizeof vs->teamMACLearningStats);
  vs->teamNumMACsLearned = 0;
}

HXK_ReturnStatus VSwitchPortMACLearningForEachCB(hxk_Portset*, hxk_PortID portID, void* data) {
  if (portID == VS_PORT_ID_NONE) return HXK_OK;
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  if (*static_cast<int*>(data)) port->flags |= VSP_LEARNING;
  else port->flags &= ~VSP_LEARNING;
  return HXK_OK;
}

void SetLearningFlagOnAll(hxk_Portset* ps, uint32_t portID, bool set) {
  int on = set ? 1 : 0;
  HXK_ReturnStatus st = hxk_PortsetForAllPorts(ps, VSwitchPortMACLearningForEachCB, &on);
  if (st != HXK_OK)
    VS_LOGST_AS("VSwitchPortMACLearningForEach", 2, st, "Failed to %s vswitch MAC learning flag, port 0x%x\n",
                set ? "set" : "clear", portID);
}

void LogLearnStaticRemove(VSwitch* vs, VSwitchLookupEntry* aged, VSwitchBucket* b) {
  for (VSwitchLookupEntry* s = b->head.load(); s; s = s->next.load()) {
    if (s->kind != VS_ENTRY_MAC || s->source.load() != VS_MAC_ADDR_TYPE_STATIC || std::memcmp(s->mac, aged->mac, 6))
      continue;
    const uint8_t* m = aged->mac;
    VS_LOG_AS("VSwitchLogLearnStaticRemove", 1,
              "vswitch: %s port: 0x%x MAC: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx Learned static MAC on 0x%x Aged "
              "out\n",
              vs->name, aged->portID.load(), m[0], m[1], m[2], m[3], m[4], m[5], s->portID.load());
  }
}

void VSwitchAgingWorld(void* data) {
  char name[VS_PORTSET_NAME_MAX];
  std::snprintf(name, sizeof name, "%s", static_cast<char*>(data));
  VSFree(data);
  for (;;) {
    hxk_Portset* ps = nullptr;
    VSwitch* vs = VSwitch_AcquireByName(name, false, &ps);
    if (vs == nullptr) return;
    const uint32_t agingTime = vs->agingTime;
    const uint32_t now = VSNowSeconds();
    if (VSLearningOn(vs) && vs->macTable.count) {
      for (uint32_t i = 0; i < vs->macTable.count; ++i) {
        VSwitchBucket* b = &vs->macTable.buckets[i];
        LearnGuard g(vs, true);
        VSwitchLookupEntry* e = b->head.load();
        while (e) {
          VSwitchLookupEntry* next = e->next.load();
          if ((e->ageFlags & 1) && now - e->lastSeen.load(std::memory_order_relaxed) > agingTime) {
            if (vs->learnStatic) LogLearnStaticRemove(vs, e, b);
            VSwitchRemoveLearnedEntry(vs, e, true);
          }
          e = next;
        }
      }
    }
    VSwitch_Release(vs, ps);
    if (hxk_WorldSleep(uint64_t(agingTime) * 1000000) == HXK_DEATH_PENDING) return;
  }
}

void VSwitchCreateAgingWorld(void* arg) {
  const char* name = static_cast<const char*>(arg);
  auto* copy = static_cast<char*>(VS_ALLOC(VS_PORTSET_NAME_MAX));
  if (copy == nullptr) return;
  std::snprintf(copy, VS_PORTSET_NAME_MAX, "%s", name);
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, "VSwitchAgingWorld");
  wp.moduleID = vswitchModID;
  wp.startFunc = VSwitchAgingWorld;
  wp.data = copy;
  wp.schedClass = 100;
  wp.heapID = vswitchHeap;
  hxk_WorldID world = 0;
  HXK_ReturnStatus st = hxk_WorldCreate(&wp, &world);
  if (st != HXK_OK) {
    VSFree(copy);
    VS_LOGST(2, st, "Failed to create aging timer world for vswitch %s\n", name);
    return;
  }
  hxk_Portset* ps = nullptr;
  VSwitch* vs = VSwitch_AcquireByName(name, true, &ps);
  if (vs == nullptr) {
    VS_LOG(2, "vswitch %s deactivated before aging timer world is assigned: %s\n", name, hxk_StatusToString(HXK_OK));
    hxk_WorldDestroy(world);
    do {
      st = hxk_WorldWaitForDeath(world);
    } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
    return;
  }
  vs->agingWorldID = world;
  VSwitch_Release(vs, ps);
  VS_LOG(1, "Created aging timer world for vswitch %s\n", name);
}

void RemovePortLearned(VSwitch* vs, VSwitchPortData* port) {
  VSwitchLookupEntry* e = port->entryList.head;
  while (e) {
    VSwitchLookupEntry* next = e->portLink;
    if ((e->kind & VS_ENTRY_MAC) && e->source.load() == VS_MAC_ADDR_TYPE_LEARNED) VSwitchRemoveLearnedEntry(vs, e, false);
    e = next;
  }
}

void VSwitchPortFloodingDisable(hxk_Portset*, VSwitchPortData* port) {
  VSwitch* vs = port->vswitch;
  LearnGuard g(vs);
  for (VSwitchLookupEntry* e = vs->floodList.head.load(); e; e = e->next.load()) {
    if (e->portID.load() != port->portID) continue;
    VSwitchUnlink(&vs->floodList, e);
    VSwitchPortListUnlink(port, e);
    VSwitch_FreeLookupEntry(e);
    break;
  }
  port->macLearnPolicy.flooding = 0;
}

void VSwitchPortMACLearningDisable(hxk_Portset* ps, VSwitchPortData* port, bool restoreForged) {
  VSwitch* vs = port->vswitch;
  const bool last = vs->numLearningPorts.load() == 1;
  if (last) SetLearningFlagOnAll(ps, port->portID, false);
  VSwitchRemoveMACAddrsAndUpdateLimit(vs, port, nullptr);
  if (last) {
    FC_InvalidateFlows(FC_INVAL_OVERLAY_NETWORK, reinterpret_cast<uint64_t>(vs->name));
    LearnGuard g(vs, true);
    for (uint32_t i = 0; i < vs->macTable.count; ++i) {
      VSwitchLookupEntry* e = vs->macTable.buckets[i].head.load();
      while (e) {
        VSwitchLookupEntry* next = e->next.load();
        if (e->portID.load() == VS_PORT_ID_NONE && e->kind == VS_ENTRY_MAC) VSwitchRemoveLearnedEntry(vs, e, false);
        e = next;
      }
    }
    vs->teamMACLearning.learning = 0;
  }
  if (restoreForged && VSwitchPortForgedSrcPolicySet(port->portID, false) != HXK_OK)
    VS_LOG(2, "Unable to disallow Forged source vswitch: %s, port: 0x%x\n", vs->name, port->portID);
  vs->numLearningPorts--;
  std::memset(&port->macLearnStats, 0, sizeof port->macLearnStats);
  port->macLearnPolicy.learning = 0;
}

}  // namespace

HXK_ReturnStatus VSwitch_MACLearningInit(hxk_Portset* ps, VSwitch* vs) {
  vs->agingWorldID = 0;
  vs->numLearningPorts = 0;
  vs->numMACsLearned = 0;
  vs->agingTime = mlMACAgingTime;
  vs->macLimit = mlMACLimit;
  vs->learnStatic = mlLearnStatic;
  TeamPoolDefaults(vs);
  HXK_ReturnStatus st = VSCreateLock(vs->name, HXK_SPINLOCK, OZN_LockGetDomainID(), 20, &vs->learningLock);
  if (st != HXK_OK) {
    VS_LOGST_AS("VSwitchLearningLockCreate", 2, st, "Unable to create RW lock on vswitch :%s\n",
                hxk_StatusToString(st));
    VS_LOGST(2, st, "Failed to create MAC Learning spinlock vswitch: %s\n", vs->name);
    return st;
  }
  if ((st = VSwitch_InvokeHelper(VSwitchCreateAgingWorld, hxk_PortsetName(ps))) != HXK_OK) {
    VS_LOGST(2, st, "Failed to create MAC Learning aging world vswitch: %s\n", vs->name);
    hxk_SpinlockDestroy(vs->learningLock);
    vs->learningLock = kNoLock;
  }
  return st;
}

void VSwitch_MACLearningCleanup(hxk_Portset*, VSwitch* vs) {
  if (vs->agingWorldID) hxk_WorldDestroy(vs->agingWorldID);
  if (VSLockValid(vs->learningLock)) hxk_SpinlockDestroy(vs->learningLock);
  vs->learningLock = kNoLock;
  TeamPoolDefaults(vs);
  vs->numLearningPorts = 0;
}

void VSwitchRemoveMACAddrsAndUpdateLimit(VSwitch* vs, VSwitchPortData* port, const VSPMACLearning* policy) {
  LearnGuard g(vs, true);
  if (policy) {
    port->macLearnPolicy.macLimit = policy->macLimit;
    port->macLearnPolicy.macLimitPolicy = policy->macLimitPolicy;
    if (policy->macLimit >= port->macLearnStats.numMACsLearned) return;
  }
  RemovePortLearned(vs, port);
}

HXK_ReturnStatus VSwitch_PortMACManagementPolicySet(hxk_Portset* ps, uint32_t portID, const VSPMACManagement* value) {
  VSwitchPortData* port = VSPort(portID);
  if (port && (port->flags & VSP_UPLINK)) {
    VS_LOGST(2, HXK_NOT_SUPPORTED, "MAC Management policy cannot be set on an uplink port:0x%x \n", portID);
    return HXK_NOT_SUPPORTED;
  }
  {
    const void* v = nullptr;
    uint32_t len = 0;
    HXK_ReturnStatus st = hxk_GNSPortDataGet(portID, kSecurityKey, &v, &len);
    uint32_t word = 0;
    if (st == HXK_OK && len >= 4) {
      std::memcpy(&word, v, 4);
      if (value->macChangeAllowed) word &= ~VSPORT_SECURITY_DISALLOW_MAC_CHANGE;
      else word |= VSPORT_SECURITY_DISALLOW_MAC_CHANGE;
      if ((st = hxk_GNSPortDataSet(portID, kSecurityKey, &word, 4, HXK_GNS_PROP_POLICY)) != HXK_OK)
        VS_LOG_AS("VSwitchPortMACChangePolicySet", 1, "Unable to set l2sec prop: %s on port: 0x%x\n",
                  hxk_StatusToString(st), portID);
    } else {
      if (st == HXK_OK) st = HXK_BAD_PARAM;
      VS_LOG_AS("VSwitchPortMACChangePolicySet", 1, "Unable to get l2sec prop: %s on port: 0x%x\n",
                hxk_StatusToString(st), portID);
    }
    if (st != HXK_OK) {
      VS_LOGST_AS("VSwitchPortMACChangePolicySet", 2, st, "Failed to %s MAC change on port:0x%x \n",
                  value->macChangeAllowed ? "allow" : "disallow", portID);
      return st;
    }
  }
  port = VSPort(portID);
  if (port == nullptr) {
    VS_LOGST(2, HXK_NOT_FOUND, "Failed to get portData for port 0x%x\n", portID);
    return HXK_NOT_FOUND;
  }
  VSwitch* vs = port->vswitch;
  const VSPMACLearning& want = value->portMACLearning;
  if (want.learning == 1) {
    if (!port->macLearnPolicy.learning) {
      if (HXK_ReturnStatus st = VSwitchPortForgedSrcPolicySet(portID, true); st != HXK_OK) {
        VS_LOGST_AS("VSwitchPortMACLearningEnable", 2, st,
                    "Failed to allow Forged source on vswitch: %s port:0x%x MAC Learning will not be enabled on this "
                    "port\n",
                    vs->name, portID);
        return st;
      }
      port->macLearnStats.numMACsLearned = 0;
      port->macLearnPolicy.learning = 1;
      if (vs->numLearningPorts.fetch_add(1) == 0) {
        SetLearningFlagOnAll(ps, portID, true);
        vs->teamMACLearning.learning = 1;
      }
    }
  } else {
    if (want.flooding == 1) {
      VS_LOGST_AS("VSwitchPortMACLearningPolicySet", 2, HXK_NOT_SUPPORTED,
                  "Unknown Unicast Flooding can be enabled only if MAC Learning is enabled vswitch %s, port:0x%x \n",
                  vs->name, portID);
      return HXK_NOT_SUPPORTED;
    }
    if (port->macLearnPolicy.learning) VSwitchPortMACLearningDisable(ps, port, true);
  }
  if (want.flooding != port->macLearnPolicy.flooding) {
    if (want.flooding == 1) {
      LearnGuard g(vs);
      HXK_ReturnStatus st = VSwitch_ListAddEntryWithRA(&vs->floodList, port, nullptr, VS_ENTRY_FLOOD,
                                                       VS_MAC_ADDR_TYPE_STATIC, false, 0, 0, nullptr,
                                                       __builtin_return_address(0));
      if (st != HXK_OK) {
        VS_LOGST_AS("VSwitchPortFloodingEnable", 2, st,
                    "Failed to configure Unknown Unicast Flooding on vswitch: %s, port: 0x%x MAC Learning setting "
                    "will remain unchanged\n",
                    vs->name, portID);
        return st;
      }
      port->macLearnPolicy.flooding = 1;
    } else {
      VSwitchPortFloodingDisable(ps, port);
    }
  }
  if (want.macLimitPolicy > 1) {
    VS_LOGST_AS("VSwitchPortMACLearningLimitSet", 2, HXK_BAD_PARAM,
                "Invalid MAC Learning Limit Policy specified on vswitch: %s, port: 0x%x. Supported policies are ALLOW "
                "and DROP MAC Learning setting will remain unchanged\n",
                vs->name, portID);
    return HXK_BAD_PARAM;
  }
  VSwitchRemoveMACAddrsAndUpdateLimit(vs, port, &want);
  return HXK_OK;
}

HXK_ReturnStatus VSwitch_PortMACManagementPolicyClear(hxk_Portset* ps, uint32_t portID) {
  VSwitchPortData* port = VSPort(portID);
  if (port && (port->flags & VSP_MARROW)) {
    if (port->macLearnPolicy.learning) {
      if (port->macLearnPolicy.flooding) VSwitchPortFloodingDisable(ps, port);
      VSwitchPortMACLearningDisable(ps, port, false);
    }
    port->macLearnPolicy.macLimit = VSPORT_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT;
    port->macLearnPolicy.macLimitPolicy = VSPORT_MAC_LEARNING_LIMIT_POLICY_ALLOW;
  }
  return FC_InvalidateFlows(FC_INVAL_PORT_MAC_MANAGEMENT, portID);
}

HXK_ReturnStatus VSwitch_MACLearningPolicySet(hxk_Portset* ps, const VSPropMACLearning* value) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  uint32_t aging = uint32_t(value->agingTime[0]) | uint32_t(value->agingTime[1]) << 8 |
                   uint32_t(value->agingTime[2]) << 16;
  if (aging > VS_MAC_LEARNING_AGING_TIME_MAX) return HXK_BAD_PARAM;
  bool removed = false;
  {
    LearnGuard g(vs, true);
    vs->agingTime = aging;
    vs->macLimit = value->macLimit;
    if (value->macLimit >= vs->numMACsLearned) return HXK_OK;
    for (uint32_t i = 0; i < vs->macTable.count; ++i) {
      VSwitchLookupEntry* e = vs->macTable.buckets[i].head.load();
      while (e) {
        VSwitchLookupEntry* next = e->next.load();
        if (e->kind == VS_ENTRY_MAC && e->source.load() == VS_MAC_ADDR_TYPE_LEARNED) {
          VSwitchRemoveLearnedEntry(vs, e, false);
          removed = true;
        }
        e = next;
      }
    }
  }
  (void)removed;
  FC_InvalidateFlows(FC_INVAL_ALL, 0);
  return HXK_OK;
}

HXK_ReturnStatus VSwitch_LearnStaticSet(hxk_Portset* ps, bool on) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  LearnGuard g(vs, true);
  vs->learnStatic = on ? 1 : 0;
  return HXK_OK;
}

HXK_ReturnStatus VSwitch_LearnStaticClear(hxk_Portset* ps) { return VSwitch_LearnStaticSet(ps, false); }

extern "C" HXK_EXPORT HXK_ReturnStatus VSwitch_MACEntryAdd(const VSwitch_MACEntry* rec) {
  if (rec == nullptr || rec->portID == VS_PORT_ID_NONE) return HXK_FAILURE;
  VSwitchPortData* port = VSPort(rec->portID);
  if (port == nullptr) return HXK_FAILURE;
  VSwitch* vs = port->vswitch;
  if (!VSLearningOn(vs)) return HXK_NOT_SUPPORTED;
  LearnGuard g(vs, true);
  VSwitchPortData* owner = nullptr;
  uint32_t* count = nullptr;
  uint32_t limit = 0;
  switch (port->clientType) {
    case VS_PORT_CLIENT_VNIC:
      if (port->macLearnPolicy.learning != 1) return HXK_NOT_SUPPORTED;
      owner = port;
      count = VSPortLearnedCount(port);
      limit = port->macLearnPolicy.macLimit;
      break;
    case VS_PORT_CLIENT_UPLINK:
    case VS_PORT_CLIENT_LAG:
      count = &vs->teamNumMACsLearned;
      limit = vs->teamMACLearning.macLimit;
      break;
    default:
      return HXK_NOT_SUPPORTED;
  }
  VSwitchBucket* b = VSwitchBucketOf(&vs->macTable, rec->mac);
  for (VSwitchLookupEntry* e = b->head.load(); e; e = e->next.load()) {
    if (e->kind != VS_ENTRY_MAC || std::memcmp(e->mac, rec->mac, 6) != 0) continue;
    uint8_t src = e->source.load();
    if (src == VS_MAC_ADDR_TYPE_STATIC || (e->vlanID == rec->vlanID && e->vni == rec->vni)) return HXK_OK;
  }
  if (vs->numMACsLearned >= vs->macLimit || *count >= limit) return HXK_LIMIT_EXCEEDED;
  return VSwitchAddLearnedEntry(vs, owner, rec->mac, rec->vlanID, rec->vni, count, nullptr);
}
