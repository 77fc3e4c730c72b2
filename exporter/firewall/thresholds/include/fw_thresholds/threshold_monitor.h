// One watched resource value of the host firewall (its CPU share, or the
// use of one heap): raised after `tolerance` consecutive samples above its
// threshold, cleared after as many at or below it, with a 24-hour history
// of 5-minute maxima and an all-time peak. Not locked itself: its manager
// changes and reads it under the manager's mutex.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>

namespace ozn::exporter {

// Wall-clock seconds; tests run the monitors on a clock of their own.
using WallClock = std::function<std::time_t()>;
WallClock SystemWallClock();

enum MonitorKind : uint8_t { kMonitorCpu = 1, kMonitorHeap = 2 };

// What a reader on another thread sees of a monitor, copied under the
// manager's mutex.
struct MonitorSnapshot {
  std::string monName;
  uint32_t kind = 0;
  bool raised = false;
  std::time_t eventTime = 0;
  uint32_t thresholdVal = 0;
  uint32_t currentVal = 0;
  uint32_t customVal1 = 0;
  uint32_t customVal2 = 0;
  uint32_t tolerance = 0;
  uint32_t peakWindowVal = 0;
  std::time_t peakWindowTime = 0;
  uint32_t peakEverVal = 0;
  std::time_t peakEverTime = 0;
};

class ThresholdMonitor {
 public:
  static constexpr uint32_t kWindowSamples = 30;
  static constexpr size_t kHistoryEntries = 288;
  static constexpr std::time_t kWindowSeconds = 300;

  ThresholdMonitor();
  // A template for ThresholdManager::CreateMonitor.
  ThresholdMonitor(std::string name, uint32_t kind, uint32_t threshold, uint32_t tolerance);
  ~ThresholdMonitor();
  ThresholdMonitor(const ThresholdMonitor&) = delete;
  ThresholdMonitor& operator=(const ThresholdMonitor&) = delete;

  bool CopyConfig(const ThresholdMonitor& from);
  void SetClock(WallClock clock) { clock_ = std::move(clock); }

  void AddSample(uint32_t value);
  // AddSample, then the raise/clear rule.
  void Update(uint32_t value);
  void SetThreshold(uint32_t value);
  void RaiseEvent(bool raise);
  void MarkStale(bool mark);
  bool IsStale() const { return staleCount_ > 1; }
  void SetCustom(uint32_t one, uint32_t two) {
    customVal1_ = one;
    customVal2_ = two;
  }
  void SetManagerClosing() { managerClosing_ = true; }

  void GetPeakEver(uint32_t& value, std::time_t& when) const;
  void GetPeakWindow(uint32_t& value, std::time_t& when) const;
  MonitorSnapshot Snapshot() const;

  const std::string& name() const { return monName_; }
  uint32_t kind() const { return kind_; }
  uint32_t threshold() const { return thresholdVal_; }
  uint32_t current() const { return currentVal_; }
  uint32_t tolerance() const { return tolerance_; }
  bool raised() const { return raised_; }
  std::time_t eventTime() const { return eventTime_; }
  const std::deque<uint32_t>& history() const { return windowHistory_; }
  uint8_t staleCount() const { return staleCount_; }

 private:
  std::time_t Now() const;

  std::string monName_;
  uint32_t kind_ = 0;
  uint32_t thresholdVal_ = 0;
  uint32_t currentVal_ = 0;
  uint32_t tolerance_ = 0;
  uint32_t windowSamples_ = 0;
  uint32_t windowMax_ = 0;
  std::deque<uint32_t> windowHistory_;
  uint32_t peakEverVal_ = 0;
  std::time_t peakEverTime_ = 0;
  uint32_t customVal1_ = 0;
  uint32_t customVal2_ = 0;
  uint8_t staleCount_ = 0;
  bool raised_ = false;
  std::time_t eventTime_ = 0;
  uint32_t overCount_ = 0;
  uint32_t underCount_ = 0;
  bool managerClosing_ = false;
  WallClock clock_;
};

}  // namespace ozn::exporter
