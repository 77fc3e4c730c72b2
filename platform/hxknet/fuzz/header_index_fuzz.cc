// Frames from the wire through the header index, tag removal and the
// offloads a port completes: no input may read or write out of bounds.
// Byte 0 chooses the offloads, byte 1 where the mapped part ends; bit 5 of
// byte 0 first takes the frame's first 50 bytes for Geneve headers put in
// front, as an encapsulation does, so that the rest is parsed behind them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hxk/pkt.h"
#include "hxk/pkt_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  uint8_t mode = data[0];
  uint32_t mapped = data[1];
  std::span<const uint8_t> frame(data + 2, size - 2);
  const bool encap = (mode & 32) != 0 && frame.size() >= 50;
  hxk_Pkt* p = hxk::net::PacketFromBytes(encap ? frame.subspan(50) : frame, mapped, HXK_PKT_DEFAULT_HEADROOM, 16);
  if (encap && hxk_PktPullHeadroom(p, 50) == HXK_OK && hxk_PktFrameMappedLenGet(p) >= 50) {
    std::memcpy(hxk_PktFrameMappedPointerGet(p), frame.data(), 50);
    const hxk_PktHeaderEntry outer[4] = {{HXK_PKT_HDR_ETH, 0x0008, 0, 14},
                                         {HXK_PKT_HDR_IPV4, 0x1100, 14, 34},
                                         {HXK_PKT_HDR_UDP, 0xc117, 34, 42},
                                         {HXK_PKT_HDR_GENEVE, 0x5865, 42, 50}};
    hxk_PktHeaderEntryInsert(p, outer, 4, 0);
  }
  hxk_PktHeaderEntry e{};
  for (uint32_t i = 0; hxk_PktHeaderEntryGet(p, i, &e) == HXK_OK; ++i) {
  }
  uint32_t index = 0;
  hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_CLASS_L4, 1, &e, &index);
  hxk_PktHeaderEncapL3Find(p, &e, &index);
  hxk_PktHeaderEncapL4Find(p, &e, &index);
  if (mode & 1) hxk_PktVlanTagRemove(p);
  if (mode & 2) hxk_PktSetLargeTcpPacket(p, 64u + (mode >> 4) * 100u);
  if (mode & 4) hxk_PktSetInnerOffload(p);
  if (mode & 8) hxk_PktSetMustCsum(p);
  if (mode & 16) hxk_PktSetMustOuterCsum(p);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, p);
  hxk::net::CompleteOffloads(&list);
  hxk_PktListReleaseAllPkts(&list);
  return 0;
}
