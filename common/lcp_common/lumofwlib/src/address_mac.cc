// MAC addresses, MACs with a mask and MAC ranges.
#define LUMOFW_UNIT "LumoFWAddress"
#include <netinet/ether.h>

#include <cstdio>
#include <cstring>

#include "lumofw/address.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {

namespace {

std::string MacText(const fw_ether_& m) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m.octet[0], m.octet[1], m.octet[2], m.octet[3],
           m.octet[4], m.octet[5]);
  return text;
}

// The first byte is the least significant.
uint64_t MacNumber(const fw_ether_& m) {
  uint64_t v = 0;
  for (int i = 5; i >= 0; --i) v = (v << 8) | m.octet[i];
  return v;
}

}  // namespace

CLumoFWAddressEther::CLumoFWAddressEther(const char* text, bool negate) : CLumoFWAddress(negate) {
  ether_addr parsed;
  if (text == nullptr || ether_aton_r(text, &parsed) == nullptr) throw CInvalidAddressException(text ? text : "");
  std::memcpy(m_addr.octet, parsed.ether_addr_octet, 6);
}

CLumoFWAddressEther::CLumoFWAddressEther(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(m_addr.octet, r->u.mac.a, 6);
}

std::string CLumoFWAddressEther::toString() const { return notPrefix() + "mac " + MacText(m_addr); }

bool CLumoFWAddressEther::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  std::memcpy(r->u.mac.a, m_addr.octet, 6);
  return true;
}

bool CLumoFWAddressEther::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  return std::memcmp(m_addr.octet, static_cast<const CLumoFWAddressEther&>(other).m_addr.octet, 6) < 0;
}

bool CLumoFWAddressEther::getAddress(fw_ether_* address) const {
  *address = m_addr;
  return m_negate;
}

CLumoFWAddressEtherPair::CLumoFWAddressEtherPair(const char* text, char sep) : CLumoFWAddress(false) {
  unsigned v[12];
  int used = -1;
  char format[80];
  snprintf(format, sizeof format, "%%x:%%x:%%x:%%x:%%x:%%x%c%%x:%%x:%%x:%%x:%%x:%%x%%n", sep);
  bool ok = text != nullptr && sscanf(text, format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                                      &v[9], &v[10], &v[11], &used) == 12;
  for (int i = 0; ok && i < 12; ++i) ok = v[i] <= 0xff;
  if (!ok) throw CInvalidAddressException(text ? text : "");
  for (int i = 0; i < 6; ++i) {
    m_first.octet[i] = uint8_t(v[i]);
    m_second.octet[i] = uint8_t(v[6 + i]);
  }
}

CLumoFWAddressEtherPair::CLumoFWAddressEtherPair(const FWAddress_* r) : CLumoFWAddress(r->flags & 1) {
  std::memcpy(m_first.octet, r->u.mac.a, 6);
  std::memcpy(m_second.octet, r->u.mac.b, 6);
}

std::string CLumoFWAddressEtherPair::pairText(char sep) const {
  return notPrefix() + "mac " + MacText(m_first) + sep + MacText(m_second);
}

bool CLumoFWAddressEtherPair::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  std::memcpy(r->u.mac.a, m_first.octet, 6);
  std::memcpy(r->u.mac.b, m_second.octet, 6);
  return true;
}

bool CLumoFWAddressEtherPair::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  const auto& o = static_cast<const CLumoFWAddressEtherPair&>(other);
  if (int c = std::memcmp(m_first.octet, o.m_first.octet, 6)) return c < 0;
  return std::memcmp(m_second.octet, o.m_second.octet, 6) < 0;
}

bool CLumoFWAddressEtherPair::getAddress(fw_ether_* first, fw_ether_* second) const {
  *first = m_first;
  *second = m_second;
  return m_negate;
}

CLumoFWAddressEtherMask::CLumoFWAddressEtherMask(const char* text, bool negate) : CLumoFWAddressEtherPair(text, '/') {
  m_negate = negate;
}

CLumoFWAddressEtherRange::CLumoFWAddressEtherRange(const char* text, bool negate) : CLumoFWAddressEtherPair(text, '-') {
  m_negate = negate;
  check();
}

CLumoFWAddressEtherRange::CLumoFWAddressEtherRange(fw_ether_ start, fw_ether_ end, bool negate)
    : CLumoFWAddressEtherPair(start, end, negate) {
  check();
}

CLumoFWAddressEtherRange::CLumoFWAddressEtherRange(const FWAddress_* r) : CLumoFWAddressEtherPair(r) { check(); }

void CLumoFWAddressEtherRange::check() const {
  if (MacNumber(m_first) < MacNumber(m_second)) return;
  const uint8_t *a = m_first.octet, *b = m_second.octet;
  throw CInvalidEtherRangeException(FormatText(
      "invalid ethernet range: %02x:%02x:%02x:%02x:%02x:%02x-%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
      a[4], a[5], b[0], b[1], b[2], b[3], b[4], b[5]));
}

}  // namespace LumoFirewall
