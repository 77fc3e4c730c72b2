// Rounds of a rate measured against a peer in the same run: min, median and
// max of each, and the ratio of the medians.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace ozn::testing {

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

inline void PrintSpread(const std::string& what, const Spread& s, const char* unit) {
  std::printf("%-34s min %8.3f  median %8.3f  max %8.3f %s\n", what.c_str(), s.min, s.median, s.max, unit);
}

}  // namespace ozn::testing
