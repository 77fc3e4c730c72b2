// Platform internals shared by the implementation files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "hxk/hxk.h"
#include "platform/hxk/host.h"
#include "platform/hxk/src/stream_writer.h"

// Whether a host's locks have their checks when its configuration does not
// say (HostConfig::lockChecks).
#ifndef HXK_LOCK_CHECKS
#define HXK_LOCK_CHECKS 1
#endif

namespace hxk {

constexpr uint64_t kNever = UINT64_MAX;

// Lock words for the packet path: an uncontended take is one atomic
// operation.  Waiters spin a little, then yield, then nap, so a holder that
// lost its CPU on a busy machine is not starved.
inline void LockBackoff(unsigned& round) {
  if (round < 64) {
    __builtin_ia32_pause();
  } else if (round < 1024) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ++round;
}

class SpinWord {
 public:
  // The wait stays out of line: a take that saves no registers before its
  // exchange does not wait for their stores to drain.
  void lock() {
    if (!take_now()) [[unlikely]]
      wait_and_lock();
  }
  bool take_now() { return word_.exchange(1, std::memory_order_acquire) == 0; }
  bool try_lock() {
    return word_.load(std::memory_order_relaxed) == 0 &&
           word_.exchange(1, std::memory_order_acquire) == 0;
  }
  void unlock() { word_.store(0, std::memory_order_release); }
  bool held() const { return word_.load(std::memory_order_relaxed) != 0; }

 private:
  [[gnu::noinline]] void wait_and_lock() {
    unsigned round = 0;
    do {
      while (word_.load(std::memory_order_relaxed) != 0) LockBackoff(round);
    } while (word_.exchange(1, std::memory_order_acquire) != 0);
  }
  std::atomic<uint32_t> word_{0};
};

// A PCPU's slot: taken again by the thread that holds it (a look-up inside
// an execute-on-all), otherwise exclusive.
class SlotWord {
 public:
  void lock() {
    const void* self = &owner_tag();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    word_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    word_.unlock();
  }

 private:
  static const char& owner_tag() {
    thread_local char tag;
    return tag;
  }
  SpinWord word_;
  std::atomic<const void*> owner_{nullptr};
  unsigned depth_ = 0;
};

// What a thread sleeps on; whoever wakes it locks mu first.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;   // by hxk_WorldWakeup on the awaited event
  bool forced = false;  // by hxk_WorldForceWakeup; kept until the next wait
};

// The host clock in nanoseconds since the host started.  A manual clock
// moves only in advance(); everything that waits for a time arms an alarm
// first, and advance() steps from deadline to deadline, waking the owner of
// each alarm and waiting until the owner drops it (after its work is done).
class Clock {
 public:
  explicit Clock(bool manual);
  bool manual() const { return manual_; }
  uint64_t now() const;
  uint64_t arm(uint64_t deadline, const std::shared_ptr<Waiter>& waiter);
  void disarm(uint64_t alarm);
  void advance(uint64_t byNs);
  // Told when advance() gives up waiting for work that was due.
  std::function<void(const std::string&)> onStall;
  // lk holds waiter.mu.  True when pred held, false at the deadline.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lk, Waiter& waiter, uint64_t deadline, Pred pred) {
    while (!pred()) {
      if (deadline != kNever && now() >= deadline) return false;
      if (manual_ || deadline == kNever) {
        waiter.cv.wait(lk);
      } else {
        waiter.cv.wait_until(lk, start_ + std::chrono::nanoseconds(deadline));
      }
    }
    return true;
  }

 private:
  struct Alarm {
    uint64_t deadline;
    std::shared_ptr<Waiter> waiter;
  };
  bool manual_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> manualNow_{0};
  // Every time read loads the fields above: alarms taken and dropped on
  // other threads must not move their line.
  alignas(64) std::mutex mu_;
  std::condition_variable dropped_;
  std::map<uint64_t, Alarm> alarms_;
  uint64_t nextAlarm_ = 1;
};

struct SpinlockImpl;
struct RCUDomainImpl;
struct World;

struct HeldLock {
  SpinlockImpl* lock;  // null for a timer's pseudo-lock
  hxk_LockDomainID domain;
  hxk_LockRank rank;
  bool acquired;  // false when the acquisition was refused after a panic
  bool shared;
};

struct RcuSection {
  RCUDomainImpl* domain;
  uint64_t epoch;
};

// Per-thread platform state.
struct ThreadContext {
  ThreadContext();
  // Unique in the process: a new thread may reuse an old one's context address.
  uint64_t serial;
  Host::Impl* host = nullptr;  // set on platform threads
  World* world = nullptr;
  std::vector<hxk_ModuleID> modules;
  std::vector<HeldLock> held;
  std::vector<RcuSection> rcu;
  int pcpu = -1;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
};

// The calling thread's context, made on its first use; the pointer is
// plain TLS so that the frequent callers skip the object's init guard.
extern thread_local ThreadContext* tCtx __attribute__((tls_model("initial-exec")));
ThreadContext& MakeCtx();
inline ThreadContext& Ctx() {
  if (ThreadContext* c = tCtx) [[likely]]
    return *c;
  return MakeCtx();
}
// The host of the calling thread; null when there is none.
Host::Impl* CurrentHost();
// A platform thread's host (ThreadContext::host), for CurrentHost.
void SetThreadHost(Host::Impl* host);
// The one live host while there is exactly one (the usual process), else
// null: every thread's host is then that one, found without its context.
extern std::atomic<Host::Impl*> gSoleHost;
// Called when a host comes or goes and when an option is set.
void OptionsChanged();
hxk_ModuleID CurrentModule();
int CurrentPCPU(Host::Impl& host);

