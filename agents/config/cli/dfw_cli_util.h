// Commands that show what the firewall application holds for the host's
// vNICs. They never answer with an error, except while no application runs:
// such a request is answered, never left waiting.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "agents/config/cli/dfw_app.h"

struct json;
struct unixctl_conn;

namespace CfgAgent {

// The callbacks of the firewall cache's walks; each appends one object to
// `out` and says true.
bool AddRuleset(std::list<void*> objects, const std::string& uuid, json* out);
bool AddAddrset(std::list<void*> objects, const std::string& uuid, json* out);
bool AddProfiles(std::list<void*> objects, const std::string& uuid, json* out);
bool AddContainer(std::list<void*> objects, const std::string& uuid, json* out);
bool AddCounter(const std::string& name, uint64_t value, json* out);

class DfwCliUtil {
 public:
  static void GetVifs(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetExcludeList(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetFirewallStatus(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRules(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetAddrsets(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetProfiles(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetVIFContainers(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetContainers(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetCounters(unixctl_conn* conn, int argc, const char* argv[], void* aux);
};

}  // namespace CfgAgent
