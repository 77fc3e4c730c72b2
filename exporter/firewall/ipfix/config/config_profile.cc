/*
 * Holds the settings of one IPFIX profile and passes flow records and exports to its module along
 * with the settings they need. Update takes each configuration message: the fields are written
 * under the manager's lock, then the VIFs reached through the profile's ports and containers are
 * offered to the manager with that lock released. The manager calls back for coverage checks,
 * records and exports while holding the same lock, so the methods that read fields do not take it
 * themselves.
 */
#include "ipfix_config/config_profile.h"

#include <algorithm>

#include "exporter/aggsvc/base/agg_log.h"
#include "ipfix_config/config_manager.h"

namespace ozn::exporter::fw {

using talvor::ozn::firewall::LcpFirewallMsg;
using talvor::ozn::firewall::LcpIpfixDfwConfigMsg;

namespace {
constexpr uint32_t kSecondsPerMinute = 60;
}  // namespace

CLumoIpfixConfigProfile::CLumoIpfixConfigProfile(const UuidKey& uuid, CLumoIpfixConfigManager& manager,
                                                 const IpfixParts& parts)
    : manager_(manager), parts_(parts), uuid_(uuid), uuidText_(UuidKeyText(uuid)) {
  AGG_LOG(OZN_DEBUG).put("ipfix:>>> %s ctor: uuid %s", "CLumoIpfixConfigProfile", uuidText_.c_str());
  // The module receives a reference to this profile, so it is made in the body, once the
  // initializer list has set the members it could read through it.
  module_ = parts_.makeModule(*this);
}

CLumoIpfixConfigProfile::~CLumoIpfixConfigProfile() {
  AGG_LOG(OZN_DEBUG).put("ipfix:<<< %s dtor: uuid %s", "~CLumoIpfixConfigProfile", uuidText_.c_str());
  // The module goes first, while the templates and other members it can reach through the profile
  // still exist.
  module_.reset();
  templateV6_.reset();
  templateV4_.reset();
}

// The fields change under the manager's lock, so an export or a command
// reading them on another thread never sees half an update; the VIFs are
// offered after it is released, as the VIF map takes that lock itself.
int CLumoIpfixConfigProfile::Update(std::unique_ptr<LcpFirewallMsg> msg) {
  if (!msg || !msg->has_ipfix_dfw_config()) {
    AGG_LOG(OZN_WARNING).put("ipfix:Ipfix config message has no content.");
    return kUpdateFailed;
  }
  Change change;
  {
    Locks::ScopedLock hold(manager_.ProfileLock());
    change = ApplyFields(msg->ipfix_dfw_config());
  }
  if (change.result != 0) return change.result;
  // ApplyFields has copied what it needs, so the message is freed before the offer, which may walk
  // many containers.
  msg.reset();
  if (change.offerVifs) return UpdateVifProfile();
  return 0;
}

// The caller must hold the manager's lock. Templates aside, a setting absent from the message
// keeps its present value, and a message for another uuid is refused before any field is touched.
// The second member of the result asks the caller to offer the VIFs.
CLumoIpfixConfigProfile::Change CLumoIpfixConfigProfile::ApplyFields(const LcpIpfixDfwConfigMsg& config) {
  if (UuidKeyOf(config.id()) != uuid_) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11003").put("UUID not matching: %s.", uuidText_.c_str());
    return {kUpdateFailed, false};
  }
  if (config.has_active_flow_export_timeout()) {
    const auto timeout = static_cast<uint32_t>(config.active_flow_export_timeout());
    if (timeout != activeFlowExportTimeout_) {
      AGG_LOG(OZN_INFO).put("ipfix:Active Flow Export Timeout changed from %d to %d minutes",
                            int(activeFlowExportTimeout_), int(timeout));
    }
    activeFlowExportTimeout_ = timeout;
  }
  if (config.has_observation_domain_id()) {
    const auto domain = static_cast<uint32_t>(config.observation_domain_id());
    if (domain != observationDomainId_) {
      AGG_LOG(OZN_INFO).put("ipfix:Observation domain ID changed from %d to %d", int(observationDomainId_),
                            int(domain));
    }
    observationDomainId_ = domain;
  }
  bool priorityChanged = false;
  if (config.has_priority() && config.priority() != priority_) {
    AGG_LOG(OZN_INFO).put("ipfix:Priority changed from %d to %d", int(priority_), int(config.priority()));
    priority_ = config.priority();
    // A new priority calls for an offer even without a new applied-to list, since a lower number
    // can win VIFs from other profiles: a change from 20 to 5 now beats a holder at 10.
    priorityChanged = true;
  }
  if (config.has_collector_config()) {
    collectorConfigUuid_ = UuidKeyOf(config.collector_config());
    AGG_LOG(OZN_INFO).put("ipfix:Collector Config UUID %s", UuidKeyText(collectorConfigUuid_).c_str());
  }
  ConfigureTemplates(config);
  if (config.has_applied_to()) {
    appliedTo_ = config.applied_to();
    AGG_LOG(OZN_DEBUG).put("ipfix:Applied_to vif size %d", appliedTo_.vif_size());
    return {0, true};
  }
  return {0, priorityChanged};
}

