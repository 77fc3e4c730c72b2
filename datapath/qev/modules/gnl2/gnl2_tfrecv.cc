// Traceflow of tunnel packets as they arrive on an uplink.
#include "gnl2_int.h"
#include "gnl2_recognize.h"
#include "ozn_traceflow.h"

// The round's metadata ends the outer IP packet as it ends the inner one, so
// it is found before the outer headers go.
HXK_ReturnStatus GNL2TFReceiveObsv(hxk_Pkt* pkt, hxk_Pkt** out, GNL2_Network*, GNL2_Hxknic* hxknic) {
  GNL2_LOG(3, "Uplink input Port recv TF pkt");
  *out = nullptr;
  hxk_Pkt* whole = nullptr;
  const hxk_uint8* meta = GNL2_TFPktMeta(pkt, &whole, "Uplink input get TF meta data fail");
  if (meta == nullptr) return HXK_FAILURE;
  uint32_t vni = 0, srcIP = 0, dstIP = 0, type = 0;
  bool segment = false;
  // The recognition reads the original's header index; the copy holds the
  // same bytes.
  if (!GNL2_PktIsGNL2Encaped(pkt, &vni, &srcIP, &dstIP, &type, &segment)) {
    GNL2_ERR(HXK_FAILURE, "Uplink input get TF outer IP fail");
    if (whole != nullptr) hxk_PktRelease(whole);
    return HXK_FAILURE;
  }
  const TF_ReceiveObsv r{hxknic->ip, srcIP, hxknic->label & 0x7ffffu, hxk_PktSrcPortIDGet(pkt), 2};
  TF_SendReceiveObsv(meta, &r);
  if (whole == nullptr) return HXK_EALREADY;
  *out = whole;
  return HXK_OK;
}

HXK_ReturnStatus GNL2_DecapTraceflow(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** p,
                                     const char* setFailText) {
  HXK_ReturnStatus st = ozn_PktAttrSet(*p, GNL2_ATTR_TRACEFLOW, 1);
  if (st != HXK_OK) {
    GNL2_ERR(st, "%s", setFailText);
    return HXK_FAILURE;
  }
  // A received round keeps the window open on this host for its answers.
  __atomic_store_n(&traceflow_global_time, GNL2_MonotonicMs() + 20000, __ATOMIC_RELAXED);
  hxk_Pkt* copy = nullptr;
  st = GNL2TFReceiveObsv(*p, &copy, network, hxknic);
  if (st == HXK_OK) {
    if (*p != pkt) hxk_PktRelease(*p);
    *p = copy;
  } else if (st != HXK_EALREADY) {
    GNL2_ERR(st, "Uplink input send receive observation fail");
    return st;
  }
  return HXK_OK;
}
