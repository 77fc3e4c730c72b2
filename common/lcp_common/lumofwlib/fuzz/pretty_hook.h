// A pretty-printing hook for the fuzz targets: formats every line, so a
// text argument read past its field shows, and keeps nothing.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace LumoFirewall::fuzzing {

inline void PrettyHook(void*, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

}  // namespace LumoFirewall::fuzzing
