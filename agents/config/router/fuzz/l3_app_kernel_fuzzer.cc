// Any bytes as a message from the router module, through the router app's
// receive path: the dump, the first record's reader and what it starts.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agents/config/router/l3_app.h"

namespace {

CfgAgent::L3App& App() {
  static auto* cache = new CfgAgent::StateCache;
  static auto* store = new CfgAgent::VelkdbClient(std::make_shared<CfgAgent::DispatchQueue>(), nullptr);
  static auto* app = new CfgAgent::L3App(boost::property_tree::ptree(), cache, store);
  return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  App().DataplanePktHandler(data, static_cast<int>(size));
  return 0;
}
