// Portsets, ports, client storage, port events and IOChains.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hxk/event.h"
#include "hxk/config.h"
#include "hxk/module.h"
#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"
#include "platform/hxk/options_version.h"
#include "hxk/port_host.h"
#include "platform/hxknet/class_hooks.h"

struct hxk_IOChainElem {
  uint32_t module = 0;
  hxk_PortID port = 0;
  uint32_t chain = 0;
  std::string name;
  std::string rank;
  uint64_t seq = 0;
  hxk_IOChainFn fn = nullptr;
  hxk_IOChainPreRemoveFn pre_remove = nullptr;
  void* priv = nullptr;
  uint32_t headroom = 0;
  uint32_t min_mapped = 0;
  std::atomic<uint64_t> stats[4] = {};
};

struct hxk_NCS {
  std::map<hxk_NCSClient, uint64_t> data;
};

struct hxk_Portset {
  std::string name;
  std::string className;
  std::string gnsId;
  uint32_t gnsVersion = 0;
  uint32_t mtu = 1500;
  std::atomic<bool> quillan{false};
  // Port of each index, 0 when free: sized once at creation; slots are
  // written under the state mutex and read without it (SetSlot, Slot).
  std::vector<hxk_PortID> byIndex;
  hxk::net::Dispatch dispatch;
  // Shared with every view of its ports (PathView): while a send holds one,
  // the portset stays (DestroyPortset), so an input needs no count of its own.
  std::shared_ptr<const bool> viewed = std::make_shared<const bool>(true);
  std::shared_mutex acquire;
  // Found for an acquisition and not yet released: the portset stays
  // allocated until it drops to 0. Once gone is set (under the state mutex)
  // no acquisition finds it or keeps it.
  std::atomic<int> pins{0};
  bool gone = false;
  hxk_NCS ncs;
  std::vector<hxk_PortID> ports;
  std::atomic<void*> cls{nullptr};  // the class layer's record
};

namespace {
void SetSlot(hxk_PortID& slot, hxk_PortID id) { std::atomic_ref<hxk_PortID>(slot).store(id, std::memory_order_release); }
hxk_PortID Slot(hxk_PortID& slot) { return std::atomic_ref<hxk_PortID>(slot).load(std::memory_order_acquire); }

}  // namespace

extern "C" {
static void Acquire(hxk_Portset* ps, int exclusive);
extern "C" void hxk_PortsetRelease(hxk_Portset* ps);
}

namespace hxk::net {
namespace {

using ElemPtr = std::shared_ptr<hxk_IOChainElem>;

struct DispatchCounters {
  std::atomic<uint64_t> pkts[2] = {};
  std::atomic<uint64_t> bytes[2] = {};
};

// What the frame path reads of a port, made anew under the state mutex
// whenever one of these changes, and found without the mutex (Views). A
// batch holds the view it found: the back end, the chain's elements and the
// counters stay allocated until it is done, even if the port goes meanwhile.
struct PathView {
  const hxk::Host* host = nullptr;  // the host whose state holds the port
  hxk_Portset* ps = nullptr;        // kept by `viewed`
  std::shared_ptr<const bool> viewed;
  std::shared_ptr<DispatchCounters> counters;
  std::shared_ptr<Backend> backend;
  std::vector<ElemPtr> chains[2];  // in running order
  bool offload = false;
  bool blocked = false;  // a custom block
  // The class layer's record (its block and counters), null until the class
  // layer has one: a batch counts on it for as long as it holds the view.
  std::shared_ptr<PortExtra> cls;
};
using ViewPtr = std::shared_ptr<const PathView>;

struct PortRec {
  hxk_PortID id = 0;
  hxk_Portset* ps = nullptr;
  uint32_t index = 0;
  PortOptions options;
  std::shared_ptr<DispatchCounters> counters = std::make_shared<DispatchCounters>();
  std::vector<ElemPtr> chains[2];
  hxk_NCS ncs;
  std::map<uint32_t, int> blocks;
  std::shared_ptr<PortExtra> cls;
  ViewPtr view;  // the published one
};

// Port ids are unique in the process, so the views of every host's ports
// share one table, in chunks that stay until the process ends. An id past
// the chunks has no slot and is read under the state mutex instead.
class Views {
 public:
  struct Slot {
    std::atomic<ViewPtr> view;
  };
  static Views& Get() {
    static Views* v = new Views;  // frames may be sent during static teardown
    return *v;
  }
  Slot* Find(hxk_PortID id) {
    const uint64_t i = uint64_t(id) - kFirst;
    if (i >= kChunks * kChunk) return nullptr;
    Slot* chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
    return chunk ? &chunk[i % kChunk] : nullptr;
  }
  // Under the state mutex.
  void Set(hxk_PortID id, const ViewPtr& v) {
    const uint64_t i = uint64_t(id) - kFirst;
    if (i >= kChunks * kChunk) return;
    Slot* chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
    if (chunk == nullptr) {
      if (!v) return;
      std::lock_guard<std::mutex> g(mu_);  // hosts have mutexes of their own
      chunk = chunks_[i / kChunk].load(std::memory_order_acquire);
      if (chunk == nullptr) {
        chunk = new Slot[kChunk];
        chunks_[i / kChunk].store(chunk, std::memory_order_release);
      }
    }
    chunk[i % kChunk].view.store(v);
  }

 private:
  static constexpr uint64_t kFirst = 0x4000001u;  // AllocPortID's first
  static constexpr uint64_t kChunk = 1024, kChunks = 4096;
  std::atomic<Slot*> chunks_[kChunks] = {};
  std::mutex mu_;
};

struct Rank {
  std::string name;
  std::string parent;  // the rank it was created after, if any
  bool base = false;
};

struct Client {
  hxk_NCSClientProps props;
  std::string name;
};


const char* const kBaseRanks[] = {"INPUT",      "OVERLAY_INPUT", "UPLINK_SW_LRO", "PRE_FILTER",
                                  "POST_INPUT", "POST_QUEUE",    "PRE_TERMINAL"};

struct MessageReg {
  hxk_Portset* ps;
  void* data;
  uint64_t mask;
  hxk_PortsetMessageCB cb;
  uint32_t module;
};

struct UplinkReg {
  uint32_t mask;
  hxk_UplinkEventCB cb;
  void* data;
  uint32_t module;
};

struct State {
  std::mutex mu;
  uint32_t max_total_ports = 1024;
  std::vector<std::shared_ptr<MessageReg>> messages;
  std::vector<std::shared_ptr<UplinkReg>> uplink_regs;
  std::vector<Rank> ranks;
  std::unordered_map<hxk_PortID, std::unique_ptr<PortRec>> ports;
  std::vector<std::unique_ptr<hxk_Portset>> portsets;
  std::map<hxk_NCSClient, Client> clients;
  hxk_NCSClient next_client = 1;
  uint64_t next_seq = 1;
  std::set<std::string> refused_elements;  // element names hxk_IOChainInsert refuses

