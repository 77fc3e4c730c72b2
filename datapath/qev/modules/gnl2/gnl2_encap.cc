// VXLAN encapsulation of one inner frame towards a remote tunnel endpoint.
// Outer headers (50 bytes) go in the packet's headroom when it has room and
// its buffer is ours; else only the bytes that change are copied.
#include <array>
#include <cstring>

#include "gnl2_int.h"

namespace {


// CRC-32C a byte at a time: the entropy port is on every encapsulation.
constexpr std::array<uint32_t, 256> Crc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch. Eight rounds use up one byte.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    t[i] = crc;
  }
  return t;
}
// Built at compile time, so there is no start-up order to respect.
constexpr std::array<uint32_t, 256> kCrc32c = Crc32cTable();

// The low byte of the running value, mixed with the input byte, picks the table entry.
uint32_t Crc32cStep(uint32_t crc, uint8_t byte) { return (crc >> 8) ^ kCrc32c[(crc ^ byte) & 0xffu]; }

// The processor's CRC-32C instruction where it has one: eight key bytes a
// step, then the rest singly; the same value as the table.
__attribute__((target("sse4.2"))) uint32_t Crc32cInsn(const uint8_t* key, uint32_t len, uint32_t crc) {
  uint64_t wide = crc;
  uint32_t at = 0;
  // The key need not be aligned for 64-bit loads, so each group is copied to w first. A 38-byte
  // key takes four of these steps and leaves six single bytes.
  for (uint64_t w; at + 8 <= len; at += 8) wide = __builtin_ia32_crc32di(wide, (std::memcpy(&w, key + at, 8), w));
  crc = static_cast<uint32_t>(wide);
  while (at < len) crc = __builtin_ia32_crc32qi(crc, key[at++]);
  return crc;
}
// Read once at start-up. Either path gives the same port, so a flow's port does not depend on the
// processor.
const bool kCrc32cInsn = __builtin_cpu_supports("sse4.2");

// Appends the TCP ports of a TCP packet to the key.
void AppendPorts(hxk_Pkt* pkt, uint8_t* key, uint32_t* len) {
  hxk_PktHeaderEntry l4{};
  // Without an L4 header the key stays as it is, and the packet is hashed on its addresses and
  // protocol.
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK) return;
  // Both ports, as they travel.
  constexpr uint32_t kPorts = 2 * sizeof(OZN_Be16);
  // The length grows only after a good copy, so bytes of a failed one never enter the hash.
  if (hxk_PktCopyBytesOut(key + *len, kPorts, l4.offset, pkt) == HXK_OK) *len += kPorts;
}

}  // namespace

// Shared by every STT packet the module sends.
std::atomic<uint64_t> sttAckSeq{0};

// Call this while the inner frame is still at offset 0, before the headroom is pulled; the lookups
// would otherwise see the outer headers. It also returns the inner TOS, 0 for frames that are not
// IP. With udpPorts false, UDP flows between the same two hosts share one port.
uint16_t GNL2_EntropySourcePort(hxk_Pkt* pkt, bool udpPorts, uint8_t* tos) {
  // The key: both addresses, the protocol, a zero byte and the ports;
  // without an IP header the low halves of both MACs and the EtherType.
  uint8_t key[40];
  // The longest key is 34 bytes for IPv6 plus 4 for the ports, 38 of the 40.
  uint32_t len = 0;
  *tos = 0;
  hxk_PktHeaderEntry l3{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) == HXK_OK) {
    uint8_t h[OZN_IPV6_HLEN];
    if (l3.type == HXK_PKT_HDR_IPV4 && hxk_PktCopyBytesOut(h, OZN_IPV4_HLEN, l3.offset, pkt) == HXK_OK) {
      const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(h);
      // Source and destination lie side by side.
      std::memcpy(key, ip->src.b, 2 * sizeof(OZN_Be32));
      key[8] = ip->protocol;
      key[9] = 0;
      len = 10;
      *tos = ip->tos;
      // Later fragments carry no ports. Leaving the ports out for every fragment gives all pieces
      // of a datagram the same source port.
      if (!ip->IsFragment() && (ip->protocol == OZN_IPPROTO_TCP || (udpPorts && ip->protocol == OZN_IPPROTO_UDP)))
        AppendPorts(pkt, key, &len);
    } else if (l3.type == HXK_PKT_HDR_IPV6 && hxk_PktCopyBytesOut(h, OZN_IPV6_HLEN, l3.offset, pkt) == HXK_OK) {
      const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(h);
      // One copy takes both addresses, 32 bytes, and relies on dst following src directly.
      std::memcpy(key, ip6->src, sizeof ip6->src + sizeof ip6->dst);
      key[32] = ip6->nextHeader;
      key[33] = 0;
      len = 34;
      *tos = ip6->TrafficClass();
      // Only the fixed header's next-header value is looked at, so a TCP packet behind an
      // extension header is hashed without its ports.
      if (ip6->nextHeader == OZN_IPPROTO_TCP || (udpPorts && ip6->nextHeader == OZN_IPPROTO_UDP))
        AppendPorts(pkt, key, &len);
    }
  }
  // Reached without an L3 header, with one that is neither IPv4 nor IPv6, or when its bytes could
  // not be copied. If the Ethernet header cannot be read either, zeros are hashed and a port still
  // comes out.
  if (len == 0) {
    uint8_t b[OZN_ETH_HLEN];
    if (hxk_PktCopyBytesOut(b, OZN_ETH_HLEN, 0, pkt) != HXK_OK) std::memset(b, 0, sizeof b);
    const auto* eth = OZN_HdrAt<OZN_EthHdr>(b);
    std::memcpy(key, eth->dst + 3, 3);
    std::memcpy(key + 3, eth->src + 3, 3);
    std::memcpy(key + 6, eth->type.b, 2);
    len = 8;
  }
  uint32_t crc = 0xffff3fffu;
  if (kCrc32cInsn) crc = Crc32cInsn(key, len, crc);
  else
    for (uint32_t i = 0; i < len; ++i) crc = Crc32cStep(crc, key[i]);
  // Keeps the low 16 bits of the complement and sets the top two, which puts the port in 49152 to
  // 65535. A crc ending in 0xffff gives 0xc000, one ending in 0x0000 gives 0xffff.
  return static_cast<uint16_t>(~crc | 0xc000u);
}

