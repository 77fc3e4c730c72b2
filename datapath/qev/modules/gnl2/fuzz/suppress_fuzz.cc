// Frames a VM or a remote endpoint sends, through the checks that decide
// whether a request is answered or a binding learnt: nothing may be read
// past the bytes given, and whatever is accepted must be what was checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gnl2_suppress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t* portMac = data;
  // An exact-size copy so that reading past the frame is caught.
  std::vector<uint8_t> frame(data + 6, data + std::min<size_t>(size, 6 + gnl2sup::kFrameBytes));
  const uint8_t* f = frame.data();
  const uint32_t len = static_cast<uint32_t>(frame.size());
  gnl2sup::Request r;
  if (gnl2sup::AnswerableArpRequest(f, len, portMac, &r)) {
    if (len < gnl2sup::kArpLen || std::memcmp(r.reqMac, portMac, 6) != 0 || gnl2sup::InvalidIPv4(r.target) ||
        gnl2sup::InvalidIPv4(r.reqIP) || std::memcmp(r.target, r.reqIP, 4) == 0)
      std::abort();
  }
  if (gnl2sup::AnswerableSolicitation(f, len, portMac, &r)) {
    if (len < gnl2sup::kNdLen || r.target[0] == 0xFF || (f[0] & 1) == 0) std::abort();
  }
  gnl2sup::Binding b;
  if (gnl2sup::LearnableArp(f, len, &b) == gnl2sup::Learn::kArp) {
    if ((b.mac[0] & 1) != 0 || gnl2sup::InvalidIPv4(b.ip)) std::abort();
  }
  if (gnl2sup::LearnableNd(f, len, &b) == gnl2sup::Learn::kNd) {
    if (len < gnl2sup::kNdLen || f[62] == 0xFF) std::abort();
  }
  return 0;
}
