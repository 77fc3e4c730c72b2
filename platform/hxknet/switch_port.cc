// Ports: connecting and disconnecting them, their facts, blocks and
// associations, and the handles of uplinks.
#include "platform/hxknet/switch_state.h"

namespace hxk::net {

// The elements of one chain in running order, which insertion keeps: ranks
// keep their relative order, and a rank with elements cannot go.
std::vector<ElemPtr> Snapshot(PortRec* p, uint32_t chain) { return p->chains[chain]; }

namespace {
// The limit counts the terminating NUL. ConnectPort refuses 133 characters or more, so the longest
// ID has 132 and fits a buffer of the size that hxk_VMUUIDGetMaxLength reports.
constexpr uint32_t kVmUuidMax = 133;
}  // namespace

// Copies the first entry with this key while the mutex is held, so the caller's bytes stay good
// after the port goes. On false, for a missing port or key, the output is untouched.
bool PortConnectData(hxk_PortID port, const std::string& key, std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return false;
  for (auto& [k, v] : p->options.gnsData) {
    if (k != key) continue;
    *out = v;
    return true;
  }
  return false;
}

bool PortConnectFlags(hxk_PortID port, uint32_t* out) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return false;
  *out = p->options.gnsFlags;
  return true;
}

// Registers the port under the mutex, then tells the class layer, the packet filter, the back end
// and the event listeners with the mutex released. Returns HXK_PORT_INVALID when an ID is too
// long, the GNS port ID is already on this portset, no slot is free or the class layer refuses.
hxk_PortID Switch::ConnectPort(hxk_Portset* ps, PortOptions options) {
  if (options.vmUUID.size() >= kVmUuidMax || options.gnsPortId.size() >= HXK_GNS_PORT_ID_LEN)
    return HXK_PORT_INVALID;
  if (!options.gnsPortId.empty()) {
    const char* kAlias = "com.talvor.common.port.alias";
    bool has = false;
    // An alias entry the caller supplied wins. One is added only when the key is absent, and only
    // for ports with a GNS port ID.
    for (auto& kv : options.gnsData) has = has || kv.first == kAlias;
    if (!has) {
      const std::string& a = options.alias.empty() ? options.name : options.alias;
      std::vector<uint8_t> v(a.begin(), a.end());
      // The terminating NUL is part of the stored data, so an alias of "web" becomes four bytes.
      v.push_back(0);
      options.gnsData.emplace_back(kAlias, std::move(v));
    }
  }
  if (options.clientType == 0)
    options.clientType = options.uplink ? HXK_PORT_CLIENT_UPLINK : HXK_PORT_CLIENT_VNIC;
  // Copied out now because the options are moved into the record below, while these three are
  // needed after that.
  std::shared_ptr<Backend> backend = options.backend;
  bool uplink = options.uplink;
  std::string name = options.name;
  hxk_PortID id;
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (!options.gnsPortId.empty()) {
      // The port list and the port map change together under the mutex, so an ID taken from the
      // list has a record. GNS port IDs are unique within one portset only; another portset may
      // hold the same one.
      for (hxk_PortID p : ps->ports)
        if (S().Port(p)->options.gnsPortId == options.gnsPortId) return HXK_PORT_INVALID;
    }
    // The lowest free slot is taken, so an index is reused after a disconnect: with slots 0 and 2
    // in use, the new port gets index 1. A full table refuses the port.
    auto slot = std::find(ps->byIndex.begin(), ps->byIndex.end(), HXK_PORT_INVALID);
    if (slot == ps->byIndex.end()) return HXK_PORT_INVALID;
    auto rec = std::make_unique<PortRec>();
    rec->id = AllocPortID();
    rec->ps = ps;
    rec->index = static_cast<uint32_t>(slot - ps->byIndex.begin());
    rec->options = std::move(options);
    id = rec->id;
    SetSlot(*slot, id);
    ps->ports.push_back(id);
    S().ports[id] = std::move(rec);
    // Published last, once the record is filled in and can be found by its ID.
    Publish(S().Port(id));
  }
  PortOptions facts;
  {
    std::lock_guard<std::mutex> g(S().mu);
    // A copy, because the class layer and the packet filter read these facts after the mutex is
    // released.
    facts = S().Port(id)->options;
  }
  // A refusal takes back the registration: view, list entry, slot and record. The back end has not
  // been attached and the connect events have not been posted yet, so there is nothing to undo for
  // them.
  if (!cls::OnPortConnected(ps, id, facts)) {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().ports.find(id);
    Unpublish(it->second.get());
    auto& v = it->second->ps->ports;
    v.erase(std::remove(v.begin(), v.end(), id), v.end());
    SetSlot(it->second->ps->byIndex[it->second->index], HXK_PORT_INVALID);
    S().ports.erase(it);
    return HXK_PORT_INVALID;
  }
  PktfilOnPortConnected(id, facts);
  // Attached only after the class layer has accepted the port and the packet filter knows it,
  // since the back end may start sending input from here on.
  if (backend) backend->Attach(id);
  if (uplink) PostUplinkEvent(name, HXK_UPLINK_EVENT_CONNECT);
  PostPortState(id, HXK_PORT_STATE_CONNECTED);
  return id;
}

