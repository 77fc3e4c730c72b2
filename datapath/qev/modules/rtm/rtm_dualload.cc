// Live-upgrade module: the dual-load hand-over, where the old and the new
// build are loaded side by side and state moves portset by portset and port
// by port from each from client to the to client of the same name.
#include <cstring>
#include <set>

#include "rtm_int.h"

namespace ozn::rtm {
namespace {

struct PsClientNode {
  PsClientNode* next;
  ClientEntry* from;
  ClientEntry* to;
  void* buf;
  uint32_t len;
};

struct PsState {
  char name[kPortsetNameLen];
  PsClientNode* clients;
} gPs;

// The platform counts blocks, and a port is blocked by several steps of one
// hand-over (portset, port upgrade): rtm holds at most one block per port.
std::mutex gBlockMu;
std::set<uint32_t> gBlocked;

HXK_ReturnStatus Block(uint32_t port) {
  std::lock_guard<std::mutex> g(gBlockMu);
  if (gBlocked.count(port)) return HXK_OK;
  HXK_ReturnStatus st = hxk_PortCustomBlock(port, kBlockReason, 0);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to custom block port: 0x%x : %s", port);
    return st;
  }
  gBlocked.insert(port);
  return HXK_OK;
}

HXK_ReturnStatus Unblock(uint32_t port) {
  std::lock_guard<std::mutex> g(gBlockMu);
  if (!gBlocked.erase(port)) return HXK_OK;
  return hxk_PortCustomUnblock(port, kBlockReason, 0);
}

HXK_ReturnStatus PsPortBlock(hxk_Portset*, hxk_PortID port, void*) {
  uint32_t type = 0;
  HXK_ReturnStatus st = PortClientType(port, &type);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to get port client type : %s");
    return st;
  }
  if (type != HXK_PORT_CLIENT_VNIC && type != HXK_PORT_CLIENT_CONTAINER) return HXK_OK;
  RTM_LOG(5, "rtmPortBlock port: 0x%x (%d)", port, port);
  return Block(port);
}

// Measures one client callback under the client's identity.
template <typename F>
HXK_ReturnStatus Timed(const ClientEntry* c, const void* fn, F&& f) {
  uint64_t t0 = hxk_TimerMonotonicCounter();
  HXK_ReturnStatus st;
  {
    Call call(c->moduleID, fn);
    st = f();
  }
  uint64_t ms = (hxk_TimerMonotonicCounter() - t0) * 1000 / hxk_GetMonotonicCounterFrequency();
  RTM_LOG(5, "Client: %s CB duration (ms): %lu ", c->name, static_cast<unsigned long>(ms));
  return st;
}

// The to client paired with `from`, when active.
ClientEntry* ActiveTo(const ClientEntry* from) {
  uint32_t idx;
  if (GetToClient(from->name, &idx) != HXK_OK || !gToClients[idx].active) return nullptr;
  return &gToClients[idx];
}

void FreeNodeBuf(PortClientNode* c) {
  if (c->buf && c->heap) Free(c->heap, c->buf);
  c->buf = nullptr;
  c->heap = nullptr;
  c->len = 0;
}

void DropPort(uint32_t port, const char* what) {
  RemovePortFromMapV1(gHashMap, port);
  RemovePortFromMapV1(gPerPortHashMap, port);
  RTM_LOG(3, "%s FAILED on portID 0x%x (%d) ...", what, port, port);
}

HXK_ReturnStatus AcquireCheck() {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(gPs.name, 1, &ps);
  if (st != HXK_OK) {
    RTM_ERR(st, "Error acquiring portset lock %s : %s", gPs.name);
    return st;
  }
  hxk_PortsetRelease(ps);
  return HXK_OK;
}

void PsClientsDestroy() {
  while (PsClientNode* n = gPs.clients) {
    gPs.clients = n->next;
    Free(gHeap[0], n);
  }
}

