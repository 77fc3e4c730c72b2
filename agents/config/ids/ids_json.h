// The Open vSwitch library's JSON values as the IDS application uses them:
// an owner that destroys the value, typed member look-ups and the library's
// string escaping.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include "openvswitch/json.h"
}

namespace CfgAgent {

struct JsonDeleter {
  void operator()(struct json* value) const { json_destroy(value); }
};
using JsonPtr = std::unique_ptr<struct json, JsonDeleter>;

// The parsed text; null unless it is a JSON object or array (the library
// answers a parse error with a string value).
JsonPtr ParseJsonContainer(const std::string& text);
// The member `name` of an object when it has the type, else null.
const struct json* JsonMember(const struct json* object, const char* name, enum json_type type);
// The value as compact JSON text.
std::string JsonText(const struct json* value);
// `text` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);

}  // namespace CfgAgent
