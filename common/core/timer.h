// One-shot and repeating timers handed out by timer factories.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

namespace ozn {

struct TimerOptions {
  // Run at the instants at which the wall clock (ns since the Unix epoch) is
  // a multiple of the interval.
  bool aligned = false;

  static const TimerOptions Default;
};

class Timer {
 public:
  typedef boost::function<void()> Callback;

  Timer(const Callback& callback, const TimerOptions& options);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer();

  // Safe from any thread, also from the timer's own callback, any number of
  // times.
  void Cancel() { CancelImpl(); }

  // Process-wide timer number: 1 for the first call, then 2, 3, ...
  static uint64_t GetID();

 protected:
  virtual void CancelImpl() = 0;

  Callback callback;
  TimerOptions options;
};

// Where timers read the time. Tests inject their own; the waits themselves
// always run on the real steady clock, for the planned distance.
class TimerClock {
 public:
  virtual ~TimerClock();
  virtual std::chrono::steady_clock::time_point SteadyNow() const;
  // Wall clock, nanoseconds since the Unix epoch.
  virtual int64_t WallNowNs() const;

  static const TimerClock& Real();
};

class TimerFactory {
 public:
  TimerFactory();
  TimerFactory(const TimerFactory&) = delete;
  TimerFactory& operator=(const TimerFactory&) = delete;
  virtual ~TimerFactory();

  // Runs `callback` once, `interval` from now. Empty handle on failure. The
  // handle is the timer's only lasting owner: dropping it ends the timer.
  boost::shared_ptr<Timer> Schedule(std::chrono::nanoseconds interval,
                                    const Timer::Callback& callback) {
    return ScheduleImpl(interval, callback);
  }
  template <typename Rep, typename Period>
  boost::shared_ptr<Timer> Schedule(std::chrono::duration<Rep, Period> interval,
                                    const Timer::Callback& callback) {
    return ScheduleImpl(
        std::chrono::duration_cast<std::chrono::nanoseconds>(interval), callback);
  }
  // Runs `callback` every `interval` at a fixed rate; a run never overlaps
  // the previous one, and runs that fall behind are skipped, not bunched.
  boost::shared_ptr<Timer> ScheduleRepeated(std::chrono::nanoseconds interval,
                                            const Timer::Callback& callback,
                                            const TimerOptions& options) {
    return ScheduleRepeatedImpl(interval, callback, options);
  }

 protected:
  virtual boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds interval,
                                                const Timer::Callback& callback) = 0;
  virtual boost::shared_ptr<Timer> ScheduleRepeatedImpl(
      std::chrono::nanoseconds interval, const Timer::Callback& callback,
      const TimerOptions& options) = 0;
};

// Timers that wait on an io_service and run on the threads that run it.
class AsioTimerFactory : public TimerFactory {
 public:
  // `service` and `clock` outlive the factory and every timer it made.
  explicit AsioTimerFactory(boost::asio::io_service& service,
                            const TimerClock& clock = TimerClock::Real());
  ~AsioTimerFactory() override;

 protected:
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds interval,
                                        const Timer::Callback& callback) override;
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const Timer::Callback& callback,
                                                const TimerOptions& options) override;

 private:
  boost::asio::io_service& service_;
  const TimerClock& clock_;
};

// Timers that never fire.
class NoopTimerFactory : public TimerFactory {
 public:
  NoopTimerFactory();
  ~NoopTimerFactory() override;

 protected:
  boost::shared_ptr<Timer> ScheduleImpl(std::chrono::nanoseconds interval,
                                        const Timer::Callback& callback) override;
  boost::shared_ptr<Timer> ScheduleRepeatedImpl(std::chrono::nanoseconds interval,
                                                const Timer::Callback& callback,
                                                const TimerOptions& options) override;
};

namespace impl {

class AsioTimer : public Timer, public boost::enable_shared_from_this<AsioTimer> {
 public:
  enum SchMode { Once = 0, Repeated = 1 };
  enum State { Init = 0, Scheduled = 1, Executing = 2, Cancelled = 3, Error = 4, Done = 5 };

  AsioTimer(std::chrono::nanoseconds interval, SchMode mode, const Callback& callback,
            const TimerOptions& options, boost::asio::io_service& service,
            const TimerClock& clock = TimerClock::Real());
  ~AsioTimer() override;

  // Plans the first run; the timer must already be owned by a shared_ptr.
  bool Schedule();

  uint64_t id() const { return timer_id; }
  State state() const;
  uint64_t cycles() const;

  static const char* to_cstr(State state);

  // The first multiple of `interval_ns` that is not before `wall_ns`.
  static int64_t AlignedInstant(int64_t wall_ns, int64_t interval_ns);
  // How many whole steps must be added to `next` so that it is no longer
  // before `now`; 0 when it is not.
  static uint64_t StepsToCatchUp(std::chrono::steady_clock::time_point next,
                                 std::chrono::steady_clock::time_point now,
                                 std::chrono::nanoseconds step);

 protected:
  void CancelImpl() override;

 private:
  typedef std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>
      TimePoint;

  bool ScheduleImpl();
  bool ScheduleAsio(std::chrono::nanoseconds duration);
  bool CancelAsio();
  void ChangeState(State state);
  void Handler(const boost::system::error_code& status);
  static void TimerHandler(const boost::weak_ptr<AsioTimer>& self, uint64_t timer_id,
                           const boost::system::error_code& status);

  const uint64_t timer_id;
  const SchMode mode;
  const std::chrono::nanoseconds interval;
  State state_;
  TimePoint epoch;
  TimePoint next_expiry;
  uint64_t cycles_;
  boost::asio::steady_timer timer;
  mutable boost::mutex mutex;
  const TimerClock& clock_;
};

class NoopTimer : public Timer {
 public:
  NoopTimer(std::chrono::nanoseconds interval, const Callback& callback,
            const TimerOptions& options);
  ~NoopTimer() override;

  uint64_t number() const { return timer_id; }

  // Last NoopTimer number handed out; the first timer is 1.
  static std::atomic<uint64_t> id;

 protected:
  void CancelImpl() override;

 private:
  const uint64_t timer_id;
  [[maybe_unused]] const std::chrono::nanoseconds interval;
};

}  // namespace impl
}  // namespace ozn
