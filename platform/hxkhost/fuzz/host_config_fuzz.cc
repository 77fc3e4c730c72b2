// host.yaml as the host program reads it: any text gives a configuration or
// errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hxkhost/host_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hxk::HostProgramConfig config;
  std::vector<std::string> errors;
  hxk::ParseHostConfig(std::string_view(reinterpret_cast<const char*>(data), size), "host.yaml", &config, &errors);
  return 0;
}
