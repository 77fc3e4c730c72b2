// BFD control packets through the tunnels: the inner Ethernet, IPv4 and UDP
// headers of what a session sends, Geneve (or STT) with VNI 0 around it on
// the way out, and the tunnel headers stripped from what arrives.
//
// Inner frame, 66 bytes: Ethernet (session's MACs, 0x0800), IPv4 (0x45,
// total 52, TTL 255, UDP, local -> remote), UDP (session's source port ->
// 3784, length 32, checksum 0), then the 24-byte control packet.
// Geneve outer: Ethernet, IPv4 (DF, TTL 64), UDP to the Geneve port, then
// the Geneve header with O set, C clear, 0x6558, VNI 0, and the tunnel
// latency option only while the switch measures latency.
#include <algorithm>
#include <cstring>

#include "gnl2_bfd.h"
#include "ozn_geneve_opts.h"

namespace {

constexpr uint32_t kSttDecapLimit = 158, kGeneveDecapLimit = 388;
// The mask covers bits 2 to 21, that is 0x3ffffc. Finish clears these bits in the overlay
// attribute and leaves bits 0 and 1 as they were.
constexpr uint32_t kSrcLabelBits = 0xfffffu << 2;
// The outer IPv4 and UDP lengths beyond the inner frame (and Geneve's
// options).
constexpr uint32_t kGeneveOverIP = GNL2_VXLAN_OUTER_LEN - offsetof(OZN_GeneveOuterHdrs, ip);
// With a 50-byte outer header kGeneveOverIP is 36 and this is 16, so a 66-byte inner frame without
// options gets an IPv4 total length of 102 and a UDP length of 82.
constexpr uint32_t kGeneveOverUdp = GNL2_VXLAN_OUTER_LEN - offsetof(OZN_GeneveOuterHdrs, udp);
constexpr uint32_t kSttOverIP = GNL2_STT_OUTER_LEN - offsetof(OZN_SttOuterHdrs, ip);

// The same sum serves both ways. OuterIPv4 runs it over a header whose checksum field is still
// zero to get the value to store; DecapGeneve runs it over a received header with the field filled
// in, where a correct header gives 0.
uint16_t IPv4Checksum(const uint8_t* h, uint32_t len) {
  return static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(h, len, 0)));
}

// `len` bytes at `off`, in place when mapped, else copied into buf.
const uint8_t* BytesAt(hxk_Pkt* pkt, uint32_t off, uint32_t len, uint8_t* buf) {
  // A range is used in place only when it lies inside both the mapped part and the frame.
  // Otherwise the copy decides, and its failure reaches the caller as a null pointer. buf must
  // hold len bytes and outlive the returned pointer.
  if (off + len <= hxk_PktFrameMappedLenGet(pkt) && off + len <= hxk_PktFrameLenGet(pkt))
    return hxk_PktFrameMappedPointerGet(pkt) + off;
  return hxk_PktCopyBytesOut(buf, len, off, pkt) == HXK_OK ? buf : nullptr;
}

// The outer IPv4 header of a tunnel packet from the inner one's addresses,
// over zeroed bytes.
void OuterIPv4(OZN_IPv4Hdr* ip, const OZN_IPv4Hdr* innerIp, uint32_t total, uint8_t protocol) {
  ip->verIhl = OZN_IPV4_VERSION_IHL5;
  ip->tos = innerIp->tos;
  ip->totalLen.Set(uint16_t(total));
  ip->fragOff.Set(OZN_IPV4_DF);
  ip->ttl = OZN_IPV4_DEFAULT_TTL;
  ip->protocol = protocol;
  ip->src = innerIp->src;
  ip->dst = innerIp->dst;
  // The checksum comes last because it covers the fields set above. Its own field must still be
  // zero here, which the zeroed buffers of both callers ensure.
  ip->checksum.Set(IPv4Checksum(reinterpret_cast<const uint8_t*>(ip), OZN_IPV4_HLEN));
}

