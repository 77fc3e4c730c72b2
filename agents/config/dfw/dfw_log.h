// The firewall application's log statements: its own threshold, and every
// text begins with "dfw: ".
#pragma once

#include "agents/config/runtime/logger.h"

#define DFW_LOG(level, ...) CFGAGENT_LOG_AT(::CfgAgent::cfgAgentDfwLogLevel, level, __VA_ARGS__)
