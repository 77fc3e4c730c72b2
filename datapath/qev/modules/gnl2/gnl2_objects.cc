// The overlay's objects: instances (one per host switch), networks,
// ports, hxknic records and routing domains; their locks, references,
// creation, linking and release (networks, routing domains and hxknics
// after a grace period, ports and instances at once).
#include <cstring>
#include <new>

#include "gnl2_bfd.h"
#include "gnl2_int.h"
#include "gnl2_iptable.h"
#include "gnl2_sttfrag.h"

ozn_ListLink gnl2InstanceList = {&gnl2InstanceList, &gnl2InstanceList};
std::atomic<uint64_t> gnl2InstanceCount{0}, gnl2NetworkCount{0}, gnl2PortCount{0}, gnl2RoutingDomainCount{0},
    gnl2HxknicCount{0}, gnl2TrunkPortCount{0};
std::atomic<uint64_t> gnl2InstanceIDSeed{0};
bool gnl2UnloadPending = false;

ozn_RCUCallID gnl2FreeVTEPRcuCallID = OZN_RCU_CALL_NONE, gnl2FreeGlobalVTEPRcuCallID = OZN_RCU_CALL_NONE,
              gnl2FreeNetworkHashTableRcuCallID = OZN_RCU_CALL_NONE, gnl2FreeRoutingDomainRcuCallID = OZN_RCU_CALL_NONE,
              gnl2FreeHxknicRcuCallID = OZN_RCU_CALL_NONE, gnl2FreeSkipLearnMacsRcuCallID = OZN_RCU_CALL_NONE;

