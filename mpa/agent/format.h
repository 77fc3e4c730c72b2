// printf-style formatting into a std::string, for exception texts and
// lines built before they are logged.
#pragma once

#include <cstdio>
#include <string>

namespace OznMpa {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

}  // namespace OznMpa
