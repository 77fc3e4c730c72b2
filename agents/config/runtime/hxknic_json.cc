// The JSON that the host's administration tools print: interface lists,
// addresses and tags.
#include <cjson/cJSON.h>

#include <memory>

#include "agents/config/runtime/host_command.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

Json Parse(const std::string& text) { return Json(cJSON_ParseWithLength(text.data(), text.size()), &cJSON_Delete); }

std::string Printed(const cJSON* tree) {
  char* text = cJSON_Print(tree);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

// Keys match without regard to case; only string values count.
const char* StringMember(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Elements of a top-level array; anything else has none.
int ElementCount(const cJSON* tree) { return cJSON_IsArray(tree) ? cJSON_GetArraySize(tree) : 0; }

}  // namespace

void ParseHxknicList(const std::string& json, const char* portKey, HxknicList& list) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Get hxk list json output %1", json);
  Json tree = Parse(json);
  if (!tree) {
    CFGAGENT_LOG(LEVEL_ERROR, "Get hxk list parse json fail").tag("errorCode:LCP00921");
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Get hxk list json dump: %1", Printed(tree.get()));
  const int count = ElementCount(tree.get());
  if (!cJSON_IsArray(tree.get())) {
    CFGAGENT_LOG(LEVEL_ERROR, "Get hxk list no interface info found").tag("errorCode:LCP00921");
  }
  for (int i = 0; i < count; ++i) {
    const cJSON* nic = cJSON_GetArrayItem(tree.get(), i);
    if (!cJSON_IsObject(nic)) {
      CFGAGENT_LOG(LEVEL_ERROR, "Get hxk list no interface info found").tag("errorCode:LCP00921");
      continue;
    }
    const char* name = StringMember(nic, "Name");
    if (name == nullptr) {
      CFGAGENT_LOG(LEVEL_ERROR, "Get hxk list no hxkname found").tag("errorCode:LCP00921");
      continue;
    }
    const char* port = StringMember(nic, portKey);
    if (port == nullptr) {
      CFGAGENT_LOG(LEVEL_ERROR, "Get hxk list no hxkport found").tag("errorCode:LCP00921");
      continue;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "Get hxk list, hxk add %1 port %2", name, port);
    list.emplace_back(name, port);
  }
}

bool ParseHxknicIpv4(const std::string& json, const char* addressKey, const char* netmaskKey, std::string& address,
                     std::string& netmask) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Get mgt hxk ip json output %1", json);
  Json tree = Parse(json);
  if (!tree) {
    CFGAGENT_LOG(LEVEL_ERROR, "Get mgt hxk ip parse json fail").tag("errorCode:LCP00921");
    return false;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Get mgt hxk ip json dump: %1", Printed(tree.get()));
  const int count = ElementCount(tree.get());
  if (!cJSON_IsArray(tree.get())) {
    CFGAGENT_LOG(LEVEL_ERROR, "Get mgt hxk ip no ip info found").tag("errorCode:LCP00921");
  }
  for (int i = 0; i < count; ++i) {
    const cJSON* entry = cJSON_GetArrayItem(tree.get(), i);
    if (!cJSON_IsObject(entry)) {
      CFGAGENT_LOG(LEVEL_ERROR, "Get mgt hxk ip no ip info found").tag("errorCode:LCP00921");
      continue;
    }
    const char* ip = StringMember(entry, addressKey);
    if (ip == nullptr) {
      CFGAGENT_LOG(LEVEL_ERROR, "Get mgt hxk ip no ipv4 found").tag("errorCode:LCP00921");
      continue;
    }
    const char* mask = StringMember(entry, netmaskKey);
    if (mask == nullptr) {
      CFGAGENT_LOG(LEVEL_ERROR, "Get mgt hxk ip mask no ipv4 found").tag("errorCode:LCP00921");
      continue;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "Get mgt hxk ip: %1, mask: %2", ip, mask);
    address = ip;
    netmask = mask;
    return true;
  }
  return false;
}

bool HasManagementTag(const std::string& json) {
  CFGAGENT_LOG(LEVEL_DEBUG, "Find mgt hxk tag json output %1", json);
  Json tree = Parse(json);
  if (!tree) {
    CFGAGENT_LOG(LEVEL_ERROR, "Find mgt hxk tag parse json fail").tag("errorCode:LCP00921");
    return false;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "Find mgt hxk tag json dump: %1", Printed(tree.get()));
  const cJSON* tags = cJSON_IsObject(tree.get()) ? cJSON_GetObjectItem(tree.get(), "Tags") : nullptr;
  if (tags == nullptr) {
    CFGAGENT_LOG(LEVEL_ERROR, "Find mgt hxk tag no hxktag found").tag("errorCode:LCP00921");
    return false;
  }
  const int count = ElementCount(tags);
  for (int i = 0; i < count; ++i) {
    const cJSON* tag = cJSON_GetArrayItem(tags, i);
    if (!cJSON_IsString(tag)) {
      CFGAGENT_LOG(LEVEL_ERROR, "Find mgt hxk tag no tag info found").tag("errorCode:LCP00921");
      continue;
    }
    CFGAGENT_LOG(LEVEL_DEBUG, "Get hxk list, hxk tag: %1", tag->valuestring);
    if (std::string(tag->valuestring) == "Management") return true;
  }
  return false;
}

}  // namespace CfgAgent
