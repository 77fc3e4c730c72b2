// The checks of every frame of a filtered port: broadcast and multicast
// limits, DHCP blocks and client validation, the spoof guard against the
// switch and port white lists, BPDU filter and non-IP block; DHCP and ARP
// go on to snooping.
#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

// Decides for each frame of a filtered port whether it passes, and counts the reason when it does
// not. SwSecProcessPktRx and SwSecProcessPktTx both apply the group limits first and stop there on
// a drop; Tx then branches on IPv4, IPv6, ARP and the rest. Spoof checks meet in SwSecSpoofGuard,
// which only gives the verdict, so each caller adds the statistic that fits its frame type. The
// verdict is apart from the return status: a frame dropped here still returns HXK_OK.
enum { SG_IPV4 = 1, SG_IPV6 = 2, SG_ARP = 3, SG_OTHER = 4, SG_ND = 5 };

bool IsBroadcast(const hxk_uint8* m) {
  static const hxk_uint8 kAll[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return std::memcmp(m, kAll, 6) == 0;
}

bool SpoofGuardOn(const SwSecFilter* f) {
  return f->secCfg.featuresEnabled & (SEC_SWITCH_SPOOFGUARD | SEC_PORT_SPOOFGUARD);
}

// Counts frames in a fixed window that the first frame after windowEnd reopens. Dropped frames
// count too, so with a limit of 100 frames 1 to 100 pass and everything from the 101st on drops
// until the window ends; a limit of 0 drops all. The lock also covers SwSecConfigSecurity, which
// resets the same fields.
hxk_uint32 SwSecProcessRateLimiting(SwSecFilter* f, int which, int counter) {
  hxk_SpinlockLock(f->rateLock);
  SwSecRateLimit& r = f->rl[which];
  hxk_uint64 now = hxk_GetTimerCycles();
  if (r.windowEnd < now) {
    r.windowEnd = now + static_cast<hxk_uint64>(r.window) * hxk_TimerCyclesPerSecond();
    r.count = 0;
  }
  hxk_uint32 v = VERDICT_PASS;
  if (++r.count > r.limit) {
    Count(f, counter);
    v = VERDICT_DROP;
  }
  hxk_SpinlockUnlock(f->rateLock);
  return v;
}

// Broadcast limit for broadcasts when on, else the multicast limit.
hxk_uint32 GroupLimit(SwSecFilter* f, const hxk_uint8* dst, bool tx) {
  // The lowest bit of the first byte marks a group address, so unicast leaves here without taking
  // the rate lock.
  if (!(dst[0] & 1)) return VERDICT_PASS;
  const hxk_uint32 feat = f->secCfg.featuresEnabled;
  if ((feat & (tx ? SEC_TX_BCAST_LIMIT : SEC_RX_BCAST_LIMIT)) && IsBroadcast(dst))
    return SwSecProcessRateLimiting(f, tx ? RL_TX_BCAST : RL_RX_BCAST,
                                    tx ? SWSEC_STAT_RL_BCAST_TX : SWSEC_STAT_RL_BCAST_RX);
  if (feat & (tx ? SEC_TX_MCAST_LIMIT : SEC_RX_MCAST_LIMIT))
    return SwSecProcessRateLimiting(f, tx ? RL_TX_MCAST : RL_RX_MCAST,
                                    tx ? SWSEC_STAT_RL_MCAST_TX : SWSEC_STAT_RL_MCAST_RX);
  return VERDICT_PASS;
}

bool NotFragment(const hxk_uint8* ip) { return !OZN_HdrAt<OZN_IPv4Hdr>(ip)->IsFragment(); }

const hxk_uint8* SrcMac(const SwSecPktInfo* pi) { return OZN_HdrAt<OZN_EthHdr>(pi->eth)->src; }
const hxk_uint8* IPv4Src(const SwSecPktInfo* pi) { return OZN_HdrAt<OZN_IPv4Hdr>(pi->ip)->src.b; }
const hxk_uint8* IPv6Src(const SwSecPktInfo* pi) { return OZN_HdrAt<OZN_IPv6Hdr>(pi->ip)->src; }
hxk_uint16 UdpDstPort(const SwSecPktInfo* pi) { return OZN_HdrAt<OZN_UdpHdr>(pi->l4)->dstPort.Get(); }
hxk_uint8 IcmpType(const SwSecPktInfo* pi) { return OZN_HdrAt<OZN_IcmpHdr>(pi->l4)->type; }

bool PrefixEqual(const hxk_uint8* a, const hxk_uint8* b, hxk_uint32 bits, hxk_uint32 width) {
  // White-list validation leaves prefixLen unchecked on an entry that names both families, so this
  // clamp is what keeps the compare within the address.
  if (bits > width) bits = width;
  hxk_uint32 full = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, full) != 0) return false;
  if (rest == 0) return true;
  hxk_uint8 m = static_cast<hxk_uint8>(0xff << (8 - rest));
  return (a[full] & m) == (b[full] & m);
}

