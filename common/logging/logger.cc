/*
 * Collects one log record in a Logger object and writes it when the object is destroyed. The
 * chained setters and put() fill in ids, tags and text; FinishLogger then checks the level, builds
 * the line and sends it to syslog, to the console, or to both. The level, the component name and
 * the state of the log socket are shared by all threads through atomics. A static object reads the
 * environment and the node-type file at load time. Text passes through PrintableText, so that
 * control bytes and broken UTF-8 appear as hex escapes.
 */
#include "common/logging/logger.h"
#include "common/logging/log_socket.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>

// Separate from the log level: with this on, FinishLogger prints a record of any valid level, even
// one that syslog is not given.
std::atomic<bool> oznLogConsoleOutput{false};

namespace ozn {

// A higher number means more output: a record goes to syslog when its level is at or below this.
std::atomic<int32_t> Logger::logLevel{OZN_INFO};

namespace {

constexpr const char* kStructuredDataId = "ozn@32473";
constexpr int kFirstBufferSize = 2048;
// The size doubles on each attempt, so the last one is 2048 * 2^10 bytes. Text that does not fit
// even then is not added to the record.
constexpr int kFormatAttempts = 11;  // 2 KiB .. 2 MiB

struct LevelInfo {
  const char* name;
  int severity;
  const char* env_word;
};

// Indexed by level minus 1, so the rows must stay in the numeric order of the levels, beginning
// with FATAL at 1. DEBUG and TRACE share a syslog severity; the "level" parameter in the record
// still tells them apart.
constexpr LevelInfo kLevels[] = {
    {"FATAL", LOG_CRIT, "PANIC"},     {"ERROR", LOG_ERR, "ERROR"},
    {"WARNING", LOG_WARNING, "WARNING"}, {"INFO", LOG_INFO, "INFO"},
    {"DEBUG", LOG_DEBUG, "VERBOSE"},  {"TRACE", LOG_DEBUG, "TRIVIA"},
};

// Null stands for a level outside the table; callers use that as their validity check.
const LevelInfo* LookupLevel(int32_t level) {
  if (level < OZN_FATAL || level > OZN_TRACE) return nullptr;
  return &kLevels[level - 1];
}

// The component name is read on every record and replaced rarely; names are
// interned and never freed so a reader never sees a dangling pointer.
std::atomic<const char*> component_name{"ozn-qev"};
std::mutex component_mutex;
// A deque keeps its elements in place when one is added at the end. A vector could move the
// strings and leave readers with a dead pointer. Being local to the function, it exists at the
// first call, even during static initialisation.
std::deque<std::string>& InternedNames() {
  static std::deque<std::string> names;
  return names;
}

// syslog(3) opens a new socket and tries to connect it on every record while
// the log socket is missing or refuses, which costs three system calls per
// line. So we probe the socket ourselves, at most once a second while it is
// down (records meanwhile are dropped, as syslog(3) would drop them) and
// every ten seconds while it is up, to notice that it went away.
constexpr int64_t kProbeDownNs = 1000000000;
constexpr int64_t kProbeUpNs = 10000000000;
// Zero lies in the past, so the first record probes.
std::atomic<int64_t> next_probe_ns{0};
std::atomic<bool> log_socket_up{false};
std::atomic<uint64_t> probe_count{0};

// The steady clock does not jump when the system time is set, which could otherwise delay a probe
// for a long time.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ProbeLogSocket() {
  probe_count.fetch_add(1, std::memory_order_relaxed);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, _PATH_LOG);
  // The log daemon may listen on either kind of socket, and connecting with the wrong kind fails,
  // so both are tried before the socket counts as down. The descriptor is closed in either case;
  // only the answer is kept.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
  }
  return false;
}

