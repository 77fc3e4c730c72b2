/*
 * Puts exceptions and descriptor ownership around the system's socket calls. Connect() and
 * Listen() resolve the address first and then set up the descriptor step by step, while SendAll()
 * and RecvAll() loop over the single-call Send() and Recv(). A SocketError carries the operation,
 * code and descriptor of the step that failed. In both classes a descriptor of -1 means none is
 * held, and each Close() restores that value before it calls the system.
 */
#include "mpa/busclient/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

// Lets a unique_ptr release the address list on every path, including a throw between resolving
// and connecting. A null pointer never reaches the deleter.
struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The descriptor is used only to label the error; it is -1 when no socket exists yet.
AddrInfo Resolve(const char* host, const char* port, int flags, int descriptor) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host, port, &hints, &found);
  AddrInfo result(found);
  if (rc != 0 || found == nullptr) throw SocketError("getaddrinfo", rc, descriptor);
  return result;
}

void SetStatusFlag(int descriptor, bool nonBlocking) {
  // Reads the flags first so that only O_NONBLOCK changes and the other status flags survive.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return;
  ::fcntl(descriptor, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

}  // namespace

// Keeps the operation as a bare pointer, so it must outlive the exception; the callers here pass
// string literals.
SocketError::SocketError(const char* operation, int code, int descriptor)
    : operation_(operation), code_(code), descriptor_(descriptor) {
  message_ = "SocketError on sd " + std::to_string(descriptor) + ", in " + operation + ": " +
             std::strerror(code) + " (" + std::to_string(code) + ")";
}

Socket::~Socket() {
  // Calls the system directly instead of Close(), which can throw; an exception leaving a
  // destructor would end the process.
  if (descriptor_ >= 0) ::close(descriptor_);
}

void Socket::Connect(const char* host, const char* port) { Connect(host, port, true, false); }

void Socket::Connect(const char* host, const char* port, bool blocking, bool noDelay) {
  if (host == nullptr) throw std::invalid_argument("addr");
  if (port == nullptr) throw std::invalid_argument("port");
  AddrInfo info = Resolve(host, port, 0, descriptor_);
  if (descriptor_ == -1) {
    // Close-on-exec: a program the application starts must not hold its
    // connection to the agent open after the application closed it.
    descriptor_ = ::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol);
    if (descriptor_ < 0) {
      // Normalised because the other methods compare with exactly -1.
      descriptor_ = -1;
      throw SocketError("socket", errno, -1);
    }
  }
  // Repeated for a descriptor handed in through the constructor, which may lack the flag that
  // SOCK_CLOEXEC sets at creation.
  const int fdFlags = ::fcntl(descriptor_, F_GETFD);
  if (fdFlags < 0) throw SocketError("getting CLOEXEC", errno, descriptor_);
  if (::fcntl(descriptor_, F_SETFD, fdFlags | FD_CLOEXEC) < 0) {
    throw SocketError("setting CLOEXEC", errno, descriptor_);
  }
  MPA_LOG(OZN_DEBUG).put("Set FD_CLOEXEC flag on socket %d succesfully", descriptor_);
  // Must come before connect(), or the connect itself would block.
  if (!blocking) SetNonBlocking();
  if (noDelay) SetNoDelay();
  // EINPROGRESS counts as success only in non-blocking mode. The caller then waits until the
  // socket is writable and reads the outcome with GetErrorStatus(). After a throw the descriptor
  // stays held, and another Connect() uses it again.
  if (::connect(descriptor_, info->ai_addr, info->ai_addrlen) != 0 &&
      (blocking || errno != EINPROGRESS)) {
    throw SocketError("connect", errno, descriptor_);
  }
  MPA_LOG(OZN_DEBUG).put("Socket %d connected to %s:%s (%s)", descriptor_, host, port,
                         blocking ? "blocking" : "non-blocking");
}

