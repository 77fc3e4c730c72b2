#include <cstring>

#include "exporter/verticals/tools/exporter_tools.h"

namespace ozn::exporter {

const char* NextLine(const char* text) {
  while (*text != '\0' && *text != '\n') ++text;
  return *text == '\n' ? text + 1 : text;
}

int32_t CopyLine(const char* text, char* dest, uint32_t capacity) {
  uint32_t length = 0;
  while (text[length] != '\0' && text[length] != '\n') {
    if (length + 1 >= capacity) return -1;
    ++length;
  }
  if (length >= capacity) return -1;
  std::memcpy(dest, text, length);
  dest[length] = '\0';
  return int32_t(length);
}

}  // namespace ozn::exporter
