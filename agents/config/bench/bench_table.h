// The table the agent's benchmarks print: one row per measured road, with
// min / median / max over its rounds of the app's time, its peer's time of
// the same rounds and their ratio, and the goal with its verdict.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/testing/spread.h"

namespace CfgAgent::bench {

using ozn::testing::Spread;
using ozn::testing::SpreadOf;

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline std::string Text(const Spread& s, const char* format = "%.1f") {
  char a[32], b[32], c[32], out[112];
  std::snprintf(a, sizeof a, format, s.min);
  std::snprintf(b, sizeof b, format, s.median);
  std::snprintf(c, sizeof c, format, s.max);
  std::snprintf(out, sizeof out, "%s / %s / %s", a, b, c);
  return out;
}

inline std::string Verdict(bool met) { return met ? " (met)" : " (MISSED)"; }

// `unit` names what the app and peer columns hold ("ms", "us").
inline void Header(const char* unit) {
  const std::string app = std::string("app ") + unit + " min/med/max", peer = std::string("peer ") + unit + " min/med/max";
  std::printf("%-16s %-28s %-28s %-22s %s\n", "row", app.c_str(), peer.c_str(), "ratio min/med/max", "goal");
  std::fflush(stdout);
}

inline void Line(const char* row, const std::vector<double>& app, const std::vector<double>& peer,
                 const std::vector<double>& ratio, const std::string& goal) {
  std::printf("%-16s %-28s %-28s %-22s %s\n", row, app.empty() ? "-" : Text(SpreadOf(app)).c_str(),
              peer.empty() ? "-" : Text(SpreadOf(peer)).c_str(),
              ratio.empty() ? "-" : Text(SpreadOf(ratio), "%.2f").c_str(), goal.c_str());
  std::fflush(stdout);
}

}  // namespace CfgAgent::bench
