// Transmit offloads of encapsulated packets towards an uplink: the assists
// that prepare a packet for what the NIC can do, splitting a segmentation
// request so the first chunk carries whole segments, fixing the outer IPv4
// and UDP lengths and computing the outer UDP checksum in software. Chunks
// share the payload of the input through partial clones; only headers are
// copied.
//
// Header lengths in txOffload: a tunnel packet has outer L2 in bits 0-6,
// outer UDP plus Geneve in 7-15, outer L3 in 16-23, the segment size in
// 24-39, inner L2 in 40-46, inner L4 in 47-54 and inner L3 in 56-63; any
// other packet L2 in 0-6, L4 in 7-14, L3 in 16-23 and the segment size in
// 24-39.
#include "quillan_offload.h"

#include "ozn_wire_ip.h"

namespace ozn::quillan {

namespace {

constexpr uint64_t kTso = 1ull << 55;
constexpr uint64_t kTcpCsum = 1ull << 56;
constexpr uint64_t kOuterUdpCsum = 1ull << 57;
constexpr uint64_t kInnerTcpCsum = 1ull << 60;
constexpr uint64_t kInnerTcpProto = 1ull << 52;
constexpr uint64_t kInnerV6 = 1ull << 63;
constexpr uint64_t kKeepOuterCsum = 1ull << 6;
constexpr uint32_t kNoLcore = 0xFFFFFFFFu;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xFFFFu) + (s >> 16);
  return static_cast<uint32_t>(s);
}
uint64_t Sum16(const uint8_t* p, uint32_t n) {
  uint64_t s = 0;
  for (uint32_t i = 0; i + 1 < n; i += 2) s += Be16(p + i);
  if (n & 1u) s += static_cast<uint32_t>(p[n - 1]) << 8;
  return s;
}

bool Tunnel(const hxk_QuillanMbuf* m) { return (m->packetType & 0xF000u) == 0x5000u; }

// Lengths the headers can have, all of them inside the first buffer.
bool LensOK(const hxk_QuillanMbuf* m, const QuillanOffloadLens& l) {
  uint32_t H = l.oL2 + l.oL3 + l.oUdp + l.iL2 + l.iL3 + l.iL4;
  if (m->dataLen < H || m->pktLen < H || l.iL3 < 20) return false;
  if (l.tunnel && (l.oL3 < 20 || l.oUdp < 8)) return false;
  bool v6 = (m->olFlags >> 63) & 1u;
  return !v6 || l.iL3 >= 40;
}

}  // namespace

QuillanOffloadLens Quillan_OffloadLens(const hxk_QuillanMbuf* m) {
  uint64_t t = m->txOffload;
  QuillanOffloadLens l{};
  l.tunnel = Tunnel(m);
  l.mss = static_cast<uint32_t>((t >> 24) & 0xFFFFu);
  if (l.tunnel) {
    l.oL2 = t & 0x7Fu;
    l.oUdp = (t >> 7) & 0x1FFu;
    l.oL3 = (t >> 16) & 0xFFu;
    l.iL2 = (t >> 40) & 0x7Fu;
    l.iL4 = (t >> 47) & 0xFFu;
    l.iL3 = (t >> 56) & 0xFFu;
  } else {
    l.iL2 = t & 0x7Fu;
    l.iL4 = (t >> 7) & 0xFFu;
    l.iL3 = (t >> 16) & 0xFFu;
  }
  return l;
}