namespace {

constexpr uint32_t kVtepBuckets = 512, kNetworkBuckets = 1024, kVgBuckets = 1024, kBindingBuckets = 8192;
constexpr uint32_t kHxknicGroupBuckets = 512, kTrunkRefBuckets = 1024;

// What the instance's VTEP group table holds: the key and link offsets are
// all the table needs here.
void CountObject() { gnl2ObjectCount.fetch_add(1); }
void UncountObject() { gnl2ObjectCount.fetch_sub(1); }

ozn_HashTable* NewRcuTable(uint32_t buckets, uint32_t keyOffset, uint32_t linkOffset) {
  auto* t = static_cast<ozn_HashTable*>(GNL2_Alloc(OZN_HASH_RCU_TABLE_SIZE(buckets)));
  if (t == nullptr) return nullptr;
  hxk_SpinlockCreateProps props = GNL2_BucketLockProps();
  if (ozn_HashRcuInit(t, reinterpret_cast<uint64_t>(gnl2HeapID), buckets, 4, keyOffset, linkOffset,
                      OZN_HASH_KEY_BYTES, nullptr, nullptr, &props) != HXK_OK) {
    GNL2_Free(t);
    return nullptr;
  }
  return t;
}

void FreeRcuTable(ozn_HashTable** t) {
  if (*t == nullptr) return;
  ozn_HashRcuDestroyLocks(*t);
  GNL2_Free(*t);
  *t = nullptr;
}

ozn_HashTable* NewListTable(uint32_t buckets, uint32_t keyLen, uint32_t keyOffset, uint32_t linkOffset) {
  auto* t = static_cast<ozn_HashTable*>(GNL2_Alloc(OZN_HASH_LIST_TABLE_SIZE(buckets)));
  if (t)
    ozn_HashListInit(t, reinterpret_cast<uint64_t>(gnl2HeapID), buckets, keyLen, keyOffset, linkOffset,
                     OZN_HASH_KEY_BYTES, OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  return t;
}

void FreeListTable(ozn_HashTable** t) {
  GNL2_Free(*t);
  *t = nullptr;
}

void PostInitFailEvent(hxk_Portset* ps, const char* psName) {
  hxk_GNSEventEx ev{};
  hxk_Strlcpy(ev.name, "com.talvor.vxlan.instance.initfail", sizeof ev.name);
  HXK_ReturnStatus st = hxk_GNSEventExPost(ps, &ev);
  if (st != HXK_OK)
    GNL2_ALWAYS_ERR(st, "Failed to report event: %s on portset: %s", ev.name, psName);
}

// ---- deferred frees ----
void GNL2FreeNetworkHashTableRcuFunc(hxk_uint64* node) {
  GNL2_Network* n = GNL2_CONTAINER(node, GNL2_Network, rcuHead);
  GNL2_LOG(3, "[network:%d] Destroy GNl2 network", static_cast<int>(n->networkID));
  n->instance = nullptr;
  GNL2_SwDestroy(n);
  GNL2_DestroyLock(&n->lock);
  GNL2_DestroyLock(&n->stateLock);
  GNL2_Free(n);
  UncountObject();
}

void GNL2FreeRoutingDomainRcuFunc(hxk_uint64* node) {
  GNL2_RoutingDomain* rd = GNL2_CONTAINER(node, GNL2_RoutingDomain, rcuHead);
  GNL2_LOG(3, "Destroy GNl2 routing domain");
  GNL2_DestroyLock(&rd->lock);
  GNL2_Free(rd);
  UncountObject();
}

void GNL2FreeHxknicRcuFunc(hxk_uint64* node) {
  GNL2_Hxknic* h = GNL2_CONTAINER(node, GNL2_Hxknic, rcuHead);
  GNL2_LOG(3, "Destroy GNL2 hxknic");
  FreeListTable(&h->mcastGroups);
  GNL2_DestroyLock(&h->lock);
  GNL2_DestroyLock(&h->miscLock);
  GNL2_Free(h);
  UncountObject();
}

void GNL2FreeVTEPRcuFunc(hxk_uint64* node) {
  GNL2VTEP* v = GNL2_CONTAINER(node, GNL2VTEP, rcuLink);
  GNL2_BitVectorFree(gnl2HeapID, v->BFDIsUP);
  GNL2_Free(v);
}

void GNL2FreeGlobalVTEPRcuFunc(hxk_uint64* node) { GNL2_Free(GNL2_CONTAINER(node, GNL2GlobalVTEP, rcuLink)); }

void GNL2FreeSkipLearnMacsRcuFunc(hxk_uint64* node) {
  GNL2_Free(GNL2_CONTAINER(node, GNL2_SkipLearnMacs, rcuHead));
}

}  // namespace

// ---- sizes for the heap ----
uint32_t GNL2_InstanceAllocSize() {
  return static_cast<uint32_t>(sizeof(GNL2_Instance) + 2 * OZN_HASH_RCU_TABLE_SIZE(kVtepBuckets) +
                               OZN_HASH_RCU_TABLE_SIZE(kNetworkBuckets) + OZN_HASH_RCU_TABLE_SIZE(kVgBuckets) +
                               2 * OZN_HASH_LIST_TABLE_SIZE(kBindingBuckets) +
                               2 * hxk_SpinlockAllocSize(HXK_SPINLOCK_RW) +
                               (2 * kVtepBuckets + kNetworkBuckets + kVgBuckets) * hxk_SpinlockAllocSize(HXK_SPINLOCK) +
                               OZN_PktFragsHashAllocSize() + GNL2_BFDAllocSize());
}
uint32_t GNL2_NetworkAllocSize() {
  return static_cast<uint32_t>(sizeof(GNL2_Network) + GNL2_SwitchAllocSize() +
                               2 * hxk_SpinlockAllocSize(HXK_SPINLOCK_RW));
}
uint32_t GNL2_RoutingDomainAllocSize() {
  return static_cast<uint32_t>(sizeof(GNL2_RoutingDomain) + hxk_SpinlockAllocSize(HXK_SPINLOCK_RW));
}
uint32_t GNL2_PortAllocSize() {
  return static_cast<uint32_t>(sizeof(GNL2_Port) + hxk_SpinlockAllocSize(HXK_SPINLOCK_RW));
}
uint32_t GNL2_HxknicAllocSize() {
  return static_cast<uint32_t>(sizeof(GNL2_Hxknic) + OZN_HASH_LIST_TABLE_SIZE(kHxknicGroupBuckets) +
                               2 * hxk_SpinlockAllocSize(HXK_SPINLOCK_RW));
}
uint32_t GNL2_VTEPAllocSize() { return static_cast<uint32_t>(sizeof(GNL2VTEP)); }

HXK_ReturnStatus GNL2_RegisterDeferredCalls() {
  struct Row {
    ozn_RCUDeferredCB cb;
    ozn_RCUCallID* id;
  } rows[] = {{GNL2FreeVTEPRcuFunc, &gnl2FreeVTEPRcuCallID},
              {GNL2FreeGlobalVTEPRcuFunc, &gnl2FreeGlobalVTEPRcuCallID},
              {GNL2FreeNetworkHashTableRcuFunc, &gnl2FreeNetworkHashTableRcuCallID},
              {GNL2FreeRoutingDomainRcuFunc, &gnl2FreeRoutingDomainRcuCallID},
              {GNL2FreeHxknicRcuFunc, &gnl2FreeHxknicRcuCallID},
              {GNL2FreeSkipLearnMacsRcuFunc, &gnl2FreeSkipLearnMacsRcuCallID}};
  for (const Row& r : rows) {
    HXK_ReturnStatus st = OZN_RCUDeferredCallRegister(gnl2ModuleID, r.cb, r.id);
    if (st != HXK_OK) {
      *r.id = OZN_RCU_CALL_NONE;
      GNL2_UnregisterDeferredCalls();
      return st;
    }
  }
  return HXK_OK;
}

void GNL2_UnregisterDeferredCalls() {
  for (ozn_RCUCallID* id : {&gnl2FreeVTEPRcuCallID, &gnl2FreeGlobalVTEPRcuCallID, &gnl2FreeNetworkHashTableRcuCallID,
                            &gnl2FreeRoutingDomainRcuCallID, &gnl2FreeHxknicRcuCallID,
                            &gnl2FreeSkipLearnMacsRcuCallID}) {
    if (*id != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(*id);
    *id = OZN_RCU_CALL_NONE;
  }
}

// ---- references ----
void GNL2_RefPort(GNL2_Port* port) { port->refCount.fetch_add(1); }
void GNL2_UnrefPort(GNL2_Port* port) {
  if (port->refCount.fetch_sub(1) == 1) GNL2DestroyPortResource(port);
}
GNL2_Instance* GNL2_RefInstance(GNL2_Instance* instance) {
  instance->refCount.fetch_add(1);
  return instance;
}
void GNL2_UnrefInstance(GNL2_Instance* instance) {
  if (instance->refCount.fetch_sub(1) == 1) GNL2DestroyInstanceResource(instance);
}
GNL2_Network* GNL2_RefNetwork(GNL2_Network* network) {
  network->refCount.fetch_add(1);
  return network;
}
void GNL2_UnrefNetwork(GNL2_Network* network) {
  if (network->refCount.fetch_sub(1) == 1)
    OZN_RCUCallAfterGracePeriod(gnl2FreeNetworkHashTableRcuCallID, &network->rcuHead);
}
GNL2_Hxknic* GNL2_RefHxknic(GNL2_Hxknic* hxknic) {
  hxknic->refCount.fetch_add(1);
  return hxknic;
}
void GNL2_UnrefHxknic(GNL2_Hxknic* hxknic) {
  if (hxknic->refCount.fetch_sub(1) == 1) GNL2_FreeHxknic(hxknic);
}
void GNL2_FreeHxknic(GNL2_Hxknic* hxknic) {
  OZN_RCUCallAfterGracePeriod(gnl2FreeHxknicRcuCallID, &hxknic->rcuHead);
}
GNL2_RoutingDomain* GNL2_RefRoutingDomain(GNL2_RoutingDomain* rd) {
  rd->refCount.fetch_add(1);
  return rd;
}
void GNL2_UnrefRoutingDomain(GNL2_RoutingDomain* rd) {
  if (rd->refCount.fetch_sub(1) == 1) OZN_RCUCallAfterGracePeriod(gnl2FreeRoutingDomainRcuCallID, &rd->rcuHead);
}

// ---- instances ----
HXK_ReturnStatus GNL2_CreateInstance(hxk_Portset* ps, GNL2_Instance** out) {
  const char* psName = hxk_PortsetName(ps);
  HXK_ReturnStatus st = HXK_OK;
  GNL2_Instance* in = nullptr;
  if (gnl2UnloadPending) {
    st = HXK_DEATH_PENDING;
    goto failed;
  }
  if (gnl2InstanceCount.load() >= GNL2_MAX_INSTANCES) {
    GNL2_ALWAYS("GNL2 instances num already reaches the max number: %d", static_cast<int>(GNL2_MAX_INSTANCES));
    st = HXK_NO_RESOURCES;
    goto failed;
  }
  in = GNL2_New<GNL2_Instance>();
  if (in == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "Failed to allocate memory for GNL2 instance");
    st = HXK_NO_RESOURCES;
    goto failed;
  }
  CountObject();
  new (&in->refCount) std::atomic<uint64_t>(0);
  in->lock = in->ipCacheLock = OZN_INVALID_LOCK;
  in->vlanID = GNL2_VLAN_UNKNOWN;
  in->ndSuppression = 1;
  in->resPoolTag = GNL2_RESPOOL_NONE;
  ozn_ListInit(&in->networks);
  ozn_ListInit(&in->routingDomains);
  ozn_ListInit(&in->ports);
  ozn_ListInit(&in->trunks);
  hxk_Strlcpy(in->psName, psName, sizeof in->psName);
  hxk_PortsetLookupGNSID(ps, in->gnsID, sizeof in->gnsID);
  hxk_PortsetLookupGNSName(ps, in->gnsName, sizeof in->gnsName);
  if ((st = GNL2_CreateRWLock("gnl2_instance", GNL2_RANK_INSTANCE, &in->lock)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create RWLock for instance");
    st = HXK_NO_RESOURCES;
    goto destroy;
  }
  {
    struct TableRow {
      ozn_HashTable** slot;
      ozn_HashTable* made;
      const char* what;
    } rows[] = {
        {&in->ipv4Bindings, NewListTable(kBindingBuckets, 8, GNL2_IP_KEY_OFFSET, GNL2_IP_LINK_OFFSET),
         "Failed to create IP hash table for instance"},
        {&in->ipv6Bindings, NewListTable(kBindingBuckets, 20, GNL2_IP_KEY_OFFSET, GNL2_IP_LINK_OFFSET),
         "Failed to create IPv6 hash table for instance"},
        {&in->networkTable,
         NewRcuTable(kNetworkBuckets, offsetof(GNL2_Network, networkID), offsetof(GNL2_Network, htLink)),
         "Failed to create network hash table for instance"},
        {&in->vtepByIP, NewRcuTable(kVtepBuckets, offsetof(GNL2GlobalVTEP, ip), offsetof(GNL2GlobalVTEP, ipLink)),
         "Failed to create vtep hash table by IP for instance"},
        {&in->vtepByLabel,
         NewRcuTable(kVtepBuckets, offsetof(GNL2GlobalVTEP, label), offsetof(GNL2GlobalVTEP, labelLink)),
         "Failed to create vtep hash table by Label for instance"},
        {&in->vgTable, NewRcuTable(kVgBuckets, offsetof(GNL2VtepGroup, label), offsetof(GNL2VtepGroup, link)),
         "Failed to create VG hash table by Label for instance"},
    };
    // Every table is made, so each failure is logged and all are freed alike.
    for (TableRow& r : rows) {
      *r.slot = r.made;
      if (r.made == nullptr) {
        GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "%s", r.what);
        st = HXK_NO_RESOURCES;
      }
    }
    if (st != HXK_OK) goto destroy;
  }
  if ((st = GNL2_CreateRWLock("gnl2_ipcache", GNL2_RANK_IPCACHE, &in->ipCacheLock)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create RWLock for instance IP hash table");
    st = HXK_NO_RESOURCES;
    goto destroy;
  }
  if ((st = OZN_PktFragsHashInit(&in->sttFrags, gnl2HeapID, in)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create STT fragment table");
    goto destroy;
  }
  if ((st = GNL2_BFDAllocTable(&in->bfd)) != HXK_OK || (st = GNL2_BFDAllocOverflowTable(&in->bfd)) != HXK_OK) {
    st = HXK_NO_RESOURCES;
    goto destroy;
  }
  GNL2_LOG(3, "[switch:%s] Created overlay instance", in->psName);
  // The disconnect of any port: each instance tells its own by the name.
  if ((st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_DISCONNECT, GNL2PortDisconnectCB,
                                           const_cast<char*>(psName), &in->portEvent)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to subscribe port state message");
    in->portEvent = nullptr;
    goto destroy;
  }
  {
    ozn_TimerRecord rec{};
    rec.queue = 2;
    rec.callback = GNL2InstanceTimerCB;
    rec.arg = reinterpret_cast<hxk_uint64>(in);
    rec.timeoutUs = 1000000;
    rec.domain = OZN_LockGetDomainID();
    rec.rank = GNL2_RANK_TIMER;
    if ((st = ozn_TimerSchedulePeriodic(&rec, &in->timer)) != HXK_OK) {
      GNL2_ALWAYS_ERR(st, "Failed to add timer");
      in->timer = 0;
      hxk_NetEventPortEventUnsubscribe(in->portEvent);
      in->portEvent = nullptr;
      goto destroy;
    }
  }
  hxk_PortsetGetMTU(ps, &in->mtu);
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  in->instanceID = static_cast<uint32_t>(gnl2InstanceIDSeed.fetch_add(1));
  GNL2_ListPrepend(&gnl2InstanceList, &in->link);
  in->refCount.store(1);
  // The agent names the switch by its ID, and so is a body kept for it.
  if (GNL2_BFDCfgCacheEntry* cached = GNL2_BFDFindConfigCache(in->gnsID)) {
    if (HXK_ReturnStatus bst = GNL2_BFDConsumeConfigCache(in, cached); bst != HXK_OK)
      GNL2_ERR(bst, "[switch:%s] Failed to apply the kept BFD configuration", in->psName);
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  gnl2InstanceCount.fetch_add(1);
  in->refCount.fetch_add(1);  // the timer's, given up once the instance is destroyed
  GNL2_ALWAYS("VXLAN instance[%s] created", in->psName);
  GNL2_SetGnl2MarrowStatus(in, 2);
  GNL2_SetLCPSyncStatus(in, GNL2_CPIsOutOfSync() ? 2 : 1);
  GNL2_CPInitInstance(in);
  GNL2_EnableCDOMode(in);
  *out = in;
  return HXK_OK;

destroy:
  GNL2DestroyInstanceResource(in);
failed:
  GNL2_ALWAYS_ERR(st, "Failed to create VXLAN instance on GNS[%s]", psName);
  PostInitFailEvent(ps, psName);
  return st;
}

void GNL2DestroyInstanceResource(GNL2_Instance* in) {
  GNL2_LOG(3, "[switch:%s] Destroy GNL2 instance", in->psName);
  FreeRcuTable(&in->networkTable);
  FreeListTable(&in->ipv4Bindings);
  FreeListTable(&in->ipv6Bindings);
  FreeRcuTable(&in->vtepByLabel);
  FreeRcuTable(&in->vtepByIP);
  GNL2_VgCleanupByInstance(in);
  GNL2_MRoutingForgetInstance(in);
  FreeRcuTable(&in->vgTable);
  GNL2_DestroyLock(&in->lock);
  GNL2_DestroyLock(&in->ipCacheLock);
  OZN_PktFragsHashDestroy(in->sttFrags);
  in->sttFrags = nullptr;
  GNL2_BFDReleaseTable(&in->bfd);
  GNL2_BFDReleaseOverflowTable(&in->bfd);
  if (GNL2_SkipLearnMacs* s = in->skipLearn) {
    in->skipLearn = nullptr;
    OZN_RCUCallAfterGracePeriod(gnl2FreeSkipLearnMacsRcuCallID, &s->rcuHead);
  }
  GNL2_Free(in);
  UncountObject();
}

// ---- networks ----
HXK_ReturnStatus GNL2_CreateNetwork(GNL2_Instance* instance, uint32_t networkID, GNL2_Network** out) {
  if (gnl2NetworkCount.load() >= GNL2_MAX_NETWORKS) {
    GNL2_ALWAYS("ERROR: GNL2 networks already reached the max number: %d", static_cast<int>(GNL2_MAX_NETWORKS));
    return HXK_NO_RESOURCES;
  }
  auto* n = GNL2_New<GNL2_Network>();
  if (n == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "Failed to alloc memory for network[%d]", static_cast<int>(networkID));
    return HXK_NO_RESOURCES;
  }
  CountObject();
  new (&n->refCount) std::atomic<uint64_t>(0);
  n->lock = n->stateLock = OZN_INVALID_LOCK;
  n->networkID = networkID;
  n->encapType = GNL2_ENCAP_GENEVE;
  ozn_ListInit(&n->ports);
  GNL2_VTEPInfoInit(&n->vteps, GNL2_VTEPINFO_NETWORK);
  HXK_ReturnStatus st;
  if ((st = GNL2_CreateRWLock("gnl2_network", GNL2_RANK_NETWORK, &n->lock)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create RWLock for network");
    OZN_RCUCallAfterGracePeriod(gnl2FreeNetworkHashTableRcuCallID, &n->rcuHead);
    return HXK_NO_RESOURCES;
  }
  if ((st = GNL2_CreateRWLock("gnl2_network_state", GNL2_RANK_NETWORK_STATE, &n->stateLock)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create state RWLock for network");
    OZN_RCUCallAfterGracePeriod(gnl2FreeNetworkHashTableRcuCallID, &n->rcuHead);
    return HXK_NO_RESOURCES;
  }
  GNL2_LOG(3, "[network:%d switch:%s] Created GNL2 network", static_cast<int>(networkID), instance->psName);
  if ((st = GNL2_SwInit(n)) != HXK_OK) {
    OZN_RCUCallAfterGracePeriod(gnl2FreeNetworkHashTableRcuCallID, &n->rcuHead);
    return st;
  }
  GNL2_LOG(3, "[network:%d switch:%s] Attach network to instance", static_cast<int>(networkID), instance->psName);
  n->instance = instance;
  GNL2_ListPrepend(&instance->networks, &n->link);
  instance->networkCount++;
  ozn_HashRcuInsertTail(instance->networkTable, &n->htLink);
  n->refCount.store(1);
  gnl2NetworkCount.fetch_add(1);
  *out = n;
  GNL2_CPInitNetwork(n);
  return HXK_OK;
}

// ---- ports ----
// A trunk port's reference ports, by the VNI each refers to.
ozn_HashTable* GNL2_NewTrunkRefTable() {
  return NewListTable(kTrunkRefBuckets, sizeof(uint32_t), offsetof(GNL2_Port, refKey), offsetof(GNL2_Port, refTableLink));
}

GNL2_Port* GNL2CreatePortResource(uint32_t portID) {
  if (gnl2PortCount.load() >= GNL2_MAX_PORTS) {
    GNL2_ALWAYS("GNL2 ports already reached the max number: %d", static_cast<int>(GNL2_MAX_PORTS));
    return nullptr;
  }
  auto* p = GNL2_New<GNL2_Port>();
  if (p == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "Failed to allocate memory for GNL2 port[0x%0x]", portID);
    return nullptr;
  }
  CountObject();
  new (&p->refCount) std::atomic<uint64_t>(0);
  GNL2ResetPortAttributes(p);
  ozn_ListInit(&p->refList);
  p->portID = portID;
  p->lock = OZN_INVALID_LOCK;
  HXK_ReturnStatus st = GNL2_CreateRWLock("gnl2_port", GNL2_RANK_PORT, &p->lock);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create RWLock for port");
    GNL2_Free(p);
    UncountObject();
    return nullptr;
  }
  hxk_PortLookupGNSPortID(portID, p->zvPortID, sizeof p->zvPortID);
  GNL2_LOG(3, "[port:0x%0x] Created GNL2 port", portID);
  return p;
}

GNL2_Port* GNL2_GetInstancePortLocked(GNL2_Instance* instance, uint32_t portID) {
  for (ozn_ListLink* l = instance->ports.next; l != &instance->ports; l = l->next) {
    GNL2_Port* p = GNL2_PortOfInstanceLink(l);
    if (p->portID == portID) return p;
  }
  return nullptr;
}

// The instance's port list and count change only under the instance's
// write lock, taken here unless the caller says it holds it. (Whether the
// lock is taken at all says nothing of who holds it.)
HXK_ReturnStatus GNL2CreatePort(GNL2_Instance* instance, uint32_t portID, uint16_t bit, GNL2_Port** out, bool held) {
  if (!held) GNL2_InstanceLockExcl(instance);
  HXK_ReturnStatus st = HXK_OK;
  GNL2_Port* p = GNL2_GetInstancePortLocked(instance, portID);
  if (p != nullptr) {
    GNL2_LOG(5, "[port:0x%0x switch:%s] GNL2 port[0x%0x] already exists", portID, instance->psName, portID);
    p->propBits |= bit;
    st = HXK_EXISTS;
  } else if ((p = GNL2CreatePortResource(portID)) == nullptr) {
    st = HXK_NO_RESOURCES;
  } else {
    GNL2_ListPrepend(&instance->ports, &p->instanceLink);
    p->instance = instance;
    instance->portCount++;
    GNL2_RefPort(p);
    p->propBits |= bit;
  }
  if (!held) GNL2_InstanceUnlockExcl(instance);
  if (p != nullptr) *out = p;
  return st;
}

void GNL2ClosePort(GNL2_Port* port, uint16_t bit, bool held) {
  if (!(port->propBits & bit)) {
    GNL2_ERR(HXK_FAILURE, "[port:0x%0x] Property[%0x] not set", port->portID, bit);
    return;
  }
  GNL2_Instance* in = port->instance;
  if (in != nullptr && !held) GNL2_InstanceLockExcl(in);
  port->propBits &= static_cast<uint16_t>(~bit);
  bool last = port->propBits == 0 && in != nullptr;
  if (last) {
    GNL2_LOG(5, "[port:0x%0x] All properties cleared", port->portID);
    ozn_ListUnlink(&port->instanceLink);
    in->portCount--;
    port->instance = nullptr;
  }
  if (in != nullptr && !held) GNL2_InstanceUnlockExcl(in);
  if (last) GNL2_UnrefPort(port);
}

GNL2_Hxknic* GNL2CreateHxknicResource(uint32_t portID, const char* name, uint32_t label) {
  auto* h = GNL2_New<GNL2_Hxknic>();
  if (h == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "Failed to alloc memory for hxknic[%s]", name);
    return nullptr;
  }
  CountObject();
  new (&h->refCount) std::atomic<uint64_t>(0);
  h->lock = h->miscLock = OZN_INVALID_LOCK;
  h->portID = portID;
  h->endpointID = GNL2_ENDPOINT_NONE;
  h->vlanID = GNL2_VLAN_UNKNOWN;
  h->label = label & 0x7ffffu;
  ozn_ListInit(&h->ports);
  hxk_Strlcpy(h->name, name, sizeof h->name);
  hxk_PortLookupGNSPortID(portID, h->zvPortID, sizeof h->zvPortID);
  HXK_ReturnStatus st = HXK_OK;
  if ((h->mcastGroups = NewListTable(kHxknicGroupBuckets, 4, offsetof(GNL2_McastGroupEntry, group), 0)) == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "[hxknic:%s ID:%u] Failed to create mcastGroup hash table", name,
                    unsigned(h->endpointID));
  } else if ((st = GNL2_CreateRWLock("gnl2_hxknic", GNL2_RANK_HXKNIC, &h->lock)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "[hxknic:%s ID:%u] Failed to create hxknic RWLock", name, unsigned(h->endpointID));
  } else if ((st = GNL2_CreateRWLock("gnl2_hxknic_misc", GNL2_RANK_HXKNIC_MISC, &h->miscLock)) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "[hxknic:%s ID:%u] Failed to create hxknic-misc RWLock", name, unsigned(h->endpointID));
  } else {
    GNL2_LOG(3, "[hxknic:%s ID:%u] Created GNL2 hxknic", name, unsigned(h->endpointID));
    return h;
  }
  GNL2_FreeHxknic(h);
  return nullptr;
}

