// What a routed packet tells the flow cache, so that the rest of its flow
// is rewritten there without the router: the new MACs and TTL step, the
// LIFs whose counters the cached flow feeds, and the VLAN or network the
// egress LIF puts the frame on.
#include "gnr_pkt.h"
#include "ozn_fc.h"

namespace {

constexpr uint32_t kLifBackplane = 0x10000;

// The router's client data in the action context; the flow cache
// references both LIFs while the flow is cached.
struct FCClientData {
  GnrLif* in;
  GnrLif* out;
};
static_assert(sizeof(FCClientData) == sizeof(FC_GNRActionContext::ctx));

}  // namespace

extern FC_ClientHandle fcHdl;

void GnrAddRouteFastPathActions(const GnrPktCtx* ctx, hxk_Pkt* pkt, GnrLif* out, uint8_t policy) {
  if (ctx->flags & kCtxGenerated) return;
  const auto* eth = reinterpret_cast<const GnrEthHdr*>(hxk_PktFrameMappedPointerGet(pkt));
  GnrLif* in = ctx->inLif;
  FC_GNRActionData d{};
  std::memcpy(d.daddr, eth->dst, 6);
  std::memcpy(d.saddr, eth->src, 6);
  FC_GNRInstanceData& a = d.gnrActions[0];
  const bool keepTtl = policy != 0 || (ctx->flags & kCtxKeepTtl) || (in != nullptr && (in->flags & kLifBackplane));
  a.info.decrTTL = keepTtl ? 0 : 1;
  a.info.gnrFlType = policy;
  a.info.gnrId = out->inst->id;
  a.actCtx.clientHdl = fcHdl;
  const FCClientData lifs{in, out};
  std::memcpy(a.actCtx.ctx, &lifs, sizeof lifs);
  if (FC_AddFastPathAction(pkt, FC_ACTION_GNR_ROUTE, &d, sizeof d, nullptr) != HXK_OK) return;
  if (out->type == kLifTypeVlan) {
    if (hxk_PktVNIGet(pkt) != 0) FC_AddFastPathAction(pkt, FC_ACTION_OVERLAY_VNI_CLEAR, nullptr, 0, nullptr);
    FC_VSwitchVlanActionData v{};
    v.vlanID = static_cast<uint16_t>(out->lifId);
    FC_AddFastPathAction(pkt, FC_ACTION_VSWITCH_VLAN_INSERT, &v, sizeof v, nullptr);
  } else {
    if (hxk_PktVlanIDGet(pkt) != 0) FC_AddFastPathAction(pkt, FC_ACTION_VSWITCH_VLAN_REMOVE, nullptr, 0, nullptr);
    FC_OverlayVNIActionData n{out->lifId};
    FC_AddFastPathAction(pkt, FC_ACTION_OVERLAY_VNI_SET, &n, sizeof n, nullptr);
  }
}
