// IPv6 frames for the router and the fixture of two VLAN LIFs with IPv6
// addresses that the IPv6 path's tests share.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "gnr_hxklink.h"
#include "gnr_ipv6.h"
#include "gnr_ipv6_pkt.h"
#include "gnr_nd.h"
#include "gnrb_forward_fixture.h"

namespace gnrbtest {

struct In6 {
  uint8_t b[16];
  explicit In6(const char* text) { EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text; }
};

inline Bytes Eth(const uint8_t* dstMac, const uint8_t* srcMac, uint32_t l3Len) {
  Bytes f(kEthHdrLen + l3Len, 0);
  for (size_t i = 0; i < 6; ++i) {
    f[i] = dstMac[i];
    f[6 + i] = srcMac[i];
  }
  f[12] = kEthTypeIpv6 >> 8;
  f[13] = kEthTypeIpv6 & 0xff;
  return f;
}

inline OZN_IPv6Hdr* Ip6Hdr(Bytes& f, const char* src, const char* dst, uint8_t next, uint8_t hlim) {
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(f.data() + kEthHdrLen);
  ip6->verTcFlow.Set(6u << 28 | 0xb8u << 20);
  ip6->payloadLen.Set(static_cast<uint16_t>(f.size() - kEthHdrLen - kIp6HdrLen));
  ip6->nextHeader = next;
  ip6->hopLimit = hlim;
  std::memcpy(ip6->src, In6(src).b, 16);
  std::memcpy(ip6->dst, In6(dst).b, 16);
  return ip6;
}

// A UDP datagram (port 9 to 9) of n payload bytes, or an ICMPv6 message of
// that type.
struct Ip6 {
  const char* src = "2001:db8:1::5";
  const char* dst = "2001:db8:2::2";
  uint8_t hlim = 64, next = kIpProtoUdp, icmpType = 0;
  uint32_t payload = 26;
};

inline Bytes Frame(const Ip6& h, const uint8_t* dstMac = GNR_COMMON_VMAC, const uint8_t* srcMac = kVm1Mac) {
  Bytes f = Eth(dstMac, srcMac, kIp6HdrLen + h.payload);
  OZN_IPv6Hdr* ip6 = Ip6Hdr(f, h.src, h.dst, h.next, h.hlim);
  uint8_t* l4 = f.data() + kEthHdrLen + kIp6HdrLen;
  if (h.next == kIpProtoIcmp6) {
    l4[0] = h.icmpType;
    auto* icmp = reinterpret_cast<GnrIcmp6Hdr*>(l4);
    icmp->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, icmp, h.payload);
  } else {
    l4[1] = 9;
    l4[3] = 9;
    l4[5] = static_cast<uint8_t>(h.payload);
  }
  return f;
}

// A neighbour solicitation or advertisement with a link-layer option of mac
// (none when null).
struct Nd {
  uint8_t type = kNdSolicit;
  const char* src = "2001:db8:1::5";
  const char* dst = "ff02::1:ff00:1";
  const char* target = "2001:db8:1::1";
  uint32_t flags = 0;
  const uint8_t* lla = kVm1Mac;
  uint8_t hlim = kNdHopLimit;
  bool badCsum = false;
};

// A solicited advertisement of target (its own source) to the router.
inline Nd Advert(const char* target, const char* dst = "2001:db8:2::1") {
  Nd na;
  na.type = kNdAdvert;
  na.src = na.target = target;
  na.dst = dst;
  na.flags = kNdFlagSolicited | kNdFlagOverride;
  return na;
}

inline Bytes NdFrame(const Nd& m, const uint8_t* dstMac, const uint8_t* srcMac) {
  const uint32_t icmpLen = sizeof(GnrNdMsg) + (m.lla != nullptr ? 8 : 0);
  Bytes f = Eth(dstMac, srcMac, kIp6HdrLen + icmpLen);
  OZN_IPv6Hdr* ip6 = Ip6Hdr(f, m.src, m.dst, kIpProtoIcmp6, m.hlim);
  auto* nd = reinterpret_cast<GnrNdMsg*>(ip6 + 1);
  nd->type = m.type;
  nd->flags.Set(m.flags);
  std::memcpy(nd->target, In6(m.target).b, 16);
  if (m.lla != nullptr) {
    uint8_t* opt = reinterpret_cast<uint8_t*>(nd + 1);
    opt[0] = m.type == kNdSolicit ? kNdOptSrcLla : kNdOptTgtLla;
    opt[1] = 1;
    std::memcpy(opt + 2, m.lla, 6);
  }
  nd->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, nd, icmpLen);
  if (m.badCsum) nd->csum ^= 1;
  return f;
}

// The group of 2001:db8:1::1.
inline const uint8_t kGroupMac[6] = {0x33, 0x33, 0xff, 0, 0, 1};

// Neighbours are numbered as their MACs end, so that the groups their
// receive filters take are the ones solicitations go to.
class Ipv6ForwardTest : public ForwardTest {
 protected:
  static constexpr uint8_t kV6Family = 24;
  void SetUp() override {
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    gnrglobalCfg.l3ForwardingMode = 2;
    ASSERT_EQ(SetV6("l1", kLifIpAdd, "2001:db8:1::1", 64), HXK_OK);
    ASSERT_EQ(SetV6("l2", kLifIpAdd, "2001:db8:2::1", 64), HXK_OK);
  }
  HXK_ReturnStatus SetV6(const std::string& lif, uint8_t op, const char* addr, uint32_t len) {
    return GnrLifIpSetv6(Name(lif).text, 1, op, In6(addr).b, len);
  }
  // A control-plane LIF update naming these IPv6 addresses, each with its
  // prefix length, after any other entries given.
  void UpdateV6(const std::string& lif, const std::vector<std::pair<const char*, uint32_t>>& addrs,
                Bytes all = {}, uint32_t others = 0) {
    for (const auto& [addr, len] : addrs) {
      const uint8_t head[] = {kV6Family, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                              static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      const In6 a(addr);
      all.insert(all.end(), head, head + sizeof head);
      all.insert(all.end(), a.b, a.b + 16);
    }
    GnrUpdateLifv6(Name(lif).text, 1, all.data(), static_cast<uint32_t>(addrs.size()) + others, nullptr);
  }
  void StaticNeighbour6(GnrLif* lif, const char* addr, const uint8_t* mac) {
    GnrWriteLock(lif->arpLock);
    EXPECT_EQ(GnrNdAddEntry(lif, In6(addr).b, mac, kArpFlagStatic), HXK_OK);
    GnrWriteUnlock(lif->arpLock);
  }
  uint16_t NdState(GnrLif* lif, const char* addr) {
    uint8_t key[16];
    GnrIpv6ScopeKey(In6(addr).b, lif->lifId, key);
    GnrReadLock(lif->arpLock);
    GnrArpEntry* e = GnrNdLookup(lif, 0, key);
    const uint16_t s = e != nullptr ? e->state : 0;
    GnrReadUnlock(lif->arpLock);
    return s;
  }
};

}  // namespace gnrbtest
