// The managers' messaging configuration, as a hub's connection or a
// discovery answer brings it, applied by the forwarding engine: the hubs it
// names, their entities, the versions and the limits of what is taken.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/testing/temp_dir.h"
#include "proxy/mpa/forwarding_engine.h"

namespace {

ozn::AsioOznProvider::Options Quiet() {
  ozn::AsioOznProvider::Options options;
  options.stop_on_signals = false;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozn::Logger::logLevel = ozn::OZN_FATAL;
  static ozn::testing::TempDir dir("proxy-config-fuzz");
  static ozn::AsioOznProvider provider(Quiet());
  static auto engine = [] {
    ozn::mpa::ForwardingEngine::Settings settings;
    settings.node_uuid = "00000000-0000-0000-0000-0000000000ee";
    settings.config = std::make_shared<ozn::mpa::VozConfigManager>(dir.file("appliance-info.xml"));
    return ozn::mpa::ForwardingEngine::Create(provider, settings);
  }();
  talvor::ozn::messaging::ConfigurationMsg config;
  if (!config.ParseFromArray(data, static_cast<int>(size))) return 0;
  engine->ProcessConfig(config);
  return 0;
}
