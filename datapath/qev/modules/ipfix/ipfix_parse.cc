#include "ipfix_parse.h"

#include <cstring>

namespace ozn::ipfix {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86dd;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88a8;
constexpr uint16_t kEtherTEB = 0x6558;  // Geneve's Ethernet payload
constexpr uint16_t kVxlanPort = 4789;
constexpr uint16_t kGenevePort = 6081;
constexpr uint16_t kSttPort = 7471;
constexpr uint16_t kBfdPort = 3784;
constexpr uint32_t kSttHeader = 18;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// XOR of the nibbles of the low `nibbles` nibbles of v.
uint32_t NibbleXor(uint32_t v, int nibbles) {
  uint32_t x = 0;
  for (int i = 0; i < nibbles; ++i) x ^= (v >> (4 * i)) & 0xf;
  return x;
}

void FragStore(ParseCaches* c, uint32_t index, uint32_t id, uint16_t sport, uint16_t dport) {
  c->frag[index] = FragEntry{id, sport, dport};
}

bool FragFind(const ParseCaches* c, uint32_t index, uint32_t id, uint16_t* sport, uint16_t* dport) {
  const FragEntry& e = c->frag[index];
  if (e.id != id || (e.srcPort == 0 && e.dstPort == 0)) return false;
  *sport = e.srcPort;
  *dport = e.dstPort;
  return true;
}

// TCP or UDP header at off: ports, flags, payload.
bool ReadL4(const FrameView& f, uint8_t protocol, uint32_t off, uint32_t l4Len, IpFacts* out) {
  uint8_t scratch[20];
  if (protocol == 17) {
    const uint8_t* u = f.Peek(off, 8, scratch);
    if (u == nullptr) return false;
    out->srcPort = Be16(u);
    out->dstPort = Be16(u + 2);
    out->l4Payload = off + 8;
    out->l4PayloadLen = l4Len > 8 ? l4Len - 8 : 0;
    return true;
  }
  const uint8_t* t = f.Peek(off, 20, scratch);
  if (t == nullptr) return false;
  out->srcPort = Be16(t);
  out->dstPort = Be16(t + 2);
  out->tcpSeq = Be32(t + 4);
  out->tcpAck = Be32(t + 8);
  out->tcpFlags = t[13];
  uint32_t hdr = (uint32_t{t[12]} >> 4) * 4;
  if (hdr < 20) return false;
  out->l4Payload = off + hdr;
  out->l4PayloadLen = l4Len > hdr ? l4Len - hdr : 0;
  return true;
}

ParseError ParseIPv4(const FrameView& f, uint32_t off, bool enhanced, ParseCaches* caches, IpFacts* out) {
  uint8_t scratch[20];
  const uint8_t* h = f.Peek(off, 20, scratch);
  if (h == nullptr || h[0] >> 4 != 4) return ParseError::kV4Header;
  uint32_t ihl = uint32_t{h[0] & 0xfu} * 4;
  if (ihl < 20) return ParseError::kV4Header;
  out->v6 = false;
  out->tos = h[1];
  out->octets = Be16(h + 2);
  out->ttl = h[8];
  out->protocol = h[9];
  out->src4 = Be32(h + 12);
  out->dst4 = Be32(h + 16);
  uint16_t idStored;
  std::memcpy(&idStored, h + 4, 2);
  uint16_t frag = Be16(h + 6);
  bool more = (frag & 0x2000) != 0;
  uint16_t fragOffset = frag & 0x1fff;
  uint32_t l4Len = out->octets > ihl ? static_cast<uint32_t>(out->octets) - ihl : 0;
  uint32_t index = NibbleXor(idStored, 4);
  uint32_t base = enhanced ? 8 : 0;
  if (out->protocol == 1) {
    out->flowType = base + 2;
  } else if (fragOffset != 0) {
    if (!FragFind(caches, index, idStored, &out->srcPort, &out->dstPort)) return ParseError::kV4MissingFrag;
    out->flowType = base;
  } else if (out->protocol == 6 || out->protocol == 17) {
    if (!ReadL4(f, out->protocol, off + ihl, l4Len, out)) return ParseError::kV4Header;
    out->flowType = base;
    if (more) FragStore(caches, index, idStored, out->srcPort, out->dstPort);
  } else {
    return ParseError::kV4Proto;
  }
  return ParseError::kOk;
}

ParseError ParseIPv6(const FrameView& f, uint32_t off, bool enhanced, ParseCaches* caches, IpFacts* out) {
  uint8_t scratch[40];
  const uint8_t* h = f.Peek(off, 40, scratch);
  if (h == nullptr || h[0] >> 4 != 6) return ParseError::kV6Header;
  out->v6 = true;
  out->trafficClass = static_cast<uint8_t>((h[0] & 0xf) << 4 | h[1] >> 4);
  uint32_t payload = Be16(h + 4);
  out->octets = payload + 40;
  out->ttl = h[7];
  std::memcpy(out->src6, h + 8, 16);
  std::memcpy(out->dst6, h + 24, 16);
  uint8_t next = h[6];
  uint32_t l4 = off + 40;
  uint32_t l4Len = payload;
  bool fragmented = false;
  uint32_t fragID = 0;
  uint16_t fragOffset = 0;
  if (next == 44) {
    uint8_t fs[8];
    const uint8_t* fh = f.Peek(l4, 8, fs);
    if (fh == nullptr) return ParseError::kV6Header;
    next = fh[0];
    fragOffset = Be16(fh + 2) >> 3;
    std::memcpy(&fragID, fh + 4, 4);
    fragmented = true;
    l4 += 8;
    l4Len = l4Len > 8 ? l4Len - 8 : 0;
  }
  out->protocol = next;
  uint32_t base = enhanced ? 8 : 0;
  uint32_t index = NibbleXor(fragID, 8);
  if (next == 58) {
    out->flowType = base + 6;
  } else if (next == 6 || next == 17) {
    out->flowType = base + 4;
    if (fragmented && fragOffset != 0) {
      if (!FragFind(caches, index, fragID, &out->srcPort, &out->dstPort)) return ParseError::kV6MissingFrag;
    } else {
      if (!ReadL4(f, next, l4, l4Len, out)) return ParseError::kV6Header;
      if (fragmented) FragStore(caches, index, fragID, out->srcPort, out->dstPort);
    }
  } else {
    return ParseError::kV6Proto;
  }
  return ParseError::kOk;
}

uint32_t SttIndex(uint32_t src, uint32_t dst, uint32_t id) {
  uint32_t x = src ^ dst ^ id;
  x ^= x >> 16;
  x ^= x >> 8;
  x ^= x >> 4;
  return x & 0xf;
}

void ToStt(const Parsed& p, SttEntry* e) {
  e->outerSrc = p.outer.src4;
  e->outerDst = p.outer.dst4;
  e->frameID = p.outer.tcpAck;
  e->flowType = p.inner.flowType;
  e->segmentID = p.vni;
  std::memset(e->innerAddrs, 0, sizeof e->innerAddrs);
  if (p.inner.v6) {
    std::memcpy(e->innerAddrs, p.inner.src6, 16);
    std::memcpy(e->innerAddrs + 16, p.inner.dst6, 16);
  } else {
    std::memcpy(e->innerAddrs, &p.inner.src4, 4);
    std::memcpy(e->innerAddrs + 4, &p.inner.dst4, 4);
  }
  e->innerSrcPort = p.inner.srcPort;
  e->innerDstPort = p.inner.dstPort;
  e->innerProtocol = p.inner.protocol;
  e->valid = 1;
}

void FromStt(const SttEntry& e, Parsed* p) {
  p->vni = static_cast<uint32_t>(e.segmentID);
  IpFacts& in = p->inner;
  in.flowType = e.flowType;
  in.v6 = (e.flowType % 8) >= 4;
  if (in.v6) {
    std::memcpy(in.src6, e.innerAddrs, 16);
    std::memcpy(in.dst6, e.innerAddrs + 16, 16);
  } else {
    std::memcpy(&in.src4, e.innerAddrs, 4);
    std::memcpy(&in.dst4, e.innerAddrs + 4, 4);
  }
  in.srcPort = e.innerSrcPort;
  in.dstPort = e.innerDstPort;
  in.protocol = e.innerProtocol;
}

ParseError ParseInnerFrame(const FrameView& f, uint32_t off, bool enhanced, ParseCaches* caches, IpFacts* out) {
  uint16_t type;
  uint32_t l3;
  if (ParseEthernet(f, off, &type, &l3) != ParseError::kOk) return ParseError::kUnsupported;
  if (type != kEtherIPv4 && type != kEtherIPv6) return ParseError::kUnsupported;
  return ParseIp(f, type, l3, enhanced, caches, out);
}

}  // namespace

