// IPv6 frames of a filtered port: the DHCPv6 blocks and RA Guard, ND
// snooping of the solicitations and advertisements the port sends, DHCPv6
// snooping both ways, and last the IPv6 spoof guard. Database work asks for
// the write lock first; a frame dropped by a block is never retried.
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

// ICMPv6 message types, as found in the first byte of the ICMPv6 header, l4[0].
constexpr hxk_uint8 kNs = 135, kNa = 136, kRa = 134;

// Ties addr to the sender's MAC address and VLAN; the filter must be held for writing. A failed
// add is only logged, so it does not change the verdict on the frame.
void Learn(SwSecFilter* f, SwSecPktInfo* pi, const hxk_uint8* addr, bool ns) {
  SwSecV6Binding t{};
  t.vlanId = pi->vlanId;
  // The option's MAC address follows its type and length bytes. Without the option the Ethernet
  // source, 6 bytes into the frame, is used.
  std::memcpy(t.macAddr, pi->ndLlOpt ? pi->ndLlOpt + 2 : pi->eth + 6, 6);
  std::memcpy(t.ipv6Addr, addr, 16);
  t.discMethod = SWSEC_DISC_ND;
  t.expiryTs = Uptime() + f->ndSnoopedAgeout;
  HXK_ReturnStatus st = SwSecAddV6Vmi(f, &t);
  if (st == HXK_OK) return;
  SWSEC_THROT("Filter %#x Unable to add VMI: %s", f->portId, hxk_StatusToString(st));
  if (ns) {
    SWSEC_THROT("Filter %#x ND Snooping failed on port %#x: %s", f->portId, f->portId, hxk_StatusToString(st));
    SWSEC_THROT("Filter %#x Error performing IPv6 ND Discovery on port %#x: %s", f->portId, f->portId,
                hxk_StatusToString(st));
  }
}

}  // namespace

bool SwSecIsPktDhcpV6Msg(const SwSecPktInfo* pi) {
  // All three bits must be set, 1 + 4 + 16 = 21, before l4 may be read as a UDP header.
  if ((pi->flags & (PKT_ETH | PKT_IPV6 | PKT_UDP)) != (PKT_ETH | PKT_IPV6 | PKT_UDP)) return false;
  const hxk_uint16 sport = Get16(pi->l4);
  // Clients send from 546, servers and relays from 547, so testing the source port fits both
  // directions.
  return sport == 546 || sport == 547;
}

HXK_ReturnStatus SwSecNDParsePkt(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi) {
  hxk_PktHeaderEntry frag;
  if (hxk_PktHeaderFind(pkt, 2, HXK_PKT_HDR_IPV6_FRAG, 1, &frag, nullptr) == HXK_OK) {
    SWSEC_THROT("Filter %#x ND parsing skips fragmented frame", f->portId);
    return HXK_NOT_SUPPORTED;
  }
  const hxk_uint8 type = pi->l4[0];
  if (type != kNs && type != kNa) return HXK_NOT_SUPPORTED;
  // pi may come from an earlier pass, so old pointers are cleared before anything can fail.
  pi->ndBody = pi->ndLlOpt = nullptr;
  // Skips type, code and checksum. The 20 bytes that follow are the reserved word and the 16-byte
  // target address.
  hxk_uint32 off = pi->l4Off + 4;
  const hxk_uint8* body = SwSecGetMappedPtr(pkt, &off, 20, pi);
  if (body == nullptr) {
    SWSEC_THROT(type == kNs ? "Filter %#x Failed to map NS header" : "Filter %#x Failed to map NA header", f->portId);
    return HXK_FAILURE;
  }
  pi->ndBody = body;
  // Options end with the IPv6 payload, not with the frame.
  hxk_uint64 end = static_cast<hxk_uint64>(pi->l3Off) + 40 + Get16(pi->ip + 4);
  // The length in the header may claim more than the frame holds.
  if (end > pi->frameLen) end = pi->frameLen;
  // With l3Off 14 and l4Off 54, off is now 78. A payload of 24 ends at 78, so there is no option;
  // a payload of 32 ends at 86 and leaves room for one of 8 bytes.
  if (end < off + 3ull) return HXK_OK;
  const hxk_uint32 start = off;
  const hxk_uint8* hdr = SwSecGetMappedPtr(pkt, &off, 2, pi);
  if (hdr == nullptr) {
    SWSEC_THROT("Filter %#x Failed to map ND option header", f->portId);
    return HXK_FAILURE;
  }
  // Option lengths count units of 8 bytes, so a length byte of 1 means 8.
  const hxk_uint32 len = hdr[1] * 8u;
  // Mapping the header moved off on by 2; it goes back so that the whole option is mapped from its
  // type byte.
  off = start;
  const hxk_uint8* opt = start + static_cast<hxk_uint64>(len) <= end ? SwSecGetMappedPtr(pkt, &off, len, pi) : nullptr;
  if (opt == nullptr) {
    SWSEC_THROT("Filter %#x Failed to map ND option of length: %u", f->portId, len);
    return HXK_FAILURE;
  }
  // A solicitation carries the source address option (1), an advertisement the target one (2).
  // Another type is no error: ndLlOpt just stays null.
  if (hdr[0] != (type == kNs ? 1 : 2)) return HXK_OK;
  // Type, length and a 6-byte MAC address make exactly 8, which keeps the copy in Learn() inside
  // the option.
  if (len != 8) {
    SWSEC_THROT("Filter %#x Invalid target addr option length: %u", f->portId, len);
    return HXK_FAILURE;
  }
  pi->ndLlOpt = opt;
  return HXK_OK;
}

