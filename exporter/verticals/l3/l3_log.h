// Error tags of the routing vertical's lines, which read
// "[L3Exporter][operation] ...".
#pragma once

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter::l3 {
inline constexpr const char* kErrNoMemory = "errorCode:MPA12001";
inline constexpr const char* kErrBadTarget = "errorCode:MPA12002";
inline constexpr const char* kErrService = "errorCode:MPA12003";
inline constexpr const char* kErrText = "errorCode:MPA12102";
inline constexpr const char* kErrDevice = "errorCode:MPA12104";
}  // namespace ozn::exporter::l3