HXK_ReturnStatus PsClientsInit() {
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientEntry* from = &gFromClients[i];
    if (!from->active || from->ops.portsetSave == nullptr) continue;
    ClientEntry* to = ActiveTo(from);
    if (to == nullptr) {
      RTM_LOG(3, "Client %s registered to RTM in from Build only. Skipping ps runtime save/restore for %s",
              from->name, gPs.name);
      continue;
    }
    if (to->ops.portsetRestore == nullptr) {
      RTM_LOG(3, "Client %s has not registered for ps runtime restore. Skipping ps runtime save/restore for %s ",
              from->name, gPs.name);
      continue;
    }
    auto* n = static_cast<PsClientNode*>(AllocFromHeap(gHeap[0], sizeof(PsClientNode)));
    if (n == nullptr) {
      RTM_ERR(HXK_NO_MEMORY, "Could not allocate RTM memory : %s");
      PsClientsDestroy();
      return HXK_NO_MEMORY;
    }
    *n = {gPs.clients, from, to, nullptr, 0};
    gPs.clients = n;
    RTM_LOG(5, "RTM PS client %s init for ps %s", from->name, gPs.name);
  }
  return HXK_OK;
}

void PsRuntimeComplete(uint32_t status) {
  for (PsClientNode* n = gPs.clients; n; n = n->next) {
    if (n->len == 0) continue;
    if (n->from->ops.portsetComplete) {
      HXK_ReturnStatus st = Timed(n->from, reinterpret_cast<const void*>(n->from->ops.portsetComplete), [&] {
        return n->from->ops.portsetComplete(n->from, gPs.name, status, &n->from->cookie);
      });
      if (st == HXK_OK)
        RTM_LOG(3, "PS complete CB called for client %s ps %s", n->from->name, gPs.name);
      else
        RTM_ERR(st, "PS complete CB failed for client %s ps %s status %u : %s", n->from->name, gPs.name, status);
    }
    n->buf = nullptr;
    n->len = 0;
  }
}

HXK_ReturnStatus PsRuntimeSave() {
  for (PsClientNode* n = gPs.clients; n; n = n->next) {
    HXK_ReturnStatus st = Timed(n->from, reinterpret_cast<const void*>(n->from->ops.portsetSave), [&] {
      return n->from->ops.portsetSave(n->from, gPs.name, &n->buf, &n->len, &n->from->cookie);
    });
    if (st != HXK_OK) {
      RTM_ERR(st, "PS runtime save CB failed for client %s ps %s : %s", n->from->name, gPs.name);
      PsRuntimeComplete(2);
      return st;
    }
    RTM_LOG(3, "Client %s saved %u bytes of runtime state for ps %s", n->from->name, n->len, gPs.name);
  }
  return HXK_OK;
}

HXK_ReturnStatus PsRuntimeRestore() {
  for (PsClientNode* n = gPs.clients; n; n = n->next) {
    if (n->len == 0) continue;
    HXK_ReturnStatus st = Timed(n->to, reinterpret_cast<const void*>(n->to->ops.portsetRestore), [&] {
      return n->to->ops.portsetRestore(n->to, gPs.name, n->buf, n->len);
    });
    if (st != HXK_OK) {
      RTM_ERR(st, "PS runtime restore CB failed for client %s ps %s : %s", n->to->name, gPs.name);
      PsRuntimeComplete(2);
      return st;
    }
    RTM_LOG(3, "Client %s restored %u bytes of runtime state for ps %s", n->to->name, n->len, gPs.name);
  }
  return HXK_OK;
}

