// Address and MAC text conversions and string routines.
#include "lumo_inet.h"

#include <cstring>

namespace lumo {

namespace {

// Parses and prints IPv4, IPv6 and MAC addresses, with a few small string helpers. IPv4 values
// travel as 32-bit words whose bytes in memory are in network order, which lets lumo_inet_pton6
// copy an embedded IPv4 tail straight into its result. The address parsers return 1 or 0 and write
// their output only on success, while the printers return the buffer, or null if it is too small.
// This buffer is shared by all callers of lumo_inet_ntoa, so each call overwrites the previous
// text.
char gInetAddrBuffer[20];

bool Digit(int c) { return c >= '0' && c <= '9'; }
bool HexDigit(int c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that HexDigit accepts. Setting bit 0x20 folds upper case to lower: 'F'
// (0x46) becomes 'f' (0x66) and gives 15.
int HexValue(int c) { return Digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool Blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

size_t LUMOstrlen(const char* text) { return strlen(text); }

size_t LUMOstrnlen(const char* text, size_t limit) { return limit == 0 || !*text ? 0 : hxk_Strnlen(text, limit); }

// Reads exactly length characters and does not look for a terminator, so the caller must pass a
// span made of digits only. A zero length gives 0.
uint32_t LUMOAtoi(const char* text, uint32_t length) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < length; ++i) v = v * 10 + uint32_t(text[i] - '0');
  return v;
}

// Takes one to four parts, each decimal, octal after a leading 0 or hex after 0x. The last part
// fills all the bytes left over, so "10.1" means 10.0.0.1. Text after a blank is ignored, and addr
// may be null to validate only.
int lumo_inet_aton(const char* text, uint32_t* addr) {
  uint32_t parts[3];
  unsigned n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  uint32_t val;
  int c = *p;
  for (;;) {
    if (!Digit(c)) return 0;
    val = 0;
    uint32_t base = 10;
    if (c == '0') {
      c = *++p;
      if (c == 'x' || c == 'X') {
        base = 16;
        c = *++p;
      } else {
        base = 8;
      }
    }
    for (;; c = *++p) {
      if (c >= 0x80) return 0;
      if (Digit(c)) {
        // 8 and 9 count in base 8 too.
        val = val * base + uint32_t(c - '0');
      } else if (base == 16 && HexDigit(c)) {
        val = val * 16 + uint32_t(HexValue(c));
      } else {
        break;
      }
    }
    if (c != '.') break;
    // The count is tested before the store, so a fourth dot cannot write past parts[2].
    if (n >= 3 || val > 0xff) return 0;
    parts[n++] = val;
    c = *++p;
  }
  if (c != '\0' && !Blank(c)) return 0;
  // Indexed by the number of dots: with none the last part may use 32 bits, with three only 8.
  static const uint32_t kLastMax[] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
  if (val > kLastMax[n]) return 0;
  // For "10.1", n is 1 and val is 1, so 10 << 24 is merged in to give 0x0A000001 before the byte
  // swap.
  for (unsigned i = 0; i < n; ++i) val |= parts[i] << (24 - 8 * i);
  if (addr) *addr = __builtin_bswap32(val);
  return 1;
}

// Accepts every short, octal and hex form that lumo_inet_aton does, not just four decimal parts.
int lumo_inet_pton4(const char* text, uint32_t* addr) { return lumo_inet_aton(text, addr); }

int lumo_inet_pton6(const char* text, uint8_t addr[16]) {
  uint8_t tmp[16] = {};
  uint8_t *tp = tmp, *end = tmp + 16, *colon = nullptr;
  const char* p = text;
  // A leading colon must be doubled. Stepping onto the second one lets the loop see a single colon
  // without digits, which is how it recognises the gap.
  if (*p == ':' && *++p != ':') return 0;
  const char* group = p;
  bool sawDigit = false;
  unsigned digits = 0;
  uint32_t val = 0;
  while (int c = static_cast<unsigned char>(*p++)) {
    if (HexDigit(c)) {
      if (++digits > 4) return 0;
      val = val << 4 | uint32_t(HexValue(c));
      sawDigit = true;
      continue;
    }
    if (c == ':') {
      group = p;
      if (!sawDigit) {
        if (colon) return 0;
        colon = tp;
        continue;
      }
      // A single colon at the very end is an error, since a group must follow it.
      if (*p == '\0' || tp + 2 > end) return 0;
      *tp++ = uint8_t(val >> 8);
      *tp++ = uint8_t(val);
      sawDigit = false;
      digits = 0;
      val = 0;
      continue;
    }
    // The first IPv4 part has already been read as hex digits, so parsing restarts from group, and
    // clearing sawDigit drops the hex value.
    if (c == '.' && tp + 4 <= end) {
      uint32_t v4;
      if (!lumo_inet_aton(group, &v4)) return 0;
      memcpy(tp, &v4, 4);
      tp += 4;
      sawDigit = false;
      break;
    }
    return 0;
  }
  if (sawDigit) {
    if (tp + 2 > end) return 0;
    *tp++ = uint8_t(val >> 8);
    *tp++ = uint8_t(val);
  }
  // Slides the groups after the gap to the end and zeroes the hole. For "1::2", colon is at byte 2
  // and tp at 4, so two bytes move to offset 14 and bytes 2 to 13 are cleared.
  if (colon) {
    // With all 16 bytes already filled, the gap would stand for no group at all.
    if (tp == end) return 0;
    size_t moved = size_t(tp - colon);
    memmove(end - moved, colon, moved);
    memset(colon, 0, size_t(end - moved - colon));
    tp = end;
  }
  if (tp != end) return 0;
  memcpy(addr, tmp, 16);
  return 1;
}

char* lumo_inet_ntoa_r(uint32_t addr, char* buf, size_t size) {
  if (size < 16) return nullptr;
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);
  hxk_Snprintf(buf, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

char* lumo_inet_ntoa(uint32_t addr) { return lumo_inet_ntoa_r(addr, gInetAddrBuffer, sizeof gInetAddrBuffer); }

char* lumo_inet_ntop4(const uint8_t a[4], char* buf, size_t size) {
  char tmp[sizeof "255.255.255.255"];
  int n = hxk_Snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  if (n < 0 || size_t(n) >= size) return nullptr;
  memcpy(buf, tmp, size_t(n) + 1);
  return buf;
}

char* lumo_inet_ntop6(const uint8_t a[16], char* buf, size_t size) {
  uint32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = uint32_t(a[2 * i]) << 8 | a[2 * i + 1];
  // The longest run of zero groups; the first of equal ones.
  int best = -1, bestLen = 0, cur = -1, curLen = 0;
  // Runs one past the last group so that a run of zeros reaching the end is closed and compared
  // too.
  for (int i = 0; i <= 8; ++i) {
    if (i < 8 && w[i] == 0) {
      if (cur < 0) cur = i, curLen = 0;
      ++curLen;
    } else if (cur >= 0) {
      if (curLen > bestLen) best = cur, bestLen = curLen;
      cur = -1;
    }
  }
  // A lone zero group is printed as 0 rather than shortened.
  if (bestLen < 2) best = -1;
  char tmp[46];
  char* tp = tmp;
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + bestLen) {
      // Writes one colon of the pair; the next group's own separator supplies the second, or the
      // line after the loop does when the run reaches the end.
      if (i == best) *tp++ = ':';
      continue;
    }
    if (i != 0) *tp++ = ':';
    // Prints the last 32 bits in dotted form for addresses such as ::ffff:10.0.0.1. In ::1 the
    // zero run is seven groups long, so it stays in hex.
    if (i == 6 && best == 0 && (bestLen == 6 || (bestLen == 5 && w[5] == 0xffff))) {
      lumo_inet_ntop4(a + 12, tp, sizeof tmp - size_t(tp - tmp));
      tp += strlen(tp);
      break;
    }
    tp += hxk_Snprintf(tp, sizeof tmp - size_t(tp - tmp), "%x", w[i]);
  }
  if (best >= 0 && best + bestLen == 8) *tp++ = ':';
  *tp = '\0';
  if (hxk_Strlcpy(buf, tmp, size) >= size) return nullptr;
  return buf;
}

HXK_ReturnStatus LUMOConvertMACAddressToBinary(const char* text, uint8_t mac[6]) {
  unsigned v[6];
  if (hxk_Sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return HXK_FAILURE;
  // All six values are checked before the first is stored, so a bad address leaves mac untouched.
  for (unsigned x : v) {
    if (x > 255) return HXK_FAILURE;
  }
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(v[i]);
  return HXK_OK;
}

// Appends to what text already holds, so text must be a terminated string on entry, and an empty
// one for a fresh result. It stops quietly when no room is left and still returns HXK_OK.
HXK_ReturnStatus LUMOConvertMACBinaryToString(const uint8_t mac[6], char* text, uint8_t size) {
  for (int i = 0; i < 6; ++i) {
    size_t at = hxk_Strnlen(text, size);
    if (at + 1 >= size) break;
    hxk_Snprintf(text + at, size - at, "%0x ", mac[i]);
  }
  return HXK_OK;
}

}  // namespace lumo
