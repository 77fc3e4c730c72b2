// Geneve on the fast path: the outer header that the slow path prepared is
// put in front of each packet of an encapsulating flow, stripped from each
// packet of a decapsulating one, and already encapsulated packets towards
// an uplink get their outer checksum ready for the port's offload assist.
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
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

void SetInnerDscp(uint8_t* ip, bool v6, uint8_t dscp) {
  if (!v6) {
    uint16_t oldw = Be16(ip);
    ip[1] = static_cast<uint8_t>((dscp << 2) | (ip[1] & 3u));
    Put16(ip + 10, CsumReplace(Be16(ip + 10), oldw, Be16(ip)));
  } else {
    uint8_t tc = static_cast<uint8_t>((dscp << 2) | ((ip[1] >> 4) & 3u));
    ip[0] = static_cast<uint8_t>(0x60 | (tc >> 4));
    ip[1] = static_cast<uint8_t>((tc << 4) | (ip[1] & 0xFu));
  }
}
uint8_t InnerDscp(const uint8_t* ip, bool v6) {
  if (!v6) return static_cast<uint8_t>(ip[1] >> 2);
  return static_cast<uint8_t>((((ip[0] & 0xFu) << 4) | (ip[1] >> 4)) >> 2);
}

// The outer source port from the inner connection (top two bits set, so
// always 49152-65535); false when the inner L4 header is not in the first
// segment.
bool EntropyPort(hxk_QuillanMbuf* m, const QuillanFlowKey* key, bool v6, uint32_t l2, uint16_t* port) {
  uint32_t l3 = static_cast<uint32_t>((m->txOffload >> 16) & 0xFFu);
  const uint8_t* d = hxk_QuillanMbufData(m);
  if (l3 == 0) {
    if (v6) l3 = 40;
    else if (m->dataLen > l2) l3 = (d[l2] & 0xFu) * 4u;
    m->txOffload = (m->txOffload & ~(0xFFull << 16)) | (static_cast<uint64_t>(l3 & 0xFFu) << 16);
  }
  bool tcp = (m->packetType & 0xF00u) == 0x100u;
  if (m->dataLen < l2 + l3 + (tcp ? 20u : 8u) || l3 == 0) return false;
  const uint8_t* ip = d + l2;
  uint8_t buf[40];
  uint32_t n;
  if (!v6) {
    std::memcpy(buf, ip + 12, 8);
    buf[8] = tcp ? 6 : ip[9];
    n = 9;
  } else {
    std::memcpy(buf, key->b + 24, 32);
    buf[32] = tcp ? 6 : 17;
    n = 33;
  }
  buf[n++] = 0;
  std::memcpy(buf + n, ip + l3, 4);
  n += 4;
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
  uint32_t H = 50u + c.optLen;
  *count = 0;
  if (H > 64) return false;
  if (!(m->olFlags & kOlTso) && m->pktLen + H > c.mtu + 14u) return false;
  uint32_t oldLen = m->pktLen;
  if (H > m->dataOff || oldLen + c.optLen + 36u > 65534u) return false;
  bool v6 = (key->b[12] & QUILLAN_KEY_F_IPV6) != 0;
  uint32_t l2 = static_cast<uint32_t>(m->txOffload & 0x7Fu);
  if (l2 == 0) l2 = 14;
  uint8_t* inner = hxk_QuillanMbufData(m);
  uint16_t sport = 0;
  uint32_t l4 = m->packetType & 0xF00u;
  bool hashPorts = (l4 == 0x100u || (l4 == 0x200u && c.innerUdpEntropy)) && !(key->b[12] & 1u);
  if (hashPorts && !EntropyPort(m, key, v6, l2, &sport)) return false;
  bool ipOk = m->dataLen >= l2 + (v6 ? 40u : 20u);
  if (ipOk && c.outerDscp) SetInnerDscp(inner + l2, v6, a->dscp);
  uint8_t dscp = ipOk ? InnerDscp(inner + l2, v6) : 0;

  m->dataOff = static_cast<uint16_t>(m->dataOff - H);
  m->dataLen = static_cast<uint16_t>(m->dataLen + H);
  m->pktLen += H;
  uint8_t* f = hxk_QuillanMbufData(m);
  // The template ends where the inner frame starts; only its last H bytes
  // are the header (the headroom may hold no more than that).
  std::memcpy(f, a->overlay + kTemplateAt + (64 - H), H);
  uint8_t* ip = f + 14;
  uint16_t total = static_cast<uint16_t>(oldLen + c.optLen + 36u);
  Put16(ip + 2, total);
  uint16_t csum = CsumReplace(Be16(ip + 10), 0, total);
  if (dscp != 0) {
    uint16_t oldw = Be16(ip);
    ip[1] = static_cast<uint8_t>(dscp << 2);
    csum = CsumReplace(csum, oldw, Be16(ip));
  }
  Put16(ip + 10, csum);
  uint8_t* udp = f + 34;
  if (hashPorts) Put16(udp, sport);
  uint16_t udpLen = static_cast<uint16_t>(oldLen + c.optLen + 16u);
  Put16(udp + 4, udpLen);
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
  tx |= 14u | (20ull << 16) | (static_cast<uint64_t>((c.optLen + 16u) & 0x1FFu) << 7);
  m->txOffload = tx;
  if (m->olFlags & kOlAssist) return Assist(fp, a->outPort, m, res, count);
  Put16(udp + 6, Fold(static_cast<uint16_t>(~Be16(udp + 6)) + static_cast<uint32_t>(udpLen)));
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
  *perPkt += 50 + CacheOf(a).optLen;
  return dropped;
}

uint32_t QuillanGNL2DecapActionPkts(hxk_QuillanMbuf** pkts, uint32_t count, int64_t* perPkt) {
  uint32_t H = 50;
  for (uint32_t i = 0; i < count; ++i) {
    hxk_QuillanMbuf* m = pkts[i];
    if (m->dataLen <= 42) continue;
    H = (hxk_QuillanMbufData(m)[42] & 63u) * 4u + 50u;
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
  if (m->dataLen < l2 + l3 + 8) return false;
  uint8_t* udp = hxk_QuillanMbufData(m) + l2 + l3;
  uint16_t c = Be16(udp + 6);
  Put16(udp + 6, static_cast<uint16_t>(~Fold(static_cast<uint16_t>(~c) + static_cast<uint16_t>(~Be16(udp + 4)))));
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
