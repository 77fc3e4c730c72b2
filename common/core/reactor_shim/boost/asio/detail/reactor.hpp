// Shadows asio's reactor header. The reactors' inline code needs the complete
// scheduler, and the scheduler's code needs the complete reactor: the
// scheduler comes first, and its own inclusion of this header defines the
// reactor before the scheduler's function bodies.
#ifndef BOOST_ASIO_DETAIL_REACTOR_HPP
#include <boost/asio/detail/scheduler.hpp>
#ifndef BOOST_ASIO_DETAIL_REACTOR_HPP
#define BOOST_ASIO_DETAIL_REACTOR_HPP

#include <boost/asio/detail/reactor_fwd.hpp>

#include "../../../../reactor_dynamic.h"

#endif  // BOOST_ASIO_DETAIL_REACTOR_HPP
#endif  // BOOST_ASIO_DETAIL_REACTOR_HPP
