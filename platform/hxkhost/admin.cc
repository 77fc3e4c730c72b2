/*
 * Turns one request line into a call on the host and the outcome into a reply. The first word
 * picks the request and the rest are arguments split at whitespace, so no argument can hold a
 * space. Load and unload pass their status and error text through Reply, while property and state
 * lines go to gns::Admin, whose answer is returned as it is.
 */
#include "platform/hxkhost/admin.h"

#include <sstream>
#include <vector>

#include "hxk/gns_host.h"
#include "hxk/status.h"

namespace hxk {

namespace {

// The text is dropped on HXK_OK. A null name is replaced because building a string from a null
// pointer is undefined.
std::string Reply(HXK_ReturnStatus status, const std::string& text) {
  if (status == HXK_OK) return "ok";
  const char* name = hxk_StatusName(status);
  return std::string("error ") + (name ? name : "HXK_FAILURE") + " " + text;
}

}  // namespace

std::string AnswerAdminRequest(Host& host, const std::string& line) {
  std::istringstream in(line);
  std::string verb, name, error;
  in >> verb;
  if (verb == "load") {
    if (!(in >> name)) return Reply(HXK_BAD_PARAM, "load needs a module name");
    std::vector<std::string> params;
    for (std::string p; in >> p;) params.push_back(p);
    // A name only: modules are found on the configured path, not by a path
    // a client chooses.
    if (name.find('/') != std::string::npos) return Reply(HXK_BAD_PARAM, "a name, not a path");
    HXK_ReturnStatus s = host.load(name, params, &error);
    return Reply(s, error);
  }
  if (verb == "unload") {
    if (!(in >> name)) return Reply(HXK_BAD_PARAM, "unload needs a module name");
    HXK_ReturnStatus s = host.unload(name, &error);
    return Reply(s, error);
  }
  if (verb == "option") {
    std::string value;
    if (!(in >> name >> value)) return Reply(HXK_BAD_PARAM, "option needs GROUP/NAME VALUE");
    size_t slash = name.find('/');
    // Refuses "/x" (slash at 0) and "Net/" (slash at 3, size 4).
    if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) {
      return Reply(HXK_BAD_PARAM, "option name must be GROUP/NAME");
    }
    host.setOption(name.substr(0, slash), name.substr(slash + 1), value);
    return "ok";
  }
  if (verb == "property" || verb == "state") {
    std::vector<std::string> words{verb};
    for (std::string w; in >> w;) words.push_back(w);
    return gns::Admin(words);
  }
  if (verb == "modules") {
    std::string out = "ok";
    for (auto& m : host.modules()) out += " " + m.name;
    return out;
  }
  // An empty line also ends here, with an empty verb.
  return Reply(HXK_NOT_SUPPORTED, "unknown request \"" + verb + "\"");
}

}  // namespace hxk
