// An agent's byte stream as the framework takes it in: framed in pieces of
// any size, each message classified and its registration or injected frame
// read, without reading past a message or letting a frame's bytes out of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/hxkpktfil/intake.h"

using namespace hxk::pktfil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte cuts the stream into reads of that many bytes.
  const size_t piece = size_t(data[0]) + 1;
  MsgReader reader(1u << 16);
  for (size_t at = 1; at < size; at += piece) {
    reader.Feed(std::span<const uint8_t>(data + at, std::min(piece, size - at)));
    Msg m;
    MsgReader::Next next;
    while ((next = reader.Take(&m)) == MsgReader::Next::kMessage) {
      const uint8_t* begin = m->bytes;
      const uint8_t* end = m->bytes + ::pktfil::MsgLength(m.get());
      switch (Classify(m.get())) {
        case Inbound::kRegister: {
          Registration r;
          if (ParseRegistration(m.get(), &r) && (r.name.empty() || r.name.size() > 255)) std::abort();
          break;
        }
        case Inbound::kInject: {
          Injected in;
          if (ParseInjected(m.get(), &in) &&
              (in.frame.data() < begin || in.frame.data() + in.frame.size() != end ||
               in.metadata.data() + in.metadata.size() != in.frame.data()))
            std::abort();
          break;
        }
        default:
          MsgId(m.get());
          FilterId(m.get());
          StatusOf(m.get());
      }
    }
    if (next == MsgReader::Next::kBroken) break;
  }
  return 0;
}
