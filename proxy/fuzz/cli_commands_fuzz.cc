// Commands as anyone who can reach the command socket sends them: the
// input is the argument list, NUL-separated, the command name first. The
// controller information lives in a folder of the target's own.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "proxy/cli_commands.h"
#include "proxy/config_manager.h"
#include "proxy/proxy_log.h"

namespace {

// Made once per process, on the first call, and shared by later inputs; mkdtemp replaces the X's
// in the array, which is why it is not a literal. If that fails, /tmp itself is used.
std::string Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/proxy-cli-fuzz.XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
}

// Rewritten for each input, so that every run starts from the same single controller, whatever an
// earlier command did to the file.
void WriteInfo(const std::string& file) {
  std::ofstream(file, std::ios::trunc)
      << "<config><transportNode>00000000-0000-0000-0000-0000000000ee</transportNode>"
         "<connectionList><connection><uuid>00000000-0000-0000-0000-00000000000a</uuid>"
         "<server>127.0.0.1</server><sslEnabled>false</sslEnabled></connection></connectionList></config>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozn::Logger::logLevel = ozn::OZN_FATAL;
  ozn::OznProxy::log_level = ozn::OZN_FATAL;
  const std::string file = Folder() + "/controller-info.xml";
  WriteInfo(file);
  auto config = std::make_shared<ozn::OznProxy::ConfigManager>(1235);
  boost::property_tree::ptree settings;
  settings.put("config.proxy.configManager.allowPlainControllers", true);
  settings.put("config.proxy.configManager.configFile", file);
  settings.put_child("config.proxy.configManager.vurConnectionConfig", {});
  for (const char* section : {"config.proxy.ssl", "config.proxy.endpoints", "config.mock", "config.profiler"}) {
    settings.put_child(section, {});
  }
  config->ParseProxyConfig(settings);
  // Set again so that the level does not depend on what parsing the settings left behind.
  ozn::Logger::logLevel = ozn::OZN_FATAL;

  // Starts with one empty argument, so back() is valid even for an empty input. The bytes "ab",
  // NUL, "c" give {"ab", "c"}, and a closing NUL adds an empty last argument.
  std::vector<std::string> argv(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
    } else {
      argv.back() += static_cast<char>(data[i]);
    }
  }
  ozn::OznProxy::CliStatusSources sources;
  // The arguments double as hub names, with their lengths as the status, so arbitrary text also
  // reaches the code that shows the sources. The lambdas refer to argv, which outlives commands.
  sources.hubs = [&](std::vector<ozn::OznProxy::CliHubStatus>& hubs) {
    for (const std::string& a : argv) hubs.push_back({a, static_cast<int>(a.size())});
    return true;
  };
  sources.agents = [&](ozn::OznProxy::CliAgentReport& report) {
    for (const std::string& a : argv) report.agents.emplace_back(a, a);
    report.hasThreatState = true;
    report.tnState = argv.back();
  };
  ozn::OznProxy::CliCommands commands(config, sources);
  const auto reply = commands.Run(argv);
  (void)reply;
  // Log levels are global and a command may change them; the next input starts quiet again.
  ozn::Logger::logLevel = ozn::OZN_FATAL;
  ozn::OznProxy::log_level = ozn::OZN_FATAL;
  return 0;
}
