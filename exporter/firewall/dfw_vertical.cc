/*
 * Turns the host's per-rule counters into statistics store entries when a summation pull arrives.
 * GetPollStatistics fills one map from the collector, then hands each rule to StoreRule, which
 * picks the field names or the vector layout from the version pair the vertical holds. Nothing is
 * accumulated or compared with an earlier pull here. A pull of another type, a missing collector
 * or factory, or an empty map ends the call before anything is stored.
 */
#include "exporter/firewall/dfw_vertical.h"

#include <cinttypes>
#include <cstdio>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/stores/stats_store_factory.h"

namespace ozn::exporter::firewall {
namespace {

// Before 2.3 the managers read named counters under long names, 2.3 under
// short ones; from 2.4 one vector per rule.
enum class StatsForm { kNone, kLongNames, kShortNames, kVector };

StatsForm FormOf(uint32_t major, uint32_t minor) {
  if (major < 2) return StatsForm::kNone;
  // The major number is tested first, so 3.0 takes the vector form despite its minor of 0. Version
  // 2.2 falls through to the long names, and 1.9 gets no form at all.
  if (major > 2 || minor >= 4) return StatsForm::kVector;
  return minor == 3 ? StatsForm::kShortNames : StatsForm::kLongNames;
}

constexpr int32_t kRuleTargetKind = 0;

}  // namespace

DFWVerticalImpl::DFWVerticalImpl(std::string name, std::shared_ptr<FilterCollector> collector)
    : DFWVertical(std::move(name)), collector_(std::move(collector)) {}

void DFWVerticalImpl::StoreRule(IStatsStoreFactory& factory, const std::string& id, const DFWRuleCounters& c) {
  const auto value = [](uint64_t v) { return static_cast<int64_t>(v); };
  switch (FormOf(mpMajorVersion, mpMinorVersion)) {
    case StatsForm::kNone:
      return;
    case StatsForm::kLongNames:
      if (auto store = factory.GetTargetStatsStore(id, "FirewallRule", "DFW", "Layer3")) {
        store->AddStat("packetCount", value(c.packetCount), false);
        store->AddStat("byteCount", value(c.byteCount), false);
        store->AddStat("sessionCount", value(c.sessionCount), false);
      }
      return;
    case StatsForm::kShortNames:
      if (auto store = factory.GetTargetStatsStore(id, "FR", "D", "L3")) {
        store->AddStat("p", value(c.packetCount), false);
        store->AddStat("b", value(c.byteCount), false);
        store->AddStat("s", value(c.sessionCount), false);
      }
      return;
    case StatsForm::kVector:
      if (auto store = factory.GetTargetStatsStore(kRuleTargetKind, id, "D")) {
        // The vector carries no names, so position alone tells the values apart. Hits stand before
        // sessions here, and neither named form sends them.
        store->AddStats({value(c.packetCount), value(c.byteCount), value(c.hitCount), value(c.sessionCount)}, false);
      }
      return;
  }
}

void DFWVerticalImpl::GetPollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
  if (type != POLL_STAT_SUMMATION) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA11007")
        .put("[%s] Got pull request for unknown/unsupported PollStatType: %d", "GetPollStatistics", int(type));
    return;
  }
  AGG_LOG(OZN_INFO).put("DFWStats: summation");
  // Without an injected collector the process's one is looked up on each pull, so it may be set up
  // after this object.
  std::shared_ptr<FilterCollector> collector = collector_ ? collector_ : GetFirewallParts().collector;
  DFWRuleStatsMap stats;
  if (collector == nullptr || factory == nullptr || !collector->GetRuleStats(stats, false) || stats.empty()) return;
  for (const auto& [ruleId, counters] : stats) {
    char id[32];
    std::snprintf(id, sizeof id, "%u", ruleId);
    StoreRule(*factory, id, counters);
    AGG_LOG(OZN_DEBUG).put("DFWStats:[ruleID-%s]: pktCount=%" PRIu64 ", byteCount=%" PRIu64 ", sesCount=%" PRIu64
                           ", hitCount=%" PRIu64,
                           id, counters.packetCount, counters.byteCount, counters.sessionCount, counters.hitCount);
  }
  AGG_LOG(OZN_INFO).put("DFWStats: Processed %d rules\n", int(stats.size()));
}

}  // namespace ozn::exporter::firewall
