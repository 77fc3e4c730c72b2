/*
 * Sends one request line to a Unix stream socket and reads one reply line back. AskPeer fixes a
 * single deadline on entry, and each wait, for room to send or for data to read, goes through Wait
 * against it, so both directions share one time budget. A local owner closes the socket on each
 * early return. Failures put their reason in *why and leave *reply untouched.
 */
#include "platform/hxkhost/peer_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hxk {
namespace {

// A reply longer than this is no reply of ours.
constexpr size_t kMaxPeerReply = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until the deadline; false on timeout or error.
bool Wait(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The remainder is worked out again on each pass, so a signal that interrupts poll does not
    // lengthen the wait. The cast truncates: 0.9 ms left becomes 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or error also counts as ready, so the next send or read meets it at once instead
    // of the caller sitting out the deadline.
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

}  // namespace

bool AskPeer(const std::string& socketPath, const std::string& request, std::string* reply, std::string* why,
             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bound is strict to leave room for the terminator: a sun_path of 108 bytes takes at most
  // 107 characters.
  if (socketPath.empty() || socketPath[0] != '/' || socketPath.size() >= sizeof addr.sun_path) {
    *why = "peer socket must be an absolute path shorter than " + std::to_string(sizeof addr.sun_path);
    return false;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // A Unix socket connects at once or not at all; only the exchange waits.
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    *why = "cannot reach " + socketPath + ": " + strerror(errno);
    return false;
  }
  const std::string line = request + "\n";
  for (size_t sent = 0; sent < line.size();) {
    if (!Wait(fd.get(), POLLOUT, deadline)) {
      *why = "timed out sending to " + socketPath;
      return false;
    }
    const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      *why = "cannot send to " + socketPath + ": " + strerror(errno);
      return false;
    }
    sent += size_t(n);
  }
  std::string in;
  for (size_t nl; (nl = in.find('\n')) == std::string::npos;) {
    if (in.size() > kMaxPeerReply || !Wait(fd.get(), POLLIN, deadline)) {
      *why = "no reply from " + socketPath;
      return false;
    }
    char buf[4096];
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      *why = socketPath + " closed before its reply";
      return false;
    }
    in.append(buf, size_t(n));
  }
  *reply = in.substr(0, in.find('\n'));
  return true;
}

}  // namespace hxk
