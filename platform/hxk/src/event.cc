// Network events: one event world per host delivers posts in order; a post
// returns once every handler of it has run.  A thread holding a portset has
// its posts delivered at once on itself: queued, they would wait behind posts
// whose handlers wait for that portset.
#include <algorithm>

#include "platform/hxk/event_hold.h"
#include "platform/hxk/src/internal.h"

// Matches posts to subscriptions by kind, exact name and target, and runs the handlers either on
// the host's event world or directly on the posting thread. A name must be registered before it
// can be subscribed to or posted. A queued post gets a sequence number, and its poster sleeps
// until delivered reaches it. One mutex guards the names, subscriptions, queue and counters; it is
// dropped while a handler runs, so a handler may post, subscribe or unsubscribe. Unsubscribing
// clears alive and waits on the posters' progress condition until no other run of the handler is
// left.
struct hxk_NetEventSubscription {
  static constexpr uint32_t kMagic = 0x53554253;
  uint32_t magic = kMagic;
  bool onPortset;
  hxk_Portset* portset;
  hxk_SwitchPortID port;
  std::string name;
  hxk_NetEventPortsetCB portsetCB;
  hxk_NetEventPortCB portCB;
  void* cbData;
  hxk_ModuleID module;
  bool alive = true;
  int delivering = 0;  // handlers of it running now, on any thread
};

