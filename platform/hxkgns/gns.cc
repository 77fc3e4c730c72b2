// The property store (see hxk/gns.h), one per host.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/module.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

// Keeps named byte values for ports, switches and the whole host, and passes port and switch
// writes to the modules registered for the key. Such a write has three steps: Take picks the
// matching clients under the store's lock, Call runs their operations with the lock released, and
// the value is stored once none has refused. Reads hand out pointers that Keep holds alive for the
// calling thread. Values written to a port go when it disconnects, while data added with a zvPort
// stays until the zvPort itself is removed or dropped.
struct hxk_GNSClientImpl {
  // Decides which of the three operation tables below is filled in; Take and Unregister match on
  // it, so a handle of one kind cannot be unregistered as another.
  enum Kind { kPort, kPortset, kValtry } kind;
  std::string portset;  // empty: every switch
  std::string key;
  hxk_GNSPortPropOps portOps{};
  hxk_GNSPortsetPropOps psOps{};
  hxk_GNSValtryStateOps valtryOps{};
  uint32_t flags = 0;
  const void* valtryTable = nullptr;  // the client's own table, as registered
  // The module current at registration; Call pushes it around every operation, so the client's
  // code runs as its owner whichever module caused the call.
  hxk_ModuleID module = 0;
  // Raised by Take and lowered once per taken client, whether or not its operation ran; Unregister
  // waits on it before the client may be freed.
  int inflight = 0;  // under the store's lock
};

