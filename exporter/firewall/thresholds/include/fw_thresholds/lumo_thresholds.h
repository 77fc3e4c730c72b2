// The host firewall's resource readings: every monitoring cycle the CPU
// share the firewall module used (threshold query, command 29 on its
// device) and the use of each firewall heap (the heap statistics script)
// feed a threshold monitor each and, from the second cycle on, the
// exporter's alarm feature 31, which raises and clears the managers'
// alarms against its own configurable threshold.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/core/alarm_manager.h"
#include "fw_thresholds/threshold_manager.h"
#include "fwchannel/lumo_ioctl.h"
#include "lumofw/locks.h"

namespace ozn::exporter {

// Runs the heap statistics script: at most `limit` bytes of its standard
// output, or none when it could not be started. A script that ran and
// failed, or was stopped after `timeout` silent seconds, still gives what
// it wrote.
using HeapScriptRunner =
    std::function<std::optional<std::string>(const std::string& path, uint32_t limit, std::chrono::seconds timeout)>;
// Through the exporter's child command runner.
HeapScriptRunner ChildHeapScriptRunner();

// Threshold pair: CPU first, memory second (percent).
struct ThresholdPair {
  uint32_t cpu = 0;
  uint32_t mem = 0;
};

// What the readings use; settings left empty take the firewall device
// channel on its device and the child command runner.
struct ThresholdReadingSettings {
  std::unique_ptr<CLumoIoctlQEV> channel;
  HeapScriptRunner runHeapScript;
  std::string heapScript = "/bin/lumo_heap_stats.sh";
  std::chrono::seconds heapScriptTimeout{30};
};

class ILumoThresholds {
 public:
  virtual ~ILumoThresholds() = default;
  virtual uint32_t SetThresholds(const ThresholdPair& pair) = 0;
  virtual uint32_t GetThresholds(ThresholdPair& pair) = 0;
  virtual uint32_t Poll() = 0;

 protected:
  void StoreThresholds(const ThresholdPair& pair);
  ThresholdPair LoadThresholds();

 private:
  uint32_t cpuThreshold_ = 0;
  uint32_t memThreshold_ = 0;
  Locks::Mutex mutex_;
};

class CLumoThresholdsQEV : public ILumoThresholds {
 public:
  static constexpr const char* kCpuMonitor = "dfw-cpu";
  static constexpr uint32_t kDefaultThreshold = 90;
  static constexpr uint32_t kTolerance = 10;
  static constexpr uint32_t kHeapOutputLimit = 1024;
  static constexpr uint16_t kAlarmThreshold = 75;

  using Settings = ThresholdReadingSettings;
  CLumoThresholdsQEV(std::shared_ptr<ThresholdManager> manager, Settings settings = {});
  ~CLumoThresholdsQEV() override;

  uint32_t SetThresholds(const ThresholdPair& pair) override;
  uint32_t GetThresholds(ThresholdPair& pair) override;
  uint32_t Poll() override;

  void SetDefaultThresholds();
  void ReadCpuUsage();
  void ReadHeapUsage();
  void SetupAlarms();

  // The alarm feature's configuration callback.
  static int32_t cfgCb(EventTypeCfgSampleChg* records, int32_t count);

  const std::vector<std::string>& heapNames() const { return heapNames_; }
  bool alarmsSetUp() const { return bool(alarmFeature_); }

 private:
  // One heap line: its monitor, and its reading when it makes one.
  void ReadHeapLine(std::string_view line, uint16_t mem);

  std::shared_ptr<ThresholdManager> manager_;
  std::shared_ptr<Feature> alarmFeature_;
  bool needAlarmSetup_ = true;
  std::vector<std::string> heapNames_;
  std::unique_ptr<CLumoIoctlQEV> channel_;
  HeapScriptRunner runHeapScript_;
  std::string heapScript_;
  std::chrono::seconds heapScriptTimeout_;
};

}  // namespace ozn::exporter
