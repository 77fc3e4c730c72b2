// Broker lists from arbitrary bytes: the port of the first entry, and the
// ruleset that carries it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fwkafka/kafka_client.h"

using namespace ozn::exporter::firewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string brokers(reinterpret_cast<const char*>(data), size);
  const auto port = BrokerPort(brokers);
  if (port && BrokerRuleset(*port).find("<port>" + std::to_string(*port) + "</port>") == std::string::npos) {
    std::abort();
  }
  return 0;
}
