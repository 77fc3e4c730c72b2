// Commands that show the service paths the service-insertion application
// offers for a chain. Bad input gets an error reply; so does a request while
// no application runs, which is never left unanswered.
#pragma once

#include <string>

#include "agents/config/cli/si_app.h"

struct json;
struct unixctl_conn;

namespace CfgAgent {

class SiCliUtil {
 public:
  static void GetOrderedServicePaths(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetSelectedServicePath(unixctl_conn* conn, int argc, const char* argv[], void* aux);

  static json* ServicePathToJson(const SiServicePath& path);
  static json* HopToJson(const SiServicePathHop& hop);
  // Decimal, with an optional sign ("-" gives the two's complement).
  static bool ParseChainId(const std::string& text, uint32_t& id);
};

}  // namespace CfgAgent