bool LogSocketUp() {
  const int64_t now = SteadyNs();
  int64_t due = next_probe_ns.load(std::memory_order_relaxed);
  if (now < due) return log_socket_up.load(std::memory_order_relaxed);
  // One thread probes; the others go by the last answer.
  if (!next_probe_ns.compare_exchange_strong(due, now + kProbeDownNs, std::memory_order_relaxed)) {
    return log_socket_up.load(std::memory_order_relaxed);
  }
  const bool up = ProbeLogSocket();
  log_socket_up.store(up, std::memory_order_relaxed);
  // Replaces the one-second claim with the real interval, counted from before the probe. With now
  // at 5 s, the next probe is due at 15 s if the socket is up and at 6 s if it is down.
  next_probe_ns.store(now + (up ? kProbeUpNs : kProbeDownNs), std::memory_order_relaxed);
  return up;
}

// A child may see another log socket (a new mount namespace): it probes anew.
void ForgetLogSocket() {
  // Runs in the child after fork, where a lock held by another thread of the parent would never be
  // released; atomic stores need none.
  next_probe_ns.store(0, std::memory_order_relaxed);
  log_socket_up.store(false, std::memory_order_relaxed);
}

long KernelThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

std::string ConsoleTimestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  ::gmtime_r(&now.tv_sec, &tm);
  char buf[96];  // room for any int the compiler cannot bound
  // UTC, hence the Z. Milliseconds are cut off, not rounded: 1999999 ns print as 001.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(now.tv_nsec / 1000000));
  return buf;
}

// Values may quote what peers sent (ids, keys): they go out printable.
void AppendParam(std::string& out, const std::string& name, std::string_view value) {
  out += ' ';
  out += logging::PrintableText(name);
  out += "=\"";
  out += logging::PrintableText(value);
  out += '"';
}

bool IsDecimalInt32(const char* text) {
  if (*text == '\0') return false;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  // strtoll would skip leading blanks, so the digits are checked first: " 5" and a lone "+" are
  // refused here.
  for (const char* q = p; *q; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure. 2147483648 parses well and then fails the range test.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  return errno == 0 && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX;
}

void ReadLogLevelFromEnvironment() {
  const char* env = std::getenv("OZN_LOG_LEVEL");
  if (env == nullptr) return;
  // Nine characters are copied and the tenth byte stays zero. A longer value is cut, but at nine
  // characters it is still longer than the longest valid word, so cutting cannot create a match.
  char word[10] = {};
  std::strncpy(word, env, 9);
  const char* chosen = nullptr;
  for (int i = 0; i < OZN_TRACE; ++i) {
    if (std::strcmp(word, kLevels[i].env_word) == 0) {
      // Row i holds level i + 1, the reverse of the lookup in LookupLevel.
      Logger::logLevel.store(i + 1, std::memory_order_relaxed);
      chosen = kLevels[i].env_word;
      break;
    }
  }
  if (chosen == nullptr) {
    ::syslog(LOG_ERR, "Invalid log level %s, ignore", word);
    Logger::logLevel.store(OZN_INFO, std::memory_order_relaxed);
    chosen = "INFO";
  }
  ::syslog(LOG_INFO, "Set log level to %s", chosen);
}

void ReadSyslogMethodFromEnvironment() {
  // No setting is stored here. Unset, DEVLOG and a decimal 32-bit number pass without an error
  // line, and the closing message is written in each case.
  const char* env = std::getenv("OZN_SYSLOG_METHOD");
  if (env != nullptr && std::strcmp(env, "DEVLOG") != 0 && !IsDecimalInt32(env)) {
    ::syslog(LOG_ERR,
             "Invalid UDP port provided in OZN_SYSLOG_METHOD environment variable: %s. "
             "Using default syslog UDP port",
             env);
  }
  ::syslog(LOG_INFO, "Use default syslog");
}

// Its constructor runs during static initialisation. It installs the fork handler for the child
// side, then applies the log level and the component name.
struct LoggerStartup {
  LoggerStartup() {
    ::pthread_atfork(nullptr, nullptr, ForgetLogSocket);
    ReadLogLevelFromEnvironment();
    Logger::LoadNodeType("/etc/ozn_issue");
    ReadSyslogMethodFromEnvironment();
  }
} logger_startup;

}  // namespace

