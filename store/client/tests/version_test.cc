/*
 * Runs pairs of version strings through CompareVersions and checks the sign of the result: parts
 * compare as numbers, so 3.10 is above 3.9, and absent parts count as zero.
 */
#include "store/client/version.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareVersions, DottedNumbersCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"9.0", "10.0", -1},  {"10.0", "9.0", 1},  {"3.0.0", "3.0.0", 0}, {"3.0", "3.0.0", 0},
      {"3.0.1", "3.0", 1},  {"3.10", "3.9", 1},  {"03.1", "3.1", 0},    {"0", "1.0", -1},
      {"", "1.0", -1},      {"", "", 0},         {"1.0a", "1.0b", -1},  {"2.0", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int order = ozn::velkdb::CompareVersions(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.order);
  }
}

}  // namespace