// 2 and the index of the first matching entry, else 1 and -1.
hxk_uint32 SpoofGuardMatchWL(SwSecFilter* f, const SwSecWhiteListEntry* list, hxk_uint32 n, hxk_uint16 vlan,
                             const hxk_uint8* srcMac, const hxk_uint8* addr, int sgType, bool macsEqual,
                             const char* tag, int* index) {
  *index = -1;
  // SG_OTHER is inside this range but has no address branch below, so VLAN and MAC are the only
  // selectors tested for it.
  if (sgType >= SG_IPV4 && sgType <= SG_ND) {
    for (hxk_uint32 i = 0; i < n; ++i) {
      SwSecWhiteListEntry e;
      std::memcpy(&e, &list[i], sizeof e);
      const bool v4 = e.flags & SWSEC_ENTRY_IPV4, v6 = e.flags & SWSEC_ENTRY_IPV6;
      if (sgType == SG_IPV4 || sgType == SG_ARP) {
        // An entry without a family flag puts no condition on the address, one for both families
        // is compared at the width of the frame's family, and one for the other family alone is
        // skipped.
        if (v4 && !PrefixEqual(addr, e.addr, e.prefixLen, 32)) continue;
        if (v6 && !v4) continue;
      } else if (sgType == SG_IPV6 || sgType == SG_ND) {
        if (v6 && !PrefixEqual(addr, e.addr, e.prefixLen, 128)) continue;
        if (v4 && !v6) continue;
      }
      if ((e.flags & SWSEC_ENTRY_VLAN) && e.vlanId != vlan) continue;
      if (e.flags & SWSEC_ENTRY_MAC) {
        // For ND the MAC comes from the link-layer option, which an advertisement may lack; the
        // entry is then judged on its other selectors. ARP is stricter: the Ethernet source must
        // match the entry and also equal the sender MAC inside the ARP body.
        if (sgType == SG_ND && srcMac == nullptr) {
          // no MAC to compare
        } else if (srcMac == nullptr || std::memcmp(e.mac, srcMac, 6) != 0 || (sgType == SG_ARP && !macsEqual)) {
          continue;
        }
      }
      *index = static_cast<int>(i);
      return VERDICT_PASS;
    }
  }
  char mac[24] = "N/A";
  if (srcMac) MacText(srcMac, mac, sizeof mac);
  SWSEC_THROT("Filter %#x [%s]DROP sgType %d vlan %u mac %s", f->portId, tag, sgType, vlan, mac);
  if (sgType == SG_IPV4 && addr) {
    SWSEC_THROT("Filter %#x [%s]DROP v4: %u.%u.%u.%u", f->portId, tag, addr[0], addr[1], addr[2], addr[3]);
  } else if ((sgType == SG_IPV6 || sgType == SG_ND) && addr) {
    SWSEC_THROT("Filter %#x [%s]DROP %s: %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", f->portId, tag,
                sgType == SG_IPV6 ? "v6" : "ND", Get16(addr), Get16(addr + 2), Get16(addr + 4), Get16(addr + 6),
                Get16(addr + 8), Get16(addr + 10), Get16(addr + 12), Get16(addr + 14));
  }
  return VERDICT_DROP;
}

}  // namespace

