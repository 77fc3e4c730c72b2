// Header index, 802.1Q tags in the frame, capture points and small packet
// calls.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hxk/pkt.h"
#include "hxk/port.h"
#include "hxk/port_services.h"
#include "hxk/pkt_host.h"
#include "platform/hxknet/pkt_internal.h"

using namespace hxk::net::internal;

namespace {

// These ethertypes are in host order, so they compare directly with what Be16 reads from the
// frame.
constexpr uint16_t kEthIPv4 = 0x0800;
constexpr uint16_t kEthIPv6 = 0x86dd;
constexpr uint16_t kEthArp = 0x0806;
constexpr uint16_t kEthVlan = 0x8100;
constexpr uint16_t kEthQinQ = 0x88a8;
constexpr uint16_t kEthTeb = 0x6558;  // transparent Ethernet bridging
constexpr uint16_t kSttPort = 7471;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Swaps the two bytes unconditionally, so it is its own inverse: 0x0800 becomes 0x0008 and back.
// Parse uses it both to store nextProto in an entry and to read it again.
uint16_t Net16(uint16_t host) { return static_cast<uint16_t>(host >> 8 | host << 8); }

// The n bytes at off, where the mapped segment holds them or else copied
// into buf; null past the frame's end.
const uint8_t* At(const hxk_Pkt* p, uint32_t off, uint32_t n, uint8_t* buf) {
  if (!p->segs.empty()) {
    const Seg& s = p->segs.front();
    // Testing off first keeps s.len - off from wrapping, and the sum off + n, which could
    // overflow, is never formed. The frame-length test below is built the same way.
    if (off <= s.len && n <= s.len - off) [[likely]]
      return s.buf->data + s.off + off;
  }
  uint32_t len = FrameLen(p);
  if (off > len || n > len - off) return nullptr;
  CopyOut(p, off, n, buf);
  return buf;
}

// Names what the parser expects at the current offset. The ethertype, IP protocol or UDP port that
// selects the next header travels beside it in proto.
enum class Next { kL2, kEthertype, kIpProto, kUdpPort, kDone };

// Parses on from where the index stops: the link header at the frame start
// or after a tunnel header, then network, transport and tunnel headers.
void Parse(hxk_Pkt* p) {
  HeaderIndex& idx = p->hdrs;
  if (idx.complete) return;
  Next next = Next::kL2;
  uint32_t off = 0;
  uint16_t proto = 0;
  if (!idx.entries.empty()) {
    // The last entry alone is enough to resume: its nextOffset says where to read and its type
    // says how to interpret nextProto. Entries inserted by a caller therefore steer the parse just
    // as parsed ones do.
    const hxk_PktHeaderEntry& last = idx.entries.back();
    off = last.nextOffset;
    proto = Net16(last.nextProto);
    uint32_t cls = last.type & 0xf000u;
    // After a tunnel header the bridging ethertype means a whole inner Ethernet frame follows; any
    // other value names the network header directly.
    if (cls == HXK_PKT_HDR_CLASS_TUNNEL) next = proto == kEthTeb ? Next::kL2 : Next::kEthertype;
    else if (cls == HXK_PKT_HDR_CLASS_L2) next = Next::kEthertype;
    else if (cls == HXK_PKT_HDR_CLASS_L3) next = Next::kIpProto;
    else if (last.type == HXK_PKT_HDR_UDP) next = Next::kUdpPort;
    else if (last.type == HXK_PKT_HDR_GRE) next = proto == kEthTeb ? Next::kL2 : Next::kEthertype;
    else next = Next::kDone;
  }
  // Each added header also advances the cursor. The entry keeps nextProto in network order while
  // proto stays in host order for the tests below.
  auto add = [&](uint16_t type, uint16_t nextProto, uint32_t at, uint32_t nextOff) {
    idx.entries.push_back({type, Net16(nextProto), at, nextOff});
    off = nextOff;
    proto = nextProto;
  };
  // Large enough for the biggest read here, the 40-byte IPv6 header. A later At call may overwrite
  // it, so fields still needed must be taken out of h first.
  uint8_t b[64];
  const uint8_t* h = nullptr;
  // The entry limit has to be tested before each header, because the entries live in a
  // fixed-capacity vector that cannot grow.
  while (next != Next::kDone && idx.entries.size() < HXK_PKT_HEADER_MAX_ENTRIES) {
    switch (next) {
      case Next::kL2: {
        if (!(h = At(p, off, 14, b))) {
          next = Next::kDone;
          break;
        }
        uint16_t et = Be16(h + 12);
        // A tagged header is one 18-byte entry whose next protocol is the ethertype behind the
        // tag. Only one tag is taken: with 0x88a8 followed by 0x8100, the entry's next protocol is
        // 0x8100, which the next step does not know, and the parse ends.
        if ((et == kEthVlan || et == kEthQinQ) && (h = At(p, off, 18, b)) != nullptr) {
          add(HXK_PKT_HDR_ETH_VLAN, Be16(h + 16), off, off + 18);
        } else {
          add(HXK_PKT_HDR_ETH, et, off, off + 14);
        }
        next = Next::kEthertype;
        break;
      }
      case Next::kEthertype:
        if (proto == kEthIPv4) {
          if (!(h = At(p, off, 20, b)) || (h[0] >> 4) != 4 || (h[0] & 0xf) < 5) {
            next = Next::kDone;
            break;
          }
          // The low nibble counts 32-bit words, options included: a first byte of 0x46 gives 6 * 4
          // = 24 bytes.
          uint32_t hl = (h[0] & 0xfu) * 4;
          // The low 13 bits are the fragment offset. A nonzero offset means the payload starts
          // mid-datagram, so the bytes there are no transport header; a first fragment has offset
          // zero and is parsed on.
          bool later_fragment = (Be16(h + 6) & 0x1fff) != 0;
          add(HXK_PKT_HDR_IPV4, h[9], off, off + hl);
          next = later_fragment ? Next::kDone : Next::kIpProto;
        } else if (proto == kEthIPv6) {
          if (!(h = At(p, off, 40, b)) || (h[0] >> 4) != 6) {
            next = Next::kDone;
            break;
          }
          add(HXK_PKT_HDR_IPV6, h[6], off, off + 40);
          next = Next::kIpProto;
        } else if (proto == kEthArp) {
          add(HXK_PKT_HDR_ARP, 0, off, off + 28);
          next = Next::kDone;
        } else {
          next = Next::kDone;
        }
        break;
      case Next::kIpProto: {
        uint8_t ip = static_cast<uint8_t>(proto);
        if (ip == 0 || ip == 43 || ip == 60) {  // IPv6 extension headers
          if (!(h = At(p, off, 8, b))) {
            next = Next::kDone;
            break;
          }
          uint16_t t = ip == 0 ? HXK_PKT_HDR_IPV6_HOPOPT : ip == 43 ? HXK_PKT_HDR_IPV6_ROUTING : HXK_PKT_HDR_IPV6_DSTOPT;
          // The length byte counts 8-byte units beyond the first, so h[1] = 1 gives 16 bytes. The
          // state stays at kIpProto, which lets a chain of extension headers be followed one by
          // one.
          add(t, h[0], off, off + (h[1] + 1u) * 8);
        } else if (ip == 44) {
          if (!(h = At(p, off, 8, b))) {
            next = Next::kDone;
            break;
          }
          // Here the offset sits in the upper 13 bits, hence a different mask from IPv4. As there,
          // only a later fragment ends the parse.
          bool later_fragment = (Be16(h + 2) & 0xfff8) != 0;
          add(HXK_PKT_HDR_IPV6_FRAG, h[0], off, off + 8);
          if (later_fragment) next = Next::kDone;
        } else if (ip == 6) {
          if (!(h = At(p, off, 20, b)) || (h[12] >> 4) < 5) {
            next = Next::kDone;
            break;
          }
          // The upper nibble counts 32-bit words: 0x80 gives 8 * 4 = 32 bytes, that is 12 bytes of
          // options.
          add(HXK_PKT_HDR_TCP, 0, off, off + (h[12] >> 4) * 4u);
          next = Next::kDone;
        } else if (ip == 17) {
          if (!(h = At(p, off, 8, b))) {
            next = Next::kDone;
            break;
          }
          // The destination port is recorded as the next protocol, so that a tunnel can be
          // recognised by it now or when a parse resumes after this entry.
          add(HXK_PKT_HDR_UDP, Be16(h + 2), off, off + 8);
          next = Next::kUdpPort;
        } else if (ip == 1 || ip == 58 || ip == 2) {
          uint16_t t = ip == 1 ? HXK_PKT_HDR_ICMPV4 : ip == 58 ? HXK_PKT_HDR_ICMPV6 : HXK_PKT_HDR_IGMP;
          if (FrameLen(p) < off + 4) {
            next = Next::kDone;
            break;
          }
          add(t, 0, off, off + 8);
          next = Next::kDone;
        } else if (ip == 47) {
          if (!(h = At(p, off, 4, b))) {
            next = Next::kDone;
            break;
          }
          // Checksum, key and sequence number are optional and add 4 bytes each: 0x20 gives 8
          // bytes, 0xb0 gives 16.
          uint32_t len = 4 + ((h[0] & 0x80) ? 4 : 0) + ((h[0] & 0x20) ? 4 : 0) + ((h[0] & 0x10) ? 4 : 0);
          add(HXK_PKT_HDR_GRE, Be16(h + 2), off, off + len);
          // add has just set proto to the GRE protocol field, so these tests look at the payload
          // type. Other payloads end the parse with the GRE entry kept.
          next = (proto == kEthTeb || proto == kEthIPv4 || proto == kEthIPv6)
                     ? (proto == kEthTeb ? Next::kL2 : Next::kEthertype)
                     : Next::kDone;
        } else {
          next = Next::kDone;
        }
        break;
      }
      case Next::kUdpPort:
        // VXLAN on the host's configured port, Geneve on its own.
        if (hxk_VXLANConfiguredPortIsVXLAN(Net16(proto))) {
          if (!(h = At(p, off, 8, b))) {
            next = Next::kDone;
            break;
          }
          add(HXK_PKT_HDR_VXLAN, kEthTeb, off, off + 8);
          next = Next::kL2;
        } else if (proto == 6081 || proto == hxk_GenevePortGet()) {
          if (!(h = At(p, off, 8, b)) || (h[0] >> 6) != 0) {
            next = Next::kDone;
            break;
          }
          uint16_t inner = Be16(h + 2);
          // The low six bits count options in 4-byte words: a value of 2 gives 8 + 8 = 16 bytes.
          add(HXK_PKT_HDR_GENEVE, inner, off, off + 8 + (h[0] & 0x3fu) * 4);
          next = inner == kEthTeb ? Next::kL2 : Next::kDone;
        } else if (proto == kSttPort) {
          add(HXK_PKT_HDR_STT, kEthTeb, off, off + 18);
          next = Next::kL2;
        } else {
          next = Next::kDone;
        }
        break;
      case Next::kDone:
        break;
    }
  }
  // Set on every way out of the loop, including malformed, truncated or unknown headers and a full
  // index. Lookups rely on this to stop asking for another parse.
  idx.complete = true;
}

// A mask whose low 12 bits are zero selects a whole class, otherwise the type must match exactly:
// 0x3000 would accept 0x3001 and 0x3002, while 0x3001 accepts only itself.
bool Matches(uint16_t type, uint32_t mask) {
  if ((mask & 0x0fffu) == 0) return (type & 0xf000u) == mask;
  return type == mask;
}

// Finds the outermost tunnel. GRE is tested by its own type, as Parse also does when it resumes.
int TunnelIndex(const HeaderIndex& idx) {
  for (size_t i = 0; i < idx.entries.size(); ++i)
    if ((idx.entries[i].type & 0xf000u) == HXK_PKT_HDR_CLASS_TUNNEL || idx.entries[i].type == HXK_PKT_HDR_GRE)
      return static_cast<int>(i);
  return -1;
}

// Looks for the first header of class cls behind the outermost tunnel header. A tunnel already
// indexed is used without reading the frame; a frame with no tunnel gives HXK_NOT_FOUND, which
// callers can take as "not encapsulated".
HXK_ReturnStatus EncapFind(hxk_Pkt* pkt, uint32_t cls, hxk_PktHeaderEntry* out, uint32_t* index) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  int t = TunnelIndex(pkt->hdrs);
  if (t < 0 && !pkt->hdrs.complete) {
    Parse(pkt);
    t = TunnelIndex(pkt->hdrs);
  }
  if (t < 0) return HXK_NOT_FOUND;
  return hxk_PktHeaderFind(pkt, static_cast<uint32_t>(t) + 1, cls, 1, out, index);
}