Logger::Logger(LibraryLogLevel level)
    : level_(level), text_(std::make_unique<std::ostringstream>()) {}

// The record is written here, so a Logger used as a temporary logs at the end of its statement,
// after the whole chain of calls.
Logger::~Logger() { FinishLogger(); }

Logger& Logger::subcomp(const char* name) {
  // Null clears the value and the default is used later, whereas msgid, entid and tag ignore a
  // null or empty argument and keep what was set before.
  subcomp_ = name != nullptr ? name : "";
  return *this;
}

Logger& Logger::s2comp(const char* name) {
  // Only the pointer is kept, so the string has to live until the Logger is destroyed.
  s2comp_ = name;
  return *this;
}

Logger& Logger::msgid(const char* id) {
  if (id != nullptr && *id != '\0') msgid_ = id;
  return *this;
}

Logger& Logger::entid(const char* id) {
  if (id != nullptr && *id != '\0') entid_ = id;
  return *this;
}

Logger& Logger::tag(const char* tag) {
  if (tag != nullptr && *tag != '\0') tags_.emplace_back(tag);
  return *this;
}

Logger& Logger::lines() {
  lines_ = true;
  return *this;
}

Logger& Logger::put(const char* format, ...) {
  if (format == nullptr || *format == '\0') return *this;
  va_list args;
  va_start(args, format);
  int size = kFirstBufferSize;
  for (int attempt = 0; attempt < kFormatAttempts; ++attempt, size *= 2) {
    va_list copy;
    // vsnprintf uses up its argument list, so each attempt needs a fresh copy. A text of 5000
    // characters fails at 2048 and 4096 and fits at 8192.
    va_copy(copy, args);
    bool final = do_printf(format, size, copy);
    va_end(copy);
    if (final) break;
  }
  va_end(args);
  return *this;
}

// True means "stop trying", not "written": a format error also returns true, and then nothing is
// added.
bool Logger::do_printf(const char* format, int size, va_list args) {
  std::unique_ptr<char[]> buf(new char[size]);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(buf.get(), static_cast<size_t>(size), format, args);
#pragma GCC diagnostic pop
  if (n < 0) return true;
  // The count excludes the terminator, so n equal to size means the last character was cut off and
  // a larger buffer is needed.
  if (n < size) {
    text_->write(buf.get(), n);
    return true;
  }
  return false;
}

std::string Logger::StructuredData() const {
  // The result is used without a null check below; both callers have already refused an invalid
  // level.
  const LevelInfo* info = LookupLevel(level_);
  std::string sd = "[";
  sd += kStructuredDataId;
  AppendParam(sd, "comp", component_name.load(std::memory_order_acquire));
  AppendParam(sd, "subcomp", subcomp_.empty() ? logging::kDefaultSubcomp : subcomp_);
  if (s2comp_ != nullptr) AppendParam(sd, "s2comp", s2comp_);
  if (!entid_.empty()) AppendParam(sd, "entId", entid_);
  AppendParam(sd, "tid", std::to_string(KernelThreadId()));
  AppendParam(sd, "level", info->name);
  for (const std::string& t : tags_) {
    // Splits at the first colon: "a:b:c" gives a="b:c". Text without a colon, or with nothing
    // before it, goes out under the key "tag", and is skipped if the value is empty as well. "k:"
    // still gives k="".
    size_t colon = t.find(':');
    std::string key = colon == std::string::npos ? std::string() : t.substr(0, colon);
    std::string value = colon == std::string::npos ? t : t.substr(colon + 1);
    if (key.empty()) {
      if (value.empty()) continue;
      key = "tag";
    }
    AppendParam(sd, key, value);
  }
  sd += ']';
  return sd;
}