// With both features on, a frame needs a match in the switch list and in the port list; a miss in
// the first ends the check. A list that is on but empty matches nothing, so it drops all that is
// checked against it.
hxk_uint32 SwSecSpoofGuard(SwSecFilter* f, hxk_uint16 vlan, const hxk_uint8* srcMac, const hxk_uint8* addr,
                           const hxk_uint8* arpSenderMac, int sgType, const hxk_uint8*, hxk_uint32) {
  // Stays false for anything but ARP, and the matcher looks at it for ARP only.
  bool macsEqual = sgType == SG_ARP && srcMac && arpSenderMac && std::memcmp(srcMac, arpSenderMac, 6) == 0;
  int index;
  if (f->secCfg.featuresEnabled & SEC_SWITCH_SPOOFGUARD) {
    hxk_uint32 r = SpoofGuardMatchWL(f, f->switchWL, f->secCfg.numSwitchWL, vlan, srcMac, addr, sgType, macsEqual,
                                     "S", &index);
    if (r != VERDICT_PASS) return r;
  }
  if (!(f->secCfg.featuresEnabled & SEC_PORT_SPOOFGUARD)) return VERDICT_PASS;
  return SpoofGuardMatchWL(f, f->portWL, f->secCfg.numPortWL, vlan, srcMac, addr, sgType, macsEqual, "P", &index);
}

bool SwSecDhcpIpv4ClientValidate(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi) {
  // This validation belongs to the server block; with the client block on, SwSecProcessPktTx drops
  // the message before calling here.
  if (!(f->secCfg.featuresEnabled & SEC_DHCP_SERVER_BLOCK)) return true;
  if (pi->dhcpHdr == nullptr && SwSecDhcpParse(f, pkt, pi) != HXK_OK) return true;
  const hxk_uint8* d = pi->dhcpHdr;
  // Offset 24 of the DHCP header is the relay address and 28 the client's hardware address. A
  // relay sends from its own MAC, so the comparison below would refuse the messages it forwards.
  if (Get32(d + 24) != 0) return true;  // relayed
  if (std::memcmp(d + 28, SrcMac(pi), 6) != 0) {
    Count(f, SWSEC_STAT_MAC_CHADDR_MISMATCH);
    return false;
  }
  const hxk_uint8* src = IPv4Src(pi);
  if (Get32(src) == 0 || !SpoofGuardOn(f)) return true;
  // SwSecProcessPktTx leaves its DHCP branch without reaching its own spoof guard test, so a
  // client that already uses an address is checked here.
  if (SwSecSpoofGuard(f, pi->vlanId, SrcMac(pi), src, nullptr, SG_IPV4, pi->tfMeta, 3) == VERDICT_PASS) return true;
  const hxk_uint8* m = SrcMac(pi);
  SWSEC_THROT(
      "Filter %#x DHCP Spoofguard failed, vlanId: %u, ethSA: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx, ipV4Sa "
      ":%u.%u.%u.%u, DHCP Message Type: %d",
      f->portId, pi->vlanId, m[0], m[1], m[2], m[3], m[4], m[5], src[0], src[1], src[2], src[3],
      pi->dhcpMsgType ? *pi->dhcpMsgType : 0);
  Count(f, SWSEC_STAT_SG_IPV4);
  return false;
}

HXK_ReturnStatus SwSecProcessPktRx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  *verdict = GroupLimit(f, pi->eth, false);
  if (*verdict != VERDICT_PASS) return HXK_OK;
  // The flag tests come first because the port is read through pi->l4, which must point at a UDP
  // header.
  if ((pi->flags & PKT_IPV4) && (pi->flags & PKT_UDP) && (f->discFeatures & SWSEC_DISC_DHCP) &&
      UdpDstPort(pi) == OZN_UDP_PORT_DHCP_CLIENT && NotFragment(pi->ip))
    return SwSecDhcpSnoopRx(f, pkt, pi, verdict);
  if (pi->flags & PKT_IPV6) return SwSecProcessRxIpv6(f, pkt, pi, verdict);
  return HXK_OK;
}