  State() { ResetRanks(); }
  // A host that ends with ports left leaves no view of them behind.
  ~State();
  void ResetRanks() {
    ranks.clear();
    for (const char* r : kBaseRanks) ranks.push_back(Rank{r, "", true});
  }
  int RankIndex(const std::string& name) const {
    for (size_t i = 0; i < ranks.size(); ++i)
      if (ranks[i].name == name) return static_cast<int>(i);
    return -1;
  }
  bool DescendsFrom(const Rank& r, const std::string& ancestor) const {
    std::string p = r.parent;
    for (int hops = 0; !p.empty() && hops < 1024; ++hops) {
      if (p == ancestor) return true;
      int i = RankIndex(p);
      if (i < 0) return false;
      p = ranks[i].parent;
    }
    return false;
  }
  PortRec* Port(hxk_PortID id) {
    auto it = ports.find(id);
    return it == ports.end() ? nullptr : it->second.get();
  }
};

// One switch per host; its port events live in the host's event table.
struct HostSwitch {
  explicit HostSwitch(hxk::Host&) {
    hxk_NetEventRegister(HXK_PORT_EVENT_DISCONNECT);
    hxk_NetEventRegister(HXK_PORT_EVENT_ENABLE);
  }
  State state;
};

State& S() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<HostSwitch>().state;
  static State s;  // no host: packets and chains alone, without events
  return s;
}

// The elements of one chain in running order, which insertion keeps: ranks
// keep their relative order, and a rank with elements cannot go.
std::vector<ElemPtr> Snapshot(PortRec* p, uint32_t chain) { return p->chains[chain]; }

// Under the state mutex, after every change of what a view holds.
void Publish(PortRec* p) {
  auto v = std::make_shared<PathView>();
  v->host = hxk::Host::Current();
  v->ps = p->ps;
  v->viewed = p->ps->viewed;
  v->counters = p->counters;
  v->backend = p->options.backend;
  v->chains[0] = p->chains[0];
  v->chains[1] = p->chains[1];
  v->offload = p->options.vlanOffload;
  v->blocked = !p->blocks.empty();
  v->cls = p->cls;
  p->view = v;
  Views::Get().Set(p->id, p->view);
}

void Unpublish(PortRec* p) {
  p->view = nullptr;
  Views::Get().Set(p->id, nullptr);
}

State::~State() {
  for (auto& [id, p] : ports) Views::Get().Set(id, nullptr);
}

// The port's view for a frame of this host, or null.
ViewPtr FindView(hxk_PortID port) {
  if (Views::Slot* s = Views::Get().Find(port)) [[likely]] {
    ViewPtr v = s->view.load();
    return v && v->host == hxk::Host::Current() ? v : nullptr;
  }
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  return p ? p->view : nullptr;
}

// Runs a chain's elements as snapshot from the port, resuming after `after`.
HXK_ReturnStatus RunElems(hxk_PortID port, const std::vector<ElemPtr>& elems, hxk_IOChainHandle after,
                          hxk_PktList* list) {
  size_t start = 0;
  if (after != nullptr) {
    auto it = std::find_if(elems.begin(), elems.end(), [&](const ElemPtr& e) { return e.get() == after; });
    if (it == elems.end()) return HXK_NOT_FOUND;
    start = static_cast<size_t>(it - elems.begin()) + 1;
  }
  for (size_t i = start; i < elems.size() && list->count != 0; ++i) {
    hxk_IOChainElem* e = elems[i].get();
    HXK_ReturnStatus st = e->fn(e, port, list, e->priv);
    if (st != HXK_OK) {
      hxk_PktListReleaseAllPkts(list);
      return st;
    }
  }
  return HXK_OK;
}

void DropNCS(hxk_NCS& ncs, std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>>& out) {
  for (auto& [c, d] : ncs.data) {
    auto it = S().clients.find(c);
    if (it != S().clients.end() && it->second.props.remove) out.push_back({it->second.props.remove, {c, d}});
  }
  ncs.data.clear();
}

void RunRemovals(const std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>>& v) {
  for (auto& [fn, cd] : v) fn(cd.first, cd.second);
}

// What this thread holds: (portset, exclusive, nested). A nested acquisition
// of a portset the thread already holds takes no lock.
struct Held {
  hxk_Portset* ps;
  bool exclusive;
  bool nested;
};
thread_local std::vector<Held> t_acquired;

// Handles are never dereferenced before they are found on a port: a removed
// element's handle must fail, not touch freed memory.
ElemPtr* FindElem(hxk_IOChainHandle h, std::vector<ElemPtr>** chain) {
  for (auto& [id, p] : S().ports)
    for (auto& c : p->chains)
      for (auto& e : c)
        if (e.get() == h) {
          if (chain) *chain = &c;
          return &e;
        }
  return nullptr;
}

void PostUplinkEvent(const std::string& name, uint32_t event) {
  std::vector<std::shared_ptr<UplinkReg>> regs;
  {
    std::lock_guard<std::mutex> g(S().mu);
    regs = S().uplink_regs;
  }
  for (auto& r : regs) {
    if (!(r->mask & event)) continue;
    hxk_ModulePushId(r->module, reinterpret_cast<const void*>(r->cb), nullptr);
    r->cb(name.c_str(), event, r->data);
    hxk_ModulePopId();
  }
}

}  // namespace

void MemPort::Write(hxk_PortID, hxk_PktList* list) {
  std::lock_guard<std::mutex> g(mu_);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    frames_.push_back(PacketBytes(p));
    hxk_PktRelease(p);
  }
}

std::vector<std::vector<uint8_t>> MemPort::Take() {
  std::lock_guard<std::mutex> g(mu_);
  return std::move(frames_);
}

size_t MemPort::Count() {
  std::lock_guard<std::mutex> g(mu_);
  return frames_.size();
}

Switch& Switch::Get() {
  static Switch sw;
  return sw;
}

hxk_Portset* Switch::CreatePortset(const std::string& name, Dispatch dispatch) {
  PortsetOptions options;
  options.name = name;
  return CreatePortset(options, std::move(dispatch));
}

