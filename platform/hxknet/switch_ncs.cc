// Client storage: a value per registered client kept on each port and portset.
#include "platform/hxknet/switch_state.h"

namespace hxk::net {

// The caller holds the state mutex, so no remove function is called here: each goes into `out`
// with its client and value, for RunRemovals after the unlock. A value whose client is unknown or
// has no remove function is just dropped.
void DropNCS(hxk_NCS& ncs, std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>>& out) {
  for (auto& [c, d] : ncs.data) {
    auto it = S().clients.find(c);
    if (it != S().clients.end() && it->second.props.remove) out.push_back({it->second.props.remove, {c, d}});
  }
  ncs.data.clear();
}

// Call this without the state mutex: a remove function may call back into the entry points below,
// which lock that same non-recursive mutex.
void RunRemovals(const std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>>& v) {
  for (auto& [fn, cd] : v) fn(cd.first, cd.second);
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

HXK_ReturnStatus hxk_NCSRegisterClient(const hxk_NCSClientProps* props, hxk_NCSClient* out) {
  if (props == nullptr || out == nullptr || props->name == nullptr ||
      (props->type != HXK_NCS_TYPE_PORT && props->type != HXK_NCS_TYPE_PORTSET && props->type != HXK_NCS_TYPE_UPLINK))
    return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  // Names must be unique because hxk_NCSGetByName finds a client by its name alone.
  for (auto& [id, c] : S().clients)
    if (c.name == props->name) return HXK_EXISTS;
  hxk_NCSClient id = S().next_client++;
  Client c{*props, props->name};
  // The string made above owns the name. The caller's pointer is cleared because its text need not
  // outlive this call.
  c.props.name = nullptr;
  S().clients[id] = c;
  *out = id;
  return HXK_OK;
}

HXK_ReturnStatus hxk_NCSUnregisterClient(hxk_NCSClient client) {
  std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>> removals;
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().clients.find(client);
    if (it == S().clients.end()) return HXK_NOT_FOUND;
    auto drop = [&](hxk_NCS& ncs) {
      auto d = ncs.data.find(client);
      if (d == ncs.data.end()) return;
      if (it->second.props.remove) removals.push_back({it->second.props.remove, {client, d->second}});
      ncs.data.erase(d);
    };
    for (auto& [id, p] : S().ports) drop(p->ncs);
    for (auto& ps : S().portsets) drop(ps->ncs);
    // Erased last, since drop reads the remove function through this iterator.
    S().clients.erase(it);
  }
  RunRemovals(removals);
  return HXK_OK;
}

// The handle points into the port's record, so it is valid only until DisconnectPort frees that
// record.
HXK_ReturnStatus hxk_PortGetNCS(hxk_PortID port, hxk_NCSHandle* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  *out = &p->ncs;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetGetNCS(hxk_Portset* ps, hxk_NCSHandle* out) {
  if (ps == nullptr || out == nullptr) return HXK_BAD_PARAM;
  *out = &ps->ncs;
  return HXK_OK;
}

HXK_ReturnStatus hxk_NCSDataGet(hxk_NCSHandle ncs, hxk_NCSClient client, uint64_t* data) {
  if (ncs == nullptr || data == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  auto it = ncs->data.find(client);
  if (it == ncs->data.end()) return HXK_NOT_FOUND;
  *data = it->second;
  return HXK_OK;
}

HXK_ReturnStatus hxk_NCSDataSet(hxk_NCSHandle ncs, hxk_NCSClient client, uint64_t data) {
  if (ncs == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  // Only a registered client may store a value. Replacing one does not call remove for the old
  // value: after setting 5 and then 9, only 9 is handed over at removal.
  if (S().clients.count(client) == 0) return HXK_NOT_FOUND;
  ncs->data[client] = data;
  return HXK_OK;
}

HXK_ReturnStatus hxk_NCSGetByName(hxk_NCSHandle ncs, const char* clientName, uint64_t* data) {
  if (ncs == nullptr || clientName == nullptr || data == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& [id, c] : S().clients) {
    if (c.name != clientName) continue;
    auto it = ncs->data.find(id);
    // The same status covers a client without a value here and, below the loop, a name nobody
    // registered.
    if (it == ncs->data.end()) return HXK_NOT_FOUND;
    *data = it->second;
    return HXK_OK;
  }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_NCSDataUnset(hxk_NCSHandle ncs, hxk_NCSClient client) {
  if (ncs == nullptr) return HXK_BAD_PARAM;
  hxk_NCSRemoveFn fn = nullptr;
  uint64_t value = 0;
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = ncs->data.find(client);
    if (it == ncs->data.end()) return HXK_NOT_FOUND;
    value = it->second;
    // Erased under the mutex before the remove function runs, so a disconnect at the same time
    // cannot collect the value a second time.
    ncs->data.erase(it);
    auto c = S().clients.find(client);
    if (c != S().clients.end()) fn = c->second.props.remove;
  }
  if (fn) fn(client, value);
  return HXK_OK;
}

}  // extern "C"
