// Bridge start-up and its objects: bridging instances in the module list,
// their networks (one VLAN or one VNI each) and the ports of a network,
// each reference counted and freed when the last reference goes.
#include "gnr_bridge.h"
#include "gnr_bridge_bfd.h"
#include "gnr_bridge_filter.h"
#include "gnr_bridge_ha.h"
#include "gnr_bridge_sync.h"
#include "hxk/event.h"
#include "gnr_hxklink.h"

GnrLock bridgeModuleLock = kNoLock;
ozn_ListLink bridgeInstanceList;
std::atomic<uint32_t> bridgeInstanceCount{0}, bridgeNetworkCount{0}, bridgePortCount{0};

namespace {

// Keeps a count under its limit: false, unchanged, when it is reached.
bool TakeOne(std::atomic<uint32_t>& count, uint32_t limit) {
  uint32_t n = count.load();
  do {
    if (n >= limit) return false;
  } while (!count.compare_exchange_weak(n, n + 1));
  return true;
}

void FreeInstance(BridgeInstance* inst) {
  BridgeFdbInfoDestroy(&inst->fdb);
  GnrDestroyRWLock(&inst->scope);
  GnrDestroyRWLock(&inst->lock);
  GNR_Free(inst);
}

void AgeingTimerFired(uint64_t arg, uint64_t, uint64_t);

GnrTimerEntry* NextAgeing(BridgeInstance* inst) {
  return GnrTimerCreate(AgeingTimerFired, kBridgeAgeingPeriodSec, reinterpret_cast<uint64_t>(inst), 0, 0);
}

// The instance is only compared until it is found listed (and referenced),
// since a destroyed one may be gone.
void AgeingTimerFired(uint64_t arg, uint64_t, uint64_t) {
  auto* want = reinterpret_cast<BridgeInstance*>(arg);
  BridgeInstance* inst = nullptr;
  GnrSpLock(bridgeModuleLock);
  for (ozn_ListLink* l = bridgeInstanceList.next; l != &bridgeInstanceList; l = l->next)
    if (BridgeInstanceOf(l) == want) inst = want;
  if (inst != nullptr) {
    inst->ageingTimer = nullptr;
    BridgeRefInstance(inst);
  }
  GnrSpUnlock(bridgeModuleLock);
  if (inst == nullptr) return;
  BridgeAgeingTimerCB(inst);
  // Armed again only while the instance is listed; the timer list ranks
  // below the module lock.
  GnrTimerEntry* next = NextAgeing(inst);
  GnrSpLock(bridgeModuleLock);
  if (inst->link.next != nullptr && inst->ageingTimer == nullptr) {
    inst->ageingTimer = next;
    next = nullptr;
  }
  GnrSpUnlock(bridgeModuleLock);
  if (next != nullptr) GnrTimerRemove(next);
  BridgeUnrefInstance(inst);
}

void Attach(BridgeInstance* inst) {
  GnrTimerEntry* t = NextAgeing(inst);
  GnrSpLock(bridgeModuleLock);
  inst->refCount.store(1);
  inst->ageingTimer = t;
  BridgeListPush(&bridgeInstanceList, &inst->link);
  GnrSpUnlock(bridgeModuleLock);
}

void Detach(BridgeInstance* inst) {
  GnrSpLock(bridgeModuleLock);
  ozn_ListUnlink(&inst->link);
  GnrTimerEntry* t = inst->ageingTimer;
  inst->ageingTimer = nullptr;
  GnrSpUnlock(bridgeModuleLock);
  if (t != nullptr) GnrTimerRemove(t);
  bridgeInstanceCount.fetch_sub(1);
  BridgeUnrefInstance(inst);
}

bool Matches(const BridgeInstance* inst, const void* key, uint32_t kind) {
  switch (kind) {
    case kBridgeBySwitchName: return strncmp(inst->switchName, static_cast<const char*>(key), kBridgeSwitchNameLen) == 0;
    case kBridgeBySwitchId: return strncmp(inst->switchId, static_cast<const char*>(key), kBridgeSwitchIdLen) == 0;
    case kBridgeByName: return strncmp(inst->name, static_cast<const char*>(key), kBridgeNameLen) == 0;
    case kBridgeById: return inst->bridgeId == *static_cast<const uint32_t*>(key);
    default: return false;
  }
}

HXK_ReturnStatus Unlist(BridgeInstance* inst);

void FreeNetwork(BridgeNetwork* net) {
  BridgeFdbInfoDestroy(&net->fdb);
  GnrDestroyRWLock(&net->lock);
  GNR_Free(net);
}

}  // namespace

