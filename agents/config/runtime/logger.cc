#include "agents/config/runtime/logger.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "common/logging/logger.h"

namespace CfgAgent {

int cfgAgentLogLevel = LEVEL_INFO;
int cfgAgentDfwLogLevel = LEVEL_INFO;
int cfgAgentIdsLogLevel = LEVEL_INFO;
bool cfgAgentLogConsoleOutput = true;

namespace {

struct LevelRow {
  const char* name;
  int severity;
};
// Index = level. Fatal shares error's severity in this logger.
constexpr LevelRow kLevels[] = {
    {nullptr, -1}, {"fatal", LOG_ERR}, {"error", LOG_ERR}, {"warn", LOG_WARNING},
    {"info", LOG_INFO}, {"debug", LOG_DEBUG}, {"trace", LOG_DEBUG},
};

void AppendPrintf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendPrintf(std::string& out, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

void AppendField(std::string& sd, const std::string& name, const std::string& value) {
  sd += ' ';
  sd += name;
  sd += "=\"";
  sd += value;
  sd += '"';
}

std::string UtcTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

}  // namespace

int SyslogSeverity(int level) { return level >= 1 && level <= 6 ? kLevels[level].severity : -1; }

const char* LevelName(int level) { return level >= 1 && level <= 6 ? kLevels[level].name : nullptr; }

std::string TypeFormatter::ToString() const {
  std::string out;
  format_(out, value_);
  return out;
}

void TypeFormatter::FormatBoolean(std::string& out, const FormatValue& v) { out += v.b ? "true" : "false"; }
void TypeFormatter::FormatInt(std::string& out, const FormatValue& v) { AppendPrintf(out, "%d", v.i); }
void TypeFormatter::FormatUInt(std::string& out, const FormatValue& v) { AppendPrintf(out, "%u", v.u); }
void TypeFormatter::FormatLong(std::string& out, const FormatValue& v) { AppendPrintf(out, "%ld", v.l); }
void TypeFormatter::FormatULong(std::string& out, const FormatValue& v) { AppendPrintf(out, "%lu", v.ul); }
void TypeFormatter::FormatULongLong(std::string& out, const FormatValue& v) { AppendPrintf(out, "%llu", v.ull); }
void TypeFormatter::FormatString(std::string& out, const FormatValue& v) {
  if (v.s) out += v.s;
}
void TypeFormatter::FormatSTLString(std::string& out, const FormatValue& v) { out += *v.str; }
void TypeFormatter::FormatPtr(std::string& out, const FormatValue& v) { AppendPrintf(out, "%p", v.p); }
void TypeFormatter::FormatDouble(std::string& out, const FormatValue& v) { AppendPrintf(out, "%f", v.d); }

void TypeFormatter::Format(std::string& out, const char* format, const TypeFormatter* const* args, int count) {
  if (format == nullptr) return;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      const char* next = p;
      while (*next && *next != '%') ++next;
      out.append(p, static_cast<size_t>(next - p));
      p = next;
      continue;
    }
    char c = p[1];
    if (c == '\0') return;
    if (c >= '1' && c <= '9') {
      int n = c - '1';
      if (n >= count) return;
      args[n]->AppendTo(out);
    } else if (c == '%') {
      out += '%';
    } else {
      out += '%';
      out += c;
    }
    p += 2;
  }
}

Logger::Logger(int level, const std::string& text) : level_(level), message_(text) {}

Logger& Logger::tag(const std::string& text) {
  if (!text.empty()) tags_.push_back(text);
  return *this;
}

std::string Logger::StructuredData() const {
  std::string sd = "[ozn@32473";
  AppendField(sd, "comp", "ozn-controller");
  AppendField(sd, "subcomp", "cfgAgent");
  AppendField(sd, "tid", GetThreadIdText());
  const char* name = LevelName(level_);
  AppendField(sd, "level", name ? name : "");
  for (const std::string& t : tags_) {
    size_t colon = t.find(':');
    std::string key = colon == std::string::npos ? std::string() : t.substr(0, colon);
    std::string value = colon == std::string::npos ? t : t.substr(colon + 1);
    if (key.empty()) {
      if (value.empty()) continue;
      key = "tag";
    }
    AppendField(sd, key, value);
  }
  sd += ']';
  return sd;
}

std::string Logger::Line() const {
  std::string line = "OZN ";
  line += std::to_string(::getpid());
  line += " - ";
  line += StructuredData();
  line += ' ';
  line += message_;
  return line;
}

Logger::~Logger() {
  int severity = SyslogSeverity(level_);
  if (severity < 0) {
    ::syslog(LOG_ERR, "Invalid log level %d", level_);
    return;
  }
  std::string sd = StructuredData();
  std::string line = "OZN " + std::to_string(::getpid()) + " - " + sd + " " + message_;
  ::syslog(LOG_LOCAL6 | severity, "%s", line.c_str());
  if (cfgAgentLogConsoleOutput) {
    // One insertion, so lines of other threads do not cut into it.
    std::string console = UtcTimestamp() + " " + sd + " " + message_ + "\n";
    std::cout << console << std::flush;
  }
}

std::string GetThreadIdText() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pthread_self())));
  return buf;
}

void SetStructuredLoggerLevel(int level) { ozn::Logger::logLevel.store(level); }

void LogCommonMessage(int level, const char* text) {
  int agent;
  switch (level) {
    case 1: agent = LEVEL_TRACE; break;
    case 2: agent = LEVEL_ERROR; break;
    case 3: agent = LEVEL_WARN; break;
    case 4: agent = LEVEL_INFO; break;
    default: agent = LEVEL_DEBUG; break;
  }
  CFGAGENT_LOG(agent, "%1", text ? text : "");
}

}  // namespace CfgAgent
