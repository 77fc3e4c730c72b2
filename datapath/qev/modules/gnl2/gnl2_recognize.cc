#include "gnl2_recognize.h"

#include <cstring>

#include "hxk/port_services.h"
#include "ozn_wire_tunnel.h"

namespace {

// The outer headers of a tunnel packet: untagged Ethernet, then IPv4
// without options, then UDP or TCP.
constexpr uint32_t kIPAt = offsetof(OZN_OuterIPv4Hdrs, ip);
constexpr uint32_t kL4At = sizeof(OZN_OuterIPv4Hdrs);
constexpr uint32_t kUdpEnd = sizeof(OZN_OuterUdpHdrs);
constexpr uint32_t kTcpEnd = kL4At + OZN_TCP_HLEN;
constexpr uint32_t kSttContextAt = offsetof(OZN_SttOuterHdrs, stt.context);

}  // namespace

HXK_ReturnStatus GNL2FrameDataGet(hxk_Pkt* pkt, uint32_t offset, uint32_t len, const uint8_t** ptr, uint8_t* buf,
                                  uint32_t size) {
  uint32_t n = len < size ? len : size;
  if (uint64_t(offset) + n <= hxk_PktFrameMappedLenGet(pkt)) {
    *ptr = hxk_PktFrameMappedPointerGet(pkt) + offset;
    return HXK_OK;
  }
  HXK_ReturnStatus st = hxk_PktCopyBytesOut(buf, n, offset, pkt);
  if (st == HXK_OK) *ptr = buf;
  return st;
}

bool GNL2_PktIsGNL2Encaped(hxk_Pkt* pkt, uint32_t* vni, uint32_t* srcIP, uint32_t* dstIP, uint32_t* type,
                           bool* sttSegment) {
  *sttSegment = false;
  hxk_PktHeaderEntry l3{};
  uint32_t l3Index = 0;
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, &l3Index) != HXK_OK) return false;
  // An untagged outer frame whose IPv4 header has no options.
  if (l3.type != HXK_PKT_HDR_IPV4 || l3.offset != kIPAt || l3.nextOffset != kL4At) return false;
  uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  uint8_t ipbuf[OZN_IPV4_HLEN];
  const uint8_t* ipBytes = nullptr;
  if (GNL2FrameDataGet(pkt, kIPAt, OZN_IPV4_HLEN, &ipBytes, ipbuf, sizeof ipbuf) != HXK_OK) return false;
  const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(ipBytes);
  const uint8_t proto = ip->protocol;
  hxk_PktHeaderEntry l4{};
  if (hxk_PktHeaderEntryGet(pkt, l3Index + 1, &l4) != HXK_OK) return false;
  uint8_t b[16];
  const uint8_t* p = nullptr;
  if (proto == OZN_IPPROTO_UDP) {
    if (frameLen < sizeof(OZN_GeneveOuterHdrs) + OZN_ETH_HLEN || l4.type != HXK_PKT_HDR_UDP || l4.offset != kL4At ||
        l4.nextOffset != kUdpEnd)
      return false;
    // The header index names the tunnel by the UDP destination: Geneve on
    // its port, VXLAN on the host's configured one.
    hxk_PktHeaderEntry tun{};
    if (hxk_PktHeaderEntryGet(pkt, l3Index + 2, &tun) != HXK_OK || tun.offset != kUdpEnd) return false;
    if (tun.type == HXK_PKT_HDR_GENEVE) {
      *type = 2;
    } else if (tun.type == HXK_PKT_HDR_VXLAN) {
      *type = 0;
    } else {
      return false;
    }
    // VXLAN and Geneve keep the VNI at the same place.
    static_assert(offsetof(OZN_VxlanHdr, vni) == offsetof(OZN_GeneveHdr, vni));
    if (GNL2FrameDataGet(pkt, kUdpEnd, sizeof(OZN_VxlanHdr), &p, b, sizeof b) != HXK_OK) return false;
    *vni = OZN_HdrAt<OZN_VxlanHdr>(p)->vni.Get();
  } else if (proto == OZN_IPPROTO_TCP) {
    if (frameLen < kTcpEnd || l4.type != HXK_PKT_HDR_TCP || l4.offset != kL4At || l4.nextOffset != kTcpEnd)
      return false;
    uint8_t tbuf[OZN_TCP_HLEN];
    const uint8_t* tcpBytes = nullptr;
    if (GNL2FrameDataGet(pkt, kL4At, OZN_TCP_HLEN, &tcpBytes, tbuf, sizeof tbuf) != HXK_OK) return false;
    const auto* tcp = OZN_HdrAt<OZN_TcpHdr>(tcpBytes);
    if (tcp->dstPort.Get() != OZN_TCP_PORT_STT) return false;
    uint32_t ihl = ip->HeaderLen(), doff = tcp->HeaderLen();
    uint32_t total = ip->totalLen.Get();
    uint32_t payload = total >= ihl + doff ? total - ihl - doff : 0;
    uint32_t sttLen = tcp->seq.Get() >> 16;  // high half of the sequence number
    if (payload < sttLen) {
      *sttSegment = true;
      *type = 1;
      *srcIP = ip->src.Raw();
      *dstIP = ip->dst.Raw();
      return true;
    }
    if (frameLen < sizeof(OZN_SttOuterHdrs) + OZN_ETH_HLEN) return false;
    if (GNL2FrameDataGet(pkt, kSttContextAt, sizeof(OZN_Be24), &p, b, sizeof b) != HXK_OK) return false;
    *vni = OZN_HdrAt<OZN_Be24>(p)->Get();
    *type = 1;
  } else {
    return false;
  }
  *srcIP = ip->src.Raw();
  *dstIP = ip->dst.Raw();
  return true;
}

