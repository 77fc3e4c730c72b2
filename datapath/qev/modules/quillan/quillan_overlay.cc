// Geneve on the fast path: the outer header that the slow path prepared is
// put in front of each packet of an encapsulating flow, stripped from each
// packet of a decapsulating one, and already encapsulated packets towards
// an uplink get their outer checksum ready for the port's offload assist.
#include "ozn_wire_tunnel.h"
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

// The outer headers without options, and what the outer IPv4 and UDP
// lengths count beyond the inner frame and the options.
constexpr uint32_t kOuterLen = sizeof(OZN_GeneveOuterHdrs);
constexpr uint32_t kOverIP = kOuterLen - offsetof(OZN_GeneveOuterHdrs, ip);
constexpr uint32_t kOverUdp = kOuterLen - offsetof(OZN_GeneveOuterHdrs, udp);

// The first 16-bit word of an IPv4 header: version, IHL and TOS.
inline OZN_Be16* FirstWord(uint8_t* ip) { return OZN_HdrAt<OZN_Be16>(ip); }

inline uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFFu) + (s >> 16);
  return static_cast<uint16_t>(s);
}
// One's-complement update of a header checksum for a changed 16-bit word.
inline uint16_t CsumReplace(uint16_t csum, uint16_t oldw, uint16_t neww) {
  return static_cast<uint16_t>(~Fold(static_cast<uint16_t>(~csum) + static_cast<uint16_t>(~oldw) + neww));
}

constexpr uint64_t kOlVlan = 1ull << 0;
constexpr uint64_t kOlTso = 1ull << 55;
constexpr uint64_t kOlOuterUdpCsum = 1ull << 57;
constexpr uint64_t kOlAssist = (1ull << 55) | (1ull << 60) | (1ull << 61);

struct EncapCache {
  uint16_t mtu;
  uint16_t outerTci;
  uint8_t innerUdpEntropy;
  uint8_t outerDscp;
  uint16_t optLen;
};
EncapCache CacheOf(const QuillanActionObject* a) {
  EncapCache c;
  std::memcpy(&c.mtu, a->overlay, 2);
  std::memcpy(&c.outerTci, a->overlay + 2, 2);
  c.innerUdpEntropy = a->overlay[4];
  c.outerDscp = a->overlay[5];
  std::memcpy(&c.optLen, a->overlay + 6, 2);
  return c;
}
constexpr uint32_t kTemplateAt = 40;
// The template holds the longest outer header the fast path writes.
constexpr uint32_t kTemplateLen = 64;

void SetInnerDscp(uint8_t* l3, bool v6, uint8_t dscp) {
  if (!v6) {
    auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(l3);
    uint16_t oldw = FirstWord(l3)->Get();
    ip->tos = static_cast<uint8_t>((dscp << 2) | (ip->tos & 3u));
    ip->checksum.Set(CsumReplace(ip->checksum.Get(), oldw, FirstWord(l3)->Get()));
  } else {
    // The traffic class straddles the first two bytes.
    uint8_t* b = OZN_HdrAt<OZN_IPv6Hdr>(l3)->verTcFlow.b;
    uint8_t tc = static_cast<uint8_t>((dscp << 2) | ((b[1] >> 4) & 3u));
    b[0] = static_cast<uint8_t>(0x60 | (tc >> 4));
    b[1] = static_cast<uint8_t>((tc << 4) | (b[1] & 0xFu));
  }
}
uint8_t InnerDscp(const uint8_t* l3, bool v6) {
  if (!v6) return OZN_HdrAt<OZN_IPv4Hdr>(l3)->Dscp();
  return static_cast<uint8_t>(OZN_HdrAt<OZN_IPv6Hdr>(l3)->TrafficClass() >> 2);
}

