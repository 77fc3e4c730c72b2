// The load balancer's statistics reply as the module may write it, printed
// by the statistics query; the body is sized exactly so a read past it shows.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "lumofw/lb_cmds.h"
#include "lumofw/lumofw.h"

using namespace LumoFirewall;

namespace {

void Hook(void*, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooked = (FW_SetLibPrettyPrinting(Hook, nullptr), true);
  (void)hooked;
  const std::vector<uint8_t> reply(data, data + size);
  CLumoFWCmdGetLBStat(nullptr).checkCmdReply(reply.data(), unsigned(reply.size()));
  return 0;
}