// Both parts must be reset together: an empty index still marked complete would answer
// HXK_NOT_FOUND instead of parsing again from the frame start.
void InvalidateAll(hxk_Pkt* pkt) {
  pkt->hdrs.entries.clear();
  pkt->hdrs.complete = false;
}

/* ---- capture ---- */
struct Capture {
  // Guards max and frames, and every write to on.
  std::mutex mu;
  // Written under mu; asked on every frame without it.
  std::atomic<bool> on{false};
  uint32_t max = 0;
  std::vector<hxk::net::CapturedFrame> frames;
};
Capture& Cap() {
  static Capture c;
  return c;
}

}  // namespace

namespace hxk::net {

// Frames not yet taken from an earlier capture stay and count toward maxFrames.
void StartCapture(uint32_t maxFrames) {
  std::lock_guard<std::mutex> g(Cap().mu);
  Cap().on = true;
  Cap().max = maxFrames;
}

void StopCapture() {
  std::lock_guard<std::mutex> g(Cap().mu);
  Cap().on = false;
}

// Moving the vector out leaves it empty, so a capture still running has room for max frames again.
std::vector<CapturedFrame> TakeCaptured() {
  std::lock_guard<std::mutex> g(Cap().mu);
  return std::move(Cap().frames);
}

bool WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // The fields are written in host order, and pcap readers detect the order from the magic. On a
  // little-endian host 0x00040002 lays down major 2, then minor 4. The last two are the snap
  // length and the Ethernet link type.
  const uint32_t head[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 262144, 1};
  bool ok = std::fwrite(head, sizeof head, 1, f) == 1;
  uint32_t sec = 1;
  for (const auto& fr : frames) {
    // Timestamps are made up, one second apart from 1, which keeps the frames in order and the
    // output repeatable.
    const uint32_t rec[4] = {sec++, 0, static_cast<uint32_t>(fr.size()), static_cast<uint32_t>(fr.size())};
    // fwrite returns 0 for a zero-size item, so an empty frame must skip the data write or it
    // would count as a failure.
    ok = ok && std::fwrite(rec, sizeof rec, 1, f) == 1 && (fr.empty() || std::fwrite(fr.data(), fr.size(), 1, f) == 1);
  }
  // fclose comes first so the file is closed even after a failed write; its result also reports
  // errors in flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

}  // namespace hxk::net

