// The filter's MAC: looked up in the state cache (the VIF's runtime MAC, or
// for a container VIF the bound MAC of its logical port) and handed to the
// kernel with the rule configuration.
#include <algorithm>
#include <mutex>

#include "agents/config/dfw/dfw_filter_ops.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/statecache/config_table.h"
#include "lumofw/spoofguard_api.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

namespace {

namespace v = talvor::ozn::velkdb;

// The runtime MAC of the VIF; false when the VIF has no runtime state.
bool RuntimeMac(const StateCacheConfigTable& table, const std::string& vifId, uint64_t& mac) {
  std::string value;
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    if (!table.QueryRuntimeProperty(vifId, VIF_MAC, value)) return false;
  }
  mac = 0;
  v::VifStateMsg state;
  if (!state.ParseFromString(value)) {
    DFW_LOG(LEVEL_INFO, "dfw: Could not parse mac for vif %1 in state cache", vifId);
  } else if (state.vif_mac_size() > 0 && state.vif_mac(0).has_mac()) {
    mac = state.vif_mac(0).mac();
  } else {
    DFW_LOG(LEVEL_INFO, "dfw: There is no mac for vif %1 in state cache", vifId);
  }
  return true;
}

// A container VIF's MAC: the first address binding of its logical port
// that names one.
uint64_t ContainerMac(const StateCacheConfigTable& table, const std::string& vifId) {
  UuidMsg port;
  std::string value;
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    if (!table.GetLogicalPortAttachment(vifId, port)) {
      DFW_LOG(LEVEL_INFO, "dfw: Could not find lsp for vif %1 in state cache (findFilterMacAddr)", vifId);
      return 0;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
    if (!table.QueryDesiredProperty(port, LSP_ADDRESS_BINDINGS, value)) {
      DFW_LOG(LEVEL_INFO, "dfw: Could not find container mac for vif %1 in state cache", vifId);
      return 0;
    }
  }
  v::LogSwitchPortConfigMsg config;
  if (!config.ParseFromString(value)) {
    DFW_LOG(LEVEL_INFO, "dfw: Could not parse mac for container vif %1 in state cache", vifId);
    return 0;
  }
  for (const auto& binding : config.address_binding()) {
    if (binding.has_mac_address()) return binding.mac_address().mac();
  }
  DFW_LOG(LEVEL_INFO, "dfw: There is no mac for container vif %1 in state cache", vifId);
  return 0;
}

}  // namespace

uint64_t DfwFilterOps::findFilterMacAddr(const std::string& vifId) const {
  const StateCacheConfigTable* table = owner_ ? owner_->GetStateCacheTable() : nullptr;
  if (!table) return 0;
  uint64_t mac = 0;
  if (RuntimeMac(*table, vifId, mac)) return mac;
  return ContainerMac(*table, vifId);
}

void DfwFilterOps::setVifMacAddress(const std::string& vifId, const FilterRecord& filter) {
  fw_ether_ ether{};
  std::copy(filter.mac.begin(), filter.mac.end(), ether.octet);
  marrow_port_ port;
  MakeFilterPort(filter.info, port);
  const FWStatus_t status = FW_DeleteSpoofGuard(handle(), &port, nullptr, ether);
  if (status != FW_STATUS_OK) {
    DFW_LOG(LEVEL_WARN, "dfw: Failed to set mac address of vif %1: %2", vifId, FW_StatusToString(status));
    return;
  }
  DFW_LOG(LEVEL_INFO, "dfw: Set vif %1 mac address to %2", vifId, MacToText(ether.octet));
}

}  // namespace CfgAgent