hxk_Portset* Switch::CreatePortset(const PortsetOptions& options, Dispatch dispatch) {
  hxk_Portset* made = nullptr;
  {
  std::lock_guard<std::mutex> g(S().mu);
  auto ps = std::make_unique<hxk_Portset>();
  ps->name = options.name;
  ps->className = options.className;
  ps->gnsId = options.gnsId;
  ps->gnsVersion = options.version;
  ps->mtu = options.mtu;
  ps->quillan = options.quillan;
  uint32_t size = options.size ? std::min(options.size, S().max_total_ports) : S().max_total_ports;
  ps->byIndex.assign(size, HXK_PORT_INVALID);
  ps->dispatch = std::move(dispatch);
  S().portsets.push_back(std::move(ps));
  made = S().portsets.back().get();
  }
  // Outside the lock: activation runs the class module, which calls back.
  cls::OnPortsetCreated(made, options);
  return made;
}

void Switch::SetQuillan(hxk_Portset* ps, bool on) { ps->quillan = on; }

hxk_Portset* Switch::FindPortset(const std::string& name) {
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& p : S().portsets)
    if (p->name == name && !p->gone) return p.get();
  return nullptr;
}

std::vector<hxk_Portset*> Switch::Portsets() {
  std::lock_guard<std::mutex> g(S().mu);
  std::vector<hxk_Portset*> out;
  for (auto& p : S().portsets)
    if (!p->gone) out.push_back(p.get());
  return out;
}

void Switch::SetMaxTotalPorts(uint32_t n) {
  std::lock_guard<std::mutex> g(S().mu);
  S().max_total_ports = n ? n : 1;
}

void Switch::DestroyPortset(hxk_Portset* ps) {
  std::vector<hxk_PortID> ports;
  {
    std::lock_guard<std::mutex> g(S().mu);
    ports = ps->ports;
  }
  for (hxk_PortID p : ports) DisconnectPort(p);
  // No port leads here any more; sends already inside (they hold views of
  // its ports) finish before the portset and its dispatch go, as packets in
  // flight do on a host. So a portset is not destroyed from inside its own
  // dispatch or a chain of its ports.
  while (ps->viewed.use_count() > 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
  std::atomic_thread_fence(std::memory_order_acquire);
  cls::OnPortsetDestroying(ps);
  // No acquisition gets it from now; those who acquired it before (a helper
  // world may be working on it) release it, and those still waiting for it
  // leave, before its data goes. The caller's own holds end here: it would
  // wait for itself.
  {
    std::lock_guard<std::mutex> g(S().mu);
    ps->gone = true;
  }
  for (auto it = t_acquired.begin(); it != t_acquired.end();) {
    if (it->ps != ps) {
      ++it;
      continue;
    }
    if (!it->nested) {
      if (it->exclusive) ps->acquire.unlock();
      else ps->acquire.unlock_shared();
    }
    ps->pins--;
    it = t_acquired.erase(it);
  }
  while (ps->pins.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>> removals;
  std::unique_ptr<hxk_Portset> doomed;
  {
    std::lock_guard<std::mutex> g(S().mu);
    DropNCS(ps->ncs, removals);
    auto& m = S().messages;
    m.erase(std::remove_if(m.begin(), m.end(), [&](auto& r) { return r->ps == ps; }), m.end());
    auto& v = S().portsets;
    auto it = std::find_if(v.begin(), v.end(), [&](auto& u) { return u.get() == ps; });
    if (it != v.end()) {
      doomed = std::move(*it);
      v.erase(it);
    }
  }
  RunRemovals(removals);
}

namespace {
constexpr uint32_t kVmUuidMax = 133;
}  // namespace

namespace {

// The 16 bytes a switch id writes as hex pairs, else its first 16 bytes.
void SwitchUUID(const std::string& id, uint8_t out[16]) {
  std::memset(out, 0, 16);
  uint8_t v[16];
  size_t n = 0;
  bool hex = true;
  for (size_t i = 0; i < id.size() && hex;) {
    char c = id[i];
    if (c == ' ' || c == '-') {
      ++i;
      continue;
    }
    if (n == 16 || i + 1 >= id.size() || !std::isxdigit(static_cast<unsigned char>(c)) ||
        !std::isxdigit(static_cast<unsigned char>(id[i + 1]))) {
      hex = false;
      break;
    }
    v[n++] = static_cast<uint8_t>(std::stoi(id.substr(i, 2), nullptr, 16));
    i += 2;
  }
  if (hex && n == 16) std::memcpy(out, v, 16);
  else std::memcpy(out, id.data(), std::min<size_t>(16, id.size()));
}

// The distributed switch tells its port-state change for its zvPorts.
void PostPortState(hxk_PortID port, uint32_t state) {
  if (hxk::Host::Current() == nullptr) return;
  hxk_PortStateChangeEvent ev{};
  hxk_Portset* ps = nullptr;
  {
    std::lock_guard<std::mutex> g(S().mu);
    PortRec* p = S().Port(port);
    // Every zvPort: also those of a portset without a switch id.
    if (p == nullptr || p->options.gnsPortId.empty()) return;
    ps = p->ps;
    ps->pins++;
    ev.portID = port;
    ev.clientType = p->options.clientType;
    ev.flags = p->options.stateFlags;
    ev.state = state;
    std::snprintf(ev.zvPortID, sizeof ev.zvPortID, "%s", p->options.gnsPortId.c_str());
    SwitchUUID(ps->gnsId, ev.switchUUID);
  }
  hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_PORT_STATE_CHANGE, &ev);
  ps->pins--;
}

}  // namespace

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

hxk_PortID Switch::ConnectPort(hxk_Portset* ps, PortOptions options) {
  if (options.vmUUID.size() >= kVmUuidMax || options.gnsPortId.size() >= HXK_GNS_PORT_ID_LEN)
    return HXK_PORT_INVALID;
  if (!options.gnsPortId.empty()) {
    const char* kAlias = "com.talvor.common.port.alias";
    bool has = false;
    for (auto& kv : options.gnsData) has = has || kv.first == kAlias;
    if (!has) {
      const std::string& a = options.alias.empty() ? options.name : options.alias;
      std::vector<uint8_t> v(a.begin(), a.end());
      v.push_back(0);
      options.gnsData.emplace_back(kAlias, std::move(v));
    }
  }
  if (options.clientType == 0)
    options.clientType = options.uplink ? HXK_PORT_CLIENT_UPLINK : HXK_PORT_CLIENT_VNIC;
  std::shared_ptr<Backend> backend = options.backend;
  bool uplink = options.uplink;
  std::string name = options.name;
  hxk_PortID id;
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (!options.gnsPortId.empty()) {
      for (hxk_PortID p : ps->ports)
        if (S().Port(p)->options.gnsPortId == options.gnsPortId) return HXK_PORT_INVALID;
    }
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
    Publish(S().Port(id));
  }
  PortOptions facts;
  {
    std::lock_guard<std::mutex> g(S().mu);
    facts = S().Port(id)->options;
  }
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
    name = p->options.name;
  }
  PostUplinkEvent(name, up ? HXK_UPLINK_EVENT_LINK_UP : HXK_UPLINK_EVENT_LINK_DOWN);
  cls::OnUplinkLink(port, up);
}

