/*
 * Formatted pieces become one growing heap text, held in the context that the calls share.
 * DumpAppend formats each piece on the stack, makes room and keeps the text terminated.
 * FormatPlain chooses between text, hex and an empty mark for a value, and adds the property type
 * as PropTypeText spells it.
 */
#include "dump_text.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace switchdump {

namespace {
constexpr size_t kPieceMax = 4096;
}  // namespace

// The context must already hold a malloc'd, terminated text and a capacity above zero. Growth may
// move c->text, so a caller must not keep the old pointer.
void DumpAppend(DumpContext* c, const char* fmt, ...) {
  char piece[kPieceMax];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(piece, sizeof piece, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  const size_t len = std::min(size_t(n), sizeof piece - 1);
  // The extra one is the terminator: 4000 held and 200 new need 4201, so 4096 doubles to 8192.
  while (c->length + len + 1 > c->capacity) {
    char* bigger = static_cast<char*>(std::malloc(c->capacity * 2));
    if (bigger == nullptr) return;
    std::memcpy(bigger, c->text, c->length + 1);
    std::free(c->text);
    c->text = bigger;
    c->capacity *= 2;
  }
  std::memcpy(c->text + c->length, piece, len);
  c->length += len;
  c->text[c->length] = '\0';
}

std::string PropTypeText(uint32_t type) {
  std::string t;
  if (type & 0x10) t += "CONFIG ";
  if (type & 0x20) t += "RUNTIME ";
  if (type & 0x04) t += "VOLATILE ";
  if (type & 0x08) t += "POLICY ";
  return t;
}

void TypeLine(DumpContext* c, uint32_t type) { DumpAppend(c, "\t\t\tpropType = %s\n", PropTypeText(type).c_str()); }

// Bytes 61 62 00 print as the text ab; without the final zero they print as 0x61.62.
void FormatPlain(DumpContext* c, const char* key, const uint8_t* v, uint32_t len, uint32_t type) {
  uint32_t i = 0;
  while (i < len && std::isprint(v[i])) ++i;
  // Text: printable up to a final zero.
  if (len > 0 && i == len - 1 && v[i] == 0) {
    DumpAppend(c, "\t\t%s = %s , \tpropType = %s\n", key, reinterpret_cast<const char*>(v), PropTypeText(type).c_str());
    return;
  }
  if (len == 0) {
    DumpAppend(c, "\t\t%s = (empty)\n", key);
  } else {
    DumpAppend(c, "\t\t%s = 0x%2x", key, v[0]);
    for (uint32_t k = 1; k < len; ++k) DumpAppend(c, ".%2x", v[k]);
    DumpAppend(c, "\n");
  }
  TypeLine(c, type);
}

}  // namespace switchdump
