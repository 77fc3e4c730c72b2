// Offload requests on packets, TCP segmentation, checksums, and what the
// "NIC" completes before a frame leaves a port.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "hxk/pkt.h"
#include "hxk/pkt_host.h"
#include "platform/hxknet/pkt_internal.h"

using namespace hxk::net::internal;

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

struct Layers {
  hxk_PktHeaderEntry l3{}, l4{};
  bool inner = false;
};

// The network and transport headers the offloads act on: the inner ones
// with inner offload, else the first.
HXK_ReturnStatus FindLayers(hxk_Pkt* p, Layers* out) {
  uint32_t l3i = 0;
  HXK_ReturnStatus st;
  // A frame not yet encapsulated is its own inner frame.
  if (p->inner_offload && hxk_PktHeaderEncapL3Find(p, &out->l3, &l3i) == HXK_OK) {
    st = HXK_OK;
    out->inner = true;
  } else {
    st = hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_CLASS_L3, 1, &out->l3, &l3i);
  }
  if (st != HXK_OK) return st;
  // The transport header right behind the network header and its options.
  for (uint32_t i = l3i + 1;; ++i) {
    hxk_PktHeaderEntry e{};
    if ((st = hxk_PktHeaderEntryGet(p, i, &e)) != HXK_OK) return st;
    if ((e.type & 0xf000u) == HXK_PKT_HDR_CLASS_L3) continue;
    if ((e.type & 0xf000u) != HXK_PKT_HDR_CLASS_L4) return HXK_NOT_FOUND;
    out->l4 = e;
    return HXK_OK;
  }
}

uint32_t Sum(const uint8_t* d, uint32_t n, uint32_t partial) {
  return hxk_NetCsumDataPartial(d, n, partial);
}

// The one's-complement sum of len frame bytes at off, read where they lie:
// a segment that starts at an odd frame offset adds its sum byte-swapped.
uint32_t SumFrame(const hxk_Pkt* p, uint32_t off, uint32_t len, uint32_t partial) {
  uint64_t sum = partial;
  bool odd = false;
  for (const auto& s : p->segs) {
    if (len == 0) break;
    if (off >= s.len) {
      off -= s.len;
      continue;
    }
    uint32_t n = std::min(len, s.len - off);
    uint16_t part = hxk_NetCsumFold(Sum(s.buf->data + s.off + off, n, 0));
    sum += odd ? static_cast<uint16_t>(part << 8 | part >> 8) : part;
    odd ^= (n & 1) != 0;
    len -= n;
    off = 0;
  }
  while (sum >> 32) sum = (sum & 0xffffffffu) + (sum >> 32);
  return static_cast<uint32_t>(sum);
}

uint16_t Read16(const hxk_Pkt* p, uint32_t at) {
  uint8_t b[2];
  if (at + 2 <= p->segs.front().len) return Be16(hxk_PktFrameMappedPointerGet(const_cast<hxk_Pkt*>(p)) + at);
  CopyOut(p, at, 2, b);
  return Be16(b);
}

// Length of the L3 payload as the network header says, capped by the frame.
uint32_t L3End(const hxk_Pkt* p, const hxk_PktHeaderEntry& l3) {
  uint32_t end = FrameLen(p);
  if (l3.type == HXK_PKT_HDR_IPV4 && l3.offset + 4 <= end) end = std::min(end, l3.offset + Read16(p, l3.offset + 2));
  else if (l3.type == HXK_PKT_HDR_IPV6 && l3.offset + 6 <= end) end = std::min(end, l3.offset + 40 + Read16(p, l3.offset + 4));
  return end;
}

