/*
 * Runs callbacks once or repeatedly on a boost asio service, and offers a second kind of timer
 * that never runs its callback. A factory constructs a timer and then arms it; when the wait ends,
 * asio calls a static handler that first secures a strong reference and then lets the timer run
 * its callback and either re-arm or finish. The state, callback, plan and cycle count are shared
 * between service threads and callers that cancel, so the timer's mutex guards them. The internal
 * helpers that arm, cancel or change state expect that mutex to be held already, while the user
 * callback runs with it released.
 */
#include "common/core/timer.h"

#include <cstdlib>
#include <exception>
#include <limits>

#include <boost/system/system_error.hpp>

#include "common/core/library_log_level.h"
#include "common/core/not_reached.h"

// Every record of a timer starts with its id and its state at that moment.
#define TIMER_LOG(level, fmt, ...) \
  OZN_CORE_LOG(level).put("Timer[%lu#%s]: " fmt, timer_id, to_cstr(state_), ##__VA_ARGS__)
// Reads state_, so callers outside the constructor must hold the mutex.
#define TIMER_ERROR(error_tag, fmt, ...)                                                   \
  OZN_CORE_LOG(OZN_ERROR).tag(error_tag).put("Timer[%lu#%s]: " fmt, timer_id, to_cstr(state_), \
                                   ##__VA_ARGS__)

namespace ozn {

namespace {

// Truncates toward zero, so 999999 ns shows as 0 ms; the result is used for log text only.
int64_t to_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Comparing with the portable condition also matches asio's own aborted code, which belongs to the
// system category.
bool is_cancellation(const boost::system::error_code& status) {
  return status == boost::system::errc::operation_canceled;
}

}  // namespace

const TimerOptions TimerOptions::Default{};

// ---- Timer ----

Timer::Timer(const Callback& callback, const TimerOptions& options)
    : callback(callback), options(options) {}

Timer::~Timer() = default;

// Ids start at 1 and are unique across threads thanks to the atomic increment.
uint64_t Timer::GetID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// ---- TimerClock ----

TimerClock::~TimerClock() = default;

std::chrono::steady_clock::time_point TimerClock::SteadyNow() const {
  return std::chrono::steady_clock::now();
}

// The system clock can be set forward or back, so it serves only to find the aligned start;
// expiries are planned on the steady clock.
int64_t TimerClock::WallNowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const TimerClock& TimerClock::Real() {
  // Never destroyed: threads of process-wide objects (event sources of the
  // alarm manager, say) still run timers while static objects go away.
  static const TimerClock* const clock = new TimerClock;
  return *clock;
}

// ---- factories ----

TimerFactory::TimerFactory() = default;
TimerFactory::~TimerFactory() = default;

AsioTimerFactory::AsioTimerFactory(boost::asio::io_service& service, const TimerClock& clock)
    : service_(service), clock_(clock) {
  OZN_CORE_LOG(OZN_TRACE).put("AsioTimerFactory: created");
}

AsioTimerFactory::~AsioTimerFactory() {
  OZN_CORE_LOG(OZN_TRACE).put("AsioTimerFactory: is being destroyed");
}

boost::shared_ptr<Timer> AsioTimerFactory::ScheduleImpl(std::chrono::nanoseconds interval,
                                                        const Timer::Callback& callback) {
  // Arming is a separate step after construction because it calls shared_from_this, which needs an
  // owning shared_ptr to exist. If it fails, the timer is destroyed on return and the caller gets
  // an empty handle.
  boost::shared_ptr<impl::AsioTimer> timer(new impl::AsioTimer(
      interval, impl::AsioTimer::Once, callback, TimerOptions::Default, service_, clock_));
  if (!timer->Schedule()) return {};
  return timer;
}

boost::shared_ptr<Timer> AsioTimerFactory::ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                                const Timer::Callback& callback,
                                                                const TimerOptions& options) {
  boost::shared_ptr<impl::AsioTimer> timer(new impl::AsioTimer(
      interval, impl::AsioTimer::Repeated, callback, options, service_, clock_));
  if (!timer->Schedule()) return {};
  return timer;
}

NoopTimerFactory::NoopTimerFactory() { OZN_CORE_LOG(OZN_TRACE).put("NoopTimerFactory: created"); }

NoopTimerFactory::~NoopTimerFactory() {
  OZN_CORE_LOG(OZN_TRACE).put("NoopTimerFactory: is being destroyed");
}

boost::shared_ptr<Timer> NoopTimerFactory::ScheduleImpl(std::chrono::nanoseconds interval,
                                                        const Timer::Callback& callback) {
  // The interval is not checked, so even a negative one yields a non-empty handle.
  return boost::shared_ptr<Timer>(new impl::NoopTimer(interval, callback, TimerOptions::Default));
}

boost::shared_ptr<Timer> NoopTimerFactory::ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                                const Timer::Callback& callback,
                                                                const TimerOptions& options) {
  return boost::shared_ptr<Timer>(new impl::NoopTimer(interval, callback, options));
}

namespace impl {

// ---- AsioTimer ----

AsioTimer::AsioTimer(std::chrono::nanoseconds interval, SchMode mode, const Callback& callback,
                     const TimerOptions& options, boost::asio::io_service& service,
                     const TimerClock& clock)
    : Timer(callback, options),
      timer_id(Timer::GetID()),
      mode(mode),
      interval(interval),
      state_(Init),
      epoch(),
      next_expiry(),
      cycles_(0),
      timer(service),
      clock_(clock) {
  TIMER_LOG(OZN_TRACE, "created");
}

AsioTimer::~AsioTimer() {
  try {
    boost::mutex::scoped_lock lock(mutex);
    TIMER_LOG(OZN_TRACE, "is being destroyed");
    // The pending wait holds only a weak reference, so its handler can still arrive after this and
    // then finds no timer. No callback can be running here, since the handler holds a strong
    // reference for that time.
    CancelAsio();
  } catch (...) {
    ::ozn::LogExceptionAndAbort("~AsioTimer", "errorCode:CMNLIB9999", core::kLogComponent, core::library_log_level);
  }
}

const char* AsioTimer::to_cstr(State state) {
  switch (state) {
    case Init: return "Init";
    case Scheduled: return "Scheduled";
    case Executing: return "Executing";
    case Cancelled: return "Cancelled";
    case Error: return "Error";
    case Done: return "Done";
  }
  return "<INVALID>";
}

AsioTimer::State AsioTimer::state() const {
  boost::mutex::scoped_lock lock(mutex);
  return state_;
}

uint64_t AsioTimer::cycles() const {
  boost::mutex::scoped_lock lock(mutex);
  return cycles_;
}

// Rounds a positive wall time up to a multiple of the interval. Taking 1 off first keeps an exact
// multiple where it is: with interval 60, 60 gives 60 * (59 / 60 + 1) = 60, while 61 gives 60 *
// (60 / 60 + 1) = 120. The interval must not be zero.
int64_t AsioTimer::AlignedInstant(int64_t wall_ns, int64_t interval_ns) {
  if (interval_ns == 1) return wall_ns;
  return interval_ns * ((wall_ns - 1) / interval_ns + 1);
}

namespace {
// Far-off expiries (nanoseconds::max() as "practically never") stop at the
// end of the clock instead of wrapping around.
using SteadyNs = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
// A sum can overflow only when both operands have the same sign, so the sign of d tells which end
// of the range was passed.
SteadyNs SaturatingAdd(SteadyNs t, std::chrono::nanoseconds d) {
  int64_t sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    sum = d.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return SteadyNs(std::chrono::nanoseconds(sum));
}
}  // namespace

uint64_t AsioTimer::StepsToCatchUp(std::chrono::steady_clock::time_point next,
                                   std::chrono::steady_clock::time_point now,
                                   std::chrono::nanoseconds step) {
  if (!(next < now)) return 0;
  // The smallest k with next + k * step >= now, computed at once: a loop
  // would spin once per missed step after a stall.
  const uint64_t behind = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - next).count());
  // Rounds the division up without risking overflow in behind + step. With step 10, being 10
  // behind gives 9 / 10 + 1 = 1 and 11 behind gives 10 / 10 + 1 = 2. The step must be positive;
  // ScheduleImpl replaces an interval of 0 by 1 ns for this reason too.
  return (behind - 1) / static_cast<uint64_t>(step.count()) + 1;
}