namespace hxk::gns {
namespace {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// The bytes are never changed in place: a write swaps in a new block, so a block that a reader
// still holds through Keep stays as it was.
struct Value {
  Bytes bytes;
  uint32_t type = 0;
};

// Declared ahead because Store's constructor subscribes it.
void OnDisconnect(hxk_SwitchPortID port, void*, void* data);

struct Store {
  Store() = default;  // no host: nothing to subscribe to
  explicit Store(hxk::Host&) {
    // The store's own subscription: no module owns it.
    hxk_ModulePushId(0, this, nullptr);
    // The event carries this store as its data pointer, so the destructor has to unsubscribe
    // before the store goes away.
    hxk_NetEventPortEventSubscribe(0, HXK_PORT_EVENT_DISCONNECT, OnDisconnect, this, &disconnect);
    hxk_ModulePopId();
  }
  ~Store() {
    // Null when there was no host or the subscription gave no handle; there is nothing to undo
    // then.
    if (disconnect) hxk_NetEventPortEventUnsubscribe(disconnect);
  }
  // Guards every container below. It is not recursive and is released before client operations
  // run, so an operation may call back into the store.
  std::mutex mu;
  // Signalled by Call after it has released its clients; Unregister is the waiter.
  std::condition_variable idle;
  // Values written through hxk_GNSPortDataSet only. What came with the zvPort or at connect is
  // kept elsewhere and found by LocalGet.
  std::map<hxk_PortID, std::map<std::string, Value>> portData;
  std::map<std::string, std::map<std::string, Value>> hostProps;    // by switch name
  std::map<std::string, std::map<std::string, Value>> switchGlobal;  // by switch name
  std::map<std::string, Value> global;
  std::map<std::string, std::set<std::string>> zvPorts;  // by switch id
  // The data zvPorts were added with, by switch id and zvPort id.
  std::map<std::pair<std::string, std::string>, std::map<std::string, Value>> zvPortData;
  // An entry here replaces the flags the port got at connect as a whole; without one the connect
  // flags count.
  std::map<hxk_PortID, uint32_t> portFlags;
  std::vector<std::shared_ptr<hxk_GNSClientImpl>> clients;
  std::deque<Event> events;
  hxk_NetEventHandle disconnect = nullptr;
};

// With no current host, one process-wide store without a disconnect subscription stands in, so
// callers need no null check. Functions that must have a host test for it themselves.
Store& S() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<Store>();
  static Store none;
  return none;
}

// Drops what was written to this connection of the port. Data in zvPortData is keyed by ids, not
// by port, so it survives and shows again when the zvPort is connected anew.
void OnDisconnect(hxk_SwitchPortID port, void*, void* data) {
  auto* s = static_cast<Store*>(data);
  std::lock_guard<std::mutex> g(s->mu);
  s->portData.erase(port);
  s->portFlags.erase(port);
}

// Clients whose operations run on this thread now: they may unregister
// themselves without waiting for their own call.
thread_local std::vector<const hxk_GNSClientImpl*> t_inside;

// Read values stay alive for the thread's next reads.
thread_local std::array<Bytes, 16> t_reads;
// Counts this thread's reads; its wrap at 2^32 does no harm, since 2^32 is a multiple of the 16
// slots and the ring goes on in order.
thread_local unsigned t_next = 0;

// Returns a pointer good for at least this thread's next 15 kept reads: read 0 fills slot 0, and
// read 16 takes slot 16 % 16 = 0 again and lets the old block go. Callers that need a value longer
// must copy it.
const void* Keep(Bytes b) {
  // Taken before the move below, which leaves b empty.
  const void* p = b->data();
  t_reads[t_next++ % t_reads.size()] = std::move(b);
  return p;
}

// Accepts 1 to 255 bytes before the terminator; null and the empty key are refused.
bool ValidKey(const char* key) { return key != nullptr && *key != '\0' && std::strlen(key) < 256; }

// Returns an empty name and leaves *ps untouched when the port is on no portset, so callers start
// with a null pointer and test that.
std::string PortsetNameOf(hxk_PortID port, hxk_Portset** ps) {
  hxk_Portset* p = nullptr;
  if (hxk_PortsetFindByPortID(port, &p) != HXK_OK) return {};
  if (ps) *ps = p;
  return hxk_PortsetName(p);
}

// The clients of `kind` for `key` on switch `name`, each marked running.
std::vector<std::shared_ptr<hxk_GNSClientImpl>> Take(Store& s, hxk_GNSClientImpl::Kind kind, const std::string& name,
                                                      const std::string& key) {
  // The caller holds the store's lock. Clients come in registration order, and every one returned
  // must be released, normally by passing the list to Call; otherwise its Unregister waits for
  // good.
  std::vector<std::shared_ptr<hxk_GNSClientImpl>> v;
  for (auto& c : s.clients) {
    // A client registered with an empty portset matches a switch of any name.
    if (c->kind != kind || c->key != key || (!c->portset.empty() && c->portset != name)) continue;
    // Done under the same lock as the search, so Unregister cannot see a zero count between a
    // client being picked and being run.
    c->inflight++;
    v.push_back(c);
  }
  return v;
}

// Runs fn for each client in order, as the client's module, until a status
// other than HXK_OK; every taken client is released.
template <typename Fn>
HXK_ReturnStatus Call(Store& s, std::vector<std::shared_ptr<hxk_GNSClientImpl>>& clients, Fn fn) {
  // Called without the store's lock, since fn runs module code that may enter the store and the
  // lock is taken below for each release.
  HXK_ReturnStatus st = HXK_OK;
  for (auto& c : clients) {
    // After a refusal the remaining clients are skipped but still pass through the release below.
    if (st == HXK_OK) {
      // Lets Unregister recognise a client that unregisters itself from inside this very call.
      t_inside.push_back(c.get());
      hxk_ModulePushId(c->module, c.get(), nullptr);
      st = fn(*c);
      hxk_ModulePopId();
      t_inside.pop_back();
    }
    std::lock_guard<std::mutex> g(s.mu);
    c->inflight--;
  }
  // One wake for the whole list is enough, because waiters check their own client's count again.
  s.idle.notify_all();
  return st;
}

// The handle given out is the address of the list's own entry, which owns the client. The
// operation tables are copied, so the caller's tables need not outlive the call. A null
// portsetName stands for every switch.
HXK_ReturnStatus Register(hxk_GNSClientImpl::Kind kind, hxk_GNSClient* out, const char* portsetName, const char* key,
                          const hxk_GNSPortPropOps* portOps, const hxk_GNSPortsetPropOps* psOps, uint32_t flags) {
  if (out == nullptr || !ValidKey(key)) return HXK_BAD_PARAM;
  if (hxk::Host::Current() == nullptr) return HXK_NOT_INITIALIZED;
  auto c = std::make_shared<hxk_GNSClientImpl>();
  c->kind = kind;
  c->portset = portsetName ? portsetName : "";
  c->key = key;
  if (portOps) c->portOps = *portOps;
  if (psOps) c->psOps = *psOps;
  c->flags = flags;
  // Read here, on the registering thread, because later calls may come from another module.
  c->module = hxk_ModuleCurrentID();
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.clients.push_back(c);
  *out = c.get();
  return HXK_OK;
}

// Takes the client off the list first, so no new call can pick it, then waits until running calls
// are done. On return its operations are no longer running, except the one that asked.
HXK_ReturnStatus Unregister(hxk_GNSClient client, hxk_GNSClientImpl::Kind kind) {
  if (client == nullptr || hxk::Host::Current() == nullptr) return HXK_BAD_PARAM;
  Store& s = S();
  std::unique_lock<std::mutex> g(s.mu);
  // The handle is only compared with the list, never followed, so one already unregistered ends in
  // HXK_NOT_FOUND.
  auto it = std::find_if(s.clients.begin(), s.clients.end(), [&](auto& c) { return c.get() == client; });
  if (it == s.clients.end() || (*it)->kind != kind) return HXK_NOT_FOUND;
  // Holds the client alive through the wait, after the list has let go of it.
  auto keep = *it;
  s.clients.erase(it);
  bool self = std::find(t_inside.begin(), t_inside.end(), client) != t_inside.end();
  // A client inside its own operation has a count of 1 that cannot fall until it returns: waiting
  // for 0 would hang, so it waits for 1, meaning that only its own call is left.
  s.idle.wait(g, [&] { return keep->inflight == (self ? 1 : 0); });
  return HXK_OK;
}

// The switch id and zvPort id of a port; empty for a port of neither.
std::pair<std::string, std::string> ZVPortOf(hxk_PortID port) {
  hxk_Portset* ps = nullptr;
  char id[HXK_GNS_ID_LEN] = "", zv[HXK_GNS_PORT_ID_LEN] = "";
  if (hxk_PortsetFindByPortID(port, &ps) != HXK_OK || hxk_PortsetLookupGNSID(ps, id, sizeof id) != HXK_OK ||
      hxk_PortLookupGNSPortID(port, zv, sizeof zv) != HXK_OK)
    return {};
  // Both lookups succeeded, so the pair can serve as a key of zvPortData.
  return {id, zv};
}

// Looks in three places and stops at the first hit: values written to the port, data added with
// its zvPort, then what the port connected with. A key present in the first two gives the written
// one. No client is asked.
HXK_ReturnStatus LocalGet(hxk_PortID port, const char* key, const void** value, uint32_t* len) {
  if (!ValidKey(key) || value == nullptr || len == nullptr) return HXK_BAD_PARAM;
  // Resolved before the lock is taken, so the portset lookups run outside it.
  const auto zv = ZVPortOf(port);
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto p = s.portData.find(port);
  if (p != s.portData.end()) {
    auto v = p->second.find(key);
    if (v != p->second.end()) {
      *len = static_cast<uint32_t>(v->second.bytes->size());
      *value = Keep(v->second.bytes);
      return HXK_OK;
    }
  }
  // What the switch gave the port (at connect, or with its zvPort) stands
  // until a module writes it.
  if (auto d = s.zvPortData.find(zv); !zv.first.empty() && d != s.zvPortData.end()) {
    // A zvPort whose data lacks the key falls through to the connect data, as does one without
    // data.
    auto v = d->second.find(key);
    if (v != d->second.end()) {
      *len = static_cast<uint32_t>(v->second.bytes->size());
      *value = Keep(v->second.bytes);
      return HXK_OK;
    }
  }
  // The connect data is not held by the store, so it is copied into a block of its own that Keep
  // then holds.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (!hxk::net::PortConnectData(port, key, bytes.get())) return HXK_NOT_FOUND;
  *len = static_cast<uint32_t>(bytes->size());
  *value = Keep(std::move(bytes));
  return HXK_OK;
}

// Appends copies in key order and does not empty the target first.
void Collect(const std::map<std::string, Value>& from, std::vector<Prop>* to) {
  for (auto& [k, v] : from) to->push_back({k, v.type, *v.bytes});
}

}  // namespace