// Per-port passes of the portset phase; a failing port is dropped and the
// walk goes on.
HXK_ReturnStatus SizeV1(hxk_Portset*, hxk_PortID port, void*) {
  std::lock_guard<std::mutex> g(gStateMu);
  PortEntry* e = FindPortEntry(gHashMap, port);
  if (e == nullptr) return HXK_OK;
  for (PortClientNode* c = e->clients; c; c = c->next) {
    if (c->from->ops.save == nullptr) {
      RTM_ERR(HXK_BAD_PARAM, "No save CB registered for portID %d client %s : %s", port, c->from->name);
      DropPort(port, "getSize");
      return HXK_OK;
    }
    if (!c->from->active) continue;
    HXK_ReturnStatus st = HXK_OK;
    if (c->from->ops.prefetch) {
      RTM_LOG(3, "Prefetching: Client %s portID 0x%x", c->from->name, port);
      st = Timed(c->from, reinterpret_cast<const void*>(c->from->ops.prefetch),
                 [&] { return c->from->ops.prefetch(c, port, &c->from->cookie); });
      if (st != HXK_OK) RTM_ERR(st, "Prefetch FAIL for client %s : %s", c->from->name);
    }
    if (st == HXK_OK) {
      RTM_LOG(3, "Runtime data len: client %s portID 0x%x", c->from->name, port);
      st = Timed(c->from, reinterpret_cast<const void*>(c->from->ops.stateSize),
                 [&] { return c->from->ops.stateSize(c, port, &c->len, &c->from->cookie); });
      if (st != HXK_OK) RTM_ERR(st, "Getting Runtime size FAIL for client %s : %s", c->from->name);
    }
    if (st != HXK_OK) {
      c->len = 0;
      c->heap = nullptr;
      DropPort(port, "getSize");
      return HXK_OK;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus SaveV1(hxk_Portset*, hxk_PortID port, void*) {
  std::lock_guard<std::mutex> g(gStateMu);
  PortEntry* e = FindPortEntry(gHashMap, port);
  if (e == nullptr) return HXK_OK;
  for (PortClientNode* c = e->clients; c; c = c->next) {
    if (!c->from->active) continue;
    if (c->len != 0) {
      if (c->buf) {
        RTM_ERR(HXK_BAD_PARAM, "Non NULL buf before saving runtime data for portID:%d client %s : %s", port,
                c->from->name);
        DropPort(port, "getRuntimeState");
        return HXK_OK;
      }
      c->buf = ClientStateAlloc(c->len, &c->heap);
      if (c->buf == nullptr) {
        RTM_ERR(HXK_NO_MEMORY, "RTM out of memory in all heaps : %s");
        DropPort(port, "getRuntimeState");
        return HXK_OK;
      }
      uint32_t written = 0;
      HXK_ReturnStatus st = Timed(c->from, reinterpret_cast<const void*>(c->from->ops.save), [&] {
        return c->from->ops.save(c, port, c->buf, c->len, &written, &c->from->cookie);
      });
      if (st != HXK_OK) {
        RTM_ERR(st, "getRuntimeState FAIL for client %s : %s", c->from->name);
        DropPort(port, "getRuntimeState");
        return HXK_OK;
      }
      RTM_LOG(5, "Saved client %s portID 0x%x data length %d", c->from->name, port, written);
      if (written == 0) {
        RTM_LOG(5, "Size returned after Saving data for client %s portID 0x%x is 0", c->from->name, port);
        FreeNodeBuf(c);
      } else if (written > c->len) {
        RTM_ERR(HXK_FAILURE, "Client: %s Size of datalen > size of new_rtm->len : %s", c->from->name);
        DropPort(port, "getRuntimeState");
        return HXK_OK;
      } else {
        c->len = written;
      }
    }
    c->saved = 1;
  }
  return HXK_OK;
}

HXK_ReturnStatus RestoreV1(hxk_Portset*, hxk_PortID port, void*) {
  std::lock_guard<std::mutex> g(gStateMu);
  PortEntry* e = FindPortEntry(gHashMap, port);
  // A port no client keeps state for would stay blocked for good.
  if (e == nullptr && FindPortEntry(gPerPortHashMap, port) == nullptr) {
    Unblock(port);
    return HXK_OK;
  }
  if (e == nullptr) return HXK_OK;
  RTM_LOG(5, "Restoring RTM data on PortID: 0x%x (%d) ", port, port);
  for (PortClientNode* c = e->clients; c; c = c->next) {
    if (!c->to->active || c->len == 0 || c->buf == nullptr) continue;
    if (c->to->ops.restore) {
      HXK_ReturnStatus st = Timed(c->to, reinterpret_cast<const void*>(c->to->ops.restore),
                                  [&] { return c->to->ops.restore(c, port, c->buf, c->len, nullptr); });
      if (st != HXK_OK) {
        RTM_ERR(st, "Restore Runtime State FAIL for client %s : %s", c->to->name);
        RemovePortFromMapV1(gPerPortHashMap, port);
        RTM_LOG(3, "runtimeRestore FAILED on portID 0x%x (%d) ...", port, port);
        return HXK_OK;
      }
      RTM_LOG(5, "PortID: %d client: %s Runtime state Restore SUCCESS ", port, c->to->name);
    } else {
      RTM_LOG(3, "PortID: %d client: %s Skipping Runtime state Restore", port, c->to->name);
    }
    FreeNodeBuf(c);
    c->saved = 0;
  }
  // Ports whose clients keep their state in the port phase wait for it.
  if (FindPortEntry(gPerPortHashMap, port)) return HXK_OK;
  RTM_LOG(3, "Custom Unblock port: 0x%x (%d)", port, port);
  HXK_ReturnStatus st = Unblock(port);
  if (st != HXK_OK) RTM_ERR(st, "Custom Unblock Port 0x%x FAILED : %s", port);
  return HXK_OK;
}

// Saves the port phase clients of one port; the caller holds gStateMu.
void PerPortUpgradeSave(uint32_t port, PortEntry* e) {
  HXK_ReturnStatus st = Block(port);
  if (st != HXK_OK) return;
  bool holds = false;
  for (PortClientNode* c = e->clients; c && st == HXK_OK; c = c->next) {
    ClientEntry* f = c->from;
    if (f->ops.prefetch) {
      RTM_LOG(5, "Prefetch Client %s portID 0x%x", f->name, port);
      st = Timed(f, reinterpret_cast<const void*>(f->ops.prefetch),
                 [&] { return f->ops.prefetch(c, port, &f->cookie); });
      if (st != HXK_OK) {
        RTM_ERR(st, "Prefetch FAIL for client %s port 0x%x : %s", f->name, port);
        break;
      }
    }
    st = Timed(f, reinterpret_cast<const void*>(f->ops.stateSize),
               [&] { return f->ops.stateSize(c, port, &c->len, &f->cookie); });
    if (st != HXK_OK) {
      RTM_ERR(st, "Getting Runtime size FAIL for client %s port 0x%x : %s", f->name, port);
      break;
    }
    RTM_LOG(5, "Runtime data len: client %s portID 0x%x len %u", f->name, port, c->len);
    if (c->len == 0) continue;
    c->buf = ClientStateAlloc(c->len, &c->heap);
    if (c->buf == nullptr) {
      c->len = 0;
      st = HXK_NO_MEMORY;
      RTM_ERR(st, "RTM out of memory in allheaps : %s");
      break;
    }
    uint32_t written = 0;
    st = Timed(f, reinterpret_cast<const void*>(f->ops.save),
               [&] { return f->ops.save(c, port, c->buf, c->len, &written, &f->cookie); });
    if (st != HXK_OK) {
      RTM_ERR(st, "getRuntimeState FAIL for client %s port 0x%x : %s", f->name, port);
      break;
    }
    RTM_LOG(5, "Saved Runtime data len: client %s portID 0x%x len %u", f->name, port, written);
    if (written > c->len) {
      st = HXK_FAILURE;
      RTM_ERR(st, "Client %s saved more data(%u) than it requested(%u) : %s", f->name, written, c->len);
    } else if (written == 0) {
      RTM_LOG(3, "client %s requested %d saved %d state for portID 0x%x", f->name, c->len, 0, port);
      FreeNodeBuf(c);
    } else {
      c->len = written;
      holds = true;
    }
  }
  if (st != HXK_OK) {
    for (PortClientNode* c = e->clients; c; c = c->next) FreeNodeBuf(c);
    RemovePortFromMapV1(gPerPortHashMap, port);
    return;
  }
  if (holds) return;  // the to clients fetch it, then the port opens
  st = Unblock(port);
  if (st != HXK_OK) RTM_ERR(st, "Failed to custom unblock port: 0x%x : %s", port);
}

}  // namespace

HXK_ReturnStatus PreDualLoad() {
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientEntry* c = &gFromClients[i];
    if (!c->active || c->ops.preDualLoad == nullptr) continue;
    RTM_LOG(3, "Calling PreDualLoad cleanup for Module %s", c->name);
    HXK_ReturnStatus st =
        Timed(c, reinterpret_cast<const void*>(c->ops.preDualLoad), [&] { return c->ops.preDualLoad(c); });
    if (st != HXK_OK) {
      RTM_ERR(st, "preDualLoadCB FAIL for client %s : %s", c->name);
      return st;
    }
  }
  return HXK_OK;
}

HXK_ReturnStatus GlobalConfigSaveRestore() {
  for (uint32_t i = 0; i < kMaxClients; ++i) {
    ClientEntry* f = &gFromClients[i];
    if (!f->active || f->ops.globalSave == nullptr) continue;
    ClientEntry* t = ActiveTo(f);
    if (t == nullptr) {
      RTM_LOG(3, "Client %s registered to RTM in from Build only. Skipping global config save/restore.", f->name);
      continue;
    }
    if (t->ops.globalRestore == nullptr) {
      RTM_LOG(3, "Client %s has not registered for global config restore.Skipping global config save/restore.",
              f->name);
      continue;
    }
    void* buf = nullptr;
    uint32_t len = 0;
    HXK_ReturnStatus st = Timed(f, reinterpret_cast<const void*>(f->ops.globalSave),
                                [&] { return f->ops.globalSave(f, &buf, &len, &f->cookie); });
    if (st != HXK_OK) {
      RTM_ERR(st, "Global config save CB failed for client %s : %s", f->name);
      return st;
    }
    RTM_LOG(3, "Client %s saved %u bytes of global config data", f->name, len);
    if (len == 0) continue;
    HXK_ReturnStatus rs = Timed(t, reinterpret_cast<const void*>(t->ops.globalRestore),
                                [&] { return t->ops.globalRestore(t, buf, len); });
    if (rs != HXK_OK) RTM_ERR(rs, "Global config restore CB failed for client %s : %s", t->name);
    if (f->ops.globalComplete) {
      st = Timed(f, reinterpret_cast<const void*>(f->ops.globalComplete),
                 [&] { return f->ops.globalComplete(f, rs == HXK_OK ? 1 : 2, &f->cookie); });
      if (st != HXK_OK) RTM_ERR(st, "Global config complete CB failed for client %s : %s", f->name);
    }
    if (rs != HXK_OK) return rs;
  }
  return HXK_OK;
}

HXK_ReturnStatus PortsetUpgrade(const char* portset) {
  std::memset(gPs.name, 0, sizeof gPs.name);
  std::strncpy(gPs.name, portset, kPortsetNameLen - 1);
  HXK_ReturnStatus st = ClientRegAllPS(gPs.name);
  if (st != HXK_OK) {
    RTM_ERR(st, "Per portset Client Registration FAILED for portset %s : %s", gPs.name);
    ClientClear(1);
    return st;
  }
  if ((st = AcquireCheck()) != HXK_OK) {
    ClientClear(1);
    return st;
  }
  if ((st = PsClientsInit()) != HXK_OK) {
    RTM_ERR(st, "Failed to init RTM runtime client state : %s");
    AcquireCheck();
    ClientClear(1);
    return st;
  }
  hxk_Portset* ps = nullptr;
  auto fail = [&](HXK_ReturnStatus s) {
    if (ps) hxk_PortsetRelease(ps);
    PsClientsDestroy();
    AcquireCheck();
    ClientClear(1);
    return s;
  };
  st = hxk_PortsetAcquireByName(gPs.name, 1, &ps);
  if (st != HXK_OK) {
    RTM_ERR(st, "Error acquiring portset lock %s : %s", gPs.name);
    ps = nullptr;
    return fail(st);
  }
  RTM_LOG(3, "Starting upgrade for portset %s", gPs.name);
  if ((st = ForAllPorts(ps, PsPortBlock, nullptr)) != HXK_OK) {
    RTM_ERR(st, "Failed to block vnic ports : %s");
    return fail(st);
  }
  if ((st = PsRuntimeSave()) != HXK_OK) {
    RTM_ERR(st, "PortSet runtime save failed of ps %s : %s", gPs.name);
    return fail(st);
  }
  if ((st = ForAllPorts(ps, SizeV1, nullptr)) != HXK_OK) {
    RTM_ERR(st, "Failed to getSize for RTM per port state : %s");
    PsRuntimeComplete(2);
    return fail(st);
  }
  if ((st = ForAllPorts(ps, SaveV1, nullptr)) != HXK_OK) {
    RTM_ERR(st, "Failed to save RTM per port runtime state : %s");
    PsRuntimeComplete(2);
    return fail(st);
  }
  RTM_LOG(3, "RTM state collection complete.");
  if ((st = PsRuntimeRestore()) != HXK_OK) {
    RTM_ERR(st, "PortSet runtime restore failed of ps %s : %s", gPs.name);
    return fail(st);
  }
  RTM_LOG(3, "Starting per port RTM state restore.");
  if ((st = ForAllPorts(ps, RestoreV1, nullptr)) != HXK_OK) {
    RTM_ERR(st, "Failed to restore RTM per port runtime state : %s");
    PsRuntimeComplete(1);
    return fail(st);
  }
  RTM_LOG(3, "Portset %s upgrade completed", gPs.name);
  hxk_PortsetRelease(ps);
  PsRuntimeComplete(1);
  PsClientsDestroy();
  AcquireCheck();
  return HashEmpty(1, gHashMap);
}

void UpgradePort(uint32_t port, uint8_t container) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 1, &ps);
  if (st != HXK_OK) {
    RTM_ERR(st, "Error acquiring portset for portId 0x%x : %s", port);
    return;
  }
  std::unique_lock<std::mutex> g(gStateMu);
  PortEntry* e = FindPortEntry(gPerPortHashMap, port);
  if (container) {
    // The platform keeps no switch port properties: nothing to rewrite.
    RTM_LOG(5, "Get prop for Associated port 0x%x failed: %s", port, hxk_StatusToString(HXK_NOT_SUPPORTED));
  } else if (e && Block(port) == HXK_OK) {
    PerPortUpgradeSave(port, e);
  }
  g.unlock();
  hxk_PortsetRelease(ps);
}

