// Bytes an application sends, arriving in reads of the size the first byte
// sets: the agent's frame reader and message decoding must neither crash
// nor read outside the frame, whatever the lengths inside claim.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "mpa/agent/app_client.h"

namespace {

// Everything that arrived so far, until no more complete frames come out.
void ReadAll(OznMpa::AppClient& client) {
  for (;;) {
    uint64_t received = 0;
    std::shared_ptr<OznMpa::AppMessage> message = client.Receive(received);
    if (message) {
      (void)message->ToString();
      continue;
    }
    if (received == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = data[0] % 64 + 1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  {
    OznMpa::AppClient client(std::make_shared<OznMpa::Socket>(pair[0]), "UnknownApp_0", {});
    try {
      for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        if (::send(pair[1], data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        ReadAll(client);
      }
    } catch (const std::exception&) {
      // The listener drops the connection here.
    }
  }
  ::close(pair[1]);
  return 0;
}
