// The load balancer's statistics reply as the module may write it, printed
// by the statistics query; the body is sized exactly so a read past it shows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumofw/lb_cmds.h"
#include "lumofw/lumofw.h"
#include "pretty_hook.h"

using namespace LumoFirewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooked = (FW_SetLibPrettyPrinting(fuzzing::PrettyHook, nullptr), true);
  (void)hooked;
  const std::vector<uint8_t> reply(data, data + size);
  CLumoFWCmdGetLBStat(nullptr).checkCmdReply(reply.data(), unsigned(reply.size()));
  return 0;
}
