// The appliance-information document, as the agent (or anyone who can
// write the file) leaves it, read into a hub cluster.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/voz_config_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozn::Logger::logLevel = ozn::OZN_FATAL;
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(text);
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    auto cluster = ozn::mpa::VozConfigManager::DeserializeTree(tree);
    cluster->MasterIndex();
    for (const auto& hub : cluster->GetVozList()) cluster->ConnectionUp(hub.uuid, hub.endpoint);
  } catch (const std::exception&) {
  }
  return 0;
}