// ---- start-up and unload ----
HXK_ReturnStatus BridgeInit() {
  HXK_ReturnStatus st = GnrCreateSPLock(kRankBridgeModule, "gnr", "bridge", &bridgeModuleLock);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "bridge - failed to create module lock : %s", St(st));
    return st;
  }
  ozn_ListInit(&bridgeInstanceList);
  bridgeInstanceCount = bridgeNetworkCount = bridgePortCount = 0;
  if ((st = BridgeLifTblInit()) != HXK_OK) {
    GnrDestroySPLock(&bridgeModuleLock);
    return st;
  }
  if ((st = BridgeHaInit()) != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to init bridge HA status: %s", St(st));
    BridgeLifTblDestroy();
    GnrDestroySPLock(&bridgeModuleLock);
    return st;
  }
  if ((st = BridgeSyncInit()) != HXK_OK) {
    GNR_LOGST(2, st, "CP:Failed to init Sync status: %s", St(st));
    BridgeHaUninit();
    BridgeLifTblDestroy();
    GnrDestroySPLock(&bridgeModuleLock);
    return st;
  }
  // Filters of ports connected already are made before this returns.
  if ((st = BridgeFilter_Register()) != HXK_OK) {
    BridgeSyncCleanup();
    BridgeHaUninit();
    BridgeLifTblDestroy();
    GnrDestroySPLock(&bridgeModuleLock);
    return st;
  }
  if ((st = BridgeUplinkEventRegister()) != HXK_OK) {
    BridgeFilter_Unregister();
    BridgeSyncCleanup();
    BridgeHaUninit();
    BridgeLifTblDestroy();
    GnrDestroySPLock(&bridgeModuleLock);
    return st;
  }
  GNR_LOG(1, "bridge initialization succeeded. Module ID : %d", static_cast<int>(gnrModuleID));
  return HXK_OK;
}

void BridgeCleanup() {
  if (bridgeModuleLock == kNoLock) return;
  GNR_LOG(1, "Starting bridge module cleanup");
  // No uplink puts elements on an instance that is going.
  BridgeUplinkEventUnregister();
  // First, so that each filter takes its port, network and switch instance
  // with it while they are whole.
  BridgeFilter_Unregister();
  BridgeSyncCleanup();
  BridgeHaUninit();
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  for (;;) {
    GnrSpLock(bridgeModuleLock);
    BridgeInstance* inst =
        ozn_ListEmpty(&bridgeInstanceList) ? nullptr : BridgeInstanceOf(bridgeInstanceList.next);
    if (inst != nullptr) BridgeRefInstance(inst);
    GnrSpUnlock(bridgeModuleLock);
    if (inst == nullptr) break;
    GnrWriteLock(inst->scope);
    BridgeLifCleanUpLocked(inst, true);
    GnrWriteUnlock(inst->scope);
    if (Unlist(inst) == HXK_OK) BridgeHaStopInstanceTimer(inst);
    BridgeUnrefInstance(inst);
  }
  BridgeLifTblDestroy();
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  GnrDestroySPLock(&bridgeModuleLock);
}

bool BridgingConfigured() { return bridgeInstanceCount.load(std::memory_order_relaxed) != 0; }
bool GnrBridgingConfigured() { return BridgingConfigured(); }

