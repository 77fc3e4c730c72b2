// Container entries: the port property "com.talvor.net.container" of VM
// ports (the marker, VLAN 4095) and of container ports (VLAN and MAC), the
// packet hooks it attaches, and the hash by (VM port, VLAN) that the input
// hook reads without a lock. Entries are freed after a grace period.
#include <cstdio>

#include "kcp_cont.h"
#include "ozn_heap.h"

namespace ozn::kcp {
namespace {

constexpr hxk_uint32 kContainerSlot = 3;
constexpr hxk_uint32 kBuckets = 256;
const char* const kContainerProp = "com.talvor.net.container";

ozn_HashTable* kcpContainerHash = nullptr;
ozn_RCUCallID kcpContainerEntryFreeRcuCallID = OZN_RCU_CALL_NONE;
hxk_TcpipInstance corvaneNS = nullptr;

void KCPContainerEntryFreeRcuFunc(hxk_uint64* head) {
  auto* e = reinterpret_cast<KCPContainerEntry*>(reinterpret_cast<char*>(head) - offsetof(KCPContainerEntry, rcuHead));
  KCP_Free(e);
}

ozn_RCUCallID kcpBlockFreeRcuCallID = OZN_RCU_CALL_NONE;

void KCPBlockFreeRcuFunc(hxk_uint64* block) { KCP_Free(block); }

void DeferFree(KCPContainerEntry* e) {
  if (kcpContainerEntryFreeRcuCallID == OZN_RCU_CALL_NONE) {
    KCP_Free(e);
    return;
  }
  OZN_RCUCallAfterGracePeriod(kcpContainerEntryFreeRcuCallID, &e->rcuHead);
}

HXK_ReturnStatus KCPContainerDataSet(hxk_uint32 port, KCPContainerEntry* e) {
  ozn_PortVoltaliteDataUnset(port, kContainerSlot);
  if (e == nullptr) return HXK_OK;
  return ozn_PortVoltaliteDataSet(port, kContainerSlot, reinterpret_cast<hxk_uint64>(e), nullptr);
}

KCPContainerEntry* SlotEntry(hxk_uint32 port) {
  hxk_uint64 v = 0;
  if (ozn_PortVoltaliteDataGet(port, kContainerSlot, &v) != HXK_OK) return nullptr;
  return reinterpret_cast<KCPContainerEntry*>(v);
}

void HashInsert(KCPContainerEntry* e) { ozn_HashRcuInsertTail(kcpContainerHash, &e->hashLink); }

void HashRemove(KCPContainerEntry* e) {
  hxk_RCUCookie c = 0;
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &c);
  ozn_HashRcuRemove(kcpContainerHash, &e->hashLink);
  hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), c);
}

void KCPContainerPropClearInner(hxk_uint32 port) {
  KCPContainerEntry* e = SlotEntry(port);
  if (e == nullptr) {
    KCP_LOG(3, "Clearing port prop 0x%0x: None", port);
    return;
  }
  ozn_PortVoltaliteDataUnset(port, kContainerSlot);
  HashRemove(e);
  if (e->ioChainElement) hxk_IOChainRemove(e->ioChainElement);
  e->ioChainElement = nullptr;
  DeferFree(e);
}