// Copies the whole state out, so the caller may use it without the lock. Ports are listed with the
// data written to them; data added with a zvPort or given at connect is not included.
State Snapshot() {
  State out;
  Store& s = S();
  std::vector<hxk_Portset*> sets = hxk::net::Switch::Get().Portsets();
  // The ports are gathered before the store's lock is taken, so the walk over each portset runs
  // without it.
  std::map<hxk_Portset*, std::vector<hxk_PortID>> ports;
  for (hxk_Portset* ps : sets) {
    hxk_PortsetForAllPorts(
        ps,
        [](hxk_Portset*, hxk_PortID port, void* data) {
          // The callback has no captures, so the vector to fill arrives through its data pointer.
          static_cast<std::vector<hxk_PortID>*>(data)->push_back(port);
          return HXK_ReturnStatus(HXK_OK);
        },
        &ports[ps]);
  }
  std::lock_guard<std::mutex> g(s.mu);
  for (hxk_Portset* ps : sets) {
    SwitchState sw;
    sw.name = hxk_PortsetName(ps);
    char id[HXK_GNS_ID_LEN] = "";
    // A lookup that fails leaves the field empty; an empty id also keeps the switch from being
    // matched with any zvPorts below.
    if (hxk_PortsetLookupGNSID(ps, id, sizeof id) == HXK_OK) sw.gnsId = id;
    char text[256] = "";
    if (hxk_PortsetLookupGNSClassName(ps, text, sizeof text) == HXK_OK) sw.className = text;
    if (hxk_PortsetLookupGNSName(ps, text, sizeof text) == HXK_OK) sw.alias = text;
    sw.maxPorts = hxk_PortsetSize(ps);
    hxk_PortsetLookupGNSVersion(ps, &sw.version);
    if (auto h = s.hostProps.find(sw.name); h != s.hostProps.end()) Collect(h->second, &sw.props);
    if (auto h = s.switchGlobal.find(sw.name); h != s.switchGlobal.end()) Collect(h->second, &sw.global);
    if (auto z = s.zvPorts.find(sw.gnsId); !sw.gnsId.empty() && z != s.zvPorts.end())
      sw.zvPorts.assign(z->second.begin(), z->second.end());
    for (hxk_PortID port : ports[ps]) {
      PortState p;
      p.port = port;
      char zv[HXK_GNS_PORT_ID_LEN] = "";
      if (hxk_PortLookupGNSPortID(port, zv, sizeof zv) == HXK_OK) p.zvPortId = zv;
      // Flags set through SetPortFlags win; the connect flags are asked for only when there are
      // none.
      if (auto f = s.portFlags.find(port); f != s.portFlags.end()) p.flags = f->second;
      else hxk::net::PortConnectFlags(port, &p.flags);
      if (auto d = s.portData.find(port); d != s.portData.end()) Collect(d->second, &p.data);
      sw.ports.push_back(std::move(p));
    }
    out.switches.push_back(std::move(sw));
  }
  Collect(s.global, &out.global);
  return out;
}

namespace {
// The caller holds the store's lock for as long as it uses the reference. Any level other than
// kHost means the switch's own values.
std::map<std::string, std::map<std::string, Value>>& LevelOf(Store& s, Level level) {
  return level == Level::kHost ? s.hostProps : s.switchGlobal;
}
}  // namespace

// Clients are asked before anything is stored, so a refusal leaves the earlier value in place and
// its status goes back to the caller.
HXK_ReturnStatus SetSwitchProp(Level level, const std::string& switchName, const std::string& key,
                               std::span<const uint8_t> value, uint32_t type) {
  if (!ValidKey(key.c_str())) return HXK_BAD_PARAM;
  hxk_Portset* ps = hxk::net::Switch::Get().FindPortset(switchName);
  if (ps == nullptr) return HXK_NOT_FOUND;
  // The lock is held for picking clients only and is taken again to store, because the set
  // operations in between may use the store.
  Store& s = S();
  std::vector<std::shared_ptr<hxk_GNSClientImpl>> clients;
  {
    std::lock_guard<std::mutex> g(s.mu);
    clients = Take(s, hxk_GNSClientImpl::kPortset, switchName, key);
  }
  // One block serves both the clients and the store, so what they accepted is exactly what is
  // kept, whatever becomes of the caller's buffer.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(value.begin(), value.end());
  HXK_ReturnStatus st = Call(s, clients, [&](hxk_GNSClientImpl& c) {
    // A client without a set operation counts as having accepted.
    return c.psOps.set ? c.psOps.set(ps, key.c_str(), bytes->data(), static_cast<uint32_t>(bytes->size()))
                       : HXK_ReturnStatus(HXK_OK);
  });
  if (st != HXK_OK) return st;
  std::lock_guard<std::mutex> g(s.mu);
  LevelOf(s, level)[switchName][key] = {bytes, type};
  return HXK_OK;
}

