// IPv4 and IPv6 hosts, prefixes and ranges.
#define LUMOFW_UNIT "LumoFWAddress"
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lumofw/address.h"
#include "lumofw/exceptions.h"
#include "lumofw/util.h"

namespace LumoFirewall {

namespace {

std::string Text(int family, const void* address) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, address, text, sizeof text) == nullptr) {
    throw CInvalidAddressException(family == AF_INET ? "invalid ip address" : "invalid ip6 address");
  }
  return text;
}

template <class A>
A Parse(int family, const char* text) {
  A a{};
  if (text == nullptr || lumo_inet_pton(family, text, &a) != 1) throw CInvalidAddressException(text ? text : "");
  return a;
}

// The text split at the first `sep` into two pieces, or a failure carrying the text.
struct Halves {
  std::string first, second;
};
Halves Split(const char* text, char sep) {
  if (text == nullptr) throw CInvalidAddressException("");
  const char* at = strchr(text, sep);
  if (at == nullptr) throw CInvalidAddressException(text);
  return {std::string(text, size_t(at - text)), std::string(at + 1)};
}

uint32_t HostOrder(in_addr a) { return ntohl(a.s_addr); }

// The order of addresses reads the stored bytes as a host-order word, as
// IPv6 words are read below; ranges are checked on the numbers themselves.
uint32_t OrderWord(in_addr a) { return a.s_addr; }

uint32_t Word(const in6_addr& a, int i) {
  uint32_t w;
  std::memcpy(&w, a.s6_addr + 4 * i, 4);
  return w;
}

// Words read in host order, compared from the last to the first.
int CompareBackwards(const in6_addr& a, const in6_addr& b) {
  for (int i = 3; i >= 0; --i) {
    if (Word(a, i) != Word(b, i)) return Word(a, i) < Word(b, i) ? -1 : 1;
  }
  return 0;
}

int CompareForwards(const in6_addr& a, const in6_addr& b) {
  for (int i = 0; i < 4; ++i) {
    if (Word(a, i) != Word(b, i)) return Word(a, i) < Word(b, i) ? -1 : 1;
  }
  return 0;
}

}  // namespace

// ---- IPv4 ----

CLumoFWAddressIPv4::CLumoFWAddressIPv4(const char* text, bool negate)
    : CLumoFWAddress(negate), m_addr(Parse<in_addr>(AF_INET, text)) {}

CLumoFWAddressIPv4::CLumoFWAddressIPv4(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(&m_addr, r->u.v4.addr, 4);
}

std::string CLumoFWAddressIPv4::toString() const { return notPrefix() + "ip " + Text(AF_INET, &m_addr); }

bool CLumoFWAddressIPv4::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  std::memcpy(r->u.v4.addr, &m_addr, 4);
  return true;
}

bool CLumoFWAddressIPv4::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  return OrderWord(m_addr) < OrderWord(static_cast<const CLumoFWAddressIPv4&>(other).m_addr);
}

bool CLumoFWAddressIPv4::getAddress(in_addr* address) const {
  *address = m_addr;
  return m_negate;
}

// ---- IPv4 prefix ----

CLumoFWAddressIPv4CIDR::CLumoFWAddressIPv4CIDR(const char* text, bool negate) : CLumoFWAddress(negate) {
  Halves h = Split(text, '/');
  if (lumo_inet_pton(AF_INET, h.first.c_str(), &m_addr) != 1) throw CInvalidAddressException(text);
  if (h.second.find('.') != std::string::npos) {
    uint32_t prefix = 0;
    if (lumo_inet_pton(AF_INET, h.second.c_str(), &m_mask) != 1 || !ipv4mask2cidr(m_mask.s_addr, &prefix)) {
      throw CInvalidAddressException(text);
    }
    m_prefix = uint8_t(prefix);
  } else {
    long prefix = 0;
    if (!Str2CIDR4(h.second.c_str(), &prefix)) throw CInvalidAddressException(text);
    setPrefix(unsigned(prefix));
  }
}

CLumoFWAddressIPv4CIDR::CLumoFWAddressIPv4CIDR(in_addr address, unsigned char prefix, bool negate)
    : CLumoFWAddress(negate), m_addr(address) {
  setPrefix(prefix);
}

CLumoFWAddressIPv4CIDR::CLumoFWAddressIPv4CIDR(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(&m_addr, r->u.v4cidr.addr, 4);
  setPrefix(r->u.v4cidr.prefix);
}

void CLumoFWAddressIPv4CIDR::setPrefix(unsigned prefix) {
  if (prefix > 32) throw CInvalidAddressException(FormatText("invalid ipv4 cidr: %d", int(prefix)));
  m_prefix = uint8_t(prefix);
  cidr2ipv4mask(prefix, &m_mask.s_addr);
}

