// Frames from VMs and uplinks through the switch's whole frame path (input
// chain, dispatch, learning, VLANs, teaming, output chains): no input reads
// or writes out of bounds, leaks a packet or breaks a platform rule.
// Byte 0: the source port (low 3 bits) and whether frames arrive partly
// mapped (bit 3); then frames as u8 length + bytes.
#include <cstddef>
#include <cstdint>

#include "datapath/qev/modules/vswitch/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ozn::vswitch::fuzz::FuzzHost;
  if (size < 1 || size > 8192) return 0;
  FuzzHost& h = FuzzHost::Get();
  const hxk_PortID src = h.ports[data[0] % h.ports.size()];
  const bool split = data[0] & 8;
  hxk_PktList list;
  hxk_PktListInit(&list);
  for (size_t at = 1; at < size && hxk_PktListGetCount(&list) < 64;) {
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    std::span<const uint8_t> frame(data + at, len);
    at += len;
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(frame, split ? 10 : 0, HXK_PKT_DEFAULT_HEADROOM, 7));
  }
  hxk_PortInput(src, &list);
  hxk_PktListReleaseAllPkts(&list);
  h.Drain();
  h.CheckPanics();
  return 0;
}
