// Store rows of any content through the firewall's message cache and the
// object cache rebuilt from it after a batch: the checks read the rows'
// dates, times, intervals and zones, and a rebuild either refuses the
// tables or files everything they hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/fuzz/fuzz_reader.h"
#include "agents/config/runtime/logger.h"

namespace {

using namespace CfgAgent;

const uint32_t kTypes[] = {RULE, RULE_SECTION, CONTAINER, CONFIG_SPAN, CONTEXT_PROFILE, ENTITY_GROUP_RELATION};

}  // namespace

// Per batch: a control byte (bit 0 full synchronisation, bit 1 the time
// service configured), a row count, then per row its type, operation and
// a length-prefixed value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  cfgAgentDfwLogLevel = LEVEL_OFF;
  boost::intrusive_ptr<DfwMain> app(new DfwMain(nullptr, nullptr, nullptr, nullptr));
  DfwMsgCache& messages = *app->GetMsgCache();
  boost::intrusive_ptr<DfwCache> cache(new DfwCache(app.get()));
  FuzzReader in(data, size);
  while (in.more()) {
    const uint8_t control = in.byte();
    UpdateList rows;
    for (int n = in.byte() % 8; n > 0 && in.more(); --n) {
      const uint32_t type = in.pick(kTypes);
      const uint32_t op = in.byte() % 4;
      rows.emplace_back(type, "", op, 0, in.bytes(in.byte()));
    }
    messages.UpdateDesiredState(rows, (control & 1) != 0);
    cache->ntpReady = [control] { return (control & 2) != 0; };
    cache->build(messages);
  }
  return 0;
}
