// A loopback peer for the benches: echoes every byte of every connection
// back to it, one thread per connection.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "common/testing/ports.h"

namespace OznMpa::bench {

// One thread accepts and hands each connection to a detached thread that captures just the
// descriptor, so such a thread can outlive the server and ends when its client closes.
class EchoServer {
 public:
  EchoServer() : port_(ozn::testing::FreeTcpPort()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    // Started last, once the socket listens, so the thread finds listener_ set and clients can
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          const int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          char buffer[65536];
          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            // A write may take only part of the data: if 1000 of 1500 bytes go out, the next pass
            // sends the remaining 500.
            for (ssize_t at = 0; at < n;) at += ::write(fd, buffer + at, n - at);
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  // The shutdown makes a blocked accept fail, which ends the accept loop and lets join return
  // before the members go away.
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  // The accept thread holds this, so the object must stay where it was built.
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  int listener_;
  std::thread thread_;
};

// A connected TCP client socket with TCP_NODELAY, as the library's are.
inline int ConnectLoopback(uint16_t port) {
  // The caller owns the returned descriptor and has to close it, which also ends the echo thread
  // serving it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace OznMpa::bench