std::string CLumoFWAddressIPv4CIDR::toString() const {
  return notPrefix() + "ip " + Text(AF_INET, &m_addr) + "/" + std::to_string(m_prefix);
}

bool CLumoFWAddressIPv4CIDR::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  uint32_t net = m_addr.s_addr & m_mask.s_addr;
  std::memcpy(r->u.v4cidr.addr, &net, 4);
  r->u.v4cidr.prefix = m_prefix;
  return true;
}

bool CLumoFWAddressIPv4CIDR::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  const auto& o = static_cast<const CLumoFWAddressIPv4CIDR&>(other);
  if (m_prefix != o.m_prefix) return m_prefix < o.m_prefix;
  return OrderWord(m_addr) < OrderWord(o.m_addr);
}

bool CLumoFWAddressIPv4CIDR::getAddress(in_addr* address, unsigned char* prefix) const {
  *address = m_addr;
  *prefix = m_prefix;
  return m_negate;
}

bool CLumoFWAddressIPv4CIDR::getAddress(in_addr* address, unsigned char* prefix, in_addr* mask) const {
  *mask = m_mask;
  return getAddress(address, prefix);
}

// ---- IPv4 range ----

CLumoFWAddressIPv4Range::CLumoFWAddressIPv4Range(const char* text, bool negate) : CLumoFWAddress(negate) {
  Halves h = Split(text, '-');
  if (lumo_inet_pton(AF_INET, h.first.c_str(), &m_start) != 1 || lumo_inet_pton(AF_INET, h.second.c_str(), &m_end) != 1 ||
      HostOrder(m_start) >= HostOrder(m_end)) {
    throw CInvalidAddressException(text);
  }
}

CLumoFWAddressIPv4Range::CLumoFWAddressIPv4Range(in_addr start, in_addr end, bool negate)
    : CLumoFWAddress(negate), m_start(start), m_end(end) {
  check();
}

CLumoFWAddressIPv4Range::CLumoFWAddressIPv4Range(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(&m_start, r->u.v4range.start, 4);
  std::memcpy(&m_end, r->u.v4range.end, 4);
  check();
}

void CLumoFWAddressIPv4Range::check() const {
  if (HostOrder(m_start) >= HostOrder(m_end)) throw CInvalidIPv4RangeException(&m_start, &m_end);
}

std::string CLumoFWAddressIPv4Range::toString() const {
  return notPrefix() + "ip " + Text(AF_INET, &m_start) + "-" + Text(AF_INET, &m_end);
}

bool CLumoFWAddressIPv4Range::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  std::memcpy(r->u.v4range.start, &m_start, 4);
  std::memcpy(r->u.v4range.end, &m_end, 4);
  return true;
}

bool CLumoFWAddressIPv4Range::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  const auto& o = static_cast<const CLumoFWAddressIPv4Range&>(other);
  if (OrderWord(m_end) != OrderWord(o.m_end)) return OrderWord(m_end) < OrderWord(o.m_end);
  return OrderWord(m_start) < OrderWord(o.m_start);
}

bool CLumoFWAddressIPv4Range::getAddress(in_addr* start, in_addr* end) const {
  *start = m_start;
  *end = m_end;
  return m_negate;
}

// ---- IPv6 ----

CLumoFWAddressIPv6::CLumoFWAddressIPv6(const char* text, bool negate)
    : CLumoFWAddress(negate), m_addr(Parse<in6_addr>(AF_INET6, text)) {}

CLumoFWAddressIPv6::CLumoFWAddressIPv6(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(&m_addr, r->u.v6.addr, 16);
}

std::string CLumoFWAddressIPv6::toString() const { return notPrefix() + "ip " + Text(AF_INET6, &m_addr); }

bool CLumoFWAddressIPv6::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  std::memcpy(r->u.v6.addr, &m_addr, 16);
  return true;
}

bool CLumoFWAddressIPv6::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  return CompareBackwards(m_addr, static_cast<const CLumoFWAddressIPv6&>(other).m_addr) < 0;
}

bool CLumoFWAddressIPv6::getAddress(in6_addr* address) const {
  *address = m_addr;
  return m_negate;
}

// ---- IPv6 prefix ----