void GNL2AttachPortToNetwork(GNL2_Network* network, GNL2_Port* port) {
  GNL2_LOG(3, "[port:0x%0x network:%d] Attach port[0x%x] to network", port->portID,
           static_cast<int>(network->networkID), port->portID);
  GNL2_NetworkLockExcl(network);
  GNL2_PortLockExcl(port);
  GNL2_ListPrepend(&network->ports, &port->networkLink);
  network->portCount++;
  port->network = network;
  GNL2_PortUnlockExcl(port);
  GNL2_NetworkUnlockExcl(network);
  GNL2_RefPort(port);
  gnl2PortCount.fetch_add(1);
  if (!port->isTrunkRef) {
    GNL2UpdateNetworkTrunkRefsBUM(network, true);
    GNL2NotifyVMAttachDetachInstanceCB(network, true);
  }
}

void GNL2DetachPortFromNetwork(GNL2_Port* port) {
  GNL2_Network* network = port->network;
  if (network == nullptr) return;
  GNL2_LOG(3, "[port:0x%0x network:%d] Detach port from network", port->portID, static_cast<int>(network->networkID));
  GNL2_SwDestroyPort(port);  // nobody is left to answer its held ARP and ND requests
  GNL2_NetworkLockExcl(network);
  GNL2_PortLockExcl(port);
  ozn_ListUnlink(&port->networkLink);
  port->network = nullptr;
  GNL2_PortUnlockExcl(port);
  network->portCount--;
  GNL2_NetworkUnlockExcl(network);
  GNL2ResetPortAttributes(port);
  gnl2PortCount.fetch_sub(1);
  if (!port->isTrunkRef) {
    GNL2UpdateNetworkTrunkRefsBUM(network, false);
    GNL2NotifyVMAttachDetachInstanceCB(network, false);
  }
  GNL2_UnrefPort(port);
}

