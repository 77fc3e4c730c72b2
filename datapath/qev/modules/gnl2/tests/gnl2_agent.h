// A test agent for the overlay channel "gnl2_hxklink": the user side of the
// channel in the test's process, writing messages as the agent frames them
// and reading the module's messages whole.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gnl2_wire.h"
#include "hxkuser/hxku.h"

namespace gnl2test {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A message of `type` around `body`, its length field right.
inline Bytes Msg(uint16_t type, const Bytes& body) {
  // Sized once: GCC 12 at -O3 misreads the growth of a 4-byte vector.
  Bytes m(4 + body.size());
  gnl2wire::Put16(m.data(), type);
  std::copy(body.begin(), body.end(), m.begin() + 4);
  gnl2wire::Put16(m.data() + 2, static_cast<uint16_t>(m.size()));
  return m;
}

inline Bytes Tlv(uint16_t type, const Bytes& value) {
  Bytes t(4 + value.size());
  gnl2wire::Put16(t.data(), type);
  gnl2wire::Put16(t.data() + 2, static_cast<uint16_t>(t.size()));
  std::copy(value.begin(), value.end(), t.begin() + 4);
  return t;
}

inline Bytes StateQuery() { return Msg(GNL2_MSG_STATE_QUERY, Tlv(GNL2_STATE_OUT_OF_SYNC, {})); }
inline Bytes SessionCtrl(uint8_t op, uint32_t id) {
  Bytes v{op, 0, 0, 0, 0};
  gnl2wire::Put32(v.data() + 1, id);
  return Msg(GNL2_MSG_SESSION_CTRL, Tlv(GNL2_SESSION_TLV, v));
}

class Agent {
 public:
  ~Agent() { Close(); }

  // False with the reason in *why when the channel is not there.
  bool Connect(std::string* why) {
    fd_ = hxku_socket(27, SOCK_STREAM, 0);
    if (fd_ < 0) {
      *why = std::strerror(errno);
      return false;
    }
    uint8_t addr[110] = {};
    uint16_t family = 27;
    std::memcpy(addr, &family, 2);
    std::strcpy(reinterpret_cast<char*>(addr + 2), GNL2_CHANNEL_NAME);
    if (hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr) != 0) {
      *why = std::strerror(errno);
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) hxku_close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes& m) { return write(fd_, m.data(), m.size()) == static_cast<ssize_t>(m.size()); }

  // The module's next message; empty when none comes in time.
  Bytes Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Bytes m(4);
    if (!ReadFull(m.data(), 4, timeout)) return {};
    m.resize(gnl2wire::Be16(m.data() + 2));
    if (m.size() < 4) return {};
    if (m.size() > 4 && !ReadFull(m.data() + 4, m.size() - 4, timeout)) return {};
    return m;
  }
  // The next message of `type`, passing over others (kept in skipped()).
  Bytes NextOf(uint16_t type) {
    for (;;) {
      Bytes m = Next();
      if (m.empty() || gnl2wire::Be16(m.data()) == type) return m;
      skipped_.push_back(m);
    }
  }
  // The out-of-sync flag the module reports; -1 when no report comes.
  int AskOutOfSync() {
    if (!Send(StateQuery())) return -1;
    Bytes r = NextOf(GNL2_MSG_STATE_REPORT);
    return r.size() == 9 ? r[8] : -1;
  }
  const std::vector<Bytes>& skipped() const { return skipped_; }

 private:
  bool ReadFull(uint8_t* p, size_t n, std::chrono::milliseconds timeout) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
      ssize_t got = read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  std::vector<Bytes> skipped_;
};

}  // namespace gnl2test