// Fixes the start of the plan and arms the first wait. A rejected interval returns false with the
// state still Init and nothing armed.
bool AsioTimer::Schedule() {
  boost::mutex::scoped_lock lock(mutex);
  epoch = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.SteadyNow());
  const int64_t iv = interval.count();
  if (iv < 0) {
    TIMER_ERROR("errorCode:CMNLIB700", "schedule failed - interval %li < 0", iv);
    return false;
  }
  if (options.aligned) {
    // Zero is valid for a plain timer, but here AlignedInstant would divide by it.
    if (iv == 0) {
      TIMER_ERROR("errorCode:CMNLIB700", "schedule failed -interval %li <= 0", iv);
      return false;
    }
    // At 12:00:17 with a 60 s interval the aligned instant is 12:01:00, so the epoch moves by 43 -
    // 60 = -17 s and the first run comes 43 s from now. The wall clock is read only this once;
    // later runs keep their steady spacing even if the wall clock is changed.
    const int64_t wall = clock_.WallNowNs();
    const int64_t aligned = AlignedInstant(wall, iv);
    // The first run, one interval after the epoch, falls on the aligned
    // instant.
    epoch += std::chrono::nanoseconds(aligned - wall - iv);
    TIMER_LOG(OZN_DEBUG, "%li %li %li", wall - iv, aligned - iv, wall);
  }
  TIMER_LOG(OZN_DEBUG, "epoch %li ms%s", to_ms(epoch.time_since_epoch()),
            options.aligned ? " (aligned)" : "");
  // Set to the epoch, not to the first due time, because ScheduleImpl adds one step before it
  // arms.
  next_expiry = epoch;
  return ScheduleImpl();
}

