#include "agents/config/dfw/dfw_filter_config.h"

#include <utility>

#include "agents/config/cli/cli_util.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/runtime/work_group.h"

namespace CfgAgent {

namespace {

constexpr uint16_t kProfileDatabase = 1;

bool CarriesType(const ozn::upm::ProfileUpdate& update, talvor::ozn::velkdb::ProfileType type) {
  for (const auto* list : {&update.old_profiles, &update.new_profiles}) {
    for (const ProfileMsg& profile : *list) {
      if (profile.has_profile_type() && profile.profile_type() == type) return true;
    }
  }
  return false;
}

}  // namespace

DfwFilterConfig::DfwFilterConfig(DfwMain* owner, std::shared_ptr<ozn::upm::IUPMService> upm)
    : DfwFilterConfig(owner, std::move(upm), Features{}) {
  _features.emplace_back(new DfwFloodFeature(owner, this));
  _features.emplace_back(new DfwTimeoutFeature(owner, this));
  _features.emplace_back(new DfwDnsProfileConfigFeature(owner, this));
}

DfwFilterConfig::DfwFilterConfig(DfwMain* owner, std::shared_ptr<ozn::upm::IUPMService> upm, Features features)
    : _features(std::move(features)),
      _owner(owner),
      _upmService(std::move(upm)),
      gate_(std::make_shared<CallbackGate>()) {
  DFW_LOG(LEVEL_INFO, "dfw: Created DfwFilterConfig instance");
}

DfwFilterConfig::~DfwFilterConfig() {
  Stop();
  DFW_LOG(LEVEL_INFO, "dfw: Destroyed DfwFilterConfig instance");
}

fwlibhandle_* DfwFilterConfig::LibHandle() const { return libHandle_ ? libHandle_ : DfwLib::getHandle(); }

void DfwFilterConfig::Start() {
  if (_owner == nullptr || !_upmService) {
    DFW_LOG(LEVEL_ERROR, "dfw: failed to start DfwFilterConfig").tag("errorCode:LCP00002");
    return;
  }
  _running.store(true);
  SetGate(this);
  PostWorkItem(this, &DfwFilterConfig::processFilterRequest);
  std::vector<talvor::ozn::velkdb::ProfileType> types;
  for (const auto& feature : _features) types.push_back(feature->getProfileType());
  std::shared_ptr<CallbackGate> gate = gate_;
  _upmService->AddProfileMonitor(
      [gate](const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->monitor != nullptr) gate->monitor->monitorCallback(updates, fullSync);
      },
      ozn::upm::ENTITY_LSP, types, kProfileDatabase);
  DFW_LOG(LEVEL_INFO, "dfw: DfwFilterConfig started");
}

void DfwFilterConfig::SetGate(DfwFilterConfig* monitor) {
  std::lock_guard<std::mutex> lock(gate_->mutex);
  gate_->monitor = monitor;
}

void DfwFilterConfig::Stop() {
  _running.store(false);
  SetGate(nullptr);
  for (const auto& feature : _features) feature->stop();
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _addedVifs.clear();
    _deletedVifs.clear();
  }
  _requestCond.notify_all();
  DFW_LOG(LEVEL_INFO, "dfw: DfwFilterConfig stopped");
}

void DfwFilterConfig::processFilterRequest() {
  while (_running.load()) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _requestCond.wait(lock, [this] { return _requestPending || !_running.load(); });
      if (!_running.load()) return;
    }
    RunPass();
  }
}

void DfwFilterConfig::RunPass() {
  FilterMap added;
  FilterMap deleted;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _requestPending = false;
    added.swap(_addedVifs);
    deleted.swap(_deletedVifs);
  }
  for (const auto& feature : _features) feature->processConfig(added, deleted);
}

void DfwFilterConfig::monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
  DFW_LOG(LEVEL_INFO, "dfw: dfw filter monitor callback called, fullsync : %1, update size: %2", fullSync,
          updates.size());
  for (const auto& feature : _features) {
    std::vector<ozn::upm::ProfileUpdate> mine;
    bool met = false;
    for (const ozn::upm::ProfileUpdate& update : updates) {
      if (fullSync || CarriesType(update, feature->getProfileType())) {
        mine.push_back(update);
        met = true;
      }
    }
    if (met || fullSync) feature->monitorCallback(mine, fullSync);
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _requestPending = true;
  }
  _requestCond.notify_all();
}

void DfwFilterConfig::UpdateVifList(const std::string& vif, const FilterRecord& record, bool added) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    FilterMap& cancel = added ? _deletedVifs : _addedVifs;
    if (cancel.erase(vif) != 0) {
      DFW_LOG(LEVEL_DEBUG, added ? "dfw: ignoring a vif to disable (filter configration)"
                                 : "dfw: ignoring a vif to enaable (filter configration)");
    }
    (added ? _addedVifs : _deletedVifs)[vif] = record;
    _requestPending = true;
  }
  _requestCond.notify_all();
  DFW_LOG(LEVEL_INFO, "dfw: update vif list with vif: %1, %2", vif, added ? "added" : "deleted");
}

bool DfwFilterConfig::QueryEffectiveProfiles(const std::string& lsp, ProfileList& profiles) {
  if (!_upmService) return false;
  talvor::ozn::velkdb::UuidMsg id;
  StringToUuidMsg(lsp, id);
  return _upmService->QueryEffectiveProfile(ozn::upm::ENTITY_LSP, id.SerializeAsString(), &profiles);
}

}  // namespace CfgAgent
