// Log lines of the store server carry an error tag "errorCode:VKD" + 4 digits.
#pragma once

#include "common/logging/logger.h"

#define VKD_LOG(level, code) OZN_LOG(::ozn::level).tag("errorCode:" code)
#define VKD_DEBUG() OZN_LOG(::ozn::OZN_DEBUG)