// Plans and arms the next run, both for the first wait and after each completed run of a repeated
// timer. Init and Executing are the only states in which no wait is pending and the timer is not
// over.
bool AsioTimer::ScheduleImpl() {
  if (state_ != Init && state_ != Executing) {
    TIMER_ERROR("errorCode:CMNLIB700", "can't schedule in current state");
    ChangeState(Error);
    return false;
  }
  ++cycles_;
  TIMER_LOG(OZN_DEBUG, "scheduling cycle %lu", cycles_);

  // A zero step would never move the plan forward and would be a zero divisor in StepsToCatchUp.
  const std::chrono::nanoseconds step =
      interval.count() == 0 ? std::chrono::nanoseconds(1) : interval;
  const TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.SteadyNow());
  // Counts from the previous planned instant, not from now, so late handlers and slow callbacks do
  // not make the schedule drift.
  next_expiry = SaturatingAdd(next_expiry, step);
  // Runs that would already lie in the past are skipped, not run late. The
  // product stays below now - next_expiry + step, so it cannot overflow.
  const uint64_t skipped = StepsToCatchUp(next_expiry, now, step);
  // With a 40 ms interval, a run due at 40 ms that ends at 140 ms first gives 80 ms, which is 60
  // ms behind; two skipped steps move it to 160 ms. The cycle count goes from 1 to 2 and then to
  // 4, since skipped cycles count too.
  next_expiry = SaturatingAdd(next_expiry, step * static_cast<int64_t>(skipped));
  cycles_ += skipped;
  if (skipped != 0) {
    if (interval <= std::chrono::milliseconds(10)) {
      TIMER_LOG(OZN_TRACE, "skipped %lu cycles", skipped);
    } else {
      TIMER_LOG(OZN_DEBUG, "skipped %lu cycles", skipped);
    }
  }

  // Uses the same reading of the clock as the skipping above, so the duration is not negative.
  if (ScheduleAsio(next_expiry - now)) {
    ChangeState(Scheduled);
    return true;
  }
  ChangeState(Error);
  return false;
}

