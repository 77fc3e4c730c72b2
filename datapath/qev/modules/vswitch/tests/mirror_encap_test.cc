/*
 * Checks mirror encapsulation headers byte by byte, and the conversion of a raw counter to an
 * ERSPAN timestamp. Header() sizes its buffer by encapsulation type and lets the builder fill it,
 * so a wrong length fails the comparison as surely as a wrong byte. No state is kept between
 * cases.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vs_mirror.h"

namespace ozn::vswitch::mirror {
namespace {

std::vector<uint8_t> Header(const EncapParams& p, const EncapFrame& f) {
  std::vector<uint8_t> b(EncapHeaderLen(p.encapType));
  EncapHeaderBuild(b.data(), p, f);
  return b;
}

TEST(MirrorEncapTest, HeaderBytes) {
  struct Case {
    const char* name;
    EncapParams p;
    EncapFrame f;
    std::vector<uint8_t> want;
  };
  // In the first case 0xB6 is 101 10 1 10 in binary: class 5, 2 for a tagged frame, the truncation
  // bit, and the top two bits of session 0x2A5. ERSPAN III puts a size code in the second field
  // instead: 0 for 60 bytes, 1 for 59, 2 for 1600. Without a GRE session key, the key's top byte
  // adds 1 for a VNI and 2 for an entering frame, hence 0x03 for both.
  const Case cases[] = {
      {"ERSPAN II, VLAN 0x123, truncated, leaving",
       {kEncapERSPAN2, 0, 0x2A5, 5, 0},
       {1, 0, 0x123, 100, true, 7, 0},
       {0x10, 0, 0x88, 0xBE, 0, 0, 0, 7, 0x11, 0x23, 0xB6, 0xA5, 0, 0, 0, 1}},
      {"ERSPAN II, no VLAN, entering",
       {kEncapERSPAN2, 0, 3, 0, 0},
       {0, 0, 0, 100, false, 0x01020304, 0},
       {0x10, 0, 0x88, 0xBE, 1, 2, 3, 4, 0x10, 0, 0x00, 3, 0, 0, 0, 0}},
      {"ERSPAN III, 60-byte copy, leaving, 100 ns",
       {kEncapERSPAN3, 0, 0x2A5, 5, 1},
       {1, 0, 0x123, 60, false, 9, 0xAABBCCDD},
       {0x10, 0, 0x22, 0xEB, 0, 0, 0, 9, 0x21, 0x23, 0xA2, 0xA5, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0x80, 0x3A}},
      {"ERSPAN III, oversized copy, entering, 100 us",
       {kEncapERSPAN3, 0, 1, 0, 0},
       {0, 0, 0, 1600, false, 0, 0},
       {0x10, 0, 0x22, 0xEB, 0, 0, 0, 0, 0x20, 0, 0x10, 1, 0, 0, 0, 0, 0, 0, 0x80, 0x30}},
      {"ERSPAN III, short copy",
       {kEncapERSPAN3, 0, 1, 0, 0},
       {0, 0, 0, 59, false, 0, 0},
       {0x10, 0, 0x22, 0xEB, 0, 0, 0, 0, 0x20, 0, 0x08, 1, 0, 0, 0, 0, 0, 0, 0x80, 0x30}},
      {"GRE, session key 7", {kEncapGRE, 7, 0, 0, 0}, {0, 0x55, 0, 100, false, 3, 0},
       {0x20, 0, 0x65, 0x58, 0, 0, 0, 7}},
      {"GRE, default key, VNI, entering", {kEncapGRE, 0, 0, 0, 0}, {0, 0xABCDEF, 0, 100, false, 0, 0},
       {0x20, 0, 0x65, 0x58, 0x03, 0xAB, 0xCD, 0xEF}},
      {"GRE, default key, VNI, leaving", {kEncapGRE, 0, 0, 0, 0}, {1, 0xABCDEF, 0, 100, false, 0, 0},
       {0x20, 0, 0x65, 0x58, 0x01, 0xAB, 0xCD, 0xEF}},
      {"GRE, default key, no VNI, entering", {kEncapGRE, 0, 0, 0, 0}, {0, 0, 0, 100, false, 0, 0},
       {0x20, 0, 0x65, 0x58, 0x02, 0, 0, 0}},
      {"GRE, default key, no VNI, leaving", {kEncapGRE, 0, 0, 0, 0}, {1, 0, 0, 100, false, 0, 0},
       {0x20, 0, 0x65, 0x58, 0, 0, 0, 0}},
      {"GRE, VNI above 24 bits is no VNI", {kEncapGRE, 0, 0, 0, 0}, {1, 0x1000000, 0, 100, false, 0, 0},
       {0x20, 0, 0x65, 0x58, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Header(c.p, c.f), c.want);
  }
}

TEST(MirrorEncapTest, TimestampUnitsWithoutOverflow) {
  // 3 GHz counter after ten years: counter * 1e9 overflows 64 bits.
  const uint64_t freq = 3000000000ull, secs = 315360000ull;
  // 1500 ticks at 3 GHz are 500 ns: five units at granularity 1, less than one at granularity 0.
  // Both quotients exceed 32 bits, so only their low half is expected.
  const uint64_t ns = secs * 1000000000ull + 500;
  EXPECT_EQ(ErspanTimestamp(secs * freq + 1500, freq, 1), static_cast<uint32_t>(ns / 100));
  EXPECT_EQ(ErspanTimestamp(secs * freq + 1500, freq, 0), static_cast<uint32_t>(ns / 100000));
  // A counter frequency of 0 must yield 0 rather than divide by zero.
  EXPECT_EQ(ErspanTimestamp(123, 0, 1), 0u);
}

}  // namespace
}  // namespace ozn::vswitch::mirror
