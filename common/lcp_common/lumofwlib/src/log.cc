// The log back end, the component table with its verbose levels, FW_Log and
// the printing hook.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/log.h"

#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

extern "C" {

lumofw_verbose_ g_lumofw_verbose[FW_COMPONENT_MAX] = {
    {1, 0, "misc"},    {1, 0, "api"},   {1, 0, "library"},  {1, 0, "lexer"},    {1, 0, "parser"},
    {1, 0, "io"},      {1, 0, "msgbuf"}, {1, 0, "cmd"},     {1, 0, "address"},  {1, 0, "rule"},
    {1, 0, "protocol"}, {1, 0, "util"}, {1, 0, "protobuf"}, {1, 0, "pelix"},    {1, 0, "ipfix"},
    {1, 0, "flow"},    {1, 0, "filter"}, {1, 0, "trie"},    {1, 0, "cache"},
};
unsigned g_lumofw_max_component = LumoFirewall::kLogBuiltinCount;
FWPrettyPrinting_t g_lumofw_pretty_printing = nullptr;
void* g_lumofw_pretty_printing_context = nullptr;

}  // extern "C"

namespace {

FWLogCallback_t g_callback = nullptr;
int g_base_level = 0;

const char* LevelTag(int level) {
  switch (level) {
    case LumoFirewall::kLogDebug: return "[DEBUG(%s)] %s\n";
    case LumoFirewall::kLogInfo: return "[INFO(%s)] %s\n";
    case LumoFirewall::kLogWarning: return "[WARN(%s)] %s\n";
    case LumoFirewall::kLogError: return "[ERROR(%s)] %s\n";
    default: return nullptr;
  }
}

}  // namespace

int vLogger(int level, const char* format, va_list args) {
  if (FWLogCallback_t cb = g_callback) {
    cb(level - LumoFirewall::kLogInfo + g_base_level, format, args);
  } else {
    vsyslog(level, format, args);
  }
  return 0;
}

int Logger(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vLogger(level, format, args);
  va_end(args);
  return 0;
}

extern "C" {

void FW_RegisterLogger(FWLogCallback_t callback, int baseLevel) {
  g_callback = callback;
  g_base_level = baseLevel;
}

void FW_UnregisterLogger(void) {
  g_callback = nullptr;
  g_base_level = 0;
}

FWStatus_t FW_Log(int level, unsigned component, const char* format, ...) {
  if (format == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  const char* tag = LevelTag(level);
  if (tag == nullptr) {
    LUMOFW_LOG(LumoFirewall::kLogError, "invalid log level %d\n", level);
    return FW_STATUS_INVALID_ARGUMENT;
  }
  if (component >= g_lumofw_max_component) {
    LUMOFW_LOG(LumoFirewall::kLogError, "invalid log component %u\n", component);
    return FW_STATUS_INVALID_ARGUMENT;
  }
  // The caller's format goes inside ours, so its arguments still apply.
  char text[1024];
  snprintf(text, sizeof text, tag, g_lumofw_verbose[component].name, format);
  va_list args;
  va_start(args, format);
  vLogger(level, text, args);
  va_end(args);
  return FW_STATUS_OK;
}

const char* FW_ComponentToString(unsigned component) {
  if (component == FW_COMPONENT_ALL) return "all";
  if (component < g_lumofw_max_component) return g_lumofw_verbose[component].name;
  return "unknown";
}

unsigned FW_StringToComponent(const char* name) {
  if (name != nullptr) {
    for (unsigned c = 0; c < g_lumofw_max_component; ++c) {
      if (strcasecmp(g_lumofw_verbose[c].name, name) == 0) return c;
    }
  }
  return FW_COMPONENT_MAX;
}

unsigned FW_GetComponentCount(void) { return g_lumofw_max_component; }

FWStatus_t FW_RegisterComponent(const char* name, unsigned* component) {
  LUMOFW_DEBUG(LumoFirewall::kLogApi, 0, "%s.\n", __func__);
  if (name == nullptr || component == nullptr || strlen(name) > 15) return FW_STATUS_INVALID_ARGUMENT;
  Locks::ScopedLock hold(g_lumofw_verbose_mutex);
  if (g_lumofw_max_component >= FW_COMPONENT_MAX) return FW_STATUS_TOO_MANY_COMPONENTS;
  lumofw_verbose_& e = g_lumofw_verbose[g_lumofw_max_component];
  e.flag = 0;
  e.level = 0;
  snprintf(e.name, sizeof e.name, "%s", name);
  *component = g_lumofw_max_component++;
  return FW_STATUS_OK;
}

FWStatus_t FW_UnregisterComponent(unsigned) {
  LUMOFW_DEBUG(LumoFirewall::kLogApi, 0, "%s.\n", __func__);
  return FW_STATUS_NOT_SUPPORTED;
}

FWStatus_t FW_GetLibVerboseLevel(unsigned component, int* level) {
  if (component < g_lumofw_max_component && level != nullptr) {
    *level = g_lumofw_verbose[component].level;
    LUMOFW_DEBUG(LumoFirewall::kLogApi, 0, "got component %u (%s) log level %d\n", component,
                 g_lumofw_verbose[component].name, *level);
    return FW_STATUS_OK;
  }
  LUMOFW_LOG(LumoFirewall::kLogWarning, "attempting to get verbose level of unknown component %u\n", component);
  return FW_STATUS_COMPONENT_NOT_FOUND;
}

void FW_SetLibVerboseLevel(unsigned component, int level) {
  if (component != FW_COMPONENT_ALL && component >= g_lumofw_max_component) {
    LUMOFW_LOG(LumoFirewall::kLogWarning, "attempting to set verbose level of unknown component %u\n", component);
    return;
  }
  unsigned first = component == FW_COMPONENT_ALL ? 0 : component;
  unsigned last = component == FW_COMPONENT_ALL ? g_lumofw_max_component : component + 1;
  for (unsigned c = first; c < last; ++c) {
    g_lumofw_verbose[c].level = level;
    LUMOFW_DEBUG(LumoFirewall::kLogApi, 0, "set component %s log level to %d\n", g_lumofw_verbose[c].name, level);
  }
}

void FW_SetLibPrettyPrinting(FWPrettyPrinting_t hook, void* context) {
  LUMOFW_DEBUG(LumoFirewall::kLogApi, 0, "%s.\n", __func__);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  g_lumofw_pretty_printing = hook;
  g_lumofw_pretty_printing_context = context;
}

}  // extern "C"
