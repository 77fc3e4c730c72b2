// Frames from the underlay into tunnel recognition, the outer-header check
// and frame classification, mapped up to a point the input chooses: nothing
// may be read past the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gnl2_recognize.h"
#include "hxk/pkt_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  uint32_t mapped = data[0];
  bool mrouting = data[1] & 1;
  std::span<const uint8_t> frame(data + 2, size - 2);
  hxk_Pkt* p = hxk::net::PacketFromBytes(frame, mapped, HXK_PKT_DEFAULT_HEADROOM, 16);
  uint32_t vni = 0, src = 0, dst = 0, type = 0;
  bool segment = false;
  if (GNL2_PktIsGNL2Encaped(p, &vni, &src, &dst, &type, &segment) && frame.size() >= 42) {
    // The check reads the outer headers from a copy of their 42 bytes.
    std::vector<uint8_t> head(frame.begin(), frame.begin() + 42);
    GNL2_OuterUDPValid(head.data(), static_cast<uint32_t>(frame.size()));
  }
  uint8_t opcode = 0, addr[16];
  for (uint16_t offset : {uint16_t(0), uint16_t(50)}) GNL2PktTypeOf(p, offset, mrouting, &opcode, addr);
  hxk_PktRelease(p);
  return 0;
}