namespace {

// The outer UDP checksum the datagram has once the NIC completed the inner
// L4 checksum; `segment` is the inner L4 payload the pseudo-header counts.
void OuterUdpCsum(hxk_QuillanMbuf* m, const QuillanOffloadLens& l, uint32_t payload, uint32_t segment) {
  uint8_t* f = hxk_QuillanMbufData(m);
  auto* udp = OZN_HdrAt<OZN_UdpHdr>(f, l.oL2 + l.oL3);
  const auto* udpBytes = reinterpret_cast<const uint8_t*>(udp);
  uint32_t udpLen = l.oUdp + l.iL2 + l.iL3 + l.iL4 + payload;
  uint64_t s = udp->srcPort.Get() + udp->dstPort.Get() + 2ull * (udpLen & 0xFFFFu) + udp->checksum.Get();
  s += Sum16(udpBytes + OZN_UDP_HLEN, l.oUdp - OZN_UDP_HLEN + l.iL2);
  const uint8_t* ip = udpBytes + l.oUdp + l.iL2;
  uint32_t l4Len = l.iL4 + segment;
  uint32_t pseudo;
  if (m->olFlags & kInnerV6) {
    // the payload length of one segment in place of the header's
    const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(ip);
    s += Sum16(ip, OZN_IPV6_HLEN) - ip6->payloadLen.Get() + (l.iL3 - OZN_IPV6_HLEN + l4Len);
    uint8_t proto = (m->olFlags & (kInnerTcpProto | kInnerTcpCsum)) ? OZN_IPPROTO_TCP : OZN_IPPROTO_UDP;
    pseudo = hxk_NetCsumIPv6Pseudo(ip6->src, ip6->dst, proto, l4Len);
  } else {
    const auto* ip4 = OZN_HdrAt<OZN_IPv4Hdr>(ip);
    pseudo = Fold(Sum16(ip4->src.b, 8) + ip4->protocol + l4Len);
  }
  s += static_cast<uint16_t>(~pseudo);
  udp->checksum.Set(static_cast<uint16_t>(~Fold(s)));
  m->olFlags &= ~kOuterUdpCsum;
}

void Ip4Csum(uint8_t* ip, uint32_t len) {
  auto* h = OZN_HdrAt<OZN_IPv4Hdr>(ip);
  h->checksum.Set(0);
  h->checksum.Set(static_cast<uint16_t>(~Fold(Sum16(ip, len))));
}

}  // namespace

void QuillanOffloadFixOuterIPAndUDP(hxk_QuillanMbuf* m, uint32_t payload, uint32_t segmentSize, bool compute) {
  QuillanOffloadLens l = Quillan_OffloadLens(m);
  uint8_t* ip = hxk_QuillanMbufData(m) + l.oL2;
  uint32_t total = l.oL3 + l.oUdp + l.iL2 + l.iL3 + l.iL4 + payload;
  OZN_HdrAt<OZN_IPv4Hdr>(ip)->totalLen.Set(static_cast<uint16_t>(total));
  Ip4Csum(ip, l.oL3);
  auto* udp = OZN_HdrAt<OZN_UdpHdr>(ip, l.oL3);
  udp->len.Set(static_cast<uint16_t>(total - l.oL3));
  if (m->olFlags & kOuterUdpCsum) {
    if (compute) OuterUdpCsum(m, l, payload, (m->olFlags & kTso) ? segmentSize : payload);
  } else if (!(m->olFlags & kKeepOuterCsum)) {
    udp->checksum.Set(0);
  }
}

hxk_QuillanMbuf* QuillanOffloadMbufPartialClone(hxk_QuillanMbuf* seg, uint32_t offset, uint32_t length) {
  hxk_QuillanMbuf* c = hxk_QuillanMbufAlloc(kNoLcore, 64);
  if (c == nullptr) return nullptr;
  hxk_QuillanMbuf* owner = seg->indirect ? hxk_QuillanMbufOwnerOf(seg->bufAddr) : seg;
  if (owner == nullptr) {
    hxk_QuillanMbufFree(c, kNoLcore);
    return nullptr;
  }
  if (__atomic_load_n(&owner->refcnt, __ATOMIC_ACQUIRE) == 1)
    owner->refcnt = 2;  // the only holder: nobody races
  else
    __atomic_add_fetch(&owner->refcnt, 1, __ATOMIC_ACQ_REL);
  c->bufAddr = seg->bufAddr;
  c->bufLen = seg->bufLen;
  c->dataOff = static_cast<uint16_t>(seg->dataOff + offset);
  c->dataLen = static_cast<uint16_t>(length);
  c->pktLen = 0;
  c->next = nullptr;
  c->nbSegs = 1;
  c->indirect = 1;
  c->privSize = seg->privSize;
  return c;
}