extern "C" {

HXK_ReturnStatus hxk_PktHeaderFind(hxk_Pkt* pkt, uint32_t start, uint32_t typeMask, uint32_t occurrence,
                                   hxk_PktHeaderEntry* out, uint32_t* index) {
  if (!Alive(pkt) || out == nullptr || occurrence == 0) return HXK_BAD_PARAM;
  // The entries parsed so far answer first; the rest of the frame is read
  // only when they do not, as a header just inserted in front needs none.
  const auto& e = pkt->hdrs.entries;
  // At most two passes: Parse marks the index complete. Neither i nor occurrence is reset between
  // them, so matches counted in the first pass are not counted again.
  for (size_t i = start;;) {
    for (; i < e.size(); ++i) {
      if (!Matches(e[i].type, typeMask) || --occurrence != 0) continue;
      *out = e[i];
      if (index) *index = static_cast<uint32_t>(i);
      return HXK_OK;
    }
    if (pkt->hdrs.complete) return HXK_NOT_FOUND;
    Parse(pkt);
  }
}

HXK_ReturnStatus hxk_PktHeaderEntryGet(hxk_Pkt* pkt, uint32_t index, hxk_PktHeaderEntry* out) {
  if (!Alive(pkt) || out == nullptr) return HXK_BAD_PARAM;
  if (index >= pkt->hdrs.entries.size()) Parse(pkt);
  if (index >= pkt->hdrs.entries.size()) return HXK_NOT_FOUND;
  *out = pkt->hdrs.entries[index];
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktHeaderEncapL3Find(hxk_Pkt* pkt, hxk_PktHeaderEntry* out, uint32_t* index) {
  return EncapFind(pkt, HXK_PKT_HDR_CLASS_L3, out, index);
}

HXK_ReturnStatus hxk_PktHeaderEncapL4Find(hxk_Pkt* pkt, hxk_PktHeaderEntry* out, uint32_t* index) {
  return EncapFind(pkt, HXK_PKT_HDR_CLASS_L4, out, index);
}

HXK_ReturnStatus hxk_PktHeaderEntryInsert(hxk_Pkt* pkt, const hxk_PktHeaderEntry* entries, uint32_t n, uint32_t at) {
  if (!Alive(pkt) || entries == nullptr || n == 0) return HXK_BAD_PARAM;
  // The entries describe the frame as it was before the headers were put
  // in front: the new bytes must not be parsed as the frame's own. What is
  // not parsed yet is read later, behind the inserted entries.
  auto& e = pkt->hdrs.entries;
  if (at > e.size()) return HXK_BAD_PARAM;
  if (e.size() + n > HXK_PKT_HEADER_MAX_ENTRIES) return HXK_LIMIT_EXCEEDED;
  // The shift is how far the frame behind the insertion point moves. Inserting 50 bytes of headers
  // at index 0 gives start 0 and shift 50, so entries at 0, 14 and 34 move to 50, 64 and 84.
  uint32_t start = at < e.size() ? e[at].offset : entries[n - 1].nextOffset;
  uint32_t shift = entries[n - 1].nextOffset - start;
  // The entries behind move up and along in one pass.
  const size_t m = e.size();
  // This only grows the index by n. When inserting at the end the values are already in place;
  // otherwise the two loops below overwrite all of them.
  for (uint32_t i = 0; i < n; ++i) e.push_back(entries[i]);
  if (at == m) return HXK_OK;
  // Runs from the back so that no entry is overwritten before it has been moved.
  for (size_t i = m; i-- > at;) {
    e[i + n] = e[i];
    e[i + n].offset += shift;
    e[i + n].nextOffset += shift;
  }
  for (uint32_t i = 0; i < n; ++i) e[at + i] = entries[i];
  return HXK_OK;
}

// Adjusts the index only: drops the first n entries and rebases the rest by len. With n = 4 and
// len = 50, an inner Ethernet entry at 50 ends up at 0.
HXK_ReturnStatus hxk_PktHeaderPullForDecap(hxk_Pkt* pkt, uint32_t n, uint32_t len) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  auto& e = pkt->hdrs.entries;
  if (n > e.size()) Parse(pkt);
  if (n > e.size()) return HXK_BAD_PARAM;
  e.erase(e.begin(), e.begin() + n);
  for (auto& h : e) {
    // An entry starting inside the removed bytes shows that n and len disagree. Earlier entries
    // may already be rebased, so the whole index is dropped.
    if (h.offset < len) {
      InvalidateAll(pkt);
      return HXK_BAD_PARAM;
    }
    h.offset -= len;
    h.nextOffset -= len;
  }
  return HXK_OK;
}

// Keeps the first from entries, and the next parse resumes behind the last of them; zero makes it
// start over at the frame start.
void hxk_PktHeaderInvalidateIndex(hxk_Pkt* pkt, uint32_t from) {
  if (!Alive(pkt)) return;
  auto& e = pkt->hdrs.entries;
  if (from < e.size()) e.resize(from);
  pkt->hdrs.complete = false;
}

// 14 bytes cover an untagged Ethernet header and 18 a tagged one. Zero means the frame is too
// short or the packet is not alive.
uint32_t hxk_PktVlanTargetMappedLen(const hxk_Pkt* pkt, int forInsert) {
  if (!Alive(pkt)) return 0;
  uint32_t need = forInsert ? 14 : 18;
  return FrameLen(pkt) >= need ? need : 0;
}

HXK_ReturnStatus hxk_PktVlanTagInsert(hxk_Pkt* pkt, uint16_t vlanID, uint8_t priority) {
  if (!Alive(pkt) || vlanID > 4095 || priority > 7) return HXK_BAD_PARAM;
  // A shared frame cannot take the tag in place; a partial copy can.
  if (!PrivateMapped(pkt, 12)) return HXK_READ_ONLY;
  HXK_ReturnStatus st = hxk_PktPullHeadroom(pkt, 4);
  if (st != HXK_OK) return st;
  // The pointer must be fetched after the headroom pull, which moves the frame start 4 bytes
  // forward into the headroom.
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  // Slides both MAC addresses to the new start, opening a gap at bytes 12 to 15 for the tag; the
  // old ethertype already lies at 16.
  std::memmove(f, f + 4, 12);
  // Priority takes the top three bits and the ID the low twelve: priority 5 with ID 100 gives
  // 0xa064. Bit 12 stays zero.
  uint16_t tci = static_cast<uint16_t>(priority << 13 | vlanID);
  f[12] = 0x81;
  f[13] = 0x00;
  f[14] = static_cast<uint8_t>(tci >> 8);
  f[15] = static_cast<uint8_t>(tci);
  InvalidateAll(pkt);
  return HXK_OK;
}

HXK_ReturnStatus hxk_PktVlanTagRemove(hxk_Pkt* pkt) {
  if (!Alive(pkt)) return HXK_BAD_PARAM;
  uint8_t b[18];
  if (FrameLen(pkt) < 18) return HXK_NOT_FOUND;
  // Copied out because the header may straddle segments; the tag can thus be checked before asking
  // for private mapped bytes.
  CopyOut(pkt, 0, 18, b);
  if (Be16(b + 12) != kEthVlan) return HXK_NOT_FOUND;
  if (!PrivateMapped(pkt, 16)) return HXK_READ_ONLY;
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  // The addresses move over the tag, and the push then gives up the 4 stale bytes in front. The
  // ranges overlap, so memcpy would not do.
  std::memmove(f + 4, f, 12);
  HXK_ReturnStatus st = hxk_PktPushHeadroom(pkt, 4);
  // The bytes have moved by now, so the index is cleared whatever the push returned.
  InvalidateAll(pkt);
  return st;
}

void hxk_PktPriorityClear(hxk_Pkt* pkt) {
  if (Alive(pkt)) pkt->priority = 0;
}

HXK_ReturnStatus hxk_PktListAggregate(hxk_PktList* list) { return list ? HXK_OK : HXK_BAD_PARAM; }

HXK_ReturnStatus hxk_PktAttrAddressGet(hxk_Pkt* pkt, hxk_PktAttrHandle handle, void** addr) {
  return hxk_PktAttrGetAddr(pkt, handle, addr);
}

HXK_ReturnStatus hxk_PktAttrGetVersion(hxk_PktAttrHandle handle, uint32_t* version) {
  return hxk_PktAttrVersionGet(handle, version);
}

int hxk_PktCapIsEnabled(void) {
  // Relaxed is enough, since this is only a hint: hxk_PktCapPkt checks again under the lock, and a
  // stale answer costs one skipped frame or one wasted copy.
  return Cap().on.load(std::memory_order_relaxed);
}

void hxk_PktCapPkt(const hxk_Pkt* pkt, uint32_t point, const char* name, uint64_t value) {
  if (!Alive(pkt)) return;
  // The frame is copied before the lock is taken, so that threads capturing at once do not wait
  // for each other's copies.
  std::vector<uint8_t> bytes(FrameLen(pkt));
  CopyOut(pkt, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
  std::lock_guard<std::mutex> g(Cap().mu);
  // Frames beyond the limit are dropped, so a full capture keeps the earliest ones.
  if (!Cap().on || Cap().frames.size() >= Cap().max) return;
  Cap().frames.push_back({point, name ? name : "", value, std::move(bytes)});
}

void hxk_PktCapPktlist(const hxk_PktList* list, uint32_t point, const char* name, uint64_t value) {
  if (list == nullptr) return;
  // The lock is taken per packet, so frames captured by other threads may land between those of
  // one list.
  for (const hxk_Pkt* p = list->head; p != nullptr; p = p->next) hxk_PktCapPkt(p, point, name, value);
}

}  // extern "C"
