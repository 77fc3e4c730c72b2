// Live-upgrade module: the client registry, the registration events and the
// state tables.
#include <cstring>

#include "rtm_int.h"

namespace ozn::rtm {

ClientEntry gFromClients[kMaxClients];
ClientEntry gToClients[kMaxClients];
uint32_t gNumFromClients, gNumToClients;
HashTable* gHashMap;
HashTable* gPerPortHashMap;
uint32_t gNumInstances;
uint32_t gCurrRegType;
int gOZNTRegistered, gOZNVRegistered, gClientsUnregistered;
std::atomic<int> gAlreadyCalled{0};
std::mutex gStateMu;

namespace {

RTMEventOps gPayload;
static hxk_HeapID gCurrentStateHeap;
static bool gUnblockEventDeclared;

const char* EventName(int8_t flavour) { return flavour == 0 ? RTM_CLIENT_EVENT : RTM_OZNV_CLIENT_EVENT; }

HashTable* NewTable(uint32_t keyLen) {
  auto* t = static_cast<HashTable*>(AllocFromHeap(gHeap[0], sizeof(HashTable)));
  if (t) t->keyLen = keyLen;
  return t;
}

HashTable::Bucket& BucketOf(HashTable* t, const void* key) {
  return t->buckets[hxk_HashBytes(key, t->keyLen) & (kBuckets - 1)];
}

void Insert(HashTable* t, HashNode* n) {
  auto& b = BucketOf(t, n->key);
  n->next = b.head;
  b.head = n;
  b.count++;
  t->total++;
}

void Unlink(HashTable* t, HashNode* n) {
  auto& b = BucketOf(t, n->key);
  for (HashNode** p = &b.head; *p; p = &(*p)->next) {
    if (*p == n) {
      *p = n->next;
      b.count--;
      t->total--;
      return;
    }
  }
}

void DeleteEntryV1(HashTable* t, PortEntry* e) {
  while (PortClientNode* c = e->clients) {
    e->clients = c->next;
    if (c->buf && !c->heap)
      RTM_ERR(HXK_BAD_PARAM, "Client %s with no state present in clientList : %s", c->from ? c->from->name : "");
    else if (c->buf)
      Free(c->heap, c->buf);
    Free(gHeap[0], c);
  }
  RTM_LOG(3, "Client list successfully emptied for port %d", e->portID);
  RTM_LOG(5, "Deleting Port %d (0x%x) in Hash", e->portID, e->portID);
  Unlink(t, &e->link);
  uint32_t port = e->portID;
  Free(gHeap[0], e);
  RTM_LOG(3, "SUCCESS: Port %d entry in Hash Map deleted.", port);
}

// Per-port registration pass of reload mode.
struct RegPass {
  ClientEntry* from;
  ClientEntry* to;
  uint32_t mode;
};

HXK_ReturnStatus RegForAllPorts(hxk_Portset*, hxk_PortID port, void* data) {
  auto* rec = static_cast<RegPass*>(data);
  uint32_t type = 0;
  HXK_ReturnStatus st = PortClientType(port, &type);
  if (st != HXK_OK) {
    RTM_ERR(st, "Cannot determine Client Type for portID %d : %s", port);
    return st;
  }
  // Container ports take part only in dual-load mode.
  if (type != HXK_PORT_CLIENT_VNIC) return HXK_OK;
  char uuid[kUuidLen] = {};
  uint32_t vnic = 0;
  st = PortVmInfo(port, uuid, &vnic);
  if (st != HXK_OK) return st;
  std::lock_guard<std::mutex> g(gStateMu);
  if (rec->mode == 1) {
    if (FindMatchingInstance(uuid, vnic, rec->from)) {
      RTM_ERR(HXK_FAILURE, "Duplicate registration attempted for client %s with type %d : %s", rec->from->name,
              rec->mode);
      return HXK_FAILURE;
    }
    if (gNumInstances >= kMaxInstances) {
      RTM_ERR(HXK_FAILURE, "Cannot insert any more RTM instances : %s");
      return HXK_FAILURE;
    }
    auto* inst = static_cast<ClientInstance*>(AllocFromHeap(gHeap[0], sizeof(ClientInstance)));
    if (inst == nullptr) {
      RTM_ERR(HXK_FAILURE, "RTM Mem Alloc failed : %s");
      return HXK_FAILURE;
    }
    inst->from = rec->from;
    inst->portID = port;
    std::memcpy(inst->uuid, uuid, kUuidLen);
    inst->vnic = vnic;
    inst->required = gOZNVRegistered ? (kEventUnblock | kEventEnable) : kEventUnblock;
    inst->link.key = reinterpret_cast<const uint8_t*>(inst->uuid);
    Insert(gHashMap, &inst->link);
    gNumInstances++;
    RTM_LOG(3, "Client Instance created for VM UUID: %s vnic: %d port: 0x%x Client %s", uuid, vnic, port,
            rec->from->name);
    RTM_LOG(3, "numRTMInstances %d", gNumInstances);
    return HXK_OK;
  }
  ClientInstance* inst = FindMatchingInstance(uuid, vnic, rec->from);
  if (inst) {
    inst->to = rec->to;
    RTM_LOG(3, "Matched VM UUID: %s vNic: %d for portID %d (0x%x), client %s", uuid, vnic, port, port,
            rec->from->name);
  } else {
    RTM_ERR(HXK_NOT_FOUND, "Restore registration for client %s as client not register during save : %s",
            rec->from->name);
  }
  return HXK_OK;
}

HXK_ReturnStatus FindToClient(const char* name, uint32_t* index) {
  for (uint32_t i = 0; i < gNumToClients; ++i)
    if (std::memcmp(gToClients[i].name, name, RTM_CLIENT_NAME_LEN) == 0) {
      *index = i;
      return HXK_OK;
    }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus ClientRegAll(uint32_t type) {
  uint32_t count = type == 2 ? gNumToClients : gNumFromClients;
  for (uint32_t p = 0; p < gNumPortsets; ++p) {
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByName(gPortsets[p], 1, &ps);
    if (st != HXK_OK) {
      RTM_ERR(st, "REG: Error acquiring portset %s : %s", gPortsets[p]);
      return st;
    }
    for (uint32_t i = 0; i < count; ++i) {
      ClientEntry* from = &gFromClients[i];
      RegPass rec{from, nullptr, type};
      if (type == 1 && from->ops.save == nullptr) {
        RTM_LOG(3, "Skipping port client init for client %s as it registered no save callback.", from->name);
        continue;
      }
      if (type == 2) {
        uint32_t idx;
        if (FindToClient(from->name, &idx) != HXK_OK) {
          RTM_LOG(3, "Client %s registered to RTM in from Build only", from->name);
          continue;
        }
        rec.to = &gToClients[idx];
        if (from->ops.save == nullptr || rec.to->ops.restore == nullptr) {
          RTM_LOG(5, "Skipping port client init for client %s as it registered no save/restore callback.",
                  from->name);
          continue;
        }
      }
      st = ForAllPorts(ps, RegForAllPorts, &rec);
      if (st != HXK_OK) {
        RTM_ERR(st, "Client: %s Registration FAIL : %s", from->name);
        hxk_PortsetRelease(ps);
        return st;
      }
    }
    hxk_PortsetRelease(ps);
  }
  return HXK_OK;
}

HXK_ReturnStatus GetRestoreState(const char* name, uint32_t port) { return GetRestoreStateV1(name, port); }

// Per-port registration pass of dual-load mode: one node per (port, client
// pair), in the table the from client's flags word chooses.
HXK_ReturnStatus RegForAllPortsV1(hxk_Portset*, hxk_PortID port, void* data) {
  auto* rec = static_cast<RegPass*>(data);
  uint32_t type = 0;
  HXK_ReturnStatus st = PortClientType(port, &type);
  if (st != HXK_OK) {
    RTM_ERR(st, "Cannot determine Client Type for portID %d : %s", port);
    return st;
  }
  if (type != HXK_PORT_CLIENT_VNIC && type != HXK_PORT_CLIENT_CONTAINER) return HXK_OK;
  HashTable* t = rec->from->ops.flags ? gPerPortHashMap : gHashMap;
  if (t == nullptr) return HXK_FAILURE;
  std::lock_guard<std::mutex> g(gStateMu);
  PortEntry* e = FindPortEntry(t, port);
  for (PortClientNode* c = e ? e->clients : nullptr; c; c = c->next)
    if (std::memcmp(c->from->name, rec->from->name, RTM_CLIENT_NAME_LEN) == 0) {
      RTM_ERR(HXK_FAILURE, "Duplicate registration attempted for port %d client %s with type %d : %s", port,
              rec->from->name, rec->mode);
      return HXK_FAILURE;
    }
  if (!rec->from->ops.stateSize || !rec->from->ops.save || !rec->to->ops.restore) {
    RTM_LOG(3, "No Save/Restore CB registered for client %s Skip registration on port %d", rec->from->name, port);
    return HXK_OK;
  }
  auto* node = static_cast<PortClientNode*>(AllocFromHeap(gHeap[0], sizeof(PortClientNode)));
  if (node == nullptr) {
    RTM_ERR(HXK_FAILURE, "RTM Client Mem Alloc failed : %s");
    return HXK_FAILURE;
  }
  if (e == nullptr) {
    e = static_cast<PortEntry*>(AllocFromHeap(gHeap[0], sizeof(PortEntry)));
    if (e == nullptr) {
      RTM_ERR(HXK_FAILURE, "RTM Port Mem Alloc failed : %s");
      Free(gHeap[0], node);
      return HXK_FAILURE;
    }
    e->portID = port;
    e->link.key = reinterpret_cast<const uint8_t*>(&e->portID);
    Insert(t, &e->link);
  }
  node->from = rec->from;
  node->to = rec->to;
  node->next = e->clients;
  e->clients = node;
  RTM_LOG(5, "Client Instance created for port: %d, client %s ", port, rec->from->name);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus GetToClient(const char* name, uint32_t* index) { return FindToClient(name, index); }

PortEntry* FindPortEntry(HashTable* t, uint32_t port) {
  if (t == nullptr) return nullptr;
  for (HashNode* n = BucketOf(t, &port).head; n; n = n->next) {
    auto* e = reinterpret_cast<PortEntry*>(n);
    if (e->portID == port) return e;
  }
  return nullptr;
}

// The caller holds gStateMu.
void RemovePortFromMapV1(HashTable* t, uint32_t port) {
  if (PortEntry* e = FindPortEntry(t, port))
    DeleteEntryV1(t, e);
  else
    RTM_LOG(5, "Port %d (0x%x) not found in Hash", port, port);
}

HXK_ReturnStatus ClientRegAllPS(const char* portset) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(portset, 1, &ps);
  if (st != HXK_OK) {
    RTM_ERR(st, "RegAllPS: Error acquiring portset %s : %s", portset);
    return st;
  }
  for (uint32_t i = 0; i < kMaxClients && st == HXK_OK; ++i) {
    ClientEntry* from = &gFromClients[i];
    if (!from->active) continue;
    uint32_t idx;
    if (FindToClient(from->name, &idx) != HXK_OK || !gToClients[idx].active) {
      RTM_LOG(3, "Client %s registered to RTM in from Build only", from->name);
      continue;
    }
    RegPass rec{from, &gToClients[idx], 4};
    if (from->ops.save == nullptr || rec.to->ops.restore == nullptr) {
      RTM_LOG(3, "Skipping port client init for client %s as it registered no save/restore callback.", from->name);
      continue;
    }
    st = ForAllPorts(ps, RegForAllPortsV1, &rec);
    if (st != HXK_OK) RTM_ERR(st, "Client: %s Registration FAIL : %s", from->name);
  }
  hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus PortClientType(hxk_PortID port, uint32_t* type) { return hxk_PortGetClientType(port, type); }

HXK_ReturnStatus PortVmInfo(hxk_PortID port, char* uuid, uint32_t* vnic) {
  uint32_t max = hxk_VMUUIDGetMaxLength();
  if (max > kUuidLen) max = kUuidLen;
  std::memset(uuid, 0, kUuidLen);
  HXK_ReturnStatus st = hxk_PortGetVMUUID(port, uuid, max);
  uuid[kUuidLen - 1] = '\0';
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed getting VM UUID : %s");
    return st;
  }
  hxk_VNICHandle h = 0;
  st = hxk_VNICHandleGet(port, &h);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed getting VNIC handle : %s");
    return st;
  }
  st = hxk_VNICIndexGet(h, vnic);
  if (st != HXK_OK) RTM_ERR(st, "Failed getting vnic index : %s");
  return st;
}

HXK_ReturnStatus ForAllPorts(hxk_Portset* ps, hxk_PortsetForAllPortsCB cb, void* data) {
  return hxk_PortsetForAllPorts(ps, cb, data);
}

ClientInstance* FindMatchingInstance(const char* uuid, uint32_t vnic, const ClientEntry* client) {
  if (gHashMap == nullptr) return nullptr;
  // Every instance of a UUID hashes to one bucket.
  for (HashNode* n = BucketOf(gHashMap, uuid).head; n; n = n->next) {
    auto* inst = reinterpret_cast<ClientInstance*>(n);
    if (inst->vnic == vnic && std::memcmp(inst->uuid, uuid, kUuidLen) == 0 &&
        (client == nullptr || std::memcmp(inst->from->name, client->name, RTM_CLIENT_NAME_LEN) == 0))
      return inst;
  }
  return nullptr;
}

ClientInstance* CheckPortInHash(const char* uuid, uint32_t vnic) { return FindMatchingInstance(uuid, vnic, nullptr); }

void DeleteEntry(ClientInstance* inst) {
  Unlink(gHashMap, &inst->link);
  gNumInstances--;
  RTM_LOG(3, "Client entry cleared: portID: 0x%x client: %s", inst->portID, inst->from ? inst->from->name : "");
  RTM_LOG(3, "numRTMInstances %d", gNumInstances);
  if (inst->buf && inst->heap) Free(inst->heap, inst->buf);
  Free(gHeap[0], inst);
}

HXK_ReturnStatus HashEmpty(int dualLoad, HashTable* table) {
  if (table == nullptr) return HXK_OK;
  // The entries are told apart by the key: a dual-load table is keyed by port.
  dualLoad = table->keyLen == sizeof(uint32_t);
  std::lock_guard<std::mutex> g(gStateMu);
  for (auto& b : table->buckets) {
    while (b.head) {
      if (dualLoad)
        DeleteEntryV1(table, reinterpret_cast<PortEntry*>(b.head));
      else
        DeleteEntry(reinterpret_cast<ClientInstance*>(b.head));
    }
  }
  if (!dualLoad) RTM_LOG(3, "RTM hash table free'd");
  if (table->total != 0) {
    RTM_ERR(HXK_BAD_PARAM, "Unable to empty hash, No. of hash entries remaining in hash %lu : %s",
            static_cast<unsigned long>(table->total));
    return HXK_BAD_PARAM;
  }
  RTM_LOG(3, "All entries in RTM hash table deleted.");
  return HXK_OK;
}

void* ClientStateAlloc(uint32_t len, hxk_HeapID* heap) {
  if (gCurrentStateHeap == nullptr) gCurrentStateHeap = gHeap[1];
  void* p = AllocFromHeap(gCurrentStateHeap, len);
  if (p == nullptr) {
    gCurrentStateHeap = gCurrentStateHeap == gHeap[1] ? gHeap[2] : gHeap[1];
    p = AllocFromHeap(gCurrentStateHeap, len);
  }
  if (p == nullptr) {
    RTM_ERR(HXK_NO_MEMORY, "Out of Heap memory : %s");
    return nullptr;
  }
  *heap = gCurrentStateHeap;
  return p;
}

HXK_ReturnStatus ClientRegister(uint32_t moduleID, const char* name, const RTM_ClientOps* ops, void** handle) {
  if (name == nullptr || ops == nullptr || handle == nullptr) {
    RTM_ERR(HXK_BAD_PARAM, "Registration of client %s FAILED : %s", name ? name : "(null)");
    return HXK_BAD_PARAM;
  }
  ClientEntry* table;
  uint32_t* count;
  uint32_t kind;
  if (gCurrRegType == 1 || gCurrRegType == 3) {
    table = gFromClients, count = &gNumFromClients, kind = kFrom;
  } else if (gCurrRegType == 2 || gCurrRegType == 4) {
    table = gToClients, count = &gNumToClients, kind = kTo;
  } else {
    RTM_ERR(HXK_FAILURE, "Invalid registration type %d : %s", gCurrRegType);
    RTM_ERR(HXK_FAILURE, "Client: %s Registration FAIL : %s", name);
    return HXK_FAILURE;
  }
  char key[RTM_CLIENT_NAME_LEN] = {};
  std::memcpy(key, name, strnlen(name, RTM_CLIENT_NAME_LEN));
  HXK_ReturnStatus st = HXK_OK;
  if (*count >= kMaxClients) {
    st = HXK_BAD_PARAM;
    RTM_ERR(st, "Error: RTM Clients %d for type %d exceeds MAX clients supported : %s", *count, gCurrRegType);
  } else {
    for (uint32_t i = 0; i < *count; ++i)
      if (std::memcmp(table[i].name, key, RTM_CLIENT_NAME_LEN) == 0) {
        st = HXK_BAD_PARAM;
        RTM_ERR(st, "Client %s has already registered before withregType %d : %s", name, gCurrRegType);
        break;
      }
  }
  if (st != HXK_OK) {
    RTM_ERR(st, "Client: %s Registration FAIL : %s", name);
    return st;
  }
  ClientEntry* e = &table[*count];
  // Reload mode hands over the per-port slots only.
  size_t opsLen = gCurrRegType <= 2 ? 5 * sizeof(void*) : RTM_CLIENT_OPS_LEN;
  std::memcpy(&e->ops, ops, opsLen);
  std::memcpy(e->name, key, RTM_CLIENT_NAME_LEN);
  e->moduleID = moduleID;
  e->active = 1;
  e->kind = kind;
  *handle = e;
  (*count)++;
  hxk_ModuleIncUseCount(moduleID);
  RTM_LOG(3, "Successfully registered: client %s numFromClients %d numToClient %d regType %d", e->name,
          gNumFromClients, gNumToClients, gCurrRegType);
  return HXK_OK;
}

HXK_ReturnStatus ClientUnregister(void* handle) {
  auto* e = static_cast<ClientEntry*>(handle);
  if (e == nullptr) {
    RTM_ERR(HXK_BAD_PARAM, "Handle is NULL, cannot unregister : %s");
    return HXK_BAD_PARAM;
  }
  if (!e->active || (e->kind != kFrom && e->kind != kTo)) {
    if (!e->active)
      RTM_ERR(HXK_BAD_PARAM, "Trying to unregister invalid client handle : %s");
    else
      RTM_ERR(HXK_BAD_PARAM, "Trying to unregister invalid client of type %d : %s", e->kind);
    RTM_ERR(HXK_BAD_PARAM, "Client Unregistration FAIL : %s");
    return HXK_BAD_PARAM;
  }
  e->active = 0;
  (e->kind == kFrom ? gNumFromClients : gNumToClients)--;
  hxk_ModuleDecUseCount(e->moduleID);
  RTM_LOG(3, "Successfully unregistered: client %s numFromClients %d numToClients %d", e->name, gNumFromClients,
          gNumToClients);
  return HXK_OK;
}

void* GetClientName(void* portHandle) {
  auto* inst = static_cast<ClientInstance*>(portHandle);
  if (inst && inst->from && inst->from->active) return inst->from;
  if (inst && inst->to && inst->to->active) return inst->to;
  RTM_ERR(HXK_BAD_PARAM, "Failed to get client name : %s");
  return nullptr;
}

void FreeTables() {
  if (gUnblockEventDeclared) {
    HXK_ReturnStatus st = hxk_NetEventUnregister(kUnblockEvent);
    if (st != HXK_OK) RTM_ERR(st, "Failed to unregister event %s : %s", kUnblockEvent);
    gUnblockEventDeclared = false;
  }
  if (gHashMap && gHashMap->total) RTM_ERR(HXK_NOT_EMPTY, "Non empty RTM PS phase hash map : %s");
  if (gPerPortHashMap && gPerPortHashMap->total) RTM_ERR(HXK_NOT_EMPTY, "Non empty RTM port phase hash map : %s");
  HashEmpty(0, gHashMap);
  HashEmpty(1, gPerPortHashMap);
  Free(gHeap[0], gHashMap);
  Free(gHeap[0], gPerPortHashMap);
  gHashMap = gPerPortHashMap = nullptr;
}

HXK_ReturnStatus Unreg(int8_t flavour) {
  gPayload.op = RTM_OP_UNREGISTER;
  gPayload.moduleID = gModuleID;
  gPayload.fn = reinterpret_cast<void*>(&ClientUnregister);
  hxk_SpinlockWriteLock(gClientLock);
  gClientsUnregistered = 1;
  hxk_SpinlockWriteUnlock(gClientLock);
  HXK_ReturnStatus st = hxk_NetEventPortsetEventPost(nullptr, EventName(flavour), &gPayload);
  if (st != HXK_OK) {
    RTM_ERR(st, "Error status from RTM Unregistration event : %s");
    return st;
  }
  (flavour == 0 ? gOZNTRegistered : gOZNVRegistered) = 0;
  return HXK_OK;
}

void UnregAll() {
  if (gOZNTRegistered == 1) Unreg(0);
  if (gOZNVRegistered == 1) Unreg(1);
}

void ClientClear(int dualLoad) {
  int expected = 0;
  if (!gAlreadyCalled.compare_exchange_strong(expected, 1)) return;
  RTM_LOG(3, "Clearing RTM Client data ...");
  UnregAll();
  HashEmpty(0, gHashMap);
  if (dualLoad) HashEmpty(1, gPerPortHashMap);
}

HXK_ReturnStatus Reg(int8_t flavour, uint32_t type) {
  if (type < 1 || type > 4) {
    RTM_ERR(HXK_BAD_PARAM, "Invalid registration type : %s");
    gCurrRegType = 0;
    return HXK_BAD_PARAM;
  }
  uint32_t version = type <= 2 ? RTM_VERSION_RELOAD : RTM_VERSION_DUALLOAD;
  gPayload.op = RTM_OP_REGISTER;
  gPayload.moduleID = gModuleID;
  gPayload.version = version;
  gPayload.build = (type == 1 || type == 3) ? fromBuild : gToBuild;
  if (type == 4) gPayload.getRestoreState = &GetRestoreState;
  gPayload.fn = reinterpret_cast<void*>(&ClientRegister);
  gPayload.getClientName = &GetClientName;
  gCurrRegType = type;
  if (flavour == 0)
    RTM_LOG(3, "Posting reg event to all modules");
  else
    RTM_LOG(3, "OZNV Registration detected, send OZNV_RTM_CLIENT_REG_UNREG");
  HXK_ReturnStatus st = hxk_NetEventPortsetEventPost(nullptr, EventName(flavour), &gPayload);
  auto fail = [&](HXK_ReturnStatus s) {
    ClientClear(version);
    // The clear-down runs once per load; the clients a later registration
    // took go with its failure all the same.
    UnregAll();
    FreeTables();
    gCurrRegType = 0;
    return s;
  };
  if (st != HXK_OK) {
    if (flavour == 0)
      RTM_ERR(st, "Error status from RTM Registration event : %s");
    else
      RTM_ERR(st, "Error status from RTM Registration event for OZNV : %s");
    return fail(st);
  }
  (flavour == 0 ? gOZNTRegistered : gOZNVRegistered) = 1;
  if ((type == 1 || type == 3) && gHashMap == nullptr) {
    RTM_LOG(3, "Creating RTM Hash with version %d", version);
    gHashMap = NewTable(version == 0 ? kUuidLen : 4);
    if (gHashMap == nullptr) {
      RTM_ERR(HXK_NO_MEMORY, "Failed to create portset phase hash table : %s");
      FreeTables();
      gCurrRegType = 0;
      return HXK_NO_MEMORY;
    }
    if (version == 1 && (gPerPortHashMap = NewTable(4)) == nullptr) {
      RTM_ERR(HXK_NO_MEMORY, "Failed to create port phase hash table : %s");
      FreeTables();
      gCurrRegType = 0;
      return HXK_NO_MEMORY;
    }
    if (version == 0) {
      st = hxk_NetEventRegister(kUnblockEvent);
      if (st == HXK_OK) gUnblockEventDeclared = true;
      if (st == HXK_EXISTS) st = HXK_OK;  // declared by its poster already
      if (st != HXK_OK) {
        RTM_ERR(st, "Failed to register event %s : %s", kUnblockEvent);
        FreeTables();
        gCurrRegType = 0;
        return st;
      }
      st = Subscribe();
      if (st != HXK_OK) {
        RTM_ERR(st, "Error in subscribing to RTM events : %s");
        FreeTables();
        gCurrRegType = 0;
        return st;
      }
    }
  }
  if (version == 0) {
    st = ClientRegAll(type);
    if (st != HXK_OK) {
      RTM_ERR(st, "Registration FAILED : %s");
      return fail(st);
    }
  }
  gCurrRegType = 0;
  return HXK_OK;
}

}  // namespace ozn::rtm
