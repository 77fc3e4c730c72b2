// A timer factory whose timers fire only when the test says so; it records
// every interval asked for.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <vector>

#include "common/core/timer.h"

namespace ozn::testing {

// Hands out timers that no clock drives: the test runs them through Fire() or FireAll(). Requests
// for single and repeated timers both end in ScheduleRepeatedImpl().
class ManualTimerFactory : public ::ozn::TimerFactory {
 public:
  class ManualTimer : public Timer {
   public:
    ManualTimer(const Callback& cb, const TimerOptions& options, std::chrono::nanoseconds interval)
        : Timer(cb, options), interval(interval) {}
    void Fire() {
      // Firing does not use a timer up; it can fire again until it is cancelled.
      if (!cancelled && callback) callback();
    }
    bool aligned() const { return options.aligned; }

    std::chrono::nanoseconds interval;
    bool cancelled = false;

   protected:
    void CancelImpl() override { cancelled = true; }
  };

  // Fires every timer still alive; returns how many ran.
  int FireAll() {
    int fired = 0;
    for (auto& weak : timers) {
      // The locked pointer keeps the timer alive while its callback runs, even if the callback
      // drops the owner's reference.
      if (auto t = weak.lock()) {
        // Counted before firing, so a timer that cancels itself in its callback still counts.
        if (!t->cancelled) ++fired;
        t->Fire();
      }
    }
    return fired;
  }
  boost::shared_ptr<ManualTimer> last() const {
    // Null also when the newest timer has already been destroyed.
    return timers.empty() ? nullptr : timers.back().lock();
  }

  // Weak, so that the factory does not prolong a timer's life.
  std::vector<boost::weak_ptr<ManualTimer>> timers;
  std::vector<std::chrono::nanoseconds> intervals;
  bool refuse = false;

 protected:
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds interval,
                                        const Timer::Callback& cb) override {
    return ScheduleRepeatedImpl(interval, cb, TimerOptions::Default);
  }
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const Timer::Callback& cb,
                                                const TimerOptions& options) override {
    // Recorded before the refusal, so refused requests show up in intervals too.
    intervals.push_back(interval);
    if (refuse) return nullptr;
    auto t = boost::make_shared<ManualTimer>(cb, options, interval);
    timers.push_back(t);
    return t;
  }
};

}  // namespace ozn::testing
