// The "ozn.net" error category of the network layer.
#pragma once

#include <boost/system/error_code.hpp>

namespace ozn::net::error {

enum net_errors {
  success = 0,
  unknown = 1,
  timed_out = 2,
  shut_down = 3,
};

// One instance per process, made on first use.
const boost::system::error_category& get_category();

// Bound to get_category() during static initialisation.
extern const boost::system::error_category& category;

inline boost::system::error_code make_error_code(net_errors e) {
  return boost::system::error_code(static_cast<int>(e), get_category());
}

}  // namespace ozn::net::error

namespace boost::system {
template <>
struct is_error_code_enum<ozn::net::error::net_errors> {
  static const bool value = true;
};
}  // namespace boost::system
