// The protocol of a rule and the single matches that refine it.
#define LUMOFW_UNIT "LumoFWProtocolSpecList"
#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>

#include "lumofw/exceptions.h"
#include "lumofw/protocol.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

void PutBE(uint8_t* at, uint16_t v) {
  const uint16_t n = htons(v);
  std::memcpy(at, &n, 2);
}

template <class T>
void Put(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

std::string Format(const char* format, unsigned a, unsigned b = 0) {
  char text[64];
  snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

// ---- Protocol ----

CLumoFWProtocol::CLumoFWProtocol(bool defined, uint16_t number, bool layer3, bool negate)
    : m_number(number), m_layer3(layer3), m_negate(negate), m_defined(defined) {
  if (!defined && negate) throw CUnsupportedException("protocol is not defined but not protocol flag is set");
}

bool CLumoFWProtocol::toMessage(void*, unsigned, unsigned* written) {
  if (written) *written = 0;
  return true;
}

void CLumoFWProtocol::setProtocol(unsigned short number, bool negate) {
  m_defined = true;
  m_number = number;
  m_negate = negate;
}

std::string CLumoFWProtocol::text(const char* l3, const char* l2) const {
  std::string out = m_negate ? "not " : "";
  out += m_layer3 ? l3 : l2;
  if (!m_defined) return out + " any";
  if (!m_layer3) return out + Format(" 0x%04x", m_number);
  struct protoent entry {};
  struct protoent* found = nullptr;
  char scratch[1024];
  if (getprotobynumber_r(m_number, &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
    return out + " " + found->p_name;
  }
  return out + Format(" %d", m_number);
}

// ---- Matches ----

uint16_t SpecHeader(uint8_t dir, bool negate, FWProtocolSpecType_t type) {
  return uint16_t((dir & 0x3) | (negate ? 0x4 : 0) | ((unsigned(type) & 0xFF) << 3));
}

CLumoFWProtocolSpec::CLumoFWProtocolSpec(uint8_t dir, bool negate) : m_dir(dir), m_negate(negate) {
  if (dir >= 3) throw CInvalidProtocolSpecDirException(dir);
}

void CLumoFWProtocolSpec::setDir(uint8_t dir) {
  if (dir >= 3) throw CInvalidProtocolSpecDirException(dir);
  m_dir = dir;
}

bool CLumoFWProtocolSpec::fits(unsigned length, unsigned* written) const {
  if (length < getMsgSize()) return false;
  if (written) *written = getMsgSize();
  return true;
}

CLumoFWProtocolSpecL4Port::CLumoFWProtocolSpecL4Port(uint8_t dir, const char* text)
    : CLumoFWProtocolSpec(dir, false) {
  long port = 0;
  if (!Str2Port(text, &port)) throw CInvalidL4PortException(text ? text : "");
  m_port = uint16_t(port);
}

std::string CLumoFWProtocolSpecL4Port::toString() const { return notText() + "port " + std::to_string(m_port); }

bool CLumoFWProtocolSpecL4Port::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (!fits(length, written)) return false;
  PutBE(static_cast<uint8_t*>(buffer), m_port);
  return true;
}

CLumoFWProtocolSpecL4PortRange::CLumoFWProtocolSpecL4PortRange(uint8_t dir, uint16_t low, uint16_t high, bool negate)
    : CLumoFWProtocolSpec(dir, negate), m_low(low), m_high(high) {
  if (low >= high) throw CInvalidL4PortRangeException(low, high);
}

CLumoFWProtocolSpecL4PortRange::CLumoFWProtocolSpecL4PortRange(uint8_t dir, const char* text)
    : CLumoFWProtocolSpec(dir, false) {
  long low = 0, high = 0;
  if (!Str2PortRange(text, &low, &high)) throw CInvalidL4PortRangeException(text ? text : "");
  m_low = uint16_t(low);
  m_high = uint16_t(high);
}

std::string CLumoFWProtocolSpecL4PortRange::toString() const {
  return notText() + "port " + Format("%d-%d", m_low, m_high);
}

bool CLumoFWProtocolSpecL4PortRange::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (!fits(length, written)) return false;
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, 6);
  PutBE(b, m_low);
  PutBE(b + 2, m_high);
  return true;
}

CLumoFWProtocolSpecL4PortSet::CLumoFWProtocolSpecL4PortSet(uint8_t dir, const uint32_t* ranges, unsigned count,
                                                           bool negate)
    : CLumoFWProtocolSpec(dir, negate) {
  if (count > 7) throw CTooManyL4PortException(int(count));
  for (unsigned i = 0; i < count; ++i) addPortRange(ranges[i]);
}

CLumoFWProtocolSpecL4PortSet::CLumoFWProtocolSpecL4PortSet(uint8_t dir, const uint16_t* slots, unsigned count,
                                                           uint16_t bitmap, bool negate)
    : CLumoFWProtocolSpec(dir, negate) {
  if (count > FW_PORT_SET_SLOTS) throw CTooManyL4PortException(int(count));
  for (unsigned i = 0; i < count;) {
    if (bitmap & (1u << i)) {
      if (i + 1 >= count || (bitmap & (1u << (i + 1))) || slots[i] >= slots[i + 1]) {
        throw CInvalidL4PortException(unsigned(slots[i]));
      }
      addPortRange(slots[i], slots[i + 1]);
      i += 2;
    } else {
      addPort(slots[i]);
      i += 1;
    }
  }
}

