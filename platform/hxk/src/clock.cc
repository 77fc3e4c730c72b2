// Real and manual host clocks and the C clock calls.
#include <algorithm>

#include "platform/hxk/src/internal.h"

namespace hxk {

Clock::Clock(bool manual) : manual_(manual), start_(std::chrono::steady_clock::now()) {}

uint64_t Clock::now() const {
  if (manual_) return manualNow_.load();
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count());
}

uint64_t Clock::arm(uint64_t deadline, const std::shared_ptr<Waiter>& waiter) {
  if (!manual_ || deadline == kNever) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t id = nextAlarm_++;
  alarms_.emplace(id, Alarm{deadline, waiter});
  return id;
}

void Clock::disarm(uint64_t alarm) {
  if (alarm == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  alarms_.erase(alarm);
  dropped_.notify_all();
}

void Clock::advance(uint64_t byNs) {
  if (!manual_) return;
  const uint64_t target = manualNow_.load() + byNs;
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> due;
    uint64_t step;
    {
      std::lock_guard<std::mutex> lk(mu_);
      uint64_t earliest = kNever;
      for (auto& [id, a] : alarms_) earliest = std::min(earliest, a.deadline);
      step = std::max(manualNow_.load(), std::min(earliest, target));
      manualNow_.store(step);
      for (auto& [id, a] : alarms_) {
        if (a.deadline <= step) due.push_back(a.waiter);
      }
    }
    for (auto& w : due) {
      std::lock_guard<std::mutex> lk(w->mu);
      w->cv.notify_all();
    }
    // Each owner drops its alarm once it has done what was due, so the next
    // step starts from a quiet host.
    std::unique_lock<std::mutex> lk(mu_);
    bool quiet = dropped_.wait_for(lk, std::chrono::seconds(30), [&] {
      for (auto& [id, a] : alarms_) {
        if (a.deadline <= step) return false;
      }
      return true;
    });
    if (!quiet) {
      // Something due never finished; let time move on rather than hang.
      if (onStall) onStall(Format("manual clock: work due at %llu ns did not finish in 30 s",
                                  (unsigned long long)step));
      for (auto it = alarms_.begin(); it != alarms_.end();) {
        it = it->second.deadline <= step ? alarms_.erase(it) : std::next(it);
      }
    }
    if (step >= target) return;
  }
}

}  // namespace hxk

using namespace hxk;

namespace {
// Clock reads come once or more per packet: the usual single host skips
// the look-up of the thread's context (a call and a guard each time).
Host::Impl* ClockHost() {
  if (Host::Impl* sole = gSoleHost.load(std::memory_order_acquire)) return sole;
  return CurrentHost();
}

uint64_t NowNs() {
  Host::Impl* host = ClockHost();
  return host ? host->clock.now() : 0;
}
}  // namespace

extern "C" {

hxk_TimerCycles hxk_GetTimerCycles(void) { return NowNs(); }
hxk_uint64 hxk_TimerCyclesPerSecond(void) { return 1000000000ull; }
hxk_uint64 hxk_TimerMonotonicCounter(void) { return NowNs(); }
hxk_uint64 hxk_GetMonotonicCounterFrequency(void) { return 1000000000ull; }
hxk_int64 hxk_TimerTCToUS(hxk_int64 cycles) { return cycles / 1000; }
hxk_uint64 hxk_TimerUnsignedTCToUS(hxk_uint64 cycles) { return cycles / 1000; }
hxk_int64 hxk_TimerTCToMS(hxk_int64 cycles) { return cycles / 1000000; }
hxk_int64 hxk_TimerMSToTC(hxk_int64 ms) { return ms * 1000000; }
hxk_int64 hxk_TimerUSToTC(hxk_int64 us) { return us * 1000; }

void hxk_GetUptime(hxk_TimeVal* tv) {
  uint64_t ns = NowNs();
  tv->sec = hxk_int64(ns / 1000000000ull);
  tv->usec = hxk_int64(ns % 1000000000ull / 1000);
}

void hxk_GetTimeOfDay(hxk_TimeVal* tv) {
  Host::Impl* host = ClockHost();
  auto wall = host ? host->wallStart + std::chrono::nanoseconds(host->clock.now())
                   : std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
  tv->sec = us / 1000000;
  tv->usec = us % 1000000;
}

}  // extern "C"
