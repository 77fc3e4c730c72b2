// Per-vNIC packet filters: agents, the filters made from each port's
// configuration at connect, slow paths and the packets handed between them.
#include "hxk/pktfil.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hxk/pktfil_host.h"
#include "hxk/pktfil_table.h"
#include "hxk/world.h"
#include "platform/hxknet/switch_state.h"

// Keeps a host's registered filter agents and makes, for each connected port, one filter per agent
// that the port's configuration or the include and default tables call for. A port's filters are
// published as an immutable list, and PktfilRun hands a batch to them one after another. An agent
// can link a filter to a slow path and exchange packets, state and ioctls with it. P().mu guards
// the shared lists and is dropped before an agent or slow path is called, since either may call
// back in; remake is taken before it and stays held across callbacks.
struct hxk_PktfilFastPath;

// One agent's filter on one port, and what an hxk_PktfilHandle points at. It is held by shared_ptr
// both in the agent's list and in the lists published to ports, so a batch still walking an old
// list keeps the record alive after the agent's list has dropped it.
struct hxk_PktfilFilter {
  hxk_PortID port = 0;
  std::string name;
  std::string vmUUID;
  uint32_t failurePolicy = 0;
  uint32_t endPointType = 0;
  uint32_t vnicIndex = 0;
  std::vector<std::pair<std::string, std::string>> params;
  hxk_PktfilFastPath* fastPath = nullptr;
  // The agent's own pointer, filled in by createFilter and handed back to it in later callbacks
  // for this filter.
  void* data = nullptr;
  // Batches inside the agent's callback: the filter is destroyed once the
  // last one has left and none can enter.
  std::atomic<uint32_t> inflight{0};
  // Set once by DestroyFilter and not cleared again. It must be set before inflight is waited on,
  // so that whoever enters afterwards sees it and stays out of the agent.
  std::atomic<bool> gone{false};
  // Signed and wider than it looks to need, so that -1 can mean no link while 0 stays a usable id.
  // The id can outlive its registration, so look it up in slowPaths before use.
  std::atomic<int64_t> slowPath{-1};  // the linked slow path's id
};

namespace {

// What one slow path offers its agent; an empty function means that service is not supported.
// Callers copy the shared_ptr under P().mu and use the record after unlocking, so it survives an
// unregister that erases it from the map meanwhile.
struct SlowPathRec {
  hxk::net::PktfilSlowPathSink sink;
  hxk::net::PktfilSlowPathRequestSink requests;
  hxk::net::PktfilSlowPathStateSource saveState;
  hxk::net::PktfilSlowPathStateSink restoreState;
  // Written by the agent's registerSlowPath and passed back in slowPathIoctl and
  // unregisterSlowPath.
  void* data = nullptr;
};

// An ioctl of a slow path waiting for the agent's answer.
struct PendingIoctl {
  hxk_PktfilFilter* filter = nullptr;  // null: a slow-path ioctl
  hxk_PktfilSlowPathID slowPath = 0;
  bool answered = false;
  std::vector<uint8_t> answer;
};

}  // namespace

struct hxk_PktfilFastPath {
  std::string name;
  hxk_PktfilFastPathOps ops{};
  void* client = nullptr;
  // Includes filters already marked gone until their destroy has finished, so readers that want
  // live filters must test gone as well as the port.
  std::vector<std::shared_ptr<hxk_PktfilFilter>> filters;
  std::map<hxk_PktfilSlowPathID, std::shared_ptr<SlowPathRec>> slowPaths;
};

