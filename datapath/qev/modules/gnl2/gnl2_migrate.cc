// A moving VM's ports take the MAC table of their logical network along:
// the live-migration client of each portset, and the per-port record it
// shares with the live-upgrade client (one record per network, the first
// port of the network carrying it).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "gnl2_state.h"

namespace {

const char* Name(GNL2_StateClient who) { return who == GNL2_StateClient::Rtm ? "rtm" : "valtry"; }

GNL2_CheckedNetwork* FindChecked(GNL2_CheckedList* list, const char* ps, uint32_t networkID) {
  for (GNL2_CheckedNetwork* c = list ? list->first : nullptr; c != nullptr; c = c->next)
    if (c->networkID == networkID && std::strncmp(c->psName, ps, sizeof c->psName) == 0) return c;
  return nullptr;
}

HXK_ReturnStatus AddChecked(GNL2_StateClient who, GNL2_CheckedList** list, const char* ps, uint32_t networkID) {
  if (*list == nullptr) {
    *list = GNL2_New<GNL2_CheckedList>();
    if (*list == nullptr) {
      if (who == GNL2_StateClient::Rtm) GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate space for rtm network list header");
      else GNL2_ERR(HXK_NO_MEMORY, "Fail to allocate space for valtry network list header");
      return HXK_NO_MEMORY;
    }
  }
  auto* node = GNL2_New<GNL2_CheckedNetwork>();
  if (node == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Fail to allocate space for checked network node");
    return HXK_NO_MEMORY;
  }
  hxk_Strlcpy(node->psName, ps, sizeof node->psName);
  node->networkID = networkID;
  if ((*list)->last) (*list)->last->next = node;
  else (*list)->first = node;
  (*list)->last = node;
  return HXK_OK;
}

// The port's network with a reference, under the instance's shared lock.
GNL2_Network* PortNetwork(GNL2_Port* p) {
  GNL2_Instance* in = p->instance;
  if (in == nullptr) return nullptr;
  GNL2_InstanceLockNonexcl(in);
  GNL2_Network* n = p->network ? GNL2_RefNetwork(p->network) : nullptr;
  GNL2_InstanceUnlockNonexcl(in);
  return n;
}

// "[port:0x%0x]" with the network and the switch when the port has them.
void PortPrefix(GNL2_Port* p, char* out, size_t len) {
  GNL2_Network* n = p->network;
  if (n && n->instance) std::snprintf(out, len, "[port:0x%0x network:%d switch:%s]", p->portID, int(n->networkID), n->instance->psName);
  else if (n) std::snprintf(out, len, "[port:0x%0x network:%d]", p->portID, int(n->networkID));
  else std::snprintf(out, len, "[port:0x%0x]", p->portID);
}

void AdvertisePortMAC(GNL2_Port* p, const char* after) {
  char pre[192];
  PortPrefix(p, pre, sizeof pre);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(p->portID, 1, &ps);
  if (st != HXK_OK) {
    GNL2_ERR(st, "%s Failed to get portset handle", pre);
    GNL2_UnrefPort(p);
    return;
  }
  if (p->network != nullptr && p->hxknic != nullptr) {
    if (!GNL2_IsUsableIP(p->hxknic->ip)) {
      GNL2_LOG(5, "%s hxknic has no valid IP address", pre);
    } else if (GNL2_IsZeroMAC(p->mac)) {
      GNL2_LOG(5, "%s No unicast address for sending RARP", pre);
    } else if ((st = hxk_PortAdvertiseUnicastAddr(p->portID)) == HXK_OK) {
      GNL2_LOG(5, "%s MAC address advertisement triggered after %s", pre, after);
    } else {
      GNL2_ERR(st, "%s Failed to advertise port MAC address", pre);
    }
  }
  hxk_PortsetRelease(ps);
  GNL2_UnrefPort(p);
}

}  // namespace

void GNL2AdvertisePortMACAfterRtm(void* port) { AdvertisePortMAC(static_cast<GNL2_Port*>(port), "Rtm"); }
void GNL2AdvertisePortMACAfterValtry(void* port) { AdvertisePortMAC(static_cast<GNL2_Port*>(port), "valtry"); }

void GNL2_StateFreeChecked(GNL2_CheckedList** list) {
  if (list == nullptr || *list == nullptr) return;
  for (GNL2_CheckedNetwork *c = (*list)->first, *next; c != nullptr; c = next) {
    next = c->next;
    GNL2_Free(c);
  }
  GNL2_Free(*list);
  *list = nullptr;
}