void GNL2ResetPortAttributes(GNL2_Port* port) {
  port->cpExcluded = 0;
  port->endpointID = GNL2_ENDPOINT_NONE;
  port->rxBUM = 1;
  port->isDrPort = 0;
  port->cpParticipates = port->cpVtepReported = 0;
  port->updateFreq = GNL2FrequencyCtl{};
  port->queryFreq = GNL2FrequencyCtl{};
  std::memset(port->mac, 0xff, 6);
  port->stats = GNL2_PortStats{};
}

void GNL2DestroyPortResource(GNL2_Port* port) {
  GNL2_LOG(3, "[port:0x%0x] Destroy GNL2 port", port->portID);
  GNL2_DestroyLock(&port->lock);
  GNL2_Free(port);
  UncountObject();
}

// ---- routing domains ----
namespace {

GNL2_RoutingDomain* GNL2CreateRoutingDomainResource(const uint8_t* uuid) {
  if (gnl2RoutingDomainCount.load() >= GNL2_MAX_ROUTING_DOMAINS) {
    GNL2_ALWAYS("GNL2 routing domains already reachedthe max number: %d", static_cast<int>(GNL2_MAX_ROUTING_DOMAINS));
    return nullptr;
  }
  auto* rd = GNL2_New<GNL2_RoutingDomain>();
  if (rd == nullptr) {
    GNL2_ALWAYS_ERR(HXK_NO_MEMORY, "Failed to alloc memory for routing domain " GNL2_UUIDFMT, GNL2_UUIDARG(uuid));
    return nullptr;
  }
  CountObject();
  new (&rd->refCount) std::atomic<uint64_t>(0);
  GNL2_VTEPInfoInit(&rd->vteps, GNL2_VTEPINFO_ROUTING_DOMAIN);
  std::memcpy(rd->uuid, uuid, 16);
  rd->lock = OZN_INVALID_LOCK;
  HXK_ReturnStatus st = GNL2_CreateRWLock("gnl2_routing_domain", GNL2_RANK_ROUTING_DOMAIN, &rd->lock);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to create RWLock for routing domain");
    OZN_RCUCallAfterGracePeriod(gnl2FreeRoutingDomainRcuCallID, &rd->rcuHead);
    return nullptr;
  }
  GNL2_LOG(3, "Created Routing Domain");
  return rd;
}

