// Answers to rejected packets: a TCP segment gets a reset (or the given
// acknowledgement), anything else over IP an administratively-prohibited
// unreachable. Answers go back from the vNIC's side of the switch.
#include <cstring>

#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pf_norm.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pktfil.h"
#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"

namespace lumo {

namespace {

constexpr uint32_t kMinFrame = 60;
constexpr uint32_t kIcmpQuote = 8;  // bytes of the packet's payload an unreachable carries
constexpr uint8_t kIcmpUnreach = 3;
constexpr uint8_t kIcmpAdminProhibited = 10;
constexpr uint8_t kIcmp6Unreach = 1;
constexpr uint8_t kIcmp6AdminProhibited = 1;
constexpr uint8_t kIcmp6Redirect = 137;
constexpr uint8_t kIcmp6FirstInfo = 128;
constexpr uint8_t kIpTtl = 64;
constexpr uint32_t kIcmpHeader = 8;  // type, code, checksum, 4 unused bytes

// What a response is built from.
struct Source {
  uint32_t l2;       // Ethernet header with its tags
  uint32_t l3;       // the packet's IP header, extension headers included
  uint32_t payload;  // IP payload past l3
  bool v6;
  uint8_t proto;
  uint8_t ip[OZN_IPV6_HLEN];  // the fixed IP header
  OZN_TcpHdr tcp;
};

void Count(LumoPktfilFilter* f, LumoFilterStat slot) { ++f->stats[slot]; }

#define REJECT_LOG(...) hxk_LogLevel(gLumo.logDatapathThr, 6, __VA_ARGS__)

HXK_ReturnStatus ParseIp4(LumoPktfilFilter* f, hxk_Pkt* pkt, uint32_t frame, Source* s) {
  if (frame < s->l2 + OZN_IPV4_HLEN) {
    REJECT_LOG("pkt ethType %x too short for reject: ethLen=%d, pktLen=%d\n", 0x800u, int(s->l2), int(frame));
    Count(f, kStatRejectShort);
    return HXK_FAILURE;
  }
  hxk_PktCopyBytesOut(s->ip, OZN_IPV4_HLEN, s->l2, pkt);
  auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(s->ip);
  uint32_t hl = (ip->verIhl & 0xf) * 4u, total = ip->totalLen.Get(), ver = ip->verIhl >> 4;
  if (ver != 4 || hl < OZN_IPV4_HLEN || frame < s->l2 + hl || total < hl || frame < s->l2 + total) {
    REJECT_LOG("pkt failed consistency checks for reject %d, %d, %d, %d, %d\n", int(s->l2), int(hl), int(total),
               int(frame), int(ver));
    Count(f, kStatRejectIp4);
    return HXK_FAILURE;
  }
  if (ip->IsLaterFragment()) {
    REJECT_LOG("pkt not rejecting because non-initial fragment %x\n", unsigned(ip->fragOff.Get()));
    Count(f, kStatRejectIp4);
    return HXK_FAILURE;
  }
  s->l3 = hl;
  s->payload = total - hl;
  s->proto = ip->protocol;
  return HXK_OK;
}

// Extension headers are walked to the upper protocol; a fragment header
// is let through once, for a first fragment.
HXK_ReturnStatus ParseIp6(LumoPktfilFilter* f, hxk_Pkt* pkt, uint32_t frame, Source* s) {
  if (frame < s->l2 + OZN_IPV6_HLEN) {
    REJECT_LOG("pkt ethType %x too short for reject: ethLen=%d, pktLen=%d\n", 0x86ddu, int(s->l2), int(frame));
    Count(f, kStatRejectShort);
    return HXK_FAILURE;
  }
  hxk_PktCopyBytesOut(s->ip, OZN_IPV6_HLEN, s->l2, pkt);
  auto* ip = OZN_HdrAt<OZN_IPv6Hdr>(s->ip);
  uint32_t plen = ip->payloadLen.Get(), ver = ip->verTcFlow.Get() >> 28;
  if (ver != 6 || plen == 0 || frame < s->l2 + OZN_IPV6_HLEN + plen) {
    REJECT_LOG("pkt failed consistency checks for reject %d, %d, %d, %d, %d\n", int(s->l2), int(OZN_IPV6_HLEN),
               int(plen), int(frame), int(ver));
    Count(f, kStatRejectIp6);
    return HXK_FAILURE;
  }
  uint8_t nxt = ip->nextHeader;
  uint32_t off = OZN_IPV6_HLEN;
  bool fragment = false;
  while (nxt < 61) {
    uint8_t ext[8];
    if (nxt != OZN_IPPROTO_HOPOPTS && nxt != OZN_IPPROTO_ROUTING && nxt != OZN_IPPROTO_DSTOPTS &&
        nxt != OZN_IPPROTO_AH && nxt != OZN_IPPROTO_FRAGMENT)
      break;
    if (off + sizeof ext > OZN_IPV6_HLEN + plen || hxk_PktCopyBytesOut(ext, sizeof ext, s->l2 + off, pkt) != HXK_OK) {
      REJECT_LOG(nxt == OZN_IPPROTO_FRAGMENT ? "pkt failed to get 8 bytes for ip6 frag hdr\n"
                                             : "pkt failed to get 8 bytes for ip6 ext hdr (%d)\n",
                 int(nxt));
      Count(f, kStatRejectIp6);
      return HXK_FAILURE;
    }
    if (nxt == OZN_IPPROTO_FRAGMENT) {
      uint16_t offFlags = OZN_HdrAt<OZN_IPv6FragHdr>(ext)->offsetFlags.Get();
      if (fragment || (offFlags & ~7u) != 0) {
        REJECT_LOG("pkt ignoring non-initial fragment: %#x\n", unsigned(offFlags));
        Count(f, kStatRejectIp6);
        return HXK_FAILURE;
      }
      REJECT_LOG("pkt doing initial fragment: %#x\n", unsigned(offFlags));
      fragment = true;
      off += sizeof ext;
    } else {
      off += nxt == OZN_IPPROTO_AH ? 8u + 4u * ext[1] : 8u + 8u * ext[1];
    }
    nxt = ext[0];
  }
  if (off > OZN_IPV6_HLEN + plen) {
    Count(f, kStatRejectIp6);
    return HXK_FAILURE;
  }
  s->l3 = off;
  s->payload = OZN_IPV6_HLEN + plen - off;
  s->proto = nxt;
  return HXK_OK;
}

bool IcmpTypeAnswered(bool v6, uint8_t type) {
  if (v6) return type >= kIcmp6FirstInfo && type != kIcmp6Redirect;
  // Echo reply and request, router advertisement and solicitation,
  // timestamp, information and address-mask messages.
  return type == 0 || type == 8 || type == 9 || type == 10 || (type >= 13 && type <= 18);
}

// The per-second budget of the filter's TCP or other rejects.
bool WithinLimit(LumoPktfilFilter* f, bool tcp) {
  hxk_TimeVal now;
  hxk_GetTimeOfDay(&now);
  LumoRejectLimit& l = f->rejectLimit[tcp ? 0 : 1];
  uint32_t sec = uint32_t(now.sec);
  if (l.second != sec) {
    l.second = sec;
    l.sent = 1;
  } else {
    ++l.sent;
  }
  return l.sent <= l.limit;
}

// Reads the transport part the response needs; the response's length.
HXK_ReturnStatus ReadTransport(LumoPktfilFilter* f, hxk_Pkt* pkt, Source* s, uint32_t* len) {
  uint32_t at = s->l2 + s->l3;
  uint32_t rl3 = s->v6 ? OZN_IPV6_HLEN : OZN_IPV4_HLEN;
  if (s->proto == OZN_IPPROTO_TCP) {
    if (s->payload < OZN_TCP_HLEN) {
      REJECT_LOG("pkt too small for TCP header\n");
      Count(f, kStatRejectTcpShort);
      return HXK_FAILURE;
    }
    if (HXK_ReturnStatus st = hxk_PktCopyBytesOut(&s->tcp, OZN_TCP_HLEN, at, pkt)) {
      REJECT_LOG("pkt failed to get TCP header\n");
      Count(f, kStatRejectTcpShort);
      return st;
    }
    if (s->tcp.flags & OZN_TCP_RST) {
      REJECT_LOG("pkt not doing RST in response to RST\n");
      Count(f, kStatRejectToRst);
      return HXK_FAILURE;
    }
    *len = s->l2 + rl3 + OZN_TCP_HLEN;
    return HXK_OK;
  }
  if (s->proto == (s->v6 ? OZN_IPPROTO_ICMPV6 : OZN_IPPROTO_ICMP)) {
    uint8_t type = 0;
    HXK_ReturnStatus st = HXK_FAILURE;
    if (s->payload) st = hxk_PktCopyBytesOut(&type, 1, at, pkt);
    if (st != HXK_OK) {
      REJECT_LOG("pkt failed to get icmp code, %s\n", hxk_StatusToString(st));
      Count(f, kStatRejectIcmpType);
      return st;
    }
    if (!IcmpTypeAnswered(s->v6, type)) {
      REJECT_LOG(s->v6 ? "pkt not unreachable in response to icmpv6 type %d\n"
                       : "pkt not unreachable in response to icmp type %d\n",
                 int(type));
      Count(f, kStatRejectIcmpType);
      return HXK_FAILURE;
    }
  }
  uint32_t quote = s->payload < kIcmpQuote ? s->payload : kIcmpQuote;
  *len = s->l2 + rl3 + kIcmpHeader + s->l3 + quote;
  return HXK_OK;
}

bool Swapped(int towardSender, int mode) { return !(mode == kLumoResponseL7 && !towardSender); }

// The sum of the L3 area holding the pseudo header and the transport
// message that follows it.
uint16_t TransportSum(const uint8_t* l3area, uint32_t areaLen, const uint8_t* msg, uint32_t msgLen) {
  uint32_t partial = hxk_NetCsumDataPartial(l3area, areaLen, 0);
  partial = hxk_NetCsumDataPartial(msg, msgLen, partial);
  return uint16_t(~hxk_NetCsumFold(partial));
}

}  // namespace

// The pseudo header sits where the response's IP header will: summed with
// the segment it gives the transport checksum.
void LUMORejectBuildPseudoHeader(uint8_t* area, const uint8_t* srcIp, bool v6, uint8_t proto, uint32_t len,
                                 int towardSender, int mode) {
  bool swap = Swapped(towardSender, mode);
  if (!v6) {
    memset(area, 0, OZN_IPV4_HLEN);
    if (proto != OZN_IPPROTO_TCP) return;
    auto* ph = OZN_HdrAt<OZN_IPv4Hdr>(area);
    auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(srcIp);
    ph->protocol = proto;
    ph->totalLen.Set(uint16_t(len));  // the TCP length, where the pseudo header wants it
    ph->src.SetRaw(swap ? ip->dst.Raw() : ip->src.Raw());
    ph->dst.SetRaw(swap ? ip->src.Raw() : ip->dst.Raw());
    return;
  }
  memset(area, 0, OZN_IPV6_HLEN);
  auto* ip = OZN_HdrAt<OZN_IPv6Hdr>(srcIp);
  memcpy(area, swap ? ip->dst : ip->src, 16);
  memcpy(area + 16, swap ? ip->src : ip->dst, 16);
  OZN_HdrAt<OZN_Be32>(area, 32)->Set(len);
  area[39] = proto;
}

namespace {

void WriteTcp(uint8_t* l3area, uint32_t rl3, const Source& s, const LumoRejectValues* given, int towardSender,
              int mode) {
  auto* t = OZN_HdrAt<OZN_TcpHdr>(l3area, rl3);
  memset(t, 0, OZN_TCP_HLEN);
  bool swap = Swapped(towardSender, mode);
  t->srcPort = swap ? s.tcp.dstPort : s.tcp.srcPort;
  t->dstPort = swap ? s.tcp.srcPort : s.tcp.dstPort;
  if (given) {
    t->seq.SetRaw(given->seq);
    t->ack.SetRaw(given->ack);
    if (mode == kLumoResponseL7) {
      t->flags = OZN_TCP_RST | OZN_TCP_ACK;
    } else {
      t->flags = OZN_TCP_ACK;
      t->window.SetRaw(given->win);
    }
  } else if (s.tcp.flags & OZN_TCP_ACK) {
    t->seq = s.tcp.ack;
    t->flags = OZN_TCP_RST;
  } else {
    uint32_t data = s.payload - s.tcp.HeaderLen();
    uint32_t syn = (s.tcp.flags & OZN_TCP_SYN) ? 1 : 0;
    t->ack.Set(s.tcp.seq.Get() + syn + data);
    t->flags = OZN_TCP_RST | OZN_TCP_ACK;
  }
  t->dataOff = uint8_t((OZN_TCP_HLEN / 4) << 4);
  LUMORejectBuildPseudoHeader(l3area, s.ip, s.v6, OZN_IPPROTO_TCP, OZN_TCP_HLEN, towardSender, mode);
  t->checksum.Set(TransportSum(l3area, rl3, reinterpret_cast<uint8_t*>(t), OZN_TCP_HLEN));
}

HXK_ReturnStatus WriteIcmp(uint8_t* l3area, uint32_t rl3, const Source& s, hxk_Pkt* pkt, uint32_t msgLen) {
  uint8_t* m = l3area + rl3;
  memset(m, 0, kIcmpHeader);
  m[0] = s.v6 ? kIcmp6Unreach : kIcmpUnreach;
  m[1] = s.v6 ? kIcmp6AdminProhibited : kIcmpAdminProhibited;
  if (HXK_ReturnStatus st = hxk_PktCopyBytesOut(m + kIcmpHeader, msgLen - kIcmpHeader, s.l2, pkt)) return st;
  auto* h = OZN_HdrAt<OZN_IcmpHdr>(m);
  if (s.v6) {
    LUMORejectBuildPseudoHeader(l3area, s.ip, true, OZN_IPPROTO_ICMPV6, msgLen, 1, kLumoResponseReject);
    h->checksum.Set(TransportSum(l3area, rl3, m, msgLen));
  } else {
    h->checksum.Set(uint16_t(~hxk_NetCsumFold(hxk_NetCsumDataPartial(m, msgLen, 0))));
  }
  return HXK_OK;
}

void WriteIp(uint8_t* l3area, const Source& s, uint8_t proto, uint32_t l4len, int towardSender, int mode) {
  bool swap = Swapped(towardSender, mode);
  if (!s.v6) {
    auto* from = OZN_HdrAt<OZN_IPv4Hdr>(s.ip);
    auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(l3area);
    memset(ip, 0, OZN_IPV4_HLEN);
    ip->verIhl = 0x45;
    ip->totalLen.Set(uint16_t(OZN_IPV4_HLEN + l4len));
    ip->ttl = kIpTtl;
    ip->protocol = proto;
    ip->src.SetRaw(swap ? from->dst.Raw() : from->src.Raw());
    ip->dst.SetRaw(swap ? from->src.Raw() : from->dst.Raw());
    ip->checksum.SetRaw(pf_ip_header_sum(l3area, OZN_IPV4_HLEN));
    return;
  }
  auto* from = OZN_HdrAt<OZN_IPv6Hdr>(s.ip);
  auto* ip = OZN_HdrAt<OZN_IPv6Hdr>(l3area);
  ip->verTcFlow.Set(6u << 28);
  ip->payloadLen.Set(uint16_t(l4len));
  ip->nextHeader = proto;
  ip->hopLimit = kIpTtl;
  memcpy(ip->src, swap ? from->dst : from->src, 16);
  memcpy(ip->dst, swap ? from->src : from->dst, 16);
}

// Checks the packet can be answered and reads what the answer needs.
HXK_ReturnStatus ParseSource(LumoPktfilFilter* f, hxk_Pkt* pkt, Source* s) {
  uint8_t macs[2 * OZN_ETH_ALEN] = {};
  if (hxk_PktCopyBytesOut(macs, sizeof macs, 0, pkt) != HXK_OK || (macs[0] & 1) || (macs[OZN_ETH_ALEN] & 1)) {
    REJECT_LOG("Not doing reject for pkt because L2 failed\n");
    Count(f, kStatRejectGroupMac);
    return HXK_FAILURE;
  }
  uint16_t ethertype;
  if (!LUMOParseEthHdrs(pkt, &s->l2, &ethertype)) {
    REJECT_LOG("Not doing reject for pkt because ParseEth failed\n");
    Count(f, kStatRejectParseEth);
    return HXK_NOT_FOUND;  // answered with no response
  }
  s->v6 = ethertype == pf_htons(OZN_ETHERTYPE_IPV6);
  if (!s->v6 && ethertype != pf_htons(OZN_ETHERTYPE_IPV4)) {
    REJECT_LOG("Not doing reject for pkt because non-IP ethType: %#x\n", unsigned(pf_ntohs(ethertype)));
    Count(f, kStatRejectNotIp);
    return HXK_NOT_FOUND;
  }
  uint32_t frame = hxk_PktFrameLenGet(pkt);
  return s->v6 ? ParseIp6(f, pkt, frame, s) : ParseIp4(f, pkt, frame, s);
}

}  // namespace

HXK_ReturnStatus LUMOCreateResponsePkt(LumoPktfilFilter* f, hxk_Pkt* pkt, const LumoRejectValues* given,
                                       hxk_Pkt** out, int towardSender, int mode) {
  *out = nullptr;
  Source s{};
  HXK_ReturnStatus st = ParseSource(f, pkt, &s);
  if (st == HXK_NOT_FOUND) return HXK_OK;
  if (st != HXK_OK) return st;
  if (mode != kLumoResponseL7 && !WithinLimit(f, s.proto == OZN_IPPROTO_TCP)) {
    Count(f, kStatRejectRateLimit);
    return HXK_FAILURE;
  }
  uint32_t len = 0;
  if ((st = ReadTransport(f, pkt, &s, &len)) != HXK_OK) return st;
  uint32_t alloc = len;
  if (alloc < kMinFrame) {
    REJECT_LOG("allocLen (%d) too small, using %d\n", int(alloc), int(kMinFrame));
    alloc = kMinFrame;
  }
  hxk_Pkt* r = nullptr;
  if ((st = hxk_PktAlloc(alloc, &r)) != HXK_OK) {
    REJECT_LOG("pkt not doing RST, %s\n", hxk_StatusToString(st));
    Count(f, kStatResponseAlloc);
    return st;
  }
  if (hxk_PktMustVlanTag(pkt)) hxk_PktVlanIDSet(r, hxk_PktVlanIDGet(pkt));
  hxk_PktPrioritySet(r, hxk_PktPriorityGet(pkt));
  if ((st = hxk_PktFrameLenSet(r, alloc)) != HXK_OK || (st = hxk_PktfilPktSetSourcePort(f->handle, r)) != HXK_OK ||
      hxk_PktFrameMappedLenGet(r) < alloc) {
    Count(f, kStatResponseComplete);
    hxk_PktRelease(r);
    if (st == HXK_OK) st = HXK_FAILURE;
    return st;
  }
  uint8_t* w = hxk_PktFrameMappedPointerGet(r);
  memset(w, 0, alloc);
  hxk_PktCopyBytesOut(w, s.l2, 0, pkt);
  if (Swapped(towardSender, mode)) {
    memcpy(w, w + OZN_ETH_ALEN, OZN_ETH_ALEN);
    hxk_PktCopyBytesOut(w + OZN_ETH_ALEN, OZN_ETH_ALEN, 0, pkt);
  }
  uint8_t* l3 = w + s.l2;
  uint32_t rl3 = s.v6 ? OZN_IPV6_HLEN : OZN_IPV4_HLEN;
  uint32_t l4 = len - s.l2 - rl3;
  uint8_t proto = OZN_IPPROTO_TCP;
  if (s.proto == OZN_IPPROTO_TCP) {
    WriteTcp(l3, rl3, s, given, towardSender, mode);
  } else {
    proto = s.v6 ? OZN_IPPROTO_ICMPV6 : OZN_IPPROTO_ICMP;
    if ((st = WriteIcmp(l3, rl3, s, pkt, l4)) != HXK_OK) {
      REJECT_LOG("pkt failed to copy IP header for ICMP unreach, %s\n", hxk_StatusToString(st));
      Count(f, kStatResponseComplete);
      hxk_PktRelease(r);
      return st;
    }
  }
  WriteIp(l3, s, proto, l4, towardSender, mode);
  *out = r;
  return HXK_OK;
}

}  // namespace lumo
