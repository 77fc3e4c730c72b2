// Level-triggered reactor on poll(2): the fallback back end of the dynamic
// poll reactor, for platforms whose epoll refuses a descriptor kind we use.
// Header-only like the rest of asio, so every program gets it without
// linking anything.
#pragma once

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <vector>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/detail/eventfd_select_interrupter.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/reactor_op_queue.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/detail/timer_queue_set.hpp>
#include <boost/asio/detail/wait_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>

namespace boost {
namespace asio {
namespace detail {

class poll_reactor : public execution_context_service_base<poll_reactor> {
 public:
  enum op_types { read_op = 0, write_op = 1, connect_op = 1, except_op = 2, max_ops = 3 };

  // Descriptors need no state of their own here.
  typedef const void* per_descriptor_data;

  // The longest single wait, so that clock changes are noticed.
  static constexpr long max_wait_msec = 300000;

  explicit poll_reactor(execution_context& ctx)
      : execution_context_service_base<poll_reactor>(ctx),
        scheduler_(use_service<scheduler>(ctx)),
        mutex_(),
        interrupter_(),
        shutdown_(false) {}

  ~poll_reactor() { shutdown(); }

  poll_reactor(const poll_reactor&) = delete;
  poll_reactor& operator=(const poll_reactor&) = delete;

  void shutdown() {
    mutex::scoped_lock lock(mutex_);
    shutdown_ = true;
    lock.unlock();

    op_queue<operation> ops;
    for (int i = 0; i < max_ops; ++i) op_queue_[i].get_all_operations(ops);
    timer_queues_.get_all_timers(ops);
    scheduler_.abandon_operations(ops);
  }

  void notify_fork(execution_context::fork_event ev) {
    if (ev == execution_context::fork_child) interrupter_.recreate();
  }

  void init_task() { scheduler_.init_task(); }

  int register_descriptor(socket_type, per_descriptor_data&) { return 0; }

  int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data&,
                                   reactor_op* op) {
    mutex::scoped_lock lock(mutex_);
    op_queue_[op_type].enqueue_operation(descriptor, op);
    interrupter_.interrupt();
    return 0;
  }

  void move_descriptor(socket_type, per_descriptor_data&, per_descriptor_data&) {}

  void post_immediate_completion(reactor_op* op, bool is_continuation) {
    scheduler_.post_immediate_completion(op, is_continuation);
  }

  // Nothing is tried before poll reports readiness.
  void start_op(int op_type, socket_type descriptor, per_descriptor_data&, reactor_op* op,
                bool is_continuation, bool /*allow_speculative*/) {
    mutex::scoped_lock lock(mutex_);
    if (shutdown_) {
      post_immediate_completion(op, is_continuation);
      return;
    }
    bool first = op_queue_[op_type].enqueue_operation(descriptor, op);
    scheduler_.work_started();
    // A poll in progress must be redone to see the new descriptor.
    if (first) interrupter_.interrupt();
  }

  void cancel_ops(socket_type descriptor, per_descriptor_data&) {
    mutex::scoped_lock lock(mutex_);
    cancel_ops_unlocked(descriptor, boost::asio::error::operation_aborted);
  }

  void deregister_descriptor(socket_type descriptor, per_descriptor_data&, bool /*closing*/) {
    mutex::scoped_lock lock(mutex_);
    cancel_ops_unlocked(descriptor, boost::asio::error::operation_aborted);
  }

  // The operations are destroyed without their handlers being called.
  void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data&) {
    mutex::scoped_lock lock(mutex_);
    op_queue<operation> ops;
    for (int i = 0; i < max_ops; ++i) op_queue_[i].cancel_operations(descriptor, ops);
  }

  void cleanup_descriptor_data(per_descriptor_data&) {}

  template <typename Time_Traits>
  void add_timer_queue(timer_queue<Time_Traits>& queue) {
    mutex::scoped_lock lock(mutex_);
    timer_queues_.insert(&queue);
  }

  template <typename Time_Traits>
  void remove_timer_queue(timer_queue<Time_Traits>& queue) {
    mutex::scoped_lock lock(mutex_);
    timer_queues_.erase(&queue);
  }

  template <typename Time_Traits>
  void schedule_timer(timer_queue<Time_Traits>& queue, const typename Time_Traits::time_type& time,
                      typename timer_queue<Time_Traits>::per_timer_data& timer, wait_op* op) {
    mutex::scoped_lock lock(mutex_);
    if (shutdown_) {
      scheduler_.post_immediate_completion(op, false);
      return;
    }
    bool earliest = queue.enqueue_timer(time, timer, op);
    scheduler_.work_started();
    if (earliest) interrupter_.interrupt();
  }

