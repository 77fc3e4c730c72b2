// Live-upgrade module: reload-mode save and restore, the restore events,
// the clear-down timer and port blocking.
#include <cstring>

#include "rtm_int.h"

namespace ozn::rtm {
namespace {

hxk_NetEventHandle gUnblockSub;
hxk_NetEventHandle gEnableSub;
hxk_Timer gTimer;


// The VM and vNIC of a port the save works on; *skip for other ports.
HXK_ReturnStatus SavedPort(hxk_PortID port, const char* typeFail, char* uuid, uint32_t* vnic, bool* skip) {
  uint32_t type = 0;
  HXK_ReturnStatus st = PortClientType(port, &type);
  if (st != HXK_OK) {
    Log(1, true, st, __func__, __LINE__, typeFail, hxk_StatusToString(st));
    return st;
  }
  *skip = type != HXK_PORT_CLIENT_VNIC;
  if (*skip) return HXK_OK;
  if ((st = PortVmInfo(port, uuid, vnic)) != HXK_OK) RTM_ERR(st, "Failed getting VM UUID and vNic index : %s");
  return st;
}

// A from client's instance on a port: a client with a save callback must
// have one.
HXK_ReturnStatus InstanceOf(ClientEntry* c, hxk_PortID port, const char* uuid, uint32_t vnic,
                            ClientInstance** out) {
  *out = FindMatchingInstance(uuid, vnic, c);
  if (*out || c->ops.save == nullptr) return HXK_OK;
  RTM_ERR(HXK_NOT_FOUND, "Error finding RTM client %s with portID %d: : %s", c->name, port);
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus GetTotalSize(hxk_Portset*, hxk_PortID port, void*) {
  char uuid[kUuidLen];
  uint32_t vnic = 0;
  bool skip = false;
  HXK_ReturnStatus st = SavedPort(port, "Failed to get Port Client Type : %s", uuid, &vnic, &skip);
  if (st != HXK_OK || skip) return st;
  std::lock_guard<std::mutex> g(gStateMu);
  for (uint32_t i = 0; i < gNumFromClients; ++i) {
    ClientEntry* c = &gFromClients[i];
    ClientInstance* inst = nullptr;
    if ((st = InstanceOf(c, port, uuid, vnic, &inst)) != HXK_OK) return st;
    if (inst == nullptr) continue;
    if (!inst->from->active) continue;
    if (c->ops.prefetch) {
      RTM_LOG(3, "Prefetching: Client %s portID 0x%x", c->name, port);
      Call call(c->moduleID, reinterpret_cast<const void*>(c->ops.prefetch));
      st = c->ops.prefetch(inst, port, &c->cookie);
      if (st != HXK_OK) {
        RTM_ERR(st, "Prefetch FAIL for client %s : %s", c->name);
        return st;
      }
    }
    if (c->ops.stateSize == nullptr) continue;
    RTM_LOG(3, "Runtime data len: client %s portID 0x%x", c->name, port);
    {
      Call call(c->moduleID, reinterpret_cast<const void*>(c->ops.stateSize));
      st = c->ops.stateSize(inst, port, &inst->len, &c->cookie);
    }
    if (st != HXK_OK) {
      inst->len = 0;
      inst->heap = nullptr;
      // "Nothing to hand over" for any client, the last one included.
      if (st == HXK_EINPROGRESS) continue;
      RTM_ERR(st, "Getting Runtime size FAIL for client %s : %s", c->name);
      return st;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus SaveState(hxk_Portset*, hxk_PortID port, void*) {
  char uuid[kUuidLen];
  uint32_t vnic = 0;
  bool skip = false;
  HXK_ReturnStatus st = SavedPort(port, "Cannot determine Client Type : %s", uuid, &vnic, &skip);
  if (st != HXK_OK || skip) return st;
  std::lock_guard<std::mutex> g(gStateMu);
  for (uint32_t i = 0; i < gNumFromClients; ++i) {
    ClientEntry* c = &gFromClients[i];
    ClientInstance* inst = nullptr;
    if ((st = InstanceOf(c, port, uuid, vnic, &inst)) != HXK_OK) return st;
    if (inst == nullptr) continue;
    if (inst->from == nullptr) {
      RTM_ERR(HXK_BAD_PARAM, "ClientInfo is invalid : %s");
      return HXK_BAD_PARAM;
    }
    if (!inst->from->active) continue;
    if (inst->len != 0 && c->ops.save) {
      if (inst->buf) {
        RTM_ERR(HXK_BAD_PARAM, "Non NULL buf before saving runtime data for portID:%d client %s : %s", port,
                c->name);
        return HXK_BAD_PARAM;
      }
      hxk_HeapID heap = nullptr;
      void* buf = ClientStateAlloc(inst->len, &heap);
      if (buf == nullptr) {
        RTM_ERR(HXK_NO_MEMORY, "RTM out of memory in all heaps : %s");
        return HXK_NO_MEMORY;
      }
      inst->buf = buf;
      inst->heap = heap;
      inst->portID = port;
      uint32_t written = 0;
      {
        Call call(c->moduleID, reinterpret_cast<const void*>(c->ops.save));
        st = c->ops.save(inst, port, buf, inst->len, &written, &c->cookie);
      }
      if (st != HXK_OK) {
        RTM_ERR(st, "getRuntimeState FAIL for client %s : %s", c->name);
        return st;
      }
      RTM_LOG(3, "Saved client %s portID 0x%x data length %d", c->name, port, written);
      if (written == 0) {
        RTM_LOG(3, "Size returned after Saving data for client %s portID 0x%x is 0", c->name, port);
        Free(heap, buf);
        inst->buf = nullptr;
        inst->heap = nullptr;
        inst->len = 0;
      } else if (written > inst->len) {
        RTM_ERR(HXK_BAD_PARAM, "Size of datalen > size of new_rtm->len : %s");
        return HXK_BAD_PARAM;
      } else {
        inst->len = written;
      }
    }
    inst->saved = 1;
  }
  return HXK_OK;
}

template <class Fn>
HXK_ReturnStatus WithPortset(const char* name, const char* acquireFail, Fn fn) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(name, 1, &ps);
  if (st != HXK_OK) {
    Log(1, true, st, __func__, __LINE__, acquireFail, name, hxk_StatusToString(st));
    return st;
  }
  st = fn(ps);
  hxk_PortsetRelease(ps);
  return st;
}

void CheckOutage(hxk_PortID port) {
  uint32_t outage = NowSeconds() - gStartOutageTime;
  RTM_LOG(3, "Port 0x%x RTM block outage in Seconds: %d", port, outage);
  if (gMaxAllowedOutageTime != 0 && outage > gMaxAllowedOutageTime)
    RTM_LOG(3, "Port 0x%x has been blocked in RTM for:  %d Sec, Allowed duration: %d Sec", port, outage,
            gMaxAllowedOutageTime);
}

// The restore of one vNIC port's instances, under the state lock.
HXK_ReturnStatus RestoreInstances(hxk_PortID port, uint32_t events, const char* uuid, uint32_t vnic, bool* known) {
  std::lock_guard<std::mutex> g(gStateMu);
  if (CheckPortInHash(uuid, vnic) == nullptr) {
    RTM_LOG(3, "PortID 0x%x not part of RTM hash. SKIP RTM Restore", port);
    *known = false;
    return HXK_OK;
  }
  *known = true;
  ClientInstance* probe = CheckPortInHash(uuid, vnic);
  RTM_LOG(3, "Restoring RTM data on PortID: 0x%x (%d) restoreEvent: 0x%x , requiredRestoreEvent: 0x%x", port, port,
          events, probe->required);
  HXK_ReturnStatus result = HXK_OK;
  bool deleted = false;
  for (uint32_t i = 0; i < gNumToClients; ++i) {
    ClientEntry* to = &gToClients[i];
    ClientInstance* inst = FindMatchingInstance(uuid, vnic, to);
    if (inst == nullptr) continue;
    if (inst->to == nullptr) {
      RTM_ERR(HXK_BAD_PARAM, "ClientInfo is invalid : %s");
      result = HXK_BAD_PARAM;
      break;
    }
    inst->required &= ~events;
    if (inst->required != 0) continue;
    if (inst->saved && inst->to->active && inst->buf && inst->len) {
      if (inst->to->ops.restore) {
        HXK_ReturnStatus st;
        {
          Call call(inst->to->moduleID, reinterpret_cast<const void*>(inst->to->ops.restore));
          st = inst->to->ops.restore(inst, port, inst->buf, inst->len, nullptr);
        }
        if (st != HXK_OK) {
          RTM_ERR(st, "Restore Runtime State FAIL for client %s : %s", inst->to->name);
          result = st;
          break;
        }
        RTM_LOG(3, "PortID: %d client: %s Runtime state Restore SUCCESS ", port, inst->to->name);
      } else {
        RTM_LOG(3, "PortID: %d client: %s Skipping Runtime state Restore", port, inst->to->name);
      }
    }
    DeleteEntry(inst);
    deleted = true;
  }
  if (deleted) CheckOutage(port);
  return result;
}

HXK_ReturnStatus RestoreWrapper(hxk_Portset*, hxk_PortID port, void*) {
  HXK_ReturnStatus st = RestorePort(port, kEventCommand);
  RTM_LOG(3, "RTM restore for portID %d, status = %s", port, hxk_StatusToString(st));
  return HXK_OK;
}

void RestoreEventCB(hxk_Portset*, void* eventData, void*) {
  if (eventData == nullptr) {
    RTM_ERR(HXK_BAD_PARAM, "Invalid portID, cannot restore : %s");
    return;
  }
  uint32_t port;
  std::memcpy(&port, eventData, sizeof port);
  RestorePort(port, kEventUnblock);
}

void PortEventEnableCB(hxk_SwitchPortID port, void*, void*) { RestorePort(port, kEventEnable); }

void ClientClearTimerCB(void*) {
  if (gNumPortsets == 0) {
    ClientClear(0);
    return;
  }
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(gPortsets[0], 1, &ps);
  if (st != HXK_OK) {
    RTM_ERR(st, "RTM_ClientClearTimerCB: Error acquiring portset %s : %s", gPortsets[0]);
    return;
  }
  ClientClear(0);
  hxk_PortsetRelease(ps);
}

HXK_ReturnStatus PortBlock(hxk_Portset*, hxk_PortID port, void*) {
  uint32_t type = 0;
  HXK_ReturnStatus st = PortClientType(port, &type);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to get port client type : %s");
    return st;
  }
  if (type != HXK_PORT_CLIENT_VNIC && type != HXK_PORT_CLIENT_CONTAINER) return HXK_OK;
  RTM_LOG(5, "rtmPortBlock port: 0x%x (%d)", port, port);
  st = hxk_PortCustomBlock(port, kBlockReason, 0);
  if (st != HXK_OK) RTM_ERR(st, "Failed to custom block port 0x%x : %s", port);
  return st;
}

}  // namespace

HXK_ReturnStatus BlockPortsets(const char (*names)[kPortsetNameLen], uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    HXK_ReturnStatus st =
        WithPortset(names[i], "Error acquiring portset during port block %s : %s", [&](hxk_Portset* ps) {
          HXK_ReturnStatus s = ForAllPorts(ps, PortBlock, nullptr);
          if (s != HXK_OK) RTM_ERR(s, "Failed to block vnic ports : %s");
          return s;
        });
    if (st != HXK_OK) return st;
  }
  return HXK_OK;
}

void StateCollectionComplete() {
  for (uint32_t i = 0; i < kMaxClients && i < gNumFromClients; ++i) {
    ClientEntry* c = &gFromClients[i];
    if (!c->active || c->ops.collectionComplete == nullptr) continue;
    Call call(c->moduleID, reinterpret_cast<const void*>(c->ops.collectionComplete));
    c->ops.collectionComplete(c, 0, 0, &c->cookie);
  }
}

HXK_ReturnStatus RestorePort(hxk_PortID port, uint32_t events) {
  uint32_t type = 0;
  HXK_ReturnStatus st = PortClientType(port, &type);
  if (st != HXK_OK) {
    RTM_ERR(st, "Cannot determine Client Type : %s");
    return st;
  }
  if (type != HXK_PORT_CLIENT_VNIC && type != HXK_PORT_CLIENT_CONTAINER) return HXK_OK;
  HXK_ReturnStatus result = HXK_OK;
  if (type == HXK_PORT_CLIENT_CONTAINER) {
    RTM_LOG(3, "rtmRestore Container port %d", port);
  } else {
    char uuid[kUuidLen];
    uint32_t vnic = 0;
    if ((st = PortVmInfo(port, uuid, &vnic)) != HXK_OK) {
      RTM_ERR(st, "Failed getting VM UUID and vNic index : %s");
      return st;
    }
    bool known = false;
    result = RestoreInstances(port, events, uuid, vnic, &known);
    if (!known) return HXK_OK;
  }
  if (result == HXK_OK) {
    RTM_LOG(3, "Custom Unblock port: 0x%x (%d)", port, port);
    st = hxk_PortCustomUnblock(port, kBlockReason, 0);
    if (st != HXK_OK) {
      RTM_ERR(st, "Custom Unblock Port 0x%x FAILED : %s", port);
      result = st;
    }
  }
  bool empty;
  {
    std::lock_guard<std::mutex> g(gStateMu);
    empty = gHashMap != nullptr && gHashMap->total == 0;
  }
  // Outside the state lock: the clear-down posts the unregistration event.
  if (empty && gAlreadyCalled.load() == 0) {
    RTM_LOG(3, "RTM Hash is Empty, Unregistering RTM Clients ...");
    ClientClear(0);
  }
  return result;
}

HXK_ReturnStatus Save(int8_t flavour) {
  HXK_ReturnStatus st = Reg(flavour, 1);
  if (st != HXK_OK) {
    RTM_ERR(st, "RTM Registration FAIL : %s");
    return st;
  }
  for (uint32_t i = 0; i < gNumPortsets; ++i) {
    st = WithPortset(gPortsets[i], "Error acquiring portset during Save %s  : %s", [&](hxk_Portset* ps) {
      HXK_ReturnStatus s = ForAllPorts(ps, GetTotalSize, nullptr);
      if (s != HXK_OK) RTM_ERR(s, "FAILED to get total runtime data size for portset %s : %s", gPortsets[i]);
      return s;
    });
    if (st != HXK_OK) {
      RTM_ERR(st, "RTM GetSize on portset %s FAIL : %s", gPortsets[i]);
      ClientClear(0);
      return st;
    }
  }
  for (uint32_t i = 0; i < gNumPortsets; ++i) {
    HXK_ReturnStatus s =
        WithPortset(gPortsets[i], "Error acquiring portset during Save %s  : %s", [&](hxk_Portset* ps) {
          HXK_ReturnStatus r = ForAllPorts(ps, SaveState, nullptr);
          if (r == HXK_OK) StateCollectionComplete();
          return r;
        });
    if (s != HXK_OK) RTM_ERR(s, "Saving RTM Runtime data FAIL : %s");
  }
  st = ScheduleTimer(ClientClearTimerCB, nullptr, 120000000, false, &gTimer);
  if (st != HXK_OK) {
    RTM_ERR(st, "Unable to Schedule RTM Timer : %s");
    ClientClear(0);
    return st;
  }
  st = Unreg(flavour);
  if (st != HXK_OK) {
    RTM_ERR(st, "RTM Unregistration FAIL : %s");
    HashEmpty(0, gHashMap);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus Restore(int8_t flavour) {
  HXK_ReturnStatus st = Reg(flavour, 2);
  if (st != HXK_OK) {
    RTM_ERR(st, "RTM Registration FAIL : %s");
    return st;
  }
  for (uint32_t i = 0; i < gNumPortsets; ++i) {
    hxk_Portset* ps = nullptr;
    st = hxk_PortsetAcquireByName(gPortsets[i], 1, &ps);
    if (st != HXK_OK) {
      RTM_ERR(st, "Error acquiring portset during Restore %s  : %s", gPortsets[i]);
      ClientClear(0);
      return st;
    }
    st = ForAllPorts(ps, RestoreWrapper, nullptr);
    hxk_PortsetRelease(ps);
    if (st != HXK_OK) {
      RTM_ERR(st, "Restoring RTM Runtime data FAIL : %s");
      ClientClear(0);
      return st;
    }
  }
  st = Unreg(flavour);
  if (st != HXK_OK) RTM_ERR(st, "RTM Unregistration FAIL : %s");
  return st;
}

// The restore events stay subscribed from the first save-side registration
// until unload: a registration that makes the tables again after a failed
// one freed them finds them subscribed.
HXK_ReturnStatus Subscribe() {
  if (gUnblockSub != nullptr && gEnableSub != nullptr) return HXK_OK;
  HXK_ReturnStatus st = hxk_NetEventPortsetEventSubscribe(nullptr, kUnblockEvent, RestoreEventCB, nullptr, &gUnblockSub);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to subscribe to event %s : %s", kUnblockEvent);
    gUnblockSub = nullptr;
    return st;
  }
  st = hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_ENABLE, PortEventEnableCB, nullptr, &gEnableSub);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to subscribe to event %s : %s", HXK_PORT_EVENT_ENABLE);
    gEnableSub = nullptr;
    HXK_ReturnStatus u = hxk_NetEventPortsetEventUnsubscribe(gUnblockSub);
    if (u != HXK_OK) RTM_ERR(u, "Failed to unsubscribe event %s : %s", kUnblockEvent);
    gUnblockSub = nullptr;
  }
  return st;
}

void Unsubscribe() {
  if (gUnblockSub) {
    HXK_ReturnStatus st = hxk_NetEventPortsetEventUnsubscribe(gUnblockSub);
    if (st != HXK_OK) RTM_ERR(st, "Failed to unsubscribe to event OZN_KCP_PORT_UNBLOCK : %s");
    gUnblockSub = nullptr;
  }
  if (gEnableSub) {
    HXK_ReturnStatus st = hxk_NetEventPortEventUnsubscribe(gEnableSub);
    if (st != HXK_OK) RTM_ERR(st, "Failed to unsubscribe to event HXK_PORT_EVENT_STATE_ENABLE : %s");
    gEnableSub = nullptr;
  }
}

}  // namespace ozn::rtm
