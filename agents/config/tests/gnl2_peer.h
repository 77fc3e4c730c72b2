// A test peer of the overlay channel: the module's end of the link, served
// in the test process on $HXK_ROOT/hxklink/<name>, where the agent's kernel
// link connects. It keeps every message from the agent and, in automatic
// mode, answers a Session Open with Open ACK, the scripted replay and Full
// Sync End (all with the open's id), and a state query with its report.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CfgAgent::testing {

// Bytes from hexadecimal text; spaces are ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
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

class Gnl2Peer {
 public:
  using Bytes = std::vector<uint8_t>;

  static uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
  static uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
  static Bytes Session(uint8_t control, uint32_t id) {
    return {0, 13, 0, 13, 0, 1, 0, 9, control, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  }
  static Bytes StateReport(bool outOfSync) { return {0, 12, 0, 9, 0, 1, 0, 5, uint8_t(outOfSync ? 1 : 0)}; }

  explicit Gnl2Peer(const std::string& name) {
    const char* root = std::getenv("HXK_ROOT");
    const std::string dir = std::string(root ? root : "/tmp/hxk-root") + "/hxklink";
    std::filesystem::create_directories(dir);
    path_ = dir + "/" + name;
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 4) != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~Gnl2Peer() {
    uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) {
    }
    thread_.join();
    if (peerFd_ >= 0) ::close(peerFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(stopFd_);
    ::unlink(path_.c_str());
  }

  void SetAuto(bool v) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto_ = v;
  }
  void SetReplay(std::vector<Bytes> messages) {
    std::lock_guard<std::mutex> lock(mutex_);
    replay_ = std::move(messages);
  }
  // Called with every message from the agent, on the peer's thread, under
  // its lock; `keep` false: messages are not kept in received().
  void SetObserver(std::function<void(const Bytes&)> observer, bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
    keep_ = keep;
  }
  void SetOutOfSync(bool v) {
    std::lock_guard<std::mutex> lock(mutex_);
    outOfSync_ = v;
  }

  bool Send(const Bytes& msg) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = peerFd_;
    }
    if (fd < 0) return false;
    for (size_t off = 0; off < msg.size();) {
      const ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  bool WaitFor(const std::function<bool(const Gnl2Peer&)>& ready, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return ready(*this); });
  }
  // Called under the peer's lock (from WaitFor predicates).
  const std::vector<Bytes>& received() const { return received_; }
  std::vector<Bytes> Of(uint16_t type) const {
    std::vector<Bytes> out;
    for (const Bytes& m : received_)
      if (Get16(m.data()) == type) out.push_back(m);
    return out;
  }
  size_t Count(uint16_t type) const { return Of(type).size(); }
  uint32_t lastOpenId() const { return lastOpenId_; }
  bool connected() const { return peerFd_ >= 0; }
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mutex_); }

 private:
  void Run() {
    Bytes buffer;
    for (;;) {
      pollfd fds[3] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {peerFd_, POLLIN, 0}};
      if (::poll(fds, peerFd_ >= 0 ? 3 : 2, 1000) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (peerFd_ >= 0) ::close(peerFd_);
          peerFd_ = fd;
          buffer.clear();
          changed_.notify_all();
        }
        continue;
      }
      if (peerFd_ < 0 || !(fds[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t chunk[65536];
      const ssize_t n = ::recv(peerFd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        ::close(peerFd_);
        peerFd_ = -1;
        changed_.notify_all();
        continue;
      }
      buffer.insert(buffer.end(), chunk, chunk + n);
      while (buffer.size() >= 4) {
        const size_t len = Get16(buffer.data() + 2);
        if (len < 4) {
          buffer.clear();
          break;
        }
        if (buffer.size() < len) break;
        Bytes msg(buffer.begin(), buffer.begin() + static_cast<long>(len));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(len));
        OnMessage(msg);
      }
    }
  }

  void OnMessage(const Bytes& msg) {
    std::vector<Bytes> answers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (observer_) observer_(msg);
      if (keep_) received_.push_back(msg);
      const uint16_t type = Get16(msg.data());
      if (type == 13 && msg.size() >= 13 && msg[8] == 1) {
        lastOpenId_ = Get32(msg.data() + 9);
        if (auto_) {
          answers.push_back(Session(2, lastOpenId_));
          answers.insert(answers.end(), replay_.begin(), replay_.end());
          answers.push_back(Session(3, lastOpenId_));
        }
      }
      if (type == 11 && auto_) answers.push_back(StateReport(outOfSync_));
      changed_.notify_all();
    }
    for (const Bytes& a : answers) Send(a);
  }

  std::string path_;
  int listenFd_ = -1, peerFd_ = -1, stopFd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> received_, replay_;
  std::function<void(const Bytes&)> observer_;
  bool auto_ = true, outOfSync_ = false, keep_ = true;
  uint32_t lastOpenId_ = 0;
};

}  // namespace CfgAgent::testing
