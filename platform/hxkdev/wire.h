// Frames between a device client (libhxkuser) and the host's device server.
// Each frame: u32 type, u32 payload length, payload; host byte order (both
// ends are on one machine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hxk::dev::wire {

enum Type : uint32_t {
  kOpened = 1,  // server: {u32 status} answer to the connect that opened the device
  kIoctl = 2,   // client: {u32 cmd, u64 arg}
  kRead = 3,    // server: {u64 user address, u32 length}: copy from the caller
  kData = 4,    // client: {u32 status, bytes}: answer to kRead
  kWrite = 5,   // server: {u64 user address, bytes}: copy to the caller
  kWritten = 6, // client: {u32 status}
  kDone = 7,    // server: {u32 status, i32 result}: the ioctl ended
  kWake = 8,    // server, unsolicited: a poller should look again
  kPoll = 9,    // client: {}
  kPolled = 10, // server: {u32 status, u32 events}
};

struct Frame {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// Whole-frame I/O on a stream socket; false on end of stream or error.
bool WriteFrame(int fd, uint32_t type, const void* payload, size_t len);
bool WriteFrame2(int fd, uint32_t type, const void* a, size_t alen, const void* b, size_t blen);
bool ReadFrame(int fd, Frame* frame);
bool ReadAll(int fd, void* buf, size_t len);
bool WriteAll(int fd, const void* buf, size_t len);

template <typename T>
T Get(const std::vector<uint8_t>& p, size_t off) {
  T v{};
  if (off + sizeof(T) <= p.size()) __builtin_memcpy(&v, p.data() + off, sizeof(T));
  return v;
}

// "<root>/<kind>/<name>"; an empty root means $HXK_ROOT, else /tmp/hxk-root.
std::string Path(const char* kind, const std::string& name, const std::string& root = {});

}  // namespace hxk::dev::wire