// Each protocol branch returns by itself, so the BPDU and non-IP checks at the end see only frames
// that are neither IPv4, IPv6 nor ARP.
HXK_ReturnStatus SwSecProcessPktTx(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  *verdict = GroupLimit(f, pi->eth, true);
  if (*verdict != VERDICT_PASS) return HXK_OK;
  const hxk_uint32 feat = f->secCfg.featuresEnabled;
  const hxk_uint8* srcMac = SrcMac(pi);
  if (pi->flags & PKT_IPV4) {
    const bool udp = pi->flags & PKT_UDP;
    const hxk_uint16 dport = udp ? UdpDstPort(pi) : 0;
    if (udp && dport == OZN_UDP_PORT_DHCP_SERVER) {
      if (feat & SEC_DHCP_CLIENT_BLOCK) {
        Count(f, SWSEC_STAT_DHCP_CLIENT_BLOCK_V4);
        *verdict = VERDICT_DROP;
      } else if (!SwSecDhcpIpv4ClientValidate(f, pkt, pi)) {
        *verdict = VERDICT_DROP;
      } else if ((f->discFeatures & SWSEC_DISC_DHCP) && NotFragment(pi->ip)) {
        return SwSecDhcpSnoopTx(f, pkt, pi, verdict);
      }
      return HXK_OK;
    }
    if (udp && dport == OZN_UDP_PORT_DHCP_CLIENT) {
      if (feat & SEC_DHCP_SERVER_BLOCK) {
        Count(f, SWSEC_STAT_DHCP_SERVER_BLOCK_V4);
        *verdict = VERDICT_DROP;
      }
      return HXK_OK;
    }
    if (SpoofGuardOn(f)) {
      *verdict = SwSecSpoofGuard(f, pi->vlanId, srcMac, IPv4Src(pi), nullptr, SG_IPV4, pi->tfMeta, 3);
      if (*verdict == VERDICT_DROP) Count(f, SWSEC_STAT_SG_IPV4);
    }
    return HXK_OK;
  }
  if (pi->flags & PKT_IPV6) return SwSecProcessTxIpv6(f, pkt, pi, verdict);
  if (pi->ethType == OZN_ETHERTYPE_ARP) {
    hxk_uint32 off = pi->ethLen;
    const hxk_uint8* arp = SwSecGetMappedPtr(pkt, &off, OZN_ARP_LEN, pi);
    // The verdict is still the pass from GroupLimit, so ARP for other address types goes through
    // unchecked and unlearnt.
    if (arp == nullptr || !OZN_HdrAt<OZN_ArpHdr>(arp)->IsEthIPv4()) return HXK_OK;
    const hxk_uint8* spa = OZN_HdrAt<OZN_ArpHdr>(arp)->spa.b;
    if (Get32(spa) == 0 || (spa[0] == 169 && spa[1] == 254)) return HXK_OK;
    // With ARP discovery on, the verdict is left to SwSecArpSnoop and the check below does not
    // run.
    if (f->discFeatures & SWSEC_DISC_ARP) return SwSecArpSnoop(f, pi, arp, verdict);
    if (SpoofGuardOn(f)) {
      *verdict =
          SwSecSpoofGuard(f, pi->vlanId, srcMac, spa, OZN_HdrAt<OZN_ArpHdr>(arp)->sha, SG_ARP, pi->tfMeta, 3);
      if (*verdict == VERDICT_DROP) Count(f, SWSEC_STAT_SG_ARP);
    }
    return HXK_OK;
  }
  if (SpoofGuardOn(f)) {
    *verdict = SwSecSpoofGuard(f, pi->vlanId, srcMac, nullptr, nullptr, SG_OTHER, pi->tfMeta, 3);
    if (*verdict == VERDICT_DROP) {
      Count(f, SWSEC_STAT_SG_NONIP);
      return HXK_OK;
    }
  }
  if (feat & (SEC_BPDU_FILTER | SEC_NON_IP_BLOCK)) {
    int at = -1;
    // The index found is also the bit number in bpduMask: 01:80:c2:00:00:02 is entry 2, so bit
    // value 4 is tested. pi->eth starts with the destination MAC.
    for (int k = 0; k < numSupportedBpdus && at < 0; ++k)
      if (std::memcmp(pi->eth, supportedBpduFilterMacs[k], 6) == 0) at = k;
    // A listed MAC is judged by the BPDU filter alone. If its bit was cleared as an exception, or
    // the filter is off, it passes even with the non-IP block on.
    if (at >= 0) {
      if ((feat & SEC_BPDU_FILTER) && (f->bpduMask & (1ull << at))) {
        Count(f, SWSEC_STAT_BPDU_FILTER);
        *verdict = VERDICT_DROP;
      }
    } else if (feat & SEC_NON_IP_BLOCK) {
      Count(f, SWSEC_STAT_SG_NONIP);
      *verdict = VERDICT_DROP;
    }
  }
  return HXK_OK;
}

