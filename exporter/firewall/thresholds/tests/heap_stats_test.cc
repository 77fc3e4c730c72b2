// The heap statistics script's lines: fields at and past their buffers,
// numbers as the script writes them, and output cut short by the reader.
#include "fw_thresholds/heap_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/testing/files.h"

// Defined by the fuzz target, which has to be linked into this test for FuzzSeedsReplay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace ozn::exporter {
namespace {

TEST(HeapStatsLine, FieldsAndTheirLimits) {
  // Each pair straddles a capacity: 63 and 15 characters are the longest accepted, 64 and 16 the
  // first refused.
  const std::string name63(63, 'n'), name64(64, 'n'), type15(15, 't'), type16(16, 't');
  struct Case {
    std::string line;
    bool ok;
    // A null name or type in an accepted case stands for name63 or type15, the strings at their
    // limit.
    const char* name = nullptr;
    const char* type = nullptr;
    uint64_t free = 0;
    uint64_t size = 0;
  };
  // The name ends at the first colon, so "a:b:HEAP" gives the type "b:HEAP". Text after the second
  // number is ignored, but a minus sign is not a digit and refuses the line. UINT64_MAX is
  // accepted and one more is refused.
  const Case cases[] = {
      {"fwheap:HEAP,1048576,4194304", true, "fwheap", "HEAP", 1048576, 4194304},
      {"lumo-worlds:PROC,0,0", true, "lumo-worlds", "PROC", 0, 0},
      {"a:HEAP, 12,+40 trailing words", true, "a", "HEAP", 12, 40},
      {"a:b:HEAP,1,2", true, "a", "b:HEAP", 1, 2},
      {"big:HEAP,18446744073709551615,18446744073709551615", true, "big", "HEAP", UINT64_MAX, UINT64_MAX},
      {name63 + ":HEAP,1,2", true, nullptr, "HEAP", 1, 2},
      {"h:" + type15 + ",1,2", true, "h", nullptr, 1, 2},
      {name64 + ":HEAP,1,2", false},
      {std::string(5000, 'x') + ":HEAP,1,2", false},
      {"h:" + type16 + ",1,2", false},
      {"no colon,1,2", false},
      {":HEAP,1,2", false},
      {"h:,1,2", false},
      {"h:HEAP,1", false},
      {"h:HEAP,1,", false},
      {"h:HEAP,-1,2", false},
      {"h:HEAP,x,2", false},
      {"h:HEAP,18446744073709551616,2", false},
      {"h:HEAP", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Shortened so that the 5000-character name doesn't flood a failure message.
    SCOPED_TRACE(c.line.substr(0, 80));
    const auto parsed = ParseHeapStatsLine(c.line);
    // Fatal on mismatch, because the checks below dereference the result.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->name, c.name ? c.name : name63);
    EXPECT_EQ(parsed->type, c.type ? c.type : type15);
    EXPECT_EQ(parsed->freeBytes, c.free);
    EXPECT_EQ(parsed->sizeBytes, c.size);
  }
}

TEST(HeapStatsLine, OutputLines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(HeapStatsLines("a\n\nb\n", 1024), (Lines{"a", "b"}));
  EXPECT_EQ(HeapStatsLines("a\nb", 1024), (Lines{"a", "b"})) << "a last line without a line feed";
  EXPECT_EQ(HeapStatsLines("", 1024), Lines{});
  EXPECT_EQ(HeapStatsLines("\n", 1024), Lines{});
  // Cut at the reader's limit: the partial line would read as a smaller size.
  EXPECT_EQ(HeapStatsLines("a:HEAP,1,2\nb:HEAP,1,41", 22), (Lines{"a:HEAP,1,2"}));
  // Also exactly 22 bytes, 11 for each line, but the closing line feed proves that the last line
  // is whole.
  EXPECT_EQ(HeapStatsLines("a:HEAP,1,2\nb:HEAP,1,4\n", 22), (Lines{"a:HEAP,1,2", "b:HEAP,1,4"}));
  // A single line that fills the limit is itself the partial one, so nothing is left.
  EXPECT_EQ(HeapStatsLines("abcdef", 6), Lines{});
}

TEST(HeapStatsLine, JsonEscaping) {
  EXPECT_EQ(JsonEscaped("lumo-module"), "lumo-module");
  EXPECT_EQ(JsonEscaped("a\"b\\c\n"), "a\\\"b\\\\c\\u000a");
}

// The fuzz target's seeds, replayed here so the target builds and runs with
// every build.
TEST(HeapStatsLine, FuzzSeedsReplay) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(HEAP_STATS_CORPUS)) {
    const std::string bytes = ozn::testing::ReadFile(entry.path().string());
    // A broken field bound traps inside the target and ends the test process, rather than failing
    // this expectation.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++seeds;
  }
  // Keeps an empty corpus directory from passing as a successful replay.
  EXPECT_GE(seeds, 3);
}

}  // namespace
}  // namespace ozn::exporter
