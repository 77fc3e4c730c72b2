// The reactor under every io_service of the system. It picks its back end
// once per io_service: the library's epoll reactor when epoll takes every
// descriptor kind we use, else the poll(2) reactor. The library's scheduler
// and services see one reactor type and never learn which back end runs.
//
// The build puts this class in the place of asio's own reactor type: the
// headers under common/core/reactor_shim/ shadow asio's reactor and timer
// scheduler selection headers for every target.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <memory>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/op_queue.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/detail/wait_op.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/system_error.hpp>

#include "common/core/reactor_poll.h"

namespace ozn::core::reactor_detail {
// Set by tests (and by anyone who must avoid epoll) to make io_services
// created from then on run on the poll back end.
inline std::atomic<bool> force_poll{false};
}  // namespace ozn::core::reactor_detail

namespace boost {
namespace asio {
namespace detail {

// A timer request: timer operations are templates over the clock and cannot
// travel through virtual calls, so each request calls back into the back end
// that receives it.
class timer_operation_interface {
 public:
  virtual ~timer_operation_interface() = default;
  // One overload per back end. The virtual call selects the request and its clock type, and the
  // static type of the reactor passed in selects the overload, so both types are known where the
  // real template is called.
  virtual void do_operation(poll_reactor& reactor) = 0;
  virtual void do_operation(epoll_reactor& reactor) = 0;
};

// Carries the arguments of one schedule_timer call. Apart from the operation pointer it holds only
// references, so it must be used before the call that built it returns.
template <typename Time_Traits>
class schedule_timer_operation : public timer_operation_interface {
 public:
  schedule_timer_operation(timer_queue<Time_Traits>& queue,
                           const typename Time_Traits::time_type& time,
                           typename timer_queue<Time_Traits>::per_timer_data& timer, wait_op* op)
      : queue_(queue), time_(time), timer_(timer), op_(op) {}
  void do_operation(poll_reactor& r) override { r.schedule_timer(queue_, time_, timer_, op_); }
  void do_operation(epoll_reactor& r) override { r.schedule_timer(queue_, time_, timer_, op_); }

 private:
  timer_queue<Time_Traits>& queue_;
  // A reference to the caller's time, not a copy; a request kept for later would read a dead
  // object.
  const typename Time_Traits::time_type& time_;
  typename timer_queue<Time_Traits>::per_timer_data& timer_;
  wait_op* op_;
};

// The virtual do_cancel_timer returns nothing, so the number of cancelled waits travels back
// inside the request.
template <typename Time_Traits>
class cancel_timer_operation : public timer_operation_interface {
 public:
  cancel_timer_operation(timer_queue<Time_Traits>& queue,
                         typename timer_queue<Time_Traits>::per_timer_data& timer,
                         std::size_t max_cancelled)
      : queue_(queue), timer_(timer), max_cancelled_(max_cancelled), result_(0) {}
  void do_operation(poll_reactor& r) override {
    result_ = r.cancel_timer(queue_, timer_, max_cancelled_);
  }
  void do_operation(epoll_reactor& r) override {
    result_ = r.cancel_timer(queue_, timer_, max_cancelled_);
  }
  // Meaningful only after do_operation has run; until then it is 0.
  std::size_t result() const { return result_; }

 private:
  timer_queue<Time_Traits>& queue_;
  typename timer_queue<Time_Traits>::per_timer_data& timer_;
  std::size_t max_cancelled_;
  std::size_t result_;
};

// Target comes before source, the order in which the back ends' move_timer takes them. Both are of
// the same type, so the compiler would not notice a swap.
template <typename Time_Traits>
class move_timer_operation : public timer_operation_interface {
 public:
  move_timer_operation(timer_queue<Time_Traits>& queue,
                       typename timer_queue<Time_Traits>::per_timer_data& target,
                       typename timer_queue<Time_Traits>::per_timer_data& source)
      : queue_(queue), target_(target), source_(source) {}
  void do_operation(poll_reactor& r) override { r.move_timer(queue_, target_, source_); }
  void do_operation(epoll_reactor& r) override { r.move_timer(queue_, target_, source_); }