void GNL2AttachRoutingDomainToInstance(GNL2_Instance* instance, GNL2_RoutingDomain* rd, bool global) {
  GNL2_LOG(3, "Attach routing domain to instance, is global routing domain: %s", global ? "True" : "False");
  if (global) instance->globalRD = rd;
  else GNL2_ListPrepend(&instance->routingDomains, &rd->link);
  instance->rdCount++;
  rd->refCount.store(1);
  rd->instance = instance;
  gnl2RoutingDomainCount.fetch_add(1);
}

}  // namespace

HXK_ReturnStatus GNL2_CreateRoutingDomain(GNL2_Instance* instance, const uint8_t* uuid, GNL2_RoutingDomain** out,
                                          bool global) {
  GNL2_RoutingDomain* rd = GNL2CreateRoutingDomainResource(uuid);
  if (rd == nullptr) return HXK_NO_RESOURCES;
  GNL2AttachRoutingDomainToInstance(instance, rd, global);
  if (out) *out = rd;
  return HXK_OK;
}

void GNL2DetachRoutingDomainFromInstance(GNL2_RoutingDomain* rd, bool global) {
  GNL2_LOG(3, "Detach routing domain from instance is global routing domain: %s", global ? "True" : "False");
  GNL2_Instance* in = rd->instance;
  GNL2_RoutingDomainLockExcl(rd);
  if (in != nullptr) {
    if (global) in->globalRD = nullptr;
    else ozn_ListUnlink(&rd->link);
  }
  rd->instance = nullptr;
  GNL2_RoutingDomainUnlockExcl(rd);
  if (in != nullptr) in->rdCount--;
  gnl2RoutingDomainCount.fetch_sub(1);
  GNL2_UnrefRoutingDomain(rd);
}

