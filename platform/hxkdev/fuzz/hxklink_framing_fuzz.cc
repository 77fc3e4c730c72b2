// A peer's stream of an hxklink channel, arriving in reads of any size, as
// the host frames it: every message handed over is whole, as long as its
// header says, and the messages are the stream itself in order; a broken
// header is handed over alone and ends it; what is held is always less
// than one message.
// Byte 0 seeds the sizes of the reads; the stream is the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hxkdev/hxklink_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hxk::dev::HxklinkFramer;
  using hxk::dev::HxklinkHeader;
  if (size < 1 || size > (1u << 20)) return 0;
  unsigned seed = data[0];
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;
  std::vector<uint8_t> seen;
  bool broken = false;
  HxklinkFramer framer;
  const HxklinkFramer::Deliver deliver = [&](const uint8_t* bytes, size_t n) {
    if (broken) abort();  // nothing after a broken header
    if (n >= sizeof(HxklinkHeader)) {
      HxklinkHeader h;
      std::memcpy(&h, bytes, sizeof h);
      if (h.Length() < sizeof h) {
        if (n != sizeof h) abort();
        broken = true;
      } else if (h.Length() != n) {
        abort();
      }
    }
    seen.insert(seen.end(), bytes, bytes + n);
  };
  size_t at = 0;
  while (at < length && !broken) {
    seed = seed * 1103515245u + 12345u;
    size_t read = 1 + (seed >> 8) % 70000;
    if (read > length - at) read = length - at;
    const bool kept = framer.Take(stream + at, read, deliver);
    if (kept == broken) abort();
    if (framer.held() >= 65535) abort();
    at += read;
  }
  if (!broken) framer.End(deliver);
  // What was handed over is the stream's beginning, byte for byte.
  if (seen.size() > length || (!seen.empty() && std::memcmp(seen.data(), stream, seen.size()) != 0)) abort();
  return 0;
}