bool AsioTimer::ScheduleAsio(std::chrono::nanoseconds duration) {
  TIMER_LOG(OZN_DEBUG, "scheduling timer for %li ms", to_ms(duration));
  try {
    timer.expires_after(duration);
    // A weak reference lets the timer die when its last handle is dropped; a strong one would keep
    // it alive for as long as a wait is pending. The id is copied so that the handler can still
    // name a destroyed timer in the log.
    boost::weak_ptr<AsioTimer> self(shared_from_this());
    const uint64_t id = timer_id;
    // The mutex is held here, which is fine because async_wait never calls its handler from inside
    // the call itself.
    timer.async_wait([self, id](const boost::system::error_code& status) {
      TimerHandler(self, id, status);
    });
  } catch (const boost::system::system_error& e) {
    TIMER_ERROR("errorCode:CMNLIB700", "failed to schedule for %li ms : %i - %s", to_ms(duration),
                e.code().value(), e.code().message().c_str());
    return false;
  }
  TIMER_LOG(OZN_DEBUG, "scheduled successfully");
  return true;
}

bool AsioTimer::CancelAsio() {
  TIMER_LOG(OZN_DEBUG, "cancelling timer");
  try {
    // A wait that has already expired and whose handler is queued is out of reach: that handler
    // still arrives, with a success status.
    timer.cancel();
  } catch (const boost::system::system_error& e) {
    TIMER_ERROR("errorCode:CMNLIB701", "failed to cancel: %i - %s", e.code().value(),
                e.code().message().c_str());
    return false;
  }
  TIMER_LOG(OZN_DEBUG, "cancelled successfully");
  return true;
}

void AsioTimer::ChangeState(State new_state) {
  if (new_state == state_) {
    TIMER_LOG(OZN_DEBUG, "already in state %s", to_cstr(new_state));
    return;
  }
  // Logged before the assignment, so the record's prefix shows the old state and its text the new
  // one.
  TIMER_LOG(OZN_DEBUG, "changing state to %s", to_cstr(new_state));
  state_ = new_state;
  // These states are final, so the callback and whatever it captured are released now rather than
  // when the last handle goes.
  if (new_state == Cancelled || new_state == Error || new_state == Done) callback.clear();
}

void AsioTimer::CancelImpl() {
  boost::mutex::scoped_lock lock(mutex);
  TIMER_LOG(OZN_DEBUG, "attempting to cancel");
  // During a run this member is already empty, because Handler has moved the callback into a local
  // variable, so the running function is not destroyed beneath itself.
  callback.clear();
  switch (state_) {
    case Scheduled:
      // The aborted wait still delivers its handler later; Handler expects that and ignores it in
      // state Cancelled.
      ChangeState(CancelAsio() ? Cancelled : Error);
      break;
    case Executing:
      // The running callback completes and is not run again.
      ChangeState(Cancelled);
      break;
    case Cancelled:
      OZN_CORE_LOG(OZN_WARNING)
          .put("Timer[%lu#%s]: can't cancel - already cancelled", timer_id, to_cstr(state_));
      break;
    case Error:
    case Done:
      TIMER_LOG(OZN_DEBUG, "cancel is noop in current state");
      break;
    case Init:
    default:
      // Factories hand out scheduled timers only.
      OZN_NOT_REACHED();
  }
}

void AsioTimer::TimerHandler(const boost::weak_ptr<AsioTimer>& weak, uint64_t timer_id,
                             const boost::system::error_code& status) {
  // The strong reference keeps the timer alive through its callback, even
  // when the callback drops the last handle.
  if (boost::shared_ptr<AsioTimer> self = weak.lock()) {
    self->Handler(status);
    return;
  }
  // Destroying a timer cancels its wait, so this status is the normal case. Any other one means
  // that the wait had ended by itself before the timer was gone, and the callback is not run.
  if (is_cancellation(status)) {
    OZN_CORE_LOG(OZN_DEBUG).put("Timer[%lu#%s]: timer handler is skipped (status: %i - %s)", timer_id,
                            "DESTROYED", status.value(), status.message().c_str());
  } else {
    OZN_CORE_LOG(OZN_ERROR)
        .tag("errorCode:CMNLIB702")
        .put("Timer[%lu#%s]: timer handler is not handled (status: %i - %s)", timer_id,
             "DESTROYED", status.value(), status.message().c_str());
  }
}

