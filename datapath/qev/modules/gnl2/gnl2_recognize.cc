#include "gnl2_recognize.h"

#include <cstring>

#include "hxk/port_services.h"

namespace {

constexpr uint16_t kEthArp = 0x0806, kEthRarp = 0x8035, kEthIPv6 = 0x86dd, kEthIPv4 = 0x0800;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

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
  if (l3.type != HXK_PKT_HDR_IPV4 || l3.offset != 14 || l3.nextOffset != 34) return false;
  uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  uint8_t ipbuf[20];
  const uint8_t* ip = nullptr;
  if (GNL2FrameDataGet(pkt, 14, 20, &ip, ipbuf, sizeof ipbuf) != HXK_OK) return false;
  const uint8_t proto = ip[9];
  hxk_PktHeaderEntry l4{};
  if (hxk_PktHeaderEntryGet(pkt, l3Index + 1, &l4) != HXK_OK) return false;
  uint8_t b[16];
  const uint8_t* p = nullptr;
  if (proto == 17) {
    if (frameLen < 64 || l4.type != HXK_PKT_HDR_UDP || l4.offset != 34 || l4.nextOffset != 42) return false;
    // The header index names the tunnel by the UDP destination: Geneve on
    // its port, VXLAN on the host's configured one.
    hxk_PktHeaderEntry tun{};
    if (hxk_PktHeaderEntryGet(pkt, l3Index + 2, &tun) != HXK_OK || tun.offset != 42) return false;
    if (tun.type == HXK_PKT_HDR_GENEVE) {
      *type = 2;
    } else if (tun.type == HXK_PKT_HDR_VXLAN) {
      *type = 0;
    } else {
      return false;
    }
    if (GNL2FrameDataGet(pkt, 42, 8, &p, b, sizeof b) != HXK_OK) return false;
    *vni = uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
  } else if (proto == 6) {
    if (frameLen < 54 || l4.type != HXK_PKT_HDR_TCP || l4.offset != 34 || l4.nextOffset != 54) return false;
    uint8_t tbuf[20];
    const uint8_t* tcp = nullptr;
    if (GNL2FrameDataGet(pkt, 34, 20, &tcp, tbuf, sizeof tbuf) != HXK_OK) return false;
    if (Be16(tcp + 2) != 7471) return false;
    uint32_t ihl = (ip[0] & 0xfu) * 4u, doff = (tcp[12] >> 4) * 4u;
    uint32_t total = Be16(ip + 2);
    uint32_t payload = total >= ihl + doff ? total - ihl - doff : 0;
    uint32_t sttLen = Be16(tcp + 4);  // high half of the sequence number
    if (payload < sttLen) {
      *sttSegment = true;
      *type = 1;
      std::memcpy(srcIP, ip + 12, 4);
      std::memcpy(dstIP, ip + 16, 4);
      return true;
    }
    if (frameLen < 86) return false;
    if (GNL2FrameDataGet(pkt, 62, 3, &p, b, sizeof b) != HXK_OK) return false;
    *vni = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    *type = 1;
  } else {
    return false;
  }
  std::memcpy(srcIP, ip + 12, 4);
  std::memcpy(dstIP, ip + 16, 4);
  return true;
}

bool GNL2_OuterUDPValid(const uint8_t* head, uint32_t frameLen) {
  const uint8_t* ip = head + 14;
  uint32_t total = Be16(ip + 2);
  uint32_t udpLen = Be16(head + 34 + 4);
  if (total + 14 > frameLen || udpLen + 20 != total) return false;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += Be16(ip + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

uint32_t GNL2PktTypeOf(hxk_Pkt* pkt, uint16_t offset, bool mrouting, uint8_t* opcodeOut, uint8_t* addrOut) {
  const uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  const uint32_t len = hxk_PktFrameLenGet(pkt);
  if (mapped < uint32_t(offset) + 14) return GNL2_PKT_OTHER;
  const uint8_t* eth = hxk_PktFrameMappedPointerGet(pkt) + offset;
  uint16_t et = Be16(eth + 12);
  uint8_t buf[28];
  const uint8_t* p = nullptr;
  if (et == kEthArp || et == kEthRarp) {
    if (len < uint32_t(offset) + 42) return GNL2_PKT_OTHER;
    if (GNL2FrameDataGet(pkt, offset + 14u, 28, &p, buf, sizeof buf) != HXK_OK) return GNL2_PKT_OTHER;
    uint16_t op = Be16(p + 6);
    if (opcodeOut) *opcodeOut = static_cast<uint8_t>(op);
    if (et == kEthRarp) return op == 3 ? GNL2_PKT_RARP_REQUEST : GNL2_PKT_OTHER;
    if (Be16(p + 2) != kEthIPv4 || (op != 1 && op != 2)) return GNL2_PKT_OTHER;
    if (addrOut) std::memcpy(addrOut, p + 14, 4);
    if (std::memcmp(p + 14, p + 24, 4) == 0) return GNL2_PKT_GARP;
    return op == 1 ? GNL2_PKT_ARP_REQUEST : GNL2_PKT_ARP_REPLY;
  }
  if (et == kEthIPv6) {
    if (len < uint32_t(offset) + 78) return GNL2_PKT_OTHER;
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
    const uint8_t* np = reinterpret_cast<const uint8_t*>(&l3.nextProto);
    if (Be16(np) != 58) return GNL2_PKT_OTHER;
    uint32_t l4len = l4.nextOffset > l4.offset ? l4.nextOffset - l4.offset : 0;
    if (GNL2FrameDataGet(pkt, l4.offset, l4len < 4 ? l4len : 4, &p, buf, 4) != HXK_OK || l4len < 1)
      return GNL2_PKT_OTHER;
    if (p[0] != 136) return GNL2_PKT_OTHER;
    if (GNL2FrameDataGet(pkt, l4.offset + 4, 20, &p, buf, 20) != HXK_OK) return GNL2_PKT_OTHER;
    if (p[0] & 0x40) return GNL2_PKT_OTHER;
    if (addrOut) std::memcpy(addrOut, p + 4, 16);
    return GNL2_PKT_UNSOLICITED_NA;
  }
  if (et == kEthIPv4) {
    if (!mrouting) return GNL2_PKT_OTHER;
    if (len < uint32_t(offset) + 34) return GNL2_PKT_OTHER;
    if (GNL2FrameDataGet(pkt, offset + 14u, 20, &p, buf, 20) != HXK_OK) return GNL2_PKT_OTHER;
    return p[9] == 2 ? GNL2_PKT_IGMP : GNL2_PKT_OTHER;
  }
  return GNL2_PKT_OTHER;
}
