// The controller-information document, as the operations agent (or anyone
// who can write the file) leaves it: loaded twice, so that the merge with
// the entries of a first load runs too.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "proxy/config_manager.h"
#include "proxy/proxy_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozn::Logger::logLevel = ozn::OZN_FATAL;
  ozn::OznProxy::ConfigManager config(1235);
  boost::property_tree::ptree settings;
  settings.put("config.proxy.configManager.allowPlainControllers", true);
  settings.put_child("config.proxy.configManager.vurConnectionConfig", {});
  for (const char* section : {"config.proxy.ssl", "config.proxy.endpoints", "config.mock", "config.profiler"}) {
    settings.put_child(section, {});
  }
  config.ParseProxyConfig(settings);
  ozn::Logger::logLevel = ozn::OZN_FATAL;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int load = 0; load < 2; ++load) {
    boost::property_tree::ptree tree;
    try {
      std::istringstream in(text);
      boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::no_comments);
    } catch (const std::exception&) {
      return 0;
    }
    config.ParseControllerInfo(tree);
    config.GetNextVurUuid(config.GetNextVurUuid(""));
    config.IsMaintenanceMode();
  }
  return 0;
}
