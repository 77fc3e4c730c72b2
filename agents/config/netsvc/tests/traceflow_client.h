// The operations agent's end of the traceflow local link, for the tests:
// frames written whole, messages read back one at a time with a bound.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "talvor/ozn/lcp/lcp_dp.pb.h"

namespace CfgAgent::testing {

using talvor::ozn::lcp::LcpDpMsg;

inline std::string Frame(const std::string& payload, uint32_t length) {
  std::string f(6, '\0');
  f[1] = 1;
  const uint32_t be = htonl(length);
  std::memcpy(f.data() + 2, &be, 4);
  return f + payload;
}
inline std::string Frame(const LcpDpMsg& msg) {
  const std::string payload = msg.SerializeAsString();
  return Frame(payload, static_cast<uint32_t>(payload.size() + 6));
}

// The operations agent's end of the local socket.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next message; false when none comes in time or the stream ends.
  bool Next(LcpDpMsg& out, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    char header[6];
    if (!Read(header, 6, timeout)) return false;
    uint32_t length;
    std::memcpy(&length, header + 2, 4);
    length = ntohl(length);
    EXPECT_EQ(header[1], 1);
    if (length < 6) return false;
    std::string payload(length - 6, '\0');
    if (!payload.empty() && !Read(payload.data(), payload.size(), timeout)) return false;
    return out.ParseFromString(payload);
  }
  // True once the agent has closed the connection.
  // Until what waits to be read stops growing (for 50 ms; at most 5 s).
  void Settle() {
    int last = 0, now = 0;
    for (int i = 0; i < 100 && (now == 0 || now != last); ++i) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::ioctl(fd_, FIONREAD, &now);
    }
  }
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    char c;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd_, &c, 1) == 0;
  }

 private:
  bool Read(char* p, size_t n, std::chrono::milliseconds timeout) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
      ssize_t got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace CfgAgent::testing
