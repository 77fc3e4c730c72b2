// What reaches the repository from outside its query pass: the module's
// filter notices on the link, and the state cache's runtime VIF rows.
#include <cstring>

#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_filter_wire.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/runtime/dataplane_hxklink.h"

namespace CfgAgent {

namespace {

constexpr uint32_t kObjectRow = 0;
constexpr uint32_t kOperationAdd = 1;

}  // namespace

void DfwFilterRepo::DataplanePktHandler(const unsigned char* message, int length) {
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  const FilterNotice notice = ParseFilterNotice(message, size);
  DFW_LOG(LEVEL_TRACE, "dfw: %1: received a message from kernel type %2, len %3", "DataplanePktHandler",
          notice.type, length);
  if (notice.kind == FilterNotice::Kind::kUnknownType) {
    DFW_LOG(LEVEL_ERROR, "dfw: %1: unknown lumo msg %2", "DataplanePktHandler", notice.type)
        .tag("errorCode:LCP00901");
    return;
  }
  if (notice.kind == FilterNotice::Kind::kShort) {
    DFW_LOG(LEVEL_ERROR, "dfw: %1: dropped a filter notice of %2 bytes, expected %3", "DataplanePktHandler", length,
            sizeof(FilterNotification))
        .tag("errorCode:LCP00901");
    return;
  }
  DFW_LOG(LEVEL_INFO, "dfw: %1: received notification for filter %2", "DataplanePktHandler", notice.vifId);
  if (!notice.vifId.empty()) {
    // The next pass finds the filter again as a new one and configures it.
    std::unique_lock<std::shared_mutex> lock(_filterLock);
    auto it = _dfwFilters.find(notice.vifId);
    if (it != _dfwFilters.end()) {
      DFW_LOG(LEVEL_TRACE, "dfw: Removing dfw filter %1\n", it->second.info.filterName);
      _dfwFilters.erase(it);
    }
  } else if (links_.cleanupFilter) {
    FilterRecord record;
    record.info.filterName = notice.filterName;
    record.info.agentName = notice.agentName;
    links_.cleanupFilter(record);
  }
  Wake();
}

void DfwFilterRepo::OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status) {
  if (link != _kernelLink.get()) return;
  if (status == DataplaneLink::LINK_UP) {
    DFW_LOG(LEVEL_INFO, "dfw: %1: Received %2 up notification", "OnLinkStatusChange", kLinkName);
  } else if (status == DataplaneLink::LINK_DOWN) {
    DFW_LOG(LEVEL_INFO, "dfw: %1: Received %2 down notification", "OnLinkStatusChange", kLinkName);
  }
}

void DfwFilterRepo::ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) {
  DFW_LOG(LEVEL_DEBUG, "dfw: get desired state update: %1, %2", rows.size(), fullSync);
}

bool DfwFilterRepo::updateVifTable(const UpdateList& rows, bool fullSync) {
  DFW_LOG(LEVEL_DEBUG, "dfw: Received %1 vif updates, isFullSync: %2", rows.size(), fullSync);
  bool changed = false;
  if (fullSync) {
    DFW_LOG(LEVEL_DEBUG, "dfw: Full sync case, remove %1 vifs from from _vifTable", _vifTable.size());
    _vifTable.clear();
    changed = true;
  }
  size_t counted = 0;
  for (const VelkDBUpdateMsg& row : rows) {
    if (row.propertyType != kObjectRow) {
      DFW_LOG(LEVEL_DEBUG, "dfw: Received property update, property type: %1", row.propertyType);
      continue;
    }
    if (row.operation == kOperationAdd) {
      DFW_LOG(LEVEL_DEBUG, "dfw: Add a new vif, %1", row.objectId);
      _vifTable.insert(row.objectId);
    } else {
      DFW_LOG(LEVEL_DEBUG, "dfw: Delete vif, %1", row.objectId);
      _vifTable.erase(row.objectId);
    }
    ++counted;
    changed = true;
  }
  if (counted != 0) {
    DFW_LOG(LEVEL_INFO, "dfw: Updated %1 vif messages", counted);
  }
  return changed;
}

void DfwFilterRepo::ProcessConfigRuntimeStateUpdate(const UpdateList& rows, bool fullSync) {
  if (!updateVifTable(rows, fullSync)) {
    DFW_LOG(LEVEL_DEBUG, "dfw: No vif update");
    return;
  }
  std::set<std::string> filtered;
  {
    std::shared_lock<std::shared_mutex> lock(_filterLock);
    for (const FilterMap* map : {&_dfwFilters, &_siFilters}) {
      for (const auto& [vif, record] : *map) filtered.insert(vif);
    }
  }
  size_t orphaned = 0, unfiltered = 0;
  for (const std::string& vif : filtered) {
    if (_vifTable.count(vif) != 0) continue;
    DFW_LOG(LEVEL_DEBUG, "dfw: Vif %1 is still associated to a filter", vif);
    ++orphaned;
  }
  for (const std::string& vif : _vifTable) {
    if (filtered.count(vif) != 0) continue;
    if (IsVifExcluded(vif, FILTER_TYPE_DFW) && IsVifExcluded(vif, FILTER_TYPE_SI)) continue;
    DFW_LOG(LEVEL_DEBUG, "dfw: Vif %1 is not associated to any filter", vif);
    ++unfiltered;
  }
  if (orphaned == 0 && unfiltered == 0) return;
  DFW_LOG(LEVEL_INFO, "dfw: Filter config out of sync (%1/%2). Refresh kernel filters", orphaned, unfiltered);
  refreshKernelFilters();
}

}  // namespace CfgAgent