void Switch::SetUplinkLink(hxk_PortID port, bool up) {
  std::string name;
  {
    std::lock_guard<std::mutex> g(S().mu);
    PortRec* p = S().Port(port);
    if (p == nullptr || !p->options.uplink) return;
    // The name is copied so that the event and the class layer's hook run without the mutex. A
    // port that is gone or is not an uplink is ignored.
    name = p->options.name;
  }
  PostUplinkEvent(name, up ? HXK_UPLINK_EVENT_LINK_UP : HXK_UPLINK_EVENT_LINK_DOWN);
  cls::OnUplinkLink(port, up);
}

// Takes the port apart in stages, releasing the mutex whenever outside code is called. Each stage
// looks the port up again, because a callback or another thread may have finished the disconnect
// in between.
void Switch::DisconnectPort(hxk_PortID port) {
  PostPortState(port, HXK_PORT_STATE_DISCONNECTING);
  cls::OnPortDisconnecting(port);
  std::shared_ptr<Backend> backend;
  std::string uplinkName;
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (PortRec* p = S().Port(port)) {
      // This shared reference keeps the back end alive for the Detach call after the unlock.
      backend = p->options.backend;
      if (p->options.uplink) uplinkName = p->options.name;
    }
  }
  // Told while the port is still there, so the listener can look at it.
  if (!uplinkName.empty()) PostUplinkEvent(uplinkName, HXK_UPLINK_EVENT_DISCONNECT);
  // No more input from the back end while the port goes away.
  if (backend) backend->Detach(port);
  PktfilOnPortDisconnecting(port);
  std::vector<ElemPtr> elems;
  {
    std::lock_guard<std::mutex> g(S().mu);
    PortRec* p = S().Port(port);
    if (p == nullptr) return;
    // Off the port before their callbacks run, so a callback that removes
    // its own element finds it gone instead of running twice.
    for (uint32_t c = 0; c < 2; ++c) {
      for (auto& e : Snapshot(p, c)) elems.push_back(e);
      p->chains[c].clear();
    }
    // The new view has empty chains, so sends that start from now on run none of the removed
    // elements.
    Publish(p);
  }
  // A send already inside the chain ends on the elements it started with;
  // only those whose callback may free what they read wait for it first.
  for (auto& e : elems) {
    if (e->pre_remove == nullptr) continue;
    QuiesceElem(e.get());
    e->pre_remove(e.get(), port, e->priv);
  }
  if (hxk::Host::Current() != nullptr) hxk_NetEventPortEventPost(port, HXK_PORT_EVENT_DISCONNECT, nullptr);
  std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>> removals;
  // Declared outside the locked block, so the record is destroyed when the method returns: after
  // the remove functions and the class layer's last call, and without the mutex.
  std::unique_ptr<PortRec> doomed;
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().ports.find(port);
    // Of two disconnects racing for one port, only the one that still finds the record goes on, so
    // the stored values are handed to their remove functions once.
    if (it == S().ports.end()) return;
    Unpublish(it->second.get());
    doomed = std::move(it->second);
    S().ports.erase(it);
    DropNCS(doomed->ncs, removals);
    auto& v = doomed->ps->ports;
    v.erase(std::remove(v.begin(), v.end(), port), v.end());
    // From here on ConnectPort may give this index to a new port.
    SetSlot(doomed->ps->byIndex[doomed->index], HXK_PORT_INVALID);
  }
  RunRemovals(removals);
  cls::OnPortGone(port);
}

// Stores the filters and publishes a new view, without which frame-path readers would keep the old
// ones. If the port is gone, the passed reference is simply dropped.
void SetPortPktfil(hxk_PortID port, std::shared_ptr<const PktfilPort> filters) {
  std::lock_guard<std::mutex> g(S().mu);
  if (PortRec* p = S().Port(port)) {
    p->pktfil = std::move(filters);
    Publish(p);
  }
}