CLumoFWProtocolSpecL4PortSet::CLumoFWProtocolSpecL4PortSet(uint8_t dir, const char* text)
    : CLumoFWProtocolSpec(dir, false) {
  const std::string all = text ? text : "";
  unsigned counted = 0;
  size_t at = 0;
  while (counted <= FW_PORT_SET_SLOTS) {
    at = all.find_first_not_of(" \t,", at);
    if (at == std::string::npos) break;
    const size_t end = all.find_first_of(" \t,", at);
    const std::string token = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    if (counted == FW_PORT_SET_SLOTS) throw CTooManyL4PortException(int(FW_PORT_SET_SLOTS + 1));
    long low = 0, high = 0;
    if (token.find('-') != std::string::npos) {
      if (!Str2PortRange(token.c_str(), &low, &high)) throw CInvalidL4PortException(all);
      counted += 2;
      if (counted <= FW_PORT_SET_SLOTS) addPortRange(uint16_t(low), uint16_t(high));
    } else {
      if (!Str2Port(token.c_str(), &low)) throw CInvalidL4PortException(all);
      counted += 1;
      addPort(uint16_t(low));
    }
    if (end == std::string::npos) break;
  }
}

bool CLumoFWProtocolSpecL4PortSet::addPort(uint16_t port) {
  if (slotsUsed() + 1 > FW_PORT_SET_SLOTS) throw CTooManyL4PortException(int(slotsUsed() + 1));
  return m_ports.insert(port).second;
}

bool CLumoFWProtocolSpecL4PortSet::addPortRange(uint32_t range) {
  if (slotsUsed() + 2 > FW_PORT_SET_SLOTS) throw CTooManyL4PortException(int(slotsUsed() + 2));
  return m_ranges.insert(range).second;
}

std::string CLumoFWProtocolSpecL4PortSet::toString() const {
  if (m_ports.empty() && m_ranges.empty()) return "";
  std::string out = notText() + "port {";
  bool first = true;
  auto add = [&](const std::string& item) {
    if (!first) out += ", ";
    out += item;
    first = false;
  };
  for (uint32_t r : m_ranges) add(Format("%u-%u", r & 0xFFFF, r >> 16));
  for (uint16_t p : m_ports) add(Format("%u", p));
  return out + "}";
}

bool CLumoFWProtocolSpecL4PortSet::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (!fits(length, written)) return false;
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, 36);
  unsigned slot = 0;
  uint16_t bitmap = 0;
  for (uint32_t r : m_ranges) {
    bitmap = uint16_t(bitmap | (1u << slot));
    PutBE(b + 2 + 2 * slot++, uint16_t(r & 0xFFFF));
    PutBE(b + 2 + 2 * slot++, uint16_t(r >> 16));
  }
  for (uint16_t p : m_ports) PutBE(b + 2 + 2 * slot++, p);
  b[0] = uint8_t(slot & 0x0F);
  Put<uint16_t>(b + 32, bitmap);
  return true;
}

CLumoFWProtocolSpecTCPFlags::CLumoFWProtocolSpecTCPFlags(uint8_t dir, uint16_t flags, bool negate)
    : CLumoFWProtocolSpec(dir, negate), m_flags(flags) {
  if (flags >= 512) throw CInvalidTCPFlagsException(flags);
}

std::string CLumoFWProtocolSpecTCPFlags::toString() const { return notText() + "flag " + Format("0x%04x", m_flags); }

bool CLumoFWProtocolSpecTCPFlags::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (!fits(length, written)) return false;
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, 6);
  Put<uint16_t>(b, uint16_t(m_flags & 0x1FF));
  return true;
}

CLumoFWProtocolSpecTCPOptions::CLumoFWProtocolSpecTCPOptions(uint8_t dir, const uint8_t* options, unsigned length,
                                                             bool negate)
    : CLumoFWProtocolSpec(dir, negate), m_length(length) {
  if (length > FW_TCP_OPTIONS_MAX) throw CTCPOptionsTooLongException(int(length));
  if (length > 0) std::memcpy(m_options, options, length);
}

std::string CLumoFWProtocolSpecTCPOptions::toString() const {
  std::string out = notText() + "tcpoptions 0x";
  for (unsigned i = 0; i < m_length; ++i) out += Format("%02x", m_options[i]);
  return out;
}

bool CLumoFWProtocolSpecTCPOptions::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (!fits(length, written)) return false;
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, 42);
  Put<uint16_t>(b, uint16_t(m_length));
  std::memcpy(b + 2, m_options, m_length);
  return true;
}

std::string CLumoFWProtocolSpecICMPType::toString() const {
  if (m_hasCode) return notText() + "typecode " + Format("%d:%d", m_type, m_code);
  return notText() + "icmptype " + std::to_string(m_type);
}

bool CLumoFWProtocolSpecICMPType::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (!fits(length, written)) return false;
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, 6);
  b[0] = uint8_t(1 | (m_hasCode ? 2 : 0));
  b[4] = m_type;
  b[5] = m_hasCode ? m_code : 0;
  return true;
}

bool CLumoFWProtocolSpecModifier::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (!fits(length, written)) return false;
  uint16_t word;
  std::memcpy(&word, buffer, 2);
  word = uint16_t(word | bits());
  std::memcpy(buffer, &word, 2);
  return true;
}

CLumoFWProtocolSpecDSCP::CLumoFWProtocolSpecDSCP(uint8_t dscp) : m_dscp(dscp) {
  if (dscp >= 64) throw CUnsupportedException(60, "bad dscp markings");
}

}  // namespace LumoFirewall