// Writes the Ethernet and IPv4 headers at h. totalLen counts the IPv4 header and must fit 16 bits,
// since the cast would cut it; the VXLAN and Geneve paths refuse longer packets beforehand.
void GNL2_EncapWriteOuterIPv4(uint8_t* h, const GNL2_Hxknic* hxknic, const GNL2_VTEPXlate* record, uint8_t tos,
                              uint32_t totalLen, uint8_t protocol) {
  auto* o = OZN_HdrAt<OZN_OuterIPv4Hdrs>(h);
  std::memcpy(o->eth.dst, record->outerDstMac, OZN_ETH_ALEN);
  std::memcpy(o->eth.src, hxknic->mac, OZN_ETH_ALEN);
  o->eth.type.Set(OZN_ETHERTYPE_IPV4);
  OZN_IPv4Fill(&o->ip, tos, static_cast<uint16_t>(totalLen), OZN_IPV4_DF, OZN_IPV4_DEFAULT_TTL, protocol, hxknic->ip,
               record->dstIP);
}

void GNL2_EncapWriteSttTcp(uint8_t* h, uint16_t sport, uint32_t frameLen, uint32_t src, uint32_t dst) {
  auto* tcp = OZN_HdrAt<OZN_TcpHdr>(h);
  tcp->srcPort.Set(sport);
  tcp->dstPort.Set(GNL2_STT_PORT);
  // The sequence number's high half is the STT frame's length, the low
  // half the offset of the first segment.
  const uint32_t sttLen = frameLen + OZN_STT_HLEN;
  // An sttLen of 1518 (0x05ee) gives the sequence number 0x05ee0000. The low half is 0 because
  // this is the first segment.
  tcp->seq.Set((sttLen & 0xffffu) << 16);
  // The atomic add gives concurrent senders different values; only the low 32 bits travel.
  tcp->ack.Set(static_cast<uint32_t>(sttAckSeq.fetch_add(1)));
  tcp->dataOff = OZN_TCP_DATA_OFFSET5;
  tcp->flags = OZN_TCP_PSH | OZN_TCP_ACK;
  tcp->window.Set(0xffff);
  // The platform's pseudo-header sum is folded, not complemented: as it
  // stands it is the seed a NIC completes.
  tcp->checksum.Set(hxk_NetCsumIPv4Pseudo(src, dst, OZN_IPPROTO_TCP, OZN_TCP_HLEN + sttLen));
  tcp->urgent.Set(0);
}