 private:
  timer_queue<Time_Traits>& queue_;
  typename timer_queue<Time_Traits>::per_timer_data& target_;
  typename timer_queue<Time_Traits>::per_timer_data& source_;
};

// A timer queue has to be made known to the back end that waits on its deadlines; this request
// passes it on with its clock type intact.
template <typename Time_Traits>
class add_timer_queue_operation : public timer_operation_interface {
 public:
  explicit add_timer_queue_operation(timer_queue<Time_Traits>& queue) : queue_(queue) {}
  void do_operation(poll_reactor& r) override { r.add_timer_queue(queue_); }
  void do_operation(epoll_reactor& r) override { r.add_timer_queue(queue_); }

 private:
  timer_queue<Time_Traits>& queue_;
};

// Counterpart of add_timer_queue_operation: the same queue has to reach the same back end, which
// holds because a service never changes its back end.
template <typename Time_Traits>
class remove_timer_queue_operation : public timer_operation_interface {
 public:
  explicit remove_timer_queue_operation(timer_queue<Time_Traits>& queue) : queue_(queue) {}
  void do_operation(poll_reactor& r) override { r.remove_timer_queue(queue_); }
  void do_operation(epoll_reactor& r) override { r.remove_timer_queue(queue_); }

 private:
  timer_queue<Time_Traits>& queue_;
};

// The back end as the dynamic reactor sees it.
class reactor_interface {
 public:
  // The pointer type each back end uses for its per-descriptor state differs, so callers store it
  // untyped. Only the back end that filled a handle may interpret it.
  typedef const void* handle_type;

  virtual ~reactor_interface() = default;
  virtual void do_shutdown_service() = 0;
  virtual void do_fork_service(execution_context::fork_event ev) = 0;
  virtual void do_init_task() = 0;
  virtual int do_register_descriptor(int descriptor, handle_type& handle) = 0;
  virtual int do_register_internal_descriptor(int op_type, int descriptor, handle_type& handle,
                                              reactor_op* op) = 0;
  virtual void do_move_descriptor(int descriptor, handle_type& target, handle_type& source) = 0;
  virtual void do_post_immediate_completion(reactor_op* op, bool is_continuation) = 0;
  virtual void do_start_op(int op_type, int descriptor, handle_type& handle, reactor_op* op,
                           bool is_continuation, bool allow_speculative) = 0;
  virtual void do_cancel_ops(int descriptor, handle_type& handle) = 0;
  virtual void do_deregister_descriptor(int descriptor, handle_type& handle, bool closing) = 0;
  virtual void do_deregister_internal_descriptor(int descriptor, handle_type& handle) = 0;
  virtual void do_cleanup_descriptor_data(handle_type& handle) = 0;
  virtual void do_add_timer_queue(timer_operation_interface* op) = 0;
  virtual void do_remove_timer_queue(timer_operation_interface* op) = 0;
  virtual void do_schedule_timer(timer_operation_interface* op) = 0;
  virtual void do_cancel_timer(timer_operation_interface* op) = 0;
  virtual void do_move_timer(timer_operation_interface* op) = 0;
  virtual void do_run(long usec, op_queue<scheduler_operation>& ops) = 0;
  virtual void do_interrupt() = 0;
  // "epoll" or "poll".
  virtual const char* name() const = 0;
};

// Adapts one concrete reactor to the virtual interface. The reactor is a plain member built here,
// not a service registered with the execution context, so the context does not know of it:
// shutdown and fork notices reach it only because they are forwarded.
template <typename Reactor>
class reactor_interface_impl : public reactor_interface {
 public:
  explicit reactor_interface_impl(execution_context& ctx) : reactor_(ctx) {}