// Mirrors SetSwitchProp: the clients' clear operations run first, and only if none refuses is the
// value erased.
HXK_ReturnStatus ClearSwitchProp(Level level, const std::string& switchName, const std::string& key) {
  if (!ValidKey(key.c_str())) return HXK_BAD_PARAM;
  hxk_Portset* ps = hxk::net::Switch::Get().FindPortset(switchName);
  if (ps == nullptr) return HXK_NOT_FOUND;
  Store& s = S();
  std::vector<std::shared_ptr<hxk_GNSClientImpl>> clients;
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto& props = LevelOf(s, level);
    auto h = props.find(switchName);
    // A key with no value at this level ends here, before any client is marked or called.
    if (h == props.end() || h->second.count(key) == 0) return HXK_NOT_FOUND;
    clients = Take(s, hxk_GNSClientImpl::kPortset, switchName, key);
  }
  HXK_ReturnStatus st = Call(s, clients, [&](hxk_GNSClientImpl& c) {
    return c.psOps.clear ? c.psOps.clear(ps, key.c_str()) : HXK_ReturnStatus(HXK_OK);
  });
  // A clear a client refused keeps the value, as a refused write stores none:
  // the client still holds what it configured from it.
  if (st == HXK_OK) {
    std::lock_guard<std::mutex> g(s.mu);
    // Looked up again rather than kept from above: the lock was released during the calls, so the
    // map may have changed. Erasing a key that has gone meanwhile does nothing.
    auto& props = LevelOf(s, level);
    auto h = props.find(switchName);
    if (h != props.end()) h->second.erase(key);
  }
  return st;
}

// Reads one level only, with no fallback to the other; hxk_GNSPortsetDataGet is the call that
// combines them. The bytes are copied out.
HXK_ReturnStatus GetSwitchProp(Level level, const std::string& switchName, const std::string& key,
                               std::vector<uint8_t>* value) {
  if (!ValidKey(key.c_str()) || value == nullptr) return HXK_BAD_PARAM;
  if (hxk::net::Switch::Get().FindPortset(switchName) == nullptr) return HXK_NOT_FOUND;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto& props = LevelOf(s, level);
  auto h = props.find(switchName);
  if (h == props.end()) return HXK_NOT_FOUND;
  auto v = h->second.find(key);
  if (v == h->second.end()) return HXK_NOT_FOUND;
  *value = *v->second.bytes;
  return HXK_OK;
}

// Moves a switch's values of both levels out of the store, appending them to the two lists. No
// client's clear operation is called.
void TakeSwitchProps(const std::string& switchName, std::vector<Prop>* host, std::vector<Prop>* global) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (auto h = s.hostProps.find(switchName); h != s.hostProps.end()) {
    Collect(h->second, host);
    s.hostProps.erase(h);
  }
  if (auto h = s.switchGlobal.find(switchName); h != s.switchGlobal.end()) {
    Collect(h->second, global);
    s.switchGlobal.erase(h);
  }
}

void DropZVPorts(const std::string& gnsId) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto z = s.zvPorts.find(gnsId);
  if (z == s.zvPorts.end()) return;
  // The data goes before the set, because the set's ids are what finds it.
  for (const std::string& id : z->second) s.zvPortData.erase({gnsId, id});
  s.zvPorts.erase(z);
}

// Global values have no clients, so this stores at once. A reader holding the old block through
// Keep goes on seeing the old bytes.
void SetGlobalProp(const std::string& key, std::span<const uint8_t> value, uint32_t type) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.global[key] = {std::make_shared<const std::vector<uint8_t>>(value.begin(), value.end()), type};
}

void ClearGlobalProp(const std::string& key) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.global.erase(key);
}

HXK_ReturnStatus AddZVPortWithData(const std::string& gnsId, const std::string& zvPortId,
                                   const std::vector<Prop>& data) {
  // All keys are checked before the zvPort is added, so a bad one leaves no zvPort with half its
  // data behind.
  for (const Prop& p : data)
    if (!ValidKey(p.key.c_str())) return HXK_BAD_PARAM;
  // Takes and releases the store's lock itself, so it has to run before the lock below. An
  // existing zvPort ends here with HXK_EXISTS, its data untouched.
  HXK_ReturnStatus st = hxk_GNSAddZVPort(gnsId.c_str(), zvPortId.c_str());
  if (st != HXK_OK) return st;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto& values = s.zvPortData[{gnsId, zvPortId}];
  // If the list names a key twice, the later entry stands.
  for (const Prop& p : data) values[p.key] = {std::make_shared<const std::vector<uint8_t>>(p.value), p.type};
  return HXK_OK;
}

namespace {
// The data of an added zvPort, under the store's lock; null for none.
std::map<std::string, Value>* AddedData(Store& s, const std::string& gnsId, const std::string& zvPortId) {
  auto z = s.zvPorts.find(gnsId);
  if (z == s.zvPorts.end() || z->second.count(zvPortId) == 0) return nullptr;
  // A zvPort added without data gets an empty map here, so null means only that the zvPort was not
  // added. The pointer may be used only while the lock is held.
  return &s.zvPortData[{gnsId, zvPortId}];
}
}  // namespace

// Sees only the data kept with the zvPort, not values written to its connected port; ZVPortState
// shows the two merged.
HXK_ReturnStatus GetZVPortData(const std::string& gnsId, const std::string& zvPortId, const std::string& key,
                               std::vector<uint8_t>* value) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto* d = AddedData(s, gnsId, zvPortId);
  if (d == nullptr) return HXK_NOT_FOUND;
  auto v = d->find(key);
  if (v == d->end()) return HXK_NOT_FOUND;
  *value = *v->second.bytes;
  return HXK_OK;
}