HXK_ReturnStatus KCPContainerAddPortEntry(hxk_uint32 port, hxk_uint16 vlanField) {
  hxk_uint32 vmPort = port, containerPort = 0;
  if (vlanField < 0xFFF0) {
    HXK_ReturnStatus st = hxk_PortGetAssociatedPort(port, &vmPort);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to find assoc port:0x%0x : %s", port, hxk_StatusToString(st));
      return st;
    }
    containerPort = port;
  }
  KCP_LOG(3, "Adding entry 0x%0x 0x%0x %d", vmPort, containerPort, vlanField >> 4);
  auto* e = static_cast<KCPContainerEntry*>(KCP_Alloc(sizeof(KCPContainerEntry)));
  if (e == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "HeapAlloc failed : %s", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  e->vmPortId = vmPort;
  e->vlanId = vlanField >> 4;
  e->containerPortId = containerPort;
  hxk_uint32 owner = containerPort ? containerPort : vmPort;
  HXK_ReturnStatus st = KCPContainerDataSet(owner, e);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to set port data 0x%x : %s", containerPort, hxk_StatusToString(st));
    ozn_PortVoltaliteDataUnset(owner, kContainerSlot);
    DeferFree(e);
    return st;
  }
  char rank[64];
  std::snprintf(rank, sizeof rank, "%s.%u", containerPort ? "KCP_OUTPUT" : "KCP_INPUT", OZN_BUILD_NUMBER);
  hxk_IOChainInsertProps p{};
  p.moduleID = kcpModuleID;
  p.portID = owner;
  p.name = "cif";
  p.chain = containerPort ? HXK_IOCHAIN_OUTPUT : HXK_IOCHAIN_INPUT;
  p.flags = containerPort ? 1 : 9;
  p.rank = rank;
  p.fn = containerPort ? KCPContainer_Output : KCPContainer_Input;
  p.priv = e;
  if ((st = hxk_IOChainInsert(&p, &e->ioChainElement)) != HXK_OK) {
    KCP_ERR(st, "Failed to insert iochain for portId 0x%x : %s", owner, hxk_StatusToString(st));
    e->ioChainElement = nullptr;
    ozn_PortVoltaliteDataUnset(owner, kContainerSlot);
    DeferFree(e);
    return st;
  }
  HashInsert(e);
  return HXK_OK;
}

HXK_ReturnStatus KCPUpdateContainerEntry(KCPContainerEntry* e, hxk_uint16 vlan) {
  if (vlan == e->vlanId) return HXK_OK;
  HashRemove(e);
  e->vlanId = vlan;
  HXK_ReturnStatus st = KCPContainerDataSet(e->containerPortId, e);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to set port data %u during update : %s", e->containerPortId, hxk_StatusToString(st));
    KCP_ERR(st, "Failed to update vlanID %d for container port:%u during update : %s", vlan, e->containerPortId,
            hxk_StatusToString(st));
    return st;
  }
  HashInsert(e);
  return HXK_OK;
}

HXK_ReturnStatus KCPContainerPropSet(hxk_Portset*, hxk_PortID port, const char*, const void* value, uint32_t len) {
  if (value == nullptr || len != sizeof(KCPContainerPropValue)) return HXK_BAD_PARAM;
  KCPContainerPropValue v;
  std::memcpy(&v, value, sizeof v);
  if (v.vlanField & 0xF) return HXK_BAD_PARAM;
  KCPContainerEntry* e = SlotEntry(port);
  if (e != nullptr && v.vlanField < 0xFFF0 && e->containerPortId != 0) return KCPUpdateContainerEntry(e, v.vlanField >> 4);
  KCPContainerPropClearInner(port);
  return KCPContainerAddPortEntry(port, v.vlanField);
}

void KCPContainerPropClear(hxk_Portset*, hxk_PortID port, const char*) { KCPContainerPropClearInner(port); }

const hxk_GNSPortPropOps kcpContainerPropOps = {KCPContainerPropSet, nullptr, nullptr, KCPContainerPropClear};

struct Doomed {
  KCPContainerEntry* e;
  Doomed* next;
};

int CollectCB(ozn_HashTable* t, ozn_HashRcuLink* l, void* data) {
  auto* e = static_cast<KCPContainerEntry*>(ozn_HashObjectOf(t, l));
  ozn_HashRcuRemove(t, l);
  auto** list = static_cast<Doomed**>(data);
  auto* d = static_cast<Doomed*>(KCP_Alloc(sizeof(Doomed)));
  if (d == nullptr) {
    // Without a note the entry still goes, its hook left to its port.
    DeferFree(e);
    return 1;
  }
  d->e = e;
  d->next = *list;
  *list = d;
  return 1;
}