// Neighbour advertisements are checked twice, first the IPv6 source with the frame's MAC, then the
// advertised target with the MAC from the link-layer option. Other packets get the source check
// only.
HXK_ReturnStatus SwSecProcessTxIpv6Spoofguard(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  *verdict = VERDICT_PASS;
  const hxk_uint8* src = IPv6Src(pi);
  static const hxk_uint8 kAny[16] = {};
  const bool icmp = pi->flags & PKT_ICMPV6;
  // Listener reports and dones, router solicitations and address probes are
  // sent from :: before the port has an address of its own.
  if (icmp && std::memcmp(src, kAny, 16) == 0) {
    hxk_uint8 t = IcmpType(pi);
    if (t == OZN_ICMPV6_MLD_REPORT || t == OZN_ICMPV6_MLD_DONE || t == OZN_ICMPV6_ROUTER_SOLICIT ||
        t == OZN_ICMPV6_NEIGHBOR_SOLICIT || t == OZN_ICMPV6_MLD2_REPORT)
      return HXK_OK;
  }
  if (!SpoofGuardOn(f)) return HXK_OK;
  if (icmp && IcmpType(pi) == OZN_ICMPV6_NEIGHBOR_ADVERT) {
    const HXK_ReturnStatus st = SwSecNDParsePkt(f, pkt, pi);
    // In the second check below, + 2 steps over the option's type and length bytes to the MAC, and
    // + 4 over the flags word to the target address.
    if (st == HXK_OK) {
      *verdict = SwSecSpoofGuard(f, pi->vlanId, SrcMac(pi), src, nullptr, SG_IPV6, pi->tfMeta, 1);
      if (*verdict == VERDICT_DROP) {
        Count(f, SWSEC_STAT_SG_IPV6);
        return HXK_OK;
      }
      // The advertised target must be the port's own, with its own MAC.
      *verdict = SwSecSpoofGuard(f, pi->vlanId, pi->ndLlOpt ? pi->ndLlOpt + 2 : nullptr, pi->ndBody + 4, nullptr,
                                 SG_ND, pi->tfMeta, 2);
      if (*verdict == VERDICT_DROP) Count(f, SWSEC_STAT_SG_ND);
      return HXK_OK;
    }
    *verdict = SwSecSpoofGuard(f, pi->vlanId, SrcMac(pi), src, nullptr, SG_IPV6, pi->tfMeta, 3);
    if (*verdict == VERDICT_DROP) {
      Count(f, SWSEC_STAT_SG_IPV6);
      return HXK_OK;
    }
    // HXK_NOT_READY keeps the pass that the source check just gave; any other parse error drops
    // the advertisement and counts it under ND.
    if (st == HXK_NOT_READY) return HXK_OK;
    SWSEC_THROT("Filter %#x Invalid IPV6 ND Pkt, setting action to drop the packet", f->portId);
    Count(f, SWSEC_STAT_SG_ND);
    *verdict = VERDICT_DROP;
    return HXK_OK;
  }
  *verdict = SwSecSpoofGuard(f, pi->vlanId, SrcMac(pi), src, nullptr, SG_IPV6, pi->tfMeta, 3);
  if (*verdict == VERDICT_DROP) Count(f, SWSEC_STAT_SG_IPV6);
  return HXK_OK;
}

}  // namespace ozn::swsec