// Changes the data kept with the zvPort without calling clients. A connected port sees it on its
// next local read, unless the same key was written to the port itself.
HXK_ReturnStatus SetZVPortData(const std::string& gnsId, const std::string& zvPortId, const std::string& key,
                               std::span<const uint8_t> value, uint32_t type) {
  if (!ValidKey(key.c_str())) return HXK_BAD_PARAM;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto* d = AddedData(s, gnsId, zvPortId);
  if (d == nullptr) return HXK_NOT_FOUND;
  (*d)[key] = {std::make_shared<const std::vector<uint8_t>>(value.begin(), value.end()), type};
  return HXK_OK;
}

HXK_ReturnStatus ClearZVPortData(const std::string& gnsId, const std::string& zvPortId, const std::string& key) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto* d = AddedData(s, gnsId, zvPortId);
  if (d == nullptr || d->erase(key) == 0) return HXK_NOT_FOUND;
  return HXK_OK;
}

// Lists connected and merely added zvPorts, sorted by id, with port 0 for those not connected. If
// "a" is connected as port 7 and "a" and "b" were added, the result is a:7, b:0.
std::vector<std::pair<std::string, hxk_PortID>> ZVPortsOf(const std::string& gnsId) {
  std::map<std::string, hxk_PortID> found;
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByGNSID(gnsId.c_str(), 0, &ps) == HXK_OK) {
    hxk_PortsetForAllPorts(
        ps,
        [](hxk_Portset*, hxk_PortID port, void* data) {
          char zv[HXK_GNS_PORT_ID_LEN] = "";
          if (hxk_PortLookupGNSPortID(port, zv, sizeof zv) == HXK_OK)
            (*static_cast<std::map<std::string, hxk_PortID>*>(data))[zv] = port;
          return HXK_ReturnStatus(HXK_OK);
        },
        &found);
    hxk_PortsetRelease(ps);
  }
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // emplace leaves an existing entry alone, so an id found connected keeps its port number.
  if (auto z = s.zvPorts.find(gnsId); z != s.zvPorts.end())
    for (const std::string& id : z->second) found.emplace(id, 0);
  return {found.begin(), found.end()};
}

// Merges the added data with the values written to the connected port, the latter winning: added
// k=1, m=2 and written k=3 give k=3, m=2. With lasting set, entries marked HXK_GNS_PROP_VOLATILE
// are left out. The result is appended to data.
HXK_ReturnStatus ZVPortState(const std::string& gnsId, const std::string& zvPortId, bool lasting,
                             std::vector<Prop>* data) {
  hxk_PortID port = 0;
  const bool connected = hxk_PortFindByGNSPortID(gnsId.c_str(), zvPortId.c_str(), &port) == HXK_OK;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto* added = AddedData(s, gnsId, zvPortId);
  // A connected port need not have been added to the store; either one is enough for a state.
  if (!connected && added == nullptr) return HXK_NOT_FOUND;
  std::map<std::string, Value> merged = added ? *added : std::map<std::string, Value>{};
  // Without a connection port is still 0, so the connected test keeps values stored under port 0
  // from being merged in.
  if (auto p = s.portData.find(port); connected && p != s.portData.end())
    for (const auto& [k, v] : p->second) merged[k] = v;
  for (const auto& [k, v] : merged)
    if (!lasting || (v.type & HXK_GNS_PROP_VOLATILE) == 0) data->push_back({k, v.type, *v.bytes});
  return HXK_OK;
}

// Returns the table pointer given at registration, not the store's copy. The portset name must
// match exactly: here a client with an empty portset is not found for every switch, as it is in
// Take.
const void* ValtryOps(const std::string& portset, const std::string& key) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto& c : s.clients)
    if (c->kind == hxk_GNSClientImpl::kValtry && c->portset == portset && c->key == key) return c->valtryTable;
  return nullptr;
}

// Replaces the port's flags as a whole, the connect flags included; nothing is merged. The entry
// lasts until the port disconnects.
void SetPortFlags(hxk_PortID port, uint32_t flags) {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.portFlags[port] = flags;
}

// Hands over the queue oldest first and empties it under the same lock, so an event goes to one
// caller only.
std::vector<Event> TakeEvents() {
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  std::vector<Event> v(s.events.begin(), s.events.end());
  s.events.clear();
  return v;
}

}  // namespace hxk::gns

using namespace hxk::gns;