const uint8_t* FrameView::Peek(uint32_t offset, uint32_t len, uint8_t* scratch) const {
  if (offset > frameLen || len > frameLen - offset) return nullptr;
  if (mapped != nullptr && offset <= mappedLen && len <= mappedLen - offset) return mapped + offset;
  if (copy == nullptr || !copy(ctx, offset, len, scratch)) return nullptr;
  return scratch;
}

ParseError ParseEthernet(const FrameView& f, uint32_t offset, uint16_t* ethertype, uint32_t* l3Offset) {
  uint8_t scratch[4];
  const uint8_t* t = f.Peek(offset + 12, 2, scratch);
  if (t == nullptr) return ParseError::kEther;
  uint32_t at = offset + 14;
  uint16_t type = Be16(t);
  for (int tags = 0; (type == kEtherVlan || type == kEtherQinQ) && tags < 2; ++tags) {
    t = f.Peek(at + 2, 2, scratch);
    if (t == nullptr) return ParseError::kEther;
    type = Be16(t);
    at += 4;
  }
  *ethertype = type;
  *l3Offset = at;
  return ParseError::kOk;
}

ParseError ParseIp(const FrameView& f, uint16_t ethertype, uint32_t l3Offset, bool enhanced, ParseCaches* caches,
                   IpFacts* out) {
  if (ethertype == kEtherIPv4) return ParseIPv4(f, l3Offset, enhanced, caches, out);
  if (ethertype == kEtherIPv6) return ParseIPv6(f, l3Offset, enhanced, caches, out);
  return ParseError::kUnsupported;
}