// The outer source port from the inner connection (top two bits set, so
// always 49152-65535); false when the inner L4 header is not in the first
// segment.
bool EntropyPort(hxk_QuillanMbuf* m, const QuillanFlowKey* key, bool v6, uint32_t l2, uint16_t* port) {
  uint32_t l3 = static_cast<uint32_t>((m->txOffload >> 16) & 0xFFu);
  const uint8_t* d = hxk_QuillanMbufData(m);
  if (l3 == 0) {
    if (v6) l3 = OZN_IPV6_HLEN;
    else if (m->dataLen > l2) l3 = OZN_HdrAt<OZN_IPv4Hdr>(d, l2)->HeaderLen();
    m->txOffload = (m->txOffload & ~(0xFFull << 16)) | (static_cast<uint64_t>(l3 & 0xFFu) << 16);
  }
  bool tcp = (m->packetType & 0xF00u) == 0x100u;
  if (m->dataLen < l2 + l3 + (tcp ? OZN_TCP_HLEN : OZN_UDP_HLEN) || l3 == 0) return false;
  const uint8_t* ip = d + l2;
  // The key: both addresses, the protocol, a zero byte and both ports.
  uint8_t buf[40];
  uint32_t n;
  if (!v6) {
    const auto* ip4 = OZN_HdrAt<OZN_IPv4Hdr>(ip);
    std::memcpy(buf, ip4->src.b, 4);
    std::memcpy(buf + 4, ip4->dst.b, 4);
    buf[8] = tcp ? OZN_IPPROTO_TCP : ip4->protocol;
    n = 9;
  } else {
    std::memcpy(buf, key->b + 24, 32);
    buf[32] = tcp ? OZN_IPPROTO_TCP : OZN_IPPROTO_UDP;
    n = 33;
  }
  buf[n++] = 0;
  std::memcpy(buf + n, ip + l3, 2 * sizeof(OZN_Be16));
  n += 2 * sizeof(OZN_Be16);
  uint32_t crc = Quillan_CrcBytes(buf, n, 0xFFFF3FFFu);
  *port = static_cast<uint16_t>((~crc & 0xFFFFu) | 0xC000u);
  return true;
}

// Hands a packet to the output port's offload assist; false when it has
// none or the assist failed (the caller drops the packet).
bool Assist(QuillanFastpath* fp, uint32_t outPort, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res, uint32_t* count) {
  QuillanPort& p = fp->sw->ports[outPort & 0x7Fu];
  auto fn = reinterpret_cast<QuillanOffloadAssistFn>(p.encapAssist);
  *count = 2;
  if (fn == nullptr) return false;
  return fn(&p, m, res, count) == HXK_OK;
}

void Drop(QuillanFastpath* fp, hxk_QuillanMbuf* m, uint8_t inPort, uint64_t* bytes) {
  if (bytes != nullptr) *bytes -= m->pktLen;
  hxk_QuillanMbufFree(m, fp->lcore);
  fp->stats[inPort].rxDrops += 1;
}

// Adds the results of one packet to out[] in order; the packet itself when
// the assist fixed it in place.
void Emit(hxk_QuillanMbuf** out, uint32_t* n, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res, uint32_t count) {
  if (count == 0) {
    out[(*n)++] = m;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) out[(*n)++] = res[i];
}

}  // namespace

