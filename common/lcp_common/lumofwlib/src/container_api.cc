// The container C function: the elements of a container as texts.
#define LUMOFW_UNIT "LumoFWLibMain"
#include "lumofw/addrset_cmds.h"
#include "lumofw/container_cmds.h"
#include "lumofw/log.h"

using namespace LumoFirewall;

#define LUMOFW_ENTER() LUMOFW_DEBUG(kLogApi, 0, "%s.\n", __func__)

extern "C" {

FWStatus_t FW_GetElementsOfContainer(fwlibhandle_* h, marrow_port_* port, void* arg, unsigned count,
                                     unsigned replySize, char** elements, FWAddrSetID_t name,
                                     unsigned* elementCount) {
  LUMOFW_ENTER();
  if (h == nullptr) return FW_STATUS_INVALID_HANDLE;
  if (count == 0 || elements == nullptr || elementCount == nullptr) return FW_STATUS_INVALID_ARGUMENT;
  return ApiGuard(__func__, [&] {
    CLumoFWCmdGetElementsOfContainer cmd(port, NameText(name), kContainerAttrProfile, count, replySize);
    // A short conversion leaves elementCount alone; the caller sees the count.
    return ExecuteAndRead(h, cmd, arg,
                          [&](const uint8_t*, unsigned) { cmd.elementsToCharArray(elements, count, elementCount); });
  });
}

}  // extern "C"