// Off-subnet remotes are reached through the default gateway.
bool OuterDestinationMac(const GNL2_Hxknic* h, const OZN_IPv4Hdr* innerIp, uint8_t* mac) {
  if (((h->ip ^ innerIp->dst.Raw()) & h->netmask) == 0) return true;
  return GNL2_GetDefaultGWMAC(mac);
}

// The outer headers are built on the stack and copied in front of the frame in one piece.
// HXK_EALREADY tells the caller that pkt itself now carries them, HXK_OK that *out is another
// packet which must take pkt's place. On failure *out is not set and pkt still belongs to the
// caller.
HXK_ReturnStatus EncapGeneve(GNL2_Hxknic* hx, GNL2_Instance* in, hxk_Pkt* pkt, hxk_Pkt** out,
                             const hxk_PktHeaderEntry& l3) {
  uint32_t list[OZN_GENEVE_TLR_OPTIONS];
  uint32_t count = 0;
  GNL2AddBFDGeneveOpts(hx, list, &count);
  const uint32_t L = OZN_GeneveGetTlrOptionsLength(list, count);
  const uint32_t H = L + GNL2_VXLAN_OUTER_LEN;
  const uint32_t F = hxk_PktFrameLenGet(pkt);
  // The code below reads the inner frame only as far as the end of its IPv4 header, so no more
  // than that is asked for, and never more than the frame has.
  const uint32_t need = std::min(F, l3.nextOffset);
  uint8_t tos = 0;
  const uint16_t sport = GNL2_EntropySourcePort(pkt, false, &tos);
  hxk_Pkt* p = pkt;
  if (GNL2_EncapWritable(in, pkt, need, H, need, &p) != HXK_OK) return HXK_FAILURE;
  // p is released only when it is not the packet passed in. The original is still in the list the
  // caller walks, and GNL2BFDSend removes and releases it there.
  auto fail = [&] {
    if (p != pkt) hxk_PktRelease(p);
    return HXK_FAILURE;
  };
  const uint8_t* inner = hxk_PktFrameMappedPointerGet(p);
  const auto* innerIp = OZN_HdrAt<OZN_IPv4Hdr>(inner, l3.offset);
  uint8_t h[GNL2_VXLAN_OUTER_LEN + OZN_GENEVE_ALL_OPTIONS_LENGTH] = {};
  auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(h);
  // The inner frame's MACs; the destination changes for a remote behind the
  // gateway.
  std::memcpy(o->eth.dst, inner, 2 * OZN_ETH_ALEN);
  o->eth.type.Set(OZN_ETHERTYPE_IPV4);
  OuterIPv4(&o->ip, innerIp, F + L + kGeneveOverIP, OZN_IPPROTO_UDP);
  o->udp.srcPort.Set(sport);
  o->udp.dstPort.Set(hxk_GenevePortGet());
  o->udp.len.Set(uint16_t(F + L + kGeneveOverUdp));
  // Only the pudding of the pseudo-header is summed here; hxk_PktSetMustCsum below asks for the
  // rest to be completed. The length summed must equal the UDP length field, hence the same
  // expression.
  o->udp.checksum.Set(
      hxk_NetCsumIPv4Pseudo(innerIp->src.Raw(), innerIp->dst.Raw(), OZN_IPPROTO_UDP, F + L + kGeneveOverUdp));
  if (!OuterDestinationMac(hx, innerIp, o->eth.dst)) return fail();
  o->geneve.SetVersionOptBytes(L);
  o->geneve.flags = OZN_GENEVE_FLAG_OAM;
  o->geneve.protocol.Set(OZN_ETHERTYPE_TEB);
  // L is already counted in the outer lengths and in the Geneve header, so when the options cannot
  // be filled in the packet is given up rather than sent with a gap in their place.
  if (count != 0) {
    OZN_GeneveEncapData d{};
    uint8_t types[OZN_GENEVE_TLR_OPTIONS];
    for (uint32_t i = 0; i < count; ++i) types[i] = uint8_t(list[i]);
    if (ozn_GenevePopulateEncapDataFromPktAttr(p, &d, uint8_t(count), types) != HXK_OK ||
        OZN_GeneveEncapOptions(h + offsetof(OZN_GeneveOuterHdrs, geneve), count, list, &d) != HXK_OK)
      return fail();
  }
  // Pulling headroom moves the start of the frame H bytes towards the front, so the mapped pointer
  // has to be fetched again on the next line. The decapsulation functions push headroom to go the
  // other way.
  if (hxk_PktPullHeadroom(p, H) != HXK_OK) return fail();
  std::memcpy(hxk_PktFrameMappedPointerGet(p), h, H);
  hxk_PktHeaderInvalidateIndex(p, 0);
  hxk_PktSetMustCsum(p);
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}

