// The fuzz input read front to back: past its end every byte reads as 0 and
// every run as empty, so a target never has to check what is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace CfgAgent {

class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  // Big-endian.
  uint16_t u16() {
    const uint16_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
  }
  // The next `n` bytes, or as many as are left.
  std::string bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // One of `choices`, by the next byte.
  template <class T, size_t N>
  const T& pick(const T (&choices)[N]) {
    return choices[byte() % N];
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace CfgAgent
