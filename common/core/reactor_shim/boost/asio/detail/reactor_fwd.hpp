// Shadows asio's reactor selection: every io_service runs on the dynamic
// poll reactor (common/core/reactor_dynamic.h).
#ifndef BOOST_ASIO_DETAIL_REACTOR_FWD_HPP
#define BOOST_ASIO_DETAIL_REACTOR_FWD_HPP

#include <boost/asio/detail/config.hpp>

namespace boost {
namespace asio {
namespace detail {

typedef class dynamic_poll_reactor reactor;

}  // namespace detail
}  // namespace asio
}  // namespace boost

#endif  // BOOST_ASIO_DETAIL_REACTOR_FWD_HPP
