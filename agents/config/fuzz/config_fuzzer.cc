// The configuration file and the feature-switch file, from any bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "agents/config/main/config_file.h"
#include "agents/config/runtime/feature_switches.h"
#include "agents/config/runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CfgAgent::cfgAgentLogConsoleOutput = false;
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the file kind, so one corpus covers both.
  if (!text.empty() && text[0] == '#') {
    std::istringstream in(text.substr(1));
    CfgAgent::ParseFeatureSwitchText(in);
    return 0;
  }
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  if (!CfgAgent::ParseConfig(in, tree)) return 0;
  CfgAgent::ReadAgentSettings(tree, 4, 32);
  CfgAgent::ReadProfilerConfig(tree);
  if (auto apps = tree.get_child_optional("config.cfgAgent.apps")) {
    for (const auto& [tag, entry] : *apps) {
      entry.get<std::string>("name", "");
      entry.get<bool>("enabled", false);
      entry.get_child_optional("config");
    }
  }
  return 0;
}