// ---- instances ----
namespace {

// An instance under the module's limit with its locks and table, not yet
// listed.
HXK_ReturnStatus MakeInstance(BridgeInstance** out) {
  if (!TakeOne(bridgeInstanceCount, kBridgeMaxInstances)) {
    GNR_LOG(2, "Bridge instances already reached the max number: %d", static_cast<int>(kBridgeMaxInstances));
    return HXK_NO_RESOURCES;
  }
  auto* inst = static_cast<BridgeInstance*>(GNR_Alloc(sizeof(BridgeInstance)));
  if (inst == nullptr) {
    bridgeInstanceCount.fetch_sub(1);
    return HXK_NO_RESOURCES;
  }
  inst->lock = inst->scope = kNoLock;
  ozn_ListInit(&inst->networks);
  ozn_ListInit(&inst->uplinks);
  HXK_ReturnStatus st = GnrCreateRWLock("gnr_bridge_instance_scope", kRankBridgeScope, &inst->scope);
  if (st == HXK_OK) st = GnrCreateRWLock("gnr_bridge_instance", kRankBridgeInstance, &inst->lock);
  if (st == HXK_OK) st = BridgeFdbInfoInit(&inst->fdb);
  if (st != HXK_OK) {
    FreeInstance(inst);
    bridgeInstanceCount.fetch_sub(1);
    return st;
  }
  *out = inst;
  return HXK_OK;
}

void Unmake(BridgeInstance* inst) {
  FreeInstance(inst);
  bridgeInstanceCount.fetch_sub(1);
}

void Give(BridgeInstance* inst, BridgeInstance** out) {
  Attach(inst);
  if (out != nullptr) {
    BridgeRefInstance(inst);
    *out = inst;
  }
}

}  // namespace

HXK_ReturnStatus BridgeCreateBridgingInstance(const char* name, uint32_t bridgeId, uint32_t routerInstId,
                                              BridgeInstance** out) {
  BridgeInstance* inst = nullptr;
  HXK_ReturnStatus st = MakeInstance(&inst);
  if (st != HXK_OK) {
    if (st != HXK_NO_RESOURCES) GNR_LOGST(2, st, "Failed to create bridge instance %s : %s", name, St(st));
    return st;
  }
  snprintf(inst->name, sizeof inst->name, "%s", name);
  inst->bridgeId = bridgeId;
  inst->routerInstId = routerInstId;
  inst->adminHaState = kHaDefault;
  inst->haState = kHaInit;
  Give(inst, out);
  return HXK_OK;
}

HXK_ReturnStatus BridgeCreateInstance(hxk_Portset* ps, BridgeInstance** out) {
  const char* psName = hxk_PortsetName(ps);
  BridgeInstance* inst = nullptr;
  HXK_ReturnStatus st = MakeInstance(&inst);
  if (st == HXK_OK) {
    snprintf(inst->switchName, sizeof inst->switchName, "%s", psName);
    inst->adminHaState = kHaNone;
    if ((st = BridgeIOChainAllUplinksInsert(ps, inst)) == HXK_OK) {
      BridgeInstance* held = nullptr;
      Give(inst, &held);
      // An uplink that joined after the walk began found no instance for
      // its event; listed now, the instance walks once more.
      BridgeIOChainAllUplinksInsert(ps, held);
      if (out != nullptr)
        *out = held;
      else
        BridgeUnrefInstance(held);
      return HXK_OK;
    }
    BridgeIOChainAllUplinksRemove(inst);
    Unmake(inst);
  }
  GNR_LOGST(2, st, "Failed to create bridge instance on GNS[%s] : %s", psName, St(st));
  static const char kInitFail[] = "com.talvor.bridge.instance.initfail";
  HXK_ReturnStatus post = hxk_NetEventPortsetEventPost(ps, kInitFail, nullptr);
  if (post != HXK_OK) GNR_LOGST(2, post, "Failed to report event: %s on portset: %s : %s", kInitFail, psName, St(post));
  return st;
}

