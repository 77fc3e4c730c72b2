// The IDS application's log statements: its own threshold, and every text
// begins with "ids: ".
#pragma once

#include "agents/config/runtime/logger.h"

#define IDS_LOG(level, ...) CFGAGENT_LOG_AT(::CfgAgent::cfgAgentIdsLogLevel, level, __VA_ARGS__)
