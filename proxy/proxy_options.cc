/*
 * Supplies the start with its inputs: the command line's options, the node type found in a text
 * file and the build text for the log. Options that are not given keep the defaults already in
 * ProxyOptions.
 */
#include <fstream>
#include <iostream>

#include <boost/program_options.hpp>

#include "proxy/start_proxy.h"

namespace ozn::OznProxy {

namespace po = boost::program_options;

namespace {

constexpr size_t kNodeTypeKeyLength = 11;  // "node-type: "

}  // namespace

bool ParseProxyOptions(ProxyOptions& options, int argc, char** argv) {
  po::options_description description("Options", 120, 40);
  description.add_options()("help", "show this help message")("config-file,c", po::value<std::string>(),
                                                               "nodeproxyd config xml file")(
      "mpa-config-file,m", po::value<std::string>(), "mpa config file")(
      "mpa-build-number,v", po::bool_switch(&options.printMpaBuildNumber), "print mpa build number");
  po::variables_map values;
  try {
    // Unknown options are let through rather than refused; a known one without its value still
    // throws and ends in the handler below.
    po::store(po::command_line_parser(argc, argv).options(description).allow_unregistered().run(), values);
    po::notify(values);
  } catch (const po::error& e) {
    std::cerr << "Error parsing command line arguments: " << e.what() << "\n\n" << description << std::endl;
    return false;
  }
  if (values.count("help")) {
    std::cout << description << "\n";
    return false;
  }
  if (values.count("config-file")) options.configFile = values["config-file"].as<std::string>();
  if (values.count("mpa-config-file")) options.mpaConfigFile = values["mpa-config-file"].as<std::string>();
  return true;
}

std::string ReadNodeType(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("node-type: ") != std::string::npos) {
      // "node-type: ozn-skygate" gives "ozn-skygate", while a line holding only the key gives an
      // empty type. Trailing blanks stay and would defeat the exact comparisons with the node
      // names.
      return line.size() > kNodeTypeKeyLength ? line.substr(kNodeTypeKeyLength) : std::string();
    }
  }
  return std::string();
}

// Also called while start_proxy.cc's globals are being initialised, so it must not depend on
// another file's globals.
std::string BuildVersionText() {
  char text[256];
  std::snprintf(text, sizeof text, "build { number: %u, change: %s } %s %s", 4294967295U, "unknown", "redacted",
                "redacted");
  return text;
}

}  // namespace ozn::OznProxy
