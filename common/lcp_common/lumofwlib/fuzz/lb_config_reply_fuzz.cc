// The load balancer's configuration reply as the module may write it,
// printed by the configuration query at the detail level of the first
// byte; the reply is sized exactly so a read past it shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumofw/lb_cmds.h"
#include "lumofw/lumofw.h"
#include "pretty_hook.h"

using namespace LumoFirewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooked = (FW_SetLibPrettyPrinting(fuzzing::PrettyHook, nullptr), true);
  (void)hooked;
  if (size < 1) return 0;
  auto record = std::make_unique<FWLBConfigSize_>();
  record->options = data[0];
  const std::vector<uint8_t> reply(data + 1, data + size);
  CLumoFWCmdGetLBConfig(nullptr, record.get()).checkCmdReply(reply.data(), unsigned(reply.size()));
  return 0;
}
