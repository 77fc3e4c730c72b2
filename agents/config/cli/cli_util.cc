/*
 * Converts the identifiers, addresses and log levels that commands carry to and from text, and
 * writes JSON strings straight into a text buffer. StringToUuid and ParseUint32 store a result
 * only after the whole text is accepted, while StringToUuidMsg turns a failure into a value
 * instead of reporting it. The level functions share one name table, whose index is the number
 * kept in cfgAgentLogLevel.
 */
#include "agents/config/cli/cli_util.h"

#include <cstdio>

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {
const char* const kLevelNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Accepts what reading a uuid from a stream accepted, which every row's id
// went through before: blanks before any digit or dash, either case, nothing
// after the last digit.
bool StringToUuid(const std::string& text, UUIDType<UuidMsg>& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Skips blanks, then takes one character, or gives -1 at the end. Cast to char, that -1 is no
  // hex digit, so text that is too short fails without a length check.
  auto next = [&p, end]() -> int {
    while (p < end && IsBlank(*p)) ++p;
    return p < end ? static_cast<unsigned char>(*p++) : -1;
  };
  uint64_t half[2] = {0, 0};
  bool ok = true;
  for (int i = 0; i < 16 && ok; ++i) {
    const int hi = HexValue(static_cast<char>(next()));
    const int lo = hi < 0 ? -1 : HexValue(static_cast<char>(next()));
    // A dash must follow bytes 3, 5, 7 and 9, which gives the 8-4-4-4-12 grouping. After other
    // bytes next() is not called, so a dash there is read as a bad digit.
    ok = lo >= 0 && ((i != 3 && i != 5 && i != 7 && i != 9) || next() == '-');
    if (ok) half[i / 8] = (half[i / 8] << 8) | static_cast<uint64_t>(hi << 4 | lo);
  }
  if (!ok || p != end) {
    CFGAGENT_LOG(LEVEL_DEBUG, "UUID FromString failed, error: %1", "invalid uuid string \"" + text + "\"");
    return false;
  }
  out = UUIDType<UuidMsg>(half[0], half[1]);
  return true;
}

void StringToUuidMsg(const std::string& text, UuidMsg& out) {
  UUIDType<UuidMsg> id;
  // The result can be ignored because a failed parse leaves id as constructed, and both halves are
  // set either way.
  StringToUuid(text, id);
  out.set_left(id.left);
  out.set_right(id.right);
}

bool ParseUint32(const std::string& text, uint32_t& out, bool signs) {
  size_t at = 0;
  bool negative = false;
  if (signs && at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (value > UINT32_MAX) return false;
  }
  // With signs allowed, "-1" becomes 4294967295.
  out = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return true;
}

std::string Ipv4ToString(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return buf;
}

std::string IpAddressMsgToString(const talvor::ozn::velkdb::IpAddressMsg& address) {
  return address.has_ipv4() ? Ipv4ToString(address.ipv4()) : std::string();
}

std::string MacAddressMsgToString(const talvor::ozn::velkdb::MacAddressMsg& address) {
  if (!address.has_mac()) return std::string();
  uint64_t m = address.mac();
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", static_cast<unsigned char>(m >> 40),
                static_cast<unsigned char>(m >> 32), static_cast<unsigned char>(m >> 24),
                static_cast<unsigned char>(m >> 16), static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m));
  return buf;
}

std::string LogLevelToString(int level) { return level >= 0 && level <= 6 ? kLevelNames[level] : std::string(); }

int LogLevelFromString(const std::string& name) {
  for (int i = 0; i <= 6; ++i) {
    if (name == kLevelNames[i]) return i;
  }
  return -1;
}

std::string GetAgentLogLevel() { return LogLevelToString(cfgAgentLogLevel); }

void AppendJsonString(std::string& out, const std::string& text) {
  const char* p = text.c_str();
  out += '"';
  for (;;) {
    const char* run = p;
    while (static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    // Plain bytes are copied as one run. The unsigned comparison lets bytes from 0x80 up through,
    // and NUL ends the run like a control character.
    out.append(run, static_cast<size_t>(p - run));
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == 0) break;
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      }
    }
  }
  out += '"';
}

bool SetAgentLogLevel(const std::string& name) {
  int level = LogLevelFromString(name);
  if (level < 0) return false;
  cfgAgentLogLevel = level;
  SetStructuredLoggerLevel(level);
  return true;
}

}  // namespace CfgAgent
