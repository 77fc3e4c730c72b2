// Literal tokens of the configuration language turned into their values.
#include "config_tokens.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <utility>

#include "lumofw/util.h"
#include "lumofw_scanner.hh"

namespace LumoFirewall {

namespace {

constexpr size_t kTextMax = 255;
constexpr size_t kUuidBytes = 16;
constexpr size_t kRangeTextMax = 128;  // two IPv6 texts and the dash fit

uint8_t HexByte(const char* at) {
  char pair[3] = {at[0], at[1], 0};
  return uint8_t(strtoul(pair, nullptr, 16));
}

void ReadEther(const char* text, fw_ether_* out) {
  for (int i = 0; i < 6; ++i) out->octet[i] = HexByte(text + 3 * i);
}

// Decimal texts short enough that no value of theirs overflows; most numbers
// of a text are rule ids, positions and ports.
constexpr size_t kShortDecimalDigits = 18;

bool ReadShortDecimal(const char* text, bool isUnsigned, fw_value_* value) {
  const bool negative = *text == '-';
  const char* p = text + (negative ? 1 : 0);
  uint64_t number = 0;
  size_t digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    if (digits == kShortDecimalDigits) return false;
    number = number * 10 + uint64_t(*p - '0');
  }
  if (isUnsigned)
    value->hex = negative ? 0 - number : number;
  else
    value->dec = negative ? -int64_t(number) : int64_t(number);
  return true;
}

// strtoll/strtoull over the digits only; false when the value overflows.
bool ReadInteger(const char* text, int base, bool isUnsigned, fw_value_* value) {
  if (base == 10 && ReadShortDecimal(text, isUnsigned, value)) return true;
  errno = 0;
  char* end = nullptr;
  if (isUnsigned)
    value->hex = strtoull(text, &end, base);
  else
    value->dec = strtoll(text, &end, base);
  return errno != ERANGE;
}

// The low end first: the first end that does not convert is named.
bool RangeEnds(int family, const char* low, const char* high, void* lowOut, void* highOut, fw_lex_extra_* extra) {
  for (auto [text, out] : {std::pair{low, lowOut}, std::pair{high, highOut}}) {
    if (inet_pton(family, text, out) != 1) {
      RecordScanError(extra, FW_STATUS_INVALID_ADDRESS, "invalid ip address - %s", text);
      return false;
    }
  }
  return true;
}

}  // namespace

void ScannerFatal(const char* text) { throw CScannerFatal(text); }

void RecordScanError(fw_lex_extra_* extra, FWStatus_t status, const char* format, ...) {
  extra->status = status;
  va_list args;
  va_start(args, format);
  vsnprintf(extra->message, sizeof extra->message, format, args);
  va_end(args);
  extra->message[sizeof extra->message - 1] = 0;
}

void CountLines(void* scanner, const char* text) {
  int lines = 0;
  for (const char* p = text; *p; ++p) lines += *p == '\n';
  yyset_lineno(yyget_lineno(scanner) + lines, scanner);
  yyset_column(0, scanner);
}

void Unrecognized(char c) { fprintf(stderr, "Unrecognized token:  %c\n", c); }

int TokenText(const char* text, int length, fw_value_* value, fw_lex_extra_* extra, int token) {
  value->text = extra->texts.copy(text, size_t(length));
  return token;
}

int TokenIdentifier(const char* text, int length, fw_value_* value, fw_lex_extra_* extra) {
  if (size_t(length) > kTextMax) {
    RecordScanError(extra, kStatusNameTooLong, "identifier is too long - %s", text);
    return 0;
  }
  return TokenText(text, length, value, extra, TK_STRING);
}

int TokenQuoted(const char* text, int length, fw_value_* value, fw_lex_extra_* extra) {
  size_t content = size_t(length) - 2;
  if (content > kTextMax) {
    RecordScanError(extra, kStatusNameTooLong, "identifier too long - %s", text);
    return 0;
  }
  value->text = extra->texts.copy(text + 1, content);
  return TK_STRING;
}

int TokenEther(const char* text, fw_value_* value) {
  ReadEther(text, &value->ether);
  return TK_ETHER;
}