// Writes the checksum of the transport header at l4, over the bytes up to
// the L3 end, into the packet, whose headers up to the field must be
// private and mapped.
HXK_ReturnStatus TransportCsum(hxk_Pkt* p, const hxk_PktHeaderEntry& l3, const hxk_PktHeaderEntry& l4) {
  uint32_t end = L3End(p, l3);
  if (l4.offset + 8 > end) return HXK_NOT_SUPPORTED;
  uint8_t proto;
  uint32_t at;
  if (l4.type == HXK_PKT_HDR_TCP) {
    proto = 6;
    at = l4.offset + 16;
  } else if (l4.type == HXK_PKT_HDR_UDP) {
    proto = 17;
    at = l4.offset + 6;
  } else {
    return HXK_NOT_SUPPORTED;
  }
  if (at + 2 > end) return HXK_NOT_SUPPORTED;
  if (!PrivateMapped(p, at + 2)) return HXK_FAILURE;
  uint8_t* f = hxk_PktFrameMappedPointerGet(p);
  f[at] = f[at + 1] = 0;
  uint32_t len = end - l4.offset;
  // The pseudo-header from the mapped network header (it lies before the
  // field): the addresses, the protocol and the length as 16-bit words.
  const bool v4 = l3.type == HXK_PKT_HDR_IPV4;
  uint32_t pseudo = hxk_NetCsumDataPartial(f + l3.offset + (v4 ? 12 : 8), v4 ? 8 : 32, proto + (len >> 16) + (len & 0xffffu));
  uint16_t c = static_cast<uint16_t>(~hxk_NetCsumFold(SumFrame(p, l4.offset, len, pseudo)));
  if (proto == 17 && c == 0) c = 0xffff;
  Put16(f + at, c);
  return HXK_OK;
}

std::vector<uint8_t> Bytes(const hxk_Pkt* p) {
  std::vector<uint8_t> b(FrameLen(p));
  CopyOut(p, 0, static_cast<uint32_t>(b.size()), b.data());
  return b;
}

// The outer network header and the UDP header behind it.
bool OuterUdp(hxk_Pkt* p, hxk_PktHeaderEntry* l3, hxk_PktHeaderEntry* udp) {
  uint32_t l3i = 0;
  return hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_CLASS_L3, 1, l3, &l3i) == HXK_OK &&
         hxk_PktHeaderFind(p, l3i + 1, HXK_PKT_HDR_UDP, 1, udp, nullptr) == HXK_OK;
}

void FixIPv4Csum(uint8_t* ip) {
  uint32_t hl = (ip[0] & 0xfu) * 4;
  ip[10] = ip[11] = 0;
  Put16(ip + 10, static_cast<uint16_t>(~hxk_NetCsumFold(Sum(ip, hl, 0))));
}

}  // namespace

namespace hxk::net {

namespace {

// Fills in the checksums a private frame still asks for.
void Checksums(hxk_Pkt* p) {
  if (p->must_csum) hxk_PktComputeAndInsertL4Csum(p);
  hxk_PktHeaderEntry l3{}, udp{};
  if (p->must_outer_csum && OuterUdp(p, &l3, &udp)) TransportCsum(p, l3, udp);
  p->must_outer_csum = false;
  p->must_csum = false;
}

}  // namespace

void CompleteOffloads(hxk_PktList* list) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
    if (p->large_tcp) {
      hxk_PktList segs;
      hxk_PktListInit(&segs);
      HXK_ReturnStatus st = hxk_PktTcpSplit(p, UINT32_MAX, &segs);
      // The segments are private copies: they take their checksums here.
      while (hxk_Pkt* s = hxk_PktListPopFirstPkt(&segs)) {
        Checksums(s);
        hxk_PktListIterInsertPktBefore(&it, s);
      }
      (void)st;  // a packet that cannot be segmented does not leave
      hxk_Pkt* gone = nullptr;
      hxk_PktListIterRemovePkt(&it, &gone);
      hxk_PktRelease(gone);
      continue;
    }
    if (p->must_csum || p->must_outer_csum) {
      // A frame whose headers another holder shares gets its own copy.
      hxk_PktHeaderEntry l3{}, udp{};
      Layers l;
      uint32_t need = p->must_csum && FindLayers(p, &l) == HXK_OK ? l.l4.nextOffset : 0;
      const bool outer = p->must_outer_csum && OuterUdp(p, &l3, &udp);
      if (outer) need = std::max(need, udp.nextOffset);
      if (!PrivateMapped(p, need)) {
        hxk_Pkt* copy = Partial(p, need, std::max(hxk_PktGetHeadroomLen(p), HXK_PKT_DEFAULT_HEADROOM));
        hxk_PktListIterReplace(&it, copy);
        p = copy;
      }
      if (p->must_csum) hxk_PktComputeAndInsertL4Csum(p);
      if (outer) TransportCsum(p, l3, udp);
      p->must_outer_csum = false;
      p->must_csum = false;
    }
    hxk_PktListIterMove(&it);
  }
}

}  // namespace hxk::net

