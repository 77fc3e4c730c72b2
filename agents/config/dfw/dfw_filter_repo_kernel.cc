// The module's filter list: counted, read whole, and merged agent by agent
// into the held maps. Each pass re-derives every held record from the list;
// a record the list does not confirm is erased as stale.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_filter_wire.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

constexpr size_t kAgentCompare = sizeof(KernelFilterInfo::agentName);

// The argument of one filter-list command on `request`.
FilterIoctlArg ArgumentOf(uint32_t command, FilterListRequest& request) {
  FilterIoctlArg arg{};
  arg.command = command;
  arg.length = sizeof request;
  arg.buffer = reinterpret_cast<uintptr_t>(&request);
  return arg;
}

FilterRecord RecordOf(const KernelFilterInfo& entry) {
  FilterRecord record;
  record.info = FilterEntryOf(entry);
  return record;
}

// The key of the first held record of that filter name; empty for none.
std::string FindVifOfFilter(const std::string& filterName, const FilterMap& held) {
  for (const auto& [vif, record] : held) {
    if (record.info.filterName.compare(0, kAgentCompare, filterName, 0, kAgentCompare) == 0) return vif;
  }
  return "";
}

}  // namespace

bool DfwFilterRepo::readKernelFilters(FilterMap& newDfw, FilterMap& newSi) {
  FilterListRequest request{};
  FilterIoctlArg arg = ArgumentOf(kFilterCountCmd, request);
  if (kernelCall_(kFilterCountCmd, &arg) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to get filter count: %1", std::strerror(errno)).tag("errorCode:LCP01128");
    return false;
  }
  const uint32_t count = request.count;
  if (count == 0) {
    DFW_LOG(LEVEL_DEBUG, "dfw: There is no filter in kernel");
    ClearHeld();
    return true;
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: There are %1 filters in kernel", count);
  std::unique_ptr<KernelFilterInfo[]> list(new (std::nothrow) KernelFilterInfo[count]());
  if (!list) {
    DFW_LOG(LEVEL_ERROR, "dfw: Out of memory for %1 filters", count).tag("errorCode:LCP01129");
    return false;
  }
  request.arrayLength = static_cast<uint32_t>(uint64_t{count} * sizeof(KernelFilterInfo));
  request.arrayAddress = reinterpret_cast<uintptr_t>(list.get());
  arg = ArgumentOf(kFilterListCmd, request);
  if (uint64_t{count} * sizeof(KernelFilterInfo) > UINT32_MAX || kernelCall_(kFilterListCmd, &arg) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to read %1 kernel filters: %2", count, std::strerror(errno))
        .tag("errorCode:LCP01130");
    return false;
  }
  // The module never writes more than it was given room for; a count above
  // it is not believed.
  const uint32_t read = request.count < count ? request.count : count;
  DFW_LOG(LEVEL_DEBUG, "dfw: Read %1 kernel filters", read);
  if (read == 0) {
    ClearHeld();
    return true;
  }
  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> lock(_filterLock);
    DFW_LOG(LEVEL_TRACE, "dfw: updateFilterMap %1", kDfwAgentName);
    updateFilterMap(kDfwAgentName, list.get(), read, _dfwFilters, newDfw, changed);
    if (!newDfw.empty()) {
      DFW_LOG(LEVEL_INFO, "dfw: Added %1 new %2 filters, FilterRepo has %3 %4 filters", newDfw.size(), "dfw",
              _dfwFilters.size(), "dfw");
    }
  }
  {
    std::unique_lock<std::shared_mutex> lock(_filterLock);
    DFW_LOG(LEVEL_TRACE, "dfw: updateFilterMap %1", kSiAgentName);
    updateFilterMap(kSiAgentName, list.get(), read, _siFilters, newSi, changed);
    if (!newSi.empty()) {
      DFW_LOG(LEVEL_INFO, "dfw: Added %1 new %2 filters, FilterRepo has %3 %4 filters", newSi.size(), "si",
              _siFilters.size(), "si");
    }
  }
  DFW_LOG(LEVEL_TRACE, "dfw: updateFilterMap default");
  if (changed && links_.requestRefresh) links_.requestRefresh();
  return true;
}

void DfwFilterRepo::ClearHeld() {
  bool held = false;
  {
    std::unique_lock<std::shared_mutex> lock(_filterLock);
    held = !_dfwFilters.empty() || !_siFilters.empty();
    _dfwFilters.clear();
    _siFilters.clear();
  }
  if (held && links_.requestRefresh) links_.requestRefresh();
}

