// What a kernel module sends the agent over its control-plane channel, as
// the agent's receive loop reads it: each message read is whole and as long
// as its header says, the messages are the stream itself in order, a header
// whose length does not cover it ends the reading, and so does the end of
// the stream. The stream is the whole input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using CfgAgent::DataplaneHxklink;
  CfgAgent::cfgAgentLogLevel = CfgAgent::LEVEL_OFF;
  // More than one socket buffer would block this single thread.
  if (size > (64u << 10)) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::send(sv[0], data + at, size - at, 0);
    if (n <= 0) abort();
    at += static_cast<size_t>(n);
  }
  ::close(sv[0]);
  std::vector<uint8_t> seen;
  for (;;) {
    unsigned char* message = nullptr;
    uint16_t length = 0;
    ssize_t last = 0;
    const DataplaneHxklink::Read read = DataplaneHxklink::ReadMessage(sv[1], &message, &length, &last);
    if (read == DataplaneHxklink::Read::kBroken) {
      if (length >= 4 || message != nullptr) abort();
      break;
    }
    if (read == DataplaneHxklink::Read::kEnded) {
      if (message != nullptr) abort();
      break;
    }
    if (length < 4 || ((message[2] << 8) | message[3]) != length) abort();
    seen.insert(seen.end(), message, message + length);
    std::free(message);
  }
  ::close(sv[1]);
  if (seen.size() > size || (!seen.empty() && std::memcmp(seen.data(), data, seen.size()) != 0)) abort();
  return 0;
}
