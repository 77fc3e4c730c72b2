// ICMPv6 errors the router builds about IPv6 packets it cannot forward: a
// fresh packet quoting as much of the offender as the minimum MTU leaves
// room for, never about another error.
#include "gnr_ipv6_pkt.h"

namespace {

// The whole message stays within the 1280-byte minimum link MTU, with the
// quoted header: 1274 as the router has always sent.
constexpr uint32_t kIcmp6MaxLen = 1274;
constexpr uint32_t kIcmp6Headroom = 64;
constexpr uint32_t kIp6Version = 6u << 28;
constexpr uint8_t kIcmp6EchoTypeZero = 0;

uint32_t Sum(const uint8_t* p, uint32_t len, uint32_t sum) {
  for (uint32_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1]) << 8;
  return sum;
}

bool IsErrorOrZero(uint8_t type) { return type == kIcmp6EchoTypeZero || (type >= 1 && type <= kIcmp6ParamProblem); }

// The offender's header and its offset, or false when no error may be sent.
bool MayAnswer(hxk_Pkt* pkt, uint32_t* l3Off, OZN_IPv6Hdr* ip6) {
  hxk_PktHeaderEntry e{};
  *l3Off = hxk_PktHeaderEntryGet(pkt, 0, &e) == HXK_OK ? e.nextOffset : kEthHdrLen;
  if (hxk_PktCopyBytesOut(ip6, kIp6HdrLen, *l3Off, pkt) != HXK_OK) return false;
  if (ip6->Version() != 6) return false;
  if (ip6->nextHeader == kIpProtoIcmp6) {
    uint8_t type = 0;
    if (ip6->payloadLen.Get() < 1 || hxk_PktCopyBytesOut(&type, 1, *l3Off + kIp6HdrLen, pkt) != HXK_OK ||
        IsErrorOrZero(type))
      return false;
  }
  return true;
}

}  // namespace

uint16_t GnrIcmpv6Csum(const uint8_t src[16], const uint8_t dst[16], const void* icmp, uint32_t len) {
  uint32_t sum = Sum(src, 16, 0);
  sum = Sum(dst, 16, sum);
  sum += (len >> 16) + (len & 0xffff) + kIpProtoIcmp6;
  sum = Sum(static_cast<const uint8_t*>(icmp), len, sum);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum & 0xffff));
}

hxk_Pkt* GnrIcmpv6BuildError(hxk_Pkt* pkt, uint8_t type, uint8_t code, uint8_t hopLimit, const uint8_t src[16],
                             HXK_ReturnStatus* st) {
  uint32_t l3Off = 0;
  OZN_IPv6Hdr orig{};
  *st = HXK_FAILURE;
  if (!MayAnswer(pkt, &l3Off, &orig)) return nullptr;
  // What the frame holds of the offender, so a short frame is never read past.
  const uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  const uint32_t have = std::min<uint32_t>(orig.payloadLen.Get() + kIp6HdrLen, frameLen - l3Off);
  const uint32_t len = std::min<uint32_t>(have + kIp6HdrLen + kIcmp6HdrLen, kIcmp6MaxLen);
  hxk_Pkt* msg = nullptr;
  if (hxk_PktAllocWithHeadroom(kIcmp6Headroom, len, &msg) != HXK_OK || hxk_PktFrameMappedLenGet(msg) < len) {
    if (msg != nullptr) hxk_PktRelease(msg);
    *st = HXK_NO_MEMORY;
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(msg);
  // Every byte is written: traffic class and flow label go out zero.
  std::memset(f, 0, len);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(f);
  ip6->verTcFlow.Set(kIp6Version);
  ip6->payloadLen.Set(static_cast<uint16_t>(len - kIp6HdrLen));
  ip6->nextHeader = kIpProtoIcmp6;
  ip6->hopLimit = hopLimit;
  std::memcpy(ip6->src, src, 16);
  std::memcpy(ip6->dst, orig.src, 16);
  auto* icmp = reinterpret_cast<GnrIcmp6Hdr*>(f + kIp6HdrLen);
  icmp->type = type;
  icmp->code = code;
  if (hxk_PktCopyBytesOut(icmp + 1, len - kIp6HdrLen - kIcmp6HdrLen, l3Off, pkt) != HXK_OK) {
    hxk_PktRelease(msg);
    return nullptr;
  }
  icmp->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, icmp, len - kIp6HdrLen);
  *st = HXK_OK;
  return msg;
}
