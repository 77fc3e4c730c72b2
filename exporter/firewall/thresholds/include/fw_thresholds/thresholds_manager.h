// The root of the firewall resource thresholds: the monitors, the readings
// that feed them, and the thresholds profile client that pushes the
// transport node's CPU and memory thresholds into the readings. Monitoring
// waits for the profile's first full synchronisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fw_thresholds/lumo_thresholds.h"
#include "fw_thresholds/threshold_manager.h"
#include "lumofw/locks.h"
#include "upm/upm_table.h"

namespace ozn::exporter {

// The thresholds profile's client: served by the exporter's profile
// service for profile type 3 on the transport node.
class CLumoThresholdsConfig {
 public:
  static constexpr uint32_t kProfileType = 3;  // DFW_THRESHOLDS
  static constexpr uint32_t kEntityType = 2;   // the transport node
  static constexpr uint32_t kDefaultThreshold = 90;

  explicit CLumoThresholdsConfig(ILumoThresholds* thresholds) : thresholds_(thresholds) {}
  virtual ~CLumoThresholdsConfig() = default;

  virtual void MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync);

  const uint32_t profileType = kProfileType;
  const uint32_t entityType = kEntityType;
  // Written by the profile thread, read by the monitoring thread.
  std::atomic<bool> fullSyncDone{false};

 private:
  enum class Outcome { kApply, kSkip, kIgnored, kForeignProfile };
  // The pair one update gives, and whether it is to be applied.
  static Outcome ReadUpdate(const ozn::upm::ProfileUpdate& update, ThresholdPair& pair);
  void Apply(const ThresholdPair& pair);

  ILumoThresholds* thresholds_;
};

// Hands the profile client to the exporter's profile service under its
// profile type; false when it was refused.
using ProfileClientRegistrar = std::function<bool(int profileType, std::shared_ptr<CLumoThresholdsConfig>)>;

class CLumoThresholdsManager {
 public:
  struct Wiring {
    ProfileClientRegistrar registerProfileClient;
    CLumoThresholdsQEV::Settings readings;
    WallClock clock = SystemWallClock();
  };

  // The process-wide instance, made at the first call with the wiring set
  // before it.
  static CLumoThresholdsManager* GetInstance();
  static void SetInstanceWiring(Wiring wiring);

  explicit CLumoThresholdsManager(Wiring wiring);
  CLumoThresholdsManager(const CLumoThresholdsManager&) = delete;
  CLumoThresholdsManager& operator=(const CLumoThresholdsManager&) = delete;

  // One monitoring cycle; the monitoring thread's loop catches what it throws.
  void MonitorThresholds();

  const std::shared_ptr<ThresholdManager>& monitorManager() const { return monitorManager_; }
  const std::shared_ptr<CLumoThresholdsConfig>& config() const { return config_; }
  ILumoThresholds* thresholds() const { return thresholds_.get(); }

 private:
  std::shared_ptr<ThresholdManager> monitorManager_;
  std::unique_ptr<ILumoThresholds> thresholds_;
  std::shared_ptr<CLumoThresholdsConfig> config_;

  static CLumoThresholdsManager* mpInstance;
  static Locks::Mutex mInstanceLock;
};

}  // namespace ozn::exporter
