#include "platform/hxkdev/wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace hxk::dev::wire {

bool WriteAll(int fd, const void* buf, size_t len) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFrame2(int fd, uint32_t type, const void* a, size_t alen, const void* b, size_t blen) {
  std::vector<uint8_t> out(8 + alen + blen);
  uint32_t len = static_cast<uint32_t>(alen + blen);
  std::memcpy(out.data(), &type, 4);
  std::memcpy(out.data() + 4, &len, 4);
  if (alen) std::memcpy(out.data() + 8, a, alen);
  if (blen) std::memcpy(out.data() + 8 + alen, b, blen);
  return WriteAll(fd, out.data(), out.size());
}

bool WriteFrame(int fd, uint32_t type, const void* payload, size_t len) {
  return WriteFrame2(fd, type, payload, len, nullptr, 0);
}

bool ReadFrame(int fd, Frame* frame) {
  uint32_t hdr[2];
  if (!ReadAll(fd, hdr, sizeof hdr)) return false;
  if (hdr[1] > (64u << 20)) return false;  // no frame of ours is that large
  frame->type = hdr[0];
  frame->payload.resize(hdr[1]);
  return hdr[1] == 0 || ReadAll(fd, frame->payload.data(), hdr[1]);
}

std::string Path(const char* kind, const std::string& name, const std::string& root) {
  const char* env = std::getenv("HXK_ROOT");
  std::string r = !root.empty() ? root : env && *env ? env : "/tmp/hxk-root";
  return r + "/" + kind + "/" + name;
}

}  // namespace hxk::dev::wire
