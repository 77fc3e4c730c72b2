#include "agents/config/ids/ids_engine_reply.h"

#include <cstring>

#include "agents/config/ids/ids_json.h"
#include "agents/config/ids/ids_log.h"

namespace CfgAgent {

bool ResponseComplete(const std::string& reply) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked with response %2", __func__, reply);
  JsonPtr value = ParseJsonContainer(reply);
  if (value && value->type == JSON_OBJECT) return true;
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Incomplete response %2", __func__, reply);
  return false;
}

bool ParseResponse(const std::string& reply) {
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invoked with response %2", __func__, reply);
  JsonPtr value = ParseJsonContainer(reply);
  if (value && value->type == JSON_OBJECT) {
    const struct json* result = JsonMember(value.get(), "return", JSON_STRING);
    if (result == nullptr) return false;
    if (std::strcmp(json_string(result), "OK") == 0) return true;
  }
  IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invalid response %2", __func__, reply);
  return false;
}

std::string ProfileNameOfFile(const std::string& file) {
  const size_t slash = file.find_last_of("/\\");
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

bool ParseTenantList(const std::string& reply, TenantTable& table) {
  JsonPtr value = ParseJsonContainer(reply);
  if (!value || value->type != JSON_OBJECT) {
    IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: Invalid JSON response %2", "listTenants", reply);
    return false;
  }
  const struct json* message = JsonMember(value.get(), "message", JSON_ARRAY);
  if (message == nullptr) return false;
  for (size_t i = 0; i < message->array.n; ++i) {
    const struct json* element = message->array.elems[i];
    if (element->type != JSON_OBJECT) continue;
    const struct json* file = JsonMember(element, "filename", JSON_STRING);
    const struct json* tenant = JsonMember(element, "tenant-id", JSON_INTEGER);
    const struct json* vlan = JsonMember(element, "vlan-id", JSON_INTEGER);
    if (file == nullptr || tenant == nullptr || vlan == nullptr) return false;
    const std::string name = json_string(file);
    const auto tenantId = static_cast<uint32_t>(tenant->integer);
    const auto vlanId = static_cast<uint32_t>(vlan->integer);
    if (tenantId != 0 && vlanId != 0) {
      table[ProfileNameOfFile(name)] = vlanId;
      continue;
    }
    IDS_LOG(LEVEL_DEBUG, "ids: IDSEngine::%1: tenant file %2, tenantid %3, vlanid %4", "listTenants", name, tenantId,
            vlanId);
    IDS_LOG(LEVEL_INFO, "ids: IDSEngine::%1: Unable to parse tenant %2", "listTenants", JsonText(element));
  }
  return true;
}

}  // namespace CfgAgent
