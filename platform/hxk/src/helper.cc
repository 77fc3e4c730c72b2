// Helper queues: worker threads running submitted requests, now or after a
// delay on the host clock, with a request limit and cancel by key.
#include "platform/hxk/src/internal.h"

namespace hxk {

// Runs submitted functions on a fixed set of worker threads, at once or after a delay on the host
// clock. Submitting appends a request to a list under the waiter's mutex and wakes the workers; a
// worker takes out the request due longest, runs it with the mutex released, and counts it as
// running meanwhile. Cancelling reaches only requests still in the list. Destroying sets the stop
// flag, drops what is waiting and joins the workers before the object is freed, so it waits for
// functions already running.
struct HelperImpl {
  static constexpr uint32_t kMagic = 0x484c5052;
  struct Request {
    hxk_HelperRequestFunc func;
    void* data;
    uint64_t key;
    // Host clock time in nanoseconds from which the request may run.
    uint64_t readyAt;
    // 0 for a request without delay, for which no alarm is armed.
    uint64_t alarm;
    hxk_ModuleID module;
  };
  uint32_t magic = kMagic;
  Host::Impl* host;
  std::string name;
  hxk_ModuleID owner;
  // 0 means no limit; otherwise it covers waiting and running requests together.
  uint32_t maxRequests;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();  // mu guards the rest
  std::list<Request> pending;                                  // in submit order
  unsigned running = 0;
  uint64_t generation = 0;  // bumped on every change of pending
  bool stop = false;
  std::condition_variable idle;
  std::vector<std::thread> workers;
};

namespace {

HelperImpl* Valid(hxk_Helper h) {
  auto* helper = reinterpret_cast<HelperImpl*>(h);
  return helper && helper->magic == HelperImpl::kMagic ? helper : nullptr;
}

void Work(HelperImpl* h) {
  ThreadContext& ctx = Ctx();
  SetThreadHost(h->host);
  ctx.waiter = h->waiter;
  Clock& clock = h->host->clock;
  std::unique_lock<std::mutex> lk(h->waiter->mu);
  // A stop ends the loop even with requests waiting; one already running is finished first.
  while (!h->stop) {
    uint64_t now = clock.now();
    auto ready = h->pending.end();
    uint64_t next = kNever;
    for (auto it = h->pending.begin(); it != h->pending.end(); ++it) {
      // The strict comparison keeps submit order among equals: at time 120, requests due at 100,
      // 50 and 50 give the first of the two 50s.
      if (it->readyAt <= now && (ready == h->pending.end() || it->readyAt < ready->readyAt)) {
        ready = it;
      }
      // Used only when nothing is ready, and is then the nearest future time, or kNever with an
      // empty list.
      next = std::min(next, it->readyAt);
    }
    if (ready == h->pending.end()) {
      // A submit or cancel moves the generation on, so the sleeper rescans and works out a new
      // wake-up time.
      uint64_t seen = h->generation;
      clock.wait(lk, *h->waiter, next, [&] { return h->stop || h->generation != seen; });
      continue;
    }
    // Copied because the erase destroys the list's element. Counting it as running under the same
    // lock keeps it within the request limit throughout.
    HelperImpl::Request request = *ready;
    h->pending.erase(ready);
    h->running++;
    // The function may itself submit to or cancel on this helper, which takes this mutex.
    lk.unlock();
    AsModule(request.module, [&] { request.func(request.data); });
    if (!ctx.held.empty()) Panic(Format("helper request on \"%s\" returned holding a lock", h->name.c_str()));
    lk.lock();
    h->running--;
    clock.disarm(request.alarm);
    h->idle.notify_all();
  }
}

HXK_ReturnStatus Submit(hxk_Helper helper, hxk_HelperRequestFunc func, void* data, uint64_t delayUs,
                        const hxk_HelperRequestProps* props) {
  HelperImpl* h = Valid(helper);
  if (!h || !func) return HXK_BAD_PARAM;
  Clock& clock = h->host->clock;
  // Microseconds become nanoseconds: a delay of 250 adds 250000. The submitter's module is
  // recorded here because the function later runs on a worker's thread.
  HelperImpl::Request request{func, data, props ? props->requestKey : 0,
                              clock.now() + delayUs * 1000, 0, CurrentModule()};
  std::lock_guard<std::mutex> lk(h->waiter->mu);
  if (h->stop) return HXK_NOT_READY;
  // With a limit of 4, three waiting and one running refuse the next.
  if (h->maxRequests && h->pending.size() + h->running >= h->maxRequests) {
    return HXK_LIMIT_EXCEEDED;
  }
  // Armed only past the refusals above, so a refused request leaves no alarm behind, and before
  // the copy into the list, which must carry the alarm for disarming.
  if (delayUs) request.alarm = clock.arm(request.readyAt, h->waiter);
  h->pending.push_back(request);
  h->generation++;
  h->waiter->cv.notify_all();
  return HXK_OK;
}

}  // namespace

void LeftoverHelpers(Host::Impl& host, hxk_ModuleID id, Leftovers* out) {
  std::vector<HelperImpl*> left;
  {
    std::lock_guard<std::mutex> lk(host.helperMu);
    for (HelperImpl* h : host.helpers) {
      if (h->owner == id) left.push_back(h);
    }
  }
  // Destroyed outside helperMu, since hxk_HelperDestroy locks it again to take the helper off the
  // host's set.
  for (HelperImpl* h : left) {
    out->push_back("helper \"" + h->name + "\"");
    hxk_HelperDestroy(reinterpret_cast<hxk_Helper>(h));
  }
}

void StopTimersAndHelpers(Host::Impl& host) {
  std::set<HelperImpl*> helpers;
  {
    std::lock_guard<std::mutex> lk(host.helperMu);
    // A copy, as each destroy below erases from the host's own set.
    helpers = host.helpers;
  }
  for (HelperImpl* h : helpers) {
    host.log(Format("helper \"%s\" still exists at host shut-down", h->name.c_str()));
    hxk_HelperDestroy(reinterpret_cast<hxk_Helper>(h));
  }
  std::set<TimerQueueImpl*> queues;
  {
    std::lock_guard<std::mutex> lk(host.timerMu);
    queues = host.timerQueues;
  }
  for (TimerQueueImpl* q : queues) {
    host.log("timer queue still exists at host shut-down");
    hxk_TimerQueueDestroy(reinterpret_cast<hxk_TimerQueue>(q));
  }
}

}  // namespace hxk

