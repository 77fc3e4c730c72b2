/*
 * Runs a Unix stream listener and its clients inside a caller's poll loop. Each round the caller
 * has AddPollFds append the descriptors, polls, and passes Serve the entry where the listener
 * landed. Serve sends waiting replies, reads new bytes into the client's pending text and lets the
 * take_ callback turn whole requests into replies. What the socket does not accept at once stays
 * queued until a later round finds it writable.
 */
#include "platform/hxkhost/host_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hxk {
namespace {

// Only our own user (or root) may drive the host.
bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == getuid();
}

// Sends what the socket takes now; false when the client is gone.
bool Flush(int fd, std::string& out) {
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the whole program.
    ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer is no failure: the rest stays in out, and AddPollFds then asks for
    // POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    out.erase(0, size_t(n));
  }
  return true;
}

}  // namespace

SocketServer::SocketServer(size_t maxClients, size_t maxOutput, Take take)
    : maxClients_(maxClients), maxOutput_(maxOutput), take_(std::move(take)) {}

SocketServer::~SocketServer() { Close(); }

bool SocketServer::Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0) return false;
  // One byte must remain for the terminating null: with Linux's 108-byte sun_path, 107 characters
  // is the longest path.
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind fails with EADDRINUSE while a file exists at the path, even if nobody listens on it any
  // more.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 16) != 0) {
    // close may change errno, and the caller reports the reason from it.
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  // Set only on success, so Close never unlinks a path this server failed to listen on.
  listen_ = fd;
  path_ = path;
  return true;
}

void SocketServer::AddPollFds(std::vector<pollfd>* fds) {
  fds->push_back({listen_, POLLIN, 0});
  polled_.clear();
  for (auto& [fd, c] : clients_) {
    // POLLOUT is asked for only while replies wait; an idle socket is nearly always writable and
    // would make poll return at once, round after round.
    fds->push_back({fd, short(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    polled_.push_back(fd);
  }
}

void SocketServer::Drop(int fd) {
  close(fd);
  clients_.erase(fd);
}

// Needs the array as AddPollFds laid it out: fds[0] is the listener and fds[1 + i] belongs to
// polled_[i].
void SocketServer::Serve(const pollfd* fds) {
  for (size_t i = 0; i < polled_.size(); ++i) {
    const int fd = polled_[i];
    const short ev = fds[1 + i].revents;
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    Client& c = it->second;
    if ((ev & POLLOUT) && !Flush(fd, c.out)) {
      Drop(fd);
      continue;
    }
    // A hangup or error also goes on to read, whose end-of-file or failure then drops the client.
    if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
    // Large enough that a long request (a vNIC's state) is not rescanned
    // for its end a few bytes at a time.
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      Drop(fd);
      continue;
    }
    c.pending.append(buf, size_t(n));
    // Flushing comes before the size test, so only bytes the socket refused count against
    // maxOutput_. Drop destroys the Client, so c must not be used after it.
    if (!take_(c.pending, c.out) || !Flush(fd, c.out) || c.out.size() > maxOutput_) Drop(fd);
  }
  // Accepting comes last, so clients dropped above have already freed their places. One connection
  // is taken per round; others wait in the backlog and poll reports them again.
  if (fds[0].revents & POLLIN) {
    int cfd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd >= 0 && PeerAllowed(cfd) && clients_.size() < maxClients_) {
      clients_[cfd] = Client{};
    } else if (cfd >= 0) {
      close(cfd);
    }
  }
}

// May run twice, as the destructor calls it too: the emptied map and listen_ at -1 leave the
// second call nothing to do. Replies still queued are discarded.
void SocketServer::Close() {
  for (auto& [fd, c] : clients_) close(fd);
  clients_.clear();
  polled_.clear();
  if (listen_ >= 0) {
    close(listen_);
    unlink(path_.c_str());
    listen_ = -1;
  }
}

}  // namespace hxk