std::string Logger::FormatLine() const {
  if (LookupLevel(level_) == nullptr) return std::string();
  std::string line = "OZN ";
  line += std::to_string(::getpid());
  line += ' ';
  // A dash holds the place of a missing id, so the fields after it keep their position.
  line += msgid_.empty() ? "-" : logging::PrintableText(msgid_);
  line += ' ';
  line += StructuredData();
  line += ' ';
  // The line-feed choice applies to the message text alone; ids and parameters have theirs escaped
  // in any case.
  line += logging::PrintableText(text_->str(), lines_);
  return line;
}

void Logger::FinishLogger() {
  const LevelInfo* info = LookupLevel(level_);
  if (info == nullptr) {
    ::syslog(LOG_ERR, "Invalid log level %d", level_);
    return;
  }
  // The level is tested first, so a record that is filtered out neither probes the socket nor
  // builds a line.
  if (level_ <= logLevel.load(std::memory_order_relaxed) && LogSocketUp()) {
    ::syslog(info->severity | LOG_LOCAL6, "%s", FormatLine().c_str());
  }
  if (oznLogConsoleOutput.load(std::memory_order_relaxed)) {
    // One insertion per line: pieces inserted one by one interleave with
    // other threads' lines.
    std::string line = ConsoleTimestamp();
    line += ' ';
    line += StructuredData();
    line += ' ';
    line += logging::PrintableText(text_->str(), lines_);
    line += '\n';
    std::cout << line << std::flush;
  }
}

void Logger::SetComponentName(const std::string& name) {
  std::lock_guard<std::mutex> lock(component_mutex);
  auto& names = InternedNames();
  // An entry is added on each call, even for a name used before, so this suits rare changes.
  names.push_back(name);
  // The release store pairs with the acquire loads of the readers: whoever sees the new pointer
  // also sees the finished string behind it.
  component_name.store(names.back().c_str(), std::memory_order_release);
}

std::string Logger::ComponentName() { return component_name.load(std::memory_order_acquire); }

void Logger::LoadNodeType(const char* path) {
  std::ifstream in(path);
  // Without the file the current component name stays.
  if (!in.is_open()) return;
  char buf[256];
  while (in.good()) {
    buf[0] = '\0';
    // A line of 255 characters or more sets the stream's fail bit: the part read is still
    // examined, but it is the last.
    in.getline(buf, sizeof buf);
    std::string line(buf);
    if (!line.empty() && line[0] == '#') continue;
    std::vector<std::string> pieces;
    boost::split(pieces, line, boost::is_any_of(":"), boost::token_compress_on);
    // The key must match exactly, without blanks around it, and a second colon in the value makes
    // three pieces and skips the line. If several lines match, the last one wins.
    if (pieces.size() != 2 || pieces[0] != "node-type") continue;
    std::string value = boost::trim_copy(pieces[1]);
    std::vector<std::string> words;
    boost::split(words, value, boost::is_any_of(" "), boost::token_compress_on);
    // Only the first word counts: "node-type: manager extra" gives the name "manager".
    SetComponentName(boost::trim_copy(words.front()));
  }
}

}  // namespace ozn

namespace ozn::logging {

namespace {

// Length of the well-formed UTF-8 sequence of two or more bytes at `p`
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF); 0
// when there is none.
size_t Utf8Sequence(const unsigned char* p, size_t left) {
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as malformed.
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string PrintableText(std::string_view text, bool keep_line_feeds) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The loop header does not advance; each branch moves on by what it consumed, one byte or a
  // whole sequence.
  for (size_t i = 0; i < text.size();) {
    if ((p[i] >= 0x20 && p[i] < 0x7F) || (keep_line_feeds && p[i] == '\n')) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    if (size_t n = Utf8Sequence(p + i, text.size() - i); n != 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Escapes a single byte and tries again at the next, so one bad byte does not swallow good
    // text after it: C3 followed by "(" comes out as \xc3(.
    out += "\\x";
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
    ++i;
  }
  return out;
}

uint64_t LogSocketProbes() { return probe_count.load(std::memory_order_relaxed); }

}  // namespace ozn::logging
