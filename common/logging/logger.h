// Structured syslog logger: one Logger object is one record, emitted as one
// LOCAL6 line when the object is destroyed. Texts and values often quote what
// peers sent (ids, keys, statuses): every line goes out printable
// (logging::PrintableText), so no peer's bytes can break or forge one.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ozn {

enum LibraryLogLevel : int32_t {
  OZN_FATAL = 1,
  OZN_ERROR = 2,
  OZN_WARNING = 3,
  OZN_INFO = 4,
  OZN_DEBUG = 5,
  OZN_TRACE = 6,
};

class Logger {
 public:
  explicit Logger(LibraryLogLevel level);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger();

  Logger& subcomp(const char* name);
  Logger& s2comp(const char* name);
  Logger& msgid(const char* id);
  Logger& entid(const char* id);
  Logger& tag(const char* tag);
  // The text's line breaks are the record's own (a report of many lines):
  // they stay, and each of its lines goes out printable.
  Logger& lines();
  Logger& put(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Logger& put() { return *this; }

  // Process-wide emission threshold, read by every thread.
  static std::atomic<int32_t> logLevel;

  // Replaces the component name by the node type found in `path`; keeps it
  // when the file cannot be read or names no node type. Runs at load with
  // "/etc/ozn_issue".
  static void LoadNodeType(const char* path);
  static std::string ComponentName();
  static void SetComponentName(const std::string& name);

  // Builds the line that FinishLogger hands to syslog ("OZN <pid> ..."), or
  // an empty string for an invalid level. Exposed for tests and for agents
  // that route records elsewhere.
  std::string FormatLine() const;

 protected:
  bool do_printf(const char* format, int size, va_list args);
  void FinishLogger();

 private:
  std::string StructuredData() const;

  int32_t level_;
  std::string msgid_;
  std::string entid_;
  std::vector<std::string> tags_;
  std::unique_ptr<std::ostringstream> text_;
  std::string subcomp_;
  const char* s2comp_ = nullptr;
  bool lines_ = false;
};

// A library's level is a plain int32_t that configuration reloads and
// command sockets change while other threads log: it is read and written
// as an atomic. Relaxed, since nothing else is published through it.
inline int32_t LoadLogLevel(const int32_t& level) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(level)).load(std::memory_order_relaxed);
}
inline void StoreLogLevel(int32_t& level, int32_t value) {
  std::atomic_ref<int32_t>(level).store(value, std::memory_order_relaxed);
}

// Which level a library may emit: at most its own level and the process's.
inline bool LogEnabled(int32_t level, const int32_t& library_level) {
  return level <= LoadLogLevel(library_level) &&
         level <= Logger::logLevel.load(std::memory_order_relaxed);
}
inline bool LogEnabled(int32_t level) {
  return level <= Logger::logLevel.load(std::memory_order_relaxed);
}

}  // namespace ozn

// Console copy of every emitted record, whatever the threshold.
extern std::atomic<bool> oznLogConsoleOutput;

namespace ozn::logging {
// Printable ASCII and well-formed UTF-8 stay; every other byte (controls,
// bytes of no UTF-8 sequence) becomes "\xNN"; line feeds too, unless kept.
std::string PrintableText(std::string_view text, bool keep_line_feeds = false);

// Default subcomponent of the program; each program defines it (the build
// generates it from the program's name).
extern const char* const kDefaultSubcomp;
}  // namespace ozn::logging

// Builds and emits a record only when enabled; use as
//   OZN_LOG(ozn::OZN_ERROR).subcomp("x").tag("errorCode:RPC1").put("...");
//   OZN_LIB_LOG(ozn::core::library_log_level, ozn::OZN_INFO).s2comp("ozn-core").put(...);
#define OZN_LOG(level)                   \
  if (!::ozn::LogEnabled(level)) {       \
  } else                                 \
    ::ozn::Logger(level)
#define OZN_LIB_LOG(library_level, level)          \
  if (!::ozn::LogEnabled(level, library_level)) {  \
  } else                                           \
    ::ozn::Logger(level)

namespace ozn {

// For a destructor's catch block, where nothing can be reported back: logs
// "Exception in <where>[: what]" under `error_tag`, a standard exception at
// `level` and anything else at FATAL, and ends the process. Must be called
// while an exception is being handled.
[[noreturn]] inline void LogExceptionAndAbort(const char* where, const char* error_tag,
                                              const char* s2comp, int32_t library_level,
                                              LibraryLogLevel level = OZN_FATAL) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    OZN_LIB_LOG(library_level, level).s2comp(s2comp).tag(error_tag).put("Exception in %s: %s", where, e.what());
  } catch (...) {
    OZN_LIB_LOG(library_level, OZN_FATAL).s2comp(s2comp).tag(error_tag).put("Exception in %s", where);
  }
  std::abort();
}

}  // namespace ozn