namespace {

HXK_ReturnStatus Unlist(BridgeInstance* inst) {
  GnrReadLock(inst->lock);
  const bool busy = inst->networkCount != 0;
  GnrReadUnlock(inst->lock);
  if (busy) return HXK_BUSY;
  GnrSpLock(bridgeModuleLock);
  const bool listed = inst->link.next != nullptr;
  GnrSpUnlock(bridgeModuleLock);
  if (!listed) return HXK_NOT_FOUND;
  Detach(inst);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus BridgeDestroyInstance(BridgeInstance* inst) {
  GnrReadLock(inst->lock);
  const bool busy = inst->networkCount != 0;
  GnrReadUnlock(inst->lock);
  if (busy) return HXK_BUSY;
  BridgeIOChainAllUplinksRemove(inst);
  return Unlist(inst);
}

// Unlisted first, so that no HA assessment arms the timer again.
HXK_ReturnStatus BridgeDestroyBridgingInstance(BridgeInstance* inst) {
  HXK_ReturnStatus st = Unlist(inst);
  if (st == HXK_OK) BridgeHaForgetInstance(inst);
  return st;
}

BridgeInstance* BridgeGetInstanceByName(const void* key, uint32_t kind) {
  if (!BridgingConfigured()) return nullptr;
  BridgeInstance* hit = nullptr;
  GnrSpLock(bridgeModuleLock);
  for (ozn_ListLink* l = bridgeInstanceList.next; l != &bridgeInstanceList && hit == nullptr; l = l->next)
    if (Matches(BridgeInstanceOf(l), key, kind)) hit = BridgeInstanceOf(l);
  if (hit != nullptr) BridgeRefInstance(hit);
  GnrSpUnlock(bridgeModuleLock);
  return hit;
}

void BridgeRefInstance(BridgeInstance* inst) { inst->refCount.fetch_add(1); }
void BridgeUnrefInstance(BridgeInstance* inst) {
  if (inst->refCount.fetch_sub(1) == 1) FreeInstance(inst);
}

void BridgeInstanceForEach(BridgeInstanceCB cb, void* arg) {
  if (!BridgingConfigured()) return;
  GnrSpLock(bridgeModuleLock);
  for (ozn_ListLink* l = bridgeInstanceList.next; l != &bridgeInstanceList; l = l->next)
    if (!cb(BridgeInstanceOf(l), arg)) break;
  GnrSpUnlock(bridgeModuleLock);
}

void BridgeSetInstanceStateLocked(BridgeInstance* inst, uint8_t enabled) {
  GnrWriteLock(inst->scope);
  GNR_LOG(1, "Bridge: %s is %s", inst->name, enabled ? "enabled" : "disabled");
  inst->enabled = enabled;
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks; l = l->next) {
    GnrLif* lif = BridgeNetworkOf(l)->lif;
    if (lif == nullptr) continue;
    if (enabled)
      BridgeEnableLif(lif);
    else
      BridgeDisableLif(lif);
  }
  GnrReadUnlock(inst->lock);
  GnrWriteUnlock(inst->scope);
}

void BridgeSetInstanceState(BridgeInstance* inst, uint8_t enabled) {
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  BridgeSetInstanceStateLocked(inst, enabled);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
}

// ---- networks ----
HXK_ReturnStatus BridgeCreateNetwork(BridgeInstance* inst, uint16_t vlan, uint32_t vni, uint32_t origin,
                                     BridgeNetwork** out) {
  if (!TakeOne(bridgeNetworkCount, kBridgeMaxNetworks)) {
    GNR_LOG(2, "Bridge networks already reached the max number: %d", static_cast<int>(kBridgeMaxNetworks));
    return HXK_NO_RESOURCES;
  }
  auto* net = static_cast<BridgeNetwork*>(GNR_Alloc(sizeof(BridgeNetwork)));
  HXK_ReturnStatus st = net == nullptr ? HXK_ReturnStatus{HXK_NO_RESOURCES} : HXK_ReturnStatus{HXK_OK};
  if (net != nullptr) {
    net->lock = kNoLock;
    ozn_ListInit(&net->ports);
    if ((st = GnrCreateRWLock("gnr_bridge_network", kRankBridgeNetwork, &net->lock)) != HXK_OK) st = HXK_NO_RESOURCES;
    if (st == HXK_OK) st = BridgeFdbInfoInit(&net->fdb);
    if (st != HXK_OK) FreeNetwork(net);
  }
  if (st != HXK_OK) {
    bridgeNetworkCount.fetch_sub(1);
    return st;
  }
  net->origin = origin;
  net->vlan = vlan;
  net->vni = vni;
  net->holdEnabled = 1;
  net->holdTime = BridgeCyclesPerSec();
  net->refCount.store(1);
  net->inst = inst;
  GnrWriteLock(inst->lock);
  BridgeListPush(&inst->networks, &net->link);
  inst->networkCount++;
  GnrWriteUnlock(inst->lock);
  *out = net;
  return HXK_OK;
}

BridgeNetwork* BridgeGetNetworkInt(BridgeInstance* inst, uint16_t vlan, uint32_t vni) {
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks; l = l->next) {
    BridgeNetwork* net = BridgeNetworkOf(l);
    if (net->vlan == vlan && net->vni == vni) return net;
  }
  return nullptr;
}

