// The peer's byte stream of an hxklink channel cut into messages. Every
// message starts with its header:
//    0               1               2               3
//   +---------------+---------------+---------------+---------------+
//   |         type (the owner's)    |   total length, header included |
//   +---------------+---------------+---------------+---------------+
//                                      (big-endian, 4 to 65535)
// A length below 4 means the stream has lost its framing: that header is
// handed over alone, for the owner to refuse, and the peer must go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace hxk::dev {

struct __attribute__((packed)) HxklinkHeader {
  uint8_t type[2];
  uint8_t length[2];
  size_t Length() const { return (static_cast<size_t>(length[0]) << 8) | length[1]; }
};
static_assert(sizeof(HxklinkHeader) == 4);

class HxklinkFramer {
 public:
  using Deliver = std::function<void(const uint8_t* bytes, size_t n)>;

  // Takes bytes of the stream and hands over every message they complete;
  // false when the stream has lost its framing (what is held is dropped).
  bool Take(const uint8_t* bytes, size_t n, const Deliver& deliver);
  // The stream ended: a header cut short is handed over alone; the rest of
  // a message cut short is dropped.
  void End(const Deliver& deliver);
  void Clear() { held_.clear(); }
  size_t held() const { return held_.size(); }

 private:
  std::vector<uint8_t> held_;  // bytes not yet framed
};

}  // namespace hxk::dev