namespace hxk::net {

namespace {

// Agents of one host, in registration order.
struct PktfilState {
  PktfilState() = default;
  explicit PktfilState(hxk::Host&) {}
  // Not recursive: a callback made with it held would deadlock as soon as the agent called, say,
  // hxk_PktfilSetSlowPath.
  std::mutex mu;
  // Held through unique_ptr so that the raw agent pointers in filters and handles stay valid when
  // the vector grows.
  std::vector<std::unique_ptr<hxk_PktfilFastPath>> agents;
  // Held while a port's filters are made or taken at connect, disconnect or
  // a VM's revalidation (agent callbacks included), so a revalidation
  // cannot bring back the filters of a port on its way out.
  std::mutex remake;
  std::set<hxk_PortID> leaving;  // under remake
  std::set<std::pair<std::string, uint32_t>> restoring;  // VM UUID, vNIC index; under mu
  // Ioctls of slow paths, under mu; answers wake `answered`.
  uint32_t nextRequest = 1;
  std::map<uint32_t, PendingIoctl> pending;
  std::condition_variable answered;
};

// Each host has its own state; a thread with no current host falls back to one instance shared by
// the process.
PktfilState& P() {
  if (hxk::Host* h = hxk::Host::Current()) return h->service<PktfilState>();
  static PktfilState s;
  return s;
}

// Call with P().mu held. The pointer is good only until the agent is unregistered.
hxk_PktfilFastPath* FindAgent(const std::string& name) {
  for (auto& a : P().agents)
    if (a->name == name) return a.get();
  return nullptr;
}

// Under P().mu: the filters of the port, every agent's.
std::shared_ptr<const PktfilPort> PortFilters(hxk_PortID port) {
  auto out = std::make_shared<PktfilPort>();
  for (auto& a : P().agents)
    for (auto& f : a->filters)
      if (f->port == port && !f->gone.load()) out->filters.push_back(f);
  if (out->filters.empty()) return nullptr;
  return out;
}

// Builds a new list each time instead of editing the published one, so a batch in progress can
// finish on the list it started with. Call it after each change to the port's live filters, or
// frames keep using the old set.
void Republish(hxk_PortID port) {
  std::shared_ptr<const PktfilPort> filters;
  {
    std::lock_guard<std::mutex> g(P().mu);
    filters = PortFilters(port);
  }
  SetPortPktfil(port, std::move(filters));
}

// The agent's callback runs between two holds of P().mu, so it can already use the handle, for
// example to link a slow path. The fields are filled in first for the same reason. A filter joins
// the list and the frame path only after the agent accepted it; on refusal the record is dropped
// and the port goes without this agent's filter.
void CreateFilter(hxk_PktfilFastPath* fp, hxk_PortID port, const PortOptions& options,
                  const PortOptions::PktfilConfig& cfg) {
  auto f = std::make_shared<hxk_PktfilFilter>();
  f->port = port;
  f->name = options.name + "." + cfg.agent;
  f->vmUUID = options.vmUUID;
  f->failurePolicy = cfg.failurePolicy;
  f->endPointType = cfg.endPointType;
  f->vnicIndex = options.vnicIndex;
  f->params = cfg.params;
  f->fastPath = fp;
  {
    std::lock_guard<std::mutex> g(P().mu);
    // A filter marked gone does not count, so one being destroyed does not block its replacement.
    // This also absorbs a port whose own configuration names the same agent twice: the first entry
    // wins.
    for (auto& have : fp->filters)
      if (have->port == port && !have->gone.load()) return;  // one per vNIC and agent
  }
  int restore = 0;
  {
    std::lock_guard<std::mutex> g(P().mu);
    // Tells the agent that saved state is to follow for this vNIC. The mark is only read here, not
    // used up; PktfilExpectRestore has to clear it.
    restore = P().restoring.count({options.vmUUID, options.vnicIndex}) ? 1 : 0;
  }
  if (fp->ops.createFilter == nullptr || fp->ops.createFilter(fp->client, f.get(), &f->data, restore) != HXK_OK)
    return;
  {
    std::lock_guard<std::mutex> g(P().mu);
    fp->filters.push_back(f);
  }
  Republish(port);
}

// Off the frame path first, then, once no batch is inside, the agent's
// destroy, which it may ask to have repeated.
void DestroyFilter(const std::shared_ptr<hxk_PktfilFilter>& f) {
  // The order matters: with gone set first, a batch that raises inflight later backs out, while
  // one that got in earlier is counted. Waiting first would let a new batch enter after the count
  // had reached zero.
  f->gone.store(true);
  Republish(f->port);
  while (f->inflight.load() != 0) std::this_thread::yield();
  hxk_PktfilFastPath* fp = f->fastPath;
  constexpr int kTries = 30000;  // a minute, 2 ms apart
  for (int i = 0; fp->ops.destroyFilter && i < kTries; ++i) {
    // Only HXK_BUSY is retried; another result ends the loop. When the tries run out the filter is
    // dropped from the list all the same, so a stuck agent delays a disconnect by about a minute
    // but does not block it for good.
    if (fp->ops.destroyFilter(f->data) != HXK_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard<std::mutex> g(P().mu);
  auto& v = fp->filters;
  v.erase(std::remove(v.begin(), v.end(), f), v.end());
}

// The port's own filter configurations, then one for each agent the include
// table names for its vNIC, or whose default include table covers every VM's
// vNIC, and the port does not; less the agents whose exclude table names it.
std::vector<PortOptions::PktfilConfig> WantedFilters(const PortOptions& options) {
  // Suppose the port configures A, the include table names A and B, the defaults are B and C, and
  // C excludes this vNIC. The list starts as A, gains B once and then C, and loses C at the end,
  // leaving A and B.
  std::vector<PortOptions::PktfilConfig> out = options.pktfil;
  std::vector<std::string> agents = PktfilIncludedAgents(options.vmUUID, options.vnicIndex);
  VnicUuid vm;
  // Default agents apply only where the UUID text parses, so a port without a VM's UUID gets none
  // of them.
  if (PktfilUuidBytes(options.vmUUID, &vm))
    for (auto& agent : PktfilDefaultAgents()) agents.push_back(agent);
  for (auto& agent : agents) {
    bool have = false;
    for (auto& c : out) have = have || c.agent == agent;
    // Compared against the growing list, so an agent named by both tables is added once. Such an
    // entry carries only the agent's name, with the default policy, end point type and no
    // parameters.
    if (!have) out.push_back({agent});
  }
  // Done last so that an exclusion also beats the port's own configuration, not just the tables.
  std::erase_if(out, [&](const PortOptions::PktfilConfig& c) {
    return PktfilExcluded(c.agent, options.vmUUID, options.vnicIndex);
  });
  return out;
}

// Returns copies, so the caller can run agent callbacks after S().mu is released. A port whose own
// configuration repeats the agent appears more than once; CreateFilter ignores the repeats.
std::vector<std::pair<hxk_PortID, PortOptions>> PortsFor(const std::string& agent) {
  std::vector<std::pair<hxk_PortID, PortOptions>> out;
  std::lock_guard<std::mutex> g(S().mu);
  for (auto& [id, rec] : S().ports)
    for (auto& c : WantedFilters(rec->options))
      if (c.agent == agent) out.emplace_back(id, rec->options);
  return out;
}

}  // namespace

void PktfilRun(const PktfilPort& port, hxk_PktList* list, uint32_t dir) {
  for (const auto& f : port.filters) {
    // An earlier agent may have taken the whole batch off the list; later agents are not called
    // with an empty one.
    if (list->count == 0) return;
    // Raise the count before reading gone. The other way round, DestroyFilter could see zero
    // between the check and the increment and let the agent free its data under this call.
    f->inflight.fetch_add(1);
    if (!f->gone.load() && f->fastPath->ops.processPackets) f->fastPath->ops.processPackets(f->data, list, dir);
    f->inflight.fetch_sub(1);
  }
}

namespace {

// Agents that are configured but not registered are passed over here; hxk_PktfilRegisterFastPath
// makes their filters when they turn up.
void MakeFilters(hxk_PortID port, const PortOptions& options) {
  for (auto& cfg : WantedFilters(options)) {
    hxk_PktfilFastPath* fp;
    {
      std::lock_guard<std::mutex> g(P().mu);
      fp = FindAgent(cfg.agent);
    }
    if (fp) CreateFilter(fp, port, options, cfg);
  }
}

// Collects first and destroys afterwards, because DestroyFilter takes P().mu itself and edits the
// very lists being walked.
void TakeFilters(hxk_PortID port) {
  std::vector<std::shared_ptr<hxk_PktfilFilter>> doomed;
  {
    std::lock_guard<std::mutex> g(P().mu);
    for (auto& a : P().agents)
      for (auto& f : a->filters)
        if (f->port == port) doomed.push_back(f);
  }
  for (auto& f : doomed) DestroyFilter(f);
}

}  // namespace

void PktfilOnPortConnected(hxk_PortID port, const PortOptions& options) {
  std::lock_guard<std::mutex> g(P().remake);
  // A port id may come back after a disconnect; left in the set, it would be skipped by later
  // revalidations.
  P().leaving.erase(port);
  MakeFilters(port, options);
}

void PktfilOnPortDisconnecting(hxk_PortID port) {
  std::lock_guard<std::mutex> g(P().remake);
  // The port can still be listed in S().ports at this point, so this mark is what keeps
  // PktfilRevalidateVm from giving it new filters.
  P().leaving.insert(port);
  TakeFilters(port);
}

// Picks the VM's ports and copies their options under S().mu, then releases it before the filters
// are remade, as that part runs agent callbacks and may sleep in DestroyFilter. HXK_NOT_FOUND
// means the VM has no port here that is staying.
HXK_ReturnStatus PktfilRevalidateVm(const VnicUuid& vm) {
  std::lock_guard<std::mutex> remake(P().remake);
  std::vector<std::pair<hxk_PortID, PortOptions>> ports;
  {
    std::lock_guard<std::mutex> g(S().mu);
    std::erase_if(P().leaving, [](hxk_PortID id) { return S().ports.count(id) == 0; });  // gone for good
    for (auto& [id, rec] : S().ports) {
      VnicUuid u;
      // Compares the parsed bytes, not the text, so the spelling of the port's UUID does not
      // matter beyond being parseable.
      if (P().leaving.count(id) == 0 && PktfilUuidBytes(rec->options.vmUUID, &u) && u == vm)
        ports.emplace_back(id, rec->options);
    }
  }
  if (ports.empty()) return HXK_NOT_FOUND;
  // Made anew rather than patched, so every agent sees the vNIC as it is now.
  for (auto& [id, options] : ports) {
    TakeFilters(id);
    MakeFilters(id, options);
  }
  return HXK_OK;
}

// For a slow path that only takes faulted packets: its other functions stay empty, and calls that
// need them return HXK_NOT_SUPPORTED.
HXK_ReturnStatus PktfilSlowPathRegister(const std::string& agent, hxk_PktfilSlowPathID id, PktfilSlowPathSink sink) {
  PktfilSlowPathPeer peer;
  peer.faults = std::move(sink);
  return PktfilSlowPathRegisterPeer(agent, id, std::move(peer));
}

HXK_ReturnStatus PktfilSlowPathRegisterPeer(const std::string& agent, hxk_PktfilSlowPathID id, PktfilSlowPathPeer peer) {
  hxk_PktfilFastPath* fp;
  auto rec = std::make_shared<SlowPathRec>();
  rec->sink = std::move(peer.faults);
  rec->requests = std::move(peer.requests);
  rec->saveState = std::move(peer.saveState);
  rec->restoreState = std::move(peer.restoreState);
  {
    std::lock_guard<std::mutex> g(P().mu);
    fp = FindAgent(agent);
    if (fp == nullptr) return HXK_NOT_FOUND;
    if (fp->slowPaths.count(id)) return HXK_EXISTS;
    // Known before the agent hears of it: it may link filters at once.
    fp->slowPaths[id] = rec;
  }
  HXK_ReturnStatus st = HXK_OK;
  if (fp->ops.registerSlowPath) st = fp->ops.registerSlowPath(fp->client, id, &rec->data);
  // The agent refused, so the early entry is taken back. Filters it linked during the call keep
  // the id, but lookups no longer find a record for it.
  if (st != HXK_OK) {
    std::lock_guard<std::mutex> g(P().mu);
    fp->slowPaths.erase(id);
  }
  return st;
}

// The record leaves the map before the agent is told, so from then on faults and requests from its
// filters get HXK_IS_DISCONNECTED. The local shared_ptr keeps rec->data reachable for the
// callback.
HXK_ReturnStatus PktfilSlowPathUnregister(const std::string& agent, hxk_PktfilSlowPathID id, uint32_t reason) {
  hxk_PktfilFastPath* fp;
  std::shared_ptr<SlowPathRec> rec;
  {
    std::lock_guard<std::mutex> g(P().mu);
    fp = FindAgent(agent);
    if (fp == nullptr) return HXK_NOT_FOUND;
    auto it = fp->slowPaths.find(id);
    if (it == fp->slowPaths.end()) return HXK_NOT_FOUND;
    rec = it->second;
    fp->slowPaths.erase(it);
  }
  if (fp->ops.unregisterSlowPath) fp->ops.unregisterSlowPath(rec->data, reason);
  return HXK_OK;
}

// Reports the first link found among the agent's filters on the port; *id is written only when the
// result is true.
bool PktfilLinkedSlowPath(hxk_PortID port, const std::string& agent, hxk_PktfilSlowPathID* id) {
  std::lock_guard<std::mutex> g(P().mu);
  hxk_PktfilFastPath* fp = FindAgent(agent);
  if (fp == nullptr) return false;
  for (auto& f : fp->filters) {
    int64_t sp = f->slowPath.load();
    if (f->port == port && sp >= 0) {
      *id = hxk_PktfilSlowPathID(sp);
      return true;
    }
  }
  return false;
}

namespace {

// The agent's live filter of the port, held in its callbacks until the
// guard goes (a destroy waits for it).
struct FilterGuard {
  hxk_PktfilFastPath* fp = nullptr;
  std::shared_ptr<hxk_PktfilFilter> f;
  ~FilterGuard() {
    if (f) f->inflight.fetch_sub(1);
  }
};

// Taking the count under the same lock as the lookup means the filter cannot be removed from the
// list in between. On success the guard lowers the count when it goes out of scope; on failure it
// holds no filter and its destructor does nothing.
bool HoldFilter(const std::string& agent, hxk_PortID port, FilterGuard* g) {
  std::lock_guard<std::mutex> l(P().mu);
  g->fp = FindAgent(agent);
  if (g->fp == nullptr) return false;
  for (auto& f : g->fp->filters) {
    if (f->port != port || f->gone.load()) continue;
    f->inflight.fetch_add(1);
    g->f = f;
    return true;
  }
  return false;
}

// Hands the request to `call` under a fresh request id and waits for the
// answer the agent sends through one of the reply calls.
template <typename Call>
HXK_ReturnStatus AskAgent(PendingIoctl pending, std::vector<uint8_t>* io, uint32_t timeoutMs, Call call) {
  if (io == nullptr) return HXK_BAD_PARAM;
  if (io->size() > HXK_PKTFIL_IOCTL_MAX) return HXK_LIMIT_EXCEEDED;
  uint32_t request;
  {
    std::lock_guard<std::mutex> l(P().mu);
    request = P().nextRequest++;
    // Zero is never handed out as an id. After 4294967295 the counter wraps to 0, which is
    // skipped, and the next request gets 1.
    if (request == 0) request = P().nextRequest++;
    // Entered before the agent is called, because the agent may reply from inside the callback,
    // and Answer turns down ids it does not find here.
    P().pending[request] = std::move(pending);
  }
  HXK_ReturnStatus st = call(request, io->empty() ? nullptr : io->data(), uint32_t(io->size()));
  std::unique_lock<std::mutex> l(P().mu);
  // The wait is skipped if the agent refused the request. An answer that came during the callback
  // satisfies the condition at once, without waiting for a wake-up.
  bool answered = st == HXK_OK && P().answered.wait_for(l, std::chrono::milliseconds(timeoutMs), [request] {
    return P().pending[request].answered;
  });
  if (answered) *io = std::move(P().pending[request].answer);
  // Erased on each outcome, so an answer arriving after the timeout finds no entry and gets
  // HXK_NOT_FOUND instead of reaching a later request.
  P().pending.erase(request);
  if (st != HXK_OK) return st;
  return answered ? HXK_OK : HXK_TIMEOUT;
}

// A null filter marks a slow-path answer, which must then match on slow path id; otherwise the
// filter must match and slowPath is ignored. A wrong sender, an unknown id and a second answer all
// give HXK_NOT_FOUND.
HXK_ReturnStatus Answer(hxk_PktfilFilter* filter, hxk_PktfilSlowPathID slowPath, uint32_t request, const void* buf,
                        uint32_t len) {
  if (len > HXK_PKTFIL_IOCTL_MAX) return HXK_LIMIT_EXCEEDED;
  if (buf == nullptr && len != 0) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> l(P().mu);
  auto it = P().pending.find(request);
  if (it == P().pending.end() || it->second.answered || it->second.filter != filter ||
      (filter == nullptr && it->second.slowPath != slowPath))
    return HXK_NOT_FOUND;
  const auto* b = static_cast<const uint8_t*>(buf);
  // Copied, so the agent may reuse its buffer as soon as the reply call returns.
  it->second.answer.assign(b, b + len);
  it->second.answered = true;
  // All waiters share one condition variable, so each is woken and checks its own request; waking
  // just one could pick the wrong thread.
  P().answered.notify_all();
  return HXK_OK;
}

}  // namespace

// Packets a slow path hands back go to the agent's live filter on the port.
HXK_ReturnStatus PktfilSlowPathReturn(const std::string& agent, hxk_PortID port, hxk_PktList* list, uint32_t dir) {
  if (list == nullptr) return HXK_BAD_PARAM;
  FilterGuard g;
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (HoldFilter(agent, port, &g)) {
    st = HXK_NOT_SUPPORTED;
    if (g.fp->ops.processSlowPathPackets) st = g.fp->ops.processSlowPathPackets(g.f->data, list, dir);
  }
  // Runs whether or not the agent was reached, so whatever is still on the list is released. An
  // agent that wants to keep packets has to take them off the list during its callback. After a
  // non-null list the caller has nothing left to free.
  hxk_PktListReleaseAllPkts(list);
  return st;
}

HXK_ReturnStatus PktfilSlowPathFilterIoctl(const std::string& agent, hxk_PortID port, std::vector<uint8_t>* io,
                                           uint32_t timeoutMs) {
  FilterGuard g;
  if (!HoldFilter(agent, port, &g)) return HXK_NOT_FOUND;
  if (g.fp->ops.filterIoctl == nullptr) return HXK_NOT_SUPPORTED;
  PendingIoctl p;
  p.filter = g.f.get();
  // The guard lives through the wait, so the filter cannot be destroyed while its answer is
  // pending. The price is that a disconnect of the port may have to wait up to timeoutMs here.
  return AskAgent(std::move(p), io, timeoutMs, [&g](uint32_t request, void* buf, uint32_t len) {
    return g.fp->ops.filterIoctl(g.f->data, request, buf, len);
  });
}

HXK_ReturnStatus PktfilSlowPathIoctl(const std::string& agent, hxk_PktfilSlowPathID id, std::vector<uint8_t>* io,
                                     uint32_t timeoutMs) {
  hxk_PktfilFastPath* fp;
  std::shared_ptr<SlowPathRec> rec;
  {
    std::lock_guard<std::mutex> l(P().mu);
    fp = FindAgent(agent);
    if (fp == nullptr || !fp->slowPaths.count(id)) return HXK_NOT_FOUND;
    rec = fp->slowPaths[id];
  }
  if (fp->ops.slowPathIoctl == nullptr) return HXK_NOT_SUPPORTED;
  PendingIoctl p;
  // filter stays null, so only hxk_PktfilSendSlowPathIoctlReply with this same id can answer.
  p.slowPath = id;
  return AskAgent(std::move(p), io, timeoutMs, [fp, &rec](uint32_t request, void* buf, uint32_t len) {
    return fp->ops.slowPathIoctl(rec->data, request, buf, len);
  });
}

// Goes through optional prefetch, polling for the length, then the copy. The filter is held
// throughout, and state is left empty on each failure.
HXK_ReturnStatus PktfilSaveFilterState(const std::string& agent, hxk_PortID port, std::vector<uint8_t>* state,
                                       uint32_t tries) {
  if (state == nullptr) return HXK_BAD_PARAM;
  state->clear();
  FilterGuard g;
  if (!HoldFilter(agent, port, &g)) return HXK_NOT_FOUND;
  const hxk_PktfilFastPathOps& ops = g.fp->ops;
  if (!ops.getSavedStateLen || !ops.saveState) return HXK_NOT_SUPPORTED;
  if (ops.prefetchSavedState) {
    HXK_ReturnStatus st = ops.prefetchSavedState(g.f->data, nullptr, 0);
    if (st != HXK_OK) return st;
  }
  uint32_t len = 0;
  HXK_ReturnStatus st = HXK_EINPROGRESS;
  // Only HXK_EINPROGRESS is polled again. With tries at 5 there are at most five calls and four 1
  // ms sleeps; with 0 the agent is not asked and the result is HXK_EINPROGRESS.
  for (uint32_t i = 0; i < tries && st == HXK_EINPROGRESS; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st = ops.getSavedStateLen(g.f->data, &len);
  }
  if (st != HXK_OK) {
    // The null length tells the agent that its state will not be collected. It is sent after a
    // real error as well as after running out of tries.
    ops.getSavedStateLen(g.f->data, nullptr);  // the migration goes on without it
    return st;
  }
  state->resize(len);
  uint32_t size = len;
  st = ops.saveState(g.f->data, state->data(), &size);
  if (st != HXK_OK) state->clear();
  return st;
}

// HXK_BUSY from the agent is passed straight up; the retries are in PktfilRestorePortStates.
HXK_ReturnStatus PktfilRestoreFilterState(const std::string& agent, hxk_PortID port,
                                          const std::vector<uint8_t>& state) {
  FilterGuard g;
  if (!HoldFilter(agent, port, &g)) return HXK_NOT_FOUND;
  if (!g.fp->ops.restoreState) return HXK_NOT_SUPPORTED;
  if (state.size() > UINT32_MAX) return HXK_LIMIT_EXCEEDED;
  return g.fp->ops.restoreState(g.f->data, state.empty() ? nullptr : state.data(), uint32_t(state.size()));
}

namespace {

// The port keeps its own configuration of the agent's filter in step, so a
// filter made again later (revalidation, the agent registering anew) does
// not bring back the old one. A filter the port has only through the
// include or default tables has no entry here and is left as it is.
void KeepPortConfig(const std::string& agent, hxk_PortID port, uint32_t failurePolicy,
                    const std::vector<std::pair<std::string, std::string>>& params) {
  std::lock_guard<std::mutex> l(S().mu);
  PortRec* rec = S().Port(port);
  if (rec == nullptr) return;
  for (auto& c : rec->options.pktfil) {
    if (c.agent != agent) continue;
    c.failurePolicy = failurePolicy;
    c.params = params;
    return;
  }
}

}  // namespace

bool PktfilAgentRegistered(const std::string& agent) {
  std::lock_guard<std::mutex> l(P().mu);
  return FindAgent(agent) != nullptr;
}

// Updates the filter in place and then notifies the agent, so its data and slow-path link survive,
// unlike a revalidation, which destroys and remakes. A port without a live filter of this agent
// gets HXK_NOT_FOUND and its stored configuration is not touched.
HXK_ReturnStatus PktfilReconfigureFilter(const std::string& agent, hxk_PortID port, uint32_t failurePolicy,
                                         const std::vector<std::pair<std::string, std::string>>& params) {
  // A revalidation copies the port's configuration before it remakes the
  // filter; held off meanwhile, it cannot remake it from the old copy.
  std::lock_guard<std::mutex> remake(P().remake);
  FilterGuard g;
  if (!HoldFilter(agent, port, &g)) return HXK_NOT_FOUND;
  KeepPortConfig(agent, port, failurePolicy, params);
  {
    std::lock_guard<std::mutex> l(P().mu);
    g.f->failurePolicy = failurePolicy;
    g.f->params = params;
  }
  // Called after P().mu is released and the new values are in place, so the agent can read them
  // back through hxk_PktfilGetConfigParam and the other getters.
  if (g.fp->ops.configurationChanged) g.fp->ops.configurationChanged(g.f->data);
  return HXK_OK;
}

// Only names are gathered under the lock, since PktfilSaveFilterState takes it again. Filters
// whose state cannot be saved are left out: if A succeeds and B does not support saving, the
// result holds A alone.
std::vector<PktfilFilterState> PktfilSavePortStates(hxk_PortID port) {
  std::vector<std::string> agents;
  {
    std::lock_guard<std::mutex> g(P().mu);
    for (auto& a : P().agents)
      for (auto& f : a->filters)
        if (f->port == port && !f->gone.load()) agents.push_back(a->name);
  }
  std::vector<PktfilFilterState> out;
  for (auto& agent : agents) {
    PktfilFilterState s{agent, {}};
    if (PktfilSaveFilterState(agent, port, &s.state) == HXK_OK) out.push_back(std::move(s));
  }
  return out;
}

// Affects filters made while the mark is set, so set it before the port connects and clear it once
// the restore is over. The UUID is matched as text and must be spelled as in the port's options.
void PktfilExpectRestore(const std::string& vmUUID, uint32_t vnicIndex, bool expect) {
  std::lock_guard<std::mutex> g(P().mu);
  if (expect) P().restoring.insert({vmUUID, vnicIndex});
  else P().restoring.erase({vmUUID, vnicIndex});
}

// Each state is tried even if an earlier one failed, and the first failure is what gets returned.
// With tries at 3 and pauseMs at 10, a filter that stays busy costs three calls and 20 ms. With
// tries at 0, a non-empty list gives HXK_BUSY.
HXK_ReturnStatus PktfilRestorePortStates(hxk_PortID port, const std::vector<PktfilFilterState>& states,
                                         uint32_t tries, uint32_t pauseMs) {
  HXK_ReturnStatus first = HXK_OK;
  for (const auto& s : states) {
    HXK_ReturnStatus st = HXK_BUSY;
    for (uint32_t i = 0; i < tries && st == HXK_BUSY; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      st = PktfilRestoreFilterState(s.agent, port, s.state);
    }
    if (first == HXK_OK) first = st;
  }
  return first;
}

}  // namespace hxk::net

using namespace hxk::net;

namespace {

// Terminates whatever it writes. "eth0.fw" has 7 characters, so a len of 8 holds it; with 7 the
// buffer gets "eth0.f" and the result is HXK_LIMIT_EXCEEDED, which tells the caller the text was
// cut.
HXK_ReturnStatus CopyText(const std::string& s, char* buf, uint32_t len) {
  if (buf == nullptr || len == 0) return HXK_BAD_PARAM;
  if (s.size() >= len) {
    std::memcpy(buf, s.data(), len - 1);
    buf[len - 1] = '\0';
    return HXK_LIMIT_EXCEEDED;
  }
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return HXK_OK;
}

// The value is worked out before the null check here runs, which is why callers pass h ? field : 0
// instead of reading through h directly.
template <typename T>
HXK_ReturnStatus Give(hxk_PktfilHandle h, T* out, T value) {
  if (h == nullptr || out == nullptr) return HXK_BAD_PARAM;
  *out = value;
  return HXK_OK;
}

// The length has to fit that one byte, so HXK_PKTFIL_METADATA_MAX must not go above 255.
constexpr uint32_t kMetadataAttrSize = HXK_PKTFIL_METADATA_MAX + 1;  // a length byte, then the bytes

// Finds the shared attribute or registers it on first use. The second find covers another thread
// registering it in between; 0 means there is no attribute to use.
hxk_PktAttrHandle MetadataAttr() {
  hxk_PktAttrHandle h = 0;
  if (hxk_PktAttrFind("pktfil.metadata", &h) == HXK_OK) return h;
  if (hxk_PktAttrRegister("pktfil.metadata", 1, kMetadataAttrSize, &h) == HXK_OK) return h;
  return hxk_PktAttrFind("pktfil.metadata", &h) == HXK_OK ? h : 0;
}

}  // namespace

extern "C" {

HXK_ReturnStatus hxk_PktfilRegisterFastPath(const char* name, uint32_t version, uint32_t minVersion,
                                            hxk_ModuleID module, const hxk_PktfilFastPathOps* ops,
                                            void* clientData, hxk_PktfilFastPathHandle* out) {
  (void)version, (void)minVersion, (void)module;
  if (name == nullptr || *name == '\0' || ops == nullptr || out == nullptr) return HXK_BAD_PARAM;
  hxk_PktfilFastPath* fp;
  {
    std::lock_guard<std::mutex> g(P().mu);
    if (FindAgent(name)) return HXK_EXISTS;
    auto a = std::make_unique<hxk_PktfilFastPath>();
    a->name = name;
    // The table is copied, so the caller's ops need not outlive this call.
    a->ops = *ops;
    a->client = clientData;
    fp = a.get();
    P().agents.push_back(std::move(a));
  }
  *out = fp;
  // Ports that connected before the agent did get their filters now. The handle is already stored
  // in *out, so createFilter can rely on it. A refusal by createFilter does not fail the
  // registration.
  for (auto& [port, options] : PortsFor(name))
    for (auto& cfg : WantedFilters(options))
      if (cfg.agent == name) CreateFilter(fp, port, options, cfg);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktfilUnregisterFastPath(hxk_PktfilFastPathHandle fp) {
  if (fp == nullptr) return HXK_BAD_PARAM;
  std::vector<std::shared_ptr<hxk_PktfilFilter>> filters;
  std::vector<std::shared_ptr<SlowPathRec>> slowPaths;
  {
    std::lock_guard<std::mutex> g(P().mu);
    auto& v = P().agents;
    // Compares addresses only and does not read through fp, so a handle that is no longer
    // registered gets HXK_NOT_FOUND.
    if (std::none_of(v.begin(), v.end(), [fp](const auto& a) { return a.get() == fp; })) return HXK_NOT_FOUND;
    filters = fp->filters;
    for (auto& [id, rec] : fp->slowPaths) slowPaths.push_back(rec);
    fp->slowPaths.clear();
  }
  // The agent's vNICs stay, unfiltered; its slow paths hear it go.
  for (auto& f : filters) DestroyFilter(f);
  for (auto& rec : slowPaths)
    if (fp->ops.unregisterSlowPath) fp->ops.unregisterSlowPath(rec->data, 0);
  std::lock_guard<std::mutex> g(P().mu);
  auto& v = P().agents;
  v.erase(std::remove_if(v.begin(), v.end(), [fp](const auto& a) { return a.get() == fp; }), v.end());
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktfilGetName(hxk_PktfilHandle h, char* buf, uint32_t len) {
  if (h == nullptr) return HXK_BAD_PARAM;
  return CopyText(h->name, buf, len);
}
HXK_ReturnStatus hxk_PktfilGetFailurePolicy(hxk_PktfilHandle h, uint32_t* policy) {
  return Give(h, policy, h ? h->failurePolicy : 0);
}
HXK_ReturnStatus hxk_PktfilGetEndPointType(hxk_PktfilHandle h, uint32_t* type) {
  return Give(h, type, h ? h->endPointType : 0);
}
HXK_ReturnStatus hxk_PktfilGetVMUUID(hxk_PktfilHandle h, char* buf, uint32_t len) {
  if (h == nullptr) return HXK_BAD_PARAM;
  // Keeps a port without a VM apart from a buffer that is merely too small.
  if (h->vmUUID.empty()) return HXK_NOT_INITIALIZED;
  return CopyText(h->vmUUID, buf, len);
}
HXK_ReturnStatus hxk_PktfilGetVnicIndex(hxk_PktfilHandle h, uint32_t* index) {
  return Give(h, index, h ? h->vnicIndex : 0);
}
HXK_ReturnStatus hxk_PktfilGetPortID(hxk_PktfilHandle h, hxk_PortID* port) { return Give(h, port, h ? h->port : 0); }
HXK_ReturnStatus hxk_PktfilGetConfigParam(hxk_PktfilHandle h, uint32_t index, char* name, uint32_t nameLen,
                                          char* value, uint32_t valueLen) {
  if (h == nullptr) return HXK_BAD_PARAM;
  if (index >= h->params.size()) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = CopyText(h->params[index].first, name, nameLen);
  // The value is copied only if the name fitted, so on an error from the name the value buffer is
  // left as it was.
  return st != HXK_OK ? st : CopyText(h->params[index].second, value, valueLen);
}

HXK_ReturnStatus hxk_PktfilSetSlowPath(hxk_PktfilHandle h, hxk_PktfilSlowPathID id,
                                       hxk_PktfilSetSlowPathReplyFn reply, void* slowPathData, uint32_t timeout) {
  (void)timeout;
  if (h == nullptr || reply == nullptr) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> g(P().mu);
    if (!h->fastPath->slowPaths.count(id)) return HXK_NOT_FOUND;
    // Stored under the same lock as the check, so an id is linked only while it is registered.
    h->slowPath.store(int64_t(id));
  }
  reply(h->data, slowPathData, HXK_OK);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktfilClearSlowPath(hxk_PktfilHandle h) {
  if (h == nullptr) return HXK_BAD_PARAM;
  h->slowPath.store(-1);
  return HXK_OK;
}

}  // extern "C"

namespace {

// The slow path linked to the filter now, if any.
std::shared_ptr<SlowPathRec> LinkedSlowPath(hxk_PktfilHandle h) {
  int64_t id = h->slowPath.load();
  if (id < 0) return nullptr;
  std::lock_guard<std::mutex> g(P().mu);
  auto it = h->fastPath->slowPaths.find(hxk_PktfilSlowPathID(id));
  return it == h->fastPath->slowPaths.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

// The return value says whether the request was carried out; the outcome of the save itself goes
// to reply, which can therefore report a failure while this returns HXK_OK. The buffer belongs to
// this call and is valid only until reply returns.
HXK_ReturnStatus hxk_PktfilRetrieveSlowPathState(hxk_PktfilHandle h, hxk_PktfilRetrieveSlowPathStateReplyFn reply,
                                                 void* slowPathData, uint32_t timeout) {
  (void)timeout;
  if (h == nullptr || reply == nullptr) return HXK_BAD_PARAM;
  std::shared_ptr<SlowPathRec> rec = LinkedSlowPath(h);
  if (!rec) return HXK_IS_DISCONNECTED;
  if (!rec->saveState) return HXK_NOT_SUPPORTED;
  std::vector<uint8_t> state;
  HXK_ReturnStatus st = rec->saveState(h->port, &state);
  if (st == HXK_OK && state.size() > UINT32_MAX) st = HXK_LIMIT_EXCEEDED;
  reply(h->data, slowPathData, state.empty() ? nullptr : state.data(), uint32_t(state.size()), st);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktfilRestoreSlowPathState(hxk_PktfilHandle h, const void* data, uint32_t len,
                                                hxk_PktfilRestoreSlowPathStateReplyFn reply, void* slowPathData,
                                                uint32_t timeout) {
  (void)timeout;
  if (h == nullptr || reply == nullptr || (data == nullptr && len != 0)) return HXK_BAD_PARAM;
  std::shared_ptr<SlowPathRec> rec = LinkedSlowPath(h);
  if (!rec) return HXK_IS_DISCONNECTED;
  if (!rec->restoreState) return HXK_NOT_SUPPORTED;
  // As with retrieval, the slow path's result travels through reply and not through the return
  // value.
  reply(h->data, slowPathData, rec->restoreState(h->port, static_cast<const uint8_t*>(data), len));
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktfilIssuePackets(hxk_PktfilHandle h, hxk_PktList* list, uint32_t dir) {
  if (h == nullptr || list == nullptr || (dir != HXK_PKTFIL_DIR_TO_VNIC && dir != HXK_PKTFIL_DIR_TO_SWITCH)) {
    // Packets on a refused list are released here, so the caller must not free or reuse them after
    // HXK_BAD_PARAM.
    if (list) hxk_PktListReleaseAllPkts(list);
    return HXK_BAD_PARAM;
  }
  // Packets bound for the switch resume on the port's input side, and those bound for the vNIC on
  // its output side.
  if (dir == HXK_PKTFIL_DIR_TO_SWITCH) return ResumeInput(h->port, list);
  return ResumeOutput(h->port, list);
}

// Hands packets from the agent to the slow path linked to the filter. Unlike
// hxk_PktfilIssuePackets, the error returns made here leave the list untouched, so its packets
// remain the caller's to deal with.
HXK_ReturnStatus hxk_PktfilFaultPackets(hxk_PktfilHandle h, hxk_PktList* list, uint32_t dir, uint32_t flags) {
  (void)flags;
  if (h == nullptr || list == nullptr) return HXK_BAD_PARAM;
  int64_t id = h->slowPath.load();
  if (id < 0) return HXK_IS_DISCONNECTED;
  std::shared_ptr<SlowPathRec> rec;
  {
    std::lock_guard<std::mutex> g(P().mu);
    auto it = h->fastPath->slowPaths.find(hxk_PktfilSlowPathID(id));
    if (it != h->fastPath->slowPaths.end()) rec = it->second;
  }
  if (!rec || !rec->sink) return HXK_IS_DISCONNECTED;
  return rec->sink(h->port, list, dir);
}

HXK_ReturnStatus hxk_PktfilSendFilterIoctlReply(hxk_PktfilHandle h, uint32_t requestId, const void* buf, uint32_t len) {
  if (h == nullptr) return HXK_BAD_PARAM;
  // The 0 is ignored, since a non-null filter is matched by pointer alone.
  return Answer(h, 0, requestId, buf, len);
}

HXK_ReturnStatus hxk_PktfilSendSlowPathIoctlReply(hxk_PktfilSlowPathID id, uint32_t requestId, const void* buf,
                                                  uint32_t len) {
  return Answer(nullptr, id, requestId, buf, len);
}

// The opposite direction to PktfilSlowPathFilterIoctl: the agent asks and the slow path's handler
// runs on the agent's thread. No entry goes into pending, as the handler's status is the whole
// answer.
HXK_ReturnStatus hxk_PktfilSendFilterIoctlRequest(hxk_PktfilHandle h, const void* data, uint32_t len, uint32_t flags,
                                                  uint32_t reserved, uint32_t timeout) {
  (void)timeout;
  if (h == nullptr || flags != 0 || reserved != 0 || (data == nullptr && len != 0)) return HXK_BAD_PARAM;
  if (len > HXK_PKTFIL_IOCTL_MAX) return HXK_LIMIT_EXCEEDED;
  int64_t id = h->slowPath.load();
  if (id < 0) return HXK_IS_DISCONNECTED;
  std::shared_ptr<SlowPathRec> rec;
  {
    std::lock_guard<std::mutex> g(P().mu);
    auto it = h->fastPath->slowPaths.find(hxk_PktfilSlowPathID(id));
    if (it != h->fastPath->slowPaths.end()) rec = it->second;
  }
  if (!rec) return HXK_IS_DISCONNECTED;
  if (!rec->requests) return HXK_NOT_SUPPORTED;
  return rec->requests(h->port, static_cast<const uint8_t*>(data), len);
}

HXK_ReturnStatus hxk_PktfilPktSetSourcePort(hxk_PktfilHandle h, hxk_Pkt* pkt) {
  if (h == nullptr || pkt == nullptr) return HXK_BAD_PARAM;
  hxk_PktSrcPortIDSet(pkt, h->port);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktfilPktAllocMetadata(hxk_Pkt* pkt, uint32_t len, void** out) {
  if (pkt == nullptr || out == nullptr || len == 0) return HXK_BAD_PARAM;
  if (len > HXK_PKTFIL_METADATA_MAX) return HXK_LIMIT_EXCEEDED;
  hxk_PktAttrHandle h = MetadataAttr();
  if (h == 0) return HXK_NO_RESOURCES;
  void* addr = nullptr;
  HXK_ReturnStatus st = hxk_PktAttrCreateAndSet(pkt, h, &addr);
  // HXK_EXISTS is accepted, so a second allocation on the same packet reuses the space; the memset
  // below wipes what was there.
  if (st != HXK_OK && st != HXK_EXISTS) return st;
  auto* b = static_cast<uint8_t*>(addr);
  std::memset(b, 0, kMetadataAttrSize);
  // For a len of 5, byte 0 holds 5 and the caller gets the address of byte 1, with the bytes from
  // there on zeroed. That address has no alignment promise, so copy wider values in and out.
  b[0] = uint8_t(len);
  *out = b + 1;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktfilPktGetMetadata(hxk_Pkt* pkt, const void** out, uint32_t* len) {
  if (pkt == nullptr || out == nullptr || len == nullptr) return HXK_BAD_PARAM;
  hxk_PktAttrHandle h = MetadataAttr();
  void* addr = nullptr;
  if (h == 0 || hxk_PktAttrGetAddr(pkt, h, &addr) != HXK_OK || addr == nullptr) return HXK_NOT_FOUND;
  auto* b = static_cast<const uint8_t*>(addr);
  // Allocation refuses a length of zero, so a zero here means no metadata was set.
  if (b[0] == 0) return HXK_NOT_FOUND;
  *len = b[0];
  *out = b + 1;
  return HXK_OK;
}

void hxk_PktfilPktReleaseMetadata(hxk_Pkt* pkt) {
  hxk_PktAttrHandle h = MetadataAttr();
  if (pkt && h) hxk_PktAttrClear(pkt, h);
}

}  // extern "C"
