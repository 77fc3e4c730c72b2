// The per-port filter features and the time-service check, as the
// application starts and stops them.
#pragma once

#include "agents/config/dfw/dfw_filter_config.h"
#include "agents/config/dfw/dfw_ntp_config.h"
