// One collection cycle of the poll thread, and the host's published rule
// totals.
#include <new>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwfilters/filter_table.h"

namespace ozn::exporter {

namespace {

Locks::Mutex gAggregatorInstanceLock;
DFWSystemAggregator* gAggregator = nullptr;
// Counted in polls, not seconds: at the 10 second interval given to IPFIX, six polls make one
// minute.
constexpr uint32_t kRuleStatsEvery = 6;
constexpr uint32_t kPollSeconds = 10;

}  // namespace

// A caught exception leaves the pointer null, so the caller must check for null, and a later call
// tries again.
DFWSystemAggregator* DFWSystemAggregator::GetInstance() {
  Locks::ScopedLock hold(gAggregatorInstanceLock);
  if (gAggregator) return gAggregator;
  try {
    gAggregator = new DFWSystemAggregator(*CLumoFilterTable::GetInstance());
  } catch (const std::exception&) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11008").put("Out of memory\n");
  }
  return gAggregator;
}

bool DFWSystemAggregator::ConfigFlow() {
  table_.SetFlowEnabled(true);
  if (table_.links().ipfixSetPollInterval) table_.links().ipfixSetPollInterval(kPollSeconds);
  return true;
}

// The filters are refreshed first, so the VIF list and the flow reads work from the current table.
// Each table call takes and releases the lock by itself.
bool DFWSystemAggregator::CollectFlows() {
  ++pollCount_;
  bool ok = false;
  const FilterTableLinks& links = table_.links();
  if (table_.UpdateFilters() == 0) {
    std::vector<std::string> vifs;
    table_.GetVifIds(vifs);
    if (links.ipfixUpdateFilters) links.ipfixUpdateFilters(vifs);
    int rc = table_.CollectFlows();
    if (rc) {
      AGG_LOG(OZN_WARNING).put("CollectFlows failed, rc=%d", rc);
    }
    ok = rc == 0;
  }
  // Runs even when the refresh or a read failed, so the IPFIX pass is closed on every poll.
  if (links.ipfixExportAll) links.ipfixExportAll();
  // The count was raised on entry, so rule counters are read on polls 6, 12, 18 and so on.
  if (pollCount_ % kRuleStatsEvery != 0) return ok;
  int rc = table_.UpdateRuleStats([this](const DFWRuleStatsMap& m) { PublishRuleStats(m); });
  if (rc) {
    AGG_LOG(OZN_WARNING).put("UpdateRuleStats failed, rc=%d", rc);
    ok = false;
  }
  return ok;
}

bool DFWSystemAggregator::UpdateKifStats() {
  const FilterTableLinks& links = table_.links();
  // Having no open export cycle or no topic name is not a failure; the channel is simply left
  // alone.
  if (!links.exportCycleOpen || !links.exportCycleOpen()) return true;
  if (!links.kifTopicName || links.kifTopicName().empty()) return true;
  int rc = table_.UpdateKifStats();
  if (rc) {
    AGG_LOG(OZN_WARNING).put("UpdateKifStats failed, rc=%d", rc);
    return false;
  }
  return true;
}

bool DFWSystemAggregator::GetRuleStats(DFWRuleStatsMap& out, bool absolute) {
  if (!absolute) {
    Locks::ScopedLock hold(mStatsMapLock);
    out = stats_;
    return true;
  }
  // This adds into the caller's map, so out should start empty, whereas the other branch replaces
  // it. The table's lock is taken and released before the statistics lock; nesting them the other
  // way round could deadlock with publication, which runs under the table's lock.
  table_.SumFirstPollStats(out);
  DFWRuleStatsMap published;
  {
    Locks::ScopedLock hold(mStatsMapLock);
    published = stats_;
  }
  for (const auto& [id, c] : published) out[id] += c;
  return true;
}

void DFWSystemAggregator::PublishRuleStats(const DFWRuleStatsMap& stats) {
  Locks::ScopedLock hold(mStatsMapLock);
  // Replacing the whole map also drops rules that no filter reported this time.
  stats_ = stats;
}

void CLumoFilterTable::SumFirstPollStats(DFWRuleStatsMap& into) {
  Locks::ScopedLock hold(mFilterStructLock);
  for (auto& [name, e] : filters_) {
    for (const auto& [id, c] : e->firstPollDat) into[id] += c;
  }
}

}  // namespace ozn::exporter
