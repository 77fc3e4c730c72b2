// Frames from the wire through the header index, tag removal and the
// offloads a port completes: no input may read or write out of bounds.
// Byte 0 chooses the offloads, byte 1 where the mapped part ends.
#include <cstddef>
#include <cstdint>

#include "hxk/pkt.h"
#include "hxk/pkt_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  uint8_t mode = data[0];
  uint32_t mapped = data[1];
  std::span<const uint8_t> frame(data + 2, size - 2);
  hxk_Pkt* p = hxk::net::PacketFromBytes(frame, mapped, HXK_PKT_DEFAULT_HEADROOM, 16);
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
