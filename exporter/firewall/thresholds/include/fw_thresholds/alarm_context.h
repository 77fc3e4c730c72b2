// The context texts of alarm feature 31's samples: JSON members without the
// braces, values as strings of decimal digits; the alarm manager wraps them.
#pragma once

#include <cstdint>
#include <string>

#include "fw_thresholds/heap_stats.h"

namespace ozn::exporter {

inline std::string CpuAlarmContext(uint32_t value) {
  return "\"system_resource_usage\":\"" + std::to_string(value) + "\"";
}

inline std::string HeapAlarmContext(const std::string& name, uint32_t pct) {
  return "\"heap_type\":\"" + JsonEscaped(name) + "\",\"system_resource_usage\":\"" + std::to_string(pct) + "\"";
}

}  // namespace ozn::exporter