// Gives the caller a packet it may write to. *out is pkt itself when the headroom, the ownership
// and the mapped length already suffice, otherwise a partial copy that the caller must release if
// it fails later. pkt is not released in either case.
HXK_ReturnStatus GNL2_EncapWritable(GNL2_Instance* in, hxk_Pkt* pkt, uint32_t copyLen, uint32_t room,
                                    uint32_t mappedNeeded, hxk_Pkt** out) {
  *out = pkt;
  if (hxk_PktGetHeadroomLen(pkt) >= room && hxk_PktIsBufDescWritable(pkt) &&
      hxk_PktFrameMappedLenGet(pkt) >= mappedNeeded)
    return HXK_OK;
  if (hxk_PktPartialCopyWithHeadroom(pkt, std::min(copyLen, hxk_PktFrameLenGet(pkt)), room, out) != HXK_OK) {
    GNL2_TERR(HXK_FAILURE, "Failed to copy pkt");
    ++in->stats.copyFail;
    *out = pkt;
    return HXK_FAILURE;
  }
  if (GNL2_DETAILED()) ++in->stats.encapCopies;
  return HXK_OK;
}

// The priority is set on the packet only once the tag is in, so a failed insert leaves it
// unchanged.
HXK_ReturnStatus GNL2_EncapInsertTag(GNL2_Instance* in, hxk_Pkt* p, const GNL2_InnerTag& tag) {
  HXK_ReturnStatus st = hxk_PktVlanTagInsert(p, tag.vlan, tag.prio);
  if (st != HXK_OK) {
    ++in->stats.vlanInsertFail;
    return st;
  }
  hxk_PktPrioritySet(p, tag.prio);
  return HXK_OK;
}

