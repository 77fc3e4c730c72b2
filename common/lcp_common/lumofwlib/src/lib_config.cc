#define LUMOFW_UNIT "LumoFWLibConfig"
#include "lumofw/lib_config.h"

#include <strings.h>

#include <cstdlib>
#include <memory>

#include "lumofw/log.h"

namespace LumoFirewall {

namespace {
Locks::Mutex g_config_mutex;
std::unique_ptr<CLumoFWLibConfig> g_config;
}  // namespace

CLumoFWLibConfig* CLumoFWLibConfig::GetInstance() {
  Locks::ScopedLock hold(g_config_mutex);
  if (!g_config) g_config = std::make_unique<CLumoFWLibConfig>();
  return g_config.get();
}

bool CLumoFWLibConfig::readConfig(int key, bool* value) {
  if (key != kBatchCommands || value == nullptr) return false;
  const char* name = "lumofwlib_exec_batch_cmd";
  const char* text = getenv(name);
  if (text == nullptr) return false;
  LUMOFW_LOG(kLogInfo, "Read config %s: %s\n\n", name, text);
  if (strcasecmp(text, "true") == 0) {
    *value = true;
    return true;
  }
  if (strcasecmp(text, "false") == 0) {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace LumoFirewall
