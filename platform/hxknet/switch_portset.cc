// Portsets: making, finding, acquiring and destroying them, their facts, and
// the enhanced datapath's commands routed to them.
#include "platform/hxk/event_hold.h"
#include "platform/hxknet/switch_state.h"

extern "C" {
// Declared early because AcquirePortset and ReleasePortset call these two before their
// definitions.
static void Acquire(hxk_Portset* ps, int exclusive);
void hxk_PortsetRelease(hxk_Portset* ps);
}

namespace hxk::net {
// This thread's holds, oldest first. The first entry for a portset owns its lock; later ones are
// marked nested and own none. Since the list is per thread, a hold must be released on the thread
// that took it.
thread_local std::vector<Held> t_acquired;
// Work put off until this thread's last hold goes; hxk_PortsetRelease runs it.
thread_local std::vector<std::function<void()>> t_afterRelease;

// Runs the function at once when this thread holds no portset. Otherwise it is queued and runs, in
// queue order, when the last hold is released, so it does not run under a portset's lock.
void AfterPortsetsReleased(std::function<void()> fn) {
  if (t_acquired.empty()) fn();
  else t_afterRelease.push_back(std::move(fn));
}
}  // namespace hxk::net

namespace hxk::net {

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
  // A size of 0 means the host's maximum, and larger requests are capped to it: with a maximum of
  // 512, requests for 0, 8 and 1000 give 512, 8 and 512 slots.
  uint32_t size = options.size ? std::min(options.size, S().max_total_ports) : S().max_total_ports;
  ps->byIndex.assign(size, HXK_PORT_INVALID);
  ps->dispatch = std::move(dispatch);
  // The list owns the portset through a pointer, so its address stays the same when the list grows
  // or shrinks. The handles given out depend on that.
  S().portsets.push_back(std::move(ps));
  made = S().portsets.back().get();
  }
  // Outside the lock: activation runs the class module, which calls back.
  cls::OnPortsetCreated(made, options);
  return made;
}

// The flag is atomic, so it is set without the mutex, and hxk_QuillanIsEnabled reads it the same
// way.
void Switch::SetQuillan(hxk_Portset* ps, bool on) { ps->quillan = on; }

void Switch::SetPortsetSwitch(hxk_Portset* ps, const PortsetOptions& facts) {
  {
    std::lock_guard<std::mutex> g(S().mu);
    ps->gnsId = facts.gnsId;
    ps->gnsVersion = facts.version;
  }
  // Called after the unlock, as in CreatePortset. Only the ID and version are stored here; the
  // hook gets all the facts.
  cls::OnPortsetSwitchChanged(ps, facts);
}

// The result is not pinned, so it is good only as long as nobody destroys the portset. A portset
// being destroyed is skipped even though it is still listed.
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
  // Zero is raised to 1, so a new portset has at least one slot. Existing portsets keep the table
  // they were made with.
  S().max_total_ports = n ? n : 1;
}