extern "C" {

HXK_ReturnStatus hxk_GNSClientPortRegister(hxk_GNSClient* out, const char* portsetName, const char* key,
                                           const hxk_GNSPortPropOps* ops) {
  if (ops == nullptr) return HXK_BAD_PARAM;
  return Register(hxk_GNSClientImpl::kPort, out, portsetName, key, ops, nullptr, 0);
}

HXK_ReturnStatus hxk_GNSClientPortUnregister(hxk_GNSClient client) {
  return Unregister(client, hxk_GNSClientImpl::kPort);
}

HXK_ReturnStatus hxk_GNSClientPortsetRegister(hxk_GNSClient* out, const char* portsetName, const char* key,
                                              const hxk_GNSPortsetPropOps* ops, uint32_t flags) {
  if (ops == nullptr) return HXK_BAD_PARAM;
  return Register(hxk_GNSClientImpl::kPortset, out, portsetName, key, nullptr, ops, flags);
}

HXK_ReturnStatus hxk_GNSClientPortsetUnregister(hxk_GNSClient client) {
  return Unregister(client, hxk_GNSClientImpl::kPortset);
}

HXK_ReturnStatus hxk_GNSPortClientSetFlag(hxk_GNSClient client, uint32_t flag) {
  if (client == nullptr || hxk::Host::Current() == nullptr) return HXK_BAD_PARAM;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // Searched for in the list before use, so a handle no longer registered is not followed.
  for (auto& c : s.clients)
    if (c.get() == client) {
      // Only adds bits: 0x1 followed by 0x4 leaves 0x5.
      c->flags |= flag;
      return HXK_OK;
    }
  return HXK_NOT_FOUND;
}

// Follows the same order as SetSwitchProp: the port clients' set operations run first, and a
// refusal stores nothing. A null value with length 0 is allowed and stores an empty value, which
// reads back as length 0 rather than HXK_NOT_FOUND.
HXK_ReturnStatus hxk_GNSPortDataSet(hxk_PortID port, const char* key, const void* value, uint32_t len, uint32_t type) {
  if (!ValidKey(key) || (value == nullptr && len != 0)) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  std::string name = PortsetNameOf(port, &ps);
  if (ps == nullptr) return HXK_NOT_FOUND;
  Store& s = S();
  std::vector<std::shared_ptr<hxk_GNSClientImpl>> clients;
  {
    std::lock_guard<std::mutex> g(s.mu);
    clients = Take(s, hxk_GNSClientImpl::kPort, name, key);
  }
  auto bytes = std::make_shared<const std::vector<uint8_t>>(static_cast<const uint8_t*>(value),
                                                            static_cast<const uint8_t*>(value) + len);
  HXK_ReturnStatus st = Call(s, clients, [&](hxk_GNSClientImpl& c) {
    return c.portOps.set ? c.portOps.set(ps, port, key, bytes->data(), len) : HXK_ReturnStatus(HXK_OK);
  });
  if (st != HXK_OK) return st;
  std::lock_guard<std::mutex> g(s.mu);
  s.portData[port][key] = {bytes, type};
  return HXK_OK;
}

// A client with both get and poll answers in place of the store. When its poll reports no value
// the result is HXK_NOT_FOUND, with no fallback to stored data; only without such a client does
// LocalGet decide.
HXK_ReturnStatus hxk_GNSPortDataGet(hxk_PortID port, const char* key, const void** value, uint32_t* len) {
  if (!ValidKey(key) || value == nullptr || len == nullptr) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  std::string name = PortsetNameOf(port, &ps);
  if (ps == nullptr) return HXK_NOT_FOUND;
  Store& s = S();
  std::vector<std::shared_ptr<hxk_GNSClientImpl>> clients;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Take marks every match, so those not chosen are released at once. No wake is needed: the
    // lock was held throughout, so no waiter saw the raised count.
    for (auto& c : Take(s, hxk_GNSClientImpl::kPort, name, key)) {
      if (c->portOps.get && c->portOps.poll && clients.empty()) clients.push_back(c);
      else c->inflight--;
    }
  }
  if (clients.empty()) return LocalGet(port, key, value, len);
  // The first client offering get answers; its value is never stored.
  std::shared_ptr<std::vector<uint8_t>> buf;
  HXK_ReturnStatus st = Call(s, clients, [&](hxk_GNSClientImpl& c) {
    uint32_t n = 0;
    // poll reports the size first, so that get receives a buffer of exactly n bytes.
    if (!c.portOps.poll(ps, port, key, &n)) return HXK_ReturnStatus(HXK_NOT_FOUND);
    buf = std::make_shared<std::vector<uint8_t>>(n);
    return c.portOps.get(ps, port, key, buf->data(), n);
  });
  if (st != HXK_OK) return st;
  *len = static_cast<uint32_t>(buf->size());
  *value = Keep(std::move(buf));
  return HXK_OK;
}

// Erases first and then tells the clients, whose cleanup cannot refuse, unlike a switch property's
// clear. Only a written value counts: a key known just from the zvPort or connect data gives
// HXK_NOT_FOUND, and such a value shows through again after the erase.
HXK_ReturnStatus hxk_GNSPortDataClear(hxk_PortID port, const char* key) {
  if (!ValidKey(key)) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  std::string name = PortsetNameOf(port, &ps);
  if (ps == nullptr) return HXK_NOT_FOUND;
  Store& s = S();
  std::vector<std::shared_ptr<hxk_GNSClientImpl>> clients;
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto p = s.portData.find(port);
    if (p == s.portData.end() || p->second.erase(key) == 0) return HXK_NOT_FOUND;
    clients = Take(s, hxk_GNSClientImpl::kPort, name, key);
  }
  Call(s, clients, [&](hxk_GNSClientImpl& c) {
    if (c.portOps.cleanup) c.portOps.cleanup(ps, port, key);
    return HXK_ReturnStatus(HXK_OK);
  });
  return HXK_OK;
}

// Skips the clients' get that hxk_GNSPortDataGet would prefer.
HXK_ReturnStatus hxk_GNSLocalPortDataGet(hxk_PortID port, const char* key, const void** value, uint32_t* len) {
  return LocalGet(port, key, value, len);
}

HXK_ReturnStatus hxk_GNSLocalCachePortDataGet(hxk_PortID port, const char* key, const void** value, uint32_t* len) {
  return LocalGet(port, key, value, len);
}

HXK_ReturnStatus hxk_GNSHostPropSet(const char* switchName, const char* key, const void* value, uint32_t len) {
  // The null check has to come first, since the name is turned into a std::string below.
  if (switchName == nullptr || !ValidKey(key) || (value == nullptr && len != 0)) return HXK_BAD_PARAM;
  return SetSwitchProp(Level::kHost, switchName, key, {static_cast<const uint8_t*>(value), len}, HXK_GNS_PROP_POLICY);
}

HXK_ReturnStatus hxk_GNSHostPropClear(const char* switchName, const char* key) {
  if (switchName == nullptr || !ValidKey(key)) return HXK_BAD_PARAM;
  return ClearSwitchProp(Level::kHost, switchName, key);
}

