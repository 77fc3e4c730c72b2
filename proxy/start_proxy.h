// The node proxy's start and stop: reads the command line, the node type
// and the configuration, builds the process-wide objects in a fixed order,
// runs the provider on the calling thread until a stop signal and tears
// down in the reverse order.
#pragma once

#include <string>

namespace ozn::OznProxy {

struct ProxyOptions {
  std::string configFile = "/etc/talvor/ozn/nodeproxyd.xml";
  std::string mpaConfigFile = "/etc/talvor/ozn/appliance-info.xml";
  bool printMpaBuildNumber = false;
  std::string mpaEndpoint = "tcp://127.0.0.1:9004";
};

inline constexpr const char* kNodeTypeFile = "/etc/ozn_issue";
inline constexpr const char* kBareMetalNode = "ozn-metalnode";
inline constexpr const char* kGatewayNode = "ozn-skygate";
inline constexpr int kControllerPort = 1235;

// False: the process exits with status 1 (help printed, or a parse error).
bool ParseProxyOptions(ProxyOptions& options, int argc, char** argv);
// The node type named by the first "node-type: " line of `path`, cut at
// the line's twelfth character; empty when there is none.
std::string ReadNodeType(const std::string& path);
std::string BuildVersionText();
// 0 after an orderly stop; 1 for help, a command-line error or an
// unreadable file; 2 when the client TLS contexts cannot be built.
int StartProxy(int argc, char** argv);
// Runs on the dispatcher (the signal is taken by the provider's loop, not
// in signal context): toggles the MPA part's level between info and verbose.
void MPASigUser1Handler(int signal);

}  // namespace ozn::OznProxy
