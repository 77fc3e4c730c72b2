// Names, strings, hashing, random numbers, host identity.
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/hxk/src/internal.h"

using namespace hxk;

extern "C" {

// Wraps C string and formatting calls, and adds hashing, random numbers and host identification.
// The name and string helpers that return a status check for null pointers and report text that
// does not fit; the thin wrappers pass their arguments straight on and leave the C library's
// preconditions to the caller. Seeds and identity come from the current host when there is one,
// otherwise from the system or fixed defaults.
HXK_ReturnStatus hxk_NameInitialize(hxk_Name* name, const char* text) {
  if (name == nullptr || text == nullptr) return HXK_BAD_PARAM;
  size_t n = strnlen(text, HXK_NAME_MAX);
  if (n >= HXK_NAME_MAX) {
    name->string[0] = '\0';
    return HXK_LIMIT_EXCEEDED;
  }
  memcpy(name->string, text, n + 1);
  return HXK_OK;
}

HXK_ReturnStatus hxk_NameFormat(hxk_Name* name, const char* fmt, ...) {
  if (name == nullptr || fmt == nullptr) return HXK_BAD_PARAM;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(name->string, HXK_NAME_MAX, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text needs, so n at or past the limit means it was cut.
  // The name is emptied rather than left as a prefix that could match another name.
  if (n < 0 || n >= HXK_NAME_MAX) {
    name->string[0] = '\0';
    return HXK_LIMIT_EXCEEDED;
  }
  return HXK_OK;
}

void hxk_NameCopy(hxk_Name* dst, const hxk_Name* src) { memcpy(dst, src, sizeof *dst); }

const char* hxk_NameToString(const hxk_Name* name) { return name ? name->string : ""; }

// Unlike a name, text that does not fit is kept cut and terminated. Ten characters into a size of
// 8 leave seven plus the terminator, set *length to 10 and return HXK_BUF_TOO_SMALL, so the caller
// can retry with 11.
HXK_ReturnStatus hxk_StringFormat(char* buf, size_t size, size_t* length, const char* fmt, ...) {
  if (buf == nullptr || size == 0 || fmt == nullptr) return HXK_BAD_PARAM;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0) return HXK_BAD_PARAM;
  if (length) *length = size_t(n);
  return size_t(n) < size ? HXK_OK : HXK_BUF_TOO_SMALL;
}

int hxk_Snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int hxk_Sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsprintf(buf, fmt, ap);
  va_end(ap);
  return n;
}

HXK_ReturnStatus hxk_StringCopy(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return HXK_BAD_PARAM;
  // hxk_Strlcpy returns the source length, so equality is already too long: "abcd" into size 4
  // stores "abc" and returns 4.
  return hxk_Strlcpy(dst, src, size) < size ? HXK_OK : HXK_BUF_TOO_SMALL;
}

int hxk_Vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  return vsnprintf(buf, size, fmt, ap);
}

int hxk_Sscanf(const char* str, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsscanf(str, fmt, ap);
  va_end(ap);
  return n;
}

// The source must be terminated even when little of it is copied, since strlen reads all of it. A
// size of 0 writes nothing, not even a terminator.
size_t hxk_Strlcpy(char* dst, const char* src, size_t size) {
  size_t n = strlen(src);
  if (size > 0) {
    size_t c = n < size - 1 ? n : size - 1;
    memcpy(dst, src, c);
    dst[c] = '\0';
  }
  return n;
}

// As with strncpy, a source of n or more characters leaves dst unterminated.
char* hxk_Strncpy(char* dst, const char* src, size_t n) { return strncpy(dst, src, n); }
char* hxk_Strcpy(char* dst, const char* src) { return strcpy(dst, src); }
size_t hxk_Strnlen(const char* s, size_t max) { return strnlen(s, max); }
int hxk_Strcmp(const char* a, const char* b) { return strcmp(a, b); }
int hxk_Strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
char* hxk_Strchr(const char* s, int c) { return const_cast<char*>(strchr(s, c)); }
char* hxk_Strrchr(const char* s, int c) { return const_cast<char*>(strrchr(s, c)); }
char* hxk_Strstr(const char* s, const char* needle) { return const_cast<char*>(strstr(s, needle)); }
void* hxk_Memset(void* dst, int c, size_t n) { return memset(dst, c, n); }

// 64-bit FNV-1a: each byte is mixed in before the multiply. An empty input returns the starting
// value, and data is not read then.
hxk_uint64 hxk_HashBytes(const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

hxk_uint32 hxk_Rand(hxk_uint32 seed) {
  // Schrage's method keeps 16807 * seed mod (2^31 - 1) within 32 bits.
  const int32_t m = 2147483647, a = 16807, q = 127773, r = 2836;
  int32_t s = int32_t(seed % uint32_t(m));
  // Zero would map to zero forever, so it and multiples of m start from 1. Results stay within 1
  // to m - 1 and can be fed back as the next seed.
  if (s == 0) s = 1;
  // Seed 1 gives 16807. Seed 127773 gives 0 - 2836, which the next line lifts by m to 2147480811,
  // the true product.
  int32_t t = a * (s % q) - r * (s / q);
  if (t <= 0) t += m;
  return hxk_uint32(t);
}

hxk_uint32 hxk_GetRandSeed(void) {
  Host::Impl* host = CurrentHost();
  if (host && host->seed != 0) return host->seed;
  hxk_uint32 seed = 0;
  while (seed == 0) hxk_RandomGet(&seed, sizeof seed);
  return seed;
}

HXK_ReturnStatus hxk_RandomGet(void* buf, size_t length) {
  if (buf == nullptr) return HXK_BAD_PARAM;
  auto* p = static_cast<unsigned char*>(buf);
  while (length > 0) {
    // getrandom may fill less than asked or be interrupted, hence the loop. On failure the front
    // of the buffer may already be overwritten.
    ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HXK_FAILURE;
    }
    p += n;
    length -= size_t(n);
  }
  return HXK_OK;
}

const char* hxk_SystemGetBuildType(void) {
  Host::Impl* host = CurrentHost();
  return host ? host->config.buildType.c_str() : "RELEASE";
}

HXK_ReturnStatus hxk_SystemGetIDString(char* buf, size_t size) {
  char hostname[64] = "localhost";
  // One byte less than the array is offered; the initializer zeroed the last one, so a cut host
  // name is still terminated.
  gethostname(hostname, sizeof hostname - 1);
  Host::Impl* host = CurrentHost();
  size_t len = 0;
  return hxk_StringFormat(buf, size, &len, "%s %s %s", hxk_SystemGetBuildType(), "2.5.0",
                          host ? host->config.name.c_str() : hostname);
}

}  // extern "C"