// Works as SetPortPktfil does, for the class layer's record.
void SetPortClassRecord(hxk_PortID port, std::shared_ptr<PortExtra> record) {
  std::lock_guard<std::mutex> g(S().mu);
  if (PortRec* p = S().Port(port)) {
    p->cls = std::move(record);
    Publish(p);
  }
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

HXK_ReturnStatus hxk_PortIsUplink(hxk_PortID port, int* isUplink) {
  if (isUplink == nullptr) return HXK_BAD_PARAM;
  // Asked per frame: the port's published slot answers without the state
  // mutex or a reference on its view.
  if (Views::Slot* s = Views::Get().Find(port)) [[likely]] {
    // The acquire load comes first so that the relaxed read of the uplink flag below sees what was
    // written before the host was stored. An empty slot, or one of another host, falls through to
    // the locked lookup, which decides between an answer and HXK_NOT_FOUND.
    const hxk::Host* h = s->host.load(std::memory_order_acquire);
    if (h != nullptr && h == hxk::Host::Current()) {
      *isUplink = s->uplink.load(std::memory_order_relaxed);
      return HXK_OK;
    }
  }
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  *isUplink = p->options.uplink;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortClientNameGet(hxk_PortID port, char* name, uint32_t len) {
  if (name == nullptr || len == 0) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  // A name that does not fit is cut, still terminated, and reported as HXK_OK, unlike in
  // hxk_PortGetVMUUID.
  std::snprintf(name, len, "%s", p->options.name.c_str());
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetClientType(hxk_PortID port, uint32_t* type) {
  if (type == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  *type = p->options.clientType;
  return HXK_OK;
}

uint32_t hxk_VMUUIDGetMaxLength(void) { return kVmUuidMax; }

HXK_ReturnStatus hxk_PortGetVMUUID(hxk_PortID port, char* uuid, uint32_t len) {
  if (uuid == nullptr || len == 0) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr || p->options.vmUUID.empty()) return HXK_NOT_FOUND;
  const std::string& id = p->options.vmUUID;
  std::snprintf(uuid, len, "%s", id.c_str());
  // Needs room for the NUL as well: a 36-character ID with len 36 is written as 35 characters plus
  // NUL and gives HXK_BUF_TOO_SMALL.
  return id.size() < len ? HXK_OK : HXK_BUF_TOO_SMALL;
}

// Takes a null record so callers can pass a lookup result straight in. Only the VNIC and container
// client types count.
static bool HasVnic(const PortRec* p) {
  return p != nullptr &&
         (p->options.clientType == HXK_PORT_CLIENT_VNIC || p->options.clientType == HXK_PORT_CLIENT_CONTAINER);
}

HXK_ReturnStatus hxk_VNICHandleGet(hxk_PortID port, hxk_VNICHandle* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (!HasVnic(S().Port(port))) return HXK_NOT_FOUND;
  // Port IDs are never reused, so the ID names the vNIC for good.
  *out = port;
  return HXK_OK;
}

HXK_ReturnStatus hxk_VNICIndexGet(hxk_VNICHandle vnic, uint32_t* index) {
  if (index == nullptr) return HXK_BAD_PARAM;
  // Refused before the cast, which could otherwise cut a wide handle down to the ID of some other
  // port.
  if (vnic == 0 || vnic > UINT32_MAX) return HXK_NOT_FOUND;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(static_cast<hxk_PortID>(vnic));
  if (!HasVnic(p)) return HXK_NOT_FOUND;
  *index = p->options.vnicIndex;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortCustomBlock(hxk_PortID port, uint32_t reason, uint32_t flags) {
  (void)flags;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  // Blocks are counted per reason: two blocks for one reason need two unblocks for it.
  p->blocks[reason]++;
  Publish(p);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortCustomUnblock(hxk_PortID port, uint32_t reason, uint32_t flags) {
  (void)flags;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  auto it = p->blocks.find(reason);
  if (it == p->blocks.end()) return HXK_NOT_FOUND;
  // An entry goes when its count reaches zero, so one that is found holds at least 1 and the
  // decrement cannot wrap. The view is published only then, as a lower count that is still above
  // zero leaves the port blocked.
  if (--it->second == 0) {
    p->blocks.erase(it);
    Publish(p);
  }
  return HXK_OK;
}

// Asked on the frame path (before injecting into a port): read from the
// port's view, which every block change publishes, not under the mutex.
int hxk_PortIsBlocked(hxk_PortID port) {
  // An unknown port has no view and reads as not blocked, so 0 does not tell the caller that the
  // port exists.
  const ViewPtr v = FindView(port);
  return v != nullptr && v->blocked;
}

// Gives the slot that ConnectPort picked; hxk_PortsetGetPortFromIndex is the way back. The index
// is fixed while the port is connected and may name another port afterwards.
HXK_ReturnStatus hxk_PortsetPortIndex(hxk_PortID port, uint32_t* index) {
  if (index == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  *index = p->index;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortIsZVPort(hxk_PortID port, int* isZVPort) {
  if (isZVPort == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  *isZVPort = !p->options.gnsPortId.empty();
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortLookupGNSPortID(hxk_PortID port, char* buf, uint32_t len) {
  if (buf == nullptr || len == 0) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr || p->options.gnsPortId.empty()) return HXK_NOT_FOUND;
  return CopyId(p->options.gnsPortId, buf, len);
}

HXK_ReturnStatus hxk_PortFindByGNSPortID(const char* gnsId, const char* portId, hxk_PortID* out) {
  // An empty port ID is refused because it would match ports that have none.
  if (gnsId == nullptr || portId == nullptr || out == nullptr || *portId == '\0') return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& ps : S().portsets) {
    // Several portsets may carry the same GNS ID, so the search goes on to the next one when the
    // port is not found here.
    if (ps->gnsId != gnsId) continue;
    for (hxk_PortID id : ps->ports) {
      if (S().Port(id)->options.gnsPortId == portId) {
        *out = id;
        return HXK_OK;
      }
    }
  }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_PortGetAssociatedPort(hxk_PortID port, hxk_PortID* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  // The ID is given as stored, without looking that port up, so the caller must be ready for it to
  // be gone.
  if (p == nullptr || p->options.associatedPort == HXK_PORT_INVALID) return HXK_NOT_FOUND;
  *out = p->options.associatedPort;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortUpdateDispatchStatsDir(hxk_PortID port, const hxk_Pkt* pkt, uint32_t dir, uint32_t flags) {
  (void)flags;
  // The direction is an index into the two-entry counter arrays, so it is checked before any use.
  if (pkt == nullptr || dir > HXK_PORT_DIR_OUTPUT) return HXK_BAD_PARAM;
  uint32_t len = hxk_PktFrameLenGet(pkt);
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  p->counters->pkts[dir]++;
  p->counters->bytes[dir] += len;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetDispatchStats(hxk_PortID port, hxk_PortDispatchStats* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  for (int d = 0; d < 2; ++d) {
    out->pkts[d] = p->counters->pkts[d];
    out->bytes[d] = p->counters->bytes[d];
  }
  return HXK_OK;
}

// Each success allocates a handle that the caller must give to hxk_UplinkRelease. The handle
// stores only the port ID and does not keep the port connected.
HXK_ReturnStatus hxk_UplinkGetByName(const char* name, hxk_Uplink* out) {
  if (name == nullptr || out == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& [id, p] : S().ports) {
    if (p->options.uplink && p->options.name == name) {
      *out = new hxk_UplinkRef{id};
      return HXK_OK;
    }
  }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_UplinkGetPortID(hxk_Uplink uplink, hxk_PortID* out) {
  if (uplink == nullptr || out == nullptr) return HXK_BAD_PARAM;
  *out = uplink->port;
  return HXK_OK;
}

void hxk_UplinkRelease(hxk_Uplink uplink) { delete uplink; }

HXK_ReturnStatus hxk_PortAssociate(hxk_PortID port, hxk_PortID withPort) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  // Existence is checked first, so associating an unknown ID with itself gives HXK_NOT_FOUND, not
  // HXK_BAD_PARAM.
  if (p == nullptr || S().Port(withPort) == nullptr) return HXK_NOT_FOUND;
  if (port == withPort) return HXK_BAD_PARAM;
  // One-way: only the first port's record changes, and a previous association is replaced.
  p->options.associatedPort = withPort;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetNumAssociatingPorts(hxk_PortID port, uint32_t* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  uint32_t n = 0;
  // Only ports on the same portset are looked at.
  for (hxk_PortID id : p->ps->ports)
    if (PortRec* q = S().Port(id); q && q->options.associatedPort == port) ++n;
  *count = n;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetAssociatingPorts(hxk_PortID port, hxk_PortID* ports, uint32_t max, uint32_t* count) {
  if (count == nullptr || (max > 0 && ports == nullptr)) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  uint32_t n = 0;
  for (hxk_PortID id : p->ps->ports) {
    PortRec* q = S().Port(id);
    if (q == nullptr || q->options.associatedPort != port) continue;
    // Stopping at a full array is not an error: with three associating ports and max 2, two IDs
    // are written, the count is 2 and the status is HXK_OK. Ask hxk_PortGetNumAssociatingPorts for
    // the full number.
    if (n == max) break;
    ports[n++] = id;
  }
  *count = n;
  return HXK_OK;
}

}  // extern "C"
