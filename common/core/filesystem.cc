#include "common/core/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "common/core/strings.h"

namespace ozn::filesystem {

namespace bfs = boost::filesystem;
using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

namespace {

const char* Category(const error_code& ec) { return ec.category().name(); }

// The error number a failed stdio call left behind; a call that failed
// without setting one still must not read as success.
int LastErrno() { return errno != 0 ? errno : EIO; }

void SetErrno(error_code& ec, int err) { ec.assign(err, boost::system::system_category()); }

// Copies a regular file onto a new target, failing if the target exists.
// boost.filesystem's own copy fails across file systems on current kernels
// (and leaves an empty target), so the bytes are moved here. A target left
// incomplete by a failure is removed: it was created by this call.
void CopyRegularFile(const path_t& from, const path_t& to, error_code& ec) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SetErrno(ec, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    SetErrno(ec, errno);
    ::close(in);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    SetErrno(ec, EINVAL);
    ::close(in);
    return;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    SetErrno(ec, errno);
    ::close(in);
    return;
  }
  std::vector<char> buf(64 * 1024);
  int err = 0;
  while (err == 0) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && err == 0;) {
      ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno != EINTR) err = errno;
      } else {
        done += w;
      }
    }
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(to.c_str());
    SetErrno(ec, err);
  }
}

}  // namespace

void throw_error(const error_code& ec, const char* function) {
  if (!ec) return;
  throw std::runtime_error(string_format("%s failed with %s error %i-%s", function, Category(ec),
                                         ec.value(), ec.message().c_str()));
}

void throw_error(const error_code& ec, const char* function, const path_t& p) {
  if (!ec) return;
  throw std::runtime_error(string_format("%s (%s) failed with %s error %i-%s", function,
                                         p.string().c_str(), Category(ec), ec.value(),
                                         ec.message().c_str()));
}

void throw_error(const error_code& ec, const char* function, const path_t& p1, const path_t& p2) {
  if (!ec) return;
  throw std::runtime_error(string_format("%s (%s, %s) failed with %s error %i-%s", function,
                                         p1.string().c_str(), p2.string().c_str(), Category(ec),
                                         ec.value(), ec.message().c_str()));
}

std::string format_fs_time(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[64];
  if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
    return "<INVALID>";
  }
  return buf;
}

// Throwing forms: run the error-code form and turn its error into an exception.

#define OZN_FS_THROWING1(Ret, Name, Text)                                        \
  Ret FileSystem::Name(const path_t& p) {                                        \
    error_code ec;                                                               \
    Ret r = Name(p, ec);                                                         \
    throw_error(ec, "ozn::filesystem::FileSystem::" Text "(const path_t&)", p); \
    return r;                                                                    \
  }

OZN_FS_THROWING1(space_info, Space, "Space")
OZN_FS_THROWING1(bool, Exists, "Exists")
OZN_FS_THROWING1(bool, FileExists, "FileExists")
OZN_FS_THROWING1(std::unique_ptr<File>, GetFile, "GetFile")
OZN_FS_THROWING1(uint64_t, FileSize, "FileSize")
OZN_FS_THROWING1(uint64_t, RemoveAll, "RemoveAll")
OZN_FS_THROWING1(std::unique_ptr<Directory>, GetDirectory, "GetDirectory")
OZN_FS_THROWING1(bool, DirectoryExists, "DirectoryExists")
OZN_FS_THROWING1(int64_t, LastWriteTime, "LastWriteTime")
#undef OZN_FS_THROWING1

void FileSystem::Remove(const path_t& p) {
  error_code ec;
  Remove(p, ec);
  throw_error(ec, "ozn::filesystem::FileSystem::Remove(const path_t&)", p);
}

void FileSystem::CreateDirectories(const path_t& p) {
  error_code ec;
  CreateDirectories(p, ec);
  throw_error(ec, "ozn::filesystem::FileSystem::CreateDirectories(const path_t&)", p);
}