bool GNL2_OuterUDPValid(const uint8_t* head, uint32_t frameLen) {
  const auto* h = OZN_HdrAt<OZN_OuterUdpHdrs>(head);
  uint32_t total = h->ip.totalLen.Get();
  uint32_t udpLen = h->udp.len.Get();
  if (total + OZN_ETH_HLEN > frameLen || udpLen + OZN_IPV4_HLEN != total) return false;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < OZN_IPV4_HLEN; i += 2) sum += OZN_HdrAt<OZN_Be16>(head, kIPAt + i)->Get();
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

uint32_t GNL2PktTypeOf(hxk_Pkt* pkt, uint16_t offset, bool mrouting, uint8_t* opcodeOut, uint8_t* addrOut) {
  const uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  const uint32_t len = hxk_PktFrameLenGet(pkt);
  if (mapped < uint32_t(offset) + OZN_ETH_HLEN) return GNL2_PKT_OTHER;
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(hxk_PktFrameMappedPointerGet(pkt), offset);
  uint16_t et = eth->type.Get();
  uint8_t buf[OZN_ARP_LEN];
  const uint8_t* p = nullptr;
  if (et == OZN_ETHERTYPE_ARP || et == OZN_ETHERTYPE_RARP) {
    if (len < uint32_t(offset) + OZN_ETH_HLEN + OZN_ARP_LEN) return GNL2_PKT_OTHER;
    if (GNL2FrameDataGet(pkt, offset + OZN_ETH_HLEN, OZN_ARP_LEN, &p, buf, sizeof buf) != HXK_OK)
      return GNL2_PKT_OTHER;
    const auto* arp = OZN_HdrAt<OZN_ArpHdr>(p);
    uint16_t op = arp->op.Get();
    if (opcodeOut) *opcodeOut = static_cast<uint8_t>(op);
    if (et == OZN_ETHERTYPE_RARP) return op == OZN_RARP_OP_REQUEST ? GNL2_PKT_RARP_REQUEST : GNL2_PKT_OTHER;
    if (arp->ptype.Get() != OZN_ETHERTYPE_IPV4 || (op != OZN_ARP_OP_REQUEST && op != OZN_ARP_OP_REPLY))
      return GNL2_PKT_OTHER;
    if (addrOut) std::memcpy(addrOut, arp->spa.b, 4);
    if (arp->spa.Raw() == arp->tpa.Raw()) return GNL2_PKT_GARP;
    return op == OZN_ARP_OP_REQUEST ? GNL2_PKT_ARP_REQUEST : GNL2_PKT_ARP_REPLY;
  }
  if (et == OZN_ETHERTYPE_IPV6) {
    if (len < uint32_t(offset) + OZN_ETH_HLEN + OZN_IPV6_HLEN + sizeof(OZN_NdHdr)) return GNL2_PKT_OTHER;
    hxk_PktHeaderEntry l3{}, l4{};
    HXK_ReturnStatus a, b;
    if (offset == 0) {
      a = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr);
      b = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr);
    } else {
      a = hxk_PktHeaderEncapL3Find(pkt, &l3, nullptr);
      b = hxk_PktHeaderEncapL4Find(pkt, &l4, nullptr);
    }
    if (a != HXK_OK || b != HXK_OK) return GNL2_PKT_OTHER;
    // The index keeps the next protocol in network order.
    if (OZN_NetOrder16(l3.nextProto) != OZN_IPPROTO_ICMPV6) return GNL2_PKT_OTHER;
    constexpr uint32_t kIcmpLen = sizeof(OZN_IcmpHdr);
    uint32_t l4len = l4.nextOffset > l4.offset ? l4.nextOffset - l4.offset : 0;
    if (GNL2FrameDataGet(pkt, l4.offset, l4len < kIcmpLen ? l4len : kIcmpLen, &p, buf, kIcmpLen) != HXK_OK ||
        l4len < 1)
      return GNL2_PKT_OTHER;
    if (OZN_HdrAt<OZN_IcmpHdr>(p)->type != OZN_ICMPV6_NEIGHBOR_ADVERT) return GNL2_PKT_OTHER;
    if (GNL2FrameDataGet(pkt, l4.offset, sizeof(OZN_NdHdr), &p, buf, sizeof(OZN_NdHdr)) != HXK_OK)
      return GNL2_PKT_OTHER;
    const auto* na = OZN_HdrAt<OZN_NdHdr>(p);
    if (na->flags.Get() & OZN_ND_FLAG_SOLICITED) return GNL2_PKT_OTHER;
    if (addrOut) std::memcpy(addrOut, na->target, sizeof na->target);
    return GNL2_PKT_UNSOLICITED_NA;
  }
  if (et == OZN_ETHERTYPE_IPV4) {
    if (!mrouting) return GNL2_PKT_OTHER;
    if (len < uint32_t(offset) + OZN_ETH_HLEN + OZN_IPV4_HLEN) return GNL2_PKT_OTHER;
    if (GNL2FrameDataGet(pkt, offset + OZN_ETH_HLEN, OZN_IPV4_HLEN, &p, buf, OZN_IPV4_HLEN) != HXK_OK)
      return GNL2_PKT_OTHER;
    return OZN_HdrAt<OZN_IPv4Hdr>(p)->protocol == OZN_IPPROTO_IGMP ? GNL2_PKT_IGMP : GNL2_PKT_OTHER;
  }
  return GNL2_PKT_OTHER;
}