HXK_ReturnStatus hxk_GNSPortsetDataGet(hxk_Portset* ps, const char* key, const void** value, uint32_t* len,
                                       uint32_t flags) {
  (void)flags;
  if (ps == nullptr || !ValidKey(key) || value == nullptr || len == nullptr) return HXK_BAD_PARAM;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // The module sees one switch property: this host's value, else the switch's.
  for (auto* props : {&s.hostProps, &s.switchGlobal}) {
    // The host's map comes first in the list, so with both levels set its value is returned; a
    // missing switch or key moves on to the next map.
    auto h = props->find(hxk_PortsetName(ps));
    if (h == props->end()) continue;
    auto v = h->second.find(key);
    if (v == h->second.end()) continue;
    *len = static_cast<uint32_t>(v->second.bytes->size());
    *value = Keep(v->second.bytes);
    return HXK_OK;
  }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_GNSGlobalPropLookup(const char* key, const void** value, uint32_t* len) {
  if (!ValidKey(key) || value == nullptr || len == nullptr) return HXK_BAD_PARAM;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto v = s.global.find(key);
  if (v == s.global.end()) return HXK_NOT_FOUND;
  *len = static_cast<uint32_t>(v->second.bytes->size());
  *value = Keep(v->second.bytes);
  return HXK_OK;
}

HXK_ReturnStatus hxk_GNSAddZVPort(const char* gnsId, const char* zvPortId) {
  // The id must leave room for its terminator, since other functions read it back into buffers of
  // HXK_GNS_PORT_ID_LEN bytes.
  if (gnsId == nullptr || zvPortId == nullptr || *zvPortId == '\0' || std::strlen(zvPortId) >= HXK_GNS_PORT_ID_LEN)
    return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  // Acquired only to learn that the switch exists, and released before the store's lock is taken.
  if (hxk_PortsetAcquireByGNSID(gnsId, 0, &ps) != HXK_OK) return HXK_NOT_FOUND;
  hxk_PortsetRelease(ps);
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.zvPorts[gnsId].insert(zvPortId).second ? HXK_ReturnStatus(HXK_OK) : HXK_ReturnStatus(HXK_EXISTS);
}

// A connected zvPort is refused with HXK_BUSY and has to be disconnected first. Its data goes with
// it, so adding the same id again starts empty.
HXK_ReturnStatus hxk_GNSRemoveZVPort(const char* gnsId, const char* zvPortId) {
  if (gnsId == nullptr || zvPortId == nullptr) return HXK_BAD_PARAM;
  hxk_PortID connected = 0;
  if (hxk_PortFindByGNSPortID(gnsId, zvPortId, &connected) == HXK_OK) return HXK_BUSY;
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto z = s.zvPorts.find(gnsId);
  if (z == s.zvPorts.end() || z->second.erase(zvPortId) == 0) return HXK_NOT_FOUND;
  s.zvPortData.erase({gnsId, zvPortId});
  return HXK_OK;
}

// Connects a zvPort that was added before. The store's lock covers only that check and is released
// before the switch connects the port.
HXK_ReturnStatus hxk_GNSConnectZVPort(const char* gnsId, const char* zvPortId, uint32_t clientType,
                                      const char* clientName, const uint8_t mac[6], hxk_PortID* out) {
  if (gnsId == nullptr || zvPortId == nullptr || out == nullptr) return HXK_BAD_PARAM;
  {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto z = s.zvPorts.find(gnsId);
    if (z == s.zvPorts.end() || z->second.count(zvPortId) == 0) return HXK_NOT_FOUND;
  }
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetAcquireByGNSID(gnsId, 0, &ps) != HXK_OK) return HXK_NOT_FOUND;
  hxk_PortsetRelease(ps);
  hxk::net::PortOptions o;
  // A client without a name is known by its zvPort id.
  o.name = clientName ? clientName : zvPortId;
  o.uplink = clientType == HXK_PORT_CLIENT_UPLINK;
  o.clientType = clientType;
  o.gnsPortId = zvPortId;
  // Without an address the options keep their default one.
  if (mac) std::memcpy(o.mac.data(), mac, 6);
  hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, o);
  if (port == HXK_PORT_INVALID) return HXK_EXISTS;
  // A connected port comes up enabled, and the modules that put their paths
  // on enabled ports hear of it as they do of the host's own ports. Their
  // handlers take the portset, which the connecting module may hold: the
  // news goes out, and is waited for, once it lets go.
  hxk::net::AfterPortsetsReleased([port] { hxk_NetEventPortEventPost(port, HXK_PORT_EVENT_ENABLE, nullptr); });
  *out = port;
  return HXK_OK;
}

HXK_ReturnStatus hxk_NetParseZVPortInfo(const char* gnsId, const char* zvPortId, const char* connId) {
  // A terminator must come within max bytes, so with 17 a text of 1 to 16 characters fits and one
  // of 17 does not; strnlen never looks further than max.
  auto fits = [](const char* t, size_t max) { return t != nullptr && *t != '\0' && strnlen(t, max) < max; };
  return fits(gnsId, HXK_GNS_ID_LEN) && fits(zvPortId, HXK_GNS_PORT_ID_LEN) && fits(connId, 17) ? HXK_OK
                                                                                                 : HXK_BAD_PARAM;
}

// Refuses ports that are not zvPorts. The zvPort stays added along with its data, so it can be
// connected again; what was written to the port goes through OnDisconnect.
HXK_ReturnStatus hxk_GNSDisconnectZVPort(hxk_PortID port) {
  int zv = 0;
  if (hxk_PortIsZVPort(port, &zv) != HXK_OK || !zv) return HXK_NOT_FOUND;
  hxk::net::Switch::Get().DisconnectPort(port);
  return HXK_OK;
}

