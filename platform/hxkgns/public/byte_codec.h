// Little-endian words and length-prefixed texts, as the property store's
// state bytes and its socket's messages are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hxk::gns {

class Writer {
 public:
  void U8(uint8_t v) { out.push_back(v); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Str(std::span<const uint8_t> b) {
    U32(static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  void Str(const std::string& s) { Str({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  std::vector<uint8_t> out;
};

// Every read fails once the bytes run out; the first reason is kept.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t* v) {
    if (b_.size() - at_ < 1) return Fail("cut short");
    *v = b_[at_++];
    return true;
  }
  bool U32(uint32_t* v) {
    if (b_.size() - at_ < 4) return Fail("cut short");
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= uint32_t{b_[at_ + i]} << (8 * i);
    at_ += 4;
    return true;
  }
  bool Bytes(std::vector<uint8_t>* v) {
    uint32_t n = 0;
    if (!U32(&n)) return false;
    if (b_.size() - at_ < n) return Fail("a length past the end");
    v->assign(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += n;
    return true;
  }
  bool Str(std::string* s) {
    std::vector<uint8_t> v;
    if (!Bytes(&v)) return false;
    s->assign(v.begin(), v.end());
    return true;
  }
  // A count of records each at least `min` bytes long must fit what is left.
  bool Count(uint32_t* n, size_t min) {
    if (!U32(n)) return false;
    if (*n > (b_.size() - at_) / min) return Fail("a count past the end");
    return true;
  }
  bool Fail(const char* why) {
    if (error.empty()) error = why;
    return false;
  }
  bool AtEnd() const { return at_ == b_.size(); }
  std::span<const uint8_t> Rest() const { return b_.subspan(at_); }
  std::string error;

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

}  // namespace hxk::gns