ParseError ParseFrame(const FrameView& f, bool tunnels, bool enhanced, ParseCaches* caches, Parsed* out) {
  uint16_t type;
  uint32_t l3;
  ParseError e = ParseEthernet(f, 0, &type, &l3);
  if (e != ParseError::kOk) return e;
  e = ParseIp(f, type, l3, enhanced, caches, &out->outer);
  if (e != ParseError::kOk || !tunnels) return e;
  const IpFacts& o = out->outer;
  uint8_t scratch[kSttHeader];
  if (o.protocol == 17 && o.l4Payload != 0 && (o.dstPort == kVxlanPort || o.dstPort == kGenevePort)) {
    const uint8_t* t = f.Peek(o.l4Payload, 8, scratch);
    if (t == nullptr) return ParseError::kUnsupported;
    uint32_t inner = o.l4Payload + 8;
    if (o.dstPort == kGenevePort) {
      if (t[0] >> 6 != 0 || Be16(t + 2) != kEtherTEB) return ParseError::kUnsupported;
      inner += uint32_t{t[0] & 0x3fu} * 4;
      out->encap = kEncapGeneve;
    } else {
      out->encap = kEncapVxlan;
    }
    out->vni = uint32_t{t[4]} << 16 | uint32_t{t[5]} << 8 | t[6];
    e = ParseInnerFrame(f, inner, enhanced, caches, &out->inner);
  } else if (!o.v6 && o.protocol == 6 && o.l4Payload != 0 && o.dstPort == kSttPort) {
    out->encap = kEncapStt;
    uint32_t frameLen = o.tcpSeq >> 16;
    uint32_t segOffset = o.tcpSeq & 0xffff;
    bool whole = o.l4PayloadLen >= frameLen;
    SttEntry& slot = caches->stt[SttIndex(o.src4, o.dst4, o.tcpAck)];
    if (!whole && segOffset != 0) {
      if (!slot.valid || slot.outerSrc != o.src4 || slot.outerDst != o.dst4 || slot.frameID != o.tcpAck)
        return ParseError::kSttMissingFrag;
      FromStt(slot, out);
      e = ParseError::kOk;
    } else {
      const uint8_t* s = f.Peek(o.l4Payload, kSttHeader, scratch);
      if (s == nullptr || s[0] != 0) return ParseError::kUnsupported;
      out->vni = uint32_t{s[8]} << 16 | uint32_t{s[9]} << 8 | s[10];
      e = ParseInnerFrame(f, o.l4Payload + kSttHeader, enhanced, caches, &out->inner);
      if (e == ParseError::kOk && !whole) ToStt(*out, &slot);
    }
  } else {
    return ParseError::kOk;
  }
  if (e != ParseError::kOk) return e;
  if (out->vni == 0 && out->inner.protocol == 17 && out->inner.dstPort == kBfdPort) return ParseError::kUnsupported;
  return ParseError::kOk;
}

}  // namespace ozn::ipfix
