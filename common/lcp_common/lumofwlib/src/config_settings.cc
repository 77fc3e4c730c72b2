// Filter-wide settings of the configuration language: connection timeouts,
// TCP strict, debug levels and the channel a text opens.
#include <strings.h>

#include <cstring>

#include "config_actions.h"
#include "lumofw/debug_cmds.h"

namespace LumoFirewall {

uint32_t CheckedTimeout(int64_t value) {
  if (uint64_t(value) > 0xFFFFFFFFu) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "invalid timeout value");
  return uint32_t(value);
}

FWInstTimeout_ EveryTimeout() {
  FWInstTimeout_ all{};
  for (auto& selected : all.valid) selected = 1;
  return all;
}

FWInstTimeout_ TimeoutList(const char* text) {
  uint32_t values[FW_TIMEOUT_COUNT];
  if (!ParseTimeoutList(text, values, FW_TIMEOUT_COUNT)) Fail(FW_STATUS_OK, 256, "invalid timeouts");
  FWInstTimeout_ all = EveryTimeout();
  memcpy(all.value, values, sizeof values);
  return all;
}

}  // namespace LumoFirewall

namespace LumoFirewall {

void ReplaceChannel(CLumoFWCmdConfig** config, std::unique_ptr<CLumoFWCmdConfig> made) {
  // Of several channel statements the last one wins.
  delete *config;
  *config = made.release();
}

void ExpectTcpKeyword(const char* word) {
  if (strcasecmp(word, "tcp") != 0) Fail(FW_STATUS_OK, 256, "expecting keyword tcp");
}

unsigned CheckedDebugLevel(int64_t level) {
  if (uint64_t(level) >= kDebugLevels) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "debug level value overflows");
  return unsigned(level);
}

unsigned VerboseComponent(const char* name) {
  if (strcasecmp(name, "dp") == 0 || strcasecmp(name, "pf") == 0) return kVerboseDataPath;
  if (strcasecmp(name, "cp") == 0) return kVerboseControlPath;
  // A statement that silently builds nothing would read as done.
  Fail(FW_STATUS_OK, 256, "unknown debug component %s", name);
}

}  // namespace LumoFirewall
