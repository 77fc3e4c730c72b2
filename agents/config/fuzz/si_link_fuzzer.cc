// A firewall module's service VM report of any content through the
// service-insertion link's handler.
#include <cstddef>
#include <cstdint>

#include "agents/config/runtime/logger.h"
#include "agents/config/si/si_main.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CfgAgent;
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  // Shared by all inputs of the process, while the store client and the app are made anew for
  // each.
  static boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<VelkdbClient> store(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<SIMain> app(new SIMain(cache.get(), nullptr, store.get()));
  // Empty input goes in as a null pointer with length 0.
  app->DataplanePktHandler(size != 0 ? data : nullptr, static_cast<int>(size));
  // Get hands over raw pointers; what the handler queued would leak without this loop.
  auto& queue = *store->GetWriteQueue();
  while (queue.size() > 0) delete queue.Get();
  return 0;
}