HXK_ReturnStatus EncapStt(GNL2_Hxknic* hx, GNL2_Instance* in, hxk_Pkt* pkt, hxk_Pkt** out,
                          const hxk_PktHeaderEntry& l3) {
  uint8_t tos = 0;
  const uint16_t sport = GNL2_EntropySourcePort(pkt, false, &tos);
  const uint32_t F = hxk_PktFrameLenGet(pkt);
  const uint32_t need = std::min(F, l3.nextOffset);
  hxk_Pkt* p = pkt;
  if (GNL2_EncapWritable(in, pkt, need, GNL2_STT_OUTER_LEN, need, &p) != HXK_OK) return HXK_FAILURE;
  auto fail = [&] {
    if (p != pkt) hxk_PktRelease(p);
    return HXK_FAILURE;
  };
  // The IPv4 total length has 16 bits and OuterIPv4 casts to that width: 65536 would be stored as
  // 0.
  if (F + kSttOverIP > 65535) return fail();
  const uint8_t* inner = hxk_PktFrameMappedPointerGet(p);
  const auto* innerIp = OZN_HdrAt<OZN_IPv4Hdr>(inner, l3.offset);
  uint8_t h[GNL2_STT_OUTER_LEN] = {};
  auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(h);
  // Both MACs and the type are taken in one piece. This must come before OuterDestinationMac,
  // which may replace the destination.
  std::memcpy(&o->eth, inner, OZN_ETH_HLEN);
  OuterIPv4(&o->ip, innerIp, F + kSttOverIP, OZN_IPPROTO_TCP);
  if (!OuterDestinationMac(hx, innerIp, o->eth.dst)) return fail();
  GNL2_EncapWriteSttTcp(h + offsetof(OZN_SttOuterHdrs, tcp), sport, F, innerIp->src.Raw(), innerIp->dst.Raw());
  // The context ID carries only our label: VNI 0.
  GNL2_SttContextOf(&o->stt)->SetLabel(hx->label & 0x7ffffu);
  if (hxk_PktPullHeadroom(p, GNL2_STT_OUTER_LEN) != HXK_OK) return fail();
  std::memcpy(hxk_PktFrameMappedPointerGet(p), h, GNL2_STT_OUTER_LEN);
  hxk_PktHeaderInvalidateIndex(p, 0);
  hxk_PktSetMustCsum(p);
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}

