// The rule library's lines in the agent's log. The message is formatted
// here and handed on as an argument, so what it holds is never read as a
// placeholder; a message that does not fit is replaced by one line that
// says so.
#include <syslog.h>

#include <cstdio>
#include <exception>
#include <string>

#include "agents/config/dfw/dfw_text.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

constexpr int kLibLineMax = 1024;

}  // namespace

void vdfwLogger(int level, const char* format, va_list args) {
  char buffer[kLibLineMax];
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  // Lines above the library's error priority would come out below fatal.
  if (level < LEVEL_FATAL) level = LEVEL_FATAL;
  if (length >= 0 && length < kLibLineMax) {
    if (level > cfgAgentLogLevel) return;
    try {
      Logger(level, "%1", std::string(buffer, static_cast<size_t>(length)));
    } catch (const std::exception&) {
      ::syslog(LOG_ERR, "dfw: framework logger failure while logging message - %s", buffer);
    }
    return;
  }
  if (cfgAgentLogLevel <= LEVEL_FATAL) return;
  try {
    Logger(LEVEL_ERROR, "dfw: bad length (%1) of log message, format is %2", length, format);
  } catch (const std::exception&) {
    ::syslog(LOG_ERR, "dfw: framework logger failure while logging message of %d bytes and format %s", length,
             format);
  }
}

}  // namespace CfgAgent
