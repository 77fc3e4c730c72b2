#include "agents/config/dfw/dfw_filter_ops.h"

#include <cstring>
#include <memory>
#include <new>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/command.h"
#include "lumofw/config_api.h"

namespace CfgAgent {

namespace {

using LumoFirewall::CLumoFWCmdList;

// A filter the kernel no longer knows has nothing left to configure.
bool Succeeded(FWStatus_t status) { return status == FW_STATUS_OK || status == FW_STATUS_PORT_NOT_FOUND; }

void SharedPort(marrow_port_& port) {
  std::memset(&port, 0, sizeof port);
  std::strncpy(port.identifier, kSharedAddrSetFilter, sizeof port.identifier - 1);
  std::strncpy(port.agent, kDfwAgentName, sizeof port.agent - 1);
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
}

}  // namespace

fwlibhandle_* DfwFilterOps::handle() const { return handle_ ? handle_ : DfwLib::getHandle(); }

void DfwFilterOps::reportStatus(FWStatus_t status) {
  if (status == FW_STATUS_NO_MEMORY) DfwOutOfMemory(owner_);
  const uint32_t error = status == FW_STATUS_KERNEL_NO_MEMORY ? kKernelOutOfMemoryError
                         : status == FW_STATUS_IOCTL        ? kIoctlFailureError
                                                            : kInternalError;
  owner_->updateRuntimeStatus(error, "", {});
}

bool DfwFilterOps::run(CLumoFWCmdList* list, marrow_port_& port, const FilterEntry& entry, const char* failed) {
  std::unique_ptr<CLumoFWCmdList> owned(list);
  const FWStatus_t status = FW_EvaluateConfigFile(handle(), owned.get(), &port, nullptr);
  FW_FreeConfigFile(owned.release());
  if (Succeeded(status)) return true;
  reportStatus(status);
  DFW_LOG(LEVEL_ERROR, failed, entry.filterName, entry.vifId, FW_StatusToString(status)).tag("errorCode:LCP01106");
  return false;
}

// The list's builder: an allocation failure ends the process, any other
// failure is the internal error.
#define DFW_BUILD_LIST(list, expression, failedLine, ...)                       \
  try {                                                                         \
    list = (expression);                                                        \
  } catch (const std::bad_alloc&) {                                             \
    DfwOutOfMemory(owner_);                                                     \
  } catch (...) {                                                               \
    owner_->updateRuntimeStatus(kInternalError, "", {});                        \
    DFW_LOG(LEVEL_ERROR, failedLine, ##__VA_ARGS__).tag("errorCode:LCP01101"); \
    return false;                                                               \
  }

bool DfwFilterOps::ApplyRuleConfig(const FilterRecord& filter, bool globalAddrMode) {
  if (!owner_) return true;
  const FilterEntry& info = filter.info;
  if (AgentNameToFilterType(info.agentName) > RULE_COMPONENT_ALL) {
    DFW_LOG(LEVEL_WARN, "dfw: Invalid RuleComponentType");
    return false;
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: Realizing rule config on filter %1 (agent %2) of vif %3, lsp %4", info.filterName,
          info.agentName, info.vifId, info.lspId);
  marrow_port_ port;
  MakeFilterPort(info, port);
  CLumoFWCmdList* list = nullptr;
  DFW_BUILD_LIST(list, owner_->GetCache()->getVifConfig(info.vifId, info, globalAddrMode, handle_),
                 "dfw: Failed to get config for filter %1 of vif %2", info.filterName, info.vifId);
  std::unique_ptr<CLumoFWCmdList> owned(list);
  if (!owned) return false;
  const uint64_t mac = findFilterMacAddr(info.vifId);
  if (mac != 0 && mac != MacWord(filter.mac)) {
    FilterRecord withMac = filter;
    withMac.mac = MacOctets(mac);
    setVifMacAddress(info.vifId, withMac);
  }
  const FWStatus_t shared = FW_ConfigSharedAddrSet(handle(), &port, nullptr, globalAddrMode ? 1 : 0);
  if (!Succeeded(shared)) {
    owner_->updateRuntimeStatus(kInternalError, "", {});
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to enable global address set for filter %1 of vif %2: %3", info.filterName,
            info.vifId, FW_StatusToString(shared))
        .tag("errorCode:LCP01106");
    return false;
  }
  if (!run(owned.release(), port, info, "dfw: Failed to apply rule config to filter %1 of vif %2: %3")) return false;
  DFW_LOG(LEVEL_INFO, "dfw: Applied rule config to filter %1 of vif %2", info.filterName, info.vifId);
  return true;
}

bool DfwFilterOps::UpdateAddrSets(const FilterRecord& filter, const std::set<std::string>& changed) {
  if (!owner_) return true;
  const FilterEntry& info = filter.info;
  DFW_LOG(LEVEL_DEBUG, "dfw: Update kernel addrset on filter %1 of vif %2", info.filterName, info.vifId);
  marrow_port_ port;
  MakeFilterPort(info, port);
  CLumoFWCmdList* list = nullptr;
  DFW_BUILD_LIST(list, owner_->GetCache()->getVifAddrSetConfig(info.vifId, info, changed, handle_),
                 "dfw: Failed to get addreset config for filter %1 of vif %2", info.filterName, info.vifId);
  if (!list) {
    DFW_LOG(LEVEL_TRACE, "dfw: No addrset config for filter %1 of vif %2", info.filterName, info.vifId);
    return true;
  }
  if (!run(list, port, info, "dfw: Failed to update kernel addrset config of filter %1 of vif %2: %3")) return false;
  DFW_LOG(LEVEL_INFO, "dfw: Updated kernel addrset config to filter %1 of vif %2", info.filterName, info.vifId);
  return true;
}

bool DfwFilterOps::CleanupFilter(const FilterRecord& filter) {
  if (!owner_) return true;
  const FilterEntry& info = filter.info;
  DFW_LOG(LEVEL_DEBUG, "dfw: Cleanup dfw on filter %1", info.filterName);
  marrow_port_ port;
  MakeFilterPort(info, port);
  CLumoFWCmdList* list = nullptr;
  DFW_BUILD_LIST(list, owner_->GetCache()->getFilterCleanupConfig(info, handle_),
                 "dfw: internal error - failed to get dfw cleanup config");
  if (!run(list, port, info, "dfw: Failed to cleanup DFW config to filter %1")) return false;
  DFW_LOG(LEVEL_INFO, "dfw: Cleanup DFW config to filter %1", info.filterName);
  return true;
}

bool DfwFilterOps::ApplyGlobalAddrSetConfig() {
  if (!owner_) return true;
  DFW_LOG(LEVEL_INFO, "dfw: %1 global address set config (checkRef: %2)", "Apply", false);
  marrow_port_ port;
  SharedPort(port);
  CLumoFWCmdList* list = nullptr;
  DFW_BUILD_LIST(list, owner_->GetCache()->getGlobalContainerConfig(handle_),
                 "dfw: Failed to get global address config");
  FilterEntry shared;
  shared.filterName = kSharedAddrSetFilter;
  if (!run(list, port, shared, "dfw: Failed to apply global address config %3")) return false;
  DFW_LOG(LEVEL_DEBUG, "dfw: Applied global address config");
  return true;
}

bool DfwFilterOps::CleanGlobalAddrSets(bool referenceCheck) {
  if (!owner_) return true;
  DFW_LOG(LEVEL_INFO, "dfw: %1 global address set config (checkRef: %2)", "Clean", referenceCheck);
  marrow_port_ port;
  SharedPort(port);
  CLumoFWCmdList* list = nullptr;
  DFW_BUILD_LIST(list, owner_->GetCache()->getGlobalContainerCleanupConfig(referenceCheck, handle_),
                 "dfw: Failed to get global address config");
  FilterEntry shared;
  shared.filterName = kSharedAddrSetFilter;
  if (!run(list, port, shared, "dfw: Failed to apply global address config %3")) return false;
  DFW_LOG(LEVEL_DEBUG, "dfw: Applied global address config");
  return true;
}

#undef DFW_BUILD_LIST

bool DfwFilterOps::SetExportVersion(const FilterRecord& filter, uint32_t version) {
  if (!SetFilterExportVersion(filter.info, version, handle_)) {
    DFW_LOG(LEVEL_WARN, "dfw: failed to update export version for kif %1 to %2", filter.info.filterName, version);
    return false;
  }
  DFW_LOG(LEVEL_TRACE, "dfw: successfully updated export version for kif %1 to %2", filter.info.filterName, version);
  return true;
}

bool DfwFilterOps::SetFastpathFlag(const FilterRecord& filter, bool flag) {
  if (!SetFilterFastpathFlag(filter.info, flag, handle_)) {
    DFW_LOG(LEVEL_WARN, "dfw: failed to update fastpath mode for kif %1 to %2", filter.info.filterName, flag);
    return false;
  }
  DFW_LOG(LEVEL_TRACE, "dfw: successfully updated fastpath mode for kif %1 to %2", filter.info.filterName, flag);
  return true;
}

}  // namespace CfgAgent