// Both encapsulations end alike: the control packet addressed to the
// receiving endpoint, in no network.
HXK_ReturnStatus Finish(GNL2_Hxknic* hx, hxk_Pkt* pkt, hxk_Pkt* p, hxk_Pkt** out) {
  // The check has to see the inner headers, so the callers strip the tunnel headers and invalidate
  // the header index before they come here. With a stale index it would judge the outer headers
  // instead.
  if (!GNL2_IsBFDPkt(p)) {
    GNL2_TERR(HXK_BAD_PARAM, "Pkt: %p, is not a BFD packet. ", static_cast<void*>(pkt));
    return HXK_FAILURE;
  }
  std::memcpy(hxk_PktFrameMappedPointerGet(p), hx->mac, 6);
  hxk_PktVNISet(p, 0);
  hxk_uint64 attr = 0;
  if (ozn_PktAttrGet(p, GNL2_ATTR_OVERLAY, &attr) != HXK_OK) attr = GNL2_ATTR_INITIAL;
  // Widening the mask before inverting it preserves bits 32 to 63; inverted as 32 bits it would
  // clear them. For example 0xab00000007 becomes 0xab00000003 here, and the next line, which sets
  // the byte at bits 32 to 39 to 4, makes it 0x0400000003.
  attr &= ~uint64_t{kSrcLabelBits};
  attr = (attr & ~(uint64_t{0xff} << 32)) | (uint64_t{4} << 32);
  if (HXK_ReturnStatus st = ozn_PktAttrSet(p, GNL2_ATTR_OVERLAY, attr); st != HXK_OK) return st;
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}

HXK_ReturnStatus DecapStt(GNL2_Instance* in, hxk_Pkt* pkt, hxk_Pkt** out, GNL2_BFDRecvResult* res) {
  hxk_Pkt* p = nullptr;
  if (GNL2_DecapWritable(in, pkt, kSttDecapLimit, &p) != HXK_OK) return HXK_FAILURE;
  auto fail = [&](HXK_ReturnStatus st) {
    if (p != pkt) hxk_PktRelease(p);
    return st;
  };
  // The outer headers and the complete inner control frame must be both present and mapped, since
  // the headers are read and the inner destination MAC is written through the mapped pointer.
  if (std::min(hxk_PktFrameLenGet(p), hxk_PktFrameMappedLenGet(p)) < GNL2_STT_OUTER_LEN + GNL2_BFD_FRAME_LEN)
    return fail(HXK_FAILURE);
  const auto* o = OZN_HdrAt<OZN_SttOuterHdrs>(hxk_PktFrameMappedPointerGet(p));
  res->localIP = o->ip.dst.Raw();
  res->remoteIP = o->ip.src.Raw();
  GNL2_Hxknic* hx = GNL2_GetHxknicByIPLocked(in, res->localIP);
  if (hx == nullptr) return fail(GNL2_STATUS_WRONG_DST);
  if (hxk_PktPushHeadroom(p, GNL2_STT_OUTER_LEN) != HXK_OK) return fail(HXK_FAILURE);
  hxk_PktHeaderInvalidateIndex(p, 0);
  HXK_ReturnStatus st = Finish(hx, pkt, p, out);
  return st == HXK_OK || st == HXK_EALREADY ? st : fail(st);
}

