// The DHCP message in a frame, checked before the relay reads or writes a
// byte of it. Options are walked within the UDP datagram only: padding a
// short frame carries after the datagram is not the client's.
#include "gnr_dhcp.h"

namespace {

constexpr uint8_t kHtypeEthernet = 1, kHlenEthernet = 6;
constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};

// Records options 1, 3 and 53 from the options area [p, end).
HXK_ReturnStatus WalkOptions(const uint8_t* p, const uint8_t* end, GnrDhcpView* v) {
  bool haveType = false;
  while (p < end) {
    const uint8_t code = *p++;
    if (code == kDhcpOptPad) continue;
    if (code == kDhcpOptEnd) break;
    if (p >= end) return HXK_FAILURE;
    const uint8_t len = *p++;
    if (len > end - p) return HXK_FAILURE;
    switch (code) {
      case kDhcpOptMsgType:
        if (len < 1) return HXK_FAILURE;
        v->msgType = p[0];
        haveType = true;
        break;
      case kDhcpOptRouters:
        v->router = p;
        v->routerLen = len;
        break;
      case kDhcpOptMask:
        v->mask = p;
        v->maskLen = len;
        break;
      default:
        break;
    }
    p += len;
  }
  return haveType ? HXK_OK : HXK_FAILURE;
}

}  // namespace

HXK_ReturnStatus GnrDhcpParse(uint8_t* udp, uint32_t avail, GnrDhcpView* v) {
  hxk_Pkt* copy = v->copy;
  *v = GnrDhcpView{};
  v->copy = copy;
  if (avail < kDhcpMinUdpLen) return HXK_FAILURE;
  auto* u = reinterpret_cast<GnrUdpHdr*>(udp);
  const uint32_t udpLen = ntohs(u->len);
  if (udpLen < kDhcpMinUdpLen || udpLen > avail) return HXK_FAILURE;
  auto* msg = reinterpret_cast<GnrBootpHdr*>(udp + kUdpHdrLen);
  if (msg->htype != kHtypeEthernet || msg->hlen != kHlenEthernet ||
      std::memcmp(msg->cookie, kMagicCookie, sizeof kMagicCookie) != 0)
    return HXK_FAILURE;
  const uint8_t* end = udp + udpLen;
  HXK_ReturnStatus st = WalkOptions(udp + kDhcpMinUdpLen, end, v);
  if (st != HXK_OK) return st;
  v->udp = u;
  v->msg = msg;
  v->msgLen = udpLen - kUdpHdrLen;
  return HXK_OK;
}

HXK_ReturnStatus GnrGetDhcpMsg(GnrPktCtx* ctx, GnrDhcpView* v) {
  *v = GnrDhcpView{};
  uint8_t* frame = ctx->frame;
  uint32_t mapped = ctx->mappedLen;
  const uint32_t frameLen = hxk_PktFrameLenGet(ctx->pkt);
  if (ctx->l4Off == 0 || ctx->l4Off >= frameLen) return HXK_FAILURE;
  if (mapped < frameLen) {
    // The message runs past the mapped part: read a flat copy.
    hxk_Pkt* dup = nullptr;
    HXK_ReturnStatus st = hxk_PktDup(ctx->pkt, &dup);
    if (st != HXK_OK) return st;
    hxk_PktSrcPortIDSet(dup, 0);
    v->copy = dup;
    frame = hxk_PktFrameMappedPointerGet(dup);
    mapped = hxk_PktFrameMappedLenGet(dup);
  }
  HXK_ReturnStatus st = HXK_FAILURE;
  if (mapped > ctx->l4Off) st = GnrDhcpParse(frame + ctx->l4Off, mapped - ctx->l4Off, v);
  if (st != HXK_OK) GnrDhcpViewRelease(v);
  return st;
}

void GnrDhcpViewRelease(GnrDhcpView* v) {
  if (v->copy != nullptr) hxk_PktRelease(v->copy);
  *v = GnrDhcpView{};
}

// The counts sit in the record's reserved words, stepped by the packet
// worlds of both families at once: relaxed, like every counter here.
namespace {
uint64_t* RelayCount(const GnrDhcpRelayConfig* cfg, GnrRelayCount which) {
  return reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(cfg->reserved) + 8 * static_cast<uint32_t>(which));
}
}  // namespace

void GnrRelayCountAdd(GnrDhcpRelayConfig* cfg, GnrRelayCount which) {
  __atomic_fetch_add(RelayCount(cfg, which), 1, __ATOMIC_RELAXED);
}

uint64_t GnrRelayCountGet(const GnrDhcpRelayConfig* cfg, GnrRelayCount which) {
  return __atomic_load_n(RelayCount(cfg, which), __ATOMIC_RELAXED);
}
