// The service-insertion application's log statements: the agent's
// threshold; every text begins with "SIApp: " or its handler's name.
#pragma once

#include "agents/config/runtime/logger.h"

#define SI_LOG(level, ...) CFGAGENT_LOG(level, __VA_ARGS__)
