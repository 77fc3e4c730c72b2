// Store rows of any content through the firewall's message cache, batch by
// batch, with the process loop's takes in between: whatever a batch holds,
// it is applied whole or dropped whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/runtime/logger.h"

namespace {

using namespace CfgAgent;

const uint32_t kTypes[] = {RULE,    RULE_SECTION,    CONTAINER,         CONFIG_SPAN,   BARRIER,
                           DRAMM_CLUSTER_HOST_CONFIG, CONTEXT_PROFILE, ENTITY_GROUP_RELATION, GLOBAL_CONFIG, 77};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  cfgAgentDfwLogLevel = LEVEL_OFF;
  boost::intrusive_ptr<DfwMain> app(new DfwMain(nullptr, nullptr, nullptr, nullptr));
  DfwMsgCache& cache = *app->GetMsgCache();
  FuzzReader in(data, size);
  while (in.more()) {
    const uint8_t control = in.byte();
    UpdateList rows;
    for (int n = in.byte() % 8; n > 0 && in.more(); --n) {
      const uint32_t type = in.pick(kTypes);
      const uint32_t op = in.byte() % 4;
      const uint32_t property = in.byte() % 3 == 0 ? 1 : 0;
      rows.emplace_back(type, "", op, property, in.bytes(in.byte()));
    }
    cache.UpdateDesiredState(rows, (control & 1) != 0);
    if ((control & 2) != 0) {
      cache.takePendingFlags();
      DfwMsgCache::IdSet lsps, containers;
      cache.takeChanges(lsps, containers);
    }
  }
  return 0;
}
