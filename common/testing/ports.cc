#include "common/testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

namespace ozn::testing {
namespace {

// The range connect() draws source ports from.
void EphemeralRange(unsigned* low, unsigned* high) {
  *low = 32768;
  *high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned a = 0, b = 0;
  if (in >> a >> b && a <= b) {
    *low = a;
    *high = b;
  }
}

// 0: bound and closed again; otherwise the errno of the failure.
int TryBind(uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

uint16_t FreePort(int type) {
  unsigned low = 0, high = 0;
  EphemeralRange(&low, &high);
  // Below the range when there is room there, else above it.
  unsigned first = 10000, last = low > first + 1000 ? low - 1 : 0;
  if (last == 0) {
    first = high + 1;
    last = 65535;
  }
  if (first > last) {
    throw std::system_error(EADDRNOTAVAIL, std::generic_category(), "no port outside the ephemeral range");
  }
  const unsigned span = last - first + 1;
  std::random_device seed;
  unsigned at = std::uniform_int_distribution<unsigned>(0, span - 1)(seed);
  for (unsigned tried = 0; tried < span; ++tried, at = (at + 1) % span) {
    const uint16_t port = static_cast<uint16_t>(first + at);
    const int e = TryBind(port, type);
    if (e == 0) return port;
    if (e != EADDRINUSE && e != EACCES) throw std::system_error(e, std::generic_category(), "bind 127.0.0.1");
  }
  throw std::system_error(EADDRINUSE, std::generic_category(), "no free loopback port");
}

}  // namespace

uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }
uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int DialLoopbackTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ozn::testing
