// GRE and ERSPAN II / III headers of encapsulated remote mirroring; the
// network stack adds the outer IP header.
#include "vs_mirror.h"
#include "ozn_wire_tunnel.h"

namespace ozn::vswitch::mirror {

namespace {

// Frames of at most 59 bytes count as short, those past 1526 as oversized.
constexpr uint32_t kShortFrame = 59, kLongFrame = 1526;
// This host's hardware identifier in type III headers.
constexpr uint8_t kHwId = 3;

}  // namespace

// Any type other than the two ERSPAN ones falls to the GRE key header, as in the default branch of
// EncapHeaderBuild. The two switches must stay in step, since this length is the number of bytes
// that function fills.
uint32_t EncapHeaderLen(uint32_t encapType) {
  switch (encapType) {
    case kEncapERSPAN2: return sizeof(OZN_GreSeqHdr) + sizeof(OZN_ErspanIIHdr);
    case kEncapERSPAN3: return sizeof(OZN_GreSeqHdr) + sizeof(OZN_ErspanIIIHdr);
    default: return sizeof(OZN_GreKeyHdr);
  }
}

// Direction 0 with vni 5 gives 0x02000000 + 0x01000000 + 5 = 0x03000005; direction 1 with vni 0
// gives 0. A vni of 0 or above 24 bits adds nothing, so it can't carry into the direction bit.
uint32_t DefaultGREKey(uint32_t direction, uint32_t vni) {
  uint32_t key = direction == 0 ? 0x02000000u : 0;
  if (vni >= 1 && vni <= 0xFFFFFF) key += 0x01000000u + vni;
  return key;
}

void EncapHeaderBuild(uint8_t* out, const EncapParams& p, const EncapFrame& f) {
  const uint16_t vlan = static_cast<uint16_t>(f.vlanID & OZN_VLAN_VID_MASK);
  const uint8_t cos = static_cast<uint8_t>(p.erspanCOS & 0x7);
  const uint16_t session = static_cast<uint16_t>(p.erspanID & OZN_ERSPAN_SESSION_MASK);
  const bool egress = f.direction == 1;
  switch (p.encapType) {
    case kEncapERSPAN2: {
      auto* gre = OZN_HdrAt<OZN_GreSeqHdr>(out);
      gre->gre.flagsVer.Set(OZN_GRE_FLAG_SEQ);
      gre->gre.protocol.Set(OZN_ETHERTYPE_ERSPAN_II);
      gre->seq.Set(f.seq);
      auto* e = OZN_HdrAt<OZN_ErspanIIHdr>(out, sizeof *gre);
      // The tag counts as kept only for a nonzero VLAN ID, so a frame with ID 0 is described as
      // untagged.
      e->w0.Set(OZN_ERSPAN_VERSION_II, vlan, cos, vlan != 0 ? OZN_ERSPAN_EN_TAG_KEPT : 0, f.truncated, session);
      e->reservedIndex.Set(egress ? 1 : 0);
      return;
    }
    case kEncapERSPAN3: {
      auto* gre = OZN_HdrAt<OZN_GreSeqHdr>(out);
      gre->gre.flagsVer.Set(OZN_GRE_FLAG_SEQ);
      gre->gre.protocol.Set(OZN_ETHERTYPE_ERSPAN_III);
      gre->seq.Set(f.seq);
      // 59 bytes is short, 60 to 1526 gives 0, and 1527 is oversized. Type III carries this value
      // where type II carries the tag state.
      const uint8_t bso = f.frameLen <= kShortFrame  ? OZN_ERSPAN_BSO_SHORT
                          : f.frameLen > kLongFrame ? OZN_ERSPAN_BSO_OVERSIZED
                                                    : 0;
      auto* e = OZN_HdrAt<OZN_ErspanIIIHdr>(out, sizeof *gre);
      e->w0.Set(OZN_ERSPAN_VERSION_III, vlan, cos, bso, f.truncated, session);
      e->timestamp.Set(f.timestamp);
      e->sgt.Set(0);
      e->SetLastWord(true, 0, kHwId, egress, p.erspanGra & 1, false);
      return;
    }
    default: {
      auto* gre = OZN_HdrAt<OZN_GreKeyHdr>(out);
      gre->gre.flagsVer.Set(OZN_GRE_FLAG_KEY);
      gre->gre.protocol.Set(OZN_ETHERTYPE_TEB);
      // A configured key of 0 means none was set, and one is derived from direction and vni.
      gre->key.Set(p.greKey != 0 ? p.greKey : DefaultGREKey(f.direction, f.vni));
      return;
    }
  }
}

// With counter 2,500,000 at frequency 1,000,000 the time is 2.5e9 ns: 25,000 units of 100 us for
// gra 0, or 25,000,000 units of 100 ns otherwise.
uint32_t ErspanTimestamp(uint64_t counter, uint64_t frequency, uint8_t gra) {
  if (frequency == 0) return 0;
  // Whole seconds and the remainder apart, so counter * 1e9 never overflows.
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(counter / frequency) * 1000000000u +
      static_cast<unsigned __int128>(counter % frequency) * 1000000000u / frequency;
  // The cast keeps the low 32 bits, so the stamp wraps, in 100 ns units after about 429 seconds.
  return static_cast<uint32_t>(ns / (gra == 0 ? 100000u : 100u));
}

}  // namespace ozn::vswitch::mirror