void AsioTimer::Handler(const boost::system::error_code& status) {
  // Destroyed after the mutex is released.
  Callback running;
  boost::unique_lock<boost::mutex> lock(mutex);
  TIMER_LOG(OZN_DEBUG, "timer handler (status: %i - %s)", status.value(),
            status.message().c_str());
  switch (state_) {
    case Scheduled:
      if (!status) {
        // Set before the mutex is released, so a Cancel that arrives during the callback knows
        // that there is no wait to abort.
        ChangeState(Executing);
        running.swap(callback);
        // The callback may cancel its own timer, which locks this same non-recursive mutex and
        // would deadlock if it were still held.
        lock.unlock();
        const auto started = clock_.SteadyNow();
        running();
        const auto ended = clock_.SteadyNow();
        lock.lock();
        TIMER_LOG(OZN_DEBUG, "user callback took %li ms", to_ms(ended - started));
        // The state is read afresh because Cancel may have changed it while the mutex was free.
        if (state_ == Executing) {
          if (mode == Repeated) {
            // The callback must be back in place before the next wait is armed. Arming only after
            // the run has ended is what keeps a callback from overlapping itself, however many
            // threads serve the queue. A failure to arm is recorded as state Error, so the result
            // is not needed here.
            callback.swap(running);
            ScheduleImpl();
          } else {
            TIMER_LOG(OZN_DEBUG, "done");
            ChangeState(Done);
          }
        } else if (state_ == Cancelled) {
          TIMER_LOG(OZN_DEBUG, "cancelled during user callback");
        } else {
          TIMER_ERROR("errorCode:CMNLIB702", "Unexpected state change during user callback");
          ChangeState(Error);
        }
      } else {
        TIMER_ERROR("errorCode:CMNLIB702", "unexpected timer handler (status: %i - %s)",
                    status.value(), status.message().c_str());
        ChangeState(Error);
      }
      break;
    case Cancelled:
      if (is_cancellation(status)) {
        TIMER_LOG(OZN_DEBUG, "ignoring timer handler (status: %i - %s)", status.value(),
                  status.message().c_str());
      } else {
        // Reached when the wait expired just before Cancel took the mutex: the status is success,
        // the callback is not run, and the final state becomes Error instead of Cancelled.
        TIMER_ERROR("errorCode:CMNLIB702", "unexpected timer handler (status: %i - %s)",
                    status.value(), status.message().c_str());
        ChangeState(Error);
      }
      break;
    case Error:
    case Done:
      TIMER_LOG(OZN_DEBUG, "ignoring timer handler (status: %i - %s)", status.value(),
                status.message().c_str());
      break;
    default:
      TIMER_ERROR("errorCode:CMNLIB702",
                  "can't handle timer handler in current state (status: %i - %s)", status.value(),
                  status.message().c_str());
      ChangeState(Error);
      break;
  }
  // Captured objects may run code of their own when destroyed, so the mutex is released first. On
  // paths that never took the callback, running is empty and clearing it does nothing.
  lock.unlock();
  running.clear();
}

// ---- NoopTimer ----

std::atomic<uint64_t> NoopTimer::id{0};

// Numbers come from a counter separate from the asio timers' ids and start at 1, because the
// increment happens before the read.
NoopTimer::NoopTimer(std::chrono::nanoseconds interval, const Callback& callback,
                     const TimerOptions& options)
    : Timer(callback, options), timer_id(++id), interval(interval) {
  OZN_CORE_LOG(OZN_DEBUG).put("NoopTimer[%lu]: created", timer_id);
}

NoopTimer::~NoopTimer() { OZN_CORE_LOG(OZN_DEBUG).put("NoopTimer[%lu]: is being destroyed", timer_id); }

// Nothing was ever armed, so there is no state to change and repeated calls only add log records.
void NoopTimer::CancelImpl() {
  OZN_CORE_LOG(OZN_DEBUG).put("NoopTimer[%lu]: cancellation requested", timer_id);
}

}  // namespace impl
}  // namespace ozn
