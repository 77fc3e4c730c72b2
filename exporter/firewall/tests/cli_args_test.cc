// Argument texts the commands accept and refuse.
#include "exporter/firewall/cli_args.h"

#include <gtest/gtest.h>

namespace ozn::exporter::firewall {
namespace {

TEST(CliArgs, Masks) {
  struct Case {
    const char* text;
    std::optional<uint32_t> mask;
    const char* unknown;
  };
  // Bit 31 is set in each accepted mask; si adds 0x100 and sp 0x1000, which makes 0x80001100.
  const Case cases[] = {
      {"default", 0x8002EB00u, ""},     {"si,sp", 0x80001100u, ""}, {"sid", 0x80020000u, ""},
      {"si,,sp", std::nullopt, ""},     {"", std::nullopt, ""},     {"si,a", std::nullopt, "a"},
      {"SI", std::nullopt, "SI"},       {"si ", std::nullopt, "si "}, {"si,", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MaskParse parsed = ParseMaskList(c.text);
    EXPECT_EQ(parsed.mask, c.mask);
    // An empty item refuses the list with an empty name, while "SI" and "si " come back as
    // written, because items are neither trimmed nor matched without regard to case.
    if (!c.mask) {
      EXPECT_EQ(parsed.unknownItem, c.unknown);
    }
  }
}

TEST(CliArgs, NumbersLevelsAndContexts) {
  EXPECT_EQ(ParseDecimal("65535", UINT16_MAX), 65535u);
  // One above the limit is refused, not wrapped or cut to 65535.
  EXPECT_EQ(ParseDecimal("65536", UINT16_MAX), std::nullopt);
  EXPECT_EQ(ParseDecimal("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(ParseDecimal("99999999999", UINT32_MAX), std::nullopt);
  EXPECT_EQ(ParseDecimal("+1", UINT32_MAX), std::nullopt);
  EXPECT_EQ(ParseLogLevel("trivia"), 6);
  EXPECT_EQ(ParseLogLevel("Info"), std::nullopt);
  EXPECT_EQ(LogLevelName(0), "none");
  EXPECT_EQ(LogLevelName(-1), "");
  EXPECT_EQ(AlarmContext("dfw-cpu", 85), R"("system_resource_usage":"85")");
  EXPECT_EQ(AlarmContext("heap1", 90), R"("heap_type":"heap1","system_resource_usage":"90")");
  // An instance text cannot add members of its own.
  EXPECT_EQ(AlarmContext(R"(h","x":"1)", 1), R"("heap_type":"h\",\"x\":\"1","system_resource_usage":"1")");
}

TEST(CliArgs, FormatElapsed) {
  const std::time_t now = 1'800'000'000;
  // 90061 s is 86400 + 3600 + 60 + 1, one of each unit; the day part is left out below one day, as
  // 59 s shows.
  EXPECT_EQ(FormatElapsed(now - 90061, now), "1d 01:01:01");
  EXPECT_EQ(FormatElapsed(now - 59, now), "00:00:59");
  // No elapsed time, a start after now and a start of 0 share the placeholder.
  EXPECT_EQ(FormatElapsed(now, now), "--:--:--");
  EXPECT_EQ(FormatElapsed(now + 5, now), "--:--:--");
  EXPECT_EQ(FormatElapsed(0, now), "--:--:--");
}

}  // namespace
}  // namespace ozn::exporter::firewall
