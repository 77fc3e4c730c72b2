// Buffers read from the routing socket: any run of messages of any length
// and content goes to the dispatcher with a gateway already set, so that
// route, address and neighbour messages all reach their callbacks. Input:
// {gateway known (1 byte), buffer}.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/hxk/host.h"
#include "rtsock_standins.h"

namespace {
struct World {
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  World() {
    hxk::HostConfig c;
    c.root = std::filesystem::temp_directory_path() / ("rtsock-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(c.root);
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    fake::MakeModuleLock();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  (void)w;
  if (size < 1 || size > 4096) return 0;
  fake::Reset();
  GNL2_GatewayCleanup();
  gnl2GatewayIP = data[0] & 1 ? 0x0101010a : 0;
  GNL2_RouteMessageDispatch(data + 1, static_cast<uint32_t>(size - 1));
  return 0;
}
