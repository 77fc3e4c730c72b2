// The round identifier at a trace packet's tail, found for the leaf hooks
// and for the other modules; nothing here but packet reads, so the fuzz
// target links it alone.
#include "tf_int.h"

namespace ozn::traceflow {

namespace {

constexpr hxk_uint32 kEthHdrLen = 14;
constexpr hxk_uint32 kIPv6HdrLen = 40;
constexpr hxk_uint32 kMinMetaFrame = 30;

}  // namespace

HXK_ReturnStatus PktGetMetadata(hxk_Pkt* pkt, hxk_Pkt** copy, const hxk_uint8** roundID) {
  *copy = nullptr;
  hxk_Pkt* use = pkt;
  HXK_ReturnStatus kept = HXK_EALREADY;
  if (hxk_PktFrameMappedLenGet(pkt) != hxk_PktFrameLenGet(pkt)) {
    HXK_ReturnStatus st = hxk_PktCopy(pkt, &use);
    if (st != HXK_OK) return st;
    kept = HXK_OK;
  }
  hxk_uint32 len = hxk_PktFrameMappedLenGet(use);
  const hxk_uint8* frame = hxk_PktFrameMappedPointerGet(use);
  auto fail = [&](HXK_ReturnStatus st) {
    if (use != pkt) hxk_PktRelease(use);
    return st;
  };
  if (frame == nullptr || len < kMinMetaFrame) return fail(HXK_FAILURE);
  // The round identifier ends where the network packet does; header lengths
  // come from the sender, so the end must lie inside the frame.
  hxk_uint64 end;
  switch (Be16(frame + 12)) {
    case 0x0800: end = kEthHdrLen + static_cast<hxk_uint64>(Be16(frame + kEthHdrLen + 2)); break;
    case 0x86DD: end = kEthHdrLen + kIPv6HdrLen + static_cast<hxk_uint64>(Be16(frame + kEthHdrLen + 4)); break;
    case 0x0806: end = len; break;
    default: return fail(HXK_NOT_SUPPORTED);
  }
  if (end > len || end < kEthHdrLen + kRoundIDLen) return fail(HXK_BAD_PARAM);
  *roundID = frame + end - kRoundIDLen;
  if (use != pkt) *copy = use;
  return kept;
}

}  // namespace ozn::traceflow

extern "C" HXK_ReturnStatus TF_PktGetMetadata(hxk_Pkt* pkt, hxk_Pkt** copy, const hxk_uint8** roundID) {
  if (pkt == nullptr || copy == nullptr || roundID == nullptr) return HXK_BAD_PARAM;
  return ozn::traceflow::PktGetMetadata(pkt, copy, roundID);
}