namespace hxk {

using Sub = hxk_NetEventSubscription;

struct EventSystem {
  struct Post {
    bool onPortset;
    hxk_Portset* portset;
    hxk_SwitchPortID port;
    std::string name;  // empty: a drain marker
    void* data;
    uint64_t seq;
  };
  Host::Impl* host;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable progress;
  std::map<std::string, hxk_ModuleID> registered;  // name -> registering module
  std::vector<std::shared_ptr<Sub>> subs;  // in subscription order
  std::deque<Post> queue;
  uint64_t posted = 0;
  // Sequence number of the last queued post finished: with posted at 5 and this at 3, posts 4 and
  // 5 are still running or waiting.
  uint64_t delivered = 0;
  bool stop = false;
  std::thread worker;
};

namespace {

thread_local int t_heldForEvents = 0;
// Subscriptions whose handler runs on this thread, innermost last.
thread_local std::vector<Sub*> t_delivering;

// Events the platform itself posts.
const char* const kPlatformEvents[] = {"port.disconnect.change",         "port.state.enable",
                                       "portset.lacp.lag.event",         "portset.active.uplinks.change",
                                       "portset.active.uplinks.change.done", "port.netsched.respool.applycfg",
                                       "port.netsched.disable",          "portset.marrow.port.state.change",
                                       // the enhanced datapath's, and those port control posts for others
                                       "talvor.quillan.portset.event", "com.talvor.ozn.kcp.port.unblock",
                                       "com.talvor.ozn.kcp.port.vif.update"};

void Deliver(EventSystem& ev, const EventSystem::Post& post) {
  // Copied under the lock so that handlers can run without it; the references keep a
  // subscription's memory valid if it is unsubscribed meanwhile.
  std::vector<std::shared_ptr<Sub>> targets;
  {
    std::lock_guard<std::mutex> lk(ev.mu);
    for (auto& s : ev.subs) {
      if (s->onPortset != post.onPortset || s->name != post.name) continue;
      // A null portset or port 0 on either side matches any: a subscription to port 5 gets posts
      // for 5 and 0, but not for 7.
      bool match = post.onPortset
                       ? (!s->portset || !post.portset || s->portset == post.portset)
                       : (s->port == 0 || post.port == 0 || s->port == post.port);
      if (match) targets.push_back(s);
    }
  }
  for (auto& s : targets) {
    {
      std::lock_guard<std::mutex> lk(ev.mu);
      // An earlier handler or another thread may have unsubscribed it since the copy. Checking
      // alive and counting the run under one lock means that Unsubscribe either prevents this run
      // or waits for it.
      if (!s->alive) continue;
      s->delivering++;
    }
    t_delivering.push_back(s.get());
    AsModule(s->module, [&] {
      if (s->onPortset) {
        s->portsetCB(post.portset, post.data, s->cbData);
      } else {
        s->portCB(post.port, post.data, s->cbData);
      }
    });
    t_delivering.pop_back();
    std::lock_guard<std::mutex> lk(ev.mu);
    s->delivering--;
    ev.progress.notify_all();
  }
}

void Loop(EventSystem* ev) {
  SetThreadHost(ev->host);
  std::unique_lock<std::mutex> lk(ev->mu);
  for (;;) {
    ev->wake.wait(lk, [&] { return ev->stop || !ev->queue.empty(); });
    // The wait ends with an empty queue only when stop is set, so posts queued before the stop are
    // still delivered and their posters released.
    if (ev->queue.empty()) return;
    EventSystem::Post post = ev->queue.front();
    ev->queue.pop_front();
    lk.unlock();
    if (!post.name.empty()) Deliver(*ev, post);
    lk.lock();
    // Numbers are given out in queue order, so this only rises. A drain marker advances it too,
    // which releases its poster.
    ev->delivered = post.seq;
    ev->progress.notify_all();
  }
}

bool OnEventWorld(EventSystem& ev) { return std::this_thread::get_id() == ev.worker.get_id(); }

HXK_ReturnStatus PostAndWait(EventSystem::Post post) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  EventSystem& ev = *host->events;
  std::unique_lock<std::mutex> lk(ev.mu);
  if (!post.name.empty() && !ev.registered.count(post.name)) return HXK_NOT_FOUND;
  if (ev.stop) return HXK_NOT_READY;
  // Only the event world advances delivered, so it would wait for itself forever if it queued a
  // post here.
  if (OnEventWorld(ev) || t_heldForEvents > 0) {
    // A handler that posts, or a portset holder: delivered at once, in its
    // own context.
    lk.unlock();
    if (!post.name.empty()) Deliver(ev, post);
    return HXK_OK;
  }
  post.seq = ++ev.posted;
  // Only the data pointer is queued; the poster stays blocked until the handlers are done, so data
  // on its stack remains valid for them.
  ev.queue.push_back(post);
  ev.wake.notify_all();
  ev.progress.wait(lk, [&] { return ev.delivered >= post.seq; });
  return HXK_OK;
}

HXK_ReturnStatus Subscribe(std::shared_ptr<Sub> sub, hxk_NetEventHandle* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  EventSystem& ev = *host->events;
  std::lock_guard<std::mutex> lk(ev.mu);
  if (!ev.registered.count(sub->name)) return HXK_NOT_FOUND;
  // The handler runs under this module id, and LeftoverEvents finds the subscription by it.
  sub->module = CurrentModule();
  ev.subs.push_back(sub);
  *out = sub.get();
  return HXK_OK;
}

HXK_ReturnStatus Unsubscribe(hxk_NetEventHandle handle) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  EventSystem& ev = *host->events;
  std::unique_lock<std::mutex> lk(ev.mu);
  for (auto it = ev.subs.begin(); it != ev.subs.end(); ++it) {
    if (it->get() != handle) continue;
    std::shared_ptr<Sub> sub = *it;
    sub->alive = false;
    ev.subs.erase(it);
    // After the call no handler of it runs, so its module may go; a handler
    // unsubscribing itself does not wait for its own run.
    int own = static_cast<int>(std::count(t_delivering.begin(), t_delivering.end(), sub.get()));
    // If the handler is nested twice on this thread, own is 2: with delivering at 3, the call
    // waits for the one run on another thread and then returns.
    ev.progress.wait(lk, [&] { return sub->delivering <= own; });
    return HXK_OK;
  }
  return HXK_NOT_FOUND;
}

// Refuses the empty name, which Loop and PostAndWait take for a drain marker; a name must fit the
// limit with its terminator.
bool ValidName(const char* name) {
  return name && name[0] && strnlen(name, HXK_NET_EVENT_NAME_MAX) < HXK_NET_EVENT_NAME_MAX;
}

}  // namespace

// Holds nest as a count. Calls must pair up on the same thread, since the count is thread-local.
void HoldForEvents(bool held) { t_heldForEvents += held ? 1 : -1; }

