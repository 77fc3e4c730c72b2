// ICMP errors the router sends about IPv4 packets it cannot forward. Every
// message is a fresh packet, routed back to the offender's source like any
// packet the router builds; errors are never sent about errors, fragments
// past the first or sources no reply can reach.
#include "gnr_pkt.h"

namespace {

constexpr uint32_t kIcmpMaxLen = 576;
constexpr uint32_t kIcmpHeadroom = 64;

// Sources no error may go to: this network, loopback and multicast.
bool UnreachableSource(uint32_t srcNet) {
  const uint8_t first = reinterpret_cast<const uint8_t*>(&srcNet)[0];
  return first == 0 || first == 127 || (first >= 224 && first <= 239);
}

bool IsIcmpError(uint8_t type) {
  return type == kIcmpUnreach || type == kIcmpSourceQuench || type == kIcmpRedirect || type == kIcmpTimeExceeded ||
         type == kIcmpParamProblem;
}

// The offending packet's IPv4 header offset, or false when no error may be
// sent about it.
bool MayAnswer(hxk_Pkt* pkt, uint32_t* l3Off, GnrIpHdr* ip) {
  hxk_PktHeaderEntry e{};
  *l3Off = hxk_PktHeaderEntryGet(pkt, 0, &e) == HXK_OK ? e.nextOffset : kEthHdrLen;
  const uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  if (hxk_PktCopyBytesOut(ip, kIpHdrLen, *l3Off, pkt) != HXK_OK) return false;
  const uint32_t hl = GnrIpHdrLen(ip), total = ntohs(ip->totLen);
  if ((ip->verIhl >> 4) != 4 || hl < kIpHdrLen || total < hl || frameLen < *l3Off + total) return false;
  if (UnreachableSource(ip->src) || (ntohs(ip->fragOff) & kIpFragOffsetMask) != 0) return false;
  if (ip->proto == kIpProtoIcmp) {
    uint8_t type = 0;
    if (total < hl + 1 || hxk_PktCopyBytesOut(&type, 1, *l3Off + hl, pkt) != HXK_OK || IsIcmpError(type))
      return false;
  }
  return true;
}

void CountSent(GnrLif* lif, uint8_t type, uint8_t code) {
  if (type == kIcmpUnreach) lif->counter[code == 0 ? kLifIcmpUnreach0 : kLifIcmpUnreach1]++;
  if (type == kIcmpTimeExceeded) lif->counter[kLifIcmpTimeExceeded]++;
}

}  // namespace

HXK_ReturnStatus GnrIcmpSendPkt(GnrLif* lif, hxk_Pkt* pkt, uint8_t type, uint8_t code) {
  uint32_t l3Off = 0;
  GnrIpHdr orig{};
  if (!MayAnswer(pkt, &l3Off, &orig)) return HXK_FAILURE;
  const uint32_t len = std::min<uint32_t>(ntohs(orig.totLen) + kIpHdrLen + kIcmpHdrLen, kIcmpMaxLen);
  hxk_Pkt* msg = nullptr;
  if (hxk_PktAllocWithHeadroom(kIcmpHeadroom, len, &msg) != HXK_OK || hxk_PktFrameMappedLenGet(msg) < len) {
    if (msg != nullptr) hxk_PktRelease(msg);
    lif->counter[kLifAllocFail]++;
    return HXK_NO_MEMORY;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(msg);
  // Every byte is written: a reused buffer's old contents never leave.
  std::memset(f, 0, len);
  auto* ip = reinterpret_cast<GnrIpHdr*>(f);
  ip->verIhl = 0x45;
  ip->tos = 0;
  ip->totLen = htons(static_cast<uint16_t>(len));
  ip->id = orig.id;
  ip->ttl = lif->inst->tun.defaultTtl;
  ip->proto = kIpProtoIcmp;
  ip->dst = orig.src;
  auto* icmp = reinterpret_cast<GnrIcmpHdr*>(f + kIpHdrLen);
  icmp->type = type;
  icmp->code = code;
  const uint32_t quoted = len - kIpHdrLen - kIcmpHdrLen;
  if (hxk_PktCopyBytesOut(icmp + 1, quoted, l3Off, pkt) != HXK_OK) {
    hxk_PktRelease(msg);
    return HXK_FAILURE;
  }
  icmp->csum = GnrCsum(icmp, len - kIpHdrLen);
  HXK_ReturnStatus st = GnrIPSendRaw(lif, msg);
  if (st == HXK_OK) CountSent(lif, type, code);
  return st;
}

// The neighbour tables' give-up: each held packet learns its host is not
// there.
void GnrIcmpHostUnreachable(GnrLif* lif, hxk_Pkt* pkt) { GnrIcmpSendPkt(lif, pkt, kIcmpUnreach, 1); }