  void do_shutdown_service() override { reactor_.shutdown(); }
  void do_fork_service(execution_context::fork_event ev) override { reactor_.notify_fork(ev); }
  void do_init_task() override { reactor_.init_task(); }
  int do_register_descriptor(int descriptor, handle_type& handle) override {
    // The wrapper's destructor runs after the return value has been computed, so the caller's
    // handle is up to date by the time the call returns.
    native_handle h(handle);
    return reactor_.register_descriptor(descriptor, h.value);
  }
  int do_register_internal_descriptor(int op_type, int descriptor, handle_type& handle,
                                      reactor_op* op) override {
    native_handle h(handle);
    return reactor_.register_internal_descriptor(op_type, descriptor, h.value, op);
  }
  void do_move_descriptor(int descriptor, handle_type& target, handle_type& source) override {
    // Each handle gets its own wrapper, since a move changes both: the target takes over the state
    // and the source gives it up.
    native_handle t(target);
    native_handle s(source);
    reactor_.move_descriptor(descriptor, t.value, s.value);
  }
  void do_post_immediate_completion(reactor_op* op, bool is_continuation) override {
    reactor_.post_immediate_completion(op, is_continuation);
  }
  void do_start_op(int op_type, int descriptor, handle_type& handle, reactor_op* op,
                   bool is_continuation, bool allow_speculative) override {
    // Usually leaves the handle as it was, so the wrapper only reads the caller's variable. That
    // is what allows a read and a write to start on one descriptor at the same time.
    native_handle h(handle);
    reactor_.start_op(op_type, descriptor, h.value, op, is_continuation, allow_speculative);
  }
  void do_cancel_ops(int descriptor, handle_type& handle) override {
    native_handle h(handle);
    reactor_.cancel_ops(descriptor, h.value);
  }
  void do_deregister_descriptor(int descriptor, handle_type& handle, bool closing) override {
    native_handle h(handle);
    reactor_.deregister_descriptor(descriptor, h.value, closing);
  }
  void do_deregister_internal_descriptor(int descriptor, handle_type& handle) override {
    native_handle h(handle);
    reactor_.deregister_internal_descriptor(descriptor, h.value);
  }
  void do_cleanup_descriptor_data(handle_type& handle) override {
    // Frees the back end's state for the descriptor and belongs after deregistration, which can
    // leave that state in the handle for this call to release.
    native_handle h(handle);
    reactor_.cleanup_descriptor_data(h.value);
  }
  // This and the other timer calls have the same body because the request knows what to do; here
  // only the type of reactor_ matters, and it picks the overload of do_operation. The request is
  // used up before the call returns.
  void do_add_timer_queue(timer_operation_interface* op) override { op->do_operation(reactor_); }
  void do_remove_timer_queue(timer_operation_interface* op) override {
    op->do_operation(reactor_);
  }
  void do_schedule_timer(timer_operation_interface* op) override { op->do_operation(reactor_); }
  void do_cancel_timer(timer_operation_interface* op) override { op->do_operation(reactor_); }
  void do_move_timer(timer_operation_interface* op) override { op->do_operation(reactor_); }
  void do_run(long usec, op_queue<scheduler_operation>& ops) override { reactor_.run(usec, ops); }
  void do_interrupt() override { reactor_.interrupt(); }
  const char* name() const override;

  Reactor& reactor() { return reactor_; }

 private:
  // The back end's own handle type, written back to the opaque one when the
  // call changed it. Reads and writes of one descriptor start on different
  // threads, and neither changes the handle: writing it back regardless
  // would be a data race.
  struct native_handle {
    // Takes a typed working copy of the handle. static_cast cannot drop const, so const_cast has
    // to come first.
    explicit native_handle(handle_type& h)
        : value(static_cast<typename Reactor::per_descriptor_data>(const_cast<void*>(h))),
          outer(h) {}
    // Runs when the wrapper leaves scope, also if the reactor call throws. A registration that
    // turns null into a new state pointer is stored; a start_op that leaves the pointer alone
    // writes nothing.
    ~native_handle() {
      if (outer != value) outer = value;
    }
    // The reactor's functions take this by reference and may replace it.
    typename Reactor::per_descriptor_data value;
    handle_type& outer;
  };

  Reactor reactor_;
};

// Full specializations in a header are not inline by themselves, hence the keyword. They have to
// be declared before anything instantiates the class for that reactor. ActiveReactorBackend looks
// only at the first letter, so the names must go on differing there.
template <>
inline const char* reactor_interface_impl<epoll_reactor>::name() const {
  return "epoll";
}
template <>
inline const char* reactor_interface_impl<poll_reactor>::name() const {
  return "poll";
}

// An asio service with the member functions asio expects of its reactor, each forwarded to the
// back end in impl_. Plain calls go straight through the virtual interface; the timer templates
// first wrap their arguments in a request object on the stack.
class dynamic_poll_reactor : public execution_context_service_base<dynamic_poll_reactor> {
 public:
  // Passed to the back ends as plain integers, so the values must match theirs. A finished connect
  // shows up as writability, so connect_op shares index 1 with write_op, and max_ops counts three
  // distinct kinds.
  enum op_types { read_op = 0, write_op = 1, connect_op = 1, except_op = 2, max_ops = 3 };