void LeftoverEvents(Host::Impl& host, hxk_ModuleID id, Leftovers* out) {
  // The platform's own names are registered under this id and must stay.
  if (id == HXK_INVALID_MODULE_ID) return;
  std::vector<Sub*> subs;
  {
    std::lock_guard<std::mutex> lk(host.events->mu);
    for (auto it = host.events->registered.begin(); it != host.events->registered.end();) {
      if (it->second == id) {
        out->push_back("event \"" + it->first + "\"");
        it = host.events->registered.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& s : host.events->subs) {
      if (s->module == id) subs.push_back(s.get());
    }
  }
  // Unsubscribe takes the event mutex itself and may wait for running handlers, so it is called
  // after the lock above is released.
  for (Sub* s : subs) {
    out->push_back("subscription to \"" + s->name + "\"");
    Unsubscribe(s);
  }
}

std::shared_ptr<EventSystem> MakeEvents(Host::Impl& host) {
  auto ev = std::make_shared<EventSystem>();
  ev->host = &host;
  // Done before the worker starts, hence without the lock. A module that registers one of these
  // names gets HXK_EXISTS.
  for (const char* name : kPlatformEvents) ev->registered.emplace(name, HXK_INVALID_MODULE_ID);
  // The worker gets a plain pointer, so StopEvents must join it before the last reference goes.
  ev->worker = std::thread(Loop, ev.get());
  return ev;
}

void StopEvents(Host::Impl& host) {
  {
    std::lock_guard<std::mutex> lk(host.events->mu);
    host.events->stop = true;
    host.events->wake.notify_all();
  }
  // Joined without the lock, which Loop needs to empty the queue and leave.
  host.events->worker.join();
}

void DrainEvents(Host::Impl& host) {
  Host::Scope scope(host.owner);
  if (OnEventWorld(*host.events)) return;
  // When queued, the marker stands behind all earlier posts, so its return means that those have
  // been delivered.
  PostAndWait(EventSystem::Post{false, nullptr, 0, "", nullptr, 0});
}

}  // namespace hxk

using namespace hxk;

extern "C" {

HXK_ReturnStatus hxk_NetEventRegister(const char* name) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!ValidName(name)) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> lk(host->events->mu);
  return host->events->registered.emplace(name, CurrentModule()).second ? HXK_OK : HXK_EXISTS;
}

HXK_ReturnStatus hxk_NetEventUnregister(const char* name) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!ValidName(name)) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> lk(host->events->mu);
  // Subscriptions stay in the list: posts to the name give HXK_NOT_FOUND until it is registered
  // again, and then reach them once more.
  return host->events->registered.erase(name) ? HXK_OK : HXK_NOT_FOUND;
}

HXK_ReturnStatus hxk_NetEventPortsetEventSubscribe(hxk_Portset* portset, const char* name,
                                                   hxk_NetEventPortsetCB callback, void* cbData,
                                                   hxk_NetEventHandle* out) {
  if (!ValidName(name) || !callback || !out) return HXK_BAD_PARAM;
  auto sub = std::make_shared<Sub>();
  sub->onPortset = true;
  sub->portset = portset;
  sub->port = 0;
  sub->name = name;
  sub->portsetCB = callback;
  sub->portCB = nullptr;
  sub->cbData = cbData;
  return Subscribe(sub, out);
}

HXK_ReturnStatus hxk_NetEventPortsetEventUnsubscribe(hxk_NetEventHandle handle) {
  return Unsubscribe(handle);
}

HXK_ReturnStatus hxk_NetEventPortsetEventPost(hxk_Portset* portset, const char* name,
                                              void* eventData) {
  if (!ValidName(name)) return HXK_BAD_PARAM;
  return PostAndWait(EventSystem::Post{true, portset, 0, name, eventData, 0});
}

HXK_ReturnStatus hxk_NetEventPortEventSubscribe(hxk_SwitchPortID portID, const char* name,
                                                hxk_NetEventPortCB callback, void* cbData,
                                                hxk_NetEventHandle* out) {
  if (!ValidName(name) || !callback || !out) return HXK_BAD_PARAM;
  auto sub = std::make_shared<Sub>();
  sub->onPortset = false;
  sub->portset = nullptr;
  sub->port = portID;
  sub->name = name;
  sub->portsetCB = nullptr;
  sub->portCB = callback;
  sub->cbData = cbData;
  return Subscribe(sub, out);
}

HXK_ReturnStatus hxk_NetEventPortEventUnsubscribe(hxk_NetEventHandle handle) {
  return Unsubscribe(handle);
}

HXK_ReturnStatus hxk_NetEventPortEventPost(hxk_SwitchPortID portID, const char* name,
                                           void* eventData) {
  if (!ValidName(name)) return HXK_BAD_PARAM;
  return PostAndWait(EventSystem::Post{false, nullptr, portID, name, eventData, 0});
}

}  // extern "C"