// True if any bit of flag is set: port flags 0x4 asked with 0x6 give true. A flag of 0 gives
// false.
HXK_ReturnStatus hxk_GNSPortFlagIsSet(hxk_PortID port, uint32_t flag, hxk_Bool* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  int zv = 0;
  if (hxk_PortIsZVPort(port, &zv) != HXK_OK || !zv) return HXK_NOT_FOUND;
  uint32_t flags = 0;
  {
    Store& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto f = s.portFlags.find(port);
    // What the switch gave the port at connect stands until it sets others.
    if (f != s.portFlags.end()) flags = f->second;
    else if (!hxk::net::PortConnectFlags(port, &flags)) flags = 0;
  }
  *out = (flags & flag) != 0;
  return HXK_OK;
}

static HXK_ReturnStatus PostEvent(const std::string& sw, hxk_PortID port, const hxk_GNSEventEx* event) {
  if (event == nullptr || event->numArgs > HXK_GNS_EVENT_MAX_ARGS || event->name[0] == '\0') return HXK_BAD_PARAM;
  // The terminators below go into this copy, so the caller's event stays unchanged. Every argument
  // slot gets them, not just the first numArgs.
  Event e{sw, port, *event};
  e.event.name[sizeof e.event.name - 1] = '\0';
  for (auto& a : e.event.args) {
    a.name[sizeof a.name - 1] = '\0';
    a.value[sizeof a.value - 1] = '\0';
  }
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.events.push_back(e);
  // Bounds the queue when nobody takes events: the 257th pushes out the oldest.
  if (s.events.size() > 256) s.events.pop_front();
  return HXK_OK;
}

HXK_ReturnStatus hxk_GNSEventExPost(hxk_Portset* ps, const hxk_GNSEventEx* event) {
  if (ps == nullptr) return HXK_BAD_PARAM;
  // Port 0 marks an event of the switch itself rather than of one of its ports.
  return PostEvent(hxk_PortsetName(ps), 0, event);
}

HXK_ReturnStatus hxk_GNSPortEventExPost(hxk_PortID port, const hxk_GNSEventEx* event) {
  std::string name = PortsetNameOf(port, nullptr);
  if (name.empty()) return HXK_NOT_FOUND;
  return PostEvent(name, port, event);
}

// Unlike the other registrations this one needs a portset name. The operations are copied for
// ValtrySave and ValtryRestore, and the caller's pointer is kept besides for ValtryOps, so the
// table should stay valid while registered.
HXK_ReturnStatus hxk_GNSValtryClientRuntimeRegister(const char* portsetName, const char* clientKey, const void* ops,
                                                    hxk_GNSClient* out) {
  if (portsetName == nullptr || ops == nullptr) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = Register(hxk_GNSClientImpl::kValtry, out, portsetName, clientKey, nullptr, nullptr, 0);
  if (st == HXK_OK) {
    hxk::gns::Store& s = hxk::gns::S();
    std::lock_guard<std::mutex> g(s.mu);
    (*out)->valtryOps = *static_cast<const hxk_GNSValtryStateOps*>(ops);
    (*out)->valtryTable = ops;
  }
  return st;
}

HXK_ReturnStatus hxk_GNSValtryClientRuntimeUnregister(hxk_GNSClient client) {
  return Unregister(client, hxk_GNSClientImpl::kValtry);
}

}  // extern "C"

namespace hxk::gns {

namespace {
// The clients come back marked running, so the caller must hand them to Call even if it has little
// to do with them.
std::vector<std::shared_ptr<hxk_GNSClientImpl>> ValtryClients(hxk_PortID port, const std::string& key) {
  std::string name = PortsetNameOf(port, nullptr);
  Store& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // An unknown port has an empty name, which would still match clients registered for every
  // switch, so it is turned away here.
  if (name.empty()) return {};
  return Take(s, hxk_GNSClientImpl::kValtry, name, key);
}
}  // namespace

// Gathers the state a port's client saves under key. With no client out is left alone; otherwise
// it is emptied first, so a client that writes nothing yields an empty result.
HXK_ReturnStatus ValtrySave(hxk_PortID port, const std::string& key, std::vector<uint8_t>* out, uint32_t bufLen) {
  if (out == nullptr) return HXK_BAD_PARAM;
  auto clients = ValtryClients(port, key);
  if (clients.empty()) return HXK_NOT_FOUND;
  out->clear();
  return Call(S(), clients, [&](hxk_GNSClientImpl& c) {
    const hxk_GNSValtryStateOps& ops = c.valtryOps;
    uint32_t len = bufLen;
    // A bufLen of 0 lets the client choose the size; a negative answer counts as 0 instead of
    // turning into a huge unsigned length.
    if (len == 0 && ops.getSize) len = static_cast<uint32_t>(std::max<int32_t>(0, ops.getSize(port)));
    std::vector<uint8_t> buf(len);
    uint32_t written = 0;
    if (ops.save) ops.save(port, buf.data(), len, &written);
    // Keeps only what fits the buffer: with len 64, a reported 80 is cut to 64 and a reported 10
    // shrinks the result to 10.
    buf.resize(std::min(written, len));
    *out = std::move(buf);
    if (ops.completed) ops.completed(1, HXK_OK);
    return HXK_OK;
  });
}

// The counterpart of ValtrySave: gives saved bytes back to the port's clients. elapsedMs is passed
// on as it came.
HXK_ReturnStatus ValtryRestore(hxk_PortID port, const std::string& key, std::span<const uint8_t> bytes,
                               uint64_t elapsedMs) {
  auto clients = ValtryClients(port, key);
  if (clients.empty()) return HXK_NOT_FOUND;
  // The client gets a block of exactly the saved size: reads past it are faults.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  return Call(S(), clients, [&](hxk_GNSClientImpl& c) {
    const hxk_GNSValtryStateOps& ops = c.valtryOps;
    if (ops.restore) ops.restore(port, copy.data(), static_cast<uint32_t>(copy.size()), elapsedMs);
    if (ops.completed) ops.completed(1, HXK_OK);
    return HXK_OK;
  });
}

}  // namespace hxk::gns
