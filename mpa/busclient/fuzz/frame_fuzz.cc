// Bytes from the agent's socket, cut into reads where the input says: the
// reassembly and the document decoding must neither crash nor read outside
// what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mpa/busclient/client.h"

namespace {

void Drop(rmqClientMessage* message) { std::free(message->recvBuffer); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets the read size, as the socket's reads would.
  const size_t chunk = data[0] % 64 + 1;
  OznMpa::MpaLibClient client("fuzz", OznMpa::RMQ_NET_CLIENT, Drop);
  for (size_t at = 1; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    for (int status : client.ProcessMessage(data + at, n)) {
      if (status < 0) return 0;  // the connection would be closed here
    }
  }
  return 0;
}
