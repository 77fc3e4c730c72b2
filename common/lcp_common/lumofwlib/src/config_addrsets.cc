// Address-set commands: their names, start positions and creation.
#include <cstring>

#include "config_actions.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/util.h"

namespace LumoFirewall {

FWAddrSetID_t CheckedAddrSetID(const char* name) {
  FWAddrSetID_t id{};
  if (strlen(name) >= sizeof id.name) Fail(FW_STATUS_ID_TOO_LONG, 256, "addrset name (%s) is too long", name);
  Strncpy(id.name, name, sizeof id.name);
  return id;
}

uint32_t CheckedStart(int64_t value, const char* message) {
  if (uint64_t(value) > 0xFFFFFFFFu) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "%s", message);
  return uint32_t(value);
}

CLumoFWCmd* NewAddrSet(marrow_port_* port, const char* name, FWAddrSetType_t type, CLumoFWAddressList* list) {
  auto held = Own(list);
  FWAddrSetID_t id = CheckedAddrSetID(name);
  if (!held) return new CLumoFWCmdCreateAddrSet(port, id, type);
  auto* cmd = new CLumoFWCmdCreateAddrSet(port, id, type, held.get());
  held.release();
  return cmd;
}

}  // namespace LumoFirewall