HXK_ReturnStatus QuillanOffloadTSOSplit(hxk_QuillanMbuf* m, uint32_t firstPayload, hxk_QuillanMbuf** res,
                                        uint32_t* count) {
  QuillanOffloadLens l = Quillan_OffloadLens(m);
  uint32_t H = l.H();
  // every header a chunk copies sits in the first segment
  if (!LensOK(m, l) || l.iL4 < OZN_TCP_HLEN) return HXK_BAD_PARAM;
  const uint8_t* in = hxk_QuillanMbufData(m);
  const auto* tcpIn = OZN_HdrAt<OZN_TcpHdr>(in, H - l.iL4);
  if (tcpIn->flags & OZN_TCP_URG) return HXK_NOT_SUPPORTED;
  uint32_t P = m->pktLen - H;
  if (P == firstPayload || firstPayload == 0) {
    res[0] = m;
    *count = 1;
    return HXK_OK;
  }
  uint32_t cap = *count, n = 0, done = 0;
  uint32_t ipOff = H - l.iL4 - l.iL3;
  bool v6 = OZN_HdrAt<OZN_IPv6Hdr>(in, ipOff)->Version() == 6;
  uint16_t id = v6 ? 0 : OZN_HdrAt<OZN_IPv4Hdr>(in, ipOff)->id.Get();
  uint32_t seq = tcpIn->seq.Get();
  uint8_t flags = tcpIn->flags;
  uint32_t mss = l.mss ? l.mss : firstPayload;
  while (done < P && n < cap) {
    bool last = n + 1 == cap || P - done <= firstPayload;
    uint32_t pay = last ? P - done : firstPayload;
    hxk_QuillanMbuf* p = hxk_QuillanMbufAlloc(kNoLcore, H);
    if (p == nullptr) {
      hxk_QuillanMbufFreeBulk(res, n);
      return HXK_NO_MEMORY;
    }
    res[n++] = p;
    std::memcpy(hxk_QuillanMbufData(p), in, H);
    p->olFlags = m->olFlags;
    p->txOffload = m->txOffload;
    p->packetType = m->packetType;
    p->vlanTci = m->vlanTci;
    p->srcPortID = m->srcPortID;
    p->pktLen = H + pay;
    // clones of the input's segments over [H + done, H + done + pay)
    hxk_QuillanMbuf* tail = p;
    uint32_t want = H + done, left = pay, pos = 0;
    for (hxk_QuillanMbuf* s = m; s != nullptr && left > 0; s = s->next) {
      uint32_t end = pos + s->dataLen;
      if (end > want) {
        uint32_t from = want - pos, take = std::min(left, end - want);
        hxk_QuillanMbuf* c = QuillanOffloadMbufPartialClone(s, from, take);
        if (c == nullptr) {
          hxk_QuillanMbufFreeBulk(res, n);
          return HXK_NO_MEMORY;
        }
        tail->next = c;
        tail = c;
        ++p->nbSegs;
        want += take;
        left -= take;
      }
      pos = end;
    }
    if (left > 0) {  // the chain is shorter than its packet length says
      hxk_QuillanMbufFreeBulk(res, n);
      return HXK_BAD_PARAM;
    }
    bool single = n == 1 && firstPayload <= mss;
    if (last || single) {
      p->olFlags = (p->olFlags & ~kTso) | (l.tunnel ? kInnerTcpCsum : kTcpCsum);
      p->txOffload &= ~(0xFFFFull << 24);
    }
    uint8_t* ip = hxk_QuillanMbufData(p) + ipOff;
    if (v6) {
      OZN_HdrAt<OZN_IPv6Hdr>(ip)->payloadLen.Set(static_cast<uint16_t>(H + pay - ipOff - OZN_IPV6_HLEN));
    } else {
      auto* ip4 = OZN_HdrAt<OZN_IPv4Hdr>(ip);
      ip4->totalLen.Set(static_cast<uint16_t>(H + pay - ipOff));
      ip4->id.Set(static_cast<uint16_t>(id + done / mss));
      Ip4Csum(ip, l.iL3);
    }
    auto* tcp = OZN_HdrAt<OZN_TcpHdr>(hxk_QuillanMbufData(p), H - l.iL4);
    tcp->seq.Set(seq + done);
    // SYN on the first segment only; FIN, RST and PSH on the last.
    constexpr uint8_t kLastOnly = OZN_TCP_FIN | OZN_TCP_RST | OZN_TCP_PSH;
    if (last)
      tcp->flags = static_cast<uint8_t>(flags & ~OZN_TCP_SYN);
    else if (n == 1)
      tcp->flags = static_cast<uint8_t>(flags & ~kLastOnly);
    else
      tcp->flags = static_cast<uint8_t>(flags & ~(kLastOnly | OZN_TCP_SYN));
    uint32_t tcpLen = l.iL4 + pay;
    uint32_t pseudo;
    if (v6) {
      const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(ip);
      pseudo = hxk_NetCsumIPv6Pseudo(ip6->src, ip6->dst, OZN_IPPROTO_TCP, tcpLen);
    } else {
      pseudo = Fold(Sum16(OZN_HdrAt<OZN_IPv4Hdr>(ip)->src.b, 8) + OZN_IPPROTO_TCP + tcpLen);
    }
    tcp->checksum.Set(static_cast<uint16_t>(pseudo));
    done += pay;
  }
  hxk_QuillanMbufFree(m, kNoLcore);
  *count = n;
  return HXK_OK;
}

