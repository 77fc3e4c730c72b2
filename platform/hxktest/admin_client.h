// Client of a running hxkhost's admin socket: one request line, one reply
// line ("ok ..." or "error STATUS text").
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace hxk::test {

class AdminClient {
 public:
  explicit AdminClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~AdminClient() {
    if (fd_ >= 0) close(fd_);
  }
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  bool connected() const { return connected_; }

  std::string Ask(const std::string& request) {
    std::string line = request + "\n";
    if (write(fd_, line.data(), line.size()) != ssize_t(line.size())) return "write failed";
    std::string reply;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace hxk::test
