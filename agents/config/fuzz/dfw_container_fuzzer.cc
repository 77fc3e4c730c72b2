// Store containers and rule address matches of any content through
// the container conversion (addresses, attributes, time values moved to
// UTC on a host with daylight saving) and the composite registry: a value
// that does not convert is refused with an exception, never read past.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "agents/config/dfw/dfw_container.h"
#include "agents/config/runtime/logger.h"

namespace {

using namespace CfgAgent;
namespace fw = talvor::ozn::firewall;

enum Mode : uint8_t { CONTAINER_MODE, ADDRESS_SPEC_MODE, EXTENDED_SOURCE_MODE, MODE_COUNT };

void Convert(uint8_t mode, const std::string& bytes) {
  DfwContainerTable table;
  std::string existing;
  switch (mode % MODE_COUNT) {
    case CONTAINER_MODE: {
      fw::LcpFirewallMsg message;
      if (!message.mutable_container()->ParseFromString(bytes)) return;
      table.addContainer(message);
      break;
    }
    case ADDRESS_SPEC_MODE: {
      fw::LcpAddressSpecMsg match;
      if (!match.ParseFromString(bytes)) return;
      table.composites.matchOrCreateAddressSpec("a", match, existing);
      table.composites.matchOrCreateAddressSpec("b", match, existing);
      break;
    }
    default: {
      fw::ExtendedSourceSpecMsg source;
      if (!source.ParseFromString(bytes)) return;
      table.composites.matchOrCreateExtendedSource("x", source, existing);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  cfgAgentDfwLogLevel = LEVEL_OFF;
  if (size == 0) return 0;
  try {
    Convert(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const std::exception&) {
    // A refusal: the object cache reports it.
  }
  return 0;
}
