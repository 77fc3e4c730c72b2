// Timer queues: one thread per queue, callbacks in deadline order under a
// pseudo-lock of the timer's {domain, rank}.
#include <algorithm>

#include "platform/hxk/src/internal.h"

namespace hxk {

// Runs timer callbacks on a worker thread that each queue owns. Scheduling gives an entry an id,
// maps that id to its queue in the host, arms a clock alarm and files the entry by deadline; Loop
// takes the earliest entry out, runs it unlocked, then requeues it if periodic or drops its id.
// Cancelling and pending checks go from id to queue and look at both the filed entries and the
// running one. The host's timerMu guards the id map and the set of queues, the waiter's mutex
// guards a queue's own state, and the two are taken in turn, not nested.
struct TimerEntry {
  hxk_Timer id;
  hxk_TimerCallback callback;
  void* data;
  uint64_t deadline;
  uint64_t periodNs;  // 0: one-shot
  hxk_LockDomainID domain;
  hxk_LockRank rank;
  hxk_ModuleID module;
  uint64_t alarm;
};

// While a callback runs, its entry exists only as Loop's local copy, so running and its two flags
// are all that cancel and pending checks can see of it.
struct TimerQueueImpl {
  static constexpr uint32_t kMagic = 0x544d5251;
  uint32_t magic = kMagic;
  Host::Impl* host;
  std::string name;
  hxk_ModuleID owner;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();  // mu guards the rest
  std::multimap<uint64_t, TimerEntry> pending;                 // by deadline
  hxk_Timer running = 0;
  bool runningPeriodic = false;
  bool runningCancelled = false;
  std::thread::id thread;
  std::condition_variable idle;
  bool stop = false;
  std::thread worker;
};

namespace {

TimerQueueImpl* Valid(hxk_TimerQueue q) {
  auto* queue = reinterpret_cast<TimerQueueImpl*>(q);
  return queue && queue->magic == TimerQueueImpl::kMagic ? queue : nullptr;
}

void Forget(Host::Impl& host, hxk_Timer id) {
  std::lock_guard<std::mutex> lk(host.timerMu);
  host.timers.erase(id);
}

void Loop(TimerQueueImpl* q) {
  ThreadContext& ctx = Ctx();
  SetThreadHost(q->host);
  ctx.waiter = q->waiter;
  Clock& clock = q->host->clock;
  std::unique_lock<std::mutex> lk(q->waiter->mu);
  while (!q->stop) {
    if (q->pending.empty()) {
      clock.wait(lk, *q->waiter, kNever, [&] { return q->stop || !q->pending.empty(); });
      continue;
    }
    uint64_t deadline = q->pending.begin()->first;
    if (clock.now() < deadline) {
      // An entry with an earlier deadline ends this wait, and so does an emptied queue; the loop
      // then starts over and picks its deadline afresh. One with the same deadline need not wake
      // it.
      clock.wait(lk, *q->waiter, deadline, [&] {
        return q->stop || q->pending.empty() || q->pending.begin()->first < deadline;
      });
      continue;
    }
    // Copied out and erased under the same lock that sets running, so other threads see a timer as
    // pending or running, not both. The lock is then dropped so that the callback may schedule or
    // cancel on this queue.
    TimerEntry entry = q->pending.begin()->second;
    q->pending.erase(q->pending.begin());
    q->running = entry.id;
    q->runningPeriodic = entry.periodNs != 0;
    q->runningCancelled = false;
    lk.unlock();
    ctx.modules.push_back(entry.module);
    PushPseudoLock(entry.domain, entry.rank);
    entry.callback(entry.data);
    PopPseudoLock();
    ctx.modules.pop_back();
    lk.lock();
    // Read after relocking, so a cancel or stop that came during the callback prevents the
    // requeue.
    bool again = entry.periodNs != 0 && !q->runningCancelled && !q->stop;
    q->running = 0;
    q->idle.notify_all();
    uint64_t oldAlarm = entry.alarm;
    if (again) {
      // Counted from the old deadline, not from when the callback ended, so periods do not drift.
      // With deadline 1000000 and period 500000, a callback ending at 1700000 is next due at
      // 1500000 and runs again at once.
      entry.deadline += entry.periodNs;
      entry.alarm = clock.arm(entry.deadline, q->waiter);
      q->pending.emplace(entry.deadline, entry);
    }
    // The alarm goes only now, so a manual clock waits for the callback.
    clock.disarm(oldAlarm);
    if (!again) {
      // The queue's lock is let go before Forget takes timerMu. Until the id is erased, a cancel
      // still finds the queue but neither a pending nor a running timer, and reports not found.
      lk.unlock();
      Forget(*q->host, entry.id);
      lk.lock();
    }
  }
}

}  // namespace

void LeftoverTimerQueues(Host::Impl& host, hxk_ModuleID id, Leftovers* out) {
  std::vector<TimerQueueImpl*> left;
  {
    std::lock_guard<std::mutex> lk(host.timerMu);
    for (TimerQueueImpl* q : host.timerQueues) {
      if (q->owner == id) left.push_back(q);
    }
  }
  // Destroy takes timerMu itself, so it is called on a copied list after that lock is released.
  // The name is reported first because Destroy frees the queue.
  for (TimerQueueImpl* q : left) {
    out->push_back("timer queue \"" + q->name + "\"");
    hxk_TimerQueueDestroy(reinterpret_cast<hxk_TimerQueue>(q));
  }
}

}  // namespace hxk

using namespace hxk;