using namespace hxk;

extern "C" {

hxk_uint32 hxk_HelperMaxWorlds(void) { return 32; }

HXK_ReturnStatus hxk_HelperCreate(const hxk_HelperCreateProps* props, hxk_Helper* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out || props->maxWorlds > hxk_HelperMaxWorlds()) return HXK_BAD_PARAM;
  auto* h = new HelperImpl();
  h->host = host;
  h->name.assign(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  h->maxRequests = props->maxRequests;
  h->owner = OwnerOf(props->moduleID);
  // Zero asks for the default of one worker.
  unsigned n = props->maxWorlds ? props->maxWorlds : 1;
  // The fields above must be set first: a worker reads them as soon as it starts.
  for (unsigned i = 0; i < n; ++i) h->workers.emplace_back(Work, h);
  {
    std::lock_guard<std::mutex> lk(host->helperMu);
    host->helpers.insert(h);
  }
  *out = reinterpret_cast<hxk_Helper>(h);
  return HXK_OK;
}

HXK_ReturnStatus hxk_HelperDestroy(hxk_Helper helper) {
  HelperImpl* h = Valid(helper);
  if (!h) return HXK_INVALID_HANDLE;
  // A request destroying its own helper would have its thread join itself, so it gets HXK_BUSY and
  // nothing changes.
  for (auto& w : h->workers) {
    if (w.get_id() == std::this_thread::get_id()) return HXK_BUSY;
  }
  CheckMaySleep("HelperDestroy");
  {
    std::lock_guard<std::mutex> lk(h->waiter->mu);
    h->stop = true;
    for (auto& r : h->pending) h->host->clock.disarm(r.alarm);
    h->pending.clear();
    h->waiter->cv.notify_all();
  }
  // The mutex is released by now; workers need it to see the stop flag and leave.
  for (auto& w : h->workers) w.join();
  {
    std::lock_guard<std::mutex> lk(h->host->helperMu);
    h->host->helpers.erase(h);
  }
  h->magic = 0;
  delete h;
  return HXK_OK;
}

// A zeroed key is the same as submitting with no props.
void hxk_HelperRequestPropsInit(hxk_HelperRequestProps* props) {
  if (props) memset(props, 0, sizeof *props);
}

HXK_ReturnStatus hxk_HelperSubmitRequest(hxk_Helper helper, hxk_HelperRequestFunc func, void* data,
                                         const hxk_HelperRequestProps* props) {
  return Submit(helper, func, data, 0, props);
}

HXK_ReturnStatus hxk_HelperSubmitDelayedRequest(hxk_Helper helper, hxk_HelperRequestFunc func,
                                                void* data, hxk_uint64 delayUs,
                                                const hxk_HelperRequestProps* props) {
  return Submit(helper, func, data, delayUs, props);
}

// A running request is neither stopped nor waited for. Key 0 matches requests submitted without
// props, and finding no match is still HXK_OK, with a count of 0.
HXK_ReturnStatus hxk_HelperCancelRequest(hxk_Helper helper, hxk_uint64 key, hxk_uint32* count) {
  HelperImpl* h = Valid(helper);
  if (!h) return HXK_BAD_PARAM;
  hxk_uint32 n = 0;
  {
    std::lock_guard<std::mutex> lk(h->waiter->mu);
    for (auto it = h->pending.begin(); it != h->pending.end();) {
      if (it->key == key) {
        h->host->clock.disarm(it->alarm);
        it = h->pending.erase(it);
        ++n;
        h->generation++;
      } else {
        ++it;
      }
    }
    h->waiter->cv.notify_all();
  }
  if (count) *count = n;
  return HXK_OK;
}

// Running requests count too, so a request that asks about its own helper finds itself included.
HXK_ReturnStatus hxk_HelperGetRequestCount(hxk_Helper helper, hxk_uint32* count) {
  HelperImpl* h = Valid(helper);
  if (!h || !count) return HXK_BAD_PARAM;
  std::lock_guard<std::mutex> lk(h->waiter->mu);
  *count = hxk_uint32(h->pending.size() + h->running);
  return HXK_OK;
}

}  // extern "C"
