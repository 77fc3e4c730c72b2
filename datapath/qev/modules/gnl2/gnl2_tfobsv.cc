// Traceflow of frames on the leaf paths, of tunnel packets leaving by an
// uplink, and of the ARP and ND requests the host answers or holds.
#include <cstring>

#include "gnl2_arpnd.h"
#include "gnl2_int.h"
#include "gnl2_recognize.h"
#include "ozn_traceflow.h"

namespace {

constexpr uint32_t kL2L3Receive = 1, kL2L3Forward = 0, kLogicalSwitch = 1;
constexpr uint32_t kDeliveredToVlan = 2, kDeliveredToArpSuppression = 3, kDeliveredToNdSuppression = 4;
// A logical drop's reason: ARP/ND resolution failed (its own reason beside).
constexpr uint32_t kDropArpFailed = 4;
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

// A held request that ends unanswered. The observation's five loose bytes
// carry a zero and the instance's identifier; a destroyed switch has
// neither switch nor port left to name.
void GNL2TFARPFail(const uint8_t* meta, uint32_t portID, GNL2_Instance* instance, uint32_t reason) {
  if (!GNL2_TraceflowActive()) return;
  TF_LogicalDropObsv r{};
  r.component = kLogicalSwitch;
  r.reason = kDropArpFailed;
  r.arpReason = reason;
  if (reason != GNL2_ARPDROP_SWITCH_GONE && instance != nullptr) {
    const uint32_t id = instance->instanceID;
    std::memcpy(r.unused + 1, &id, 4);
    static_assert(sizeof r.componentUUID <= sizeof instance->gnsID);
    std::memcpy(r.componentUUID, instance->gnsID, sizeof r.componentUUID - 1);
    r.portID = portID;
  }
  TF_SendLogicalDropObsv(meta, &r);
}

namespace {

void SendSuppressed(const uint8_t* meta, uint32_t portID, uint32_t to, const uint8_t* mac, uint32_t kind) {
  TF_DeliverObsv r{};
  r.portID = portID;
  r.deliveredTo = to;
  std::memcpy(r.targetMac, mac, 6);
  r.resolution = kind;
  TF_SendDeliverObsv(meta, &r);
}

}  // namespace

void GNL2TFARPSuppress(const uint8_t* meta, GNL2_Network*, uint32_t portID, uint32_t ip, const uint8_t* mac,
                       uint32_t kind) {
  SendSuppressed(meta, portID, kDeliveredToArpSuppression, mac, kind);
  GNL2_LOG(5, "ARP suppression type %d,Dest IP: " GNL2_IPFMT ", Dest MAC: " GNL2_MACFMT ",", int(kind),
           GNL2_IPARG(ip), GNL2_MACARG(mac));
}

void GNL2TFNDSuppress(const uint8_t* meta, GNL2_Network*, uint32_t portID, const uint8_t* ip, const uint8_t* mac,
                      uint32_t kind) {
  SendSuppressed(meta, portID, kDeliveredToNdSuppression, mac, kind);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  GNL2_LOG(5, "ND suppression type %d,Dest IP: %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx, Dest MAC: " GNL2_MACFMT ",", int(kind),
           w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], GNL2_MACARG(mac));
}

void GNL2TFResendObsv(const uint8_t* meta, GNL2_Network* network, uint32_t portID, bool nd) {
  const TF_ResendObsv r{kLogicalSwitch, network->networkID & GNL2_KEY_VNI_MASK, portID, nd ? 2u : 1u};
  TF_SendResendObsv(meta, &r);
}
