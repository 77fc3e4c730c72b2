// The filter table: the module's filters kept by name, their flow records
// handed on, their statistics blocks and copy mode.
#include <cstring>
#include <new>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwfilters/filter_table.h"
#include "lumofw/exceptions.h"

namespace ozn::exporter {

namespace {

Locks::Mutex gTableInstanceLock;
CLumoFilterTable* gTable = nullptr;

// Views the bytes in place without copying, so the pointer must lead to a whole filter record that
// outlives the reference.
const LumoFilterRecord& Record(const uint8_t* bytes) { return *reinterpret_cast<const LumoFilterRecord*>(bytes); }

std::string VifOf(const uint8_t* record) { return FilterVifId(Record(record)); }

}  // namespace

// The instance is made on first use under its own lock. If making it throws, the pointer stays
// null and the next call tries again.
CLumoFilterTable* CLumoFilterTable::GetInstance() {
  Locks::ScopedLock hold(gTableInstanceLock);
  if (gTable) return gTable;
  std::unique_ptr<ILumoFlowIoctl> channel;
  try {
    channel = std::make_unique<CLumoFlowIoctlQEV>();
  } catch (const std::bad_alloc&) {
    throw LumoFirewall::COutOfMemoryException(8);
  }
  try {
    gTable = new CLumoFilterTable(std::move(channel));
  } catch (const std::bad_alloc&) {
    throw LumoFirewall::COutOfMemoryException(64);
  }
  return gTable;
}

CLumoFilterTable::CLumoFilterTable(std::unique_ptr<ILumoFlowIoctl> channel) : channel_(std::move(channel)) {}

// Gives null when the channel is some other ILumoFlowIoctl implementation, so callers test the
// result before using it.
LumoIoctl* CLumoFilterTable::base() { return dynamic_cast<LumoIoctl*>(channel_.get()); }

int CLumoFilterTable::SetFlowEnabled(bool enabled) {
  Locks::ScopedLock hold(mFilterStructLock);
  flowEnabled_ = enabled;
  return 0;
}

// One filter's channel work; nothing it throws leaves the pass.
void CLumoFilterTable::Guarded(const FilterEntry& e, bool flowRead, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const LumoFirewall::CLumoFWException& x) {
    AGG_LOG(OZN_WARNING).put("ipfix:LUMO error %u: %s", unsigned(x.retcode()), x.what());
  } catch (const std::exception& x) {
    if (flowRead) {
      if (LumoIoctl* b = base()) b->ReleaseBuffer();
      AGG_LOG(OZN_INFO).put("ipfix:Caught std exception %s", x.what());
      AGG_LOG(OZN_INFO).put("ipfix:Cleaned up active table for filter: %s\n", e.name.c_str());
    } else {
      AGG_LOG(OZN_INFO).put("ipfix:Caught std exception %s", x.what());
    }
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("ipfix:Caught unknown exception");
  }
}

// Refreshes the table by mark and sweep: every entry is marked stale, AddFilter clears the mark on
// those still listed, and the rest are erased. With A and B in the table and a list of B and C, A
// goes, B keeps its counters and C starts new.
int CLumoFilterTable::UpdateFilters() {
  Locks::ScopedLock hold(mFilterStructLock);
  uint8_t* records = nullptr;
  uint32_t count = 0;
  // Leaving before the marking keeps the present filters and their counters when the list cannot
  // be read.
  if (uint32_t rc = channel_->GetFilterList(&records, &count)) return int(rc);
  for (auto& [name, e] : filters_) e->stale = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (!AddFilter(records + size_t(i) * kFilterRecordSize)) {
      AGG_LOG(OZN_DEBUG).put("Failed to update filter.\n");
    }
  }
  CleanupStaleFilters();
  AGG_LOG(OZN_DEBUG).put("Updated %u filters.\n", count);
  return 0;
}

