// Address, port, Ethernet type, protocol and component texts.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lumofw/log.h"
#include "lumofw/util.h"

namespace {

using Copy = std::unique_ptr<char, void (*)(void*)>;
Copy Dup(const char* text) { return Copy(text ? strdup(text) : nullptr, free); }

// Splits a copy at the first of `seps` found in that order of preference.
char* SplitAt(char* text, const char* sep) {
  char* at = strstr(text, sep);
  if (at == nullptr) return nullptr;
  *at = '\0';
  return at + 1;
}

bool ReadMac(const char* text, char sep, uint8_t out[6], const char** rest) {
  unsigned v[6];
  int used = 0;
  char format[64];
  snprintf(format, sizeof format, "%%2x%c%%2x%c%%2x%c%%2x%c%%2x%c%%2x%%n", sep, sep, sep, sep, sep);
  if (sscanf(text, format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &used) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = uint8_t(v[i]);
  *rest = text + used;
  return true;
}

// Up to `max` tokens of a list separated by commas and blanks, each read by
// `one(token, index)`; a token it refuses fails the whole list.
template <class One>
int ParseList(const char* text, const char* what, unsigned max, unsigned* count, One one) {
  Copy copy = Dup(text);
  if (!copy) {
    Logger(4, "lumofw: %s:%s():%d invalid %s: %s\n", "LumoFWUtil", __func__, __LINE__, what, text ? text : "");
    return 0;
  }
  unsigned n = 0;
  char* save = nullptr;
  for (char* t = strtok_r(copy.get(), ", \t", &save); t != nullptr && n < max; t = strtok_r(nullptr, ", \t", &save)) {
    if (!one(t, n)) return 0;
    ++n;
  }
  *count = n;
  return 1;
}

}  // namespace

extern "C" {

int ParseMACString(const char* text, uint8_t mac[6], uint8_t mask[6]) {
  if (text == nullptr || mac == nullptr || mask == nullptr) return 0;
  uint8_t a[6], m[6];
  const char* rest = nullptr;
  const bool slash = strchr(text, '/') != nullptr;
  bool ok = false;
  for (char sep : {':', '-'}) {
    if (!ReadMac(text, sep, a, &rest)) continue;
    if (!slash) {
      ok = *rest == '\0';
      memset(m, 0xff, 6);
    } else {
      ok = *rest == '/' && ReadMac(rest + 1, sep, m, &rest) && *rest == '\0';
    }
    if (ok) break;
  }
  if (!ok) return 0;
  for (int i = 0; i < 6; ++i) {
    mac[i] = a[i] & m[i];
    mask[i] = m[i];
  }
  return 1;
}

int ParseIPv4String(const char* text, uint32_t* addr, uint32_t* second, unsigned* range) {
  if (text == nullptr || addr == nullptr || second == nullptr || range == nullptr) return 0;
  Copy copy = Dup(text);
  if (!copy) return 0;
  bool isRange = strchr(copy.get(), '-') != nullptr;
  char* tail = SplitAt(copy.get(), isRange ? "-" : "/");
  uint32_t a = 0, b = 0xFFFFFFFFu;
  if (lumo_inet_pton(AF_INET, copy.get(), &a) != 1) return 0;
  if (tail != nullptr && lumo_inet_pton(AF_INET, tail, &b) != 1) {
    long prefix = 0;
    if (isRange || !Str2CIDR4(tail, &prefix) || !cidr2ipv4mask(unsigned(prefix), &b)) return 0;
  }
  if (isRange && ntohl(a) >= ntohl(b)) return 0;
  *range = isRange;
  *addr = isRange ? a : (a & b);
  *second = b;
  return 1;
}

int ParseIPv6String(const char* text, uint8_t addr[16], uint8_t second[16], unsigned* range) {
  if (text == nullptr || addr == nullptr || second == nullptr || range == nullptr) return 0;
  Copy copy = Dup(text);
  if (!copy) return 0;
  bool isRange = strchr(copy.get(), '-') != nullptr;
  char* tail = SplitAt(copy.get(), isRange ? "-" : "/");
  uint8_t a[16], b[16];
  memset(b, 0xff, sizeof b);
  if (lumo_inet_pton(AF_INET6, copy.get(), a) != 1) return 0;
  if (tail != nullptr && lumo_inet_pton(AF_INET6, tail, b) != 1) {
    long prefix = 0;
    uint32_t mask[4];
    if (isRange || !Str2CIDR6(tail, &prefix) || !cidr2ipv6mask(unsigned(prefix), mask)) return 0;
    memcpy(b, mask, 16);
  }
  if (isRange) {
    uint64_t lowA, lowB;
    memcpy(&lowA, a + 8, 8);
    memcpy(&lowB, b + 8, 8);
    if (memcmp(a, b, 8) != 0 || be64toh(lowA) >= be64toh(lowB)) return 0;
  } else {
    for (int i = 0; i < 16; ++i) a[i] &= b[i];
  }
  *range = isRange;
  memcpy(addr, a, 16);
  memcpy(second, b, 16);
  return 1;
}

int ParsePortString(const char* text, uint16_t* lo, uint16_t* hi) {
  if (text == nullptr || lo == nullptr || hi == nullptr) return 0;
  *lo = 0;
  *hi = 0;
  long a = 0, b = 0;
  if (strchr(text, '-') == nullptr && strchr(text, ':') == nullptr) {
    if (!Str2Port(text, &a)) return 0;
    *lo = htons(uint16_t(a));
    return 1;
  }
  if (!Str2PortRange(text, &a, &b)) return 0;
  *lo = htons(uint16_t(a));
  *hi = htons(uint16_t(b));
  return 1;
}

int ParseEtherTypeString(const char* text, uint16_t types[], unsigned max, unsigned* count) {
  if (max == 0 || count == nullptr || types == nullptr) return 0;
  return ParseList(text, "ethertype", max, count, [&](const char* t, unsigned n) {
    long v = 0;
    if (!Str2Long(t, 0, &v) || v < 0 || v > 65535) return false;
    types[n] = htons(uint16_t(v));
    return true;
  });
}

int ParseProtocolString(const char* text, uint8_t protos[], unsigned max, unsigned* count) {
  if (max == 0 || count == nullptr || protos == nullptr) return 0;
  return ParseList(text, "protocol", max, count, [&](const char* t, unsigned n) {
    long v = 0;
    if (const protoent* p = getprotobyname(t)) v = p->p_proto;
    else if (!Str2Long(t, 10, &v) || v < 0 || v > 255) return false;
    protos[n] = uint8_t(v);
    return true;
  });
}

int ParseCompString(const char* text, unsigned* id, const char* names[], unsigned count) {
  if (text == nullptr || id == nullptr) return 0;
  if (*text >= '0' && *text <= '9') {
    long v = 0;
    if (!Str2Long(text, 0, &v) || !(v == 255 || (v >= 0 && v <= 63))) return 0;
    *id = unsigned(v);
    return 1;
  }
  if (strcasecmp(text, "all") == 0) {
    *id = 255;
    return 1;
  }
  for (unsigned i = 0; names != nullptr && i < count; ++i) {
    if (names[i] != nullptr && strcasecmp(names[i], text) == 0) {
      *id = i;
      return 1;
    }
  }
  return 0;
}

}  // extern "C"

namespace LumoFirewall {

int fw_str2ipport(const char* text, in_addr* addr, unsigned short* port) {
  if (text == nullptr || addr == nullptr || port == nullptr) return 0;
  Copy copy = Dup(text);
  if (!copy) return 0;
  char* tail = SplitAt(copy.get(), ":");
  if (tail == nullptr) return 0;
  in_addr a{};
  long p = 0;
  bool okA = inet_pton(AF_INET, copy.get(), &a) == 1, okP = Str2Port(tail, &p);
  if (okA) *addr = a;
  if (okP) *port = static_cast<unsigned short>(p);
  return okA && okP;
}

}  // namespace LumoFirewall
