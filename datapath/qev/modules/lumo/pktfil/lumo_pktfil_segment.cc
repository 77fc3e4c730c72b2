// A TCP segment the engine asks for with a passed packet: the ACK sent in
// a client's name once its half-open connection is answered, or the reset
// of one pushed out of the SYN cache. Its headers come with the request.
#include <cstring>

#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pf_norm.h"
#include "lumo_pf/pfvar.h"
#include "lumo_pktfil.h"
#include "ozn_wire_ip.h"

namespace lumo {

namespace {

constexpr uint32_t kMinFrame = 60;
constexpr uint32_t kTimestampOptLen = 12;  // NOP, NOP, kind 8, length 10, TSval, TSecr
constexpr uint8_t kTtl = 64;

// What the segment is made of, checked against the request's room.
bool Sane(const pf_flow_action_params::pf_syncache_reply& req, bool v6) {
  uint32_t ip = v6 ? OZN_IPV6_HLEN : OZN_IPV4_HLEN;
  return req.ehlen <= sizeof req.eh && req.iplen == ip && req.tcplen == OZN_TCP_HLEN;
}

void WriteOptions(uint8_t* at, uint32_t tsval, uint32_t tsecr) {
  at[0] = OZN_TCP_OPT_NOP;
  at[1] = OZN_TCP_OPT_NOP;
  at[2] = OZN_TCP_OPT_TIMESTAMP;
  at[3] = OZN_TCP_OPTLEN_TIMESTAMP;
  memcpy(at + 4, &tsval, 4);  // network order already
  memcpy(at + 8, &tsecr, 4);
}

void WriteIp(uint8_t* l3, const uint8_t* from, bool v6, uint32_t l4len) {
  if (!v6) {
    auto* src = OZN_HdrAt<OZN_IPv4Hdr>(from);
    auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(l3);
    memset(ip, 0, OZN_IPV4_HLEN);
    ip->verIhl = 0x45;
    ip->ttl = kTtl;
    ip->protocol = OZN_IPPROTO_TCP;
    ip->totalLen.Set(uint16_t(OZN_IPV4_HLEN + l4len));
    ip->src = src->src;
    ip->dst = src->dst;
    ip->checksum.SetRaw(pf_ip_header_sum(l3, OZN_IPV4_HLEN));
    return;
  }
  auto* src = OZN_HdrAt<OZN_IPv6Hdr>(from);
  auto* ip = OZN_HdrAt<OZN_IPv6Hdr>(l3);
  memset(ip, 0, OZN_IPV6_HLEN);
  ip->verTcFlow.Set(6u << 28);
  ip->payloadLen.Set(uint16_t(l4len));
  ip->nextHeader = OZN_IPPROTO_TCP;
  ip->hopLimit = kTtl;
  memcpy(ip->src, src->src, 16);
  memcpy(ip->dst, src->dst, 16);
}

}  // namespace

// The RST follows the passed packet on its way; the ACK goes to the vNIC.
void LUMOPktfilSendTcp(LumoPktfilFilter* f, hxk_Pkt* passed, const pf_flow_action_params::pf_syncache_reply& req,
                       hxk_PktList* forward, hxk_PktList* towardVnic) {
  bool rst = req.reply_flags == PF_SYNCACHE_REPLY_EVICTED;
  bool v6 = req.af == PF_AF_INET6;
  if (!Sane(req, v6)) return;
  uint32_t opt = req.seq[2] && req.seq[3] ? kTimestampOptLen : 0;
  uint32_t l4 = req.tcplen + opt;
  uint32_t len = req.ehlen + req.iplen + l4;
  uint32_t alloc = len;
  if (alloc < kMinFrame) {
    hxk_LogLevel(gLumo.logDatapathThr, 6, "allocLen (%d) too small, using %d\n", int(alloc), int(kMinFrame));
    alloc = kMinFrame;
  }
  hxk_Pkt* p = nullptr;
  if (HXK_ReturnStatus st = hxk_PktAlloc(alloc, &p)) {
    hxk_LogLevel(gLumo.logDatapathThr, 6, "pkt not doing RST, %s\n", hxk_StatusToString(st));
    ++f->stats[kStatResponseAlloc];
    return;
  }
  if (hxk_PktFrameLenSet(p, alloc) != HXK_OK || hxk_PktfilPktSetSourcePort(f->handle, p) != HXK_OK ||
      hxk_PktFrameMappedLenGet(p) < alloc) {
    ++f->stats[kStatResponseComplete];
    hxk_PktRelease(p);
    return;
  }
  uint8_t* w = hxk_PktFrameMappedPointerGet(p);
  memset(w, 0, alloc);
  memcpy(w, req.eh, req.ehlen);
  if (hxk_PktMustVlanTag(passed)) hxk_PktVlanIDSet(p, hxk_PktVlanIDGet(passed));
  hxk_PktPrioritySet(p, hxk_PktPriorityGet(passed));
  uint8_t* l3 = w + req.ehlen;
  LUMORejectBuildPseudoHeader(l3, req.ip, v6, OZN_IPPROTO_TCP, l4, 0, kLumoResponseL7);
  auto* t = OZN_HdrAt<OZN_TcpHdr>(l3, req.iplen);
  memcpy(t, req.tcp, OZN_TCP_HLEN);
  if (opt) WriteOptions(l3 + req.iplen + OZN_TCP_HLEN, req.seq[2], req.seq[3]);
  t->flags = rst ? OZN_TCP_RST : OZN_TCP_ACK;
  t->window.SetRaw(req.win);  // network order, as the SYN gave it
  t->seq.SetRaw(rst ? req.seq[1] : req.seq[0]);
  t->ack.SetRaw(rst ? 0 : req.seq[1]);
  t->dataOff = uint8_t(((OZN_TCP_HLEN + opt) / 4) << 4);
  t->urgent.SetRaw(0);
  t->checksum.SetRaw(0);
  uint32_t partial = hxk_NetCsumDataPartial(l3, req.iplen, 0);
  partial = hxk_NetCsumDataPartial(t, l4, partial);
  t->checksum.Set(uint16_t(~hxk_NetCsumFold(partial)));
  WriteIp(l3, req.ip, v6, l4);
  hxk_PktListAppendPkt(rst ? forward : towardVnic, p);
}

}  // namespace lumo