BridgeNetwork* BridgeGetNetwork(BridgeInstance* inst, uint16_t vlan, uint32_t vni) {
  GnrReadLock(inst->lock);
  BridgeNetwork* net = BridgeGetNetworkInt(inst, vlan, vni);
  if (net != nullptr) BridgeRefNetwork(net);
  GnrReadUnlock(inst->lock);
  return net;
}

void BridgeRefNetwork(BridgeNetwork* net) { net->refCount.fetch_add(1); }
void BridgeUnrefNetwork(BridgeNetwork* net) {
  if (net->refCount.fetch_sub(1) == 1) FreeNetwork(net);
}

void BridgeDestroyNetworkLocked(BridgeNetwork* net) {
  GnrWriteLock(net->lock);
  ozn_ListUnlink(&net->link);
  GnrWriteUnlock(net->lock);
  net->inst->networkCount--;
  bridgeNetworkCount.fetch_sub(1);
  BridgeUnrefNetwork(net);
}

void BridgeDestroyNetwork(BridgeNetwork* net) {
  BridgeInstance* inst = net->inst;
  GnrWriteLock(inst->lock);
  BridgeDestroyNetworkLocked(net);
  GnrWriteUnlock(inst->lock);
}

void BridgeNetworkForEach(BridgeInstance* inst, BridgeNetworkCB cb, void* arg) {
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks; l = l->next)
    if (!cb(BridgeNetworkOf(l), arg)) break;
  GnrReadUnlock(inst->lock);
}

// ---- ports ----
namespace {

BridgePort* CreatePortResource(uint32_t portId) {
  if (!TakeOne(bridgePortCount, kBridgeMaxPorts)) {
    GNR_LOG(2, "Bridge ports already reached the max number: %d", static_cast<int>(kBridgeMaxPorts));
    return nullptr;
  }
  auto* port = static_cast<BridgePort*>(GNR_Alloc(sizeof(BridgePort)));
  if (port != nullptr && GnrCreateRWLock("gnr_bridge_port", kRankBridgePort, &port->lock) != HXK_OK) {
    GNR_Free(port);
    port = nullptr;
  }
  if (port == nullptr) {
    bridgePortCount.fetch_sub(1);
    return nullptr;
  }
  port->portId = portId;
  port->vlan = 4095;
  return port;
}

void FreePort(BridgePort* port) {
  GnrDestroyRWLock(&port->lock);
  GNR_Free(port);
}

}  // namespace

HXK_ReturnStatus BridgeCreateBridgingPort(BridgeInstance* inst, uint32_t portId, uint16_t vlan, uint32_t vni,
                                          uint32_t origin, BridgePort** out) {
  if (inst == nullptr) {
    GNR_LOG(2, "bridge instance does not exists");
    return HXK_FAILURE;
  }
  BridgeNetwork* net = BridgeGetNetwork(inst, vlan, vni);
  bool made = false;
  if (net == nullptr) {
    HXK_ReturnStatus st = BridgeCreateNetwork(inst, vlan, vni, origin, &net);
    if (st != HXK_OK) return st;
    BridgeRefNetwork(net);
    made = true;
  }
  BridgePort* port = CreatePortResource(portId);
  if (port == nullptr) {
    if (made) BridgeDestroyNetwork(net);
    BridgeUnrefNetwork(net);
    return HXK_NO_RESOURCES;
  }
  port->network = net;
  port->refCount.store(1);
  GnrWriteLock(net->lock);
  ozn_ListAppend(&net->ports, &port->link);
  net->portCount++;
  GnrWriteUnlock(net->lock);
  BridgeUnrefNetwork(net);
  if (out != nullptr) *out = port;
  return HXK_OK;
}

void BridgeDestroyBridgingPort(BridgePort* port) {
  BridgeNetwork* net = port->network;
  GnrWriteLock(net->lock);
  GnrWriteLock(port->lock);
  ozn_ListUnlink(&port->link);
  net->portCount--;
  GnrWriteUnlock(port->lock);
  GnrWriteUnlock(net->lock);
  bridgePortCount.fetch_sub(1);
  BridgeUnrefPort(port);
}

