/*
 * Supplies the "ozn.net" category that turns the layer's numeric codes into text, with a general
 * message for values outside the enum.
 */
#include "rpc/net/net_error.h"

#include <string>

namespace ozn::net::error {
namespace {

class NetCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ozn.net"; }
  std::string message(int code) const override {
    switch (code) {
      case success:
        return "Success";
      case unknown:
        return "Unknown";
      case timed_out:
        return "Timed out";
      case shut_down:
        return "Shut down";
      default:
        return "ozn.net error";
    }
  }
};

}  // namespace

const boost::system::error_category& get_category() {
  // Boost tells categories apart by identity, so codes compare equal only while they share this
  // one object.
  static const NetCategory instance;
  return instance;
}

const boost::system::error_category& category = get_category();

}  // namespace ozn::net::error
