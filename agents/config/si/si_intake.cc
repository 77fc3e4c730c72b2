// The store intake: rows of policies, chains and paths into the store maps
// and the caches, then one wake-up of the loop per batch.
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/si/si_main.h"
#include "agents/config/si/si_log.h"
#include "agents/config/statecache/config_table.h"

namespace CfgAgent {

namespace {

const char* OperationName(uint32_t op) { return op == OPERATION_UPDATE ? "OPERATION_UPDATE" : "OPERATION_DELETE"; }

// The dumps walk every map after every row: only when their lines are kept.
bool DebugLogging() { return cfgAgentLogLevel >= LEVEL_DEBUG; }

}  // namespace

void SIMain::UpdateDesiredState(const UpdateList& rows, bool) {
  {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    for (const VelkDBUpdateMsg& row : rows) {
      SI_LOG(LEVEL_INFO, "SIApp: UpdateDesiredState called, msgs size = %1", static_cast<unsigned long>(rows.size()));
      if (row.operation != OPERATION_UPDATE && row.operation != OPERATION_DELETE) {
        SI_LOG(LEVEL_ERROR, "SIApp: SiRedirectionPolicyMsg invalid op %1", row.operation).tag("errorCode:LCP00001");
        continue;
      }
      bool valid = true;
      switch (row.objectType) {
        case SI_REDIRECTION_POLICY:
          valid = HandlePolicyRow(row);
          break;
        case SI_SERVICE_CHAIN:
          valid = HandleChainRow(row);
          break;
        case SI_SERVICE_PATH:
          valid = HandlePathRow(row);
          break;
        default:
          break;
      }
      // The rest of the batch waits; the rows before are programmed by the
      // pass of the next batch.
      if (!valid) return;
    }
  }
  notifyProcessLoop();
}

bool SIMain::HandlePolicyRow(const VelkDBUpdateMsg& row) {
  const std::string id = SerializedUuidToString(row.objectId);
  const char* op = OperationName(row.operation);
  if (row.propertyValue.empty()) {
    SI_LOG(LEVEL_INFO, "SIApp: received SiRedirectionPolicyMsg with empty propertyValue object %1, op %2, continuing",
           id, op);
    return true;
  }
  siv::SiRedirectionPolicyMsg msg;
  (void)msg.ParseFromString(row.propertyValue);
  SI_LOG(LEVEL_INFO, "SIApp: received SiRedirectionPolicyMsg with UUID: %1 and op %2", id, op);
  if (row.operation == OPERATION_UPDATE && !validateSiRedirectionPolicy(msg)) {
    SI_LOG(LEVEL_INFO, "SIApp: Invalid SiRedirectionPolicyMsg");
    return false;
  }
  const bool present = SiRedirectionPolicyMap.count(id) != 0;
  if (present && row.operation == OPERATION_UPDATE) {
    SI_LOG(LEVEL_INFO, "SIApp: SiRedirectionPolicyMsg with uuid %1 already found, updates not allowed", id);
  } else if (present) {
    setSiPolicyDelFlag(id);
    SiRedirectionPolicyMap.erase(id);
    SI_LOG(LEVEL_INFO, "SIApp: UpdateDesiredState deleted entry in SiRedirectionPolicyMap with UUID : %1", id);
  } else if (row.operation == OPERATION_UPDATE) {
    SiRedirectionPolicyMap.emplace(id, msg);
    setSiPolicyCache(id, msg);
  } else {
    SI_LOG(LEVEL_INFO, "SIApp: SiRedirectionPolicyMsg with uuid %1 not found, cannot delete", id);
  }
  dumpPolicies();
  return true;
}

bool SIMain::HandleChainRow(const VelkDBUpdateMsg& row) {
  const std::string id = SerializedUuidToString(row.objectId);
  const char* op = OperationName(row.operation);
  if (row.propertyValue.empty()) {
    SI_LOG(LEVEL_INFO, "SIApp: received SiServiceChainMsg with empty propertyValue object %1, op %2, continuing", id,
           op);
    return true;
  }
  siv::SiServiceChainMsg msg;
  (void)msg.ParseFromString(row.propertyValue);
  SI_LOG(LEVEL_INFO, "SIApp: received SiServiceChainMsg with UUID %1 and op %2", id, op);
  if (row.operation == OPERATION_UPDATE && !validateSiServiceChain(msg)) {
    SI_LOG(LEVEL_INFO, "SIApp: Invalid SiServiceChainMsg");
    return false;
  }
  const bool present = SiServiceChainMap.count(id) != 0;
  if (present && row.operation == OPERATION_UPDATE) {
    SI_LOG(LEVEL_INFO, "SIApp: SiServiceChainMsg with uuid %1 already found, updates not allowed", id);
  } else if (present) {
    setSiChainDelFlag(id);
    SiServiceChainMap.erase(id);
    SI_LOG(LEVEL_INFO, "SIApp: UpdateDesiredState deleted entry in SiServiceChainMap with UUID : %1", id);
  } else if (row.operation == OPERATION_UPDATE) {
    SiServiceChainMap.emplace(id, msg);
    setSiChainCache(id, msg);
  } else {
    SI_LOG(LEVEL_INFO, "SIApp: SiServiceChainMsg with uuid %1 not found, cannot delete", id);
  }
  dumpChains();
  return true;
}

// Paths are keyed by the message's own id, not by the row's key.
bool SIMain::HandlePathRow(const VelkDBUpdateMsg& row) {
  siv::SiServicePathMsg msg;
  (void)msg.ParseFromString(row.propertyValue);
  const std::string id = UuidMsgToString(msg.id());
  const char* op = OperationName(row.operation);
  if (row.propertyValue.empty()) {
    SI_LOG(LEVEL_INFO, "SIApp: Received SiServicePathMsg with empty propertyValue object %1, op %2, continuing", id,
           op);
    return true;
  }
  SI_LOG(LEVEL_INFO, "SIApp: Received SiServicePathMsg with UUID %1 and op %2", id, op);
  if (row.operation == OPERATION_UPDATE && !validateSiServicePath(msg)) {
    SI_LOG(LEVEL_INFO, "SIApp: Invalid SiServicePathMsg");
    return false;
  }
  auto it = SiServicePathMap.find(id);
  if (it != SiServicePathMap.end() && row.operation == OPERATION_DELETE) {
    setSiPathDelFlag(id);
    SiServicePathMap.erase(it);
    SI_LOG(LEVEL_INFO, "SIApp: UpdateDesiredState deleted entry in SiServicePathMap with UUID : %1", id);
  } else if (it != SiServicePathMap.end()) {
    SI_LOG(LEVEL_INFO, "SIApp: SiServicePathMsg with UUID %1 already found, will be updated", id);
    it->second = msg;
    setSiPathCache(id, msg);
  } else if (row.operation == OPERATION_UPDATE) {
    SiServicePathMap.emplace(id, msg);
    setSiPathCache(id, msg);
  } else {
    SI_LOG(LEVEL_INFO, "SIApp: SiServicePathMsg with UUID %1 not found, cannot delete", id);
  }
  dumpPaths();
  return true;
}

bool SIMain::setSiPolicyCache(const std::string& id, const siv::SiRedirectionPolicyMsg& msg) {
  SiPolicyCacheEntry entry;
  entry.policyId = id;
  entry.failurePolicy = static_cast<uint32_t>(msg.failure_policy());
  entry.serviceChainId = UuidMsgToString(msg.service_chain_uuid());
  SI_LOG(LEVEL_INFO, "SIApp: setSiPolicyCache inserting element with UUID %1", id);
  SiPolicyCache.emplace(id, std::move(entry));
  return true;
}

bool SIMain::setSiChainCache(const std::string& id, const siv::SiServiceChainMsg& msg) {
  SiChainCacheEntry entry;
  entry.chainId = id;
  entry.serviceChainIdText = std::to_string(msg.service_chain_id());
  entry.serviceChainNumber = msg.service_chain_id();
  entry.pathSelectionPolicy = static_cast<uint32_t>(msg.path_selection_policy());
  SI_LOG(LEVEL_INFO, "SIApp: setSiChainCache inserting element with UUID %1", id);
  SiChainCache.emplace(id, std::move(entry));
  return true;
}

bool SIMain::setSiPathCache(const std::string& id, const siv::SiServicePathMsg& msg) {
  auto it = SiPathCache.find(id);
  if (it == SiPathCache.end()) {
    SiServicePath path;
    path.ccpPathId = id;
    path.pathId = msg.service_path_id();
    path.chainId = msg.service_chain_id();
    fillServicePathDirections(msg, path);
    path.isUpdated = true;
    SI_LOG(LEVEL_INFO, "SIApp: setSiPathCache inserting element with UUID %1", id);
    SiPathCache.emplace(id, std::move(path));
    return true;
  }
  fillServicePathDirections(msg, it->second);
  it->second.isUpdated = true;
  return true;
}

void SIMain::setSiPolicyDelFlag(const std::string& id) {
  auto it = SiPolicyCache.find(id);
  if (it == SiPolicyCache.end()) return;
  it->second.delEntry = true;
  SI_LOG(LEVEL_INFO, "SIApp: setting delEntry flag to true for siPolicy with UUID: %1", id);
}

void SIMain::setSiChainDelFlag(const std::string& id) {
  auto it = SiChainCache.find(id);
  if (it == SiChainCache.end()) return;
  it->second.delEntry = true;
  SI_LOG(LEVEL_INFO, "SIApp: setting delEntry flag to true for siChain with UUID: %1", id);
}

// The delete is the later row: a path added (or changed) and deleted before
// a pass is withdrawn by it, not programmed.
void SIMain::setSiPathDelFlag(const std::string& id) {
  auto it = SiPathCache.find(id);
  if (it == SiPathCache.end()) return;
  it->second.deleteEntry = true;
  it->second.isUpdated = false;
  SI_LOG(LEVEL_INFO, "SIApp: setting delEntry flag to true for siPath with UUID: %1", id);
}

void SIMain::fillServicePathDirections(const siv::SiServicePathMsg& msg, SiServicePath& path) const {
  path.forwardHopCount = path.reverseHopCount = 0;
  FillDirection(msg.forward_path(), "Fwd", path.forwardHopCount, path.forward);
  FillDirection(msg.reverse_path(), "Rev", path.reverseHopCount, path.reverse);
}

// Validation bounds the hop count, so the hop array holds every hop.
void SIMain::FillDirection(const siv::SiUnidirectionalServicePathMsg& msg, const char* name, uint32_t& length,
                          SiServicePathDirection& direction) const {
  const int hops = std::min<int>(msg.hop_size(), static_cast<int>(kSiMaxHops));
  if (hops > 0) {
    direction.pathId = msg.unidir_service_path_id();
    direction.isActive = msg.is_active();
    direction.inMaintenanceMode = msg.in_maintenance_mode();
    direction.hostCrossCount = msg.host_cross_count();
    length = static_cast<uint32_t>(hops);
  }
  direction.hostLocalCount = 0;
  for (int i = 0; i < hops; ++i) {
    const siv::SiServicePathHopMsg& hop = msg.hop(i);
    SiServicePathHop& slot = direction.hops[static_cast<size_t>(i)];
    slot.vifId = hop.end_point().vif();
    slot.mac = hop.end_point().mac().mac();
    slot.activeFromMp = hop.is_active_from_mp();
    slot.inMaintenanceMode = hop.in_maintenance_mode();
    slot.activeFromDp = hop.is_active_from_dp();
    slot.activeFromCcp = hop.is_active_from_vur();
    slot.livenessSupport = hop.nsh_liveness_support();
    slot.canDecrementSi = hop.can_decrement_si();
    slot.svmAction = hop.action() == siv::COPY ? 0 : 1;
    slot.svmMode = 1;
    if (isLocalVif(slot.vifId)) ++direction.hostLocalCount;
    SI_LOG(LEVEL_INFO, "SIApp: setSiPathCache %1 path host_local_count: %2 host_cross_count: %3", name,
           direction.hostLocalCount, direction.hostCrossCount);
  }
}

bool SIMain::isLocalVif(const std::string& vif) const {
  if (!configTable) return false;
  std::string value;
  return configTable->QueryRuntimeProperty(vif, INVALID_PROPERTY, value);
}

void SIMain::dumpPolicies() const {
  if (!DebugLogging()) return;
  for (const auto& [id, msg] : SiRedirectionPolicyMap) SI_LOG(LEVEL_DEBUG, "SIApp: PolicyMap UUID : %1", id);
  for (const auto& [id, entry] : SiPolicyCache) SI_LOG(LEVEL_DEBUG, "SIApp: Policycache UUID : %1", id);
}

void SIMain::dumpChains() const {
  if (!DebugLogging()) return;
  for (const auto& [id, msg] : SiServiceChainMap) SI_LOG(LEVEL_DEBUG, "SIApp: ChainMap UUID : %1", id);
  for (const auto& [id, entry] : SiChainCache) SI_LOG(LEVEL_DEBUG, "SIApp: Chaincache UUID : %1", id);
}

void SIMain::dumpPaths() const {
  if (!DebugLogging()) return;
  for (const auto& [id, msg] : SiServicePathMap) SI_LOG(LEVEL_DEBUG, "SIApp: PathMap UUID : %1", id);
  for (const auto& [id, entry] : SiPathCache) SI_LOG(LEVEL_DEBUG, "SIApp: Pathcache UUID : %1", id);
}

}  // namespace CfgAgent