int TokenEtherPair(const char* text, fw_value_* value, fw_lex_extra_* extra, int token) {
  constexpr size_t kMacTextLength = 17;
  fw_ether_pair_ pair;
  ReadEther(text, &pair.first);
  ReadEther(text + kMacTextLength + 1, &pair.second);
  value->ether2 = extra->texts.keep(pair);
  return token;
}

// "a.b.c.d-e" takes the high end as a.b.c.e; "a.b.c.d-w.x.y.z" as written.
int TokenIPv4Range(const char* text, bool lastPartOnly, fw_value_* value, fw_lex_extra_* extra) {
  char low[kRangeTextMax], high[kRangeTextMax];
  Strncpy(low, text, sizeof low);
  char* dash = strchr(low, '-');
  *dash = 0;
  if (lastPartOnly) {
    Strncpy(high, low, sizeof high);
    char* dot = strrchr(high, '.');
    Strncpy(dot + 1, dash + 1, sizeof high - size_t(dot + 1 - high));
  } else {
    Strncpy(high, dash + 1, sizeof high);
  }
  if (!RangeEnds(AF_INET, low, high, &value->ip4range.low, &value->ip4range.high, extra)) return 0;
  return TK_IPV4_RANGE;
}

int TokenIPv6Range(const char* text, fw_value_* value, fw_lex_extra_* extra) {
  char low[kRangeTextMax];
  Strncpy(low, text, sizeof low);
  char* high = strchr(low, '-');
  *high++ = 0;
  fw_ip6_range_ range;
  if (!RangeEnds(AF_INET6, low, high, &range.low, &range.high, extra)) return 0;
  value->ip6range = extra->texts.keep(range);
  return TK_IPV6_RANGE;
}

// The UUID rewritten in the spaced form, then the port after ":" or ".".
int TokenUuidPort(const char* text, fw_value_* value, fw_lex_extra_* extra) {
  constexpr size_t kUuidTextLength = 36;
  uint8_t uuid[kUuidBytes];
  const char* p = text;
  for (size_t i = 0; i < kUuidBytes; ++i) {
    if (*p == '-') ++p;
    uuid[i] = HexByte(p);
    p += 2;
  }
  fw_uuid_port_ record{};
  record.port = atoi(text + kUuidTextLength + 1);
  uuid2gcxfstr(uuid, record.text, sizeof record.text);
  LEX_TRACE_UUID(record.text, record.port);
  value->uuidport = extra->texts.keep(record);
  return TK_UUID_PORT;
}

int TokenRange(const char* text, fw_value_* value, fw_lex_extra_* extra) {
  fw_value_ bound;
  if (!ReadInteger(text, 10, false, &bound)) {
    RecordScanError(extra, FW_STATUS_PARSING, "low bound of decimal range overflows - %s", text);
    return 0;
  }
  int32_t low = int32_t(bound.dec);
  const char* second = text + strspn(text, "0123456789") + 1;
  if (!ReadInteger(second, 10, false, &bound)) {
    RecordScanError(extra, FW_STATUS_PARSING, "high bound of decimal range overflows - %s", text);
    return 0;
  }
  value->range.low = low;
  value->range.high = int32_t(bound.dec);
  return TK_RANGE;
}

int TokenNumber(const char* text, int base, bool isUnsigned, fw_value_* value, fw_lex_extra_* extra) {
  if (!ReadInteger(text, base, isUnsigned, value)) {
    RecordScanError(extra, FW_STATUS_PARSING, base == 16 ? "hex integer overflows - %s" : "decimal integer overflows - %s",
                    text);
    return 0;
  }
  return isUnsigned ? TK_HEX : TK_DECIMAL;
}

}  // namespace LumoFirewall

void* fw_text_arena_::grow(size_t size) {
  m_chunks.push_back(std::make_unique_for_overwrite<char[]>(std::max(kChunk, size)));
  m_used = size;
  return m_chunks.back().get();
}

fw_lex_extra_* yyget_extra_of(void* scanner) { return yyget_extra(scanner); }
