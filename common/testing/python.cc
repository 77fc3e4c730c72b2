#include "common/testing/python.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/testing/hex.h"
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

std::map<std::string, std::vector<uint8_t>> ScapyFrames(const std::string& script) {
  std::map<std::string, std::vector<uint8_t>> frames;
  const std::string py = FindPython3With("scapy.all");
  if (py.empty()) return frames;
  std::istringstream in(OutputOrFail({py, "-c", script}));
  for (std::string name, hex; in >> name >> hex;) {
    const std::string b = FromHex(hex);
    frames[name] = std::vector<uint8_t>(b.begin(), b.end());
  }
  return frames;
}

const std::string& FindPython3WithProtobuf() {
  static const std::string found = FindPython3With("google.protobuf");
  return found;
}

}  // namespace ozn::testing
