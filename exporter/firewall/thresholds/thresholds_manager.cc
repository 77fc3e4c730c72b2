/*
 * Builds the single owner of the monitors, the readings and the profile configuration, and runs
 * their monitoring cycle. The wiring must be set before the first GetInstance call, which moves it
 * into the instance; setting it later does not change that instance. Cycles do nothing until the
 * configuration has seen a full sync.
 */
#include "fw_thresholds/thresholds_manager.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {
namespace {

CLumoThresholdsManager::Wiring& InstanceWiring() {
  static CLumoThresholdsManager::Wiring wiring;
  return wiring;
}

}  // namespace

CLumoThresholdsManager* CLumoThresholdsManager::mpInstance = nullptr;
Locks::Mutex CLumoThresholdsManager::mInstanceLock;

CLumoThresholdsManager* CLumoThresholdsManager::GetInstance() {
  Locks::ScopedLock lock(mInstanceLock);
  if (mpInstance == nullptr) mpInstance = new CLumoThresholdsManager(std::move(InstanceWiring()));
  return mpInstance;
}

void CLumoThresholdsManager::SetInstanceWiring(Wiring wiring) {
  Locks::ScopedLock lock(mInstanceLock);
  InstanceWiring() = std::move(wiring);
}

// The readings use monitorManager_ and config_ keeps a raw pointer to the readings, so these
// members must be constructed in that order.
CLumoThresholdsManager::CLumoThresholdsManager(Wiring wiring)
    : monitorManager_(std::make_shared<ThresholdManager>(wiring.clock)),
      thresholds_(std::make_unique<CLumoThresholdsQEV>(monitorManager_, std::move(wiring.readings))),
      config_(std::make_shared<CLumoThresholdsConfig>(thresholds_.get())) {
  const bool registered =
      wiring.registerProfileClient && wiring.registerProfileClient(int(CLumoThresholdsConfig::kProfileType), config_);
  if (!registered) {
    AGG_LOG(OZN_WARNING).put("Failed to register thresholds UPM service client.");
  }
}

void CLumoThresholdsManager::MonitorThresholds() {
  if (!config_->fullSyncDone) {
    AGG_LOG(OZN_DEBUG).put("%s: skipped while waiting for full-sync to be completed.", "MonitorThresholds");
    return;
  }
  // Monitors that the poll updates lose this mark; the others may be deleted below.
  monitorManager_->MarkAllStale();
  if (thresholds_) {
    if (const uint32_t rc = thresholds_->Poll(); rc != 0) {
      AGG_LOG(OZN_WARNING).put("%s failed. rc = %d.", "MonitorThresholds", int(rc));
    }
  }
  monitorManager_->DeleteStaleMonitors();
}

}  // namespace ozn::exporter
