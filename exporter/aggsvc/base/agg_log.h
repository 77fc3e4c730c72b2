// Log lines of the aggregation-service framework all carry one subcomponent.
#pragma once

#include "common/logging/logger.h"

#define AGG_LOG(level) OZN_LOG(level).subcomp("agg-service")

namespace ozn::exporter {
inline constexpr const char* kErrBadInput = "errorCode:MPA10044";
}  // namespace ozn::exporter
