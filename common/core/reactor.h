// Which back end the io_services of this process wait in.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_service.hpp>

#include <boost/asio/detail/reactor.hpp>

namespace ozn::core {

enum class ReactorBackend { kEpoll, kPoll };

// From now on, io_services whose reactor is not yet created use poll(2)
// (true) or epoll when the platform's epoll takes every descriptor kind we
// use (false, the default). An io_service keeps the back end it started with.
inline void ForcePollReactor(bool force) {
  reactor_detail::force_poll.store(force);
}
inline bool PollReactorForced() { return reactor_detail::force_poll.load(); }

// The back end of `service`. Creates its reactor when it has none yet (asio
// creates it with the first timer, socket or descriptor), and from then on
// the io_service's loop waits in it.
inline ReactorBackend ActiveReactorBackend(boost::asio::io_service& service) {
  auto& reactor = boost::asio::use_service<boost::asio::detail::reactor>(service);
  reactor.init_task();
  return reactor.backend_name()[0] == 'e' ? ReactorBackend::kEpoll : ReactorBackend::kPoll;
}

inline const char* ReactorBackendName(ReactorBackend backend) {
  return backend == ReactorBackend::kEpoll ? "epoll" : "poll";
}

}  // namespace ozn::core