HXK_ReturnStatus DecapGeneve(GNL2_Instance* in, hxk_Pkt* pkt, hxk_Pkt** out, GNL2_BFDRecvResult* res,
                             const uint8_t** latency) {
  hxk_Pkt* p = nullptr;
  if (GNL2_DecapWritable(in, pkt, kGeneveDecapLimit, &p) != HXK_OK) return HXK_FAILURE;
  auto fail = [&](HXK_ReturnStatus st) {
    if (p != pkt) hxk_PktRelease(p);
    return st;
  };
  const uint32_t frameLen = hxk_PktFrameLenGet(p);
  const uint32_t mapped = std::min(frameLen, hxk_PktFrameMappedLenGet(p));
  // The fixed outer headers must be mapped before a field of them is read. The options are checked
  // further down, once their length is known.
  if (mapped < GNL2_VXLAN_OUTER_LEN) return fail(HXK_FAILURE);
  const uint8_t* f = hxk_PktFrameMappedPointerGet(p);
  const auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(f);
  const uint32_t ipTotal = o->ip.totalLen.Get(), udpLen = o->udp.len.Get(), ihl = o->ip.HeaderLen();
  // A 66-byte inner frame without options gives 102 + 14 = 116, which fits its 116-byte frame, and
  // 82 + 20 = 102. A longer frame passes too, so trailing padding does no harm. The header length
  // is held against the mapped part before the checksum reads that many bytes.
  if (ipTotal + OZN_ETH_HLEN > frameLen || udpLen + OZN_IPV4_HLEN != ipTotal || ihl < OZN_IPV4_HLEN ||
      OZN_ETH_HLEN + ihl > mapped || IPv4Checksum(f + OZN_ETH_HLEN, ihl) != 0) {
    GNL2_TERR(HXK_BAD_PARAM, "[switch:%s] Outer headers failed validation ", in->psName);
    return fail(GNL2_STATUS_BAD_OUTER);
  }
  const OZN_GeneveHdr* g = &o->geneve;
  const uint32_t optLen = g->OptBytes();
  // The options must lie inside the datagram and the part we hold.
  if (g->Version() != 0 || (g->Critical() && optLen == 0) || OZN_UDP_HLEN + OZN_GENEVE_HLEN + optLen > udpLen ||
      GNL2_VXLAN_OUTER_LEN + optLen > mapped) {
    GNL2_TERR(GNL2_STATUS_BAD_OUTER, "[switch:%s] Outer header failed validation ", in->psName);
    return fail(GNL2_STATUS_BAD_OUTER);
  }
  // d starts zeroed, so without a latency option the pointer handed out is null and GNL2BFDReceive
  // passes no record on. Otherwise it leads into the frame of p and is good only while that packet
  // lives.
  OZN_GeneveEncapData d{};
  if (HXK_ReturnStatus st = OZN_GeneveDecapOptions(f + offsetof(OZN_GeneveOuterHdrs, geneve), &d); st != HXK_OK) {
    GNL2_TERR(st, "[switch:%s] Geneve options failed validation ", in->psName);
    return fail(GNL2_STATUS_BAD_OUTER);
  }
  *latency = d.tunnelLatency;
  // The addresses are turned round to the receiver's view: the outer destination is the local
  // endpoint and the outer source the remote one.
  res->localIP = o->ip.dst.Raw();
  res->remoteIP = o->ip.src.Raw();
  GNL2_Hxknic* hx = GNL2_GetHxknicByIPLocked(in, res->localIP);
  if (hx == nullptr) {
    GNL2_TERR(GNL2_STATUS_WRONG_DST, "[switch:%s] Wrong Destination ", in->psName);
    return fail(GNL2_STATUS_WRONG_DST);
  }
  if (hxk_PktPushHeadroom(p, GNL2_VXLAN_OUTER_LEN + optLen) != HXK_OK) return fail(HXK_FAILURE);
  hxk_PktHeaderInvalidateIndex(p, 0);
  HXK_ReturnStatus st = Finish(hx, pkt, p, out);
  return st == HXK_OK || st == HXK_EALREADY ? st : fail(st);
}

}  // namespace

