/*
 * Small helpers that build the handlers' JSON replies and send them, passing ownership of each
 * value on to the object or array that receives it.
 */
#include "exporter/firewall/cli_reply.h"

#include <cstdlib>

extern "C" {
#include "unixctl.h"
}

namespace ozn::exporter::firewall {

json* Uint(uint64_t value) { return json_integer_create(static_cast<long long>(value)); }

// The caller must not use the object afterwards: it is destroyed along with everything put into
// it. The text is a separate heap string and is freed here too.
void Reply(unixctl_conn* conn, json* object) {
  char* text = json_to_string(object, 0);
  unixctl_command_reply(conn, text);
  std::free(text);
  json_destroy(object);
}

json* Member(const char* name, json* value) {
  json* object = json_object_create();
  json_object_put(object, name, value);
  return object;
}

// Changes the given array in place and returns it, so calls can be nested.
json* ListOrNone(json* array, const char* none) {
  if (json_array(array)->n == 0) json_array_add(array, json_string_create(none));
  return array;
}

json* StringList(const std::vector<std::string>& texts, const char* none) {
  json* array = json_array_create_empty();
  for (const std::string& text : texts) json_array_add(array, json_string_create(text.c_str()));
  return ListOrNone(array, none);
}

std::vector<std::string> Arguments(int argc, const char* argv[]) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace ozn::exporter::firewall