bool Quillan_GeneveEncapOne(QuillanFastpath* fp, const QuillanFlowKey* key, QuillanActionObject* a,
                            hxk_QuillanMbuf* m, hxk_QuillanMbuf** res, uint32_t* count) {
  EncapCache c = CacheOf(a);
  uint32_t H = kOuterLen + c.optLen;
  *count = 0;
  if (H > kTemplateLen) return false;
  if (!(m->olFlags & kOlTso) && m->pktLen + H > c.mtu + OZN_ETH_HLEN) return false;
  uint32_t oldLen = m->pktLen;
  if (H > m->dataOff || oldLen + c.optLen + kOverIP > 65534u) return false;
  bool v6 = (key->b[12] & QUILLAN_KEY_F_IPV6) != 0;
  uint32_t l2 = static_cast<uint32_t>(m->txOffload & 0x7Fu);
  if (l2 == 0) l2 = OZN_ETH_HLEN;
  uint8_t* inner = hxk_QuillanMbufData(m);
  uint16_t sport = 0;
  uint32_t l4 = m->packetType & 0xF00u;
  bool hashPorts = (l4 == 0x100u || (l4 == 0x200u && c.innerUdpEntropy)) && !(key->b[12] & 1u);
  if (hashPorts && !EntropyPort(m, key, v6, l2, &sport)) return false;
  bool ipOk = m->dataLen >= l2 + (v6 ? OZN_IPV6_HLEN : OZN_IPV4_HLEN);
  if (ipOk && c.outerDscp) SetInnerDscp(inner + l2, v6, a->dscp);
  uint8_t dscp = ipOk ? InnerDscp(inner + l2, v6) : 0;

  m->dataOff = static_cast<uint16_t>(m->dataOff - H);
  m->dataLen = static_cast<uint16_t>(m->dataLen + H);
  m->pktLen += H;
  uint8_t* f = hxk_QuillanMbufData(m);
  // The template ends where the inner frame starts; only its last H bytes
  // are the header (the headroom may hold no more than that).
  std::memcpy(f, a->overlay + kTemplateAt + (kTemplateLen - H), H);
  auto* o = OZN_HdrAt<OZN_GeneveOuterHdrs>(f);
  uint16_t total = static_cast<uint16_t>(oldLen + c.optLen + kOverIP);
  o->ip.totalLen.Set(total);
  uint16_t csum = CsumReplace(o->ip.checksum.Get(), 0, total);
  if (dscp != 0) {
    uint8_t* first = f + offsetof(OZN_GeneveOuterHdrs, ip);
    uint16_t oldw = FirstWord(first)->Get();
    o->ip.tos = static_cast<uint8_t>(dscp << 2);
    csum = CsumReplace(csum, oldw, FirstWord(first)->Get());
  }
  o->ip.checksum.Set(csum);
  OZN_UdpHdr* udp = &o->udp;
  if (hashPorts) udp->srcPort.Set(sport);
  uint16_t udpLen = static_cast<uint16_t>(oldLen + c.optLen + kOverUdp);
  udp->len.Set(udpLen);
  if (c.outerTci != 0) {
    m->olFlags |= kOlVlan;
    m->vlanTci = static_cast<uint16_t>(m->vlanTci | c.outerTci);
  }
  uint64_t ol = m->olFlags;
  uint64_t inner4 = (ol >> 56) & 0xFu;
  m->olFlags = (ol & ~(0xFull << 56)) | (inner4 << 60) | (1ull << 8) | (1ull << 57) | (1ull << 58);
  m->segID = a->segID;
  uint32_t pt = m->packetType;
  uint32_t hi = ((pt >> 28) + 4u) & 0xFu;
  m->packetType = ((pt & 0xFFFu) << 16) | (hi << 28) | 0x5211u;
  uint64_t tx = m->txOffload;
  // the inner L3 length moves to bits 56-63, where the offloads read it
  tx = (tx & (0xFFFFull << 24)) | ((tx & 0xFFFFull) << 40) | (((tx >> 16) & 0xFFull) << 56);
  tx |= OZN_ETH_HLEN | (uint64_t{OZN_IPV4_HLEN} << 16) | (static_cast<uint64_t>((c.optLen + kOverUdp) & 0x1FFu) << 7);
  m->txOffload = tx;
  if (m->olFlags & kOlAssist) return Assist(fp, a->outPort, m, res, count);
  udp->checksum.Set(Fold(static_cast<uint16_t>(~udp->checksum.Get()) + static_cast<uint32_t>(udpLen)));
  return true;
}

