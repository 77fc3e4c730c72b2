// Header parse of a received buffer into its flow key, with the header
// lengths and packet type the actions and offloads read. Every read is
// bounded by the first segment's length.
#include "quillan_parse.h"

#include <cstring>

#include "ozn_geneve_opts.h"
#include "ozn_wire_tunnel.h"

namespace ozn::quillan {

// Builds a flow key from the first segment of a received buffer and records the packet type and
// header lengths on the buffer. Quillan_ParseForKey takes one of three routes: a buffer already
// typed by its sender is keyed from that type, plain IPv4 without overlay or sampling is parsed
// inline, and everything else goes through ParseIp, then ParseGeneve when an uplink receives a
// tunnel packet. The type table has to be filled by Quillan_InitPktTypeArrays before the first
// parse. The key may be half written on a slow or drop verdict, so it counts only with kLookup.
uint32_t quillanPktTypeValues[4][256];

// Rows are plain IPv6, plain IPv4, tunnel with inner IPv6 and tunnel with inner IPv4; the column
// is the IP protocol. The loop gives each protocol a type without L4, then the known ones are
// overwritten, so the loop has to come first.
void Quillan_InitPktTypeArrays() {
  for (int i = 0; i < 256; ++i) {
    quillanPktTypeValues[0][i] = 0x20000061;
    quillanPktTypeValues[1][i] = 0x20000041;
    quillanPktTypeValues[2][i] = 0x60615241;
    quillanPktTypeValues[3][i] = 0x60415241;
  }
  quillanPktTypeValues[0][6] = 0x30000161;
  quillanPktTypeValues[0][17] = 0x30000261;
  quillanPktTypeValues[0][58] = 0x30000561;
  quillanPktTypeValues[1][6] = 0x30000141;
  quillanPktTypeValues[1][17] = 0x30000241;
  quillanPktTypeValues[1][1] = 0x30000541;
  // Tunnel types must turn into plain ones when decapsulation shifts them down by 16 bits and
  // takes 4 off the top digit: 0x71415241 becomes 0x30000141, the plain IPv4 TCP entry of row 1.
  quillanPktTypeValues[2][6] = 0x71615241;
  quillanPktTypeValues[2][17] = 0x72615241;
  quillanPktTypeValues[2][58] = 0x75615241;
  quillanPktTypeValues[3][6] = 0x71415241;
  quillanPktTypeValues[3][17] = 0x72415241;
  quillanPktTypeValues[3][1] = 0x75415241;
}

namespace {

// Fragments go to the slow path.
constexpr uint16_t kFragBits = OZN_IPV4_MF | OZN_IPV4_OFFSET_MASK;

// The three setters replace one field of txOffload each and leave the other bits alone: L2 length
// in bits 0-6, L4 length from bit 7, L3 length in bits 16-23. TCP and IPv4 headers reach 60 bytes
// at most, so they fit.
inline void SetL2(hxk_QuillanMbuf* m, uint32_t l2) {
  m->txOffload = (m->txOffload & ~0x7Full) | (l2 & 0x7Fu);
}
inline void SetL3(hxk_QuillanMbuf* m, uint32_t l3) {
  m->txOffload = (m->txOffload & ~(0xFFull << 16)) | (static_cast<uint64_t>(l3 & 0xFFu) << 16);
}
inline void SetL4(hxk_QuillanMbuf* m, uint32_t l4) {
  m->txOffload = (m->txOffload & ~(0xFFull << 7)) | (static_cast<uint64_t>(l4 & 0xFFu) << 7);
}

// Key bytes 12-13 hold four flag bits below twelve VLAN bits: flags 0x1 with VLAN 100 (0x64) give
// 0x641.
void KeyFlagsVlan(QuillanFlowKey* k, uint16_t flags, uint16_t vlan) {
  uint16_t w = static_cast<uint16_t>((flags & 0xFu) | ((vlan & 0xFFFu) << 4));
  std::memcpy(k->b + 12, &w, 2);
}

// What ParseIp learns of the transport header. The protocol also selects the column of the type
// table; word and l4len stay 0 for a protocol without a parsed header.
struct L4Out {
  uint32_t word;
  uint8_t proto;
  uint32_t l4len;
};

// The IP header at `l3` (a byte offset into d, len bytes mapped); fills
// protocol, L3 and L4 lengths and the L4 word. Returns the verdict.
ParseVerdict ParseIp(const uint8_t* d, uint32_t len, uint32_t l3, bool v6, bool uplink, bool tunnelTyped,
                     uint32_t* l3len, L4Out* o, bool* marked, bool* geneve) {
  *marked = false;
  *geneve = false;
  uint8_t proto;
  if (!v6) {
    if (len < l3 + OZN_IPV4_HLEN) return ParseVerdict::kSlow;
    const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(d, l3);
    if (ip->Version() != 4) return ParseVerdict::kSlow;
    if (ip->fragOff.Get() & kFragBits) return ParseVerdict::kSlow;
    *l3len = ip->HeaderLen();
    // A header length below 20 would place the transport header inside the IP header. Longer ones,
    // with options, are fine because the L4 offset is computed from this length.
    if (*l3len < OZN_IPV4_HLEN) return ParseVerdict::kSlow;
    proto = ip->protocol;
  } else {
    // The frame holds an IPv6 header and a transport header's first byte.
    if (len < l3 + OZN_IPV6_HLEN || len < OZN_ETH_HLEN + OZN_IPV6_HLEN + 1) return ParseVerdict::kSlow;
    const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(d, l3);
    if (ip6->Version() != 6) return ParseVerdict::kSlow;
    proto = ip6->nextHeader;
    // An extension header fails this test too, which is what allows the fixed L3 length of 40
    // below. IPv4 has no such filter and accepts other protocols with a zero transport word.
    if (proto != OZN_IPPROTO_TCP && proto != OZN_IPPROTO_UDP && proto != OZN_IPPROTO_ICMPV6)
      return ParseVerdict::kSlow;
    *l3len = OZN_IPV6_HLEN;
  }
  uint32_t l4 = l3 + *l3len;
  // Set before the switch, so that the early tunnel returns also hand back a protocol and zero
  // lengths.
  o->proto = proto;
  o->word = 0;
  o->l4len = 0;
  // The key's transport word: both ports as they travel.
  switch (proto) {
    case OZN_IPPROTO_TCP:
      if (len < l4 + OZN_TCP_HLEN) return ParseVerdict::kSlow;
      o->l4len = OZN_HdrAt<OZN_TcpHdr>(d, l4)->HeaderLen();
      std::memcpy(&o->word, d + l4, 4);
      break;
    case OZN_IPPROTO_UDP: {
      if (len < l4 + OZN_UDP_HLEN) return ParseVerdict::kSlow;
      uint16_t dport = OZN_HdrAt<OZN_UdpHdr>(d, l4)->dstPort.Get();
      // Tested ahead of the DHCP ports and of the key word: the caller continues with ParseGeneve,
      // which fills the key from the inner frame instead.
      if (uplink && dport == OZN_UDP_PORT_GENEVE) {
        // decapsulation reads an IPv4 outer header at fixed offsets
        if (v6) return ParseVerdict::kSlow;
        *geneve = true;
        return ParseVerdict::kLookup;
      }
      // A sender behind a non-uplink port has already encapsulated this packet. The caller keeps
      // its type and only tags the key.
      if (!uplink && tunnelTyped) {
        *marked = true;
        return ParseVerdict::kLookup;
      }
      // DHCP goes to the slow path.
      if (!v6 && (dport == OZN_UDP_PORT_DHCP_SERVER || dport == OZN_UDP_PORT_DHCP_CLIENT))
        return ParseVerdict::kSlow;
      if (v6 && (dport == OZN_UDP_PORT_DHCP6_CLIENT || dport == OZN_UDP_PORT_DHCP6_SERVER))
        return ParseVerdict::kSlow;
      o->l4len = OZN_UDP_HLEN;
      std::memcpy(&o->word, d + l4, 4);
      break;
    }
    case OZN_IPPROTO_ICMP:
    case OZN_IPPROTO_ICMPV6: {
      if (len < l4 + sizeof(OZN_IcmpHdr)) return ParseVerdict::kSlow;
      const auto* icmp = OZN_HdrAt<OZN_IcmpHdr>(d, l4);
      if (proto == OZN_IPPROTO_ICMPV6 && icmp->type != OZN_ICMPV6_ECHO_REQUEST && icmp->type != OZN_ICMPV6_ECHO_REPLY)
        return ParseVerdict::kSlow;
      o->l4len = sizeof(OZN_IcmpHdr);
      // Type in the low byte, code in the third: type 3 with code 1 gives 0x00010003.
      o->word = static_cast<uint32_t>(icmp->type) | (static_cast<uint32_t>(icmp->code) << 16);
      break;
    }
    default:
      break;
  }
  return ParseVerdict::kLookup;
}

// Fills key bytes 24-55 for IPv6 or 24-31 for IPv4; the rest stays zero from the initial memset.
// The caller must have checked that the IP header lies within the segment.
void PutAddrs(QuillanFlowKey* k, const uint8_t* d, uint32_t l3, bool v6) {
  // Source and destination lie side by side in either header.
  if (v6)
    std::memcpy(k->b + 24, d + l3 + offsetof(OZN_IPv6Hdr, src), 32);
  else
    std::memcpy(k->b + 24, d + l3 + offsetof(OZN_IPv4Hdr, src), 8);
}

// Geneve received on an uplink: only an IPv4 outer header with 20 bytes is
// decapsulated here (UDP at 34, Geneve at 42); the slow path handles any
// other outer form.
ParseVerdict ParseGeneve(hxk_QuillanMbuf* m, const ParsePort& port, QuillanFlowKey* k, uint16_t* flags,
                         uint16_t* vlan) {
  const uint8_t* d = hxk_QuillanMbufData(m);
  uint32_t len = m->dataLen;
  *flags |= QUILLAN_KEY_F_OVERLAY;
  // Cleared first, so a slow or drop verdict from here on leaves no stale type on the buffer.
  m->packetType = 0;
  if (len < sizeof(OZN_GeneveOuterHdrs)) return ParseVerdict::kSlow;
  const auto* h = OZN_HdrAt<OZN_GeneveOuterHdrs>(d);
  if (h->ip.HeaderLen() != OZN_IPV4_HLEN) return ParseVerdict::kSlow;
  // The outer lengths must agree: a UDP length of 100 needs an IPv4 total length of 120. A
  // mismatch is dropped, not passed to the slow path.
  if (static_cast<uint32_t>(h->udp.len.Get()) + OZN_IPV4_HLEN != h->ip.totalLen.Get()) return ParseVerdict::kDrop;
  uint32_t vni = h->geneve.vni.Get();
  if (vni == 0) return ParseVerdict::kSlow;
  // Lowest byte first: VNI 0x123456 is stored as 56 34 12.
  k->b[20] = static_cast<uint8_t>(vni);
  k->b[21] = static_cast<uint8_t>(vni >> 8);
  k->b[22] = static_cast<uint8_t>(vni >> 16);
  if (h->geneve.Version() != 0) return ParseVerdict::kDrop;
  uint32_t optLen = h->geneve.OptBytes();
  // The inner frame starts at 50 without options and at 58 with the single 8-byte option accepted
  // below. The length check after this also covers the option bytes, so they can be read without
  // another test.
  uint32_t inner = sizeof(OZN_GeneveOuterHdrs) + optLen;
  if (len < inner + OZN_ETH_HLEN) return ParseVerdict::kSlow;
  if (optLen != 0) {
    // A lone label option stays here; the slow path reads any other.
    const auto* o = OZN_HdrAt<OZN_GeneveOptHdr>(d, sizeof(OZN_GeneveOuterHdrs));
    // The critical bit of the type is ignored, and in the last data byte only bits 0x90 may be
    // set.
    bool plain = optLen == OZN_GENEVE_OPT_HLEN + 4 && o->optClass.Get() == OZN_GENEVE_OPT_CLASS &&
                 (o->type & ~OZN_GENEVE_OPT_TYPE_CRITICAL) == OZN_GENEVE_OPT_VTEP_LABEL_NC && o->DataBytes() == 4 &&
                 (o->Data()[3] & ~0x90u) == 0;
    if (!plain) return ParseVerdict::kSlow;
  } else if (h->geneve.Critical()) {
    // The critical flag announces an option that must be understood, which contradicts an empty
    // option area.
    return ParseVerdict::kDrop;
  }
  const auto* ie = OZN_HdrAt<OZN_EthHdr>(d, inner);
  if (OZN_EthIsGroupAddr(ie->dst)) return ParseVerdict::kSlow;
  uint16_t et = ie->type.Get();
  uint32_t il2 = OZN_ETH_HLEN;
  *vlan = 0;
  // The inner tag replaces the VLAN of the outer frame in the key, and an untagged inner frame
  // gives VLAN 0. The inner L2 length is then 18 instead of 14.
  if (et == OZN_ETHERTYPE_VLAN) {
    if (len < inner + OZN_ETH_VLAN_HLEN) return ParseVerdict::kSlow;
    const auto* tagged = OZN_HdrAt<OZN_EthVlanHdr>(d, inner);
    *vlan = tagged->tag.Vid();
    et = tagged->type.Get();
    il2 = OZN_ETH_VLAN_HLEN;
  }
  if (et != OZN_ETHERTYPE_IPV4 && et != OZN_ETHERTYPE_IPV6) return ParseVerdict::kSlow;
  bool v6 = et == OZN_ETHERTYPE_IPV6;
  if (v6) *flags |= QUILLAN_KEY_F_IPV6;
  uint32_t il3 = inner + il2, l3len = 0;
  L4Out o{};
  bool marked, gen;
  // Uplink and tunnelTyped are passed as false, so a second Geneve layer is taken as ordinary UDP
  // and neither tunnel result can be set. The DHCP and fragment rules still apply to the inner
  // packet.
  ParseVerdict v = ParseIp(d, len, il3, v6, false, false, &l3len, &o, &marked, &gen);
  if (v != ParseVerdict::kLookup) return v;
  std::memcpy(k->b, d + inner, 2 * OZN_ETH_ALEN);
  if (port.sampling) {
    PutAddrs(k, d, il3, v6);
    k->b[23] = o.proto;
    std::memcpy(k->b + 16, &o.word, 4);
  }
  m->packetType = quillanPktTypeValues[v6 ? 2 : 3][o.proto];
  return ParseVerdict::kLookup;
}

}  // namespace

ParseVerdict Quillan_ParseForKey(hxk_QuillanMbuf* m, const ParsePort& port, QuillanFlowKey* k) {
  // Bytes a route doesn't fill have to be equal for all packets of a flow, hence zero.
  std::memset(k, 0, sizeof *k);
  uint32_t len = m->dataLen;
  if (len < OZN_ETH_HLEN) return ParseVerdict::kDrop;
  const uint8_t* d = hxk_QuillanMbufData(m);
  uint16_t vlan;
  // A port with an untagged VLAN accepts no tagged frame. On other ports the tag counts only when
  // flag bit 0 is set, and its priority bits are cut off: 0x6064 gives VLAN 100.
  if (port.untaggedVlan != 0) {
    if (m->vlanTci != 0) return ParseVerdict::kDrop;
    vlan = port.untaggedVlan;
  } else {
    vlan = (m->olFlags & 1u) ? (m->vlanTci & 0xFFFu) : 0;
  }
  if (OZN_EthIsGroupAddr(d)) return ParseVerdict::kSlow;
  uint16_t flags = 0;
  uint16_t inPort = static_cast<uint16_t>(port.index & 0x7Fu);
  bool overlay = port.overlay;

  // Sampling needs the transport word and an uplink has to look for Geneve, so neither may skip
  // the header parse. A top digit of 2 marks a type without L4 and is parsed as well.
  if ((m->packetType >> 28) >= 3 && !port.sampling && !port.uplink) {
    if (((m->packetType >> 4) & 0xFu) == 6) flags |= QUILLAN_KEY_F_IPV6;
    if (overlay) flags |= QUILLAN_KEY_F_OVERLAY;
    std::memcpy(k->b, d, 2 * OZN_ETH_ALEN);
    if (overlay) {
      uint32_t l2 = m->txOffload & 0x7Fu, l3 = (m->txOffload >> 16) & 0xFFu;
      // These lengths come with the buffer, not from a parse, so both they and the fixed IP header
      // size are checked before the addresses are copied.
      if (len < l2 + l3 || len < l2 + ((flags & QUILLAN_KEY_F_IPV6) ? 40u : 20u)) return ParseVerdict::kSlow;
      PutAddrs(k, d, l2, flags & QUILLAN_KEY_F_IPV6);
    }
    KeyFlagsVlan(k, flags, vlan);
    std::memcpy(k->b + 14, &inPort, 2);
    return ParseVerdict::kLookup;
  }

  SetL2(m, OZN_ETH_HLEN);
  uint16_t et = OZN_HdrAt<OZN_EthHdr>(d)->type.Get();
  if (et != OZN_ETHERTYPE_IPV4 && et != OZN_ETHERTYPE_IPV6) return ParseVerdict::kSlow;
  bool v6 = et == OZN_ETHERTYPE_IPV6;
  // Taken before the packet type is overwritten further down.
  bool tunnelTyped = (m->packetType & 0xF000u) == 0x5000u;

  // Without overlay or sampling the key needs only MACs, VLAN and port, so this route repeats the
  // IPv4 checks of ParseIp and leaves addresses and flags zero.
  if (!v6 && !overlay && !port.sampling) {
    if (len < OZN_ETH_HLEN + OZN_IPV4_HLEN) return ParseVerdict::kSlow;
    const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(d, OZN_ETH_HLEN);
    if (ip->Version() != 4 || (ip->fragOff.Get() & kFragBits)) return ParseVerdict::kSlow;
    uint32_t l3len = ip->HeaderLen();
    if (l3len < OZN_IPV4_HLEN) return ParseVerdict::kSlow;
    SetL3(m, l3len);
    uint32_t l4 = OZN_ETH_HLEN + l3len;
    if (ip->protocol == OZN_IPPROTO_TCP) {
      if (len < l4 + OZN_TCP_HLEN) return ParseVerdict::kSlow;
      m->packetType = 0x30000141;
      SetL4(m, OZN_HdrAt<OZN_TcpHdr>(d, l4)->HeaderLen());
    } else if (ip->protocol == OZN_IPPROTO_UDP) {
      if (len < l4 + OZN_UDP_HLEN) return ParseVerdict::kSlow;
      if (!port.uplink && tunnelTyped) {
        // Bit 15 is free because the index has seven bits: port 5 becomes 0x8005. It keeps tunnel
        // packets in flows of their own, apart from plain traffic between the same MACs; type and
        // L4 length stay as the sender set them.
        inPort |= 0x8000u;
      } else {
        uint16_t dport = OZN_HdrAt<OZN_UdpHdr>(d, l4)->dstPort.Get();
        if (dport == OZN_UDP_PORT_DHCP_SERVER || dport == OZN_UDP_PORT_DHCP_CLIENT) return ParseVerdict::kSlow;
        m->packetType = 0x30000241;
        SetL4(m, OZN_UDP_HLEN);
      }
    } else {
      m->packetType = 0x20000041;
    }
    std::memcpy(k->b, d, 2 * OZN_ETH_ALEN);
    KeyFlagsVlan(k, 0, vlan);
    std::memcpy(k->b + 14, &inPort, 2);
    return ParseVerdict::kLookup;
  }

  if (v6) flags |= QUILLAN_KEY_F_IPV6;
  if (overlay && !port.uplink) flags |= QUILLAN_KEY_F_OVERLAY;
  if (port.sampling) flags |= QUILLAN_KEY_F_L4;
  uint32_t l3len = 0;
  L4Out o{};
  bool marked = false, geneve = false;
  ParseVerdict v = ParseIp(d, len, OZN_ETH_HLEN, v6, port.uplink, tunnelTyped, &l3len, &o, &marked, &geneve);
  if (v != ParseVerdict::kLookup) return v;
  SetL3(m, l3len);
  if (geneve) {
    // From here the IPv6 flag describes the inner packet, and ParseGeneve sets it again if needed.
    flags &= static_cast<uint16_t>(~QUILLAN_KEY_F_IPV6);
    v = ParseGeneve(m, port, k, &flags, &vlan);
    if (v != ParseVerdict::kLookup) return v;
    KeyFlagsVlan(k, flags, vlan);
    std::memcpy(k->b + 14, &inPort, 2);
    return v;
  }
  std::memcpy(k->b, d, 2 * OZN_ETH_ALEN);
  if (marked) {
    inPort |= 0x8000u;
  } else {
    m->packetType = quillanPktTypeValues[v6 ? 0 : 1][o.proto];
    SetL4(m, o.l4len);
  }
  // An overlay uplink gets addresses here too, although its key doesn't carry the overlay flag.
  if (overlay || (flags & QUILLAN_KEY_F_L4)) PutAddrs(k, d, OZN_ETH_HLEN, v6);
  if (flags & QUILLAN_KEY_F_L4) {
    k->b[23] = o.proto;
    std::memcpy(k->b + 16, &o.word, 4);
  }
  KeyFlagsVlan(k, flags, vlan);
  std::memcpy(k->b + 14, &inPort, 2);
  return ParseVerdict::kLookup;
}

}  // namespace ozn::quillan
