#include "platform/hxkdev/wire.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace hxk::dev::wire {

namespace {

// A device answers most calls within microseconds, and so does a client
// with its next call: looking again for that long costs less than going to
// sleep and being woken in each direction, which is most of a round trip.
constexpr auto kSpin = std::chrono::microseconds(20);

// recvmsg that waits for bytes by looking again for a while, then in poll:
// a recvmsg asleep on a stream socket is also woken each time the peer takes
// bytes this end sent, a poll for input is not.
ssize_t RecvWaiting(int fd, msghdr* m, int flags) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + kSpin;
  for (bool spinning = true;;) {
    ssize_t n = ::recvmsg(fd, m, flags | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    if (spinning && Clock::now() < until) {
      ::sched_yield();  // on a busy machine, perhaps to the peer
      continue;
    }
    spinning = false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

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
    iovec iov{p, len};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t n = RecvWaiting(fd, &m, 0);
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

void AttachFd(msghdr* m, void* control, int fd) {
  m->msg_control = control;
  m->msg_controllen = CMSG_SPACE(sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

bool WriteFrameWithFd(int fd, uint32_t type, const void* payload, size_t len, int passFd) {
  if (passFd < 0) return WriteFrame(fd, type, payload, len);
  uint32_t hdr[2] = {type, static_cast<uint32_t>(len)};
  iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<void*>(payload), len}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = len ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  AttachFd(&m, control, passFd);
  ssize_t n;
  do {
    n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // The descriptor went with the first byte; the rest as plain bytes.
  size_t sent = static_cast<size_t>(n);
  if (sent < sizeof hdr) {
    if (!WriteAll(fd, reinterpret_cast<uint8_t*>(hdr) + sent, sizeof hdr - sent)) return false;
    sent = sizeof hdr;
  }
  size_t body = sent - sizeof hdr;
  return body >= len || WriteAll(fd, static_cast<const uint8_t*>(payload) + body, len - body);
}

namespace {

// Who sent the bytes of a frame: one process for all of them, or none
// known. Bytes of two senders never come in one read.
struct Senders {
  bool any = false, mixed = false;
  pid_t pid = 0;
  void Saw(pid_t p) {
    mixed |= any && p != pid;
    pid = p;
    any = true;
  }
  pid_t One() const { return mixed ? 0 : pid; }
};

// ReadAll that keeps a descriptor passed along (the last one, if several)
// and notes the sender of each read.
bool ReadAllKeepFd(int fd, void* buf, size_t len, int* passed, Senders* senders) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    iovec iov{p, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = RecvWaiting(fd, &m, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    pid_t sender = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred.pid;
        continue;
      }
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
        if (*passed >= 0) ::close(*passed);
        *passed = got;
      }
    }
    senders->Saw(sender);
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

size_t ClientPayloadLimit(uint32_t type, size_t copy) {
  switch (type) {
    case kIoctl: return 12;
    case kPoll: return 0;
    case kData: return 4 + copy;
    case kWritten:
    case kUnmapped: return 4;
    case kMapped: return 12;
    default: return 0;
  }
}

bool ReadFrame(int fd, Frame* frame, PayloadLimit limit, size_t context) {
  if (frame->fd >= 0) ::close(frame->fd);
  frame->fd = -1;
  Senders senders;
  uint32_t hdr[2];
  bool ok = ReadAllKeepFd(fd, hdr, sizeof hdr, &frame->fd, &senders);
  ok = ok && hdr[1] <= kMaxPayload && (limit == nullptr || hdr[1] <= limit(hdr[0], context));
  if (ok) {
    frame->type = hdr[0];
    frame->payload.clear();
    // The buffer grows with the bytes that came, not with what the header
    // claims: a peer that sends only a header costs nothing.
    constexpr size_t kFirstChunk = 64 << 10;
    for (size_t got = 0; ok && got < hdr[1];) {
      size_t step = std::min<size_t>(hdr[1] - got, std::max(kFirstChunk, got));
      frame->payload.resize(got + step);
      ok = ReadAllKeepFd(fd, frame->payload.data() + got, step, &frame->fd, &senders);
      got += step;
    }
  }
  if (!ok && frame->fd >= 0) {
    ::close(frame->fd);
    frame->fd = -1;
  }
  frame->sender = ok ? senders.One() : 0;
  return ok;
}

std::vector<uint8_t> MgmtSignatureBytes(const hxk_MgmtApiSignature& sig) {
  std::vector<uint8_t> b;
  auto put = [&b](const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  };
  char name[32] = {}, vendor[32] = {};
  std::memcpy(name, sig.name, strnlen(sig.name, 31));
  std::memcpy(vendor, sig.vendor, strnlen(sig.vendor, 31));
  put(&sig.version, 4);
  put(name, 32);
  put(vendor, 32);
  put(&sig.numCallbacks, 4);
  for (uint32_t i = 0; i < sig.numCallbacks && sig.callbacks; ++i) {
    const hxk_MgmtCallbackInfo& c = sig.callbacks[i];
    put(&c.callbackId, 8);
    put(&c.numParams, 4);
    for (uint32_t k = 0; k < HXK_MGMT_MAX_PARAMS; ++k) {
      uint32_t t = k < c.numParams ? c.paramTypes[k] : 0, z = k < c.numParams ? c.paramSizes[k] : 0;
      put(&t, 4);
      put(&z, 4);
    }
  }
  return b;
}

bool MgmtParamBytes(const hxk_MgmtApiSignature& sig, uint64_t id, bool out, uint64_t* bytes) {
  for (uint32_t i = 0; i < sig.numCallbacks && sig.callbacks; ++i) {
    const hxk_MgmtCallbackInfo& c = sig.callbacks[i];
    if (c.callbackId != id) continue;
    uint64_t n = 0;
    for (uint32_t k = 0; k < c.numParams && k < HXK_MGMT_MAX_PARAMS; ++k) {
      uint32_t t = c.paramTypes[k];
      bool carried = out ? (t == HXK_MGMT_PARAM_OUT || t == HXK_MGMT_PARAM_INOUT)
                         : (t == HXK_MGMT_PARAM_IN || t == HXK_MGMT_PARAM_INOUT);
      if (carried) n += c.paramSizes[k];
    }
    *bytes = n;
    return true;
  }
  return false;
}

std::string Path(const char* kind, const std::string& name, const std::string& root) {
  const char* env = std::getenv("HXK_ROOT");
  std::string r = !root.empty() ? root : env && *env ? env : "/tmp/hxk-root";
  return r + "/" + kind + "/" + name;
}

}  // namespace hxk::dev::wire
