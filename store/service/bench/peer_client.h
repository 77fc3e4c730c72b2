// The peer database server of the store benchmarks: where its programs are,
// and one JSON-RPC connection to it over a Unix socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/testing/wait.h"

namespace ozn::velkdb::bench {

// Looks for an executable in four fixed directories, and exchanges JSON text with a server over
// one socket. Call sends a request, then takes whole JSON objects off the stream until one is not
// an echo request, and judges that one as the reply. Bytes received past the end of an object stay
// buffered for the next read. Check ok() before the first Call.
inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// One JSON-RPC connection over a Unix socket.
class PeerClient {
 public:
  explicit PeerClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // A server started a moment ago may not listen yet, hence a try every 25 ms for up to 5
    // seconds.
    if (ozn::testing::Eventually(
            [&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0; },
            std::chrono::seconds(5), std::chrono::milliseconds(25))) {
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~PeerClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends one request and reads messages until the reply to it; false on an
  // error reply or a broken connection.
  bool Call(const std::string& request) {
    if (!SendAll(request)) return false;
    for (;;) {
      std::string message;
      if (!ReadMessage(message)) return false;
      // The server probes the connection with echo requests of its own. Swapping the 15 characters
      // of the method member for an empty result keeps the id, by which the server matches the
      // answer.
      if (message.find("\"method\":\"echo\"") != std::string::npos) {
        std::string reply = message;
        reply.replace(reply.find("\"method\":\"echo\""), 15, "\"result\":[]");
        if (!SendAll(reply)) return false;
        continue;
      }
      // A transaction can fail inside its result while the outer error is null:
      // {"id":1,"result":[{"error":"x"}],"error":null} passes the first test but yields false
      // through the second.
      return message.find("\"error\":null") != std::string::npos && message.find("\"error\":\"") == std::string::npos &&
             message.find("{\"error\"") == std::string::npos;
    }
  }

 private:
  bool SendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // The kernel may take only part of the data. MSG_NOSIGNAL makes a closed connection an error
      // return instead of a SIGPIPE that ends the process.
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // One top-level JSON object.
  bool ReadMessage(std::string& out) {
    int depth = 0;
    bool in_string = false, escape = false, started = false;
    for (;;) {
      if (pos_ == buffer_.size()) {
        buffer_.resize(65536);
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) return false;
        buffer_.resize(static_cast<size_t>(n));
        pos_ = 0;
      }
      const char c = buffer_[pos_++];
      if (!started && c != '{') continue;
      started = true;
      out += c;
      // Brackets inside strings must not change the depth: {"a":"}"} ends at its last brace, not
      // at the quoted one.
      if (in_string) {
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') in_string = true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
  }

  int fd_ = -1;
  std::string buffer_;
  size_t pos_ = 0;
};

}  // namespace ozn::velkdb::bench
