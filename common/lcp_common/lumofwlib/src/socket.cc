#include "lumofw/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "lumofw/exceptions.h"

namespace Sockets {

SocketError::SocketError(const char* operation, int error, int descriptor) : error_(error) {
  text_ = "SocketError on sd " + std::to_string(descriptor) + ", in " + operation + ": " + strerror(error) + " (" +
          std::to_string(error) + ")";
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::Connect(const char* host, const char* port, bool blocking) {
  if (host == nullptr) throw std::invalid_argument("addr");
  if (port == nullptr) throw std::invalid_argument("port");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int r = getaddrinfo(host, port, &hints, &found);
  if (r != 0) throw SocketError("getaddrinfo", r, fd_);
  fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd_ < 0) {
    int e = errno;
    freeaddrinfo(found);
    throw SocketError("socket", e, fd_);
  }
  if (!blocking) SetNonBlocking();
  r = ::connect(fd_, found->ai_addr, found->ai_addrlen);
  int e = errno;
  freeaddrinfo(found);
  if (r != 0 && !(!blocking && e == EINPROGRESS)) {
    // A constructor that connects leaves no descriptor behind when it fails.
    SocketError failure("connect", e, fd_);
    ::close(fd_);
    fd_ = -1;
    throw failure;
  }
}

void Socket::Close() {
  if (fd_ < 0) return;
  int r = ::close(fd_);
  int e = errno;
  int was = fd_;
  fd_ = -1;
  if (r != 0 && e != EINTR) throw SocketError("close", e, was);
}

void Socket::Shutdown() {
  if (::shutdown(fd_, SHUT_RDWR) != 0) throw SocketError("shutdown", errno, fd_);
}

unsigned long Socket::Send(const unsigned char* data, unsigned long length, bool& wouldBlock) {
  wouldBlock = false;
  ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<unsigned long>(n);
  if (errno == EAGAIN) {
    wouldBlock = true;
    return 0;
  }
  throw SocketError("send", errno, fd_);
}

unsigned long Socket::SendAll(const unsigned char* data, unsigned long length) {
  unsigned long sent = 0;
  bool wouldBlock = false;
  while (sent < length && !wouldBlock) sent += Send(data + sent, length - sent, wouldBlock);
  return sent;
}

unsigned long Socket::Recv(unsigned char* data, unsigned long length, bool& wouldBlock) {
  wouldBlock = false;
  ssize_t n = ::recv(fd_, data, length, 0);
  if (n > 0) return static_cast<unsigned long>(n);
  if (n == 0) throw SocketShutdown();
  if (errno == EAGAIN) {
    wouldBlock = true;
    return 0;
  }
  throw SocketError("recv", errno, fd_);
}

unsigned long Socket::RecvAll(unsigned char* data, unsigned long length) {
  unsigned long got = 0;
  bool wouldBlock = false;
  while (got < length && !wouldBlock) got += Recv(data + got, length - got, wouldBlock);
  return got;
}

void Socket::SetBlockingMode(bool blocking) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) throw SocketError("fcntl", errno, fd_);
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) throw SocketError("fcntl", errno, fd_);
}

void Socket::SetNoDelay() {
  int one = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) throw SocketError("setsockopt", errno, fd_);
}

int Socket::GetErrorStatus() {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &value, &len) != 0) throw SocketError("getsockopt", errno, fd_);
  return value;
}

Socket* SocketFactory::createSocket(SocketType_t type, const char* host, const char* port) {
  if (type != kSocketTcp) throw LumoFirewall::CUnknownSocketTypeException(type);
  return new Socket(host, port);
}

}  // namespace Sockets