void KCPContainerHashDeleteAll() {
  Doomed* doomed = nullptr;
  hxk_RCUCookie c = 0;
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &c);
  ozn_HashRcuIterate(kcpContainerHash, CollectCB, &doomed);
  hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), c);
  for (Doomed* d = doomed; d;) {
    KCPContainerEntry* e = d->e;
    if (e->ioChainElement) {
      KCP_LOG(3, "Cleaning up container chain for port: 0x%x", e->containerPortId ? e->containerPortId : e->vmPortId);
      hxk_Portset* ps = nullptr;
      bool held = hxk_PortsetAcquireByPortID(e->vmPortId, 1, &ps) == HXK_OK;
      hxk_IOChainRemove(e->ioChainElement);
      if (held) hxk_PortsetRelease(ps);
    }
    // The port keeps no pointer to an entry of an unloaded module.
    hxk_uint32 owner = e->containerPortId ? e->containerPortId : e->vmPortId;
    if (SlotEntry(owner) == e) ozn_PortVoltaliteDataUnset(owner, kContainerSlot);
    DeferFree(e);
    Doomed* next = d->next;
    KCP_Free(d);
    d = next;
  }
  ozn_HashRcuDestroyLocks(kcpContainerHash);
  KCP_Free(kcpContainerHash);
  kcpContainerHash = nullptr;
}

HXK_ReturnStatus KCPContainerHashInit() {
  kcpContainerHash = static_cast<ozn_HashTable*>(KCP_Alloc(OZN_HASH_RCU_TABLE_SIZE(kBuckets)));
  if (kcpContainerHash == nullptr) {
    KCP_ERR(HXK_NO_MEMORY, "Unable to allocate Hashtable : %s", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  const hxk_SpinlockCreateProps lp = ozn_HeapLockProps({kcpModuleID, kcpHeapID, OZN_LockGetDomainID()},
                                                       "ozn_HashBucketRcuLock", HXK_SPINLOCK, 0x7fff);
  HXK_ReturnStatus st =
      ozn_HashRcuInit(kcpContainerHash, reinterpret_cast<hxk_uint64>(kcpHeapID), kBuckets, 6, 0,
                      offsetof(KCPContainerEntry, hashLink), OZN_HASH_KEY_BYTES, nullptr, nullptr, &lp);
  if (st != HXK_OK) {
    KCP_Free(kcpContainerHash);
    kcpContainerHash = nullptr;
    KCP_ERR(st, "Unable to allocate Hashtable : %s", hxk_StatusToString(st));
  }
  return st;
}

}  // namespace

hxk_uint32 KCP_ContainerHashTableAllocSize() { return OZN_HASH_RCU_TABLE_SIZE(kBuckets); }

void KCP_DeferBlockFree(hxk_uint64* block) {
  if (kcpBlockFreeRcuCallID == OZN_RCU_CALL_NONE) {
    KCP_Free(block);
    return;
  }
  OZN_RCUCallAfterGracePeriod(kcpBlockFreeRcuCallID, block);
}

hxk_TcpipInstance KCP_CorvaneNS() { return corvaneNS; }
void KCP_SetCorvaneNS(hxk_TcpipInstance ns) { corvaneNS = ns; }

KCPContainerEntry* KCP_ContainerHashFindEntry(hxk_uint32 vmPort, hxk_uint16 vlan) {
  if (kcpContainerHash == nullptr) return nullptr;
  hxk_uint8 key[6];
  std::memcpy(key, &vmPort, 4);
  std::memcpy(key + 4, &vlan, 2);
  hxk_RCUCookie c = 0;
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &c);
  ozn_HashRcuLink* l = ozn_HashFindRcu(kcpContainerHash, key);
  KCPContainerEntry* e = l ? static_cast<KCPContainerEntry*>(ozn_HashObjectOf(kcpContainerHash, l)) : nullptr;
  hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), c);
  return e;
}

bool KCP_ContainerHashFindPortLocked(hxk_uint32 vmPort, hxk_uint16 vlan, hxk_uint32* containerPort) {
  if (kcpContainerHash == nullptr) return false;
  hxk_uint8 key[6];
  std::memcpy(key, &vmPort, 4);
  std::memcpy(key + 4, &vlan, 2);
  ozn_HashRcuLink* l = ozn_HashFindRcu(kcpContainerHash, key);
  if (l == nullptr) return false;
  *containerPort = static_cast<KCPContainerEntry*>(ozn_HashObjectOf(kcpContainerHash, l))->containerPortId;
  return true;
}

HXK_ReturnStatus KCP_ContainerPropActivate(hxk_Portset* ps, KCPPortsetData* data) {
  HXK_ReturnStatus st = hxk_GNSClientPortRegister(&data->containerProp, hxk_PortsetName(ps), kContainerProp,
                                                  &kcpContainerPropOps);
  if (st != HXK_OK) {
    data->containerProp = nullptr;
    KCP_ERR(st, "Failed to register property: %s for %s : %s", kContainerProp, hxk_PortsetName(ps),
            hxk_StatusToString(st));
  }
  return st;
}

