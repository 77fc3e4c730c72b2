// Fields of records and bodies read and written without alignment.
#pragma once

#include <cstring>

namespace LumoFirewall {

template <class T>
T ReadAt(const void* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <class T>
void WriteAt(void* at, const T& v) {
  std::memcpy(at, &v, sizeof v);
}

}  // namespace LumoFirewall