extern "C" {

int hxk_PktIsLargeTcpPacket(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->large_tcp; }

HXK_ReturnStatus hxk_PktSetLargeTcpPacket(hxk_Pkt* pkt, uint32_t mss) {
  if (!Alive(pkt) || mss == 0) return HXK_BAD_PARAM;
  pkt->large_tcp = true;
  pkt->mss = mss;
  return HXK_OK;
}

void hxk_PktClearLargeTcpPacket(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->large_tcp = false;
}

uint32_t hxk_PktGetLargeTcpPacketMss(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->large_tcp ? pkt->mss : 0; }

int hxk_PktIsInnerOffload(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->inner_offload; }
void hxk_PktSetInnerOffload(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->inner_offload = true;
}
void hxk_PktClearInnerOffload(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->inner_offload = false;
}
int hxk_PktIsMustOuterCsum(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->must_outer_csum; }
HXK_ReturnStatus hxk_PktSetMustOuterCsum(hxk_Pkt* pkt) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  pkt->must_outer_csum = true;
  return HXK_OK;
}
void hxk_PktClearMustOuterCsum(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->must_outer_csum = false;
}
int hxk_PktGetCsumVfd(const hxk_Pkt* pkt) { return Alive(pkt) && pkt->csum_vfd; }
void hxk_PktSetCsumVfd(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->csum_vfd = true;
}
void hxk_PktClearCsumVfd(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->csum_vfd = false;
}

HXK_ReturnStatus hxk_PktTcpSplit(hxk_Pkt* pkt, uint32_t maxFrameLen, hxk_PktList* out) {
  if (!Alive(pkt) || out == nullptr || !pkt->large_tcp || pkt->mss == 0) return HXK_BAD_PARAM;
  Layers l;
  HXK_ReturnStatus st = FindLayers(pkt, &l);
  if (st != HXK_OK) return st;
  if (l.l4.type != HXK_PKT_HDR_TCP) return HXK_NOT_SUPPORTED;
  std::vector<uint8_t> f = Bytes(pkt);
  uint32_t hdr = l.l4.nextOffset;
  if (hdr >= f.size() || maxFrameLen <= hdr) return HXK_BAD_PARAM;
  uint32_t payload = static_cast<uint32_t>(f.size()) - hdr;
  uint32_t chunk = std::min(pkt->mss, maxFrameLen - hdr);
  // Every network header before the TCP one is fixed up in each segment.
  std::vector<hxk_PktHeaderEntry> fix;
  for (const auto& e : pkt->hdrs.entries) {
    if (e.offset >= l.l4.offset) break;
    if (e.type == HXK_PKT_HDR_IPV4 || e.type == HXK_PKT_HDR_IPV6 || e.type == HXK_PKT_HDR_UDP) fix.push_back(e);
  }
  uint32_t seq = static_cast<uint32_t>(f[l.l4.offset + 4]) << 24 | f[l.l4.offset + 5] << 16 |
                 f[l.l4.offset + 6] << 8 | f[l.l4.offset + 7];
  hxk_PktList segs;
  hxk_PktListInit(&segs);
  uint32_t headroom = std::max(hxk_PktGetHeadroomLen(pkt), HXK_PKT_DEFAULT_HEADROOM);
  for (uint32_t done = 0, n = 0; done < payload; done += chunk, ++n) {
    uint32_t len = std::min(chunk, payload - done);
    uint32_t segLen = hdr + len;
    hxk_Pkt* s = NewPkt();
    Buf* b = NewBuf(headroom + segLen);
    uint8_t* d = b->data + headroom;
    std::memcpy(d, f.data(), hdr);
    std::memcpy(d + hdr, f.data() + hdr + done, len);
    s->segs.push_back({b, headroom, segLen});
    CopyMeta(pkt, s);
    s->large_tcp = false;
    s->mss = 0;
    s->must_csum = true;
    for (const auto& e : fix) {
      uint8_t* h = d + e.offset;
      if (e.type == HXK_PKT_HDR_IPV4) {
        Put16(h + 2, static_cast<uint16_t>(segLen - e.offset));
        Put16(h + 4, static_cast<uint16_t>(Be16(h + 4) + n));
        FixIPv4Csum(h);
      } else if (e.type == HXK_PKT_HDR_IPV6) {
        Put16(h + 4, static_cast<uint16_t>(segLen - e.offset - 40));
      } else {
        Put16(h + 4, static_cast<uint16_t>(segLen - e.offset));
      }
    }
    uint8_t* tcp = d + l.l4.offset;
    uint32_t sq = seq + done;
    tcp[4] = static_cast<uint8_t>(sq >> 24);
    tcp[5] = static_cast<uint8_t>(sq >> 16);
    tcp[6] = static_cast<uint8_t>(sq >> 8);
    tcp[7] = static_cast<uint8_t>(sq);
    if (done + len < payload) tcp[13] &= static_cast<uint8_t>(~0x09);  // FIN, PSH only on the last
    if (done > 0) tcp[13] &= static_cast<uint8_t>(~0x80);               // CWR only on the first
    hxk_PktListAppendPkt(&segs, s);
  }
  hxk_PktListAppend(out, &segs);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktComputeAndInsertL4Csum(hxk_Pkt* pkt) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  Layers l;
  HXK_ReturnStatus st = FindLayers(pkt, &l);
  if (st != HXK_OK) return st;
  if ((st = TransportCsum(pkt, l.l3, l.l4)) != HXK_OK) return st;
  pkt->must_csum = false;
  return HXK_OK;
}

