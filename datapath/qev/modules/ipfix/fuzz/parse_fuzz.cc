// Frames into the flow parser, mapped up to a point the input chooses and
// copied after it, twice so that the fragment and STT caches are read too.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipfix_parse.h"

namespace {
struct Input {
  const uint8_t* data;
  size_t size;
};
bool Copy(const void* ctx, uint32_t offset, uint32_t len, uint8_t* out) {
  const auto* in = static_cast<const Input*>(ctx);
  if (offset + size_t{len} > in->size) return false;
  std::memcpy(out, in->data + offset, len);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t mapped = data[0];
  bool enhanced = data[1] & 1;
  Input in{data + 2, size - 2};
  ozn::ipfix::FrameView view;
  view.mapped = in.data;
  view.mappedLen = mapped < in.size ? mapped : static_cast<uint32_t>(in.size);
  view.frameLen = static_cast<uint32_t>(in.size);
  view.copy = Copy;
  view.ctx = &in;
  static ozn::ipfix::ParseCaches caches;
  for (int i = 0; i < 2; ++i) {
    ozn::ipfix::Parsed p;
    ozn::ipfix::ParseFrame(view, true, enhanced, &caches, &p);
  }
  return 0;
}