void Switch::DisconnectPort(hxk_PortID port) {
  PostPortState(port, HXK_PORT_STATE_DISCONNECTING);
  cls::OnPortDisconnecting(port);
  std::shared_ptr<Backend> backend;
  std::string uplinkName;
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (PortRec* p = S().Port(port)) {
      backend = p->options.backend;
      if (p->options.uplink) uplinkName = p->options.name;
    }
  }
  // Told while the port is still there, so the listener can look at it.
  if (!uplinkName.empty()) PostUplinkEvent(uplinkName, HXK_UPLINK_EVENT_DISCONNECT);
  // No more input from the back end while the port goes away.
  if (backend) backend->Detach(port);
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
    Publish(p);
  }
  for (auto& e : elems)
    if (e->pre_remove) e->pre_remove(e.get(), port, e->priv);
  if (hxk::Host::Current() != nullptr) hxk_NetEventPortEventPost(port, HXK_PORT_EVENT_DISCONNECT, nullptr);
  std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>> removals;
  std::unique_ptr<PortRec> doomed;
  {
    std::lock_guard<std::mutex> g(S().mu);
    auto it = S().ports.find(port);
    if (it == S().ports.end()) return;
    Unpublish(it->second.get());
    doomed = std::move(it->second);
    S().ports.erase(it);
    DropNCS(doomed->ncs, removals);
    auto& v = doomed->ps->ports;
    v.erase(std::remove(v.begin(), v.end(), port), v.end());
    SetSlot(doomed->ps->byIndex[doomed->index], HXK_PORT_INVALID);
  }
  RunRemovals(removals);
  cls::OnPortGone(port);
}

std::vector<std::string> Switch::RankOrder() {
  std::lock_guard<std::mutex> g(S().mu);
  std::vector<std::string> out;
  for (auto& r : S().ranks) out.push_back(r.name);
  return out;
}

void Switch::Reset() {
  std::vector<hxk_Portset*> sets;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& ps : S().portsets) sets.push_back(ps.get());
  }
  for (auto* ps : sets) DestroyPortset(ps);
  std::lock_guard<std::mutex> g(S().mu);
  S().ResetRanks();
  S().clients.clear();
  S().messages.clear();
  S().uplink_regs.clear();
  S().refused_elements.clear();
}

void Switch::RefuseIOChainElement(const std::string& name, bool refuse) {
  std::lock_guard<std::mutex> g(S().mu);
  if (refuse) S().refused_elements.insert(name);
  else S().refused_elements.erase(name);
}

hxk_PortID AllocPortID() {
  // Unique in the process: per-port facts are found by id alone.
  static std::atomic<hxk_PortID> next{0x4000001};
  return next++;
}

std::atomic<void*>* PortsetClassSlot(hxk_Portset* ps) { return &ps->cls; }

void SetPortClassRecord(hxk_PortID port, std::shared_ptr<PortExtra> record) {
  std::lock_guard<std::mutex> g(S().mu);
  if (PortRec* p = S().Port(port)) {
    p->cls = std::move(record);
    Publish(p);
  }
}

// The class layer's operations hold portsets that exist: pinned like any
// acquisition, since the release unpins.
void AcquirePortset(hxk_Portset* ps, bool exclusive) {
  ps->pins++;
  Acquire(ps, exclusive ? 1 : 0);
}

void ReleasePortset(hxk_Portset* ps) { hxk_PortsetRelease(ps); }

uint32_t ChainLength(hxk_PortID port, uint32_t chain) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  return p && chain < 2 ? static_cast<uint32_t>(p->chains[chain].size()) : 0;
}

uint64_t ChainDropped(hxk_PortID port, uint32_t chain) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  uint64_t n = 0;
  if (p && chain < 2)
    for (auto& e : p->chains[chain]) n += e->stats[HXK_IOCHAIN_STAT_DROPPED].load();
  return n;
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

