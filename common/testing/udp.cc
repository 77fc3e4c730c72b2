#include "common/testing/udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/testing/ports.h"

namespace ozn::testing {

namespace {
constexpr int kReceiveBuffer = 8 << 20;
}  // namespace

UdpReceiver::UdpReceiver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // A burst of the code under test lands whole while the test's reader is
  // off the CPU: the default buffer holds about ninety full datagrams. Root
  // may pass the system's cap; anyone else gets up to it.
  int want = kReceiveBuffer;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  port_ = FreeUdpPort();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "bind 127.0.0.1");
  }
}

UdpReceiver::~UdpReceiver() { ::close(fd_); }

std::string UdpReceiver::Receive(int timeout_ms, sockaddr_in* from) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return {};
  char buf[65536];
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  if (from) *from = sa;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace ozn::testing