HXK_ReturnStatus GNL2_AttachNetworkToRoutingDomain(GNL2_Instance*, GNL2_Network* network, GNL2_RoutingDomain* rd) {
  GNL2_LOG(3, "[network:%d] Attaching domainID " GNL2_UUIDFMT, static_cast<int>(network->networkID),
           GNL2_UUIDARG(rd->uuid));
  GNL2_NetworkLockExcl(network);
  network->routingDomain = rd;
  GNL2_NetworkUnlockExcl(network);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_DetachNetworkFromRoutingDomain(GNL2_Instance* instance, GNL2_Network* network) {
  GNL2_LOG(3, "[network:%d] Detaching routing domain", static_cast<int>(network->networkID));
  GNL2_NetworkLockExcl(network);
  GNL2DetachNetworkFromRoutingDomainLocked(instance, network);
  GNL2_NetworkUnlockExcl(network);
  return HXK_OK;
}

HXK_ReturnStatus GNL2DetachNetworkFromRoutingDomainLocked(GNL2_Instance*, GNL2_Network* network) {
  if (GNL2_RoutingDomain* rd = network->routingDomain) {
    GNL2_RoutingDomainLockExcl(rd);
    network->routingDomain = nullptr;
    GNL2_RoutingDomainUnlockExcl(rd);
  }
  return HXK_OK;
}

GNL2_Instance* GNL2_GetInstanceWithVTEPInfo(GNL2_VTEPInfo* info) {
  switch (info->objType) {
    case GNL2_VTEPINFO_NETWORK:
      return GNL2_CONTAINER(info, GNL2_Network, vteps)->instance;
    case GNL2_VTEPINFO_ROUTING_DOMAIN:
      return GNL2_CONTAINER(info, GNL2_RoutingDomain, vteps)->instance;
    case GNL2_VTEPINFO_MCAST:
      return info->instance;
    default:
      GNL2_ERR(HXK_FAILURE, "Failed to get gnl2Instance. Invalid objType in VTEPInfo");
      return nullptr;
  }
}

void GNL2_ReleaseMarrowStatus(void* record) { GNL2_Free(record); }