uint32_t QuillanGNL2EncapActionPkts(QuillanFastpath* fp, const QuillanFlowKey* key, hxk_QuillanMbuf** pkts,
                                    hxk_QuillanMbuf** outPkts, uint32_t* count, uint8_t inPort,
                                    QuillanActionObject* a, uint64_t* bytes, int64_t* perPkt, uint32_t* extra) {
  uint32_t n = *count, w = 0, dropped = 0;
  for (uint32_t i = 0; i < n; ++i) {
    hxk_QuillanMbuf* m = pkts[i];
    hxk_QuillanMbuf* res[2];
    uint32_t rc = 0;
    uint64_t before = m->pktLen;
    if (!Quillan_GeneveEncapOne(fp, key, a, m, res, &rc)) {
      // the buffer is the caller's only if the headers never moved
      if (bytes != nullptr) *bytes -= before;
      hxk_QuillanMbufFree(m, fp->lcore);
      fp->stats[inPort].rxDrops += 1;
      ++dropped;
      continue;
    }
    Emit(outPkts, &w, m, res, rc);
  }
  if (extra != nullptr && w > n - dropped) *extra += w - (n - dropped);
  std::memcpy(pkts, outPkts, w * sizeof(void*));
  *count = w;
  *perPkt += kOuterLen + CacheOf(a).optLen;
  return dropped;
}

uint32_t QuillanGNL2DecapActionPkts(hxk_QuillanMbuf** pkts, uint32_t count, int64_t* perPkt) {
  uint32_t H = kOuterLen;
  for (uint32_t i = 0; i < count; ++i) {
    hxk_QuillanMbuf* m = pkts[i];
    if (m->dataLen <= offsetof(OZN_GeneveOuterHdrs, geneve)) continue;
    H = OZN_HdrAt<OZN_GeneveOuterHdrs>(hxk_QuillanMbufData(m))->geneve.OptBytes() + kOuterLen;
    if (H <= m->dataLen) {
      m->dataOff = static_cast<uint16_t>(m->dataOff + H);
      m->dataLen = static_cast<uint16_t>(m->dataLen - H);
      m->pktLen -= H;
    }
    uint32_t pt = m->packetType, hi = pt >> 28;
    m->packetType = ((pt >> 16) & 0xFFFu) | ((hi >= 4 ? hi - 4 : 0) << 28);
    uint64_t tx = m->txOffload;
    m->txOffload = (tx & (0xFFFFull << 24)) | ((tx >> 40) & 0xFFFFull) | (((tx >> 56) & 0xFFull) << 16);
    if (m->olFlags & (1ull << 7)) m->olFlags |= 1ull << 6;
    m->olFlags &= ~((1ull << 0) | (1ull << 7));
    m->vlanTci = 0;
  }
  *perPkt -= H;
  return 0;
}

bool Quillan_V4EncapOne(QuillanFastpath* fp, QuillanActionObject* a, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res,
                        uint32_t* count) {
  *count = 0;
  if ((m->packetType & 0xF000u) != 0x5000u || !(m->olFlags & kOlOuterUdpCsum)) return true;
  uint32_t l2 = static_cast<uint32_t>(m->txOffload & 0x7Fu);
  uint32_t l3 = static_cast<uint32_t>((m->txOffload >> 16) & 0xFFu);
  if (m->dataLen < l2 + l3 + OZN_UDP_HLEN) return false;
  auto* udp = OZN_HdrAt<OZN_UdpHdr>(hxk_QuillanMbufData(m), l2 + l3);
  uint16_t c = udp->checksum.Get();
  udp->checksum.Set(
      static_cast<uint16_t>(~Fold(static_cast<uint16_t>(~c) + static_cast<uint16_t>(~udp->len.Get()))));
  return Assist(fp, a->outPort, m, res, count);
}

uint32_t QuillanV4EncapActionPkts(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, hxk_QuillanMbuf** outPkts,
                                  uint32_t* count, uint8_t inPort, QuillanActionObject* a, uint64_t* bytes) {
  uint32_t n = *count, w = 0, dropped = 0;
  for (uint32_t i = 0; i < n; ++i) {
    hxk_QuillanMbuf* m = pkts[i];
    hxk_QuillanMbuf* res[2];
    uint32_t rc = 0;
    if (!Quillan_V4EncapOne(fp, a, m, res, &rc)) {
      Drop(fp, m, inPort, bytes);
      ++dropped;
      continue;
    }
    Emit(outPkts, &w, m, res, rc);
  }
  std::memcpy(pkts, outPkts, w * sizeof(void*));
  *count = w;
  return dropped;
}

}  // namespace ozn::quillan
