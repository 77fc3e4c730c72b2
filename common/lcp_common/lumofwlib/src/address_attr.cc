// The attribute header's lookups: key names, address value types and the
// application names.
#define LUMOFW_UNIT "LumoFWAddressAttr"
#include "lumofw/l7_tables.h"
#include "lumofw/log.h"

namespace LumoFirewall {

FWAttrIDType FWAttribute_str2key(char* name) {
  std::string key(name ? name : "");
  auto it = g_attrHeaderNameMap.find(key);
  if (it != g_attrHeaderNameMap.end()) return it->second;
  LUMOFW_LOG(kLogWarning, "attribute literal string name %s not found\n", key.c_str());
  return FW_ATTR_KEY_NONE;
}

bool FWAttribute_key2type(FWAttrIDType key, FWAttrIDValType* type) {
  auto it = g_attrHeaderTypeMap.find(key);
  if (it == g_attrHeaderTypeMap.end()) {
    LUMOFW_LOG(kLogWarning, "attribute key %d not found\n", key);
    return false;
  }
  *type = it->second;
  return true;
}

std::string FWAttribute_APP_ID_value2str(int id) {
  auto it = g_appIdNameMap.find(id);
  if (it != g_appIdNameMap.end()) return it->second;
  LUMOFW_LOG(kLogWarning, "app protobuf value %d not found\n", id);
  return "unknown";
}

}  // namespace LumoFirewall
