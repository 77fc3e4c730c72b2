// The library's log: lines go to the host's callback when one is registered
// (FW_RegisterLogger), else to syslog. Debug lines are written only above
// their component's verbose level; other lines at their own level always.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "lumofw/locks.h"
#include "lumofw/lumofw.h"

int Logger(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vLogger(int level, const char* format, va_list args);

namespace LumoFirewall {

enum LogComponent : unsigned {
  kLogMisc = 0,
  kLogApi,
  kLogLibrary,
  kLogLexer,
  kLogParser,
  kLogIo,
  kLogMsgbuf,
  kLogCmd,
  kLogAddress,
  kLogRule,
  kLogProtocol,
  kLogUtil,
  kLogProtobuf,
  kLogPelix,
  kLogIpfix,
  kLogFlow,
  kLogFilter,
  kLogTrie,
  kLogCache,
  kLogBuiltinCount,
};

enum LogLevel { kLogError = 3, kLogWarning = 4, kLogInfo = 6, kLogDebug = 7 };

}  // namespace LumoFirewall

extern "C" {
struct lumofw_verbose_ {
  uint32_t flag;
  int32_t level;
  char name[16];
};
extern lumofw_verbose_ g_lumofw_verbose[FW_COMPONENT_MAX];
extern unsigned g_lumofw_max_component;
extern Locks::Mutex g_lumofw_verbose_mutex;
extern Locks::Mutex g_lumofw_pretty_printing_mutex;
extern FWPrettyPrinting_t g_lumofw_pretty_printing;
extern void* g_lumofw_pretty_printing_context;
}

namespace LumoFirewall {

inline bool Verbose(unsigned component, int threshold) { return g_lumofw_verbose[component].level > threshold; }

// Hands a reply's text to the printing hook under its lock; no hook, no text.
template <class... Args>
void PrettyPrint(const char* format, Args... args) {
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (g_lumofw_pretty_printing) g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
}

}  // namespace LumoFirewall

// Every source file names its unit before including this header's users:
//   #define LUMOFW_UNIT "LumoFWCmd"
#define LUMOFW_DEBUG(component, threshold, format, ...)                                                     \
  do {                                                                                                      \
    if (LumoFirewall::Verbose(component, threshold))                                                        \
      Logger(LumoFirewall::kLogDebug, "lumofw:%s %s:%s():%d " format, g_lumofw_verbose[component].name,     \
             LUMOFW_UNIT, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                   \
  } while (0)
#define LUMOFW_LOG(level, format, ...) \
  Logger(level, "lumofw: %s:%s():%d " format, LUMOFW_UNIT, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
