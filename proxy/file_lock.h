// A POSIX record lock on a whole file, for as long as the object lives:
// the writers of the controller-information file take it exclusively, its
// readers shared, so that a reader never sees a file another is writing.
#pragma once

#include <string>

namespace ozn::OznProxy {

class FileLock {
 public:
  enum class Mode { SHARED, EXCLUSIVE };

  // Waits until granted; throws std::system_error when the file cannot be
  // opened or locked.
  FileLock(const std::string& path, Mode mode);
  ~FileLock();

  // The whole file, read through the locked descriptor: closing any other
  // descriptor of the file in this process would release the lock.
  std::string ReadAll() const;
  // Replaces the file's content in place (an exclusive lock only): the
  // readers, who take the lock, see the old or the new document.
  void WriteAll(const std::string& text);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ozn::OznProxy