// Lock bookkeeping used by worlds, timers, RCU and other layers.
void CheckMaySleepExcept(const char* what, SpinlockImpl* except);
void PushPseudoLock(hxk_LockDomainID domain, hxk_LockRank rank);
void PopPseudoLock();
void ReleaseForWait(SpinlockImpl* lock);
void ReacquireAfterWait(SpinlockImpl* lock);

// Runs fn under module id (pushed and popped).
template <class F>
void AsModule(hxk_ModuleID id, F&& fn) {
  Ctx().modules.push_back(id);
  fn();
  Ctx().modules.pop_back();
}

struct HeapImpl;
struct LogImpl;
struct Module;
struct TimerQueueImpl;
struct HelperImpl;
struct EventSystem;
struct Worlds;

struct Host::Impl {
  explicit Impl(Host& owner, HostConfig cfg);
  Host& owner;
  HostConfig config;
  Clock clock;
  std::chrono::system_clock::time_point wallStart;
  uint32_t seed;

  void log(const std::string& line);
  void log(std::string&& line);
  void panic(const std::string& text);
  void leak(const std::string& text);

  // Apart from the clock and wallStart, which each time of day reads.
  alignas(64) mutable std::mutex logMu;
  std::deque<std::string> lines;
  // Set when the lines also go to stderr; taken under logMu, so stderr has
  // them in the order of `lines`.
  std::unique_ptr<StreamWriter> stderrLog;
  std::vector<std::string> panicTexts;
  std::vector<std::string> leakTexts;
  std::map<std::string, LogImpl*> logs;

  // Heaps
  mutable std::mutex heapMu;
  uint64_t largePagesUsed = 0;  // bytes heaps hold of the large-page memory, under heapMu
  std::set<HeapImpl*> heaps;

  // Lock domains
  std::mutex domainMu;
  std::map<hxk_LockDomainID, std::pair<std::string, hxk_ModuleID>> domains;
  hxk_LockDomainID nextDomain = 1;

  // Modules
  std::mutex loadMu;  // one load or unload at a time
  mutable std::mutex moduleMu;
  std::vector<std::shared_ptr<Module>> modules;  // in load order
  hxk_ModuleID nextModule = 1;
  Module* findModule(hxk_ModuleID id);
  Module* findModule(const std::string& name);

  // PCPUs
  std::unique_ptr<SlotWord[]> pcpuSlots;
  std::atomic<unsigned> nextPcpu{0};

  // Worlds, timers, helpers, events
  std::shared_ptr<Worlds> worlds;
  std::mutex timerMu;
  std::unordered_map<hxk_Timer, TimerQueueImpl*> timers;
  hxk_Timer nextTimer = 1;
  std::set<TimerQueueImpl*> timerQueues;
  std::mutex helperMu;
  std::set<HelperImpl*> helpers;
  std::shared_ptr<EventSystem> events;

  std::mutex optionMu;  // guards config.options after start

  // Unique in the process, unlike the address: keys per-thread caches of
  // services, and changes when the services go.
  std::atomic<uint64_t> serial;

  // Other layers' state, newest last.
  std::mutex serviceMu;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> services;
};

// Implemented beside each family, called by Host.
std::shared_ptr<Worlds> MakeWorlds();
void StopWorlds(Host::Impl& host);
std::shared_ptr<EventSystem> MakeEvents(Host::Impl& host);
void StopEvents(Host::Impl& host);
void DrainEvents(Host::Impl& host);
void StopTimersAndHelpers(Host::Impl& host);
HXK_ReturnStatus LoadModule(Host::Impl& host, const std::string& module,
                            const std::vector<std::string>& params, std::string* error);
HXK_ReturnStatus UnloadModule(Host::Impl& host, const std::string& name, std::string* error);
std::vector<ModuleState> ListModules(Host::Impl& host);
void DestroyRemainingHeaps(Host::Impl& host);

// What a module still owns after a failed init or its cleanup: each family
// appends a description per object and reclaims what can go safely (all but
// running worlds).
using Leftovers = std::vector<std::string>;
void LeftoverLogs(Host::Impl& host, hxk_ModuleID id, Leftovers* out);
void LeftoverDomains(Host::Impl& host, hxk_ModuleID id, Leftovers* out);
void LeftoverLogChannels(Host::Impl& host, hxk_ModuleID id, Leftovers* out);
void LeftoverEvents(Host::Impl& host, hxk_ModuleID id, Leftovers* out);
void LeftoverTimerQueues(Host::Impl& host, hxk_ModuleID id, Leftovers* out);
void LeftoverHelpers(Host::Impl& host, hxk_ModuleID id, Leftovers* out);
void LeftoverWorlds(Host::Impl& host, hxk_ModuleID id, Leftovers* out);
// Owner recorded for a new object: the given module, else the current one.
inline hxk_ModuleID OwnerOf(hxk_ModuleID given) { return given ? given : CurrentModule(); }

std::string Format(const char* fmt, va_list ap);
std::string Format(const char* fmt, ...) HXK_PRINTF(1, 2);
// "symbol+0x12 (object)" for a code address, for reports.
std::string DescribeAddress(const void* address);

}  // namespace hxk