// The session pointer travels as an integer. A null session or a frame with too little mapped room
// for the headers returns 0 and leaves the packet untouched; otherwise the result is the session's
// port.
hxk_PortID GNL2_BFDPktPostAllocCB(hxk_Pkt* pkt, uint64_t session) {
  auto* s = reinterpret_cast<GNL2_BFDSession*>(session);
  if (s == nullptr || hxk_PktFrameMappedLenGet(pkt) < GNL2_BFD_HDR_ROOM) return 0;
  // The session and its lock are seldom in cache when the BFD module's tick
  // comes round: their loads are started first and run while the latency
  // record is attached and filled.
  __builtin_prefetch(s);
  hxk_uint8* lat = nullptr;
  if (ozn_PktSetTunnelLatData(pkt, &lat) != HXK_OK) lat = nullptr;
  const hxk_Spinlock lock = GNL2_L(s->lock);
  __builtin_prefetch(lock, 1);
  // The first word stays 0, and so do the other two when the session has no handle. If the record
  // could not be attached, the headers are still written and only the times are missing.
  if (lat != nullptr) {
    uint64_t words[3] = {0, 0, 0};
    if (s->handle) {
      BFD_GetSessionLastReceivedTxTimeCycle(s->handle, &words[1]);
      BFD_GetSessionLastReceivedRxTimeCycle(s->handle, &words[2]);
    }
    std::memcpy(lat, words, sizeof words);
  }
  // What the headers are made of is read under the lock; they are built
  // outside it, on the stack, and written to the frame in one copy.
  uint8_t h[GNL2_BFD_HDR_ROOM];
  auto* o = OZN_HdrAt<OZN_OuterUdpHdrs>(h);
  uint32_t local, remote;
  uint16_t srcPort, dstPort;
  hxk_SpinlockReadLock(lock);
  std::memcpy(o->eth.dst, s->dstMac, OZN_ETH_ALEN);
  std::memcpy(o->eth.src, s->srcMac, OZN_ETH_ALEN);
  local = s->localIP;
  remote = s->remoteIP;
  srcPort = s->srcPort;
  dstPort = s->dstPort;
  hxk_SpinlockReadUnlock(lock);
  o->eth.type.Set(OZN_ETHERTYPE_IPV4);
  OZN_IPv4Hdr* ip = &o->ip;
  constexpr uint16_t kTotal = OZN_IPV4_HLEN + OZN_UDP_HLEN + BFD_PACKET_LEN;
  // Single-hop BFD is sent with the greatest TTL.
  constexpr uint8_t kTtl = 255;
  OZN_IPv4Fill(ip, 0, kTotal, 0, kTtl, OZN_IPPROTO_UDP, local, remote);
  o->udp.srcPort.Set(srcPort);
  o->udp.dstPort.Set(dstPort);
  o->udp.len.Set(OZN_UDP_HLEN + BFD_PACKET_LEN);
  o->udp.checksum.Set(0);
  std::memcpy(hxk_PktFrameMappedPointerGet(pkt), h, sizeof h);
  return s->portID;
}

// A control packet is known by an IPv4 total length of exactly 20 + 8 + 24 = 52 and by its UDP
// destination port, so one with anything appended inside the datagram is not recognised.
bool GNL2_IsBFDPkt(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry l3{}, l4{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) != HXK_OK || l3.type != HXK_PKT_HDR_IPV4)
    return false;
  uint8_t buf[OZN_IPV4_HLEN];
  const uint8_t* ip = BytesAt(pkt, l3.offset, OZN_IPV4_HLEN, buf);
  if (ip == nullptr || OZN_HdrAt<OZN_IPv4Hdr>(ip)->totalLen.Get() != OZN_IPV4_HLEN + OZN_UDP_HLEN + BFD_PACKET_LEN)
    return false;
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK || l4.type != HXK_PKT_HDR_UDP)
    return false;
  const uint8_t* udp = BytesAt(pkt, l4.offset, OZN_UDP_HLEN, buf);
  return udp != nullptr && OZN_HdrAt<OZN_UdpHdr>(udp)->dstPort.Get() == GNL2_BFD_DST_PORT;
}

HXK_ReturnStatus GNL2AddBFDGeneveOpts(GNL2_Hxknic* hx, uint32_t* list, uint32_t* count) {
  *count = 0;
  if (hx->instance->bfd.latencyFlags & 1) list[(*count)++] = OZN_GENEVE_OPT_TUNNEL_LATENCY;
  return HXK_OK;
}

HXK_ReturnStatus GNL2_EncapBFDPkt(GNL2_Hxknic* hx, hxk_Pkt* pkt, hxk_Pkt** out) {
  GNL2_Instance* in = hx->instance;
  hxk_PktHeaderEntry l3{};
  HXK_ReturnStatus st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr);
  if (st != HXK_OK) return st;
  // Both encapsulation functions read the inner addresses at l3.offset without a further check, so
  // the whole basic header must lie inside the frame.
  if (l3.type != HXK_PKT_HDR_IPV4 || l3.offset + OZN_IPV4_HLEN > hxk_PktFrameLenGet(pkt)) return HXK_FAILURE;
  return in->bfd.encapType == GNL2_ENCAP_STT ? EncapStt(hx, in, pkt, out, l3) : EncapGeneve(hx, in, pkt, out, l3);
}