void KCP_ContainerPropDeactivate(hxk_Portset* ps, KCPPortsetData* data) {
  if (data == nullptr || data->containerProp == nullptr) return;
  HXK_ReturnStatus st = hxk_GNSClientPortUnregister(data->containerProp);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to unregister property: %s for %s : %s", kContainerProp, hxk_PortsetName(ps),
            hxk_StatusToString(st));
    return;
  }
  data->containerProp = nullptr;
}

HXK_ReturnStatus KCP_GetContainerMAC(hxk_uint32 port, hxk_uint8 mac[6]) {
  const void* v = nullptr;
  hxk_uint32 len = 0;
  HXK_ReturnStatus st = hxk_GNSPortDataGet(port, kContainerProp, &v, &len);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to read container port %u property data. : %s", port, hxk_StatusToString(st));
    return st;
  }
  if (v == nullptr || len < sizeof(KCPContainerPropValue)) {
    KCP_ERR(HXK_FAILURE, "Container port %u property data is NULL : %s", port, hxk_StatusToString(HXK_FAILURE));
    return HXK_FAILURE;
  }
  std::memcpy(mac, static_cast<const hxk_uint8*>(v) + 2, 6);
  return HXK_OK;
}

HXK_ReturnStatus KCP_CheckContainerProp(hxk_uint32 vmPort, hxk_uint32 containerPort) {
  const void* v = nullptr;
  hxk_uint32 len = 0;
  HXK_ReturnStatus st = hxk_GNSPortDataGet(vmPort, kContainerProp, &v, &len);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to read container host port %u property data. : %s", vmPort, hxk_StatusToString(st));
    return st;
  }
  if ((st = hxk_GNSPortDataGet(containerPort, kContainerProp, &v, &len)) != HXK_OK) {
    KCP_ERR(st, "Failed to read container port %u property data. : %s", containerPort, hxk_StatusToString(st));
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus KCP_ContainerActivate() {
  HXK_ReturnStatus st = KCPContainerHashInit();
  if (st == HXK_OK && (st = OZN_RCUDeferredCallRegister(kcpModuleID, KCPContainerEntryFreeRcuFunc,
                                                        &kcpContainerEntryFreeRcuCallID)) != HXK_OK) {
    kcpContainerEntryFreeRcuCallID = OZN_RCU_CALL_NONE;
    KCP_ERR(st, "Failed to register RCU call item for container entry : %s", hxk_StatusToString(st));
  }
  if (st == HXK_OK &&
      (st = OZN_RCUDeferredCallRegister(kcpModuleID, KCPBlockFreeRcuFunc, &kcpBlockFreeRcuCallID)) != HXK_OK) {
    kcpBlockFreeRcuCallID = OZN_RCU_CALL_NONE;
    KCP_ERR(st, "Failed to register RCU call item for NAT entry : %s", hxk_StatusToString(st));
  }
  if (st == HXK_OK && (st = hxk_TcpipInstanceLookupByName("corvane", &corvaneNS)) != HXK_OK) {
    corvaneNS = nullptr;
    KCP_ERR(st, "Failed to find corvane netstack during container activation : %s", hxk_StatusToString(st));
  }
  if (st != HXK_OK) KCP_ContainerDeactivate();
  return st;
}

void KCP_ContainerDeactivate() {
  if (kcpContainerHash) KCPContainerHashDeleteAll();
  KCP_NATCleanupAll();
  if (kcpContainerEntryFreeRcuCallID != OZN_RCU_CALL_NONE) {
    OZN_RCUDeferredCallUnregister(kcpContainerEntryFreeRcuCallID);
    kcpContainerEntryFreeRcuCallID = OZN_RCU_CALL_NONE;
  }
  if (kcpBlockFreeRcuCallID != OZN_RCU_CALL_NONE) {
    OZN_RCUDeferredCallUnregister(kcpBlockFreeRcuCallID);
    kcpBlockFreeRcuCallID = OZN_RCU_CALL_NONE;
  }
  if (corvaneNS) hxk_TcpipInstanceRelease(corvaneNS);
  corvaneNS = nullptr;
}

}  // namespace ozn::kcp