namespace {

// What the NIC's Geneve offload takes: its header limit and, when it has one,
// its limit on the Geneve options (the length in the Geneve header's first
// byte, in words).
bool WithinGeneveLimits(const hxk_QuillanMbuf* m, const QuillanOffloadLens& l, const hxk_QuillanGeneveOffload& g) {
  if (g.maxHeaderLen != 0 && l.H() > g.maxHeaderLen) return false;
  if (!(g.flags & HXK_QUILLAN_GENEVE_OPTLEN_LIMIT) || l.oUdp <= 8) return true;
  const uint8_t first = hxk_QuillanMbufData(const_cast<hxk_QuillanMbuf*>(m))[l.oL2 + l.oL3 + 8];
  return (first & 63u) * 4u <= g.maxOptionLen;
}

HXK_ReturnStatus Assist(QuillanPort* port, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res, uint32_t* count, bool obo) {
  QuillanOffloadLens l = Quillan_OffloadLens(m);
  if (!l.tunnel) return HXK_BAD_PARAM;
  if (obo && l.oL2 + l.oL3 + l.oUdp + l.iL2 > 126) return HXK_LIMIT_EXCEEDED;
  if (!LensOK(m, l)) return HXK_BAD_PARAM;
  // the uplink's writer keeps the limits its capability query found
  if (!obo && port != nullptr && port->writer != nullptr &&
      !WithinGeneveLimits(m, l, rte_port_uplink_writer_caps(port->writer)->geneve))
    return HXK_LIMIT_EXCEEDED;
  uint32_t P = m->pktLen - l.H();
  if (!(m->olFlags & kTso)) {
    *count = 0;
    if (m->olFlags & kOuterUdpCsum) OuterUdpCsum(m, l, P, P);
    return HXK_OK;
  }
  if (l.mss == 0) return HXK_BAD_PARAM;
  uint32_t r = P % l.mss;
  bool csum = !obo || (m->olFlags & kOuterUdpCsum);
  HXK_ReturnStatus st = QuillanOffloadTSOSplit(m, P - r, res, count);
  if (st != HXK_OK) return st;
  QuillanOffloadFixOuterIPAndUDP(res[0], obo ? l.mss : P - r, l.mss, csum);
  if (*count == 2) QuillanOffloadFixOuterIPAndUDP(res[1], r, r, csum);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus Quillan_OffloadGeneveAssist(QuillanPort* port, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res,
                                             uint32_t* count) {
  return Assist(port, m, res, count, false);
}

HXK_ReturnStatus Quillan_OffloadOBOAssist(QuillanPort* port, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res,
                                          uint32_t* count) {
  return Assist(port, m, res, count, true);
}

}  // namespace ozn::quillan
