/*
 * Turns a raw frame into the facts a flow record needs: addresses, protocol, ports, flow type and,
 * for VXLAN, Geneve and STT, the same facts of the inner frame plus the VNI. ParseFrame drives it,
 * going from Ethernet to IP to the transport header and, if tunnels are wanted, once more through
 * the same steps for the inner frame. Bytes are read through FrameView::Peek, which checks bounds.
 * Later fragments and STT segments lack the headers, so their facts come from ParseCaches, filled
 * by the first piece; that piece must therefore be parsed first and with the same caches.
 */
#include "ipfix_parse.h"

#include <cstring>

#include "ozn_wire_tunnel.h"

namespace ozn::ipfix {
namespace {

constexpr uint16_t kEtherIPv4 = OZN_ETHERTYPE_IPV4;
constexpr uint16_t kEtherIPv6 = OZN_ETHERTYPE_IPV6;
constexpr uint16_t kEtherTEB = OZN_ETHERTYPE_TEB;  // Geneve's Ethernet payload
constexpr uint16_t kVxlanPort = OZN_UDP_PORT_VXLAN;
constexpr uint16_t kGenevePort = OZN_UDP_PORT_GENEVE;
constexpr uint16_t kSttPort = OZN_TCP_PORT_STT;
constexpr uint16_t kBfdPort = OZN_UDP_PORT_BFD;
constexpr uint32_t kSttHeader = OZN_STT_HLEN;

// XOR of the nibbles of the low `nibbles` nibbles of v.
uint32_t NibbleXor(uint32_t v, int nibbles) {
  uint32_t x = 0;
  for (int i = 0; i < nibbles; ++i) x ^= (v >> (4 * i)) & 0xf;
  return x;
}

// Overwrites whatever is in the slot, so of two datagrams that share an index the newer one wins
// and later fragments of the older are reported as missing.
void FragStore(ParseCaches* c, uint32_t index, uint32_t id, uint16_t sport, uint16_t dport) {
  c->frag[index] = FragEntry{id, sport, dport};
}

bool FragFind(const ParseCaches* c, uint32_t index, uint32_t id, uint16_t* sport, uint16_t* dport) {
  const FragEntry& e = c->frag[index];
  // Two zero ports mark an entry as empty. Without that test a cleared entry would match a
  // datagram whose identifier is 0.
  if (e.id != id || (e.srcPort == 0 && e.dstPort == 0)) return false;
  *sport = e.srcPort;
  *dport = e.dstPort;
  return true;
}

// TCP or UDP header at off: ports, flags, payload.
bool ReadL4(const FrameView& f, uint8_t protocol, uint32_t off, uint32_t l4Len, IpFacts* out) {
  uint8_t scratch[OZN_TCP_HLEN];
  if (protocol == OZN_IPPROTO_UDP) {
    const uint8_t* b = f.Peek(off, OZN_UDP_HLEN, scratch);
    if (b == nullptr) return false;
    const auto* u = OZN_HdrAt<OZN_UdpHdr>(b);
    out->srcPort = u->srcPort.Get();
    out->dstPort = u->dstPort.Get();
    out->l4Payload = off + OZN_UDP_HLEN;
    // A length field smaller than the header gives an empty payload instead of wrapping round to a
    // huge number.
    out->l4PayloadLen = l4Len > OZN_UDP_HLEN ? l4Len - OZN_UDP_HLEN : 0;
    return true;
  }
  const uint8_t* b = f.Peek(off, OZN_TCP_HLEN, scratch);
  if (b == nullptr) return false;
  const auto* t = OZN_HdrAt<OZN_TcpHdr>(b);
  out->srcPort = t->srcPort.Get();
  out->dstPort = t->dstPort.Get();
  out->tcpSeq = t->seq.Get();
  out->tcpAck = t->ack.Get();
  out->tcpFlags = t->flags;
  uint32_t hdr = t->HeaderLen();
  // A header length under the fixed minimum would place the payload inside the header itself.
  if (hdr < OZN_TCP_HLEN) return false;
  out->l4Payload = off + hdr;
  out->l4PayloadLen = l4Len > hdr ? l4Len - hdr : 0;
  return true;
}

// Fills out from the IPv4 header and works out the flow type: 0 for TCP and UDP, 2 for ICMP, plus
// 8 when enhanced, so enhanced ICMP is 10. ParseIPv6 uses 4 and 6 in the same way, and FromStt
// relies on this numbering.
ParseError ParseIPv4(const FrameView& f, uint32_t off, bool enhanced, ParseCaches* caches, IpFacts* out) {
  uint8_t scratch[OZN_IPV4_HLEN];
  const uint8_t* b = f.Peek(off, OZN_IPV4_HLEN, scratch);
  const auto* h = OZN_HdrAt<OZN_IPv4Hdr>(b);
  if (b == nullptr || h->Version() != 4) return ParseError::kV4Header;
  uint32_t ihl = h->HeaderLen();
  if (ihl < OZN_IPV4_HLEN) return ParseError::kV4Header;
  out->v6 = false;
  out->tos = h->tos;
  out->octets = h->totalLen.Get();
  out->ttl = h->ttl;
  out->protocol = h->protocol;
  out->src4 = h->src.Get();
  out->dst4 = h->dst.Get();
  // The identifier as it travels.
  uint16_t idStored = h->id.Raw();
  uint16_t frag = h->fragOff.Get();
  bool more = (frag & OZN_IPV4_MF) != 0;
  uint16_t fragOffset = frag & OZN_IPV4_OFFSET_MASK;
  uint32_t l4Len = out->octets > ihl ? static_cast<uint32_t>(out->octets) - ihl : 0;
  // For the identifier 0x1a2b this is 0xb ^ 0x2 ^ 0xa ^ 0x1 = 2. Byte order does not matter here,
  // since swapping the bytes leaves the XOR unchanged.
  uint32_t index = NibbleXor(idStored, 4);
  uint32_t base = enhanced ? 8 : 0;
  // Tested before the fragment offset because ICMP needs no ports, so its later fragments pass
  // without a cache entry.
  if (out->protocol == OZN_IPPROTO_ICMP) {
    out->flowType = base + 2;
  } else if (fragOffset != 0) {
    // Only TCP and UDP first fragments are stored, so later fragments of other protocols normally
    // end here as missing.
    if (!FragFind(caches, index, idStored, &out->srcPort, &out->dstPort)) return ParseError::kV4MissingFrag;
    out->flowType = base;
  } else if (out->protocol == OZN_IPPROTO_TCP || out->protocol == OZN_IPPROTO_UDP) {
    if (!ReadL4(f, out->protocol, off + ihl, l4Len, out)) return ParseError::kV4Header;
    out->flowType = base;
    // Offset zero with more to come means a first fragment, the only one that carries the ports.
    if (more) FragStore(caches, index, idStored, out->srcPort, out->dstPort);
  } else {
    return ParseError::kV4Proto;
  }
  return ParseError::kOk;
}

ParseError ParseIPv6(const FrameView& f, uint32_t off, bool enhanced, ParseCaches* caches, IpFacts* out) {
  uint8_t scratch[OZN_IPV6_HLEN];
  const uint8_t* b = f.Peek(off, OZN_IPV6_HLEN, scratch);
  const auto* h = OZN_HdrAt<OZN_IPv6Hdr>(b);
  if (b == nullptr || h->Version() != 6) return ParseError::kV6Header;
  out->v6 = true;
  out->trafficClass = h->TrafficClass();
  uint32_t payload = h->payloadLen.Get();
  // The IPv6 length field leaves out the fixed header, while IPv4's total includes it. Adding 40
  // makes octets comparable: a payload of 1448 counts as 1488.
  out->octets = payload + OZN_IPV6_HLEN;
  out->ttl = h->hopLimit;
  std::memcpy(out->src6, h->src, 16);
  std::memcpy(out->dst6, h->dst, 16);
  uint8_t next = h->nextHeader;
  uint32_t l4 = off + OZN_IPV6_HLEN;
  uint32_t l4Len = payload;
  bool fragmented = false;
  uint32_t fragID = 0;
  uint16_t fragOffset = 0;
  // Only a fragment header directly behind the fixed header is followed. Any other extension
  // header is taken as the protocol and ends in kV6Proto.
  if (next == OZN_IPPROTO_FRAGMENT) {
    uint8_t fs[sizeof(OZN_IPv6FragHdr)];
    const uint8_t* fb = f.Peek(l4, sizeof fs, fs);
    if (fb == nullptr) return ParseError::kV6Header;
    const auto* fh = OZN_HdrAt<OZN_IPv6FragHdr>(fb);
    next = fh->nextHeader;
    // The low three bits are flags; what remains is the offset in units of 8 bytes, and only
    // whether it is zero matters here.
    fragOffset = static_cast<uint16_t>(fh->offsetFlags.Get() >> 3);
    // The identifier as it travels.
    fragID = fh->id.Raw();
    fragmented = true;
    l4 += sizeof fs;
    l4Len = l4Len > sizeof fs ? l4Len - sizeof fs : 0;
  }
  out->protocol = next;
  uint32_t base = enhanced ? 8 : 0;
  uint32_t index = NibbleXor(fragID, 8);
  if (next == OZN_IPPROTO_ICMPV6) {
    out->flowType = base + 6;
  } else if (next == OZN_IPPROTO_TCP || next == OZN_IPPROTO_UDP) {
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

// Folds the three values to 4 bits, which picks one of 16 slots. Different frames can share a
// slot, so ParseFrame compares addresses and frame identifier before it uses an entry.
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
  // Cleared first because IPv4 fills only 8 of the 32 bytes, and the rest would otherwise keep
  // addresses from the slot's former user.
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

// Restores only what identifies the flow. Length, TTL, traffic class and TCP flags of the inner
// packet are not cached and stay as they were in p.
void FromStt(const SttEntry& e, Parsed* p) {
  p->vni = static_cast<uint32_t>(e.segmentID);
  IpFacts& in = p->inner;
  in.flowType = e.flowType;
  // Undoes the enhanced offset: 4, 6, 12 and 14 are IPv6, while 10 % 8 is 2 and so IPv4.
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

// Parses one inner frame and goes no deeper, so a tunnel inside a tunnel is reported by its own
// outer addresses. Inner frames that are not IP count as unsupported.
ParseError ParseInnerFrame(const FrameView& f, uint32_t off, bool enhanced, ParseCaches* caches, IpFacts* out) {
  uint16_t type;
  uint32_t l3;
  if (ParseEthernet(f, off, &type, &l3) != ParseError::kOk) return ParseError::kUnsupported;
  if (type != kEtherIPv4 && type != kEtherIPv6) return ParseError::kUnsupported;
  return ParseIp(f, type, l3, enhanced, caches, out);
}

}  // namespace

// Returns len readable bytes at offset, either directly in the mapped part or copied into scratch,
// which must hold len bytes. The result may point into scratch, so it lasts only until scratch is
// used again. Null means the range is outside the frame or could not be copied.
const uint8_t* FrameView::Peek(uint32_t offset, uint32_t len, uint8_t* scratch) const {
  // Written as a subtraction because offset + len could overflow. In a 100-byte frame, 20 bytes at
  // 90 fail since only 10 remain.
  if (offset > frameLen || len > frameLen - offset) return nullptr;
  if (mapped != nullptr && offset <= mappedLen && len <= mappedLen - offset) return mapped + offset;
  if (copy == nullptr || !copy(ctx, offset, len, scratch)) return nullptr;
  return scratch;
}

ParseError ParseEthernet(const FrameView& f, uint32_t offset, uint16_t* ethertype, uint32_t* l3Offset) {
  // The EtherType at the header's end and behind up to two tags.
  uint8_t scratch[sizeof(OZN_Be16)];
  const uint8_t* t = f.Peek(offset + offsetof(OZN_EthHdr, type), sizeof scratch, scratch);
  if (t == nullptr) return ParseError::kEther;
  uint32_t at = offset + OZN_ETH_HLEN;
  uint16_t type = OZN_HdrAt<OZN_Be16>(t)->Get();
  for (int tags = 0; OZN_EthTypeIsTag(type) && tags < 2; ++tags) {
    t = f.Peek(at + offsetof(OZN_VlanTag, tci), sizeof scratch, scratch);
    if (t == nullptr) return ParseError::kEther;
    type = OZN_HdrAt<OZN_Be16>(t)->Get();
    at += OZN_VLAN_HLEN;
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

// Without tunnels only the outer facts are filled. The caller must pass out cleared, since several
// fields are written only on some paths.
ParseError ParseFrame(const FrameView& f, bool tunnels, bool enhanced, ParseCaches* caches, Parsed* out) {
  uint16_t type;
  uint32_t l3;
  ParseError e = ParseEthernet(f, 0, &type, &l3);
  if (e != ParseError::kOk) return e;
  e = ParseIp(f, type, l3, enhanced, caches, &out->outer);
  if (e != ParseError::kOk || !tunnels) return e;
  const IpFacts& o = out->outer;
  // Shared by all the tunnel headers, so it must be as large as the longest one read into it.
  uint8_t scratch[kSttHeader];
  // A later outer fragment has ports from the cache but no payload offset. It fails the test for
  // zero and is reported as a plain outer flow.
  if (o.protocol == OZN_IPPROTO_UDP && o.l4Payload != 0 && (o.dstPort == kVxlanPort || o.dstPort == kGenevePort)) {
    // VXLAN and Geneve keep the VNI at the same place.
    static_assert(offsetof(OZN_VxlanHdr, vni) == offsetof(OZN_GeneveHdr, vni));
    const uint8_t* t = f.Peek(o.l4Payload, OZN_GENEVE_HLEN, scratch);
    if (t == nullptr) return ParseError::kUnsupported;
    uint32_t inner = o.l4Payload + OZN_GENEVE_HLEN;
    const auto* g = OZN_HdrAt<OZN_GeneveHdr>(t);
    if (o.dstPort == kGenevePort) {
      if (g->Version() != 0 || g->protocol.Get() != kEtherTEB) return ParseError::kUnsupported;
      // Geneve options sit between base header and inner frame: with the payload at 42 and 8
      // option bytes, the inner frame starts at 42 + 8 + 8 = 58.
      inner += g->OptBytes();
      out->encap = kEncapGeneve;
    } else {
      out->encap = kEncapVxlan;
    }
    out->vni = g->vni.Get();
    e = ParseInnerFrame(f, inner, enhanced, caches, &out->inner);
  } else if (!o.v6 && o.protocol == OZN_IPPROTO_TCP && o.l4Payload != 0 && o.dstPort == kSttPort) {
    out->encap = kEncapStt;
    // STT reuses the TCP sequence number for frame length and segment offset, and the
    // acknowledgement number as frame identifier. A sequence of 0x0bb80000 with 1448 payload bytes
    // is the first piece of a 3000-byte frame; 0x0bb805a8 is the piece at offset 1448.
    uint32_t frameLen = o.tcpSeq >> 16;
    uint32_t segOffset = o.tcpSeq & 0xffff;
    bool whole = o.l4PayloadLen >= frameLen;
    SttEntry& slot = caches->stt[SttIndex(o.src4, o.dst4, o.tcpAck)];
    if (!whole && segOffset != 0) {
      // All three values must match, as another frame may have taken the slot since.
      if (!slot.valid || slot.outerSrc != o.src4 || slot.outerDst != o.dst4 || slot.frameID != o.tcpAck)
        return ParseError::kSttMissingFrag;
      FromStt(slot, out);
      e = ParseError::kOk;
    } else {
      const uint8_t* sb = f.Peek(o.l4Payload, kSttHeader, scratch);
      const auto* s = OZN_HdrAt<OZN_SttHdr>(sb);
      if (sb == nullptr || s->version != 0) return ParseError::kUnsupported;
      // The overlay's context leads with the VNI.
      out->vni = OZN_HdrAt<OZN_Be24>(s->context)->Get();
      e = ParseInnerFrame(f, o.l4Payload + kSttHeader, enhanced, caches, &out->inner);
      // Cached only when the inner frame parsed and more segments follow; otherwise later segments
      // find no match.
      if (e == ParseError::kOk && !whole) ToStt(*out, &slot);
    }
  } else {
    return ParseError::kOk;
  }
  if (e != ParseError::kOk) return e;
  // BFD on VNI 0 is the tunnel endpoints checking each other, not a flow between workloads, so it
  // is kept out. The test comes after all the tunnel branches and so covers segments restored from
  // the STT cache too.
  if (out->vni == 0 && out->inner.protocol == OZN_IPPROTO_UDP && out->inner.dstPort == kBfdPort)
    return ParseError::kUnsupported;
  return ParseError::kOk;
}

}  // namespace ozn::ipfix