// Takes no lock itself; UpdateFilters calls it with the table's lock held. A known name only has
// its stale mark cleared, so its stored record, baseline and sums stay as they were.
bool CLumoFilterTable::AddFilter(const uint8_t* record) {
  if (!record) return false;
  const LumoFilterRecord& r = Record(record);
  std::unique_ptr<FilterEntry> e;
  try {
    std::string name = FilterName(r);
    // This test precedes the lookup, so an entry already in the table under this name keeps its
    // stale mark and is swept after the pass.
    if (FilterVifId(r).empty()) {
      AGG_LOG(OZN_DEBUG).put("Ignored filter with no vifId: %s.", name.c_str());
      return false;
    }
    auto it = filters_.find(name);
    if (it != filters_.end()) {
      it->second->stale = false;
      return true;
    }
    e = std::make_unique<FilterEntry>();
    // The collector holds a reference to the table's links, not a copy, so it uses whatever
    // SetLinks last stored.
    e->collector = std::make_unique<FilterFlowCollector>(links_);
    // The entry keeps its own bytes because later channel calls need the record after the caller's
    // list is gone.
    memcpy(e->record.data(), record, kFilterRecordSize);
    e->name = name;
    filters_.emplace(name, std::move(e));
    AGG_LOG(OZN_DEBUG).put("Added new filter %s, rc=%d", name.c_str(), 1);
    return true;
  } catch (const std::bad_alloc&) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11008").put("Out of memory");
    return false;
  } catch (const std::exception& x) {
    AGG_LOG(OZN_WARNING).put("Caught std exception %s", x.what());
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("Caught unknown exception");
  }
  return true;
}

