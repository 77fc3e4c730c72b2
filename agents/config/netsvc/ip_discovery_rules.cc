// The rules by which one VIF's list is rebuilt: what the state cache holds
// of the VIF and its port, and the local DA_VIF cache.
#include <ctime>

#include "agents/config/netsvc/ip_discovery.h"
#include "agents/config/netsvc/vif_binding.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

namespace {

// The clock has whole-second resolution: 5 seconds become 5000, and two calls within one second
// give the same stamp. The cast comes before the multiplication so that the product is computed in
// 64 bits.
uint64_t NowMs() { return static_cast<uint64_t>(std::time(nullptr)) * 1000u; }

// Local to this file, with a twin in ip_discovery.cc. Both must build the same row, so change them
// together.
VelkDBUpdateMsg BindingRow(const v::VifStateMsg& state) {
  return VelkDBUpdateMsg(VIF_STATE, state.id(), OPERATION_UPDATE, VIF_IP_DISCOVEREDBINDING, state.SerializeAsString());
}

}  // namespace

// Only the outcome of the query counts; the value it fills in is dropped.
bool IpDiscovery::VifExistsInRuntimeCache(const std::string& vifId) const {
  std::string value;
  return configTable_->QueryRuntimeProperty(vifId, INVALID_PROPERTY, value);
}

bool IpDiscovery::CheckTolmaProfile(const std::string& vifId) const {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: CheckTolmaProfile called for Vif : %1", vifId);
  return CheckTolma(vifId, false);
}

bool IpDiscovery::CheckTolmaV6Profile(const std::string& vifId) const {
  CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: CheckTolmaV6Profile called for Vif : %1", vifId);
  return CheckTolma(vifId, true);
}

// Follows the chain from the VIF to its port and on to the port's discovery profile. A missing
// link gives false, just like a profile that is switched off, so callers cannot tell the two apart
// and must not take false as a reason to strip bindings. Unlike the port row path, this does not
// ask for both flags to be present.
bool IpDiscovery::CheckTolma(const std::string& vifId, bool v6) const {
  if (!VifExistsInRuntimeCache(vifId)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Vif : %1 doesn't exist in state cache yet", vifId);
    return false;
  }
  UuidMsg port;
  if (!configTable_->GetLogicalPortAttachment(vifId, port)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Port UUID Msg not found for Vif %1", vifId);
    return false;
  }
  std::string value;
  if (!configTable_->QueryDesiredProperty(port, LSP_IP_DISCOVERY, value)) {
    CFGAGENT_LOG(LEVEL_DEBUG,
                 "IpDiscovery: LSP_IP_DISCOVERY property doesn't exist in remote cache table for Vif : %1", vifId);
    return false;
  }
  if (value.empty()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: LSP_IP_DISCOVERY property value str empty for Vif : %1", vifId);
    return false;
  }
  v::LogSwitchPortConfigMsg msg;
  msg.ParsePartialFromString(value);
  if (!msg.has_ip_discovery()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: Vif : %1 doesn't have Ip Discovery configured", vifId);
    return false;
  }
  const bool on = v6 ? msg.ip_discovery().tolma_v6_enabled() : msg.ip_discovery().tolma_enabled();
  if (on) {
    CFGAGENT_LOG(LEVEL_DEBUG,
                 v6 ? "IpDiscovery: Tolma v6 enabled for Vif : %1" : "IpDiscovery: Tolma v4 enabled for Vif : %1",
                 vifId);
  }
  return on;
}

// Gives an empty message, without an id, when nothing is stored. Callers can loop over it
// unchecked, but have to set the id on the list they build themselves.
v::VifStateMsg IpDiscovery::CurrentList(const std::string& vifId) const {
  v::VifStateMsg state;
  std::string value;
  if (configTable_->QueryRuntimeProperty(vifId, VIF_IP_DISCOVEREDBINDING, value)) state.ParsePartialFromString(value);
  return state;
}

