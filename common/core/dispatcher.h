// Executors on which daemons run their callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

namespace ozn {

class Dispatcher {
 public:
  typedef boost::function<void()> Callback;

  Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  virtual ~Dispatcher();

  // Taken by value and moved on: a lambda becomes one Callback, not two.
  void Post(Callback callback) { PostImpl(std::move(callback)); }
  void Dispatch(Callback callback) { DispatchImpl(std::move(callback)); }
  void Run() { RunImpl(); }
  void Stop(bool force) { StopImpl(force); }
  // Whether Dispatch called from this thread would run its callback at once,
  // so a caller may run it itself and spare the callback's wrapping.
  bool RunsInThisThread() const { return RunsInThisThreadImpl(); }

  uint32_t id() const { return id_; }

  // Source of dispatcher ids: 0 for the first dispatcher of the process, then
  // 1, 2, ... in creation order.
  static std::atomic<uint32_t> ID;

 protected:
  virtual void PostImpl(Callback&& callback) = 0;
  virtual void DispatchImpl(Callback&& callback) = 0;
  virtual void RunImpl() = 0;
  virtual void StopImpl(bool force) = 0;
  virtual bool RunsInThisThreadImpl() const { return false; }

  const uint32_t id_;
};

// Runs an io_service on a pool of threads.
class AsioDispatcher : public Dispatcher {
 public:
  AsioDispatcher();
  // Borrows `service`; the caller keeps it alive longer than the dispatcher.
  explicit AsioDispatcher(boost::asio::io_service& service);
  // Borrows `service` when not null, else creates and owns one.
  explicit AsioDispatcher(boost::asio::io_service* service);
  ~AsioDispatcher() override;

  // Blocks until the io_service's run returns on every thread; one thread
  // means the calling thread itself.
  void Run(uint64_t num_threads) { RunImpl(num_threads, true); }
  // Returns once `num_threads` pool threads are started.
  void RunAsync(uint64_t num_threads) { RunImpl(num_threads, false); }
  // Stops, then joins every pool thread. Throws std::runtime_error when
  // called on one of the pool threads (the join would never end).
  void StopAndWait(bool force);

  boost::asio::io_service& service() const { return *service_; }

  using Dispatcher::Run;

 protected:
  void PostImpl(Callback&& callback) override;
  void DispatchImpl(Callback&& callback) override;
  void RunImpl() override;
  void StopImpl(bool force) override;
  bool RunsInThisThreadImpl() const override;
  void RunImpl(uint64_t num_threads, bool blocking);

 private:
  typedef boost::asio::executor_work_guard<boost::asio::io_service::executor_type>
      Work;

  void DoStop(bool force);

  boost::thread_group threads_;
  std::unique_ptr<boost::asio::io_service> owned_service_;
  boost::asio::io_service* service_;
  std::unique_ptr<Work> work_;
};

// Keeps what it is handed and runs all of it, on the caller's thread, at
// every Run.
class ManualDispatcher : public Dispatcher {
 public:
  ManualDispatcher();
  ~ManualDispatcher() override;

  size_t size() const { return callbacks_.size(); }

 protected:
  void PostImpl(Callback&& callback) override;
  void DispatchImpl(Callback&& callback) override;
  void RunImpl() override;
  void StopImpl(bool force) override;

 private:
  std::vector<Callback> callbacks_;
};

// Accepts everything and runs nothing.
class NoopDispatcher : public Dispatcher {
 public:
  NoopDispatcher();
  ~NoopDispatcher() override;

 protected:
  void PostImpl(Callback&& callback) override;
  void DispatchImpl(Callback&& callback) override;
  void RunImpl() override;
  void StopImpl(bool force) override;
};

}  // namespace ozn