  typedef reactor_interface::handle_type per_descriptor_data;

  // The flag is read once, here, so later changes do not affect this service. With the flag set,
  // or after a system_error from the epoll attempt, impl_ is still null and the last line supplies
  // the poll back end. Other exceptions, such as a failed allocation, leave the constructor.
  explicit dynamic_poll_reactor(execution_context& ctx)
      : execution_context_service_base<dynamic_poll_reactor>(ctx) {
    if (!ozn::core::reactor_detail::force_poll.load()) {
      try {
        impl_.reset(create_epoll_impl(ctx));
      } catch (const boost::system::system_error&) {
        // Only selects the poll back end.
      }
    }
    if (!impl_) impl_.reset(new reactor_interface_impl<poll_reactor>(ctx));
  }

  ~dynamic_poll_reactor() = default;

  void shutdown() override { impl_->do_shutdown_service(); }
  void notify_fork(execution_context::fork_event ev) override { impl_->do_fork_service(ev); }

  // Makes the owning scheduler run this reactor as part of its loop; without it registered
  // descriptors and timers would not be waited for.
  void init_task() { impl_->do_init_task(); }
  int register_descriptor(socket_type descriptor, per_descriptor_data& data) {
    return impl_->do_register_descriptor(descriptor, data);
  }
  int register_internal_descriptor(int op_type, socket_type descriptor, per_descriptor_data& data,
                                   reactor_op* op) {
    return impl_->do_register_internal_descriptor(op_type, descriptor, data, op);
  }
  void move_descriptor(socket_type descriptor, per_descriptor_data& target,
                       per_descriptor_data& source) {
    impl_->do_move_descriptor(descriptor, target, source);
  }
  void post_immediate_completion(reactor_op* op, bool is_continuation) {
    impl_->do_post_immediate_completion(op, is_continuation);
  }
  void start_op(int op_type, socket_type descriptor, per_descriptor_data& data, reactor_op* op,
                bool is_continuation, bool allow_speculative) {
    impl_->do_start_op(op_type, descriptor, data, op, is_continuation, allow_speculative);
  }
  void cancel_ops(socket_type descriptor, per_descriptor_data& data) {
    impl_->do_cancel_ops(descriptor, data);
  }
  void deregister_descriptor(socket_type descriptor, per_descriptor_data& data, bool closing) {
    impl_->do_deregister_descriptor(descriptor, data, closing);
  }
  void deregister_internal_descriptor(socket_type descriptor, per_descriptor_data& data) {
    impl_->do_deregister_internal_descriptor(descriptor, data);
  }
  void cleanup_descriptor_data(per_descriptor_data& data) {
    impl_->do_cleanup_descriptor_data(data);
  }

  template <typename Time_Traits>
  void add_timer_queue(timer_queue<Time_Traits>& queue) {
    // The request can live on the stack because the back end finishes with it before the virtual
    // call returns.
    add_timer_queue_operation<Time_Traits> op(queue);
    impl_->do_add_timer_queue(&op);
  }
  template <typename Time_Traits>
  void remove_timer_queue(timer_queue<Time_Traits>& queue) {
    remove_timer_queue_operation<Time_Traits> op(queue);
    impl_->do_remove_timer_queue(&op);
  }
  template <typename Time_Traits>
  void schedule_timer(timer_queue<Time_Traits>& queue, const typename Time_Traits::time_type& time,
                      typename timer_queue<Time_Traits>::per_timer_data& timer, wait_op* op) {
    schedule_timer_operation<Time_Traits> req(queue, time, timer, op);
    impl_->do_schedule_timer(&req);
  }
  // Without an explicit limit all waits on the timer are cancelled. The parentheses around max
  // keep a macro of that name from expanding.
  template <typename Time_Traits>
  std::size_t cancel_timer(timer_queue<Time_Traits>& queue,
                           typename timer_queue<Time_Traits>::per_timer_data& timer,
                           std::size_t max_cancelled = (std::numeric_limits<std::size_t>::max)()) {
    cancel_timer_operation<Time_Traits> req(queue, timer, max_cancelled);
    impl_->do_cancel_timer(&req);
    // Must follow the virtual call, which is what fills in the count.
    return req.result();
  }
  template <typename Time_Traits>
  void move_timer(timer_queue<Time_Traits>& queue,
                  typename timer_queue<Time_Traits>::per_timer_data& target,
                  typename timer_queue<Time_Traits>::per_timer_data& source) {
    move_timer_operation<Time_Traits> req(queue, target, source);
    impl_->do_move_timer(&req);
  }

