// Rule counters into host totals: per filter, the increase since its first
// poll, where a counter that went down restarts from zero.
#include "exporter/aggsvc/base/agg_log.h"
#include "fwfilters/filter_table.h"

namespace ozn::exporter {

namespace {

// One lower counter is enough to count the whole rule as restarted, since subtracting a larger
// unsigned value would wrap to a huge increase.
bool WentDown(const DFWRuleCounters& before, const DFWRuleCounters& now) {
  return before.packetCount > now.packetCount || before.byteCount > now.byteCount ||
         before.sessionCount > now.sessionCount || before.hitCount > now.hitCount;
}

void LogDelta(const char* format, uint32_t id, const DFWRuleCounters& d) {
  AGG_LOG(OZN_DEBUG).put(format, id, unsigned(d.packetCount), unsigned(d.byteCount), unsigned(d.sessionCount),
                         unsigned(d.hitCount));
}

}  // namespace

// Adds each rule's growth since the previous poll to its running sum, then reports that sum less
// the first poll. With packet counts of 100 at the first poll, then 150, then 20 after a reset,
// the sum goes 100, 150, 170 and the reported values are 50 and 70.
void CLumoFilterTable::PollRules(FilterEntry& e, const DFWRuleStatsMap& polled, DFWRuleStatsMap& result) {
  for (const auto& [id, now] : polled) {
    DFWRuleCounters delta = now;
    auto prev = e.prevSum.find(id);
    if (prev != e.prevSum.end()) {
      if (WentDown(prev->second, now)) {
        AGG_LOG(OZN_DEBUG).put("RuleStats: Rule (%u) had changed; rule stats had reset.\n", id);
      } else {
        delta = now - prev->second;
      }
    }
    LogDelta("RuleStats: Rule (%u) polled delta pkt(%u), byte(%u), sess(%u), hits(%u).\n", id, delta);
    e.cumulativeSum[id] += delta;
  }
  // A rule absent from this poll loses its sum and its baseline together. If it comes back, its
  // full counters are treated as new growth.
  for (auto it = e.cumulativeSum.begin(); it != e.cumulativeSum.end();) {
    if (polled.count(it->first)) {
      ++it;
      continue;
    }
    e.firstPollDat.erase(it->first);
    it = e.cumulativeSum.erase(it);
  }
  for (const auto& [id, sum] : e.cumulativeSum) {
    auto first = e.firstPollDat.find(id);
    // A rule that first appeared after the filter's first poll has no baseline, so its whole sum
    // is reported.
    DFWRuleCounters grown = first == e.firstPollDat.end() ? sum : sum - first->second;
    result[id] += grown;
    LogDelta("RuleStats: Rule (%u) delta pkt(%u), byte(%u), sess(%u), hits(%u).\n", id, grown);
  }
  // Replaced last, because the first loop still needs the previous values.
  e.prevSum = polled;
}

int CLumoFilterTable::UpdateRuleStats(const std::function<void(const DFWRuleStatsMap&)>& publish) {
  Locks::ScopedLock hold(mFilterStructLock);
  DFWRuleStatsMap result;
  int code = 0;
  for (auto& slot : filters_) {
    // Named apart from the loop: clang 14 lets no lambda capture a
    // structured binding.
    const auto& name = slot.first;
    auto& e = slot.second;
    Guarded(*e, false, [&] {
      AGG_LOG(OZN_DEBUG).put("RuleStats: Updating rule stats for filter: %s\n", name.c_str());
      DFWRuleStatsMap polled;
      uint32_t rc = channel_->GetRuleStats(e->record.data(), &polled);
      code = int(rc);
      if (rc) {
        AGG_LOG(OZN_ERROR).tag("errorCode:MPA11006").put("Unable to Updating rule IDs for filter %s", name.c_str());
        return;
      }
      // The first poll only sets the baseline and adds nothing to the result. Starting the running
      // sum at the same values keeps the later subtraction from going below zero.
      if (e->isFirstPoll) {
        e->firstPollDat = polled;
        e->prevSum = polled;
        e->cumulativeSum = polled;
        e->isFirstPoll = false;
        AGG_LOG(OZN_INFO).put("RuleStats: First poll rule stats saved for filter: %s\n", name.c_str());
        return;
      }
      // Built aside so that a failure part-way leaves the entry as it was.
      FilterEntry next;
      next.cumulativeSum = e->cumulativeSum;
      next.prevSum = e->prevSum;
      next.firstPollDat = e->firstPollDat;
      DFWRuleStatsMap contribution;
      PollRules(next, polled, contribution);
      e->cumulativeSum.swap(next.cumulativeSum);
      e->prevSum.swap(next.prevSum);
      e->firstPollDat.swap(next.firstPollDat);
      for (const auto& [id, c] : contribution) result[id] += c;
    });
  }
  // Called once after all filters, still under the table's lock, even when the result is empty.
  if (publish) publish(result);
  AGG_LOG(OZN_DEBUG).put("Updated DFW stats table with %u rules", unsigned(result.size()));
  return code;
}

}  // namespace ozn::exporter
