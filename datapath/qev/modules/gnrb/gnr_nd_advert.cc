// The neighbour advertisement the router answers a solicitation with.
#include <cstring>

#include "gnr_nd.h"

namespace {

// Lays the neighbour advertisement out in one flat buffer: IPv6 header, message and link-layer
// option, 40 + 24 + 8 = 72 bytes. The checked solicitation supplies both addresses, its target
// becoming the source. No Ethernet header is written here; the sender prepends one into the
// headroom reserved at allocation.
constexpr uint32_t kIp6Version = 6u << 28;
constexpr uint32_t kAdvertHeadroom = 64;
constexpr uint32_t kTgtLlaOptBytes = 8;
const uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

bool Unspecified(const uint8_t* a) {
  static const uint8_t kZero[16] = {};
  return std::memcmp(a, kZero, 16) == 0;
}

}  // namespace

hxk_Pkt* GnrNdBuildAdvert(const GnrNdInfo* ns, const uint8_t mac[6], uint32_t routerFlag, bool proxy) {
  const uint32_t len = kIp6HdrLen + sizeof(GnrNdMsg) + kTgtLlaOptBytes;
  hxk_Pkt* pkt = nullptr;
  // Every byte is written through the mapped pointer, so a packet whose mapping is shorter than
  // len is released, not returned.
  if (hxk_PktAllocWithHeadroom(kAdvertHeadroom, len, &pkt) != HXK_OK || hxk_PktFrameMappedLenGet(pkt) < len) {
    if (pkt != nullptr) hxk_PktRelease(pkt);
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  std::memset(f, 0, len);
  const bool toAll = Unspecified(ns->src);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(f);
  ip6->verTcFlow.Set(kIp6Version);
  ip6->payloadLen.Set(static_cast<uint16_t>(len - kIp6HdrLen));
  ip6->nextHeader = kIpProtoIcmp6;
  ip6->hopLimit = kNdHopLimit;
  std::memcpy(ip6->src, ns->target, 16);
  std::memcpy(ip6->dst, toAll ? kAllNodes : ns->src, 16);
  auto* na = reinterpret_cast<GnrNdMsg*>(f + kIp6HdrLen);
  na->type = kNdAdvert;
  // A proxy's answer overrides no cached address of the node it stands for.
  na->flags.Set(proxy ? kNdFlagSolicited
                      : (routerFlag & kNdFlagRouter) | kNdFlagOverride | (toAll ? 0 : kNdFlagSolicited));
  std::memcpy(na->target, ns->target, 16);
  uint8_t* opt = f + kIp6HdrLen + sizeof(GnrNdMsg);
  const GnrNdOptHdr hdr{kNdOptTgtLla, 1};
  std::memcpy(opt, &hdr, sizeof hdr);
  std::memcpy(opt + sizeof hdr, mac, 6);
  // Summed last, over a checksum field still zero from the memset; changing an address, the flags
  // or the option after this would invalidate it.
  na->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, na, len - kIp6HdrLen);
  return pkt;
}
