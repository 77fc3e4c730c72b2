// Owns one file descriptor and closes it when it goes out of scope.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace ozn {

class auto_fd {
 public:
  explicit auto_fd(int fd = -1) noexcept : fd_(fd) {}
  auto_fd(const auto_fd&) = delete;
  auto_fd& operator=(const auto_fd&) = delete;
  auto_fd(auto_fd&& other) noexcept : fd_(other.release()) {}
  auto_fd& operator=(auto_fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  ~auto_fd() { close(); }

  int get() const noexcept { return fd_; }

  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // 0, or the errno of close; the descriptor is released either way, since
  // retrying a failed close may close a descriptor reused by another thread.
  int close() noexcept {
    if (fd_ < 0) {
      return 0;
    }
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace ozn