uint32_t hxk_NetCsumDataPartial(const void* data, uint32_t len, uint32_t partial) {
  // Summed as 32-bit words in memory order: the one's-complement sum is the
  // same in either byte order, swapped once at the end (RFC 1071).
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  for (; len >= 8; p += 8, len -= 8) {
    uint32_t w[2];
    std::memcpy(w, p, 8);
    sum += uint64_t(w[0]) + w[1];
  }
  if (len >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    sum += h;
    p += 2;
    len -= 2;
  }
  // The odd last byte is the high byte of a word padded with zero.
  if (len != 0) {
    const uint8_t pad[2] = {p[0], 0};
    uint16_t h;
    std::memcpy(&h, pad, 2);
    sum += h;
  }
  while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
  uint16_t folded = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  uint64_t total = uint64_t(partial) + folded;
  return static_cast<uint32_t>((total & 0xffffffffu) + (total >> 32));
}

uint16_t hxk_NetCsumFold(uint32_t partial) {
  uint32_t s = partial;
  while (s >> 16) s = (s & 0xffffu) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint16_t hxk_NetCsumIPv4Pseudo(uint32_t srcNet, uint32_t dstNet, uint8_t proto, uint32_t len) {
  uint8_t b[12];
  std::memcpy(b, &srcNet, 4);
  std::memcpy(b + 4, &dstNet, 4);
  b[8] = 0;
  b[9] = proto;
  Put16(b + 10, static_cast<uint16_t>(len));
  return hxk_NetCsumFold(hxk_NetCsumDataPartial(b, sizeof b, 0));
}

uint16_t hxk_NetCsumIPv6Pseudo(const uint8_t src[16], const uint8_t dst[16], uint8_t proto, uint32_t len) {
  uint8_t b[40] = {};
  std::memcpy(b, src, 16);
  std::memcpy(b + 16, dst, 16);
  b[32] = static_cast<uint8_t>(len >> 24);
  b[33] = static_cast<uint8_t>(len >> 16);
  b[34] = static_cast<uint8_t>(len >> 8);
  b[35] = static_cast<uint8_t>(len);
  b[39] = proto;
  return hxk_NetCsumFold(hxk_NetCsumDataPartial(b, sizeof b, 0));
}

}  // extern "C"
