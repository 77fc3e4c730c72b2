// Replies of the connection, connection-attribute, interface and
// identity-map commands as the module may write them: the first byte picks
// the command (and, for flow records, how many were asked), the rest is the
// reply body, sized exactly so a read past it shows.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "lumofw/connattr_cmds.h"
#include "lumofw/connection_cmds.h"
#include "lumofw/exceptions.h"
#include "lumofw/identity_cmds.h"
#include "lumofw/kif_cmds.h"
#include "lumofw/lumofw.h"
#include "pretty_hook.h"

using namespace LumoFirewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool hooked = (FW_SetLibPrettyPrinting(fuzzing::PrettyHook, nullptr), true);
  (void)hooked;
  const std::vector<uint8_t> reply(data + 1, data + size);
  const unsigned length = unsigned(reply.size());
  switch (data[0] % 9) {
    case 0:
      CLumoFWCmdGetConnectionCount(nullptr, nullptr).checkCmdReply(reply.data(), length);
      break;
    case 1:
      CLumoFWCmdClearAllConnection(nullptr).checkCmdReply(reply.data(), length);
      break;
    case 2: {
      CLumoFWCmdGetConnectionStat cmd(nullptr, nullptr, 1u + data[0] / 7, 0);
      cmd.checkCmdReply(reply.data(), length);
      break;
    }
    case 4:
      CLumoFWCmdGetKifStat(nullptr).checkCmdReply(reply.data(), length);
      break;
    case 5:
      CLumoFWCmdGetKifFlags(nullptr).checkCmdReply(reply.data(), length);
      break;
    case 6:
      CLumoFWCmdGetUid2SidMapping(nullptr, length, 0).checkCmdReply(reply.data(), length);
      break;
    case 7:
      try {
        CLumoFWCmdSetConnAttr(nullptr, 1ul, 0).checkCmdReply(reply.data(), length);
      } catch (const CLumoFWException&) {
        // a refusal the reply word names
      }
      break;
    case 8:
      CLumoFWCmdGetConnAttrInfo(nullptr, 1ul).checkCmdReply(reply.data(), length);
      break;
    default:
      CLumoFWCmdGetConnectionDPIInfo(nullptr).checkCmdReply(reply.data(), length);
  }
  return 0;
}