// The length must be above zero, since a send of nothing returns 0 and runs into the assertion
// below. SendAll() keeps to this through its loop condition.
size_t Socket::Send(const uint8_t* data, size_t length, bool& wouldBlock) {
  wouldBlock = false;
  const ssize_t n = ::send(descriptor_, data, length, MSG_NOSIGNAL);
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && errno == EAGAIN) {
    wouldBlock = true;
    return 0;
  }
  if (n < 0) throw SocketError("send", errno, descriptor_);
  MPA_ASSERT(false, "send() returned 0 bytes");
  return 0;
}

size_t Socket::SendAll(const uint8_t* data, size_t length) {
  size_t total = 0;
  bool wouldBlock = false;
  // Ends on a full count or a full socket buffer. Of 1000 bytes, if the kernel takes 600 and then
  // would block, the second Send() adds 0 and the result is 600.
  while (total < length && !wouldBlock) {
    const size_t n = Send(data + total, length - total, wouldBlock);
    MPA_ASSERT(n <= length - total, "Send() returned too many bytes");
    total += n;
  }
  return total;
}

size_t Socket::Recv(uint8_t* buffer, size_t size, bool& wouldBlock) {
  wouldBlock = false;
  const ssize_t n = ::recv(descriptor_, buffer, size, 0);
  if (n > 0) return static_cast<size_t>(n);
  // For a stream, 0 means the peer has finished sending. A request for 0 bytes would look the
  // same, so the size must be above zero; RecvAll() does not call with less.
  if (n == 0) throw SocketShutdown();
  // Saved before logging, which may overwrite errno.
  const int err = errno;
  if (err == EAGAIN) {
    wouldBlock = true;
    return 0;
  }
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA122")
      .put("Attempted to recv %zu bytes from sd %d, sock_errno = %d (%s)", size, descriptor_, err,
           std::strerror(err));
  throw SocketError("recv", err, descriptor_);
}

size_t Socket::RecvAll(uint8_t* buffer, size_t size) {
  size_t total = 0;
  bool wouldBlock = false;
  while (total < size && !wouldBlock) total += Recv(buffer + total, size - total, wouldBlock);
  return total;
}

// The pending socket error is the return value, 0 for none; only a failing getsockopt() throws.
int Socket::GetErrorStatus() {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    throw SocketError("getsockopt", errno, descriptor_);
  }
  return error;
}

void Socket::Close() {
  if (descriptor_ == -1) return;
  const int closing = descriptor_;
  // Cleared before the system call, so neither a repeated Close() nor the destructor closes the
  // number again after a throw; by then it could belong to another open file.
  descriptor_ = -1;
  // Linux releases the descriptor even when close() is interrupted, so EINTR is not a failure and
  // must not be retried.
  if (::close(closing) != 0 && errno != EINTR) throw SocketError("close", errno, closing);
}

// Ends both directions but keeps the descriptor, which still needs Close() or the destructor.
void Socket::Shutdown() {
  if (descriptor_ == -1) return;
  if (::shutdown(descriptor_, SHUT_RDWR) != 0) throw SocketError("shutdown", errno, descriptor_);
}

// Using an unopened socket is treated as a programming error and ends the process, unlike system
// failures, which throw.
void Socket::CheckDescriptor() const { MPA_ASSERT(descriptor_ != -1, "Descriptor is invalid"); }

void Socket::SetNonBlocking() {
  CheckDescriptor();
  SetStatusFlag(descriptor_, true);
}

void Socket::SetBlocking() {
  CheckDescriptor();
  SetStatusFlag(descriptor_, false);
}

// The last argument names the operation in the exception, which keeps the pointer.
void Socket::SetOption(int level, int option, const void* value, unsigned length, const char* what) {
  if (::setsockopt(descriptor_, level, option, value, length) != 0) {
    throw SocketError(what, errno, descriptor_);
  }
}

void Socket::SetNoDelay() {
  CheckDescriptor();
  const int on = 1;
  SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on, "setsockopt");
}