#define OZN_FS_THROWING2(Name, Text)                                                            \
  void FileSystem::Name(const path_t& from, const path_t& to) {                                 \
    error_code ec;                                                                              \
    Name(from, to, ec);                                                                         \
    throw_error(ec, "ozn::filesystem::FileSystem::" Text "(const path_t&, const path_t&)", from, \
                to);                                                                            \
  }

OZN_FS_THROWING2(CopyFile, "CopyFile")
OZN_FS_THROWING2(MoveFile, "MoveFile")
OZN_FS_THROWING2(Rename, "Rename")
#undef OZN_FS_THROWING2

FileSystem::~FileSystem() = default;

void File::Open(std::ios_base::openmode mode) {
  error_code ec;
  Open(mode, ec);
  throw_error(ec, "ozn::filesystem::File::Open(std::ios_base::openmode)");
}

void File::Close() {
  error_code ec;
  Close(ec);
  throw_error(ec, "ozn::filesystem::File::Close()");
}

uint64_t File::Write(cbyte_array_view bytes) {
  error_code ec;
  uint64_t n = Write(bytes, ec);
  throw_error(ec, "ozn::filesystem::File::Write(ozn::cbyte_array_view)");
  return n;
}

void File::Flush() {
  error_code ec;
  Flush(ec);
  throw_error(ec, "ozn::filesystem::File::Flush()");
}

File::~File() = default;
DirectoryPathRange::IteratorImpl::~IteratorImpl() = default;
DirectoryPathRange::~DirectoryPathRange() = default;
Directory::~Directory() = default;

// FileSystemImpl

space_info FileSystemImpl::Space(const path_t& p, error_code& ec) { return bfs::space(p, ec); }

bool FileSystemImpl::Exists(const path_t& p, error_code& ec) {
  bfs::file_status st = bfs::status(p, ec);
  if (ec == errc::no_such_file_or_directory) ec.clear();
  return st.type() != bfs::status_error && st.type() != bfs::file_not_found;
}

bool FileSystemImpl::FileExists(const path_t& p, error_code& ec) {
  if (!Exists(p, ec)) return false;
  return bfs::is_regular_file(bfs::status(p, ec));
}

bool FileSystemImpl::DirectoryExists(const path_t& p, error_code& ec) {
  if (!Exists(p, ec)) return false;
  return bfs::is_directory(bfs::status(p, ec));
}

std::unique_ptr<File> FileSystemImpl::GetFile(const path_t& p, error_code&) {
  return std::make_unique<FileImpl>(*this, p);
}

std::unique_ptr<Directory> FileSystemImpl::GetDirectory(const path_t& p, error_code&) {
  return std::make_unique<DirectoryImpl>(*this, p);
}

uint64_t FileSystemImpl::FileSize(const path_t& p, error_code& ec) {
  return bfs::file_size(p, ec);
}

int64_t FileSystemImpl::LastWriteTime(const path_t& p, error_code& ec) {
  return static_cast<int64_t>(bfs::last_write_time(p, ec));
}

void FileSystemImpl::Rename(const path_t& from, const path_t& to, error_code& ec) {
  bfs::rename(from, to, ec);
}

void FileSystemImpl::Remove(const path_t& p, error_code& ec) { bfs::remove(p, ec); }

uint64_t FileSystemImpl::RemoveAll(const path_t& p, error_code& ec) {
  return bfs::remove_all(p, ec);
}

void FileSystemImpl::CreateDirectories(const path_t& p, error_code& ec) {
  bfs::create_directories(p, ec);
}

void FileSystemImpl::CopyFile(const path_t& from, const path_t& to, error_code& ec) {
  CopyRegularFile(from, to, ec);
}

void FileSystemImpl::MoveFile(const path_t& from, const path_t& to, error_code& ec) {
  bfs::rename(from, to, ec);
  if (ec != errc::cross_device_link) return;
  ec.clear();
  // A failed copy removes the partial target itself, and only when it
  // created it: a target that was there before is someone else's data.
  CopyRegularFile(from, to, ec);
  if (ec) return;
  ec.clear();
  bfs::remove(from, ec);
}

