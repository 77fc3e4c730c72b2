#include "exporter/verticals/test/test_vertical.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "common/testing/temp_dir.h"

namespace ozn::exporter {
namespace {

using Triple = std::tuple<std::string, std::string, int64_t>;

std::vector<Triple> Split(std::string_view text) {
  std::vector<Triple> out;
  for (const auto& line : TestVertical::SplitCounters(text)) {
    out.emplace_back(std::string(line.target), std::string(line.counter), line.value);
  }
  return out;
}

TEST(TestVertical, SplitsSortsAndKeepsTheLastOfARepeat) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<Triple> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"sorted by target then counter, not by line",
       "p-10 rx 1\np-2 tx 2\np-2 rx 3\n",
       {{"p-10", "rx", 1}, {"p-2", "rx", 3}, {"p-2", "tx", 2}}},
      {"a repeated pair keeps its last value", "a rx 1\nb rx 7\na rx 2\na rx 3\n", {{"a", "rx", 3}, {"b", "rx", 7}}},
      {"blanks, a plus sign, no newline at the end", "  a\t rx  +5 \r\n\n\na tx -4", {{"a", "rx", 5}, {"a", "tx", -4}}},
      {"lines without a number or with a bad one are skipped",
       "a rx\na tx x1\na ok 9\nlonely\na big 99999999999999999999\n",
       {{"a", "ok", 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Split(c.text), c.want);
  }
}

TEST(TestVertical, ReadsTheFileAtEveryCall) {
  ozn::testing::TempDir dir("ozn-test-vertical");
  TestVertical vertical(dir.file("counters"));
  EXPECT_TRUE(vertical.ReadCounters().empty()) << "no file yet";
  dir.Write("counters", "b rx 1\na rx 2\na tx 3\na rx 4\n");
  using Counters = std::map<std::string, std::map<std::string, int64_t>>;
  EXPECT_EQ(vertical.ReadCounters(), (Counters{{"a", {{"rx", 4}, {"tx", 3}}}, {"b", {{"rx", 1}}}}));
  dir.Write("counters", "c rx 5\n");
  EXPECT_EQ(vertical.ReadCounters(), (Counters{{"c", {{"rx", 5}}}}));
  dir.Write("counters", "");
  EXPECT_TRUE(vertical.ReadCounters().empty());
}

}  // namespace
}  // namespace ozn::exporter