// Builds the list anew: an update takes tolma bindings from the given object, any other operation
// takes none, and the stored snooped bindings are added in both cases. A stored list of 1 snooped
// and 2 tolma bindings thus shrinks to 1 on a delete. The row is added even if the list comes out
// unchanged.
void IpDiscovery::GenerateVifBindingUpdate(const v::DaVifMsg& daVif, UpdateList& rows, std::set<std::string>* updated,
                                           uint32_t operation, bool v4, bool v6) const {
  v::VifStateMsg next;
  next.set_id(daVif.vif_id());
  if (operation == OPERATION_UPDATE) {
    CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: GenerateVifBindingUpdate : Update op, adding tolma bindings for VIF : %1",
                 daVif.vif_id());
    AddTolmaBindings(daVif, v4, v6, NowMs(), next);
  } else {
    CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: GenerateVifBindingUpdate : Delete op, skipping tolma bindings for VIF : %1",
                 daVif.vif_id());
  }
  const v::VifStateMsg current = CurrentList(daVif.vif_id());
  if (current.discovered_binding_size() > 0) {
    CFGAGENT_LOG(LEVEL_INFO, "IpDiscovery: Previously reported Vif Discovered Bindings : %1 exists",
                 current.discovered_binding_size());
  }
  AddSnoopedBindings(current, next);
  rows.push_back(BindingRow(next));
  // Only updates count as reported, so that a full sync still sees a deleted VIF as stale.
  if (operation == OPERATION_UPDATE && updated != nullptr) {
    CFGAGENT_LOG(LEVEL_DEBUG, "IpDiscovery: GenerateVifBindingUpdate : Adding a new VIF to vifIDset : %1",
                 daVif.vif_id());
    updated->insert(daVif.vif_id());
  }
}

// Compares which kinds of tolma binding are present, not their addresses. If the list holds v4
// only and the profile wants v4 and v6, the second pair differs and the list is rebuilt; if the
// profile wants v4 only, both pairs match and nothing happens. New addresses of a kind already
// present come in through UpdateDesiredState.
bool IpDiscovery::TolmaRefresh(const std::string& vifId, bool v4, bool v6, const v::VifStateMsg& current,
                               UpdateList& rows) const {
  bool t4 = false, t6 = false;
  for (const auto& b : current.discovered_binding()) {
    // The presence test is needed because an unset enum field reads as its default value, which
    // must not be taken for a source.
    t4 = t4 || (b.has_address_binding_type() && b.address_binding_type() == v::SOURCE_TOLMA);
    t6 = t6 || (b.has_address_binding_type() && b.address_binding_type() == v::SOURCE_TOLMA_V6);
  }
  if (t4 == v4 && t6 == v6) return false;
  // Without a cached object the stored list stays whole, even if the profile has just turned one
  // kind off.
  auto cached = _localVelkdbUpdatesOznDa.find(vifId);
  if (cached == _localVelkdbUpdatesOznDa.end()) return false;
  v::VifStateMsg next;
  next.set_id(vifId);
  AddTolmaBindings(cached->second, v4, v6, NowMs(), next);
  AddSnoopedBindings(current, next);
  rows.push_back(BindingRow(next));
  return true;
}

// The table first fills the list with its VIF ids, then those seen in this batch are removed in
// place.
void IpDiscovery::GetStaleTolmaVifs(const std::set<std::string>& updated, std::list<std::string>& out) const {
  configTable_->GetVifDiscoveredBindings(out);
  out.remove_if([&](const std::string& id) { return updated.count(id) != 0; });
}

void IpDiscovery::DumpLocalDaVifCache() const {
  CFGAGENT_LOG(LEVEL_DEBUG, "Dumping local Velkdb updates related to OznDa");
  for (const auto& [vifId, daVif] : _localVelkdbUpdatesOznDa) {
    CFGAGENT_LOG(LEVEL_DEBUG, "VIF ID : %1, Number of bindings in DaVifMsg : %2", vifId, daVif.vif_binding_size());
  }
}

}  // namespace CfgAgent