void BridgeUnrefPort(BridgePort* port) {
  if (port->refCount.fetch_sub(1) == 1) FreePort(port);
}

BridgePort* BridgeGetPortFromNetworkByPortID(BridgeNetwork* net, uint32_t portId) {
  BridgePort* hit = nullptr;
  GnrReadLock(net->lock);
  for (ozn_ListLink* l = net->ports.next; l != &net->ports && hit == nullptr; l = l->next)
    if (BridgePortOf(l)->portId == portId) hit = BridgePortOf(l);
  if (hit != nullptr) hit->refCount.fetch_add(1);
  GnrReadUnlock(net->lock);
  return hit;
}

BridgePort* BridgeGetNetworkBridgingPort(BridgeNetwork* net) {
  GnrReadLock(net->lock);
  BridgePort* port = ozn_ListEmpty(&net->ports) ? nullptr : BridgePortOf(net->ports.next);
  if (port != nullptr) port->refCount.fetch_add(1);
  GnrReadUnlock(net->lock);
  return port;
}

void BridgePortForEach(BridgeNetwork* net, BridgePortCB cb, void* arg) {
  GnrReadLock(net->lock);
  for (ozn_ListLink* l = net->ports.next; l != &net->ports; l = l->next)
    if (!cb(BridgePortOf(l), arg)) break;
  GnrReadUnlock(net->lock);
}

// ---- the router instance's bridges ----
namespace {

// The router instance's bridges, each referenced, so that reports are
// built and posted without the module's spin lock held.
struct RouterBridges {
  BridgeInstance** inst = nullptr;
  uint32_t count = 0;
  explicit RouterBridges(uint32_t routerInstId) {
    if (!BridgingConfigured()) return;
    inst = static_cast<BridgeInstance**>(GNR_Alloc(sizeof(BridgeInstance*) * kBridgeMaxInstances));
    if (inst == nullptr) {
      GNR_LOG(2, "Bridge: no memory to report the bridges of [I:0x%x]", routerInstId);
      return;
    }
    GnrSpLock(bridgeModuleLock);
    for (ozn_ListLink* l = bridgeInstanceList.next; l != &bridgeInstanceList && count < kBridgeMaxInstances;
         l = l->next) {
      BridgeInstance* b = BridgeInstanceOf(l);
      if (b->routerInstId != routerInstId) continue;
      BridgeRefInstance(b);
      inst[count++] = b;
    }
    GnrSpUnlock(bridgeModuleLock);
  }
  ~RouterBridges() {
    for (uint32_t i = 0; i < count; ++i) BridgeUnrefInstance(inst[i]);
    GNR_Free(inst);
  }
  RouterBridges(const RouterBridges&) = delete;
  RouterBridges& operator=(const RouterBridges&) = delete;
};

constexpr uint8_t kBridgeJoin = 0, kBridgeLeave = 1;

}  // namespace

void BridgeProcessStateChange(uint32_t routerInstId, uint8_t changed, uint8_t up) {
  if (!changed) return;
  RouterBridges bridges(routerInstId);
  for (uint32_t i = 0; i < bridges.count; ++i) {
    const uint32_t bridgeId = bridges.inst[i]->bridgeId;
    const HXK_ReturnStatus st = GnrCpGnrBridgeReport(routerInstId, bridgeId, up ? kBridgeJoin : kBridgeLeave);
    if (up && st == HXK_OK) GnrCpBridgeFdbQuery(routerInstId, bridgeId);
  }
}

void BridgeUploadFdbTable(uint32_t routerInstId) {
  RouterBridges bridges(routerInstId);
  for (uint32_t i = 0; i < bridges.count; ++i) {
    BridgeInstance* b = bridges.inst[i];
    GnrReadLock(b->lock);
    for (ozn_ListLink* l = b->networks.next; l != &b->networks; l = l->next)
      GnrCpGnrBridgeNetworkFdbUpdate(routerInstId, b->bridgeId, BridgeNetworkOf(l));
    GnrReadUnlock(b->lock);
  }
}
