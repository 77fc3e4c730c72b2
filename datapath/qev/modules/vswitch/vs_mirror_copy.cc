// Copies of one batch for one session. Frames of the batch are only read:
// copies are private frames, so a failure loses a copy, never an original.
#include <cstdio>
#include <cstring>

#include "hxk/pkt.h"
#include "vs_mirror.h"

namespace ozn::vswitch::mirror {

uint64_t MirrorMarkValue(const uint8_t* mac) {
  uint8_t b[8] = {kMirrorMark};
  if (mac) std::memcpy(b + 1, mac, 6);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

bool IsMirrorMarkValue(uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  return b[0] == kMirrorMark;
}

HXK_ReturnStatus CopyBatch(const CopySession& s, hxk_PktList* batch, uint64_t* counter, const CopyHooks& h,
                           hxk_PktList* copies, uint8_t* bitmap, uint64_t* failed) {
  HXK_ReturnStatus last = HXK_OK;
  uint32_t nCopies = hxk_PktListGetCount(copies);
  hxk_PktListIter it;
  for (hxk_PktListIterStart(batch, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    if (h.isMirrored(pkt)) continue;
    ++*counter;
    if (s.samplingRate == 0 || *counter % s.samplingRate) continue;
    if (s.hasRules && !h.filter(h.filterCtx, pkt)) continue;
    uint32_t len = hxk_PktFrameLenGet(pkt);
    bool cut = len > s.snapLen;
    hxk_Pkt* copy = nullptr;
    last = hxk_PktDupLenWithHeadroomAndTailroom(pkt, cut ? s.snapLen : len, 0, 0, &copy);
    if (last != HXK_OK) {
      if (h.log) {
        char line[160];
        std::snprintf(line, sizeof line, "session %s: discard, dup failed : %s", s.dname, hxk_StatusToString(last));
        h.log(line);
      }
      ++*failed;
      continue;
    }
    if (cut) {
      // The copy no longer holds what the offload state describes.
      hxk_PktClearMustCsum(copy);
      hxk_PktSetCsumVfd(copy);
      hxk_PktClearLargeTcpPacket(copy);
      hxk_PktClearInnerOffload(copy);
    }
    if (s.type != kERMirrorSrc && s.type != kLogicalSPAN) hxk_PktVNIClear(copy);
    if ((last = h.mark(copy)) != HXK_OK) {
      hxk_PktRelease(copy);
      continue;
    }
    if (cut && bitmap) bitmap[nCopies / 8] |= static_cast<uint8_t>(1u << (nCopies % 8));
    hxk_PktListAppendPkt(copies, copy);
    ++nCopies;
  }
  return last;
}

}  // namespace ozn::vswitch::mirror
