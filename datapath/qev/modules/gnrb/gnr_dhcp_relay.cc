// The IPv4 DHCP relay: a client's broadcast goes to each of the LIF's
// servers as a copy carrying the LIF's address as giaddr, and a server's
// reply to that address goes back out of the LIF to the client's MAC. The
// received packet always stays with the caller; each copy is routed or sent
// and otherwise released here.
#include "gnr_dhcp.h"
#include "ozn_fc.h"

namespace {

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

#define IP4(a) reinterpret_cast<const uint8_t*>(&(a))[0], reinterpret_cast<const uint8_t*>(&(a))[1], \
               reinterpret_cast<const uint8_t*>(&(a))[2], reinterpret_cast<const uint8_t*>(&(a))[3]
#define MAC6(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
#define RELAY_LOG(lif, fmt, ...) \
  GNR_LOG(1, "[0x%x:%s:%d] " fmt, (lif)->inst->id, (lif)->name, static_cast<int>((lif)->type), ##__VA_ARGS__)

constexpr uint8_t kVerboseLog = 3;

bool Verbose(const GnrLif* lif) { return lif->inst->tun.dpLogLevel >= kVerboseLog; }

// The unnamed byte every instance gets at creation turns option mismatches
// in server replies from a complaint into a drop.
bool StrictOptions(const GnrInstance* inst) { return inst->tun.setAtCreate != 0; }

// A copy of the received packet parsed into its own context, its IPv4
// header checked and its DHCP message found; null (logged) when any of that
// fails.
hxk_Pkt* CopyForRelay(GnrPktCtx* ctx, GnrLif* lif, GnrPktCtx* out, GnrDhcpView* v) {
  HXK_ReturnStatus st = HXK_OK;
  hxk_Pkt* dup = GnrCopyIpv4Pkt(ctx, out, &st);
  if (dup == nullptr && st != HXK_FAILURE) {
    RELAY_LOG(lif, "Failed to copy pkt: %s", St(st));
    return nullptr;
  }
  if (dup != nullptr && (st = GnrGetDhcpMsg(out, v)) != HXK_OK) {
    hxk_PktRelease(dup);
    dup = nullptr;
  }
  if (dup == nullptr) {
    RELAY_LOG(lif, "Failed to setup new pkt: %s", St(st));
    return nullptr;
  }
  out->inLif = lif;
  return dup;
}

void SetUdpPorts(GnrUdpHdr* udp, uint16_t sport, uint16_t dport) {
  udp->sport = htons(sport);
  udp->dport = htons(dport);
  udp->csum = 0;  // none: every header in front of it is rewritten
}

bool IsConfiguredServer(const GnrDhcpRelayConfig* cfg, uint32_t addr) {
  for (uint32_t i = 0; i < cfg->count; ++i)
    if (cfg->server[i].family == kRelayV4 && std::memcmp(cfg->server[i].addr, &addr, 4) == 0) return true;
  return false;
}

// Routes one request copy towards the server at addr (network order).
void RelayToServer(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif, uint32_t server) {
  GnrPktCtx c{};
  GnrDhcpView v{};
  hxk_Pkt* copy = CopyForRelay(ctx, lif, &c, &v);
  if (copy == nullptr) return;
  v.msg->giaddr = lif->addr;
  SetUdpPorts(v.udp, kDhcpServerPort, kDhcpServerPort);
  hxk_PktClearMustCsum(copy);
  c.ip->src = lif->addr;
  c.ip->dst = server;
  c.ip->ttl = lif->inst->tun.defaultDhcpTtl;
  // The relay sets the TTL the request leaves with.
  c.flags |= kCtxKeepTtl;
  GnrIpSetChecksum(c.ip);
  if (Verbose(lif))
    RELAY_LOG(lif, "Relaying: %u.%u.%u.%u -> %u.%u.%u.%u chaddr = %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx",
              IP4(lif->addr), IP4(server), MAC6(v.msg->chaddr));
  FC_FastpathActionDoNotCache(copy, "GNR DHCP Relay");
  GnrRoutePkt(port, &c);
  if (!(c.flags & kCtxHandedOn)) hxk_PktRelease(copy);
  GnrRelayCountAdd(lif->dhcpRelay, GnrRelayCount::kRequests);
}

// Option complaints of a server reply: false when the reply is dropped.
bool OptionsAcceptable(const GnrLif* lif, const GnrDhcpView& v) {
  bool bad = false;
  if (v.router != nullptr && (v.routerLen != 4 || std::memcmp(v.router, &lif->addr, 4) != 0)) {
    RELAY_LOG(lif, "Invalid routers option(len = %u): Expected %u.%u.%u.%u", v.routerLen, IP4(lif->addr));
    bad = true;
  } else if (v.mask != nullptr && (v.maskLen != 4 || std::memcmp(v.mask, &lif->mask, 4) != 0)) {
    RELAY_LOG(lif, "Invalid subnet mask option(len = %u): Expected %u.%u.%u.%u", v.maskLen, IP4(lif->mask));
    bad = true;
  }
  if (!bad) return true;
  const bool strict = StrictOptions(lif->inst);
  RELAY_LOG(lif, "Invalid options in DHCP response: %s", strict ? "Dropping" : "Allowing");
  return !strict;
}

HXK_ReturnStatus ReadMessage(GnrPktCtx* ctx, GnrLif* lif, GnrDhcpView* v) {
  HXK_ReturnStatus st = GnrGetDhcpMsg(ctx, v);
  if (st != HXK_OK && Verbose(lif)) RELAY_LOG(lif, "Failed to get DHCP msg: %s", St(st));
  return st;
}

}  // namespace

HXK_ReturnStatus GnrProcessDhcpClientReq(hxk_PortID port, GnrPktCtx* ctx, GnrLif* lif) {
  GnrDhcpView v{};
  if (HXK_ReturnStatus st = ReadMessage(ctx, lif, &v); st != HXK_OK) return st;
  const uint8_t op = v.msg->op, type = v.msgType;
  GnrDhcpViewRelease(&v);
  const bool relayed = type == kDhcpDiscover || type == kDhcpRequest || type == kDhcpRelease || type == kDhcpInform;
  if (op != kBootRequest || !relayed) {
    RELAY_LOG(lif, "Invalid client msg: 0x%x 0x%x", op, type);
    return HXK_FAILURE;
  }
  GnrDhcpRelayConfig* cfg = lif->dhcpRelay;
  if (!(lif->flags & kLifDhcpRelay) || cfg == nullptr) {
    RELAY_LOG(lif, "Dhcp req pkt received on unconfigured LIF: 0x%x 0x%x", op, type);
    return HXK_FAILURE;
  }
  for (uint32_t i = 0; i < cfg->count; ++i) {
    if (cfg->server[i].family != kRelayV4) continue;
    uint32_t server = 0;
    std::memcpy(&server, cfg->server[i].addr, 4);
    RelayToServer(port, ctx, lif, server);
  }
  return HXK_OK;
}

HXK_ReturnStatus GnrProcessDhcpServerRsp(GnrPktCtx* ctx, GnrLif* lif) {
  GnrDhcpView v{};
  HXK_ReturnStatus st = ReadMessage(ctx, lif, &v);
  if (st != HXK_OK) return st;
  const uint8_t op = v.msg->op, type = v.msgType;
  if (op != kBootReply || (type != kDhcpOffer && type != kDhcpAck && type != kDhcpNak)) {
    GnrDhcpViewRelease(&v);
    RELAY_LOG(lif, "Invalid server msg: 0x%x 0x%x", op, type);
    return HXK_FAILURE;
  }
  if ((ctx->flags & (kCtxToLifMac | kCtxLocal)) != (kCtxToLifMac | kCtxLocal)) {
    GnrDhcpViewRelease(&v);
    RELAY_LOG(lif, "Not unicast to router: 0x%x", ctx->flags);
    return HXK_FAILURE;
  }
  if (lif->dhcpRelay != nullptr && !IsConfiguredServer(lif->dhcpRelay, ctx->ip->src) && Verbose(lif))
    RELAY_LOG(lif, "Unknown server Ip: %u.%u.%u.%u", IP4(ctx->ip->src));
  const bool optionsOk = OptionsAcceptable(lif, v);
  GnrDhcpViewRelease(&v);
  if (!optionsOk) return HXK_FAILURE;
  GnrPktCtx c{};
  hxk_Pkt* copy = CopyForRelay(ctx, lif, &c, &v);
  if (copy == nullptr) return HXK_FAILURE;
  // The reply goes to chaddr and yiaddr whatever its broadcast flag says.
  std::memcpy(c.eth->src, lif->mac, 6);
  std::memcpy(c.eth->dst, v.msg->chaddr, 6);
  static constexpr uint8_t kUplinkPmac[6] = {};
  if ((st = ozn_PktAttrSet(copy, kGnrTxAttr, GnrTxAttrValue(kTxRewriteSrc, kUplinkPmac))) != HXK_OK) {
    RELAY_LOG(lif, "Failed to setup new pkt: %s", St(st));
    hxk_PktRelease(copy);
    return st;
  }
  const uint32_t from = c.ip->src;
  c.ip->src = lif->addr;
  c.ip->dst = v.msg->yiaddr;
  GnrIpSetChecksum(c.ip);
  SetUdpPorts(v.udp, kDhcpServerPort, kDhcpClientPort);
  hxk_PktClearMustCsum(copy);
  if (Verbose(lif))
    RELAY_LOG(lif,
              "Sending reply: %u.%u.%u.%u / %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx -> %u.%u.%u.%u / "
              "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx",
              IP4(from), MAC6(ctx->eth->src), IP4(c.ip->dst), MAC6(v.msg->chaddr));
  FC_FastpathActionDoNotCache(copy, "GNR DHCP Relay");
  hxk_PktSrcPortIDSet(copy, lif->conn != nullptr ? lif->conn->portId : 0);
  GnrEtherOutputToQueue(copy, lif, nullptr, 0);
  if (lif->dhcpRelay != nullptr) GnrRelayCountAdd(lif->dhcpRelay, GnrRelayCount::kReplies);
  return HXK_OK;
}
