// Transmit offloads of encapsulated packets (quillan_offload.cc). An assist
// takes one packet and a result array of two with *count 2; on success
// *count is 0 (the packet itself goes, fixed in place), 1 (res[0] replaces
// it) or 2 (both go, in order); on failure the caller drops the packet and
// no chunk survives. They run on the lcore that transmits the packet.
#ifndef OZN_QUILLAN_OFFLOAD_H
#define OZN_QUILLAN_OFFLOAD_H

#include "quillan_int.h"

namespace ozn::quillan {

// Header lengths of a packet; for one that is not a tunnel packet the outer
// lengths are 0 and the inner ones are its own.
struct QuillanOffloadLens {
  bool tunnel;
  uint32_t oL2, oL3, oUdp, iL2, iL3, iL4, mss;
  uint32_t H() const { return oL2 + oL3 + oUdp + iL2 + iL3 + iL4; }
};
HXK_EXPORT QuillanOffloadLens Quillan_OffloadLens(const hxk_QuillanMbuf* m);

HXK_EXPORT HXK_ReturnStatus Quillan_OffloadGeneveAssist(QuillanPort* port, hxk_QuillanMbuf* m,
                                                        hxk_QuillanMbuf** res, uint32_t* count);
HXK_EXPORT HXK_ReturnStatus Quillan_OffloadOBOAssist(QuillanPort* port, hxk_QuillanMbuf* m, hxk_QuillanMbuf** res,
                                                     uint32_t* count);
// Splits a segmentation request: every chunk but the last carries
// firstPayload bytes; *count is the capacity on entry, the chunks on return.
// The input is freed once split; its payload lives on in the chunks.
HXK_EXPORT HXK_ReturnStatus QuillanOffloadTSOSplit(hxk_QuillanMbuf* m, uint32_t firstPayload, hxk_QuillanMbuf** res,
                                                   uint32_t* count);
HXK_EXPORT void QuillanOffloadFixOuterIPAndUDP(hxk_QuillanMbuf* m, uint32_t payload, uint32_t segmentSize,
                                               bool compute);
// A buffer that shares [offset, offset + length) of a segment's data, with a
// reference on the buffer that owns it; null when none can be had.
HXK_EXPORT hxk_QuillanMbuf* QuillanOffloadMbufPartialClone(hxk_QuillanMbuf* seg, uint32_t offset, uint32_t length);

}  // namespace ozn::quillan

#endif