  template <typename Time_Traits>
  std::size_t cancel_timer(timer_queue<Time_Traits>& queue,
                           typename timer_queue<Time_Traits>::per_timer_data& timer,
                           std::size_t max_cancelled = (std::numeric_limits<std::size_t>::max)()) {
    mutex::scoped_lock lock(mutex_);
    op_queue<operation> ops;
    std::size_t n = queue.cancel_timer(timer, ops, max_cancelled);
    lock.unlock();
    scheduler_.post_deferred_completions(ops);
    return n;
  }

  template <typename Time_Traits>
  void move_timer(timer_queue<Time_Traits>& queue,
                  typename timer_queue<Time_Traits>::per_timer_data& target,
                  typename timer_queue<Time_Traits>::per_timer_data& source) {
    mutex::scoped_lock lock(mutex_);
    op_queue<operation> ops;
    queue.cancel_timer(target, ops);
    queue.move_timer(target, source);
    lock.unlock();
    scheduler_.post_deferred_completions(ops);
  }

  // One cycle of the scheduler's task. `usec` 0 polls without waiting, a
  // negative value waits for the next event, timer or interrupt, a positive
  // one waits at most that long.
  void run(long usec, op_queue<operation>& ops) {
    mutex::scoped_lock lock(mutex_);

    if (usec == 0 && op_queue_[read_op].empty() && op_queue_[write_op].empty() &&
        op_queue_[except_op].empty() && timer_queues_.all_empty())
      return;

    std::vector<pollfd> fds;
    {
      std::unordered_map<int, std::size_t> index;
      add_pollfd(interrupter_.read_descriptor(), read_op, fds, index);
      for (int kind : {static_cast<int>(read_op), static_cast<int>(write_op),
                       static_cast<int>(except_op)})
        for (auto& entry : op_queue_[kind]) add_pollfd(entry.first, kind, fds, index);
    }

    int timeout = 0;
    if (usec != 0) {
      long limit = max_wait_msec;
      if (usec > 0 && (usec - 1) / 1000 + 1 < limit) limit = (usec - 1) / 1000 + 1;
      timeout = static_cast<int>(timer_queues_.wait_duration_msec(limit));
    }

    lock.unlock();
    int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    lock.lock();

    for (std::size_t i = 0; i < fds.size() && ready > 0; ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      --ready;
      if (i == 0) {
        if (!interrupter_.reset()) interrupter_.recreate();
        continue;
      }
      const int fd = fds[i].fd;
      // Out-of-band data goes before normal data; errors and hang-ups wake
      // every queue so that the operations see the failure.
      if (revents & (POLLPRI | POLLERR | POLLHUP)) op_queue_[except_op].perform_operations(fd, ops);
      if (revents & (POLLIN | POLLERR | POLLHUP)) op_queue_[read_op].perform_operations(fd, ops);
      if (revents & (POLLOUT | POLLERR | POLLHUP)) op_queue_[write_op].perform_operations(fd, ops);
    }
    timer_queues_.get_ready_timers(ops);
  }

  void interrupt() { interrupter_.interrupt(); }

  // The descriptor that wakes a blocked poll; for tests.
  int interrupter_descriptor() const { return interrupter_.read_descriptor(); }

  // Lists `descriptor` once, with the events of every kind asked for it.
  static bool add_pollfd(int descriptor, int kind, std::vector<pollfd>& fds,
                         std::unordered_map<int, std::size_t>& index) {
    auto found = index.find(descriptor);
    if (found == index.end()) {
      fds.push_back(pollfd{descriptor, 0, 0});
      found = index.emplace(descriptor, fds.size() - 1).first;
    }
    static const short events[max_ops] = {POLLIN, POLLOUT, POLLPRI};
    fds[found->second].events |= events[kind];
    return true;
  }

 private:
  void cancel_ops_unlocked(socket_type descriptor, const boost::system::error_code& ec) {
    bool need_interrupt = false;
    op_queue<operation> ops;
    for (int i = 0; i < max_ops; ++i)
      need_interrupt = op_queue_[i].cancel_operations(descriptor, ops, ec) || need_interrupt;
    scheduler_.post_deferred_completions(ops);
    if (need_interrupt) interrupter_.interrupt();
  }

  scheduler& scheduler_;
  mutex mutex_;
  eventfd_select_interrupter interrupter_;
  reactor_op_queue<socket_type> op_queue_[max_ops];
  timer_queue_set timer_queues_;
  bool shutdown_;
};

}  // namespace detail
}  // namespace asio
}  // namespace boost
