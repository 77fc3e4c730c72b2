// What a device client sends the host, cut into frames as the device server
// reads them: any bytes give whole frames and then the end of the stream,
// never a crash, no buffer larger than the bytes that came, and, read with
// the server's limits by type, no frame larger than its type allows.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/hxkdev/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = hxk::dev::wire;
  // More than one socket buffer would block this single thread.
  if (size > (64u << 10)) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  if (!wire::WriteAll(sv[0], data, size)) abort();
  ::close(sv[0]);
  wire::Frame frame;
  while (wire::ReadFrame(sv[1], &frame)) {
    if (frame.payload.capacity() > 2 * size + (64u << 10)) abort();
    wire::Get<uint32_t>(frame.payload, 0);
    wire::Get<uint64_t>(frame.payload, 4);
  }
  if (frame.payload.capacity() > 2 * size + (64u << 10)) abort();
  ::close(sv[1]);

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  if (!wire::WriteAll(sv[0], data, size)) abort();
  ::close(sv[0]);
  const size_t copy = size > 0 ? data[0] : 0;
  while (wire::ReadFrame(sv[1], &frame, wire::ClientPayloadLimit, copy)) {
    if (frame.payload.size() > wire::ClientPayloadLimit(frame.type, copy)) abort();
  }
  ::close(sv[1]);
  return 0;
}
