#include "common/testing/python.h"

#include <cstdlib>
#include <vector>

#include "common/testing/subprocess.h"

namespace ozn::testing {

std::string FindPython3With(const std::string& module) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("OZN_PYTHON3"); env && *env) candidates.emplace_back(env);
  candidates.emplace_back("python3");
  candidates.emplace_back("/usr/bin/python3");
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  for (const std::string& python : candidates) {
    if (RunProcess({python, "-c", "import " + module}, options).ok()) return python;
  }
  return std::string();
}

const std::string& FindPython3WithProtobuf() {
  static const std::string found = FindPython3With("google.protobuf");
  return found;
}

}  // namespace ozn::testing