void DfwFilterRepo::updateFilterMap(const char* agent, const KernelFilterInfo* list, uint32_t count,
                                    FilterMap& held, FilterMap& fresh, bool& changed) {
  const uint32_t kind = AgentNameToFilterType(agent);
  const bool known = kind < FILTER_TYPE_INVALID;
  for (auto& [vif, record] : held) {
    DFW_LOG(LEVEL_TRACE, "dfw: Marking %1 filter %2 to stale", agent, record.info.filterName);
    record.stale = true;
  }
  int nameChanges = 0;
  for (uint32_t i = 0; i < count; ++i) MergeListEntry(agent, known, list[i], held, fresh, nameChanges);
  if (nameChanges != 0) {
    DFW_LOG(LEVEL_INFO, "dfw: Total %1 %2 filters changed name", nameChanges, agent);
  }
  SweepHeld(kind, known, held, changed);
  if (known) ExcludeNew(kind, fresh);
  for (const auto& [vif, record] : fresh) {
    DFW_LOG(LEVEL_DEBUG, "dfw: Tracking %1 filter %2 of vif %3", agent, record.info.filterName, vif);
    FilterRecord& kept = held[vif];
    kept = record;
    kept.stale = false;
    kept.mac = {};
  }
}

void DfwFilterRepo::MergeListEntry(const char* agent, bool known, const KernelFilterInfo& entry, FilterMap& held,
                                   FilterMap& fresh, int& nameChanges) {
  const FilterEntry info = FilterEntryOf(entry);
  DFW_LOG(LEVEL_TRACE, "dfw: Processing kernel %1 filter %2 with vif %3", info.agentName, info.filterName,
          info.vifId);
  if (info.vifId.empty()) {
    const std::string lost = known ? FindVifOfFilter(info.filterName, held) : "";
    if (!lost.empty()) {
      DFW_LOG(LEVEL_INFO, "dfw: Kernel filter %1 has lost its vif id %2", info.filterName, lost);
      const std::string placeholder = kPlaceholderPrefix + std::to_string(fresh.size());
      DFW_LOG(LEVEL_DEBUG, "dfw: Added kernel filter %1 with fake vif %2", info.filterName, placeholder);
      fresh[placeholder] = RecordOf(entry);
    }
    DFW_LOG(LEVEL_TRACE, "dfw:   skip non ozn filter %1", info.filterName);
    return;
  }
  if (info.agentName.compare(0, kAgentCompare, agent) != 0) {
    DFW_LOG(LEVEL_TRACE, "dfw:   skip non %1 filter %2", agent, info.filterName);
    return;
  }
  auto it = held.find(info.vifId);
  if (it == held.end()) {
    DFW_LOG(LEVEL_DEBUG, "dfw:   found new filter %1 of vif %2 - %3:%4, (agentName %5)", info.filterName,
            info.vifId, info.vmUuid, info.vnicIndex, info.agentName);
    fresh[info.vifId] = RecordOf(entry);
    return;
  }
  FilterRecord& kept = it->second;
  DFW_LOG(LEVEL_TRACE, "dfw:   found known vif %1 with %2 filter %3 - %4:%5", info.vifId, kept.info.agentName,
          kept.info.filterName, kept.info.vmUuid, kept.info.vnicIndex);
  if (kept.info.filterName == info.filterName) {
    kept.stale = false;
    return;
  }
  DFW_LOG(LEVEL_INFO, "dfw: Vif %1 changed filter name from %2 to %3", info.vifId, kept.info.filterName,
          info.filterName);
  fresh[info.vifId] = RecordOf(entry);
  ++nameChanges;
}

void DfwFilterRepo::SweepHeld(uint32_t kind, bool known, FilterMap& held, bool& changed) {
  for (auto it = held.begin(); it != held.end();) {
    if (it->second.stale) {
      changed = true;
      DFW_LOG(LEVEL_DEBUG, "dfw:   erase stale filter %1 of vif %2", it->second.info.filterName, it->first);
      it = held.erase(it);
    } else if (known && links_.isFilterExcluded && links_.isFilterExcluded(it->first, kind)) {
      DFW_LOG(LEVEL_DEBUG, "dfw:   erase excluded filter %1 of vif %2", it->second.info.filterName, it->first);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
}

void DfwFilterRepo::ExcludeNew(uint32_t kind, FilterMap& fresh) {
  FilterMap excluded;
  for (auto it = fresh.begin(); it != fresh.end();) {
    if (IsVifExcluded(it->first, kind)) {
      DFW_LOG(LEVEL_DEBUG, "dfw: Filter of vif %1 is to be excluded", it->first);
      excluded.insert(*it);
      it = fresh.erase(it);
    } else {
      ++it;
    }
  }
  if (excluded.empty()) return;
  DFW_LOG(LEVEL_DEBUG, "dfw: Excluding %1 vifs from kernel", excluded.size());
  if (links_.excludeFilters) links_.excludeFilters(excluded, kind);
}

bool DfwFilterRepo::refreshKernelFilters() {
  FilterListRequest request{};
  FilterIoctlArg arg = ArgumentOf(kFilterRefreshCmd, request);
  if (kernelCall_(kFilterRefreshCmd, &arg) != 0) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to update filter config: %1", std::strerror(errno))
        .tag("errorCode:DFWERR_FILTER_UPDATE_CONFIG");
    return false;
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: Updated config of %1 filters", request.count);
  return true;
}

}  // namespace CfgAgent
