#include "agents/config/cli/cli_util.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <sstream>

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {
const char* const kLevelNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
}

bool StringToUuid(const std::string& text, UUIDType<UuidMsg>& out) {
  boost::uuids::uuid uuid{};
  std::istringstream in(text);
  in >> uuid;
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) {
    CFGAGENT_LOG(LEVEL_DEBUG, "UUID FromString failed, error: %1", "invalid uuid string \"" + text + "\"");
    return false;
  }
  uint64_t left = 0, right = 0;
  for (int i = 0; i < 8; ++i) {
    left = (left << 8) | uuid.data[i];
    right = (right << 8) | uuid.data[8 + i];
  }
  out = UUIDType<UuidMsg>(left, right);
  return true;
}

void StringToUuidMsg(const std::string& text, UuidMsg& out) {
  UUIDType<UuidMsg> id;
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
    if (value > UINT32_MAX) return false;
  }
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
