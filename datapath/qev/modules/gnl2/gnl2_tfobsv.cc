// Traceflow of frames on the leaf paths and of tunnel packets leaving by an
// uplink.
#include "gnl2_int.h"
#include "gnl2_recognize.h"
#include "ozn_traceflow.h"

namespace {

constexpr uint32_t kL2L3Receive = 1, kL2L3Forward = 0, kLogicalSwitch = 1;
constexpr uint32_t kDeliveredToVlan = 2;
// STT's context: 8 bytes behind the outer TCP header and STT's own fields.
constexpr uint32_t kSttContextAt = 62;

// The round identifier of the frame at `it`; a frame that needed a whole
// copy has it in its place.
const hxk_uint8* LeafMeta(hxk_PktListIter* it, const char* failText) {
  hxk_Pkt* whole = nullptr;
  const hxk_uint8* meta = GNL2_TFPktMeta(hxk_PktListIterGetPkt(it), &whole, failText);
  if (whole != nullptr) hxk_PktListIterReplace(it, whole);
  return meta;
}

void SendL2L3(const hxk_uint8* meta, uint32_t direction, uint32_t vni) {
  TF_L2L3IOObsv r{};
  r.direction = direction;
  r.component = kLogicalSwitch;
  r.segmentID = vni;
  TF_SendL2L3IOObsv(meta, &r);
}

}  // namespace

const hxk_uint8* GNL2_TFPktMeta(hxk_Pkt* pkt, hxk_Pkt** whole, const char* failText) {
  *whole = nullptr;
  const hxk_uint8* meta = nullptr;
  HXK_ReturnStatus st = TF_PktGetMetadata(pkt, whole, &meta);
  if (st == HXK_OK || st == HXK_EALREADY) return meta;
  GNL2_ERR(st, "%s", failText);
  return nullptr;
}

int GNL2TFLeafInput(hxk_PktListIter* it, GNL2_Port*, bool trunk, uint32_t networkKey) {
  GNL2_LOG(3, "leaf input Port recv traceflow pkt");
  const hxk_uint8* meta = LeafMeta(it, "leaf input get traceflow metadata fail");
  if (meta == nullptr) return 0;
  if (!trunk) return 1;
  if ((networkKey & GNL2_KEY_NETWORK_MASK) != 0) {
    SendL2L3(meta, kL2L3Receive, networkKey & GNL2_KEY_VNI_MASK);
    return 1;
  }
  // A trunk's frame without a network has nowhere to go in the overlay: the
  // round ends on the trunk's VLAN.
  TF_DeliverObsv r{};
  r.vlanID = hxk_PktVlanIDGet(hxk_PktListIterGetPkt(it));
  r.deliveredTo = kDeliveredToVlan;
  TF_SendDeliverObsv(meta, &r);
  return 0;
}

bool GNL2TFLeafOutput(hxk_PktListIter* it, bool trunk) {
  const hxk_uint8* meta = LeafMeta(it, "leaf output get TF meta data fail");
  if (meta == nullptr) return false;
  if (trunk) SendL2L3(meta, kL2L3Forward, hxk_PktVNIGet(hxk_PktListIterGetPkt(it)) & GNL2_KEY_VNI_MASK);
  return true;
}

// The outer IP packet ends where the inner one does, so the round is found
// in the tunnel packet as it leaves.
HXK_ReturnStatus GNL2TFForwardObsv(hxk_Pkt* pkt, GNL2_Instance* instance, GNL2_Network*, GNL2_Hxknic* hxknic,
                                   uint32_t uplinkPort) {
  GNL2_LOG(3, "Uplink output recv TF pkt");
  hxk_Pkt* whole = nullptr;
  const hxk_uint8* meta = GNL2_TFPktMeta(pkt, &whole, "Uplink output get TF meta data fail");
  if (meta == nullptr) return HXK_FAILURE;
  HXK_ReturnStatus result = HXK_FAILURE;
  uint32_t vni = 0, srcIP = 0, dstIP = 0, type = 0;
  bool segment = false;
  if (!GNL2_PktIsGNL2Encaped(pkt, &vni, &srcIP, &dstIP, &type, &segment)) {
    GNL2_ERR(HXK_FAILURE, "Uplink output get TF outer IP fail");
  } else if (hxknic == nullptr && (hxknic = GNL2_GetHxknicByIPLocked(instance, srcIP)) == nullptr) {
    GNL2_ERR(HXK_FAILURE, "Uplink output get TF hxknic fail");
  } else if (type != GNL2_ENCAP_STT && type != GNL2_ENCAP_GENEVE) {
    // VXLAN has no room for the mark: the round cannot go on past here.
    GNL2_ERR(HXK_FAILURE, "Uplink output get TF not VXSTT|GENEVE");
  } else {
    TF_ForwardObsv r{srcIP, dstIP, hxknic->label & 0x7ffffu, uplinkPort, 0};
    if (type == GNL2_ENCAP_STT) {
      uint8_t buf[8];
      const uint8_t* ctx = nullptr;
      if (GNL2FrameDataGet(pkt, kSttContextAt, 8, &ctx, buf, sizeof buf) == HXK_OK)
        for (int i = 0; i < 8; ++i) r.context = r.context << 8 | ctx[i];
    }
    TF_SendForwardObsv(meta, &r);
    result = HXK_OK;
  }
  if (whole != nullptr) hxk_PktRelease(whole);
  return result;
}