// Returns HXK_EALREADY when pkt itself was encapsulated and HXK_OK when *out is a new copy. In the
// VXLAN path a failure releases the copy, leaves *out unset and leaves pkt with the caller.
HXK_ReturnStatus GNL2_EncapPktVTEP(GNL2_Network* network, GNL2_Hxknic* hxknic, GNL2_Port* port, hxk_Pkt* pkt,
                                   hxk_Pkt** out, uint32_t type, GNL2_VTEPXlate* cache, GNL2_VTEPXlate* alt) {
  GNL2_LOG(5, "Encaping Packet with type: %d", type);
  if (type == GNL2_ENCAP_GENEVE) return GNL2EncapPktGeneve(network, hxknic, port, pkt, out, cache, alt);
  if (type == GNL2_ENCAP_STT) return GNL2EncapPktSTT(network, hxknic, pkt, out, cache);
  if (type != GNL2_ENCAP_VXLAN) return HXK_FAILURE;
  GNL2_Instance* in = network->instance;
  GNL2_InstanceStats& is = in->stats;
  const uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  const GNL2_InnerTag tag = GNL2_EncapInnerTag(pkt);
  const uint32_t tagLen = tag.len();
  // The tag still to be inserted counts towards every length from here on.
  const uint32_t L = frameLen + tagLen;
  const bool tso = hxk_PktIsLargeTcpPacket(pkt) != 0;
  const bool csum = hxk_PktIsMustCsum(pkt) != 0;
  // The MTU covers the outer IP packet, hence the added Ethernet header: with an MTU of 1600, L
  // may be at most 1600 + 14 - 50 = 1564. Large TCP packets are exempt because they are segmented
  // later.
  if (!tso && L + GNL2_VXLAN_OUTER_LEN > in->mtu + OZN_ETH_HLEN) {
    GNL2_TERR(HXK_BAD_PARAM, "MTU[%u] too small", in->mtu);
    ++is.encapDrops;
    return HXK_MESSAGE_TOO_LONG;
  }
  // The outer IPv4 length.
  constexpr uint32_t kOverIP = GNL2_VXLAN_OUTER_LEN - sizeof(OZN_OuterIPv4Hdrs) + OZN_IPV4_HLEN;
  // The IPv4 length field has 16 bits. With 36 bytes of outer IPv4, UDP and VXLAN headers, L may
  // reach 65499.
  if (L + kOverIP > 65535) return HXK_RESULT_TOO_LARGE;
  uint32_t copyLen = OZN_ETH_HLEN;
  if (tso || csum) {
    hxk_PktHeaderEntry l4{};
    if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK) {
      GNL2_ERR(HXK_FAILURE, "Failed to parse offloading packet L4 header [TSO/%c CSUM/%c]", tso ? 'Y' : 'N',
               csum ? 'Y' : 'N');
      return HXK_FAILURE;
    }
    // Offloads change the inner headers, so everything up to the end of L4 must be in the private
    // part. Other frames need only the Ethernet header there.
    copyLen = l4.nextOffset;
    if (GNL2_DETAILED()) ++(tso ? is.encapTSO : is.encapCsum);
  }
  if (tag.insert) copyLen = std::max(copyLen, hxk_PktVlanTargetMappedLen(pkt, 1));
  hxk_Pkt* p = pkt;
  if (GNL2_EncapWritable(in, pkt, copyLen, tagLen + GNL2_VXLAN_OUTER_LEN, 0, &p) != HXK_OK) return HXK_FAILURE;
  auto fail = [&](HXK_ReturnStatus st) {
    if (p != pkt) hxk_PktRelease(p);
    return st;
  };
  if (tag.insert) {
    if (HXK_ReturnStatus st = GNL2_EncapInsertTag(in, p, tag); st != HXK_OK) return fail(st);
  }
  if (!GNL2_IsUsableIP(hxknic->ip)) {
    ++hxknic->stats.noUsableAddr;
    ++is.encapDrops;
    return fail(HXK_NOT_READY);
  }
  // The inner frame's destination and source MACs.
  uint8_t inner[2 * OZN_ETH_ALEN];
  if (hxk_PktCopyBytesOut(inner, sizeof inner, 0, p) != HXK_OK) {
    ++is.encapDrops;
    return fail(HXK_BAD_PARAM);
  }
  // The cache holds the last translation, keyed by network and destination MAC, so a run of frames
  // to one address is looked up once. A hit still counts the frame by the record's kind.
  if (cache->vniKey == network->networkID && std::memcmp(cache->macKey, inner, 6) == 0) {
    if (cache->kind == 1) ++network->stats.unknownFlooded;
    else if (GNL2_DETAILED()) ++(cache->kind == 2 ? network->stats.mcastSent : network->stats.ucastSent);
  } else {
    HXK_ReturnStatus st = GNL2_SwLookupTranslate(network, hxknic, p, inner, cache);
    // Only "not found" leads to the multicast lookup; other errors end the encapsulation.
    if (st == HXK_NOT_FOUND) st = GNL2McastLookup(network, p, cache->outerDstMac, &cache->dstIP);
    if (st != HXK_OK) {
      ++(st == HXK_FAILURE ? is.encapErrors : is.encapDrops);
      // The failed lookups were given the record to write to, so its key is cleared and the next
      // frame cannot take it for a hit.
      cache->vniKey = 0;
      return fail(st);
    }
    cache->vniKey = network->networkID;
    std::memcpy(cache->macKey, inner, 6);
  }
  uint8_t tos = 0;
  const uint16_t sport = GNL2_EntropySourcePort(p, false, &tos);
  if (hxk_PktPullHeadroom(p, GNL2_VXLAN_OUTER_LEN) != HXK_OK) {
    ++is.encapDrops;
    return fail(HXK_FAILURE);
  }
  // Fetched after the pull, so it points at the new outer headers and no longer at the inner
  // frame.
  uint8_t* h = hxk_PktFrameMappedPointerGet(p);
  GNL2_EncapWriteOuterIPv4(h, hxknic, cache, tos, L + kOverIP, OZN_IPPROTO_UDP);
  auto* o = OZN_HdrAt<OZN_VxlanOuterHdrs>(h);
  o->udp.srcPort.Set(sport);
  o->udp.dstPort.SetRaw(vxlanUDPPortNBO);
  // For L = 100 this is 100 + 8 + 8 = 116, and the outer IPv4 length is 136.
  o->udp.len.Set(static_cast<uint16_t>(L + OZN_UDP_HLEN + sizeof(OZN_VxlanHdr)));
  o->udp.checksum.Set(0);
  const uint32_t vni = network->networkID & GNL2_KEY_VNI_MASK;
  std::memset(&o->vxlan, 0, sizeof o->vxlan);
  o->vxlan.flags = OZN_VXLAN_FLAG_VNI;
  o->vxlan.vni.Set(vni);
  FC_AddFastPathAction(p, FC_ACTION_SLOWPATH, nullptr, 0, nullptr);
  const hxk_PktHeaderEntry entries[4] = {
      GNL2_OUTER_ENTRY_ETH, GNL2_OuterIPv4Entry(OZN_IPPROTO_UDP), GNL2_OuterUdpEntry(OZN_UDP_PORT_VXLAN_LEGACY),
      {HXK_PKT_HDR_VXLAN, GNL2_HDR_NEXT_INNER, offsetof(OZN_VxlanOuterHdrs, vxlan), GNL2_VXLAN_OUTER_LEN}};
  // The frame is already complete, so a failed insert is not an error. The index is dropped
  // instead, because its offsets no longer match the longer frame.
  if (hxk_PktHeaderEntryInsert(p, entries, 4, 0) != HXK_OK) hxk_PktHeaderInvalidateIndex(p, 0);
  GNL2_LOG(5,
           "{" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "} -> {" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "}",
           GNL2_MACARG(hxknic->mac), GNL2_IPARG(hxknic->ip), GNL2_MACARG(inner + OZN_ETH_ALEN),
           GNL2_MACARG(cache->outerDstMac),
           GNL2_IPARG(cache->dstIP), GNL2_MACARG(inner));
  if (tso || csum) hxk_PktSetInnerOffload(p);
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}
