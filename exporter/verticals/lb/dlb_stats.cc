#include "exporter/verticals/lb/dlb_stats.h"

namespace ozn::exporter::dlb {

namespace {

constexpr size_t kVectorLen = 16;
constexpr int64_t kNotAvailable = -1;
// Entries 3 to 7 carry words 2 to 6; entry 1 word 0.
constexpr size_t kFirstRun = 3, kRunWords = 5, kRunFrom = 2;
// The words a block's text shows.
constexpr size_t kShownWords[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 12, 13};

template <typename Words>
std::string Bracketed(const Words& words) {
  std::string text = "[";
  bool first = true;
  for (auto w : words) {
    if (!first) text += ",";
    first = false;
    text += std::to_string(int64_t(w));
  }
  return text + "]";
}

std::string BlockText(const CounterBlock& block) {
  std::vector<uint64_t> shown;
  for (size_t w : kShownWords) shown.push_back(block[w]);
  return Bracketed(shown);
}

}  // namespace

std::vector<int64_t> MakeCounterVector(const CounterBlock& block) {
  std::vector<int64_t> v(kVectorLen, kNotAvailable);
  v[1] = int64_t(block[0]);
  for (size_t i = 0; i < kRunWords; ++i) v[kFirstRun + i] = int64_t(block[kRunFrom + i]);
  return v;
}

std::string MemberStoreName(const DlbPoolStats& pool, const DlbMemberStats& member) {
  std::string name = pool.id + "__" + member.name;
  if (!member.second.empty()) name += "__" + member.second;
  return name;
}

std::string DlbStatsToText(const DlbStats& stats) {
  std::string text = "lbs: " + stats.serviceId;
  if (stats.service) text += " lbs stats{ " + Bracketed(stats.service->words) + " }";
  if (!stats.vservers.empty()) {
    text += " servers stats{";
    for (const DlbVServerStats& s : stats.vservers) text += " server: " + s.id + " " + BlockText(s.counters);
    text += " }";
  }
  if (!stats.pools.empty()) {
    text += " pools stats{";
    for (const DlbPoolStats& p : stats.pools) {
      text += " pool: " + p.id + " " + BlockText(p.counters);
      for (const DlbMemberStats& m : p.members) text += " mem: " + MemberStoreName(p, m) + " " + BlockText(m.counters);
    }
    text += " }";
  }
  return text;
}

}  // namespace ozn::exporter::dlb
