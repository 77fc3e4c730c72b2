// The agent's end of the router's control-plane channel: connects by name
// as the configuration agent does, writes whole messages and reads back
// the messages the router posts.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gnrb_channel_fixtures.h"
#include "hxk/hxklink.h"
#include "hxkuser/hxku.h"

namespace gnrbtest {

class Peer {
 public:
  ~Peer() {
    if (fd_ >= 0) hxku_close(fd_);
  }
  bool Connect() {
    fd_ = hxku_socket(HXK_AF_HXKLINK, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    uint8_t addr[110] = {};
    const uint16_t family = HXK_AF_HXKLINK;
    std::memcpy(addr, &family, 2);
    std::strcpy(reinterpret_cast<char*>(addr + 2), "ozn_gnrb_hxklink");
    if (hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr) == 0) return true;
    hxku_close(fd_);
    fd_ = -1;
    return false;
  }
  bool Send(const std::string& hex) {
    const Bytes m = FromHex(hex);
    return write(fd_, m.data(), m.size()) == static_cast<ssize_t>(m.size());
  }
  // The next whole message the router sent, or empty when none comes
  // within the time.
  Bytes Next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (buf_.size() >= 4) {
        const size_t len = (buf_[2] << 8) | buf_[3];
        if (len >= 4 && buf_.size() >= len) {
          Bytes m(buf_.begin(), buf_.begin() + static_cast<long>(len));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
          return m;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      uint8_t chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }

 private:
  int fd_ = -1;
  Bytes buf_;
};

}  // namespace gnrbtest
