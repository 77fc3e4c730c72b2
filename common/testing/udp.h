// A UDP socket of the test on 127.0.0.1, bound to a free port: the peer
// that datagrams under test are sent to.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace ozn::testing {

class UdpReceiver {
 public:
  UdpReceiver();  // throws std::system_error when no socket can be had
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // The next datagram within `timeout_ms` (empty when none came), and where
  // it came from.
  std::string Receive(int timeout_ms = 20000, sockaddr_in* from = nullptr);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ozn::testing