extern "C" {

HXK_ReturnStatus hxk_TimerQueueCreate(const hxk_TimerQueueCreateProps* props,
                                      hxk_TimerQueue* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out) return HXK_BAD_PARAM;
  auto* q = new TimerQueueImpl();
  q->host = host;
  q->name.assign(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  q->owner = OwnerOf(props->moduleID);
  q->worker = std::thread(Loop, q);
  q->thread = q->worker.get_id();
  {
    std::lock_guard<std::mutex> lk(host->timerMu);
    host->timerQueues.insert(q);
  }
  *out = reinterpret_cast<hxk_TimerQueue>(q);
  return HXK_OK;
}

// Stops the worker and frees the queue. A callback already running is finished first; entries
// still pending are dropped without being called.
HXK_ReturnStatus hxk_TimerQueueDestroy(hxk_TimerQueue queue) {
  TimerQueueImpl* q = Valid(queue);
  if (!q) return HXK_INVALID_HANDLE;
  // A callback destroying its own queue would have the worker join itself.
  if (std::this_thread::get_id() == q->thread) return HXK_BUSY;
  CheckMaySleep("TimerQueueDestroy");
  Host::Impl& host = *q->host;
  {
    std::lock_guard<std::mutex> lk(q->waiter->mu);
    q->stop = true;
    q->waiter->cv.notify_all();
  }
  q->worker.join();
  {
    std::lock_guard<std::mutex> lk(host.timerMu);
    host.timerQueues.erase(q);
    // The worker is gone, so pending is read here without the waiter's lock. Each leftover entry
    // still has an id in the host and an armed alarm to give back.
    for (auto& [deadline, entry] : q->pending) {
      host.timers.erase(entry.id);
      host.clock.disarm(entry.alarm);
    }
  }
  q->magic = 0;
  delete q;
  return HXK_OK;
}

HXK_ReturnStatus hxk_TimerSchedule(hxk_TimerQueue queue, hxk_TimerCallback callback, void* data,
                                   hxk_int64 timeoutUs, hxk_int64 toleranceUs, hxk_Bool periodic,
                                   hxk_LockDomainID domain, hxk_LockRank rank, hxk_Timer* out) {
  TimerQueueImpl* q = Valid(queue);
  // A zero timeout is accepted for a one-shot, which is due at once; with a zero period the timer
  // would be due again forever.
  if (!q || !callback || timeoutUs < 0 || (periodic && timeoutUs == 0)) return HXK_BAD_PARAM;
  Host::Impl& host = *q->host;
  TimerEntry entry{};
  entry.callback = callback;
  entry.data = data;
  // Microseconds become the clock's nanoseconds: a timeout of 250 is due 250000 after now.
  entry.deadline = host.clock.now() + uint64_t(timeoutUs) * 1000;
  entry.periodNs = periodic ? uint64_t(timeoutUs) * 1000 : 0;
  entry.domain = domain;
  entry.rank = rank;
  entry.module = CurrentModule();
  {
    // The id is registered before the entry is filed. The other way round, a one-shot could fire
    // and be forgotten first, and the late insert would leave a stale id.
    std::lock_guard<std::mutex> lk(host.timerMu);
    entry.id = host.nextTimer++;
    host.timers[entry.id] = q;
  }
  entry.alarm = host.clock.arm(entry.deadline, q->waiter);
  {
    std::lock_guard<std::mutex> lk(q->waiter->mu);
    q->pending.emplace(entry.deadline, entry);
    q->waiter->cv.notify_all();
  }
  if (out) *out = entry.id;
  return HXK_OK;
}

HXK_ReturnStatus hxk_TimerCancel(hxk_Timer timer, hxk_Bool wait) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  TimerQueueImpl* q;
  {
    std::lock_guard<std::mutex> lk(host->timerMu);
    auto it = host->timers.find(timer);
    if (it == host->timers.end()) return HXK_NOT_FOUND;
    q = it->second;
  }
  HXK_ReturnStatus status = HXK_NOT_FOUND;
  bool forget = false;
  {
    std::unique_lock<std::mutex> lk(q->waiter->mu);
    for (auto it = q->pending.begin(); it != q->pending.end(); ++it) {
      if (it->second.id == timer) {
        host->clock.disarm(it->second.alarm);
        q->pending.erase(it);
        status = HXK_OK;
        forget = true;
        break;
      }
    }
    // A running one-shot can no longer be stopped, so its cancel reports not found, yet still
    // waits if asked. The first cancel of a running periodic timer succeeds, since it prevents the
    // requeue; a second reports not found.
    if (q->running == timer) {
      if (q->runningPeriodic && !q->runningCancelled) status = HXK_OK;
      q->runningCancelled = true;
      // From its own callback the cancel returns at once.
      if (wait && std::this_thread::get_id() != q->thread) {
        CheckMaySleep("TimerCancel with wait");
        q->idle.wait(lk, [&] { return q->running != timer; });
      }
    }
    q->waiter->cv.notify_all();
  }
  // Only a timer taken out of pending is erased here; for a running one Loop does it after the
  // callback.
  if (forget) {
    std::lock_guard<std::mutex> lk(host->timerMu);
    host->timers.erase(timer);
  }
  return status;
}

hxk_Bool hxk_TimerIsPending(hxk_Timer timer) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_FALSE;
  TimerQueueImpl* q;
  {
    std::lock_guard<std::mutex> lk(host->timerMu);
    auto it = host->timers.find(timer);
    if (it == host->timers.end()) return HXK_FALSE;
    q = it->second;
  }
  std::lock_guard<std::mutex> lk(q->waiter->mu);
  // A periodic timer inside its callback counts as pending, because it will be requeued; a
  // one-shot inside its callback does not.
  if (q->running == timer && q->runningPeriodic && !q->runningCancelled) return HXK_TRUE;
  for (auto& [deadline, entry] : q->pending) {
    if (entry.id == timer) return HXK_TRUE;
  }
  return HXK_FALSE;
}

}  // extern "C"