HXK_ReturnStatus hxk_IOChainRankCreate(const char* name, const char* relativeTo, uint32_t relation) {
  if (name == nullptr || *name == '\0' || relativeTo == nullptr || relation > HXK_IOCHAIN_RANK_AFTER)
    return HXK_BAD_PARAM;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.RankIndex(name) >= 0) return HXK_EXISTS;
  int ref = s.RankIndex(relativeTo);
  if (ref < 0) return HXK_NOT_FOUND;
  if (relation == HXK_IOCHAIN_RANK_BEFORE) {
    s.ranks.insert(s.ranks.begin() + ref, Rank{name, "", false});
    return HXK_OK;
  }
  size_t pos = static_cast<size_t>(ref) + 1;
  while (pos < s.ranks.size() && s.DescendsFrom(s.ranks[pos], relativeTo)) ++pos;
  s.ranks.insert(s.ranks.begin() + static_cast<long>(pos), Rank{name, relativeTo, false});
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainRankDestroy(const char* name) {
  if (name == nullptr) return HXK_BAD_PARAM;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  int i = s.RankIndex(name);
  if (i < 0) return HXK_NOT_FOUND;
  if (s.ranks[i].base) return HXK_NOT_SUPPORTED;
  for (auto& [id, p] : s.ports)
    for (auto& c : p->chains)
      for (auto& e : c)
        if (e->rank == name) return HXK_BUSY;
  std::string parent = s.ranks[i].parent;
  for (auto& r : s.ranks)
    if (r.parent == name) r.parent = parent;
  s.ranks.erase(s.ranks.begin() + i);
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainInsert(const hxk_IOChainInsertProps* props, hxk_IOChainHandle* out) {
  if (props == nullptr || out == nullptr || props->fn == nullptr || props->rank == nullptr ||
      props->chain > HXK_IOCHAIN_OUTPUT)
    return HXK_BAD_PARAM;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  PortRec* p = s.Port(props->portID);
  if (p == nullptr) return HXK_NOT_FOUND;
  if (s.RankIndex(props->rank) < 0) return HXK_NOT_FOUND;
  if (props->name && s.refused_elements.count(props->name)) return HXK_NO_RESOURCES;
  auto e = std::make_shared<hxk_IOChainElem>();
  e->module = props->moduleID;
  e->port = props->portID;
  e->chain = props->chain;
  e->name = props->name ? props->name : "";
  e->rank = props->rank;
  e->seq = s.next_seq++;
  e->fn = props->fn;
  e->pre_remove = props->preRemove;
  e->priv = props->priv;
  auto& chain = p->chains[props->chain];
  int rank = s.RankIndex(e->rank);
  chain.insert(std::find_if(chain.begin(), chain.end(),
                            [&](const ElemPtr& x) { return s.RankIndex(x->rank) > rank; }),
               e);
  Publish(p);
  *out = e.get();
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainRemove(hxk_IOChainHandle elem) {
  if (elem == nullptr) return HXK_BAD_PARAM;
  ElemPtr keep;
  {
    std::lock_guard<std::mutex> g(S().mu);
    std::vector<ElemPtr>* chain = nullptr;
    ElemPtr* found = FindElem(elem, &chain);
    if (found == nullptr) return HXK_NOT_FOUND;
    keep = *found;
    chain->erase(chain->begin() + (found - chain->data()));
    if (PortRec* p = S().Port(keep->port)) Publish(p);
  }
  if (keep->pre_remove) keep->pre_remove(keep.get(), keep->port, keep->priv);
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainSetHeadroomLen(hxk_IOChainHandle elem, uint32_t bytes) {
  if (elem == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (FindElem(elem, nullptr) == nullptr) return HXK_NOT_FOUND;
  elem->headroom = bytes;
  return HXK_OK;
}

HXK_ReturnStatus hxk_IOChainSetMinPktMappedLen(hxk_IOChainHandle elem, uint32_t bytes) {
  if (elem == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  if (FindElem(elem, nullptr) == nullptr) return HXK_NOT_FOUND;
  elem->min_mapped = bytes;
  return HXK_OK;
}

void hxk_IOChainStatInc(hxk_IOChainHandle elem, uint32_t counter, uint64_t count) {
  if (elem != nullptr && counter < 4) elem->stats[counter] += count;
}

uint32_t hxk_PortHeadroomLenGet(hxk_PortID port) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return 0;
  uint32_t h = 0;
  for (auto& c : p->chains)
    for (auto& e : c) h = std::max(h, e->headroom);
  return h;
}

static HXK_ReturnStatus Input(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list) {
  if (list == nullptr) return HXK_BAD_PARAM;
  // The view keeps the portset and the port's class record for as long as
  // the batch is inside.
  const ViewPtr v = FindView(port);
  if (!v) {
    hxk_PktListReleaseAllPkts(list);
    return HXK_NOT_FOUND;
  }
  PortExtra* const rec = v->cls.get();
  if (cls::ClassBlocked(rec) || v->blocked) {
    cls::CountDropped(rec, HXK_PORT_DIR_INPUT, hxk_PktListGetCount(list));
    hxk_PktListReleaseAllPkts(list);
    return HXK_OK;
  }
  hxk_Portset* ps = v->ps;
  const cls::InputSection section;
  // An input let in is counted before its chain, after the offload's strip
  // when that is to change its bytes first.
  DispatchCounters& counters = *v->counters;
  const bool stripFirst = after == nullptr && v->offload;
  if (!stripFirst) {
    counters.pkts[HXK_PORT_DIR_INPUT] += list->count;
    counters.bytes[HXK_PORT_DIR_INPUT] += hxk_PktListSizeInBytes(list);
  }
  if (after == nullptr) {
    hxk_PktListIter it;
    for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
      hxk_PktSrcPortIDSet(hxk_PktListIterGetPkt(&it), port);
    if (v->offload) cls::VlanStrip(list);
  }
  if (stripFirst) {
    counters.pkts[HXK_PORT_DIR_INPUT] += list->count;
    counters.bytes[HXK_PORT_DIR_INPUT] += hxk_PktListSizeInBytes(list);
  }
  cls::CountChain(rec, HXK_IOCHAIN_INPUT, hxk_PktListGetCount(list));
  HXK_ReturnStatus st = RunElems(port, v->chains[HXK_IOCHAIN_INPUT], after, list);
  if (st != HXK_OK) {
    hxk_PktListReleaseAllPkts(list);
    return st;
  }
  cls::Count(rec, HXK_PORT_DIR_INPUT, list);
  if (list->count != 0 && !cls::Dispatch(ps, port, list) && ps->dispatch) ps->dispatch(port, list);
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortInput(hxk_PortID port, hxk_PktList* list) { return Input(port, nullptr, list); }

HXK_ReturnStatus hxk_PortInputFrom(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list,
                                   uint32_t flags) {
  (void)flags;
  if (after == nullptr) return HXK_BAD_PARAM;
  return Input(port, after, list);
}

static HXK_ReturnStatus Output(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list, uint32_t flag) {
  if (list == nullptr || flag > 1) return HXK_BAD_PARAM;
  hxk_PktList mine;
  hxk_PktListInit(&mine);
  if (flag == 1) {
    hxk_PktListAppend(&mine, list);
  } else if (hxk_PktListClone(&mine, list, 0) != HXK_OK) {
    return HXK_NO_MEMORY;
  }
  // Worlds and timers send from outside any input, which a port's removal
  // does not wait for: what is counted here is reached through the view.
  const ViewPtr v = FindView(port);
  if (!v) {
    hxk_PktListReleaseAllPkts(&mine);
    return HXK_NOT_FOUND;
  }
  PortExtra* const rec = v->cls.get();
  if (cls::ClassBlocked(rec) || v->blocked) {
    cls::CountDropped(rec, HXK_PORT_DIR_OUTPUT, hxk_PktListGetCount(&mine));
    hxk_PktListReleaseAllPkts(&mine);
    return HXK_OK;
  }
  const bool offload = v->offload;
  const std::shared_ptr<Backend>& backend = v->backend;
  cls::CountChain(rec, HXK_IOCHAIN_OUTPUT, hxk_PktListGetCount(&mine));
  HXK_ReturnStatus st = RunElems(port, v->chains[HXK_IOCHAIN_OUTPUT], after, &mine);
  if (st == HXK_NOT_FOUND && after != nullptr) {
    hxk_PktListReleaseAllPkts(&mine);
    return HXK_NOT_FOUND;
  }
  if (st == HXK_OK && mine.count != 0) {
    cls::Count(rec, HXK_PORT_DIR_OUTPUT, &mine);
    if (offload) cls::VlanInsert(&mine);
    // What the NIC completes is for the wire: a port without a back end
    // puts nothing on one.
    if (backend) {
      CompleteOffloads(&mine);
      backend->Write(port, &mine);
    }
  }
  hxk_PktListReleaseAllPkts(&mine);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortOutput(hxk_PortID port, hxk_PktList* list, uint32_t flag) {
  return Output(port, nullptr, list, flag);
}

HXK_ReturnStatus hxk_PortOutputFrom(hxk_PortID port, hxk_IOChainHandle after, hxk_PktList* list, uint32_t last,
                                    uint32_t flags) {
  (void)flags;
  if (after == nullptr) return HXK_BAD_PARAM;
  return Output(port, after, list, last ? 1 : 0);
}

HXK_ReturnStatus hxk_PortIsUplink(hxk_PortID port, int* isUplink) {
  if (isUplink == nullptr) return HXK_BAD_PARAM;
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
  return id.size() < len ? HXK_OK : HXK_BUF_TOO_SMALL;
}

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
  if (--it->second == 0) {
    p->blocks.erase(it);
    Publish(p);
  }
  return HXK_OK;
}

// Asked on the frame path (before injecting into a port): read from the
// port's view, which every block change publishes, not under the mutex.
int hxk_PortIsBlocked(hxk_PortID port) {
  const ViewPtr v = FindView(port);
  return v != nullptr && v->blocked;
}

HXK_ReturnStatus hxk_PortsetFindByPortID(hxk_PortID port, hxk_Portset** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  if (hxk_Portset* mgmt = cls::MgmtPortset(port)) {
    *out = mgmt;
    return HXK_OK;
  }
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  *out = p->ps;
  return HXK_OK;
}

// Called with the portset pinned (found under the switch lock).
static void Acquire(hxk_Portset* ps, int exclusive) {
  for (const Held& h : t_acquired) {
    if (h.ps == ps) {
      t_acquired.push_back({ps, exclusive != 0, true});
      return;
    }
  }
  if (exclusive) ps->acquire.lock();
  else ps->acquire.lock_shared();
  t_acquired.push_back({ps, exclusive != 0, false});
}

HXK_ReturnStatus hxk_PortsetTryAcquire(hxk_Portset* ps, int exclusive) {
  if (ps == nullptr) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (ps->gone) return HXK_NOT_FOUND;
    ps->pins++;
  }
  for (const Held& h : t_acquired) {
    if (h.ps == ps) {
      t_acquired.push_back({ps, exclusive != 0, true});
      return HXK_OK;
    }
  }
  if (!(exclusive ? ps->acquire.try_lock() : ps->acquire.try_lock_shared())) {
    ps->pins--;
    return HXK_BUSY;
  }
  t_acquired.push_back({ps, exclusive != 0, false});
  return HXK_OK;
}

// Acquires a portset found under the state mutex (which counted it in
// `pins`); HXK_NOT_FOUND when it went meanwhile.
static HXK_ReturnStatus AcquireFound(hxk_Portset* ps, int exclusive, hxk_Portset** out) {
  Acquire(ps, exclusive);
  bool gone;
  {
    std::lock_guard<std::mutex> g(S().mu);
    gone = ps->gone;
  }
  if (gone) {
    hxk_PortsetRelease(ps);  // drops the pin too
    return HXK_NOT_FOUND;
  }
  *out = ps;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetAcquireByPortID(hxk_PortID port, int exclusive, hxk_Portset** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  hxk_Portset* ps = cls::MgmtPortset(port);
  {
    std::lock_guard<std::mutex> g(S().mu);
    if (ps == nullptr) {
      PortRec* p = S().Port(port);
      if (p != nullptr) ps = p->ps;
    }
    if (ps == nullptr || ps->gone) return HXK_NOT_FOUND;
    ps->pins++;
  }
  return AcquireFound(ps, exclusive, out);
}

HXK_ReturnStatus hxk_PortsetAcquireByName(const char* name, int exclusive, hxk_Portset** out) {
  if (name == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& p : S().portsets)
      if (p->name == name && !p->gone) ps = p.get();
    if (ps == nullptr) return HXK_NOT_FOUND;
    ps->pins++;
  }
  return AcquireFound(ps, exclusive, out);
}

void hxk_PortsetRelease(hxk_Portset* ps) {
  for (auto it = t_acquired.rbegin(); it != t_acquired.rend(); ++it) {
    if (it->ps != ps) continue;
    if (!it->nested) {
      if (it->exclusive) ps->acquire.unlock();
      else ps->acquire.unlock_shared();
    }
    t_acquired.erase(std::next(it).base());
    ps->pins--;
    return;
  }
}

const char* hxk_PortsetName(const hxk_Portset* ps) { return ps ? ps->name.c_str() : ""; }

HXK_ReturnStatus hxk_PortsetForAllPorts(hxk_Portset* ps, hxk_PortsetForAllPortsCB cb, void* data) {
  if (ps == nullptr || cb == nullptr) return HXK_BAD_PARAM;
  std::vector<hxk_PortID> ports;
  {
    std::lock_guard<std::mutex> g(S().mu);
    ports = ps->ports;
  }
  // Without the lock: callbacks call back into the port layer, and may
  // disconnect ports.
  for (hxk_PortID port : ports) {
    {
      std::lock_guard<std::mutex> g(S().mu);
      if (S().Port(port) == nullptr) continue;
    }
    if (HXK_ReturnStatus st = cb(ps, port, data); st != HXK_OK) return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus hxk_NCSRegisterClient(const hxk_NCSClientProps* props, hxk_NCSClient* out) {
  if (props == nullptr || out == nullptr || props->name == nullptr ||
      (props->type != HXK_NCS_TYPE_PORT && props->type != HXK_NCS_TYPE_PORTSET && props->type != HXK_NCS_TYPE_UPLINK))
    return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& [id, c] : S().clients)
    if (c.name == props->name) return HXK_EXISTS;
  hxk_NCSClient id = S().next_client++;
  Client c{*props, props->name};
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
    S().clients.erase(it);
  }
  RunRemovals(removals);
  return HXK_OK;
}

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
    ncs->data.erase(it);
    auto c = S().clients.find(client);
    if (c != S().clients.end()) fn = c->second.props.remove;
  }
  if (fn) fn(client, value);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetGetClassName(const hxk_Portset* ps, const char** name) {
  if (ps == nullptr || name == nullptr) return HXK_BAD_PARAM;
  if (ps->className.empty()) return HXK_NOT_FOUND;
  *name = ps->className.c_str();
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetGetMaxTotalPorts(uint32_t* n) {
  if (n == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  *n = S().max_total_ports;
  return HXK_OK;
}

uint32_t hxk_PortsetSize(const hxk_Portset* ps) {
  if (ps == nullptr) return 0;
  std::lock_guard<std::mutex> g(S().mu);
  return static_cast<uint32_t>(ps->byIndex.size());
}

HXK_ReturnStatus hxk_PortsetGetMTU(const hxk_Portset* ps, uint32_t* mtu) {
  if (ps == nullptr || mtu == nullptr) return HXK_BAD_PARAM;
  *mtu = ps->mtu;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetPortIndex(hxk_PortID port, uint32_t* index) {
  if (index == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  *index = p->index;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetGetPortFromIndex(hxk_Portset* ps, uint32_t index, hxk_PortID* port) {
  if (ps == nullptr || port == nullptr) return HXK_BAD_PARAM;
  // Group and flood delivery ask this for every member of every frame.
  if (index >= ps->byIndex.size()) return HXK_NOT_FOUND;
  const hxk_PortID id = Slot(ps->byIndex[index]);
  if (id == HXK_PORT_INVALID) return HXK_NOT_FOUND;
  *port = id;
  return HXK_OK;
}

static HXK_ReturnStatus CopyId(const std::string& id, char* buf, uint32_t len) {
  if (id.size() >= len) return HXK_LIMIT_EXCEEDED;
  std::memcpy(buf, id.c_str(), id.size() + 1);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetLookupGNSID(const hxk_Portset* ps, char* buf, uint32_t len) {
  if (ps == nullptr || buf == nullptr || len == 0) return HXK_BAD_PARAM;
  if (ps->gnsId.empty()) return HXK_NOT_FOUND;
  return CopyId(ps->gnsId, buf, len);
}

HXK_ReturnStatus hxk_PortsetLookupGNSVersion(const hxk_Portset* ps, uint32_t* version) {
  if (ps == nullptr || version == nullptr) return HXK_BAD_PARAM;
  if (ps->gnsId.empty()) return HXK_NOT_FOUND;
  *version = ps->gnsVersion;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetAcquireByGNSID(const char* gnsId, int exclusive, hxk_Portset** out) {
  if (gnsId == nullptr || *gnsId == '\0' || out == nullptr) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& p : S().portsets)
      if (p->gnsId == gnsId && !p->gone) ps = p.get();
    if (ps == nullptr) return HXK_NOT_FOUND;
    ps->pins++;
  }
  return AcquireFound(ps, exclusive, out);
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
  if (gnsId == nullptr || portId == nullptr || out == nullptr || *portId == '\0') return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& ps : S().portsets) {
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
  if (p == nullptr || p->options.associatedPort == HXK_PORT_INVALID) return HXK_NOT_FOUND;
  *out = p->options.associatedPort;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortUpdateDispatchStatsDir(hxk_PortID port, const hxk_Pkt* pkt, uint32_t dir, uint32_t flags) {
  (void)flags;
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

HXK_ReturnStatus hxk_PortsetRegisterMessageCB(hxk_Portset* ps, void* data, uint64_t mask, hxk_PortsetMessageCB cb,
                                              hxk_PortsetMessageHandle* out) {
  if (cb == nullptr || out == nullptr || mask == 0) return HXK_BAD_PARAM;
  auto r = std::make_shared<MessageReg>(MessageReg{ps, data, mask, cb, hxk_ModuleCurrentID()});
  std::lock_guard<std::mutex> g(S().mu);
  S().messages.push_back(r);
  *out = reinterpret_cast<hxk_PortsetMessageHandle>(r.get());
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetUnregisterMessageCB(hxk_PortsetMessageHandle handle) {
  std::lock_guard<std::mutex> g(S().mu);
  auto& v = S().messages;
  auto it = std::find_if(v.begin(), v.end(),
                         [&](auto& r) { return reinterpret_cast<hxk_PortsetMessageHandle>(r.get()) == handle; });
  if (it == v.end()) return HXK_NOT_FOUND;
  v.erase(it);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetPostMessage(hxk_Portset* ps, hxk_PortID port, uint64_t message, const void* payload) {
  if (ps == nullptr) return HXK_BAD_PARAM;
  std::vector<std::shared_ptr<MessageReg>> targets;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& r : S().messages)
      if ((r->ps == nullptr || r->ps == ps) && (r->mask & message)) targets.push_back(r);
  }
  for (auto& r : targets) {
    hxk_ModulePushId(r->module, reinterpret_cast<const void*>(r->cb), nullptr);
    r->cb(port, message, payload, r->data);
    hxk_ModulePopId();
  }
  return HXK_OK;
}


HXK_ReturnStatus hxk_UplinkEventCBRegister(uint32_t mask, hxk_UplinkEventCB cb, void* data,
                                           hxk_UplinkEventHandle* out) {
  if (cb == nullptr || out == nullptr || mask == 0) return HXK_BAD_PARAM;
  auto r = std::make_shared<UplinkReg>(UplinkReg{mask, cb, data, hxk_ModuleCurrentID()});
  std::lock_guard<std::mutex> g(S().mu);
  S().uplink_regs.push_back(r);
  *out = reinterpret_cast<hxk_UplinkEventHandle>(r.get());
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkEventCBUnregister(hxk_UplinkEventHandle handle) {
  std::lock_guard<std::mutex> g(S().mu);
  auto& v = S().uplink_regs;
  auto it = std::find_if(v.begin(), v.end(),
                         [&](auto& r) { return reinterpret_cast<hxk_UplinkEventHandle>(r.get()) == handle; });
  if (it == v.end()) return HXK_NOT_FOUND;
  v.erase(it);
  return HXK_OK;
}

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

hxk_Bool hxk_QuillanIsEnabled(const hxk_Portset* ps) { return ps != nullptr && ps->quillan.load(); }

// Asked for every Geneve packet sent or parsed: the option is read again
// only when the host or some host's options may have changed.
uint16_t hxk_GenevePortGet(void) {
  struct Read {
    const hxk::Host* host;
    uint64_t version;
    uint16_t port;
  };
  thread_local Read last{nullptr, 0, 0};
  const hxk::Host* host = hxk::Host::Current();
  const uint64_t version = hxk::OptionsVersion();
  if (host != nullptr && last.host == host && last.version == version) return last.port;
  hxk_ConfigParamHandle h = nullptr;
  uint32_t port = 6081;
  if (hxk_ConfigParamOpen("Net", "GenevePort", &h) == HXK_OK) {
    uint32_t v = 0;
    if (hxk_ConfigParamGetUint(h, &v) == HXK_OK && v > 0 && v <= 65535) port = v;
    hxk_ConfigParamClose(h);
  }
  last = {host, version, static_cast<uint16_t>(port)};
  return static_cast<uint16_t>(port);
}

}  // extern "C"

// ---- every portset, uplinks, associations, the enhanced datapath's commands ----

extern "C" {

HXK_ReturnStatus hxk_PortsetForAllPortsets(uint32_t mode, hxk_PortsetForAllPortsetsCB cb, void* data) {
  (void)mode;
  if (cb == nullptr) return HXK_BAD_PARAM;
  std::vector<hxk_Portset*> sets;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& p : S().portsets) {
      p->pins++;
      sets.push_back(p.get());
    }
  }
  HXK_ReturnStatus st = HXK_OK;
  size_t i = 0;
  for (; i < sets.size() && st == HXK_OK; ++i) {
    st = cb(sets[i], data);
    sets[i]->pins--;
  }
  for (; i < sets.size(); ++i) sets[i]->pins--;
  return st;
}

HXK_ReturnStatus hxk_PortsetFindByGNSID(const char* gnsId, hxk_Portset** out) {
  if (gnsId == nullptr || *gnsId == '\0' || out == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& p : S().portsets) {
    if (p->gnsId == gnsId) {
      *out = p.get();
      return HXK_OK;
    }
  }
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_PortsetGetUplinks(hxk_Portset* ps, hxk_Uplink* uplinks, uint32_t max, uint32_t* count) {
  if (ps == nullptr || count == nullptr || (max > 0 && uplinks == nullptr)) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  std::vector<hxk_PortID> ids;
  for (hxk_PortID id : ps->ports)
    if (PortRec* p = S().Port(id); p && p->options.uplink) ids.push_back(id);
  *count = static_cast<uint32_t>(ids.size());
  // No handles at all when they do not fit: none to release on the error.
  if (ids.size() > max) return HXK_NO_MEMORY;
  for (size_t i = 0; i < ids.size(); ++i) uplinks[i] = new hxk_UplinkRef{ids[i]};
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortAssociate(hxk_PortID port, hxk_PortID withPort) {
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr || S().Port(withPort) == nullptr) return HXK_NOT_FOUND;
  if (port == withPort) return HXK_BAD_PARAM;
  p->options.associatedPort = withPort;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortGetNumAssociatingPorts(hxk_PortID port, uint32_t* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(S().mu);
  PortRec* p = S().Port(port);
  if (p == nullptr) return HXK_NOT_FOUND;
  uint32_t n = 0;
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
    if (n == max) break;
    ports[n++] = id;
  }
  *count = n;
  return HXK_OK;
}

HXK_ReturnStatus hxk_UplinkRegisterEventCB(uint32_t mask, hxk_UplinkEventCB cb, void* data,
                                           hxk_UplinkEventHandle* out) {
  return hxk_UplinkEventCBRegister(mask, cb, data, out);
}

HXK_ReturnStatus hxk_UplinkUnregisterEventCB(hxk_UplinkEventHandle handle) {
  return hxk_UplinkEventCBUnregister(handle);
}

}  // extern "C"

namespace {
// The enhanced datapath module's operations, per host.
struct QuillanState {
  explicit QuillanState(hxk::Host&) {}
  std::mutex mu;
  hxk_QuillanOps ops{};
  bool registered = false;
  uint32_t module = 0;
};
QuillanState* Quillan() {
  hxk::Host* h = hxk::Host::Current();
  return h ? &h->service<QuillanState>() : nullptr;
}
}  // namespace

extern "C" {

HXK_ReturnStatus hxk_QuillanRegisterOps(const hxk_QuillanOps* ops) {
  QuillanState* q = Quillan();
  if (ops == nullptr || q == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(q->mu);
  if (q->registered) return HXK_EXISTS;
  q->ops = *ops;
  q->registered = true;
  q->module = hxk_ModuleCurrentID();
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanUnregisterOps(const hxk_QuillanOps* ops) {
  QuillanState* q = Quillan();
  if (ops == nullptr || q == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(q->mu);
  if (!q->registered || q->ops.switchCommand != ops->switchCommand || q->ops.portCommand != ops->portCommand)
    return HXK_NOT_FOUND;
  q->registered = false;
  q->ops = hxk_QuillanOps{};
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanSwitchCommandLocked(hxk_Portset* ps, uint32_t cmd, void* record, uint32_t len,
                                                void* reply, uint32_t* replyLen) {
  if (ps == nullptr) return HXK_BAD_PARAM;
  QuillanState* q = Quillan();
  if (q == nullptr || !hxk_QuillanIsEnabled(ps)) return HXK_NOT_SUPPORTED;
  hxk_QuillanOps ops;
  uint32_t module;
  {
    std::lock_guard<std::mutex> g(q->mu);
    if (!q->registered || q->ops.switchCommand == nullptr) return HXK_NOT_SUPPORTED;
    ops = q->ops;
    module = q->module;
  }
  hxk_ModulePushId(module, reinterpret_cast<const void*>(ops.switchCommand), nullptr);
  HXK_ReturnStatus st = ops.switchCommand(ps, cmd, record, len, reply, replyLen);
  hxk_ModulePopId();
  return st;
}

HXK_ReturnStatus hxk_QuillanPortCommand(hxk_PortID port, uint32_t cmd, uint32_t flags, void* record, uint32_t len,
                                        void* reply, uint32_t* replyLen) {
  hxk_Portset* ps = nullptr;
  if (HXK_ReturnStatus st = hxk_PortsetFindByPortID(port, &ps); st != HXK_OK) return st;
  QuillanState* q = Quillan();
  if (q == nullptr || !hxk_QuillanIsEnabled(ps)) return HXK_NOT_SUPPORTED;
  hxk_QuillanOps ops;
  uint32_t module;
  {
    std::lock_guard<std::mutex> g(q->mu);
    if (!q->registered || q->ops.portCommand == nullptr) return HXK_NOT_SUPPORTED;
    ops = q->ops;
    module = q->module;
  }
  hxk_ModulePushId(module, reinterpret_cast<const void*>(ops.portCommand), nullptr);
  HXK_ReturnStatus st = ops.portCommand(port, cmd, flags, record, len, reply, replyLen);
  hxk_ModulePopId();
  return st;
}

}  // extern "C"
