// VXLAN encapsulation of one inner frame towards a remote tunnel endpoint.
// Outer headers (50 bytes) go in the packet's headroom when it has room and
// its buffer is ours; else only the bytes that change are copied.
#include <array>
#include <cstring>

#include "gnl2_int.h"

namespace {

constexpr uint16_t kHdrEth = 0x1801, kHdrIPv4 = 0x2001, kHdrIPv6 = 0x2002, kHdrUDP = 0x4002, kHdrVXLAN = 0x8001;

// CRC-32C a byte at a time: the entropy port is on every encapsulation.
constexpr std::array<uint32_t, 256> Crc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32c = Crc32cTable();

uint32_t Crc32cStep(uint32_t crc, uint8_t byte) { return (crc >> 8) ^ kCrc32c[(crc ^ byte) & 0xffu]; }

// The processor's CRC-32C instruction where it has one: eight key bytes a
// step, then the rest singly; the same value as the table.
__attribute__((target("sse4.2"))) uint32_t Crc32cInsn(const uint8_t* key, uint32_t len, uint32_t crc) {
  uint64_t wide = crc;
  uint32_t at = 0;
  for (uint64_t w; at + 8 <= len; at += 8) wide = __builtin_ia32_crc32di(wide, (std::memcpy(&w, key + at, 8), w));
  crc = static_cast<uint32_t>(wide);
  while (at < len) crc = __builtin_ia32_crc32qi(crc, key[at++]);
  return crc;
}
const bool kCrc32cInsn = __builtin_cpu_supports("sse4.2");

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Summed as five 32-bit words in memory order, folded, then put in network
// order: the one's complement sum is the same in either byte order.
uint16_t IPv4Checksum(const uint8_t* h) {
  uint64_t sum = 0;
  for (int i = 0; i < 20; i += 4) {
    uint32_t w;
    std::memcpy(&w, h + i, 4);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t folded = static_cast<uint16_t>(~sum);
  return static_cast<uint16_t>(folded << 8 | folded >> 8);
}

// Appends the TCP ports of a TCP packet to the key.
void AppendPorts(hxk_Pkt* pkt, uint8_t* key, uint32_t* len) {
  hxk_PktHeaderEntry l4{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK) return;
  if (hxk_PktCopyBytesOut(key + *len, 4, l4.offset, pkt) == HXK_OK) *len += 4;
}

}  // namespace

// Shared by every STT packet the module sends.
std::atomic<uint64_t> sttAckSeq{0};

uint16_t GNL2_EntropySourcePort(hxk_Pkt* pkt, bool udpPorts, uint8_t* tos) {
  uint8_t key[40];
  uint32_t len = 0;
  *tos = 0;
  hxk_PktHeaderEntry l3{};
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &l3, nullptr) == HXK_OK) {
    uint8_t h[40];
    if (l3.type == kHdrIPv4 && hxk_PktCopyBytesOut(h, 20, l3.offset, pkt) == HXK_OK) {
      std::memcpy(key, h + 12, 8);
      key[8] = h[9];
      key[9] = 0;
      len = 10;
      *tos = h[1];
      bool fragment = ((h[6] & 0x3f) | h[7]) != 0;
      if (!fragment && (h[9] == 6 || (udpPorts && h[9] == 17))) AppendPorts(pkt, key, &len);
    } else if (l3.type == kHdrIPv6 && hxk_PktCopyBytesOut(h, 40, l3.offset, pkt) == HXK_OK) {
      std::memcpy(key, h + 8, 32);
      key[32] = h[6];
      key[33] = 0;
      len = 34;
      *tos = uint8_t((h[0] << 4) | (h[1] >> 4));
      if (h[6] == 6 || (udpPorts && h[6] == 17)) AppendPorts(pkt, key, &len);
    }
  }
  if (len == 0) {
    uint8_t eth[14];
    if (hxk_PktCopyBytesOut(eth, 14, 0, pkt) != HXK_OK) std::memset(eth, 0, sizeof eth);
    std::memcpy(key, eth + 3, 3);
    std::memcpy(key + 3, eth + 9, 3);
    std::memcpy(key + 6, eth + 12, 2);
    len = 8;
  }
  uint32_t crc = 0xffff3fffu;
  if (kCrc32cInsn) crc = Crc32cInsn(key, len, crc);
  else
    for (uint32_t i = 0; i < len; ++i) crc = Crc32cStep(crc, key[i]);
  return static_cast<uint16_t>(~crc | 0xc000u);
}

void GNL2_EncapWriteOuterIPv4(uint8_t* h, const GNL2_Hxknic* hxknic, const GNL2_VTEPXlate* record, uint8_t tos,
                              uint32_t totalLen, uint8_t protocol) {
  std::memcpy(h, record->outerDstMac, 6);
  std::memcpy(h + 6, hxknic->mac, 6);
  Put16(h + 12, 0x0800);
  uint8_t* ip = h + 14;
  ip[0] = 0x45;
  ip[1] = tos;
  Put16(ip + 2, static_cast<uint16_t>(totalLen));
  Put16(ip + 4, 0);
  ip[6] = 0x40;
  ip[7] = 0;
  ip[8] = 64;
  ip[9] = protocol;
  Put16(ip + 10, 0);
  std::memcpy(ip + 12, &hxknic->ip, 4);
  std::memcpy(ip + 16, &record->dstIP, 4);
  Put16(ip + 10, IPv4Checksum(ip));
}

