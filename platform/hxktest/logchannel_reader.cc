/*
 * Connects to a Unix stream socket in the constructor and, once connected, starts a thread that
 * appends incoming bytes to text_ until end of stream, an error or the destructor's signal.
 * Callers see that buffer through copies taken under mu_: lines() splits such a copy, and
 * WaitLines tests its size again and again.
 */
#include "platform/hxktest/logchannel_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/testing/wait.h"

namespace hxk::testing {

LogChannelReader::LogChannelReader(const std::filesystem::path& root, const std::string& name) {
  std::string path = (root / "logchannel" / name).string();
  sockaddr_un addr{};
  // A path that leaves no room for its NUL ends here with fd_ still -1, so no thread starts.
  if (path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { Run(); });
}

LogChannelReader::~LogChannelReader() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  // Run's poll has no time-out, so the eventfd write ends it; joining first keeps it off closed
  // descriptors.
  reader_.join();
  close(fd_);
  close(stopFd_);
}

void LogChannelReader::Run() {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return;
    if (fds[1].revents) return;
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(buf, size_t(n));
  }
}

std::string LogChannelReader::text() {
  std::lock_guard<std::mutex> lk(mu_);
  return text_;
}

std::vector<std::string> LogChannelReader::lines() {
  std::string all = text();
  std::vector<std::string> out;
  size_t start = 0;
  // Text after the last line feed is left out: "a\nb" yields just "a".
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(all.substr(start, nl - start));
  }
  return out;
}

bool LogChannelReader::WaitLines(size_t n, std::chrono::milliseconds timeout) {
  return ozn::testing::Eventually([&] { return lines().size() >= n; }, timeout);
}

}  // namespace hxk::testing
