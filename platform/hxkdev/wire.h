// Frames between a device client (libhxkuser) and the host's device server.
// Each frame: u32 type, u32 payload length, payload; host byte order (both
// ends are on one machine).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hxk/mgmt.h"

namespace hxk::dev::wire {

enum Type : uint32_t {
  kOpened = 1,  // server: {u32 status} answer to the connect that opened the device, its call page attached
  kIoctl = 2,   // client: {u32 cmd, u64 arg}
  kRead = 3,    // server: {u64 user address, u32 length}: copy from the caller
  kData = 4,    // client: {u32 status, bytes}: answer to kRead
  kWrite = 5,   // server: {u64 user address, bytes}: copy to the caller
  kWritten = 6, // client: {u32 status}
  kDone = 7,    // server: {u32 status, i32 result}: the ioctl ended
  kWake = 8,    // server, unsolicited: a poller should look again
  kPoll = 9,    // client: {}
  kPolled = 10, // server: {u32 status, u32 events}
  kMap = 11,    // server: {u64 length}, a memory file attached: map it
  kMapped = 12, // client: {u32 status, u64 address}
  kUnmap = 13,  // server: {u64 address, u64 length}: a mapping of kMap's
  kUnmapped = 14, // client: {u32 status}
  kDoorbell = 15, // either end, {}: the call page changed while this end's peer slept (call_page.h)
  kRewake = 16,   // client, {}: a kWake was read during a call; send it again for the caller's select
  // Management callbacks (hxk/mgmt.h):
  kMgmtHello = 20,     // client: the signature's bytes (MgmtSignatureBytes)
  kMgmtHelloDone = 21, // server: {u32 status}
  kMgmtInvoke = 22,    // client: {u64 instance, u64 callback id, u32 params}, the input parameters' bytes
  kMgmtResult = 23,    // server: {u32 status}, the output parameters' bytes
};

struct Frame {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  int fd = -1;  // a descriptor that came with the frame; closed with it
  // The process that sent the frame, as the kernel names it to a socket
  // that asks (SO_PASSCRED); 0 where it does not.
  pid_t sender = 0;

  Frame() = default;
  ~Frame() {
    if (fd >= 0) ::close(fd);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  int TakeFd() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Whole-frame I/O on a stream socket; false on end of stream or error.
bool WriteFrame(int fd, uint32_t type, const void* payload, size_t len);
bool WriteFrame2(int fd, uint32_t type, const void* a, size_t alen, const void* b, size_t blen);
// Puts `fd` in `m`'s control data as SCM_RIGHTS; `control` holds
// CMSG_SPACE(sizeof(int)) bytes and lives as long as `m` is used.
void AttachFd(msghdr* m, void* control, int fd);
// `passFd` (if not -1) travels with the frame as SCM_RIGHTS.
bool WriteFrameWithFd(int fd, uint32_t type, const void* payload, size_t len, int passFd);
// Frames of ours stay below this.
constexpr size_t kMaxPayload = size_t{64} << 20;
// The most payload a frame of `type` may carry; a frame announcing more ends
// the stream before any of its payload is read.
using PayloadLimit = size_t (*)(uint32_t type, size_t context);
bool ReadFrame(int fd, Frame* frame, PayloadLimit limit = nullptr, size_t context = 0);
// What the device server takes from a client, by type: the fixed records,
// and for kData the copy it asked for (`copy` bytes) after its status.
size_t ClientPayloadLimit(uint32_t type, size_t copy);
bool ReadAll(int fd, void* buf, size_t len);
bool WriteAll(int fd, const void* buf, size_t len);

template <typename T>
T Get(const std::vector<uint8_t>& p, size_t off) {
  T v{};
  if (off + sizeof(T) <= p.size()) __builtin_memcpy(&v, p.data() + off, sizeof(T));
  return v;
}

// What both ends of a management interface compare: version, name,
// vendor, then per callback its id, parameter count, types and sizes.
std::vector<uint8_t> MgmtSignatureBytes(const struct hxk_MgmtApiSignature& sig);
// Bytes an invocation carries in (out: false) or out (true) for a callback
// of that signature; false for an id the signature does not have.
bool MgmtParamBytes(const struct hxk_MgmtApiSignature& sig, uint64_t id, bool out, uint64_t* bytes);

// "<root>/<kind>/<name>"; an empty root means $HXK_ROOT, else /tmp/hxk-root.
std::string Path(const char* kind, const std::string& name, const std::string& root = {});

}  // namespace hxk::dev::wire
