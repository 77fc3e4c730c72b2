/*
 * Holds a file open under a whole-file record lock and reads or rewrites it through that same
 * descriptor. The constructor blocks until the lock is granted, and failures of the system calls
 * come out as std::system_error.
 */
#include "proxy/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ozn::OznProxy {

FileLock::FileLock(const std::string& path, Mode mode) {
  const bool exclusive = mode == Mode::EXCLUSIVE;
  // A write lock needs a descriptor open for writing. Without O_CREAT a missing file is an error.
  fd_ = ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  struct flock whole = {};
  whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
  // l_start and l_len stay 0, which covers the file from its start to its end, however far it
  // grows.
  whole.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd_, F_SETLKW, &whole);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved because close may change errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "lock " + path);
  }
}

std::string FileLock::ReadAll() const {
  std::string text;
  char buffer[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return text;
    // A read may return less than the buffer holds; only 0 means the end.
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Truncating first keeps the tail of a longer old text from surviving. If 4096 of 10000 bytes are
// written, the next round writes the other 5904 from offset 4096.
void FileLock::WriteAll(const std::string& text) {
  if (::ftruncate(fd_, 0) != 0) throw std::system_error(errno, std::generic_category(), "truncate");
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::pwrite(fd_, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "sync");
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  ::close(fd_);
}

}  // namespace ozn::OznProxy
