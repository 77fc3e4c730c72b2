// A pointer (raw or smart) that is never null; checked once, at construction.
#pragma once

#include <stdexcept>
#include <utility>

namespace ozn {

template <typename T>
class not_null {
 public:
  not_null(T pointer) : pointer_(std::move(pointer)) {  // NOLINT: implicit by design
    if (pointer_ == nullptr) throw std::invalid_argument("not_null: null pointer");
  }
  const T& get() const { return pointer_; }
  operator const T&() const { return pointer_; }  // NOLINT
  decltype(auto) operator->() const { return pointer_; }
  decltype(auto) operator*() const { return *pointer_; }

 private:
  T pointer_;
};

}  // namespace ozn
