// GRE and ERSPAN II / III headers of encapsulated remote mirroring; the
// network stack adds the outer IP header.
#include "vs_mirror.h"

namespace ozn::vswitch::mirror {

namespace {
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
}  // namespace

uint32_t EncapHeaderLen(uint32_t encapType) {
  switch (encapType) {
    case kEncapERSPAN2: return 16;
    case kEncapERSPAN3: return 20;
    default: return 8;
  }
}

uint32_t DefaultGREKey(uint32_t direction, uint32_t vni) {
  uint32_t key = direction == 0 ? 0x02000000u : 0;
  if (vni >= 1 && vni <= 0xFFFFFF) key += 0x01000000u + vni;
  return key;
}

void EncapHeaderBuild(uint8_t* out, const EncapParams& p, const EncapFrame& f) {
  const uint32_t vlan = f.vlanID & 0xfff;
  const uint8_t t = f.truncated ? 0x04 : 0;
  const uint8_t idHigh = static_cast<uint8_t>((p.erspanID >> 8) & 0x3);
  const uint8_t cos = static_cast<uint8_t>((p.erspanCOS & 0x7) << 5);
  switch (p.encapType) {
    case kEncapERSPAN2:
      out[0] = 0x10;
      out[1] = 0;
      Put16(out + 2, 0x88BE);
      Put32(out + 4, f.seq);
      out[8] = static_cast<uint8_t>(0x10 | vlan >> 8);
      out[9] = static_cast<uint8_t>(vlan);
      out[10] = static_cast<uint8_t>(cos | (vlan != 0 ? 2u << 3 : 0) | t | idHigh);
      out[11] = static_cast<uint8_t>(p.erspanID);
      Put32(out + 12, f.direction == 1 ? 1 : 0);
      return;
    case kEncapERSPAN3: {
      out[0] = 0x10;
      out[1] = 0;
      Put16(out + 2, 0x22EB);
      Put32(out + 4, f.seq);
      const uint8_t bso = f.frameLen <= 59 ? 1 : f.frameLen > 1526 ? 2 : 0;
      out[8] = static_cast<uint8_t>(0x20 | vlan >> 8);
      out[9] = static_cast<uint8_t>(vlan);
      out[10] = static_cast<uint8_t>(cos | bso << 3 | t | idHigh);
      out[11] = static_cast<uint8_t>(p.erspanID);
      Put32(out + 12, f.timestamp);
      Put16(out + 16, 0);
      out[18] = 0x80;
      out[19] = static_cast<uint8_t>(0x30 | (f.direction == 1 ? 0x08 : 0) | (p.erspanGra & 1) << 1);
      return;
    }
    default:
      out[0] = 0x20;
      out[1] = 0;
      Put16(out + 2, 0x6558);
      Put32(out + 4, p.greKey != 0 ? p.greKey : DefaultGREKey(f.direction, f.vni));
      return;
  }
}

uint32_t ErspanTimestamp(uint64_t counter, uint64_t frequency, uint8_t gra) {
  if (frequency == 0) return 0;
  // Whole seconds and the remainder apart, so counter * 1e9 never overflows.
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(counter / frequency) * 1000000000u +
      static_cast<unsigned __int128>(counter % frequency) * 1000000000u / frequency;
  return static_cast<uint32_t>(ns / (gra == 0 ? 100000u : 100u));
}

}  // namespace ozn::vswitch::mirror
