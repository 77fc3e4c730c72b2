// Address-set commands: their names, start positions and creation.
#include <cstring>

#include "config_actions.h"
#include "config_parse.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/l7_tables.h"
#include "lumofw/util.h"

namespace LumoFirewall {

FWAddrSetID_t CheckedAddrSetID(const char* name) {
  FWAddrSetID_t id{};
  // The name must leave room for its terminator, so a length equal to the field is already too
  // long.
  if (strlen(name) >= sizeof id.name) Fail(FW_STATUS_ID_TOO_LONG, 256, "addrset name (%s) is too long", name);
  Strncpy(id.name, name, sizeof id.name);
  return id;
}

uint32_t CheckedStart(int64_t value, const char* message) {
  // Negative values become huge in the cast and are refused with the large ones; 4294967295 still
  // passes. The "%s" keeps the message from being read as a format.
  if (uint64_t(value) > 0xFFFFFFFFu) Fail(FW_STATUS_INTEGER_TOO_LARGE, 256, "%s", message);
  return uint32_t(value);
}

CLumoFWCmd* NewAddrSet(marrow_port_* port, const char* name, FWAddrSetType_t type, CLumoFWAddressList* list) {
  // Owned from the first line so that a name refused by CheckedAddrSetID does not leak the list. A
  // null list creates the set without addresses.
  auto held = Own(list);
  FWAddrSetID_t id = CheckedAddrSetID(name);
  if (!held) return new CLumoFWCmdCreateAddrSet(port, id, type);
  auto* cmd = new CLumoFWCmdCreateAddrSet(port, id, type, held.get());
  held.release();
  return cmd;
}

// The key selects a value type, and the type selects the class that takes the text; the caller
// owns the result.
CLumoFWAddress* AttributeValue(int32_t key, const char* text) {
  constexpr int32_t kLastKey = 16;
  // These refusals carry no message of their own: the parse reports them.
  if (key > kLastKey) {
    PARSE_TRACE("     invalid attribute %d\n", key);
    Fail(FW_STATUS_OK, 256, "parsing error");
  }
  FWAttrIDValType type;
  if (!FWAttribute_key2type(key, &type)) Fail(FW_STATUS_OK, 256, "parsing error");
  switch (int(type)) {
    case 0:
      PARSE_TRACE("     Attribute <INT>\n");
      return new CLumoFWAttrInt(key, text, false);
    case 1:
      PARSE_TRACE("     Attribute <UNSIGNED_INT>\n");
      return new CLumoFWAttrUInt(key, text, false);
    case 2:
      PARSE_TRACE("     Attribute <STRING>\n");
      return new CLumoFWAttrStr(key, text, false);
    case 5:
      PARSE_TRACE("     Attribute <WIN_SID>\n");
      return new CLumoFWAttrSid(key, text, false);
    // Reached for a type with no class here. Fail does not return, so no path leaves the function
    // without a value.
    default:
      Fail(FW_STATUS_OK, 256, "parsing error");
  }
}

}  // namespace LumoFirewall
