// VXLAN decapsulation of one tunnel packet of a known network: the outer
// headers are checked before anything is learnt from them, the inner source
// is learnt behind the outer source, then the outer 50 bytes go.
#include <cstring>

#include "gnl2_int.h"
#include "gnl2_recognize.h"

namespace {

constexpr uint32_t kVxlanCopyLimit = 136;
constexpr uint32_t kMinFrame = OZN_ETH_MIN_FRAME;

// The packet itself when its first `len` bytes are contiguous and ours, else
// a private copy of them.
HXK_ReturnStatus Writable(GNL2_Network* network, hxk_Pkt* pkt, hxk_Pkt** out) {
  uint32_t len = std::min(hxk_PktFrameLenGet(pkt), kVxlanCopyLimit);
  *out = pkt;
  if (hxk_PktFrameMappedLenGet(pkt) >= len && hxk_PktIsBufDescWritable(pkt)) return HXK_OK;
  GNL2_Instance* in = network->instance;
  if (hxk_PktPartialCopy(pkt, len, out) != HXK_OK) {
    GNL2_TERR(HXK_FAILURE, "Failed to copy pkt [switch:%s]", in ? in->psName : "");
    if (in) ++in->stats.rxPathFail;
    *out = nullptr;
    return HXK_FAILURE;
  }
  if (in && GNL2_DETAILED()) ++in->stats.rxCopies;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus GNL2_DecapWritable(GNL2_Instance* in, hxk_Pkt* pkt, uint32_t limit, hxk_Pkt** out,
                                    GNL2_FrameLens* lens) {
  const uint32_t frameLen = hxk_PktFrameLenGet(pkt);
  uint32_t len = std::min(frameLen, limit);
  *out = pkt;
  const uint32_t mapped = hxk_PktFrameMappedLenGet(pkt);
  if (mapped >= len && hxk_PktIsBufDescWritable(pkt)) {
    if (lens) *lens = {frameLen, mapped};
    return HXK_OK;
  }
  if (hxk_PktPartialCopy(pkt, len, out) != HXK_OK) {
    GNL2_TERR(HXK_FAILURE, "Failed to copy pkt [switch:%s]", in->psName);
    ++in->stats.rxPathFail;
    *out = nullptr;
    return HXK_FAILURE;
  }
  if (GNL2_DETAILED()) ++in->stats.rxCopies;
  if (lens) *lens = {frameLen, hxk_PktFrameMappedLenGet(*out)};
  return HXK_OK;
}

HXK_ReturnStatus GNL2_DecapPktVTEP(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt, hxk_Pkt** out,
                                   uint32_t type, GNL2_LearnCache* cache) {
  GNL2_LOG(5, "Decaping Packet with type: %d", type);
  if (type == GNL2_ENCAP_GENEVE) return GNL2DecapPktGeneve(network, hxknic, pkt, out, cache);
  if (type == GNL2_ENCAP_STT) return GNL2DecapPktSTT(network, hxknic, pkt, out, cache);
  if (type != GNL2_ENCAP_VXLAN) return HXK_FAILURE;
  hxk_Pkt* p = nullptr;
  if (Writable(network, pkt, &p) != HXK_OK) return HXK_FAILURE;
  auto fail = [&](HXK_ReturnStatus st) {
    if (p != pkt) hxk_PktRelease(p);
    return st;
  };
  const uint32_t frameLen = hxk_PktFrameLenGet(p);
  // The outer headers and the inner frame's MACs.
  uint8_t h[GNL2_VXLAN_OUTER_LEN + 2 * OZN_ETH_ALEN];
  const auto* o = OZN_HdrAt<OZN_VxlanOuterHdrs>(h);
  // A frame too short to hold the headers and an inner Ethernet header
  // fails the same check as lengths that disagree.
  if (frameLen < sizeof h || hxk_PktCopyBytesOut(h, sizeof h, 0, p) != HXK_OK || !GNL2_OuterUDPValid(h, frameLen)) {
    GNL2_TERR(GNL2_STATUS_BAD_OUTER, "Outer headers failed validation");
    ++network->stats.decapDrops;
    return fail(GNL2_STATUS_BAD_OUTER);
  }
  if (!GNL2_VXLANFlagsValid(o->vxlan.flags)) {
    GNL2_ERR(HXK_VERSION_MISMATCH_MAJOR, "Unsupported protocol version");
    ++network->stats.decapDrops;
    return fail(HXK_VERSION_MISMATCH_MAJOR);
  }
  if (!hxk_PktGetEncapCsumVfd(p)) hxk_PktClearCsumVfd(p);
  const uint8_t* innerDst = h + GNL2_VXLAN_OUTER_LEN;
  const uint8_t* innerSrc = innerDst + OZN_ETH_ALEN;
  const uint32_t srcIP = o->ip.src.Raw(), dstIP = o->ip.dst.Raw();
  GNL2_LOG(5,
           "{" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "} -> {" GNL2_MACFMT "/" GNL2_IPFMT ": " GNL2_MACFMT "}",
           GNL2_MACARG(o->eth.src), GNL2_IPARG(srcIP), GNL2_MACARG(innerSrc), GNL2_MACARG(o->eth.dst),
           GNL2_IPARG(dstIP), GNL2_MACARG(innerDst));
  if (gnl2LearningEnabled) {
    bool cached = cache && cache->vniKey == network->networkID && std::memcmp(cache->macKey, innerSrc, 6) == 0;
    if (!cached) {
      HXK_ReturnStatus st = GNL2_SwLearn(network, hxknic, innerSrc, o->eth.src, srcIP, true, false, nullptr);
      if (st != HXK_OK) {
        GNL2_TERR(st, "Learning failed");
      } else if (cache) {
        cache->vniKey = network->networkID;
        std::memcpy(cache->macKey, innerSrc, 6);
      }
    }
  }
  GNL2_CPPreDecapPkt(network, hxknic, p, nullptr, 0);
  FC_AddFastPathAction(p, FC_ACTION_SLOWPATH, nullptr, 0, nullptr);
  if (hxk_PktPushHeadroom(p, GNL2_VXLAN_OUTER_LEN) != HXK_OK) return fail(HXK_FAILURE);
  if (hxk_PktHeaderPullForDecap(p, 4, GNL2_VXLAN_OUTER_LEN) != HXK_OK) hxk_PktHeaderInvalidateIndex(p, 0);
  if (hxk_PktFrameLenGet(p) < kMinFrame) hxk_PktPadFrame(p, kMinFrame);
  *out = p;
  return p == pkt ? HXK_EALREADY : HXK_OK;
}
