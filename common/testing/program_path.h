#pragma once

#include <string>

namespace ozn::testing {

// The first executable `program` in the directories of `path` (colon
// separated; this process's PATH when null, "/usr/bin:/bin" without one);
// empty when there is none. Safe to call before a fork, not after it.
std::string FindOnPath(const std::string& program, const char* path = nullptr);

}  // namespace ozn::testing