HXK_ReturnStatus SwSecProcessTxIpv6(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  *verdict = VERDICT_PASS;
  const hxk_uint32 feat = f->secCfg.featuresEnabled;
  const bool udp = pi->flags & PKT_UDP, icmp = pi->flags & PKT_ICMPV6;
  // Zero for anything but UDP, so neither port test below can match.
  const hxk_uint16 dport = udp ? Get16(pi->l4 + 2) : 0;
  if ((feat & SEC_DHCPV6_CLIENT_BLOCK) && udp && dport == 547) {
    Count(f, SWSEC_STAT_DHCP_CLIENT_BLOCK_V6);
    *verdict = VERDICT_DROP;
    return HXK_OK;
  }
  if ((feat & SEC_DHCPV6_SERVER_BLOCK) && udp && dport == 546) {
    Count(f, SWSEC_STAT_DHCP_SERVER_BLOCK_V6);
    *verdict = VERDICT_DROP;
    return HXK_OK;
  }
  if ((feat & SEC_RA_GUARD) && icmp && pi->l4[0] == kRa) {
    Count(f, SWSEC_STAT_RA_GUARD);
    *verdict = VERDICT_DROP;
    return HXK_OK;
  }
  if ((f->discFeatures & SWSEC_DISC_ND) && icmp && (pi->l4[0] == kNs || pi->l4[0] == kNa)) {
    // Comes before parsing and learning, so the second pass starts with nothing half done.
    if (pi->readLocked) {
      *verdict = VERDICT_RETRY;
      return HXK_OK;
    }
    HXK_ReturnStatus st = SwSecNDParsePkt(f, pkt, pi);
    // A parse failure costs only the learning; the frame still goes on to the checks below.
    if (st != HXK_OK) {
      SWSEC_THROT("Filter %#x Error parsing ND message on port %#x: %s", f->portId, f->portId, hxk_StatusToString(st));
      SWSEC_THROT("Filter %#x Error performing IPv6 ND Discovery on port %#x: %s", f->portId, f->portId,
                  hxk_StatusToString(st));
    } else if (pi->l4[0] == kNs) {
      static const hxk_uint8 kAny[16] = {};
      // A duplicate-address probe claims nothing yet.
      if (std::memcmp(pi->ip + 8, kAny, 16) != 0) Learn(f, pi, pi->ip + 8, true);
    } else {
      // Past the reserved word: an advertisement claims its target address, which need not be the
      // IPv6 source.
      Learn(f, pi, pi->ndBody + 4, false);
    }
  }
  // The snooper's verdict is returned as it is; the spoof guard call below is for the other
  // frames.
  if ((f->discFeatures & SWSEC_DISC_DHCPV6) && SwSecIsPktDhcpV6Msg(pi))
    return SwSecProcessTxDhcpv6Discovery(f, pkt, pi, verdict);
  return SwSecProcessTxIpv6Spoofguard(f, pkt, pi, verdict);
}

HXK_ReturnStatus SwSecProcessRxIpv6(SwSecFilter* f, hxk_Pkt* pkt, SwSecPktInfo* pi, hxk_uint32* verdict) {
  *verdict = VERDICT_PASS;
  if (!(f->discFeatures & SWSEC_DISC_DHCPV6) || !SwSecIsPktDhcpV6Msg(pi)) return HXK_OK;
  if (pi->readLocked) {
    *verdict = VERDICT_RETRY;
    return HXK_OK;
  }
  HXK_ReturnStatus st = SwSecProcessRxDhcpv6Discovery(f, pkt, pi);
  // Logged but not returned, so failed snooping leaves the received frame's verdict as it stands.
  if (st != HXK_OK)
    SWSEC_THROT("Filter %#x Error performing Rx DHCPv6 Discovery on port %#x: %s", f->portId, f->portId,
                hxk_StatusToString(st));
  return HXK_OK;
}

}  // namespace ozn::swsec