// Needs the table's lock held by the caller. Erasing an entry drops its rule counters too, so a
// filter that returns later begins with a new first poll.
void CLumoFilterTable::CleanupStaleFilters() {
  int gone = 0;
  for (auto it = filters_.begin(); it != filters_.end();) {
    if (it->second->stale) {
      it = filters_.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  if (gone) {
    AGG_LOG(OZN_DEBUG).put("Cleaned up %d staled filters.\n", gone);
  }
}

// Reads one filter's flows and passes at most kFlowsUsedPerFilter of them to both links. A null
// argument gives 3, and no records counts as success.
int FilterFlowCollector::Collect(ILumoFlowIoctl* channel, const uint8_t* filterRecord) {
  if (!channel || !filterRecord) return 3;
  uint8_t* records = nullptr;
  uint32_t count = 0, bytes = 0;
  uint32_t rc = channel->GetFlowRecords(filterRecord, kFlowsReadPerFilter, &records, &count, &bytes);
  if (rc) {
    AGG_LOG(OZN_WARNING).put("Failed to get flow records: rc = %d\n", int(rc));
    return int(rc);
  }
  if (!records || !count) return 0;
  const uint32_t n = count < kFlowsUsedPerFilter ? count : kFlowsUsedPerFilter;
  // The byte total covers all the records read, so after a cut the walk measures where the first n
  // end. For 60000 records, n is 50000 and only their bytes are passed on; for 400, the total is
  // used as it is.
  const uint32_t used = n == count ? bytes : WalkFlowRecords(records, bytes, n).bytes;
  if (links_.ipfixAddVifRecords) links_.ipfixAddVifRecords(VifOf(filterRecord), records, n, used);
  if (links_.aggregatorAddFlows) links_.aggregatorAddFlows(records, n, used, filterRecord);
  // The release must follow both links, since they read the records from the channel's buffer.
  // Exactly 50000 records also trigger it, though nothing was cut.
  if (count >= kFlowsUsedPerFilter) {
    if (auto* b = dynamic_cast<LumoIoctl*>(channel)) b->ReleaseBuffer();
  }
  return 0;
}

int CLumoFilterTable::CollectFlows() {
  Locks::ScopedLock hold(mFilterStructLock);
  int result = 0;
  for (auto& slot : filters_) {
    auto& e = slot.second;  // clang 14 lets no lambda capture a structured binding
    if (!e->collector) continue;
    // The flag is true only for this pass, because it is the one that reads flow records into the
    // channel's buffer.
    Guarded(*e, true, [&] {
      AGG_LOG(OZN_DEBUG).put("Collecting for filter: %s\n", e->name.c_str());
      int rc = e->collector->Collect(channel_.get(), e->record.data());
      result = rc;
      if (rc) {
        AGG_LOG(OZN_ERROR).tag("errorCode:MPA11006").put("Unable to collect flows for filter %s, rc=%d ",
                                                         e->name.c_str(), rc);
      }
    });
  }
  return result;
}

int CLumoFilterTable::UpdateKifStats() {
  Locks::ScopedLock hold(mFilterStructLock);
  int result = 0;
  std::vector<uint8_t> block(kKifStatsSize);
  for (auto& slot : filters_) {
    auto& e = slot.second;  // clang 14 lets no lambda capture a structured binding
    Guarded(*e, false, [&] {
      // One block serves all filters, so it is cleared each time to keep one filter's values from
      // showing up in the next one's.
      std::fill(block.begin(), block.end(), 0);
      AGG_LOG(OZN_DEBUG).put("Collecting stats for filter: %s\n", e->name.c_str());
      uint32_t rc = channel_->GetFilterStats(e->record.data(), block.data());
      result = int(rc);
      if (rc) {
        AGG_LOG(OZN_ERROR).tag("errorCode:MPA11006").put("Unable to collect stats for filter %s, rc=%d ",
                                                         e->name.c_str(), int(rc));
      } else if (links_.kifAddStats) {
        links_.kifAddStats(e->record.data(), block.data());
      }
    });
  }
  return result;
}

// Applies the mode to the filters now in the table and does not store it, so a filter added later
// is reached only by another call.
int CLumoFilterTable::SetCopyMode(uint8_t mode) {
  Locks::ScopedLock hold(mFilterStructLock);
  int result = 0;
  for (auto& slot : filters_) {
    auto& e = slot.second;  // clang 14 lets no lambda capture a structured binding
    Guarded(*e, false, [&] {
      AGG_LOG(OZN_DEBUG).put("Configure copy mode (%d) for filter: %s\n", int(mode), e->name.c_str());
      uint32_t rc = channel_->SetCopyMode(e->record.data(), mode);
      result = int(rc);
      if (rc) {
        AGG_LOG(OZN_ERROR).tag("errorCode:MPA11006").put("Unable to configure copy mode (%d) for filter %s, rc=%d ",
                                                         int(mode), e->name.c_str(), int(rc));
      }
    });
  }
  return result;
}

// Names are appended in map order; whatever the caller's vector already holds stays.
void CLumoFilterTable::GetFilterNames(std::vector<std::string>& out) {
  Locks::ScopedLock hold(mFilterStructLock);
  for (auto& [name, e] : filters_) out.push_back(name);
}

// Appends one id per filter, so a VIF with two filters appears twice.
void CLumoFilterTable::GetVifIds(std::vector<std::string>& out) {
  Locks::ScopedLock hold(mFilterStructLock);
  for (auto& [name, e] : filters_) out.push_back(VifOf(e->record.data()));
}

void CLumoFilterTable::Dump() {
  // The map's size is read under the lock too: the poll thread changes it.
  Locks::ScopedLock hold(mFilterStructLock);
  AGG_LOG(OZN_INFO).put("FilterTable::Dump(): FlowEnabled(%d), FilterMap size(%u)", int(flowEnabled_),
                        unsigned(filters_.size()));
  if (LumoIoctl* b = base()) b->Dump();
  int n = 0;
  for (auto& [name, e] : filters_) {
    AGG_LOG(OZN_INFO).put(
        "Dump(): %d. Name(%s), IsFirstPoll(%d), FirstPollDat size(%u), prevSum size(%u), cumulativeSum size(%u)", ++n,
        name.c_str(), int(e->isFirstPoll), unsigned(e->firstPollDat.size()), unsigned(e->prevSum.size()),
        unsigned(e->cumulativeSum.size()));
  }
}

}  // namespace ozn::exporter
