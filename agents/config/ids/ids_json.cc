#include "agents/config/ids/ids_json.h"

#include <cstdlib>

extern "C" {
#include "openvswitch/dynamic-string.h"
#include "openvswitch/shash.h"
}

namespace CfgAgent {

JsonPtr ParseJsonContainer(const std::string& text) {
  JsonPtr value(json_from_string(text.c_str()));
  if (!value || (value->type != JSON_OBJECT && value->type != JSON_ARRAY)) return nullptr;
  return value;
}

const struct json* JsonMember(const struct json* object, const char* name, enum json_type type) {
  if (object == nullptr || object->type != JSON_OBJECT) return nullptr;
  const auto* member = static_cast<const struct json*>(shash_find_data(object->object, name));
  return member != nullptr && member->type == type ? member : nullptr;
}

std::string JsonText(const struct json* value) {
  char* text = json_to_string(value, 0);
  std::string out(text);
  std::free(text);
  return out;
}

std::string JsonQuote(const std::string& text) {
  struct ds escaped;
  ds_init(&escaped);
  json_string_escape(text.c_str(), &escaped);  // quotes included
  std::string out(ds_cstr(&escaped));
  ds_destroy(&escaped);
  return out;
}

}  // namespace CfgAgent
