// Non-owning view of a pointer and a length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ozn {

template <typename T>
class array_view {
 public:
  using value_type = T;
  using size_type = std::size_t;

  constexpr array_view() noexcept = default;
  // Nothing is copied, so the storage must outlive the view and stay where it is; growing a vector
  // underneath can leave the view dangling.
  constexpr array_view(T* data, size_type size) noexcept : data_(data), size_(size) {}

  constexpr T* data() const noexcept { return data_; }
  constexpr size_type size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T* begin() const noexcept { return data_; }
  constexpr T* end() const noexcept { return data_ + size_; }
  // The index is not checked and must be below size(). A const view still hands out a writable T&;
  // read-only access needs a const element type.
  constexpr T& operator[](size_type i) const noexcept { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_type size_ = 0;
};

using byte_array_view = array_view<uint8_t>;
using cbyte_array_view = array_view<const uint8_t>;

}  // namespace ozn
