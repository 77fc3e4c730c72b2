#include "fwrunner/uuid_text.h"

#include <gtest/gtest.h>

namespace ozn::exporter::firewall {
namespace {

TEST(UuidText, RoundTripAndByteOrder) {
  EXPECT_EQ(UuidToText(0, 0), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(UuidToText(0x0123456789abcdefull, 0xfedcba9876543210ull), "01234567-89ab-cdef-fedc-ba9876543210");
  uint64_t left = 0, right = 0;
  ASSERT_TRUE(UuidFromText("01234567-89AB-cdef-FEDC-ba9876543210", left, right));
  EXPECT_EQ(left, 0x0123456789abcdefull);
  EXPECT_EQ(right, 0xfedcba9876543210ull);
  EXPECT_EQ(UuidToText(left, right), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(UuidText, TextsThatDoNotRead) {
  const char* const bad[] = {
      "0123456789abcdef-fedc-ba98-7654-3210",  // 16 digits before the first hyphen
      "01234567-89ab-cdef-fedc",               // too few groups
      "01234567_89ab_cdef_fedc_ba9876543210",  // other separators
      "01234567-89ab-cdef-fedc-ba98765432",    // the last group short of a pair
      "0123456g-89ab-cdef-fedc-ba9876543210",  // not a digit
      "",
  };
  for (const char* text : bad) {
    uint64_t left = 7, right = 9;
    EXPECT_FALSE(UuidFromText(text, left, right)) << text;
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(right, 9u);
  }
}

}  // namespace
}  // namespace ozn::exporter::firewall