uint32_t GNL2_StatePortSize(GNL2_StateClient who, uint32_t portID, GNL2_CheckedList** list) {
  GNL2_Port* p = GNL2_GetPortFromNcsByPortID(portID);
  GNL2_Network* n = p ? PortNetwork(p) : nullptr;
  if (n == nullptr) {
    if (who == GNL2_StateClient::Rtm) GNL2_LOG(5, "Not a GNL2 port[%#x]", portID);
    else GNL2_LOG(5, "Not a GNL2 port[%u]", portID);
    return 0;
  }
  uint32_t size = 0;
  const char* ps = n->instance->psName;
  if (FindChecked(*list, ps, n->networkID) != nullptr) {
    GNL2_LOG(5, "The network has already been checked");
  } else if (AddChecked(who, list, ps, n->networkID) != HXK_OK) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to add GNL2 network[%d] to checked list", int(n->networkID));
    size = GNL2_STATE_SIZE_FAILED;
  } else {
    const uint32_t count = GNL2_SwGetBridgeEntryCount(n);
    size = count ? GNL2_PORT_RECORD_HDR + GNL2_BTE_LEN * count : 0;
    GNL2_LOG(3, "Get %s data %d bytes", Name(who), static_cast<int>(size));
  }
  GNL2_UnrefNetwork(n);
  return size;
}

void GNL2_StatePortSave(GNL2_StateClient who, uint32_t portID, uint8_t* buf, uint32_t size, uint32_t* written,
                        GNL2_CheckedList* list) {
  *written = 0;
  GNL2_Port* p = GNL2_GetPortFromNcsByPortID(portID);
  GNL2_Network* n = p ? PortNetwork(p) : nullptr;
  if (n == nullptr) {
    GNL2_LOG(5, "Not a GNL2 port[%u]", portID);
    return;
  }
  GNL2_CheckedNetwork* c = FindChecked(list, n->instance->psName, n->networkID);
  if (c == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to find GNL2 network[%d] during saving phase", int(n->networkID));
  } else if (!c->saved) {
    c->saved = 1;
    if (buf == nullptr || size < 24) {
      if (who == GNL2_StateClient::Rtm) GNL2_ERR(HXK_FAILURE, "Rtm buffer is too small: %d bytes", int(size));
      else GNL2_ERR(HXK_FAILURE, "Valtry buffer is too small: %d bytes", int(size));
    } else {
      const uint32_t count =
          GNL2_SwCopyBridgeEntries(n, buf + GNL2_PORT_RECORD_HDR, (size - GNL2_PORT_RECORD_HDR) / GNL2_BTE_LEN);
      GNL2_LOG(3, "%u entries copied", count);
      if (count > 0) {
        GNL2_PutU32(buf, n->networkID);
        GNL2_PutU32(buf + 4, count);
        *written = GNL2_PORT_RECORD_HDR + GNL2_BTE_LEN * count;
      }
    }
  }
  GNL2_UnrefNetwork(n);
}

