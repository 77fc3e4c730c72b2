/*
 * Tracks one usage value against a threshold and decides when its event is raised or cleared. Each
 * update feeds the peak and the window history first, then counts consecutive readings over or
 * under the threshold; the event flips once a count reaches the tolerance. Raising the threshold
 * also clears a raised event at once. There is no lock here, so callers must serialise access, as
 * the manager does for its own calls.
 */
#include "fw_thresholds/threshold_monitor.h"

#include <algorithm>

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_thresholds/threshold_errors.h"

namespace ozn::exporter {

WallClock SystemWallClock() {
  return [] { return std::time(nullptr); };
}

ThresholdMonitor::ThresholdMonitor() : clock_(SystemWallClock()) {}

ThresholdMonitor::ThresholdMonitor(std::string name, uint32_t kind, uint32_t threshold, uint32_t tolerance)
    : monName_(std::move(name)), kind_(kind), thresholdVal_(threshold), tolerance_(tolerance),
      clock_(SystemWallClock()) {}

ThresholdMonitor::~ThresholdMonitor() {
  // A monitor deleted while raised says it is cleared; one dropped with its
  // manager says nothing.
  if (raised_ && !managerClosing_) {
    AddSample(0);
    RaiseEvent(false);
  }
}

std::time_t ThresholdMonitor::Now() const { return clock_ ? clock_() : std::time(nullptr); }

bool ThresholdMonitor::CopyConfig(const ThresholdMonitor& from) {
  monName_ = from.monName_;
  kind_ = from.kind_;
  thresholdVal_ = from.thresholdVal_;
  tolerance_ = from.tolerance_;
  return true;
}

void ThresholdMonitor::AddSample(uint32_t value) {
  ++windowSamples_;
  currentVal_ = value;
  windowMax_ = std::max(windowMax_, value);
  // Strictly greater, so the time stays that of the first reading to reach the peak.
  if (value > peakEverVal_) {
    peakEverVal_ = value;
    peakEverTime_ = Now();
  }
  if (windowSamples_ < kWindowSamples) return;
  // Leading idle windows are not history yet.
  if (windowMax_ != 0 || !windowHistory_.empty()) windowHistory_.push_back(windowMax_);
  windowSamples_ = 0;
  windowMax_ = 0;
  if (windowHistory_.size() > kHistoryEntries) {
    windowHistory_.pop_front();
  }
}

void ThresholdMonitor::Update(uint32_t value) {
  AddSample(value);
  // A reading equal to the threshold counts as under. With threshold 80 and tolerance 3, readings
  // 85, 90, 80, 85 raise nothing, because the 80 restarts the count; two more above 80 then raise
  // the event.
  if (value <= thresholdVal_) {
    overCount_ = 0;
    if (!raised_) return;
    if (++underCount_ >= tolerance_) RaiseEvent(false);
    return;
  }
  underCount_ = 0;
  if (raised_) return;
  if (++overCount_ >= tolerance_) RaiseEvent(true);
}

void ThresholdMonitor::SetThreshold(uint32_t value) {
  if (value == thresholdVal_) return;
  const uint32_t old = thresholdVal_;
  AGG_LOG(OZN_INFO).put("Threshold for monitor(%s) changed from %u to %u.", monName_.c_str(), old, value);
  thresholdVal_ = value;
  // A lower threshold keeps the counts and the event state; the next readings settle them.
  if (value <= old) return;
  overCount_ = 0;
  underCount_ = 0;
  if (raised_) RaiseEvent(false);
}

void ThresholdMonitor::RaiseEvent(bool raise) {
  raised_ = raise;
  if (raise) {
    eventTime_ = Now();
    AGG_LOG(OZN_ERROR).tag(kErrThresholdExceeded).put(
        "%s threshold event is raised. Threshold value is %u; current value is %u.\n", monName_.c_str(),
        thresholdVal_, currentVal_);
  } else {
    eventTime_ = 0;
    AGG_LOG(OZN_INFO).put("%s threshold event is cleared. Threshold value is %u; current value is %u.\n",
                          monName_.c_str(), thresholdVal_, currentVal_);
  }
}

void ThresholdMonitor::MarkStale(bool mark) {
  if (!mark) {
    staleCount_ = 0;
  } else if (staleCount_ < UINT8_MAX) {
    ++staleCount_;
  }
}

void ThresholdMonitor::GetPeakEver(uint32_t& value, std::time_t& when) const {
  value = peakEverVal_;
  when = peakEverTime_;
}

void ThresholdMonitor::GetPeakWindow(uint32_t& value, std::time_t& when) const {
  const std::time_t now = Now();
  uint32_t best = 0;
  size_t at = 0;
  for (size_t i = 0; i < windowHistory_.size(); ++i) {
    // The oldest of equal maxima stands.
    if (i == 0 || windowHistory_[i] > best) {
      best = windowHistory_[i];
      at = i;
    }
  }
  value = best;
  // The time is an estimate counted back in whole windows: with three entries and the maximum at
  // index 1, it is now minus two windows. Without history it is now, with value 0.
  when = windowHistory_.empty() ? now : now - std::time_t(windowHistory_.size() - at) * kWindowSeconds;
}

MonitorSnapshot ThresholdMonitor::Snapshot() const {
  MonitorSnapshot s;
  s.monName = monName_;
  s.kind = kind_;
  s.raised = raised_;
  s.eventTime = eventTime_;
  s.thresholdVal = thresholdVal_;
  s.currentVal = currentVal_;
  s.customVal1 = customVal1_;
  s.customVal2 = customVal2_;
  s.tolerance = tolerance_;
  GetPeakWindow(s.peakWindowVal, s.peakWindowTime);
  GetPeakEver(s.peakEverVal, s.peakEverTime);
  return s;
}

}  // namespace ozn::exporter
