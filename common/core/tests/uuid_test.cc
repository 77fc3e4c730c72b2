/*
 * Checks that a UUID converts to and from text and integer pairs without loss, rejects malformed
 * text, orders like its text and decodes single hex digits. Several tests build their values with
 * the local parse helper, which itself reports a failure when text is refused, and then compare
 * canonical lower-case text or integer words. The ordering test combines hand-picked boundary
 * pairs with reproducible random ones. The last test makes its failing call in a child process,
 * because that call is expected to end the process.
 */
#include "common/core/uuid.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/logging/logger.h"

namespace ozn {
namespace {

// Uses a non-fatal check because gtest's fatal assertions need a function returning void; after a
// failure the test goes on with whatever from_string left in u.
UUID Parse(const std::string& text) {
  UUID u;
  EXPECT_TRUE(u.from_string(text.c_str())) << text;
  return u;
}

// std::string::compare promises only the sign of its result, so it is reduced to -1, 0 or 1 before
// being compared with compare_3way.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(UUID, DefaultIsAllZero) {
  EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
  // Non-zero start values prove that integers() writes both words.
  uint64_t ints[2] = {7, 7};
  UUID().integers(ints);
  EXPECT_EQ(ints[0], 0u);
  EXPECT_EQ(ints[1], 0u);
}

TEST(UUID, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"0123abcd-4567-89ef-0123-456789abcdef", "0123abcd-4567-89ef-0123-456789abcdef"},
      {"0123ABCD-4567-89EF-A1b2-C3d4E5f60789", "0123abcd-4567-89ef-a1b2-c3d4e5f60789"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const Case& c : cases) {
    UUID u = Parse(c.in);
    EXPECT_EQ(u.string(), c.out);
    std::ostringstream os;
    os << u;
    EXPECT_EQ(os.str(), c.out);
    EXPECT_EQ(Parse(u.string()).compare_3way(u), 0);
  }
}

TEST(UUID, MalformedTextLeavesAllZero) {
  const std::string good = "0123abcd-4567-89ef-0123-456789abcdef";
  std::vector<std::string> bad = {
      "",
      good.substr(0, 35),
      good + "0",
      good + " ",
      " " + good,
      "{" + good + "}",
      "0123abc-d4567-89ef-0123-456789abcdef",   // misplaced hyphen
      "0123abcd-456789ef-0123-456789abcdef--",  // grouping moved
      "0123abcd04567-89ef-0123-456789abcdef",   // digit for a hyphen
      "0123abcd456789ef0123456789abcdef",        // no hyphens
      "0x23abcd-4567-89ef-0123-456789abcdef",
  };
  // A non-hex character in each digit position in turn.
  for (size_t i = 0; i < good.size(); ++i) {
    // Hyphen positions are passed over, which leaves 32 variants with one bad digit each.
    if (good[i] == '-') continue;
    std::string s = good;
    s[i] = 'g';
    bad.push_back(s);
  }
  for (const std::string& text : bad) {
    // Starting from a valid value shows that a failed parse clears the old contents instead of
    // keeping them.
    UUID u = Parse(good);
    EXPECT_FALSE(u.from_string(text.c_str())) << text;
    EXPECT_EQ(u.string(), "00000000-0000-0000-0000-000000000000") << text;
  }
}

TEST(UUID, IntegerForm) {
  UUID u = Parse("00000000-0000-0001-0000-000000000002");
  uint64_t ints[2];
  u.integers(ints);
  EXPECT_EQ(ints[0], 1u);
  EXPECT_EQ(ints[1], 2u);

  UUID back;
  const uint64_t one_two[2] = {1, 2};
  EXPECT_TRUE(back.from_integers(one_two));
  EXPECT_EQ(back.compare_3way(u), 0);

  // Sixteen different bytes expose any swap: the leftmost text byte must land in the most
  // significant byte of the first integer.
  Parse("00112233-4455-6677-8899-aabbccddeeff").integers(ints);
  EXPECT_EQ(ints[0], 0x0011223344556677u);
  EXPECT_EQ(ints[1], 0x8899aabbccddeeffu);
  const uint64_t high[2] = {0x8899aabbccddeeffu, 0x0011223344556677u};
  back.from_integers(high);
  EXPECT_EQ(back.string(), "8899aabb-ccdd-eeff-0011-223344556677");
}

TEST(UUID, CompareOrdersAsText) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"00ffffff-ffff-ffff-ffff-ffffffffffff", "01000000-0000-0000-0000-000000000000", -1},
      {"80000000-0000-0000-0000-000000000000", "7fffffff-ffff-ffff-ffff-ffffffffffff", 1},
      {"12345678-0000-0000-0000-000000000001", "12345678-0000-0000-0000-000000000000", 1},
      {"12345678-0000-0000-8000-000000000000", "12345678-0000-0000-7fff-ffffffffffff", 1},
      {"abcdef01-2345-6789-abcd-ef0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.a).compare_3way(Parse(c.b)), c.order) << c.a << " " << c.b;
    // Swapping the operands must flip the sign exactly; the equal pair expects 0 both ways.
    EXPECT_EQ(Parse(c.b).compare_3way(Parse(c.a)), -c.order) << c.a << " " << c.b;
  }

  // The fixed seed makes a failing pair reproducible.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 500; ++i) {
    const uint64_t x[2] = {rng(), rng()};
    // Share a prefix now and then so later words decide too.
    const uint64_t y[2] = {(i % 3 == 0) ? x[0] : rng(), rng()};
    UUID a, b;
    a.from_integers(x);
    b.from_integers(y);
    // Text can serve as the reference because it has a fixed length and lower-case digits, and in
    // ASCII '0'-'9' sort before 'a'-'f', so text order equals numeric order.
    EXPECT_EQ(a.compare_3way(b), Sign(a.string().compare(b.string())));
  }
}

TEST(UUID, HexitValues) {
  const char digits[] = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(UUID::hexit_value(digits[v]), v);
    EXPECT_EQ(UUID::hexit_value(std::toupper(digits[v])), v);
  }
}

TEST(UUIDDeathTest, NonHexDigitIsAnImpossibleState) {
  // The threadsafe style runs the child from a fresh start of the test binary instead of only
  // forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // The console copy of the record goes to stdout; show it to the matcher.
        ::dup2(2, 1);
        oznLogConsoleOutput = true;
        UUID::hexit_value('g');
      },
      "errorCode=\"CMNLIB900\".*NOT_REACHED reached at [^ ]*uuid\\.cc:[0-9]+");
}

}  // namespace
}  // namespace ozn
