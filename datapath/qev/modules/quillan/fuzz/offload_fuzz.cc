// Encapsulated frames towards an uplink with any header lengths, flags and
// segment sizes: the assists read and write only inside the buffers, and
// whatever they answer every buffer returns to the pool.
#include <cstdint>
#include <cstring>

#include "quillan_offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool pool = hxk_QuillanMbufPoolCreate(16, 16, 0, 0) == HXK_OK;
  if (!pool || size < 16) return 0;
  // Bytes 0-7 txOffload, 8 flags, 9 assist (bit 0) and the NIC's Geneve
  // limits (bits 1-7), 10-11 first buffer length; the rest is the frame,
  // over up to three buffers.
  uint64_t tx;
  std::memcpy(&tx, data, 8);
  uint8_t fl = data[8], how = data[9];
  uint32_t head = static_cast<uint32_t>(data[10] | (data[11] << 8));
  const uint8_t* frame = data + 12;
  uint32_t len = static_cast<uint32_t>(size - 12);
  if (len > 3 * HXK_QUILLAN_MBUF_DATA) len = 3 * HXK_QUILLAN_MBUF_DATA;
  if (head == 0 || head > len) head = len;
  if (head > HXK_QUILLAN_MBUF_DATA) head = HXK_QUILLAN_MBUF_DATA;
  uint32_t before = hxk_QuillanMbufInUse();
  hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, head);
  if (m == nullptr) return 0;
  std::memcpy(hxk_QuillanMbufData(m), frame, head);
  m->pktLen = len;
  m->txOffload = tx;
  m->packetType = 0x5211u;
  m->olFlags = (static_cast<uint64_t>(fl & 1u) << 55) | (static_cast<uint64_t>((fl >> 1) & 1u) << 57) |
               (static_cast<uint64_t>((fl >> 2) & 1u) << 60) | (static_cast<uint64_t>((fl >> 3) & 1u) << 62) |
               (static_cast<uint64_t>((fl >> 4) & 1u) << 63) | (static_cast<uint64_t>((fl >> 5) & 1u) << 6);
  hxk_QuillanMbuf* tail = m;
  for (uint32_t off = head; off < len;) {
    uint32_t n = len - off > HXK_QUILLAN_MBUF_DATA ? HXK_QUILLAN_MBUF_DATA : len - off;
    hxk_QuillanMbuf* s = hxk_QuillanMbufAlloc(0, n);
    if (s == nullptr) break;
    std::memcpy(hxk_QuillanMbufData(s), frame + off, n);
    tail->next = s;
    tail = s;
    ++m->nbSegs;
    off += n;
  }
  ozn::quillan::QuillanUplinkCapData caps{};
  caps.geneve = {static_cast<uint32_t>(how >> 3) * 8u, (how & 2u) ? HXK_QUILLAN_GENEVE_OPTLEN_LIMIT : 0u,
                 static_cast<uint32_t>((how >> 2) & 1u) * 8u};
  QuillanPort port{};
  port.writer = &caps;
  hxk_QuillanMbuf* res[2] = {nullptr, nullptr};
  uint32_t count = 2;
  HXK_ReturnStatus st = (how & 1u) ? ozn::quillan::Quillan_OffloadOBOAssist(&port, m, res, &count)
                                   : ozn::quillan::Quillan_OffloadGeneveAssist(&port, m, res, &count);
  if (st != HXK_OK || count == 0)
    hxk_QuillanMbufFree(m, 0);
  else
    hxk_QuillanMbufFreeBulk(res, count);
  if (hxk_QuillanMbufInUse() != before) __builtin_trap();
  return 0;
}
