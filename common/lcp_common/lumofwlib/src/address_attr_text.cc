// Attribute values written as text, as the configuration language reads them.
#define LUMOFW_UNIT "LumoFWAddressAttr"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lumofw/address.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

constexpr size_t kTextValueMax = 128, kSidTextMax = 75;

// Digits from the start; what follows them is ignored.
bool SignedValue(const char* text, int64_t* value) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  *value = v;
  return true;
}

// The whole text, at most 32 bits; a leading minus is not a number here.
bool UnsignedValue(const char* text, uint64_t* value) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p || *end != '\0' || errno == ERANGE || v > UINT32_MAX) return false;
  *value = v;
  return true;
}

}  // namespace

template <int Kind>
CLumoFWAttr<Kind>::CLumoFWAttr(int key, const char* text, bool negate) {
  m_negate = negate;
  auto& a = m_record.u.attr;
  a.key = uint32_t(key);
  a.kind = Kind;
  if constexpr (Kind <= 1) {
    bool converted;
    int64_t number = 0;
    if constexpr (Kind == 0) {
      converted = SignedValue(text, &number);
    } else {
      uint64_t wide = 0;
      converted = UnsignedValue(text, &wide);
      if (!converted) LUMOFW_LOG(kLogError, "%s: %s is not a valid uint64\n", __func__, text);
      // Kept as a signed 32-bit number, as the kernel reads it.
      converted = converted && wide <= uint64_t(INT32_MAX);
      number = int64_t(wide);
    }
    if (!converted) {
      LUMOFW_LOG(kLogError, "%s: exception in string to integer conversion of string %s.\n", __func__, text);
      throw CInvalidAddressException(text);
    }
    a.u.num.value = uint64_t(number);
  } else {
    size_t length = strlen(text);
    if (length > (Kind == 2 ? kTextValueMax : kSidTextMax)) throw CIDTooLongException(text);
    // A security identifier's text is checked for its length only.
    if constexpr (Kind == 2) std::memcpy(a.u.str.text, text, length + 1);
  }
}

template CLumoFWAttr<0>::CLumoFWAttr(int, const char*, bool);
template CLumoFWAttr<1>::CLumoFWAttr(int, const char*, bool);
template CLumoFWAttr<2>::CLumoFWAttr(int, const char*, bool);
template CLumoFWAttr<5>::CLumoFWAttr(int, const char*, bool);

}  // namespace LumoFirewall
