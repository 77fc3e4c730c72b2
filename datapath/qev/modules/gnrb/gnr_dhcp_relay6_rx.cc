// The DHCPv6 relay on the packet path: a client's message on a relay LIF
// goes to each IPv6 server in a Relay-forward from the LIF's address, and a
// configured server's Relay-reply to the LIF's address goes out of the LIF
// to the client its Interface-Id names. The message is copied out of the
// packet before a byte of it is read.
#include <cstring>

#include "gnr_dhcp6.h"
#include "gnr_ipv6.h"
#include "ozn_fc.h"

namespace {

constexpr uint8_t kVerboseLog = 3;
// Twelve is the 8-byte UDP header plus 4 bytes of message, so a message that passes the length
// check always has a type byte to read at msg[0].
constexpr uint32_t kDhcpv6MinUdpLen = 12;

// Eight 16-bit groups, for which IP6A supplies the arguments in order: bytes 0x20 0x01 join to
// 0x2001 and print as 2001. Runs of zeros are not shortened. IP6A names its argument sixteen
// times, so give it a plain array and not an expression with side effects.
#define IP6F "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x"
#define IP6A(a)                                                                                              \
  (a)[0] << 8 | (a)[1], (a)[2] << 8 | (a)[3], (a)[4] << 8 | (a)[5], (a)[6] << 8 | (a)[7], (a)[8] << 8 | (a)[9], \
      (a)[10] << 8 | (a)[11], (a)[12] << 8 | (a)[13], (a)[14] << 8 | (a)[15]
#define MAC6(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
#define RELAY_LOG(lif, fmt, ...) \
  GNR_LOG(1, "[0x%x:%s:%d] " fmt, (lif)->inst->id, (lif)->name, static_cast<int>((lif)->type), ##__VA_ARGS__)

bool Verbose(const GnrLif* lif) { return lif->inst->tun.dpLogLevel >= kVerboseLog; }

// The message after the UDP header, copied out; its IPv6 header beside it.
struct Message {
  OZN_IPv6Hdr ip6;
  GnrUdpHdr udp;
  // Owned by the struct, whose destructor frees it on each return path of the callers. A Message
  // must not be copied, or one buffer would be freed twice.
  uint8_t* msg;
  uint32_t len;
  ~Message() { GNR_Free(msg); }
};

// Copies both headers, checks the length against the frame, then allocates and fills the payload.
// The caller passes a zeroed Message, because a failure before the allocation returns with msg
// untouched and the destructor still runs. UDP is taken to follow the fixed IPv6 header directly.
HXK_ReturnStatus GnrGetDhcpv6Msg(GnrPktCtx* ctx, Message* m) {
  const uint32_t udpOff = ctx->l3Off + kIp6HdrLen;
  if (hxk_PktCopyBytesOut(&m->ip6, kIp6HdrLen, ctx->l3Off, ctx->pkt) != HXK_OK ||
      hxk_PktCopyBytesOut(&m->udp, kUdpHdrLen, udpOff, ctx->pkt) != HXK_OK)
    return HXK_FAILURE;
  const uint32_t udpLen = ntohs(m->udp.len);
  // The length comes from the packet, so it is bounded on both sides first. A length of 5 would
  // make the subtraction of the header below wrap, and one too large would reach past the frame.
  // With the IPv6 header at offset 14 and a UDP length of 60, the frame needs 14 + 40 + 60 = 114
  // bytes.
  if (udpLen < kDhcpv6MinUdpLen || hxk_PktFrameLenGet(ctx->pkt) < udpOff + udpLen) return HXK_FAILURE;
  m->len = udpLen - kUdpHdrLen;
  m->msg = static_cast<uint8_t*>(GNR_Alloc(m->len));
  if (m->msg == nullptr) return HXK_NO_MEMORY;
  return hxk_PktCopyBytesOut(m->msg, m->len, udpOff + kUdpHdrLen, ctx->pkt);
}

// A null cfg means no servers and gives false. IPv4 entries are passed over and not compared with
// the 16-byte address.
bool IsServer(const GnrDhcpRelayConfig* cfg, const uint8_t addr[16]) {
  for (uint32_t i = 0; cfg != nullptr && i < cfg->count; ++i)
    if (cfg->server[i].family != kRelayV4 && std::memcmp(cfg->server[i].addr, addr, 16) == 0) return true;
  return false;
}

// Refuses types a client may not send, then LIFs that cannot relay, and builds one Relay-forward
// per IPv6 server from the single copied message. HXK_OK says the loop finished; servers whose
// packet could not be built are passed over.
HXK_ReturnStatus ClientReq(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif) {
  Message m{};
  HXK_ReturnStatus st = GnrGetDhcpv6Msg(ctx, &m);
  if (st != HXK_OK) {
    RELAY_LOG(lif, "Failed to get DHCPv6 msg: %s", hxk_StatusToString(st));
    return st;
  }
  const uint8_t type = m.msg[0];
  if (Verbose(lif)) RELAY_LOG(lif, "DHCPv6 client msg type: 0x%x", type);
  const GnrDhcpv6Kind kind = GnrDhcpv6ClientKind(type);
  if (kind != GnrDhcpv6Kind::kRelay) {
    if (kind == GnrDhcpv6Kind::kServerOnly)
      RELAY_LOG(lif, "Invalid DHCPv6 client msg type: 0x%x", type);
    else
      RELAY_LOG(lif, "Unknown DHCPv6 message type: 0x%x", type);
    return HXK_FAILURE;
  }
  GnrDhcpRelayConfig* cfg = lif->dhcpRelay;
  const GnrIpv6AddrInfo* own = GnrIpv6SourceOf(lif);
  if (!(lif->flags & kLifDhcpRelay) || cfg == nullptr || own == nullptr) {
    RELAY_LOG(lif, "Dhcpv6 req pkt received on unconfigured LIF type: 0x%x", type);
    return HXK_FAILURE;
  }
  // All fields but the server address are the same for each server, so they are filled once and
  // the loop changes f.server only. f is handed m's buffer, so m has to outlive it.
  GnrDhcpv6Forward f{m.msg, m.len, {}, {}, {}, {}};
  std::memcpy(f.link, own->addr, 16);
  std::memcpy(f.peer, m.ip6.src, 16);
  std::memcpy(f.clientMac, ctx->eth->src, 6);
  for (uint32_t i = 0; i < cfg->count; ++i) {
    if (cfg->server[i].family == kRelayV4) continue;
    std::memcpy(f.server, cfg->server[i].addr, 16);
    hxk_Pkt* pkt = GnrDhcpv6BuildRelayForward(f, &st);
    // A message that may not be relayed goes to no server.
    if (pkt == nullptr && st == HXK_FAILURE) return st;
    // Another build failure costs this server alone; the next one may still get the message.
    if (pkt == nullptr) continue;
    RELAY_LOG(lif, "Relaying DHCPv6: " IP6F " -> " IP6F, IP6A(f.peer), IP6A(f.server));
    GnrSendGeneratedv6(port, lif, pkt, "GNR DHCPv6 Relay");
    // Counted per server: one client message sent to three IPv6 servers adds 3.
    GnrRelayCountAdd(cfg, GnrRelayCount::kRequests);
  }
  return HXK_OK;
}

// The sender is matched against the configured servers before the message is parsed, so options
// from an unknown source are not interpreted.
HXK_ReturnStatus ServerReply(GnrPktCtx* ctx, GnrLif* lif) {
  Message m{};
  HXK_ReturnStatus st = GnrGetDhcpv6Msg(ctx, &m);
  if (st != HXK_OK) {
    RELAY_LOG(lif, "Failed to get DHCPv6 msg: %s", hxk_StatusToString(st));
    return st;
  }
  // Both bits are required. A plain non-zero test of the mask would let through a packet that has
  // only one of them.
  if ((ctx->flags & (kCtxToLifMac | kCtxLocal)) != (kCtxToLifMac | kCtxLocal)) {
    RELAY_LOG(lif, "Not unicast to router: 0x%x", ctx->flags);
    return HXK_FAILURE;
  }
  if (!IsServer(lif->dhcpRelay, m.ip6.src)) {
    if (Verbose(lif)) RELAY_LOG(lif, "Unknown server Ipv6: " IP6F, IP6A(m.ip6.src));
    return HXK_FAILURE;
  }
  GnrDhcpv6Reply r{};
  if ((st = GnrDhcpv6ParseRelayReply(m.msg, m.len, &r)) != HXK_OK) return st;
  hxk_Pkt* pkt = GnrDhcpv6BuildReply(r, lif->mac, &st);
  if (pkt == nullptr) {
    GNR_LOGST(2, st, "CP:Map failed: eth = %p  iph = %pUDP = %p DHCPv6 = %p status: %s", nullptr, nullptr, nullptr,
              nullptr, hxk_StatusToString(st));
    return st;
  }
  if (Verbose(lif))
    RELAY_LOG(lif,
              "Sending reply: " IP6F " / %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx -> " IP6F
              " / %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx",
              IP6A(m.ip6.src), MAC6(ctx->eth->src), IP6A(r.hdr->peer), MAC6(r.clientMac));
  FC_FastpathActionDoNotCache(pkt, "GNR DHCPv6 Relay");
  hxk_PktSrcPortIDSet(pkt, lif->conn != nullptr ? lif->conn->portId : 0);
  GnrEtherOutputToQueue(pkt, lif, nullptr, 0);
  GnrRelayCountAdd(lif->dhcpRelay, GnrRelayCount::kReplies);
  return HXK_OK;
}

}  // namespace

// A packet to a port other than the server port returns HXK_OK untouched. Each failure adds one to
// the discard counter of the LIF chosen below.
HXK_ReturnStatus GnrConsumeDhcpv6(hxk_PortID port, GnrPktCtx* ctx) {
  GnrUdpHdr udp{};
  HXK_ReturnStatus st = hxk_PktCopyBytesOut(&udp, kUdpHdrLen, ctx->l3Off + kIp6HdrLen, ctx->pkt);
  // udp starts zeroed, so after a failed copy both ports read 0 and the discard is charged to
  // inLif.
  const uint16_t sport = ntohs(udp.sport), dport = ntohs(udp.dport);
  // Servers answer the LIF whose address the relay gave; clients ask on theirs.
  GnrLif* lif = st == HXK_OK && sport == kDhcpv6ServerPort && ctx->outLif != nullptr ? ctx->outLif : ctx->inLif;
  if (st != HXK_OK) {
    lif->counter[kLifDhcpDiscard]++;
    return st;
  }
  if (dport != kDhcpv6ServerPort) return HXK_OK;
  if (sport == kDhcpv6ServerPort) {
    st = ServerReply(ctx, lif);
  } else if ((ctx->flags & kCtxFromUplink) && !lif->designated) {
    // A client seen through an uplink is relayed by its designated
    // instance only.
    st = HXK_FAILURE;
  } else {
    st = ClientReq(port, ctx, lif);
  }
  if (st != HXK_OK) lif->counter[kLifDhcpDiscard]++;
  return st;
}
