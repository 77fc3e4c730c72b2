// Small helpers shared by the store schema tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/testing/hex.h"
#include "common/testing/temp_dir.h"

namespace velkdb_test {

using ::ozn::testing::TempDir;

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The byte form the expectations here are written in: "0a ff".
inline std::string Hex(const std::string& s) { return ::ozn::testing::ToHex(s, " "); }

}  // namespace velkdb_test