// Disconnects the ports, waits for running sends, turns away new acquisitions, waits for the pins
// to go, and only then frees the portset. The order matters: each wait can end only because the
// step before it stopped new users from arriving.
void Switch::DestroyPortset(hxk_Portset* ps) {
  std::vector<hxk_PortID> ports;
  {
    std::lock_guard<std::mutex> g(S().mu);
    // A copy, because DisconnectPort takes the mutex itself and removes each port from the list
    // being walked.
    ports = ps->ports;
  }
  for (hxk_PortID p : ports) DisconnectPort(p);
  // No port leads here any more; sends already inside (they hold views of
  // its ports) finish before the portset and its dispatch go, as packets in
  // flight do on a host. So a portset is not destroyed from inside its own
  // dispatch or a chain of its ports.
  while (ps->viewed.use_count() > 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
  // use_count() gives no ordering by itself. The fence makes what the finished sends wrote visible
  // before the teardown goes on.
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
    // Only the outer hold owns the lock and the event hold. A nested one has just its pin, which
    // every entry gives back below.
    if (!it->nested) {
      if (it->exclusive) ps->acquire.unlock();
      else ps->acquire.unlock_shared();
      hxk::HoldForEvents(false);
    }
    ps->pins--;
    it = t_acquired.erase(it);
  }
  while (ps->pins.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  cls::OnPortsetDestroyed(ps);
  std::vector<std::pair<hxk_NCSRemoveFn, std::pair<hxk_NCSClient, uint64_t>>> removals;
  // Keeps the portset alive past the unlock: it is freed on return, after the remove functions
  // have run and without the state mutex.
  std::unique_ptr<hxk_Portset> doomed;
  {
    std::lock_guard<std::mutex> g(S().mu);
    DropNCS(ps->ncs, removals);
    auto& m = S().messages;
    // These records point at the portset, so they leave the list before it is freed.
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

std::atomic<void*>* PortsetClassSlot(hxk_Portset* ps) { return &ps->cls; }

// The class layer's operations hold portsets that exist: pinned like any
// acquisition, since the release unpins.
void AcquirePortset(hxk_Portset* ps, bool exclusive) {
  ps->pins++;
  Acquire(ps, exclusive ? 1 : 0);
}

void ReleasePortset(hxk_Portset* ps) { hxk_PortsetRelease(ps); }

void Switch::SetPortsetMTU(hxk_Portset* ps, uint32_t mtu) {
  std::lock_guard<std::mutex> g(S().mu);
  ps->mtu = mtu;
}

}  // namespace hxk::net

using namespace hxk::net;

extern "C" {

HXK_ReturnStatus hxk_PortsetFindByPortID(hxk_PortID port, hxk_Portset** out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  // The class layer is asked before the mutex is taken, and a port it does not know falls through
  // to the port table. The portset is returned without a pin.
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
  // A thread that already holds the portset could wait for itself if it locked again, so it only
  // records a nested entry. The lock stays in the mode of the first hold.
  for (const Held& h : t_acquired) {
    if (h.ps == ps) {
      t_acquired.push_back({ps, exclusive != 0, true});
      return;
    }
  }
  // This may block for long. The pin counted beforehand is what keeps the portset from being freed
  // during the wait.
  if (exclusive) ps->acquire.lock();
  else ps->acquire.lock_shared();
  t_acquired.push_back({ps, exclusive != 0, false});
  hxk::HoldForEvents(true);
}

HXK_ReturnStatus hxk_PortsetTryAcquire(hxk_Portset* ps, int exclusive) {
  if (ps == nullptr) return HXK_BAD_PARAM;
  {
    std::lock_guard<std::mutex> g(S().mu);
    // The check and the pin share one locked step. DestroyPortset sets `gone` under the same mutex
    // before it waits for the pins, so either it sees this pin or this call sees `gone`.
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
    // The pin must be given back on failure, or DestroyPortset would wait for it without end.
    ps->pins--;
    return HXK_BUSY;
  }
  t_acquired.push_back({ps, exclusive != 0, false});
  hxk::HoldForEvents(true);
  return HXK_OK;
}

// Acquires a portset found under the state mutex (which counted it in
// `pins`); HXK_NOT_FOUND when it went meanwhile.
static HXK_ReturnStatus AcquireFound(hxk_Portset* ps, int exclusive, hxk_Portset** out) {
  Acquire(ps, exclusive);
  bool gone;
  {
    std::lock_guard<std::mutex> g(S().mu);
    // Checked again because the wait for the lock may have outlasted the start of DestroyPortset,
    // which is then waiting for this pin.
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
    // The management lookup ran outside this lock: the portset may have
    // been destroyed since, and freed portsets are no longer listed.
    if (ps != nullptr && std::none_of(S().portsets.begin(), S().portsets.end(),
                                      [ps](const auto& p) { return p.get() == ps; }))
      return HXK_NOT_FOUND;
    if (ps == nullptr) {
      PortRec* p = S().Port(port);
      if (p != nullptr) ps = p->ps;
    }
    if (ps == nullptr || ps->gone) return HXK_NOT_FOUND;
    // Pinned in the same locked step as the check of `gone`, as in hxk_PortsetTryAcquire.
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

// Gives back this thread's latest hold on the portset. With holds A, B and a nested A, the first
// release of A drops the nested entry and the second one unlocks. A portset this thread does not
// hold is ignored.
void hxk_PortsetRelease(hxk_Portset* ps) {
  for (auto it = t_acquired.rbegin(); it != t_acquired.rend(); ++it) {
    if (it->ps != ps) continue;
    if (!it->nested) {
      if (it->exclusive) ps->acquire.unlock();
      else ps->acquire.unlock_shared();
      hxk::HoldForEvents(false);
    }
    // A reverse iterator's base() is one element further on, so stepping once first gives the
    // forward position of this same entry.
    t_acquired.erase(std::next(it).base());
    // Comes after the unlock and is the last use of the portset: once the count reaches zero,
    // DestroyPortset may free it.
    ps->pins--;
    if (t_acquired.empty() && !t_afterRelease.empty()) {
      std::vector<std::function<void()>> run;
      // Swapped out before running, because a function may acquire and release portsets itself and
      // come back here. It then finds an empty queue instead of the one being walked.
      run.swap(t_afterRelease);
      for (auto& fn : run) fn();
    }
    return;
  }
}

// The text belongs to the portset, so the pointer must not be used after the portset is destroyed.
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
      // Skips ports that an earlier callback or another thread has disconnected since the list was
      // copied. Ports connected during the walk are not visited.
      if (S().Port(port) == nullptr) continue;
    }
    // The first status other than HXK_OK ends the walk and is returned as it is.
    if (HXK_ReturnStatus st = cb(ps, port, data); st != HXK_OK) return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetGetClassName(const hxk_Portset* ps, const char** name) {
  if (ps == nullptr || name == nullptr) return HXK_BAD_PARAM;
  // As with the name, the caller gets a pointer into the portset and not a copy.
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

// Counts slots, not connected ports: a portset made with 8 slots and holding 3 ports gives 8.
// Valid indexes are below this value.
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

HXK_ReturnStatus hxk_PortsetGetPortFromIndex(hxk_Portset* ps, uint32_t index, hxk_PortID* port) {
  if (ps == nullptr || port == nullptr) return HXK_BAD_PARAM;
  // Group and flood delivery ask this for every member of every frame.
  if (index >= ps->byIndex.size()) return HXK_NOT_FOUND;
  // Read without the mutex. That works because CreatePortset fixes the size of the table, and
  // entries change only through SetSlot, the counterpart of this read. Resizing the table on a
  // live portset would break it.
  const hxk_PortID id = Slot(ps->byIndex[index]);
  if (id == HXK_PORT_INVALID) return HXK_NOT_FOUND;
  *port = id;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetLookupGNSID(const hxk_Portset* ps, char* buf, uint32_t len) {
  if (ps == nullptr || buf == nullptr || len == 0) return HXK_BAD_PARAM;
  if (ps->gnsId.empty()) return HXK_NOT_FOUND;
  return CopyId(ps->gnsId, buf, len);
}

HXK_ReturnStatus hxk_PortsetLookupGNSVersion(const hxk_Portset* ps, uint32_t* version) {
  if (ps == nullptr || version == nullptr) return HXK_BAD_PARAM;
  // The version is reported only together with an ID, so a stored version without one counts as
  // not found.
  if (ps->gnsId.empty()) return HXK_NOT_FOUND;
  *version = ps->gnsVersion;
  return HXK_OK;
}

HXK_ReturnStatus hxk_PortsetAcquireByGNSID(const char* gnsId, int exclusive, hxk_Portset** out) {
  // An empty ID is refused because it would match portsets that have none.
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

hxk_Bool hxk_QuillanIsEnabled(const hxk_Portset* ps) { return ps != nullptr && ps->quillan.load(); }

HXK_ReturnStatus hxk_PortsetForAllPortsets(uint32_t mode, hxk_PortsetForAllPortsetsCB cb, void* data) {
  (void)mode;
  if (cb == nullptr) return HXK_BAD_PARAM;
  std::vector<hxk_Portset*> sets;
  {
    std::lock_guard<std::mutex> g(S().mu);
    for (auto& p : S().portsets) {
      // The pin keeps each portset from being freed until its callback has returned. A callback
      // must therefore not destroy the portset it is given or one still to come: DestroyPortset
      // would wait for a pin that this walk holds.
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
  // Gives back the pins of portsets not reached. If the second of four callbacks fails, its own
  // pin is already dropped and i is 2, so entries 2 and 3 are unpinned here.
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
  // The count is the full number even when the array is too small, so a call with max 0 tells how
  // many handles to make room for.
  for (hxk_PortID id : ps->ports)
    if (PortRec* p = S().Port(id); p && p->options.uplink) ids.push_back(id);
  *count = static_cast<uint32_t>(ids.size());
  // No handles at all when they do not fit: none to release on the error.
  if (ids.size() > max) return HXK_NO_MEMORY;
  // Each handle is a separate allocation that the caller must give to hxk_UplinkRelease.
  for (size_t i = 0; i < ids.size(); ++i) uplinks[i] = new hxk_UplinkRef{ids[i]};
  return HXK_OK;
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
// Null when the thread has no current host. Registration then reports HXK_BAD_PARAM, and commands
// report HXK_NOT_SUPPORTED.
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
  // One set of operations per host: a second registration is refused until the first is taken
  // back.
  if (q->registered) return HXK_EXISTS;
  q->ops = *ops;
  q->registered = true;
  // Remembered so that commands can later run under the ID of the module that registered.
  q->module = hxk_ModuleCurrentID();
  return HXK_OK;
}

HXK_ReturnStatus hxk_QuillanUnregisterOps(const hxk_QuillanOps* ops) {
  QuillanState* q = Quillan();
  if (ops == nullptr || q == nullptr) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> g(q->mu);
  // Compares the two functions and not the table's address, since registration stored a copy. A
  // caller may pass another table with the same entries.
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
    // Copied so the handler runs without this mutex; otherwise a handler that registers or
    // unregisters operations would lock it twice.
    ops = q->ops;
    module = q->module;
  }
  // The handler runs under the registering module's ID. The push and the pop must stay paired
  // around the call.
  hxk_ModulePushId(module, reinterpret_cast<const void*>(ops.switchCommand), nullptr);
  HXK_ReturnStatus st = ops.switchCommand(ps, cmd, record, len, reply, replyLen);
  hxk_ModulePopId();
  return st;
}

HXK_ReturnStatus hxk_QuillanPortCommand(hxk_PortID port, uint32_t cmd, uint32_t flags, void* record, uint32_t len,
                                        void* reply, uint32_t* replyLen) {
  hxk_Portset* ps = nullptr;
  // The portset is looked up only to see whether the enhanced datapath is on for it; the handler
  // gets the port ID instead.
  if (HXK_ReturnStatus st = hxk_PortsetFindByPortID(port, &ps); st != HXK_OK) return st;
  QuillanState* q = Quillan();
  if (q == nullptr || !hxk_QuillanIsEnabled(ps)) return HXK_NOT_SUPPORTED;
  hxk_QuillanOps ops;
  uint32_t module;
  {
    std::lock_guard<std::mutex> g(q->mu);
    // The two handlers are optional one by one: a module may register switch commands only, and
    // port commands then give HXK_NOT_SUPPORTED.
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
