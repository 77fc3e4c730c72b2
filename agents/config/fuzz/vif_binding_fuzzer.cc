// Discovered-bindings records of any content, each a copy of exactly its
// bytes as the configuration app hands them over, through IP discovery into
// a VIF's runtime list. The input: an operation byte, then records, each a
// big-endian u16 count of bytes and that many bytes.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/netsvc/ip_discovery.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"

namespace CfgAgent {
namespace {

struct Owner : IIpDiscoveryOwner {
  void OnIpDiscoveryUpdate(const UpdateList&, bool) override {}
};

}  // namespace
}  // namespace CfgAgent

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CfgAgent;
  static bool quiet = [] {
    cfgAgentLogLevel = LEVEL_OFF;
    return true;
  }();
  (void)quiet;
  FuzzReader in(data, size);
  static boost::intrusive_ptr<StateCache> cache(new StateCache);
  static Owner owner;
  static boost::intrusive_ptr<IpDiscovery> discovery(new IpDiscovery(cache->GetConfigTable(), &owner));
  VifDiscBindingsRecord record;
  record.vifId = "vif-1";
  record.operation = in.byte() % 4;
  while (in.more()) record.properties.push_back(in.bytes(in.u16()));
  std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
  discovery->ProcessIpDiscList({record}, (size & 1) != 0);
  return 0;
}