HXK_ReturnStatus GNL2_DecapBFDPkt(GNL2_Instance* in, hxk_Pkt* pkt, hxk_Pkt** out, GNL2_BFDRecvResult* result,
                                  const uint8_t** latency) {
  *latency = nullptr;
  return in->bfd.encapType == GNL2_ENCAP_STT ? DecapStt(in, pkt, out, result)
                                              : DecapGeneve(in, pkt, out, result, latency);
}

// ---- the uplink paths' part ----
void GNL2BFDReceive(GNL2_Instance* in, hxk_PktListIter* it) {
  hxk_Pkt* pkt = hxk_PktListIterGetPkt(it);
  hxk_Pkt* p = nullptr;
  GNL2_BFDRecvResult res{};
  const uint8_t* lat = nullptr;
  HXK_ReturnStatus st = GNL2_DecapBFDPkt(in, pkt, &p, &res, &lat);
  // HXK_EALREADY counts as success here: the packet was stripped in place. On a real failure the
  // original is still in the list, so it is taken out and released.
  if (st != HXK_OK && st != HXK_EALREADY) {
    ++in->stats.bfdFail;
    hxk_Pkt* gone = nullptr;
    hxk_PktListIterRemovePkt(it, &gone);
    hxk_PktRelease(gone);
    return;
  }
  // The option's words may sit anywhere in the frame.
  BFD_LatencyRecord rec{};
  if (lat) std::memcpy(&rec, lat, sizeof rec);
  if (st == HXK_OK) hxk_PktListIterReplace(it, p);
  hxk_Pkt* taken = nullptr;
  hxk_PktListIterRemovePkt(it, &taken);
  hxk_PktList l;
  hxk_PktListInit(&l);
  // BFD_ReceivePacket takes a list, so the packet moves to a private one of a single entry.
  // Whatever is left in it afterwards is released below.
  hxk_PktListAppendPkt(&l, taken);
  if (GNL2_DETAILED()) ++in->stats.bfdRecv;
  BFD_ReceivePacket(&l, GNL2_BFD_HDR_ROOM, res.localIP, res.remoteIP, lat ? &rec : nullptr, in->bfd.latencyFlags,
                    gnl2ModuleID);
  hxk_PktListReleaseAllPkts(&l);
}

// False means the packet is not ours to handle and the list is as it was. True means it was dealt
// with, either sent on encapsulated or, after a failure, removed and released.
bool GNL2BFDSend(GNL2_Instance* in, hxk_PktListIter* it) {
  hxk_Pkt* pkt = hxk_PktListIterGetPkt(it);
  GNL2_Hxknic* hx = GNL2_GetHxknicByPortIDLocked(in, hxk_PktSrcPortIDGet(pkt));
  if (hx == nullptr || !GNL2_IsBFDPkt(pkt)) return false;
  hxk_Pkt* p = nullptr;
  HXK_ReturnStatus st = GNL2_EncapBFDPkt(hx, pkt, &p);
  if (st == HXK_OK || st == HXK_EALREADY) {
    // Only a different packet has to be swapped into the list; after HXK_EALREADY p is the packet
    // already there.
    if (st == HXK_OK) hxk_PktListIterReplace(it, p);
    FC_FastpathActionDoNotCache(p, "BFD packet");
  } else {
    ++in->stats.bfdFail;
    GNL2_LOG(5, "[hxknic:%s ID:%u switch:%s] Failed to encap BFD pkt", hx->name, unsigned(hx->endpointID),
             in->psName);
    hxk_Pkt* gone = nullptr;
    hxk_PktListIterRemovePkt(it, &gone);
    hxk_PktRelease(gone);
    return true;
  }
  if (GNL2_DETAILED()) ++in->stats.bfdSent;
  hxk_PktListIterMove(it);
  return true;
}
