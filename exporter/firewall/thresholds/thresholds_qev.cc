/*
 * Reads CPU and heap usage as percentages and passes them to the threshold manager and, after the
 * first cycle, to the alarm feature. Poll reads the CPU through the device channel, then runs the
 * heap script and parses its output line by line; a name without a monitor gets one on the way.
 * The threshold pair is stored under a lock for monitors created later, while SetThresholds also
 * pushes it to those that exist.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_thresholds/alarm_context.h"
#include "fw_thresholds/heap_stats.h"
#include "fw_thresholds/lumo_thresholds.h"
#include "fw_thresholds/threshold_errors.h"

namespace ozn::exporter {
namespace {

constexpr uint32_t kMaxPercent = 100;

// MiB of a byte count, kept whole for heaps of 4 GiB and more.
uint32_t MiB(uint64_t bytes) { return uint32_t(std::min<uint64_t>(bytes >> 20, UINT32_MAX)); }

}  // namespace

void ILumoThresholds::StoreThresholds(const ThresholdPair& pair) {
  Locks::ScopedLock lock(mutex_);
  cpuThreshold_ = pair.cpu;
  memThreshold_ = pair.mem;
}

ThresholdPair ILumoThresholds::LoadThresholds() {
  Locks::ScopedLock lock(mutex_);
  return ThresholdPair{cpuThreshold_, memThreshold_};
}

CLumoThresholdsQEV::CLumoThresholdsQEV(std::shared_ptr<ThresholdManager> manager, Settings settings)
    : manager_(std::move(manager)),
      channel_(std::move(settings.channel)),
      runHeapScript_(std::move(settings.runHeapScript)),
      heapScript_(std::move(settings.heapScript)),
      heapScriptTimeout_(settings.heapScriptTimeout) {
  if (!channel_) channel_ = std::make_unique<CLumoIoctlQEV>();
  if (!runHeapScript_) runHeapScript_ = ChildHeapScriptRunner();
  // Comes after manager_ is set, because the defaults are pushed through it.
  SetDefaultThresholds();
}

CLumoThresholdsQEV::~CLumoThresholdsQEV() = default;

void CLumoThresholdsQEV::SetDefaultThresholds() {
  if (SetThresholds(ThresholdPair{kDefaultThreshold, kDefaultThreshold}) != 0) {
    AGG_LOG(OZN_WARNING).put("Failed to set default thresholds");
  }
}

uint32_t CLumoThresholdsQEV::SetThresholds(const ThresholdPair& pair) {
  // Stored first, so a monitor created from now on starts with the new pair, while the calls below
  // change the existing ones.
  StoreThresholds(pair);
  AGG_LOG(OZN_INFO).put("Threshold for CPU is set to %u.", pair.cpu);
  manager_->SetThreshold(kMonitorCpu, pair.cpu);
  AGG_LOG(OZN_INFO).put("Threshold for MEM is set to %u.", pair.mem);
  manager_->SetThreshold(kMonitorHeap, pair.mem);
  return 0;
}

uint32_t CLumoThresholdsQEV::GetThresholds(ThresholdPair& pair) {
  pair = LoadThresholds();
  return 0;
}

uint32_t CLumoThresholdsQEV::Poll() {
  ReadCpuUsage();
  ReadHeapUsage();
  // Follows both readings, because registration needs the heap names they collected. The flag
  // drops even if registration failed, so it is tried once, and no status is sent during the first
  // cycle.
  if (needAlarmSetup_) SetupAlarms();
  needAlarmSetup_ = false;
  return 0;
}

void CLumoThresholdsQEV::ReadCpuUsage() {
  // The device is opened on first use, and a failed open is tried again in the next cycle.
  if (channel_->fd() < 0 && !channel_->Open()) return;
  LumoThresholdReading data{};
  if (channel_->ReadThresholds(&data) < 0) {
    AGG_LOG(OZN_ERROR).tag(kErrCpuReadFailed).put("Failed to read CPU thresholds\n");
    return;
  }
  if (!manager_->MonitorExists(kCpuMonitor)) {
    const ThresholdMonitor config(kCpuMonitor, kMonitorCpu, LoadThresholds().cpu, kTolerance);
    if (!manager_->CreateMonitor(config)) {
      AGG_LOG(OZN_WARNING).put("Failed to create threshold monitor for %s", kCpuMonitor);
    }
  }
  const uint32_t value = data.cpuUsage;
  AGG_LOG(OZN_DEBUG).put("CPU monitor current value: %u", value);
  if (value > kMaxPercent) {
    AGG_LOG(OZN_WARNING).put("Invalid threshold monitor value (%u) for %s. Ignored.", value, kCpuMonitor);
    // Without an update the monitor keeps its stale mark for this cycle.
    return;
  }
  if (!needAlarmSetup_ && alarmFeature_) {
    alarmFeature_->UpdateStatus(ThresholdManager::kCpuEventType, kCpuMonitor, CpuAlarmContext(value), uint16_t(value));
  }
  if (!manager_->UpdateMonitor(kCpuMonitor, value, 0, 0)) {
    AGG_LOG(OZN_WARNING).put("Failed to update threshold monitor for %s", kCpuMonitor);
  }
}

void CLumoThresholdsQEV::ReadHeapUsage() {
  const uint16_t mem = uint16_t(LoadThresholds().mem);
  const std::optional<std::string> output = runHeapScript_(heapScript_, kHeapOutputLimit, heapScriptTimeout_);
  if (!output) return;  // the runner logged it
  for (std::string_view line : HeapStatsLines(*output, kHeapOutputLimit)) ReadHeapLine(line, mem);
}

void CLumoThresholdsQEV::ReadHeapLine(std::string_view text, uint16_t mem) {
  const std::optional<HeapStatsLine> line = ParseHeapStatsLine(text);
  if (!line) {
    AGG_LOG(OZN_WARNING).put("Invalid mem stats output : %s\n", std::string(text).c_str());
    return;
  }
  if (line->type != "HEAP") {
    if (line->type != "PROC") {
      AGG_LOG(OZN_WARNING).put("Unrecognized memory type: %s. Ignored", line->type.c_str());
    }
    return;
  }
  // Existing heap monitors then get no updates, so they age until DeleteStaleMonitors removes
  // them.
  if (mem == 0) return;  // heap monitoring is off
  const std::string& name = line->name;
  if (!manager_->MonitorExists(name)) {
    heapNames_.push_back(name);
    if (!manager_->CreateMonitor(ThresholdMonitor(name, kMonitorHeap, mem, kTolerance))) {
      AGG_LOG(OZN_WARNING).put("Failed to create threshold monitor for %s", name.c_str());
    }
  }
  // Also keeps a zero size away from the division below.
  if (line->sizeBytes == 0) {
    AGG_LOG(OZN_DEBUG).put("Failed to get mem stats for %s.", name.c_str());
    return;
  }
  // Must precede the unsigned subtraction, which would otherwise wrap to a huge value.
  if (line->freeBytes > line->sizeBytes) {
    AGG_LOG(OZN_WARNING).put("Invalid mem stats for %s: %llu bytes free of %llu. Ignored.", name.c_str(),
                             static_cast<unsigned long long>(line->freeBytes),
                             static_cast<unsigned long long>(line->sizeBytes));
    return;
  }
  // At most 100 with free bytes within the size, and no overflow on the way.
  const uint64_t used = line->sizeBytes - line->freeBytes;
  // The 128-bit product cannot overflow, and the division rounds down: 2 MiB used of 3 MiB gives
  // 66.
  const auto pct = uint16_t((unsigned __int128)used * kMaxPercent / line->sizeBytes);
  if (!needAlarmSetup_ && alarmFeature_) {
    alarmFeature_->UpdateStatus(ThresholdManager::kHeapEventType, name, HeapAlarmContext(name, pct), pct);
  }
  // The two custom values carry the used and total size, so a snapshot shows amounts beside the
  // percentage.
  if (!manager_->UpdateMonitor(name, pct, MiB(used), MiB(line->sizeBytes))) {
    AGG_LOG(OZN_WARNING).put("Failed to update threshold monitor for %s", name.c_str());
  }
}

}  // namespace ozn::exporter