std::unique_ptr<FileSystem> make_filesystem() { return std::make_unique<FileSystemImpl>(); }

// FileImpl

FileImpl::FileImpl(FileSystem& fs, const path_t& path)
    : fs_(fs), path_(path), last_error_(0, boost::system::system_category()) {}

FileImpl::~FileImpl() {
  if (stream_ != nullptr) std::fclose(stream_);
}

void FileImpl::Open(std::ios_base::openmode mode, error_code& ec) {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  last_error_.assign(0, boost::system::system_category());
  using std::ios_base;
  // "e" keeps the descriptor out of child processes.
  const char* stdio_mode = nullptr;
  if (mode == ios_base::out) {
    stdio_mode = "ae";
  } else if (mode == (ios_base::out | ios_base::binary)) {
    stdio_mode = "abe";
  } else if (mode == (ios_base::out | ios_base::trunc)) {
    stdio_mode = "we";
  } else if (mode == (ios_base::out | ios_base::binary | ios_base::trunc)) {
    stdio_mode = "wbe";
  } else {
    ec = make_error_code(errc::inappropriate_io_control_operation);
    return;
  }
  stream_ = std::fopen(path_.c_str(), stdio_mode);
  if (stream_ == nullptr) {
    last_error_.assign(LastErrno(), boost::system::generic_category());
    ec = last_error_;
  }
}

uint64_t FileImpl::Write(cbyte_array_view bytes, error_code& ec) {
  if (stream_ == nullptr) {
    ec = last_error_ ? last_error_ : make_error_code(errc::bad_file_descriptor);
    return 0;
  }
  if (bytes.empty()) return 0;
  errno = 0;
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stream_);
  if (n < bytes.size()) {
    last_error_.assign(LastErrno(), boost::system::generic_category());
    ec = last_error_;
  }
  return n;
}

void FileImpl::Flush(error_code& ec) {
  if (stream_ == nullptr) return;
  errno = 0;
  if (std::fflush(stream_) != 0) {
    last_error_.assign(LastErrno(), boost::system::generic_category());
    ec = last_error_;
  }
}

void FileImpl::Close(error_code& ec) {
  if (stream_ == nullptr) return;
  errno = 0;
  int r = std::fclose(stream_);
  stream_ = nullptr;
  if (r != 0) {
    last_error_.assign(LastErrno(), boost::system::generic_category());
    ec = last_error_;
  }
}

bool FileImpl::IsOpen() const { return stream_ != nullptr; }

bool FileImpl::IsGood() const {
  return stream_ != nullptr && !last_error_ && std::ferror(stream_) == 0;
}

// DirectoryImpl

DirectoryImpl::DirectoryImpl(FileSystem& fs, const path_t& path)
    : fs_(fs), path_(path), range_(*this) {}

DirectoryPathRange& DirectoryImpl::Entries() { return range_; }

DirectoryPathRange::iterator DirectoryImpl::PathRangeImpl::begin() const {
  return iterator(std::make_shared<PathIteratorImpl>(bfs::directory_iterator(dir_.path_)));
}

DirectoryPathRange::iterator DirectoryImpl::PathRangeImpl::end() const {
  return iterator(std::make_shared<PathIteratorImpl>(bfs::directory_iterator()));
}

bool DirectoryImpl::PathRangeImpl::PathIteratorImpl::equal(const IteratorImpl& other) const {
  auto* o = dynamic_cast<const PathIteratorImpl*>(&other);
  return o != nullptr && it_ == o->it_;
}

void DirectoryImpl::PathRangeImpl::PathIteratorImpl::increment() { ++it_; }

const directory_entry& DirectoryImpl::PathRangeImpl::PathIteratorImpl::dereference() const {
  return *it_;
}

}  // namespace ozn::filesystem
