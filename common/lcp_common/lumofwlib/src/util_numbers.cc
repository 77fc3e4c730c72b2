// Numbers, ports, masks and byte order.
#include <arpa/inet.h>
#include <ctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lumofw/util.h"

namespace {

template <class T, class Conv>
int Convert(const char* text, int base, T* value, Conv conv) {
  if (text == nullptr || value == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  *value = conv(text, &end, base);
  return errno == 0 && end != text && *end == '\0';
}

int InRange(const char* text, long* value, long high) {
  long v = 0;
  if (!Str2Long(text, 10, &v) || v < 0 || v > high) return 0;
  *value = v;
  return 1;
}

// Two ports joined by "-" (looked for first) or ":", a digit after it.
int PortPair(const char* text, long* lo, long* hi) {
  if (text == nullptr || lo == nullptr || hi == nullptr) return 0;
  const char* sep = strchr(text, '-');
  if (sep == nullptr) sep = strchr(text, ':');
  if (sep == nullptr || !isdigit(static_cast<unsigned char>(sep[1]))) return 0;
  char* first = strndup(text, size_t(sep - text));
  if (first == nullptr) return 0;
  long a = 0, b = 0;
  int ok = Str2Port(first, &a) && Str2Port(sep + 1, &b);
  free(first);
  if (!ok) return 0;
  *lo = a;
  *hi = b;
  return 1;
}

}  // namespace

extern "C" {

uint64_t ntohll(uint64_t v) { return __builtin_bswap64(v); }
uint64_t htonll(uint64_t v) { return __builtin_bswap64(v); }

int Strncpy(char* dst, const char* src, size_t len) {
  strncpy(dst, src, len);
  dst[len - 1] = '\0';
  return 1;
}

int lumo_inet_pton(int family, const char* text, void* dst) {
  if (text == nullptr) return 0;
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  size_t n = 0;
  while (text[n] != '\0' && !isspace(static_cast<unsigned char>(text[n]))) ++n;
  if (n == 0 || n > 45) return 0;
  char token[46];
  memcpy(token, text, n);
  token[n] = '\0';
  return inet_pton(family, token, dst);
}

int Str2Long(const char* text, int base, long* value) { return Convert(text, base, value, strtol); }

int Str2ULong(const char* text, int base, unsigned long* value) { return Convert(text, base, value, strtoul); }

int Str2Uint(const char* text, int base, unsigned* value) {
  long v = 0;
  if (value == nullptr || !Str2Long(text, base, &v)) return 0;
  *value = static_cast<unsigned>(v);
  return 1;
}

int Str2Port(const char* text, long* port) { return InRange(text, port, 65535); }
int Str2CIDR4(const char* text, long* prefix) { return InRange(text, prefix, 32); }
int Str2CIDR6(const char* text, long* prefix) { return InRange(text, prefix, 128); }

int Str2PortOrRange(const char* text, long* lo, long* hi) {
  long a = 0, b = 0;
  if (!PortPair(text, &a, &b) || a > b) return 0;
  *lo = a;
  *hi = b;
  return 1;
}

int Str2PortRange(const char* text, long* lo, long* hi) {
  long a = 0, b = 0;
  if (!PortPair(text, &a, &b) || a >= b) return 0;
  *lo = a;
  *hi = b;
  return 1;
}

int cidr2ipv4mask(unsigned prefix, uint32_t* mask) {
  if (mask == nullptr || prefix > 32) return 0;
  *mask = prefix == 0 ? 0 : htonl(~uint32_t(0) << (32 - prefix));
  return 1;
}

int ipv4mask2cidr(uint32_t mask, uint32_t* prefix) {
  uint32_t m = ntohl(mask);
  uint32_t n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  *prefix = n;
  return n == 32 || (m << n) == 0;
}

int cidr2ipv6mask(unsigned prefix, uint32_t mask[4]) {
  if (mask == nullptr || prefix > 128) return 0;
  for (unsigned i = 0; i < 4; ++i) {
    unsigned bits = prefix > 32 * i ? std::min(32u, prefix - 32 * i) : 0;
    uint32_t word = 0;
    cidr2ipv4mask(bits, &word);
    mask[i] = word;
  }
  return 1;
}

int ipv6mask2cidr(const uint32_t mask[4], uint32_t* prefix) {
  uint32_t total = 0;
  int contiguous = 1;
  bool ended = false;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t n = 0;
    int whole = ipv4mask2cidr(mask[i], &n);
    if (ended) {
      if (mask[i] != 0) contiguous = 0;
      continue;
    }
    total += n;
    if (!whole) contiguous = 0;
    if (n < 32) ended = true;
  }
  *prefix = total;
  return contiguous;
}

}  // extern "C"
