// What a local client writes to the agent's command socket, whole: the
// JSON-RPC layer and the commands it reaches read it and answer or close,
// never crash. One server per process on a socket of its own, over an
// empty state cache; each input is one connection, its bytes sent and its
// sending side shut, the answers read until the server closes or goes quiet.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "agents/config/cli/cli_server.h"
#include "agents/config/runtime/logger.h"

namespace {

// Kept for the whole run, where the leak checker sees it.
boost::intrusive_ptr<CfgAgent::CliServer>* server = nullptr;

const std::string& SocketPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/cfgagent-cli-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_OFF;
    const std::string socket = std::string(dir) + "/cfgagent-cli";
    server = new boost::intrusive_ptr<CfgAgent::CliServer>(new CfgAgent::CliServer(new CfgAgent::StateCache, socket));
    (*server)->Start();
    if (!(*server)->serving()) abort();
    return socket;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server reads what fits its socket buffer; more would wait on it.
  if (size > (32u << 10)) return 0;
  const std::string& path = SocketPath();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // closed on what came first
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char reply[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    if (::recv(fd, reply, sizeof reply, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
