// The agent's own log record. A statement tests the threshold first, so an
// excluded level costs one comparison; the record formats its positional
// arguments ("%1" to "%9") once, in the constructor, and writes one LOCAL6
// line when it goes out of scope:
//
//   CFGAGENT_LOG(CfgAgent::LEVEL_ERROR, "Ioctl can not open %1", path).tag("errorCode:LCP00128");
//
// Line: OZN <pid> - [ozn@32473 comp="ozn-controller" subcomp="cfgAgent" tid="<hex>"
//       level="<name>" <tag fields>] <message>
// Severity per level (this logger's own mapping; the structured logger of
// the libraries maps fatal to 2):
//   fatal 3, error 3, warn 4, info 6, debug 7, trace 7.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace CfgAgent {

enum LogLevel : int {
  LEVEL_OFF = 0,
  LEVEL_FATAL = 1,
  LEVEL_ERROR = 2,
  LEVEL_WARN = 3,
  LEVEL_INFO = 4,
  LEVEL_DEBUG = 5,
  LEVEL_TRACE = 6,
};

// Thresholds: a statement of level L is built only when its threshold is at
// least L. Written at start-up and by the command socket; read by every
// thread without a lock.
extern int cfgAgentLogLevel;
extern int cfgAgentDfwLogLevel;
extern int cfgAgentIdsLogLevel;
extern bool cfgAgentLogConsoleOutput;

// System-log severity of an agent level; -1 outside 1..6.
int SyslogSeverity(int level);
// "fatal" .. "trace"; null outside 1..6.
const char* LevelName(int level);

// One log argument: a value and the function that prints it. A string is
// referred to, not copied: the argument lives only for its statement.
class TypeFormatter {
 public:
  union FormatValue {
    bool b;
    int i;
    unsigned int u;
    long l;
    unsigned long ul;
    unsigned long long ull;
    const char* s;
    const std::string* str;
    const void* p;
    double d;
  };
  using FormatFunction = void (*)(std::string& out, const FormatValue& value);

  TypeFormatter(bool v) : format_(FormatBoolean) { value_.b = v; }
  TypeFormatter(int v) : format_(FormatInt) { value_.i = v; }
  TypeFormatter(unsigned int v) : format_(FormatUInt) { value_.u = v; }
  TypeFormatter(long v) : format_(FormatLong) { value_.l = v; }
  TypeFormatter(unsigned long v) : format_(FormatULong) { value_.ul = v; }
  TypeFormatter(long long v) : format_(FormatLong) { value_.l = static_cast<long>(v); }
  TypeFormatter(unsigned long long v) : format_(FormatULongLong) { value_.ull = v; }
  TypeFormatter(short v) : TypeFormatter(static_cast<int>(v)) {}
  TypeFormatter(unsigned short v) : TypeFormatter(static_cast<unsigned int>(v)) {}
  TypeFormatter(unsigned char v) : TypeFormatter(static_cast<unsigned int>(v)) {}
  TypeFormatter(const char* v) : format_(FormatString) { value_.s = v; }
  TypeFormatter(const std::string& v) : format_(FormatSTLString) { value_.str = &v; }
  TypeFormatter(double v) : format_(FormatDouble) { value_.d = v; }
  template <class T, class = std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>>>
  TypeFormatter(T* v) : format_(FormatPtr) {
    value_.p = v;
  }

  std::string ToString() const;
  void AppendTo(std::string& out) const { format_(out, value_); }

  // Expands `format`: %1..%9 take the arguments, %% is one percent sign, a
  // percent sign before any other character stays as it is, and a lone one
  // at the end is dropped. A placeholder past the last argument ends the
  // text there.
  static void Format(std::string& out, const char* format, const TypeFormatter* const* args, int count);

  static void FormatBoolean(std::string& out, const FormatValue& v);
  static void FormatInt(std::string& out, const FormatValue& v);
  static void FormatUInt(std::string& out, const FormatValue& v);
  static void FormatLong(std::string& out, const FormatValue& v);
  static void FormatULong(std::string& out, const FormatValue& v);
  static void FormatULongLong(std::string& out, const FormatValue& v);
  static void FormatString(std::string& out, const FormatValue& v);
  static void FormatSTLString(std::string& out, const FormatValue& v);
  static void FormatPtr(std::string& out, const FormatValue& v);
  static void FormatDouble(std::string& out, const FormatValue& v);

 private:
  FormatValue value_;
  FormatFunction format_;
};

class Logger {
 public:
  // The text as it stands: "%" sequences are not interpreted.
  Logger(int level, const std::string& text);
  template <class... Args, class = std::enable_if_t<(sizeof...(Args) >= 1 && sizeof...(Args) <= 9)>>
  Logger(int level, const char* format, const Args&... args) : level_(level) {
    const TypeFormatter values[] = {TypeFormatter(args)...};
    const TypeFormatter* pointers[sizeof...(Args)];
    for (size_t i = 0; i < sizeof...(Args); ++i) pointers[i] = &values[i];
    TypeFormatter::Format(message_, format, pointers, static_cast<int>(sizeof...(Args)));
  }
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger();

  // Appends "key:value" (an empty tag is ignored).
  Logger& tag(const std::string& text);

  // The bracketed structured data and the whole line, as written.
  std::string StructuredData() const;
  std::string Line() const;
  const std::string& message() const { return message_; }

 private:
  int level_;
  std::vector<std::string> tags_;
  std::string message_;
};

// Low 32 bits of the calling thread's id, "%X".
std::string GetThreadIdText();
// Threshold of the structured logger the linked libraries log through.
void SetStructuredLoggerLevel(int level);
// Log sink of the socket helpers: their level 1 trace, 2 error, 3 warn,
// 4 info, anything else debug; the text is an argument, never a format.
void LogCommonMessage(int level, const char* text);

}  // namespace CfgAgent

// Builds the record only when the threshold admits the level; tags may be
// chained: CFGAGENT_LOG(level, "fmt %1", a).tag("errorCode:LCP00001");
#define CFGAGENT_LOG_AT(threshold, level, ...) \
  if ((threshold) < (level)) {                 \
  } else                                       \
    ::CfgAgent::Logger(level, __VA_ARGS__)
#define CFGAGENT_LOG(level, ...) CFGAGENT_LOG_AT(::CfgAgent::cfgAgentLogLevel, level, __VA_ARGS__)
