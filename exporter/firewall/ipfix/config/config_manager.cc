#include "ipfix_config/config_manager.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "lumofw/exceptions.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace ozn::exporter::fw {

namespace v = talvor::ozn::velkdb;

namespace {

Locks::Mutex managerInstanceLock;
CLumoIpfixConfigManager* managerInstance = nullptr;
Locks::Mutex controllerInstanceLock;
CLumoIpfixController* controllerInstance = nullptr;

// The object types the manager follows, in the order it asks for them.
constexpr v::ObjectType kMonitoredTypes[] = {v::CONTAINER,           v::IPFIX_COLLECTOR_CONFIG, v::IPFIX_DFW_CONFIG,
                                             v::ENTITY_GROUP_RELATION, v::LOG_SWITCH_PORT_CONFIG, v::LOG_SWITCH_CONFIG};

}  // namespace

CLumoIpfixConfigManager& CLumoIpfixConfigManager::GetInstance() {
  Locks::ScopedLock hold(managerInstanceLock);
  if (managerInstance == nullptr) managerInstance = new CLumoIpfixConfigManager();
  return *managerInstance;
}

CLumoIpfixConfigManager::CLumoIpfixConfigManager(IpfixParts parts)
    : parts_(std::move(parts)),
      containerTable_(containerCount_, MemberTables{logicalSwitchTable_, logicalSwitchPortTable_,
                                                    entityGroupRelationTable_}) {
  AGG_LOG(OZN_DEBUG).put("ipfix:>>> %s ctor", "CLumoIpfixConfigManager");
}

CLumoIpfixConfigManager::~CLumoIpfixConfigManager() = default;

void CLumoIpfixConfigManager::SetIpfixParts(IpfixParts parts) { parts_ = std::move(parts); }

void CLumoIpfixConfigManager::SetVelkdbClient(std::shared_ptr<velkdb::VelkDbClientInterface> client) {
  storeClient_ = std::move(client);
  if (!storeClient_) {
    AGG_LOG(OZN_WARNING).put("ipfix:%s invalid velkdb client.", "SetVelkdbClient");
    return;
  }
  if (!storeClient_->RegisterMonitorCallback(
          kMonitorModule, [this](const v::MonitorUpdateMsg& update) { monitorCallback(update); },
          [this] { monitorBarrierCallback(); }, kStoreDb)) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11006").put("Unable to register Velk client callback");
  }
  std::vector<v::MonitorStatementMsg> statements;
  for (v::ObjectType type : kMonitoredTypes) {
    v::MonitorStatementMsg& statement = statements.emplace_back();
    statement.mutable_object()->set_object_type(type);
    statement.set_include_old_values(true);
  }
  if (!storeClient_->ConfigureMonitor(statements, {}, kMonitorModule, kStoreDb)) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11006").put("Unable to configure Velk client monitor");
  }
}

CLumoIpfixConfigManager::CollectorPtr CLumoIpfixConfigManager::GetCollectorConfig(const UuidKey& id) {
  Locks::ScopedLock hold(collectorConfigTable_.mutex);
  auto found = collectorConfigTable_.map.find(id);
  return found == collectorConfigTable_.map.end() ? nullptr : found->second;
}

void CLumoIpfixConfigManager::SetPollInterval(uint32_t seconds) {
  Locks::ScopedLock hold(collectorConfigTable_.mutex);
  pollInterval_ = seconds;
  for (const auto& entry : collectorConfigTable_.map) entry.second->SetPollInterval(seconds);
}

CLumoIpfixConfigManager::CollectorMap CLumoIpfixConfigManager::GetCollectorConfigs() {
  Locks::ScopedLock hold(collectorConfigTable_.mutex);
  return collectorConfigTable_.map;
}

void CLumoIpfixConfigManager::DumpProfiles() {
  Locks::ScopedLock hold(mutex_);
  for (const auto& entry : cfgProfiles_) entry.second->Dump();
}

CLumoIpfixConfigManager::ProfilePtr CLumoIpfixConfigManager::GetCfgProfile(const UuidKey& id) {
  Locks::ScopedLock hold(mutex_);
  auto found = cfgProfiles_.find(id);
  return found == cfgProfiles_.end() ? nullptr : found->second;
}

std::optional<ProfileFields> CLumoIpfixConfigManager::GetCfgProfileFields(const UuidKey& id) {
  Locks::ScopedLock hold(mutex_);
  auto found = cfgProfiles_.find(id);
  if (found == cfgProfiles_.end()) return std::nullopt;
  ProfileFields fields = found->second->Fields();
  fields.useCount = found->second.use_count();
  return fields;
}

std::vector<UuidKey> CLumoIpfixConfigManager::GetCfgProfileIds() {
  Locks::ScopedLock hold(mutex_);
  std::vector<UuidKey> ids;
  ids.reserve(cfgProfiles_.size());
  for (const auto& entry : cfgProfiles_) ids.push_back(entry.first);
  return ids;
}

CLumoIpfixConfigManager::VifProfileMap CLumoIpfixConfigManager::GetVifProfileMap() {
  Locks::ScopedLock hold(mutex_);
  return vifProfiles_;
}

std::vector<std::string> CLumoIpfixConfigManager::GetKnownVifs() {
  Locks::ScopedLock hold(mutex_);
  return knownVifs_;
}

CLumoIpfixController& CLumoIpfixController::GetInstance() {
  Locks::ScopedLock hold(controllerInstanceLock);
  if (controllerInstance == nullptr) {
    controllerInstance = new CLumoIpfixController(CLumoIpfixConfigManager::GetInstance());
  }
  return *controllerInstance;
}

namespace {

template <typename Call>
void Guarded(Call&& call) {
  try {
    call();
  } catch (const LumoFirewall::CLumoFWException& e) {
    AGG_LOG(OZN_WARNING).put("ipfix:LUMO error %d: %s", int(e.retcode()), e.what());
  } catch (const std::exception& e) {
    AGG_LOG(OZN_WARNING).put("ipfix:caught std exception %s", e.what());
  } catch (...) {
    AGG_LOG(OZN_WARNING).put("ipfix:Caught unknown exception");
  }
}

}  // namespace

void CLumoIpfixController::UpdateFilters(const std::vector<std::string>& vifs) {
  Guarded([&] { manager_.UpdateFilters(vifs); });
}

void CLumoIpfixController::AddVifRecords(const uint8_t* records, uint32_t count, const std::string& vif) {
  Guarded([&] { manager_.AddVifRecords(records, count, vif); });
}

void CLumoIpfixController::ExportAll() {
  Guarded([&] { manager_.ExportAll(); });
}

}  // namespace ozn::exporter::fw