void Socket::SetSendBuffer(int size) {
  CheckDescriptor();
  SetOption(SOL_SOCKET, SO_SNDBUF, &size, sizeof size, "setsockopt (SO_SNBUF)");
}

void Socket::SetRecvBuffer(int size) {
  CheckDescriptor();
  SetOption(SOL_SOCKET, SO_RCVBUF, &size, sizeof size, "setsockopt (SO_RCVBUF)");
}

void Socket::SetKeepalive() {
  CheckDescriptor();
  const int on = 1;
  SetOption(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "setsockopt (SO_KEEPALIVE)");
}

// Without a descriptor this throws a SocketError instead of aborting like the setters above. An
// onoff of 1 with 0 seconds makes close() drop unsent data and reset the connection.
void Socket::SetLinger(int onoff, int seconds) {
  const linger value{onoff, seconds};
  SetOption(SOL_SOCKET, SO_LINGER, &value, sizeof value, "setsockopt (SO_LINGER)");
}

void ServerSocket::Listen(const char* port, const char* host, int backlog) {
  if (port == nullptr) throw std::invalid_argument("port");
  // With a null host, AI_PASSIVE yields the wildcard address; with a host given, the flag has no
  // effect.
  AddrInfo info = Resolve(host, port, AI_PASSIVE, descriptor_);
  // Close-on-exec, here and on accepted sockets: a child still holding the
  // listening socket would make the next Listen on this port fail.
  descriptor_ = ::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol);
  if (descriptor_ < 0) {
    descriptor_ = -1;
    throw SocketError("socket", errno, -1);
  }
  const int on = 1;
  // Has to be set before bind(). Otherwise connections of an earlier run still in TIME_WAIT could
  // make the bind fail. A throw from here on leaves the descriptor held until Close().
  if (::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw SocketError("setsockopt", errno, descriptor_);
  }
  if (::bind(descriptor_, info->ai_addr, info->ai_addrlen) != 0) {
    throw SocketError("bind", errno, descriptor_);
  }
  info.reset();
  if (::listen(descriptor_, backlog) != 0) throw SocketError("listen", errno, descriptor_);
  if (host != nullptr) {
    MPA_LOG(OZN_DEBUG).put("ServerSocket %d listening on %s:%s", descriptor_, host, port);
  } else {
    MPA_LOG(OZN_DEBUG).put("ServerSocket %d listening on port %s", descriptor_, port);
  }
}

std::shared_ptr<Socket> ServerSocket::Accept() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int accepted = ::accept4(descriptor_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (accepted < 0) throw SocketError("accept", errno, descriptor_);
  // The new Socket owns the descriptor. On Linux it does not inherit the listener's non-blocking
  // mode, so it starts out blocking.
  return std::make_shared<Socket>(accepted);
}

void ServerSocket::Close() {
  if (descriptor_ == -1) return;
  const int closing = descriptor_;
  descriptor_ = -1;
  if (::close(closing) != 0 && errno != EINTR) throw SocketError("close", errno, closing);
}

void ServerSocket::Shutdown() {
  if (descriptor_ == -1) return;
  if (::shutdown(descriptor_, SHUT_RDWR) != 0) throw SocketError("shutdown", errno, descriptor_);
}

void ServerSocket::SetLinger(int onoff, int seconds) {
  const linger value{onoff, seconds};
  if (::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) {
    throw SocketError("setsockopt (SO_LINGER)", errno, descriptor_);
  }
}

void ServerSocket::SetNonBlocking() {
  MPA_ASSERT(descriptor_ != -1, "Descriptor is invalid");
  SetStatusFlag(descriptor_, true);
}

void ServerSocket::SetBlocking() {
  MPA_ASSERT(descriptor_ != -1, "Descriptor is invalid");
  SetStatusFlag(descriptor_, false);
}

}  // namespace OznMpa