void GNL2_EncapWriteSttTcp(uint8_t* tcp, uint16_t sport, uint32_t frameLen, uint32_t src, uint32_t dst) {
  Put16(tcp, sport);
  Put16(tcp + 2, GNL2_STT_PORT);
  // The sequence number's high half is the frame's length.
  Put16(tcp + 4, static_cast<uint16_t>(frameLen + 18));
  const uint32_t ack = static_cast<uint32_t>(sttAckSeq.fetch_add(1));
  Put16(tcp + 8, static_cast<uint16_t>(ack >> 16));
  Put16(tcp + 10, static_cast<uint16_t>(ack));
  tcp[12] = 0x50;
  tcp[13] = 0x18;
  Put16(tcp + 14, 0xffff);
  // The platform's pseudo-header sum is folded, not complemented: as it
  // stands it is the seed a NIC completes.
  Put16(tcp + 16, hxk_NetCsumIPv4Pseudo(src, dst, 6, frameLen + 38));
}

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

HXK_ReturnStatus GNL2_EncapInsertTag(GNL2_Instance* in, hxk_Pkt* p, const GNL2_InnerTag& tag) {
  HXK_ReturnStatus st = hxk_PktVlanTagInsert(p, tag.vlan, tag.prio);
  if (st != HXK_OK) {
    ++in->stats.vlanInsertFail;
    return st;
  }
  hxk_PktPrioritySet(p, tag.prio);
  return HXK_OK;
}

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
  const uint32_t L = frameLen + tagLen;
  const bool tso = hxk_PktIsLargeTcpPacket(pkt) != 0;
  const bool csum = hxk_PktIsMustCsum(pkt) != 0;
  if (!tso && L + GNL2_VXLAN_OUTER_LEN > in->mtu + 14) {
    GNL2_TERR(HXK_BAD_PARAM, "MTU[%u] too small", in->mtu);
    ++is.encapDrops;
    return HXK_MESSAGE_TOO_LONG;
  }
  if (L + 36 > 65535) return HXK_RESULT_TOO_LARGE;
  uint32_t copyLen = 14;
  if (tso || csum) {
    hxk_PktHeaderEntry l4{};
    if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &l4, nullptr) != HXK_OK) {
      GNL2_ERR(HXK_FAILURE, "Failed to parse offloading packet L4 header [TSO/%c CSUM/%c]", tso ? 'Y' : 'N',
               csum ? 'Y' : 'N');
      return HXK_FAILURE;
    }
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
  uint8_t inner[12];
  if (hxk_PktCopyBytesOut(inner, 12, 0, p) != HXK_OK) {
    ++is.encapDrops;
    return fail(HXK_BAD_PARAM);
  }
  if (cache->vniKey == network->networkID && std::memcmp(cache->macKey, inner, 6) == 0) {
    if (cache->kind == 1) ++network->stats.unknownFlooded;
    else if (GNL2_DETAILED()) ++(cache->kind == 2 ? network->stats.mcastSent : network->stats.ucastSent);
  } else {
    HXK_ReturnStatus st = GNL2_SwLookupTranslate(network, hxknic, p, inner, cache);
    if (st == HXK_NOT_FOUND) st = GNL2McastLookup(network, p, cache->outerDstMac, &cache->dstIP);
    if (st != HXK_OK) {
      ++(st == HXK_FAILURE ? is.encapErrors : is.encapDrops);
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
  uint8_t* h = hxk_PktFrameMappedPointerGet(p);
  GNL2_EncapWriteOuterIPv4(h, hxknic, cache, tos, L + 36, 17);
  uint8_t* udp = h + 34;
  Put16(udp, sport);
  std::memcpy(udp + 2, &vxlanUDPPortNBO, 2);
  Put16(udp + 4, static_cast<uint16_t>(L + 16));
  Put16(udp + 6, 0);
  uint8_t* vx = h + 42;
  const uint32_t vni = network->networkID & GNL2_KEY_VNI_MASK;
  vx[0] = 0x08;
  vx[1] = vx[2] = vx[3] = 0;
  vx[4] = uint8_t(vni >> 16);
  vx[5] = uint8_t(vni >> 8);
  vx[6] = uint8_t(vni);
  vx[7] = 0;
  FC_AddFastPathAction(p, 8, nullptr, 0, nullptr);
  const hxk_PktHeaderEntry entries[4] = {
      {kHdrEth, 0x0008, 0, 14}, {kHdrIPv4, 0x11, 14, 34}, {kHdrUDP, 0x2118, 34, 42}, {kHdrVXLAN, 0xfffd, 42, 50}};
  if (hxk_PktHeaderEntryInsert(p, entries, 4, 0) != HXK_OK) hxk_PktHeaderInvalidateIndex(p, 0);
  GNL2_LOG(5,
           "{" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "} -> {" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "}",
           GNL2_MACARG(hxknic->mac), GNL2_IPARG(hxknic->ip), GNL2_MACARG(inner + 6), GNL2_MACARG(cache->outerDstMac),
           GNL2_IPARG(cache->dstIP), GNL2_MACARG(inner));
  if (tso || csum) hxk_PktSetInnerOffload(p);
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}