  void run(long usec, op_queue<scheduler_operation>& ops) { impl_->do_run(usec, ops); }
  void interrupt() { impl_->do_interrupt(); }

  // "epoll" or "poll".
  const char* backend_name() const { return impl_->name(); }

  // The epoll back end, or an exception when epoll cannot serve every
  // descriptor kind of the system.
  static reactor_interface* create_epoll_impl(execution_context& ctx) {
    // Owned from the start, so a failed probe destroys the epoll back end while the exception is
    // on its way to the constructor.
    std::unique_ptr<reactor_interface_impl<epoll_reactor>> impl(
        new reactor_interface_impl<epoll_reactor>(ctx));
    // One descriptor for each kind to be tried: a TCP socket in slot 0, a Unix socket in 1, the
    // two pipe ends in 2 and 3, and a connected socket pair in 4 and 5.
    int probes[6];
    probes[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    probes[1] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed call leaves no usable descriptors in the array, so both slots are set to -1. The
    // same value stands for a socket that could not be created. Registering -1 with epoll fails,
    // so a probe that is missing for whatever reason also leads to the poll back end.
    if (::pipe2(probes + 2, O_CLOEXEC) != 0) probes[2] = probes[3] = -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probes + 4) != 0)
      probes[4] = probes[5] = -1;
    // Skips the slots that were never opened. Both ways out of the probing below have to call it,
    // or each new service would leak up to six descriptors.
    auto close_probes = [&probes] {
      for (int fd : probes)
        if (fd != -1) ::close(fd);
    };
    try {
      for (int fd : probes) test_fd_with_epoll(*impl, fd);
    } catch (...) {
      // The descriptors are plain integers that nothing else closes. Rethrowing lets the
      // constructor's handler choose poll.
      close_probes();
      throw;
    }
    close_probes();
    // Hands ownership to the caller, which stores the pointer in impl_.
    return impl.release();
  }

  // Registers one descriptor and takes it out again, throwing if epoll does not accept it. The
  // back end is kept for real use when the probes succeed, so nothing of the probe may stay behind
  // in it.
  static void test_fd_with_epoll(reactor_interface& impl, int descriptor) {
    per_descriptor_data handle = nullptr;
    // The library's registration reports a kind that epoll refuses (EPERM)
    // as success and serves it without the reactor; for the probe that is a
    // refusal all the same.
    errno = 0;
    int e = impl.do_register_descriptor(descriptor, handle);
    // A pipe refused this way would come back as e 0 with errno EPERM and is turned into a failure
    // here. Clearing errno before the call matters, since a stale EPERM would reject a good
    // descriptor.
    if (e == 0 && errno == EPERM) e = EPERM;
    if (e != 0) {
      // Registration allocates the descriptor's state before it asks epoll, so a failure can leave
      // state in the handle that must be released.
      impl.do_cleanup_descriptor_data(handle);
      throw boost::system::system_error(
          boost::system::error_code(e, boost::system::system_category()));
    }
    // Passing false says that the descriptor stays open, so the reactor removes it from the epoll
    // set itself instead of leaving that to the close. The cleanup comes second because it frees
    // the state that deregistration still uses.
    impl.do_deregister_descriptor(descriptor, handle, false);
    impl.do_cleanup_descriptor_data(handle);
  }

 private:
  // Set by the constructor and not replaced afterwards, which is why the forwarding functions use
  // it without a null test. Handles stored by callers are tied to this one back end.
  std::unique_ptr<reactor_interface> impl_;
};

}  // namespace detail
}  // namespace asio
}  // namespace boost
