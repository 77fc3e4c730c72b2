// Log handles, unlevelled lines and panics.
#include <utility>

#include "platform/hxk/src/internal.h"

namespace hxk {

struct LogImpl {
  static constexpr uint32_t kMagic = 0x4c4f4721;
  uint32_t magic = kMagic;
  Host::Impl* host;
  std::string name;
  hxk_ModuleID module;
  std::atomic<int32_t> level;
  hxk_LogThrottleProps throttle;
};

namespace {

LogImpl* Valid(hxk_LogHandle h) {
  auto* log = reinterpret_cast<LogImpl*>(h);
  return log && log->magic == LogImpl::kMagic ? log : nullptr;
}

}  // namespace

void LeftoverLogs(Host::Impl& host, hxk_ModuleID id, Leftovers* out) {
  std::vector<LogImpl*> left;
  {
    std::lock_guard<std::mutex> lk(host.logMu);
    for (auto& [name, log] : host.logs) {
      if (log->module == id) left.push_back(log);
    }
  }
  for (LogImpl* log : left) {
    out->push_back("log \"" + log->name + "\"");
    hxk_LogUnregister(reinterpret_cast<hxk_LogHandle>(log));
  }
}

}  // namespace hxk

using namespace hxk;

extern "C" {

HXK_ReturnStatus hxk_LogRegister(const hxk_LogProps* props, hxk_LogHandle* out) {
  Host::Impl* host = CurrentHost();
  if (!host) return HXK_NOT_INITIALIZED;
  if (!props || !out || props->name.string[0] == '\0') return HXK_BAD_PARAM;
  std::string name(props->name.string, strnlen(props->name.string, HXK_NAME_MAX));
  std::lock_guard<std::mutex> lk(host->logMu);
  if (host->logs.count(name)) return HXK_EXISTS;
  auto* log = new LogImpl{LogImpl::kMagic, host, name, OwnerOf(props->moduleID), {props->defaultLevel},
                          props->throttle ? *props->throttle : hxk_LogThrottleProps{}};
  host->logs[name] = log;
  *out = reinterpret_cast<hxk_LogHandle>(log);
  return HXK_OK;
}

HXK_ReturnStatus hxk_LogUnregister(hxk_LogHandle handle) {
  LogImpl* log = Valid(handle);
  if (!log) return HXK_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lk(log->host->logMu);
    log->host->logs.erase(log->name);
  }
  log->magic = 0;
  delete log;
  return HXK_OK;
}

hxk_int32 hxk_LogGetCurrentLogLevel(hxk_LogHandle handle) {
  LogImpl* log = Valid(handle);
  return log ? log->level.load() : 0;
}

HXK_ReturnStatus hxk_LogSetCurrentLogLevel(hxk_LogHandle handle, hxk_int32 level) {
  LogImpl* log = Valid(handle);
  if (!log) return HXK_INVALID_HANDLE;
  log->level = level;
  return HXK_OK;
}

const char* hxk_LogGetName(hxk_LogHandle handle) {
  LogImpl* log = Valid(handle);
  return log ? log->name.c_str() : "";
}

void hxk_vLogLevel(hxk_LogHandle handle, hxk_int32 level, const char* fmt, va_list ap) {
  LogImpl* log = Valid(handle);
  if (!log) {
    hxk_vLogNoLevel(HXK_LOG_URGENCY_NORMAL, fmt, ap);
    return;
  }
  if (level > log->level.load()) return;
  if (log->throttle.type == HXK_LOG_THROTTLE_CUSTOM && log->throttle.func &&
      !log->throttle.func(log->throttle.arg)) {
    return;
  }
  log->host->log(Format(fmt, ap));
}

void hxk_LogLevel(hxk_LogHandle handle, hxk_int32 level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hxk_vLogLevel(handle, level, fmt, ap);
  va_end(ap);
}

void hxk_vLogNoLevel(hxk_uint32 urgency, const char* fmt, va_list ap) {
  Host::Impl* host = CurrentHost();
  std::string line = Format(fmt, ap);
  if (host) {
    host->log(std::move(line));
  } else {
    fprintf(stderr, "%s\n", line.c_str());
  }
}

void hxk_LogNoLevel(hxk_uint32 urgency, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hxk_vLogNoLevel(urgency, fmt, ap);
  va_end(ap);
}

void hxk_vPanic(const char* fmt, va_list ap) { Panic(Format(fmt, ap)); }

void hxk_Panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hxk_vPanic(fmt, ap);
  va_end(ap);
}

}  // extern "C"