// Every update re-configures both; one without a selection restores all fields.
void CLumoIpfixConfigProfile::ConfigureTemplates(const LcpIpfixDfwConfigMsg& config) {
  if (!templateV4_) templateV4_ = parts_.makeTemplate(false);
  if (!templateV6_) templateV6_ = parts_.makeTemplate(true);
  const auto* selection = config.has_template_() ? &config.template_() : nullptr;
  templateV4_->Configure(selection);
  templateV6_->Configure(selection);
}

std::vector<std::string> CLumoIpfixConfigProfile::ContainerVifs() const {
  std::vector<std::string> vifs;
  for (const auto& id : appliedTo_.container()) {
    const UuidKey key = UuidKeyOf(id);
    // The call appends to vifs. It also returns false for a known container that adds no VIF, so
    // the case is logged and skipped, not treated as an error.
    if (!manager_.containerTable().GetContainerVifs(key, vifs)) {
      AGG_LOG(OZN_DEBUG).put("ipfix:cannot find vifs in container: %s", UuidKeyText(key).c_str());
    }
  }
  return vifs;
}

// Runs on the monitor thread, the only writer of appliedTo, so it reads it
// without the manager's lock.
int CLumoIpfixConfigProfile::UpdateVifProfile() {
  std::vector<std::string> vifs;
  for (const auto& id : appliedTo_.logical_switch_port()) {
    std::string vif;
    if (manager_.logicalSwitchPortTable().GetVif(UuidKeyOf(id), vif)) vifs.push_back(std::move(vif));
  }
  std::vector<std::string> members = ContainerVifs();
  vifs.insert(vifs.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  if (vifs.empty()) return 0;
  // A refused offer is only logged: the fields are already in place, so Update still reports
  // success.
  if (!manager_.UpdateVifProfileMap(vifs, this)) {
    AGG_LOG(OZN_DEBUG).put("ipfix:Update Vif Profile failed for profile %s.", uuidText_.c_str());
  } else {
    AGG_LOG(OZN_DEBUG).put("ipfix:Updated %d vifs for profile %s.", int(vifs.size()), uuidText_.c_str());
  }
  return 0;
}

bool CLumoIpfixConfigProfile::IsVifCovered(const std::string& vif) const {
  const auto& listed = appliedTo_.vif();
  // The direct list comes first because it needs no table lookup. Containers are resolved afresh
  // on each call, so the answer follows their current members.
  if (std::find(listed.begin(), listed.end(), vif) != listed.end()) return true;
  const std::vector<std::string> members = ContainerVifs();
  return std::find(members.begin(), members.end(), vif) != members.end();
}

void CLumoIpfixConfigProfile::Dump() {
  AGG_LOG(OZN_INFO).put("IpfixConfigProfile::Dump(): Profile uuid(%s), isUsed(%d)", uuidText_.c_str(), int(isUsed_));
  module_->Dump();
}

void CLumoIpfixConfigProfile::Export() { module_->ExportProfile(observationDomainId_); }

void CLumoIpfixConfigProfile::AddRecords(const uint8_t* records, uint32_t count, const std::string& vif) {
  // The setting is in minutes and the module is given seconds: 5 becomes 300.
  module_->AddRecords(records, count, vif, activeFlowExportTimeout_ * kSecondsPerMinute);
}

std::shared_ptr<CLumoIpfixCollectorConfig> CLumoIpfixConfigProfile::collectorConfig() const {
  return manager_.GetCollectorConfig(collectorConfigUuid_);
}

uint32_t CLumoIpfixConfigProfile::pollInterval() const { return manager_.PollInterval(); }

ProfileFields CLumoIpfixConfigProfile::Fields() const {
  // Everything is copied out, so the result stays usable after the caller has released the lock
  // that guards the fields.
  ProfileFields fields;
  fields.uuid = uuid_;
  fields.uuidText = uuidText_;
  fields.activeFlowExportTimeout = activeFlowExportTimeout_;
  fields.priority = priority_;
  fields.observationDomainId = observationDomainId_;
  fields.collectorConfigUuid = collectorConfigUuid_;
  fields.appliedTo = appliedTo_;
  fields.isUsed = isUsed_;
  return fields;
}

}  // namespace ozn::exporter::fw
