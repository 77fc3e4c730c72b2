// Copies of one batch for one session. Frames of the batch are only read:
// copies are private frames, so a failure loses a copy, never an original.
#include <cstdio>
#include <cstring>

#include "hxk/pkt.h"
#include "ozn_wire_tunnel.h"
#include "vs_mirror.h"

namespace ozn::vswitch::mirror {

// The result is the status of the last frame that reached the copy step, or HXK_OK when none did,
// so a later success hides an earlier failure. Both *counter and *failed are added to and not
// reset here.
HXK_ReturnStatus CopyBatch(const CopySession& s, hxk_PktList* batch, uint64_t* counter, const CopyHooks& h,
                           hxk_PktList* copies, uint8_t* bitmap, uint64_t* failed) {
  HXK_ReturnStatus last = HXK_OK;
  // Starts at the list's count so that a copy's bit in the bitmap matches its place in the list
  // even when the list comes in with packets.
  uint32_t nCopies = hxk_PktListGetCount(copies);
  // The mirrored mask holds one bit a frame, so an array of more than 64 falls back to walking the
  // list and asking isMirrored.
  const bool known = h.frames != nullptr && h.nFrames <= 64;
  hxk_PktListIter it;
  if (!known) hxk_PktListIterStart(batch, &it);
  for (uint32_t at = 0;; ++at) {
    hxk_Pkt* pkt;
    if (known) {
      if (at == h.nFrames) break;
      pkt = h.frames[at];
      if (h.mirrored >> at & 1) continue;
    } else {
      if (hxk_PktListIterIsAtEnd(&it)) break;
      pkt = hxk_PktListIterGetPkt(&it);
      hxk_PktListIterMove(&it);
      if (h.isMirrored(pkt)) continue;
    }
    if (h.pre && !h.pre(h.filterCtx, pkt)) continue;
    // Counts a frame before sampling and rules are looked at. With samplingRate 3 and the counter
    // at 4, the next three frames take it to 5, 6 and 7, and only the one at 6 goes on. A rate of
    // 0 lets none through.
    ++*counter;
    // Most sessions copy every frame: no division for them.
    if (s.samplingRate != 1 && (s.samplingRate == 0 || *counter % s.samplingRate)) continue;
    if (s.hasRules && !h.filter(h.filterCtx, pkt)) continue;
    uint32_t len = hxk_PktFrameLenGet(pkt);
    bool cut = len > s.snapLen;
    hxk_Pkt* copy = nullptr;
    last = h.take ? h.take(h.takeCtx, pkt, cut ? s.snapLen : len)
                  : hxk_PktDupLenWithHeadroomAndTailroom(pkt, cut ? s.snapLen : len, 0, 0, &copy);
    if (last != HXK_OK) {
      if (h.log) {
        char line[160];
        std::snprintf(line, sizeof line, "session %s: discard, dup failed : %s", s.dname, hxk_StatusToString(last));
        h.log(line);
      }
      ++*failed;
      continue;
    }
    // The hook already has the bytes and copy is still null, so the steps below, which work on a
    // packet copy, must not run.
    if (h.take) {
      if (cut && bitmap) bitmap[nCopies / 8] |= static_cast<uint8_t>(1u << (nCopies % 8));
      ++nCopies;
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
    // Set only after marking has worked: a released copy leaves nCopies as it was, and the next
    // copy would inherit its bit. Copy 10 uses byte 1, bit 2.
    if (cut && bitmap) bitmap[nCopies / 8] |= static_cast<uint8_t>(1u << (nCopies % 8));
    hxk_PktListAppendPkt(copies, copy);
    ++nCopies;
  }
  return last;
}

}  // namespace ozn::vswitch::mirror

namespace ozn::vswitch::mirror {

TunnelKind TunnelKindGet(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry ip{}, l4{}, tun{};
  uint32_t idx = 0;
  // Untagged Ethernet and IPv4 without options, as tunnels are sent.
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L3, 1, &ip, &idx) != HXK_OK || ip.type != HXK_PKT_HDR_IPV4 ||
      ip.offset != offsetof(OZN_OuterIPv4Hdrs, ip) || ip.nextOffset != sizeof(OZN_OuterIPv4Hdrs))
    return kNotTunnel;
  const uint32_t len = hxk_PktFrameLenGet(pkt);
  uint8_t proto = 0;
  if (hxk_PktCopyBytesOut(&proto, 1, offsetof(OZN_OuterIPv4Hdrs, ip.protocol), pkt) != HXK_OK) return kNotTunnel;
  if (hxk_PktHeaderEntryGet(pkt, idx + 1, &l4) != HXK_OK) return kNotTunnel;
  if (proto == OZN_IPPROTO_TCP) {
    constexpr uint32_t kTcpEnd = offsetof(OZN_SttOuterHdrs, stt);
    constexpr uint32_t kPortAt = offsetof(OZN_SttOuterHdrs, tcp.dstPort);
    // Read bytewise, since the port need not be aligned in the frame; when it lies beyond the
    // mapped part it is copied out instead.
    OZN_Be16 port;
    if (len < kTcpEnd || l4.type != HXK_PKT_HDR_TCP || l4.nextOffset != kTcpEnd) return kNotTunnel;
    if (hxk_PktFrameMappedLenGet(pkt) >= kPortAt + sizeof port)
      std::memcpy(port.b, hxk_PktFrameMappedPointerGet(pkt) + kPortAt, sizeof port);
    else if (hxk_PktCopyBytesOut(port.b, sizeof port, kPortAt, pkt) != HXK_OK)
      return kNotTunnel;
    return port.Get() == OZN_TCP_PORT_STT ? kTunnelSTT : kNotTunnel;
  }
  // The outer headers and an inner Ethernet header.
  if (proto == OZN_IPPROTO_UDP && len >= sizeof(OZN_VxlanOuterHdrs) + OZN_ETH_HLEN && l4.type == HXK_PKT_HDR_UDP &&
      hxk_PktHeaderEntryGet(pkt, idx + 2, &tun) == HXK_OK) {
    if (tun.type == HXK_PKT_HDR_VXLAN) return kTunnelVXLAN;
    if (tun.type == HXK_PKT_HDR_GENEVE) return kTunnelGeneve;
  }
  return kNotTunnel;
}

bool UplinkFilterPass(hxk_Pkt* pkt, uint32_t uplinkFilter, void (*log)(int, const char*)) {
  if (uplinkFilter == 0) return true;
  // Values above 5 are logged and then pass the frame just as 0 does, without parsing it.
  if (uplinkFilter > 5) {
    if (log) log(2, "Wrong uplink filter type");
    return true;
  }
  const TunnelKind k = TunnelKindGet(pkt);
  switch (uplinkFilter) {
    case 1: return k == kNotTunnel;
    case 2: return k == kTunnelSTT;
    case 3: return k == kTunnelVXLAN;
    case 4: return k == kTunnelGeneve;
    // Only 5 gets here, as 0 and values above 5 have returned: it passes a tunnel of one of the
    // three kinds.
    default: return k != kNotTunnel;
  }
}

}  // namespace ozn::vswitch::mirror
