// The value or the error of an operation that creates something.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/strings.h"

namespace ozn {

// Holds one of three alternatives, told apart by index: 0 is the value, 1 an error code, 2 a
// captured exception. The constructors convert implicitly, so a function can return any of the
// three directly. An error code of 0 still lands in slot 1, so has_value() is false for it.
template <typename T>
class result {
 public:
  result(const T& value) : content_(std::in_place_index<0>, value) {}  // NOLINT
  result(T&& value) : content_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  result(const boost::system::error_code& ec) : content_(std::in_place_index<1>, ec) {}  // NOLINT
  result(std::exception_ptr e) : content_(std::in_place_index<2>, std::move(e)) {}  // NOLINT

  bool has_value() const { return content_.index() == 0; }
  std::size_t index() const { return content_.index(); }

  // An exception carries no code, so one fixed generic code stands for it; its text comes from
  // error_message(). The default branch is reached when the variant lost its content to a throwing
  // assignment, and then prints index -1.
  boost::system::error_code error_code() const {
    switch (content_.index()) {
      case 0:
        return boost::system::error_code();
      case 1:
        return std::get<1>(content_);
      case 2:
        return boost::system::error_code(34, boost::system::generic_category());
      default:
        throw std::runtime_error(
            string_format("Invalid content of result: %i", static_cast<int>(content_.index())));
    }
  }

  // The stored exception is rethrown and caught here at once, as that is how its text can be read.
  std::string error_message() const {
    switch (content_.index()) {
      case 0:
        return std::string();
      case 1:
        return code_text(std::get<1>(content_));
      case 2:
        try {
          std::rethrow_exception(std::get<2>(content_));
        } catch (const std::exception& e) {
          return e.what();
        } catch (...) {
          return boost::current_exception_diagnostic_information();
        }
      default:
        throw std::runtime_error(
            string_format("Unexpected content of result: %i", static_cast<int>(content_.index())));
    }
  }

  // Throws unless a value is held, so test has_value() first where an error is expected.
  T& get_impl() {
    switch (content_.index()) {
      case 0:
        return std::get<0>(content_);
      case 1:
        throw std::runtime_error(code_text(std::get<1>(content_)));
      case 2:
        std::rethrow_exception(std::get<2>(content_));
      default:
        throw std::runtime_error(
            string_format("Invalid content of result: %i", static_cast<int>(content_.index())));
    }
  }
  const T& get_impl() const { return const_cast<result*>(this)->get_impl(); }

 private:
  // Joins category, number and text, for example "system: 111-Connection refused" on Linux.
  static std::string code_text(const boost::system::error_code& ec) {
    return string_format("%s: %i-%s", ec.category().name(), ec.value(), ec.message().c_str());
  }

  std::variant<T, boost::system::error_code, std::exception_ptr> content_;
};

}  // namespace ozn