CLumoFWAddressIPv6CIDR::CLumoFWAddressIPv6CIDR(const char* text, bool negate) : CLumoFWAddress(negate) {
  Halves h = Split(text, '/');
  if (lumo_inet_pton(AF_INET6, h.first.c_str(), &m_addr) != 1) throw CInvalidAddressException(text);
  if (h.second.find(':') != std::string::npos) {
    uint32_t prefix = 0, words[4];
    if (lumo_inet_pton(AF_INET6, h.second.c_str(), &m_mask) != 1) throw CInvalidAddressException(text);
    std::memcpy(words, &m_mask, 16);
    if (!ipv6mask2cidr(words, &prefix)) throw CInvalidAddressException(text);
    m_prefix = uint8_t(prefix);
  } else {
    long prefix = 0;
    if (!Str2CIDR6(h.second.c_str(), &prefix)) throw CInvalidAddressException(text);
    setPrefix(unsigned(prefix));
  }
}

CLumoFWAddressIPv6CIDR::CLumoFWAddressIPv6CIDR(in6_addr address, unsigned char prefix, bool negate)
    : CLumoFWAddress(negate), m_addr(address) {
  setPrefix(prefix);
}

CLumoFWAddressIPv6CIDR::CLumoFWAddressIPv6CIDR(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(&m_addr, r->u.v6cidr.addr, 16);
  setPrefix(r->u.v6cidr.prefix);
}

void CLumoFWAddressIPv6CIDR::setPrefix(unsigned prefix) {
  if (prefix > 128) throw CInvalidAddressException(FormatText("invalid ipv6 cidr: %d", int(prefix)));
  m_prefix = uint8_t(prefix);
  uint32_t words[4];
  cidr2ipv6mask(prefix, words);
  std::memcpy(&m_mask, words, 16);
}

std::string CLumoFWAddressIPv6CIDR::toString() const {
  return notPrefix() + "ip " + Text(AF_INET6, &m_addr) + "/" + std::to_string(m_prefix);
}

bool CLumoFWAddressIPv6CIDR::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  for (int i = 0; i < 16; ++i) r->u.v6cidr.addr[i] = m_addr.s6_addr[i] & m_mask.s6_addr[i];
  r->u.v6cidr.prefix = m_prefix;
  return true;
}

bool CLumoFWAddressIPv6CIDR::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  const auto& o = static_cast<const CLumoFWAddressIPv6CIDR&>(other);
  if (m_prefix != o.m_prefix) return m_prefix < o.m_prefix;
  return CompareForwards(m_addr, o.m_addr) < 0;
}

bool CLumoFWAddressIPv6CIDR::getAddress(in6_addr* address, unsigned char* prefix) const {
  *address = m_addr;
  *prefix = m_prefix;
  return m_negate;
}

bool CLumoFWAddressIPv6CIDR::getAddress(in6_addr* address, unsigned char* prefix, in6_addr* mask) const {
  *mask = m_mask;
  return getAddress(address, prefix);
}

// ---- IPv6 range ----

CLumoFWAddressIPv6Range::CLumoFWAddressIPv6Range(const char* text, bool negate) : CLumoFWAddress(negate) {
  Halves h = Split(text, '-');
  if (lumo_inet_pton(AF_INET6, h.first.c_str(), &m_start) != 1 ||
      lumo_inet_pton(AF_INET6, h.second.c_str(), &m_end) != 1 || std::memcmp(&m_start, &m_end, 16) > 0) {
    throw CInvalidAddressException(text);
  }
}

CLumoFWAddressIPv6Range::CLumoFWAddressIPv6Range(in6_addr start, in6_addr end, bool negate)
    : CLumoFWAddress(negate), m_start(start), m_end(end) {
  check();
}

CLumoFWAddressIPv6Range::CLumoFWAddressIPv6Range(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(&m_start, r->u.v6range.start, 16);
  std::memcpy(&m_end, r->u.v6range.end, 16);
  check();
}

void CLumoFWAddressIPv6Range::check() const {
  if (std::memcmp(&m_start, &m_end, 16) > 0) throw CInvalidIPv6RangeException(&m_start, &m_end);
}

std::string CLumoFWAddressIPv6Range::toString() const {
  return notPrefix() + "ip " + Text(AF_INET6, &m_start) + "-" + Text(AF_INET6, &m_end);
}

bool CLumoFWAddressIPv6Range::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  std::memcpy(r->u.v6range.start, &m_start, 16);
  std::memcpy(r->u.v6range.end, &m_end, 16);
  return true;
}

bool CLumoFWAddressIPv6Range::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  const auto& o = static_cast<const CLumoFWAddressIPv6Range&>(other);
  if (int c = CompareBackwards(m_end, o.m_end)) return c < 0;
  return CompareBackwards(m_start, o.m_start) < 0;
}

bool CLumoFWAddressIPv6Range::getAddress(in6_addr* start, in6_addr* end) const {
  *start = m_start;
  *end = m_end;
  return m_negate;
}

}  // namespace LumoFirewall