HXK_ReturnStatus GetRestoreStateV1(const char* name, uint32_t port) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 1, &ps);
  if (st != HXK_OK) {
    RTM_ERR(st, "Error acquiring portset for portId 0x%x : %s", port);
    return HXK_OK;
  }
  hxk_SpinlockReadLock(gClientLock);
  if (!gClientsUnregistered) {
    std::lock_guard<std::mutex> g(gStateMu);
    PortEntry* e = FindPortEntry(gPerPortHashMap, port);
    bool pending = false, failed = false;
    for (PortClientNode* c = e ? e->clients : nullptr; c && !failed; c = c->next) {
      if (c->len == 0) continue;
      if (std::strncmp(c->to->name, name, RTM_CLIENT_NAME_LEN) != 0) {
        pending = true;
        continue;
      }
      st = Timed(c->to, reinterpret_cast<const void*>(c->to->ops.restore),
                 [&] { return c->to->ops.restore(c, port, c->buf, c->len, nullptr); });
      if (st == HXK_OK) {
        FreeNodeBuf(c);
        RTM_LOG(5, "RTM restored state for client %s port 0x%x", c->to->name, port);
      } else {
        RTM_ERR(st, "Restore Runtime state FAIL for client %s port 0x%x : %s", c->to->name, port);
        for (PortClientNode* n = e->clients; n; n = n->next) FreeNodeBuf(n);
        failed = true;
      }
    }
    if (e && !pending && !failed) {
      st = Unblock(port);
      if (st != HXK_OK) RTM_ERR(st, "Failed to custom unblock port: 0x%x : %s", port);
    }
  }
  hxk_SpinlockReadUnlock(gClientLock);
  hxk_PortsetRelease(ps);
  return HXK_OK;
}

HXK_ReturnStatus StateRestoreComplete() {
  std::lock_guard<std::mutex> g(gStateMu);
  if (gPerPortHashMap == nullptr) return HXK_OK;
  for (auto& b : gPerPortHashMap->buckets)
    for (HashNode* n = b.head; n; n = n->next)
      for (PortClientNode* c = reinterpret_cast<PortEntry*>(n)->clients; c; c = c->next)
        if (c->buf) return HXK_EINPROGRESS;
  return HXK_OK;
}

}  // namespace ozn::rtm