HXK_ReturnStatus GNL2_StatePortRestore(GNL2_StateClient who, uint32_t portID, const uint8_t* buf, uint32_t size,
                                       uint64_t elapsedMs, bool* notOverlay) {
  *notOverlay = false;
  const uint32_t id = buf != nullptr && size >= 4 ? GNL2_GetU32(buf) : 0;
  auto failed = [&](HXK_ReturnStatus st) {
    GNL2_ERR(st, "Failed to check migrating data on port %d", static_cast<int>(portID));
    return st;
  };
  if (elapsedMs > GNL2_STATE_MAX_ELAPSED_MS) {
    GNL2_ERR(HXK_TIMEOUT, "Migrating BTEs for GNL2 network[%u] has elapsed about %lu millisecond", id,
             static_cast<unsigned long>(elapsedMs));
    return failed(HXK_TIMEOUT);
  }
  GNL2_LOG(3, "Migrating BTEs for GNL2 network[%u] are valid, elapsed about %lu millisecond", id,
           static_cast<unsigned long>(elapsedMs));
  uint32_t networkID = 0, count = 0;
  if (!GNL2_StatePortRecordFits(buf, size, &networkID, &count)) {
    GNL2_ERR(HXK_BUF_TOO_SMALL, "Migrating buffer is smaller than data size: %d", static_cast<int>(size));
    return failed(HXK_BUF_TOO_SMALL);
  }
  if (!GNL2_IsValidNetworkID(networkID)) {
    GNL2_ERR(HXK_BAD_PARAM, "Invalid GNL2 ID[%u] in migrating data", networkID);
    return failed(HXK_BAD_PARAM);
  }
  GNL2_Port* p = GNL2_GetPortFromNcsByPortID(portID);
  GNL2_Network* n = p ? PortNetwork(p) : nullptr;
  if (n == nullptr) {
    GNL2_ERR(HXK_BAD_PARAM, "Not a GNL2 port[%u]", portID);
    *notOverlay = true;
    if (who == GNL2_StateClient::Rtm) failed(HXK_BAD_PARAM);
    return HXK_OK;
  }
  HXK_ReturnStatus st = GNL2_SwRestoreBridgeEntries(n, buf + GNL2_PORT_RECORD_HDR, count);
  char pre[192];
  PortPrefix(p, pre, sizeof pre);
  if (st != HXK_OK) GNL2_ERR(st, "%s Failed to restore remote BTEs", pre);
  const bool linkUp = n->cp.linkUp != 0;
  GNL2_UnrefNetwork(n);
  if (!linkUp) return st;
  GNL2_RefPort(p);
  const bool rtm = who == GNL2_StateClient::Rtm;
  ozn_HelperTask task{rtm ? GNL2AdvertisePortMACAfterRtm : GNL2AdvertisePortMACAfterValtry,
                      reinterpret_cast<uintptr_t>(p), 500, 0, 0};
  HXK_ReturnStatus pst = ozn_HelperPostTask(0, &task);
  if (pst != HXK_OK) {
    if (rtm) GNL2_ERR(pst, "Failed to post port MAC advertisement helper task in rtm restore");
    else GNL2_ERR(pst, "Failed to post port MAC advertisementhelper task in valtry restore");
    GNL2_UnrefPort(p);
    return pst;
  }
  return st;
}

// ---- the live-migration client ----

namespace {

// The switch gives no cookie: the networks checked during one move.
GNL2_CheckedList* gnl2ValtryChecked = nullptr;

int32_t GNL2ValtryGetSize(uint32_t port) {
  return static_cast<int32_t>(GNL2_StatePortSize(GNL2_StateClient::Valtry, port, &gnl2ValtryChecked));
}

int32_t GNL2ValtrySave(uint32_t port, uint8_t* buf, uint32_t size, uint32_t* written) {
  uint32_t w = 0;
  GNL2_StatePortSave(GNL2_StateClient::Valtry, port, buf, size, &w, gnl2ValtryChecked);
  if (written) *written = w;
  return HXK_OK;
}

int32_t GNL2ValtryRestore(uint32_t port, const uint8_t* buf, uint32_t size, uint64_t elapsedMs) {
  bool notOverlay = false;
  return static_cast<int32_t>(
      GNL2_StatePortRestore(GNL2_StateClient::Valtry, port, buf, size, elapsedMs, &notOverlay));
}

void GNL2ValtryFreeCookie(GNL2_CheckedList** list) { GNL2_StateFreeChecked(list); }

// Phases 0 and 1 end the move; a later phase still needs the list.
void GNL2ValtryCompleted(int phase, uint32_t) {
  if (phase == 0 || phase == 1) GNL2ValtryFreeCookie(&gnl2ValtryChecked);
}

const hxk_GNSValtryStateOps gnl2ValtryStateOps = {GNL2ValtryGetSize, GNL2ValtrySave, GNL2ValtryRestore,
                                                  GNL2ValtryCompleted};

}  // namespace

HXK_ReturnStatus GNL2_ValtryActivate(const char* psName, GNL2GnsClientHandles* h) {
  GNL2_LOG(3, "Registering Valtry CBs for ps %s", psName);
  HXK_ReturnStatus st =
      hxk_GNSValtryClientRuntimeRegister(psName, "com.talvor.net.vxlan", &gnl2ValtryStateOps, &h->valtry);
  if (st != HXK_OK) {
    h->valtry = nullptr;
    GNL2_ERR(st, "Failed to register Valtry CBs for ps %s", psName);
  }
  return st;
}

void GNL2_ValtryDeactivate(GNL2GnsClientHandles* h) {
  if (h->valtry == nullptr) return;
  GNL2_LOG(3, "Unregistering Valtry CBs for ps %s", h->psName);
  hxk_GNSValtryClientRuntimeUnregister(h->valtry);
  h->valtry = nullptr;
  // Nothing is left at unload; a move under way on another switch only
  // loses its list, and its entries are learnt again.
  GNL2ValtryFreeCookie(&gnl2ValtryChecked);
}
