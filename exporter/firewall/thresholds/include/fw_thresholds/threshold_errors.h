// Error tags of the firewall resource readings.
#pragma once

namespace ozn::exporter {
inline constexpr const char* kErrCpuReadFailed = "errorCode:MPA11012";
inline constexpr const char* kErrThresholdExceeded = "errorCode:MPA11015";
}  // namespace ozn::exporter
