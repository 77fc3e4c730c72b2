/*
 * Runs each step of the replacement only if the earlier ones succeeded, keeps the first failure's
 * text, and removes the temporary file on a failure after its creation.
 */
#include "proxy/mpa/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ozn::mpa {

namespace {

constexpr mode_t kFileMode = 0644;

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  // One write may take only part of the text, so the loop goes on from the count reached.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already taken effect, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& text, std::string& error) {
  const std::filesystem::path target(path);
  // Sharing the target's directory keeps both names on one file system, which rename needs.
  const std::string directory = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string pattern = directory + "/." + target.filename().string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot create a temporary file in ") + directory + ": " + std::strerror(errno);
    return false;
  }
  // mkostemp creates the file as 0600, so the mode is widened before other users' processes meet
  // it under the target's name.
  bool ok = ::fchmod(fd, kFileMode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  if (!ok) error = std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  if (ok && std::rename(name.data(), path.c_str()) != 0) {
    error = std::string("cannot rename over ") + path + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  SyncDirectory(directory);
  return true;
}

}  // namespace ozn::mpa
