/*
 * Spreads a stream of writes over a series of files in the directory of a store. Write does most
 * of the work: it gives up a full or broken file, finds a free name and opens a file when none is
 * open, passes the whole piece on, and rotates once the limit is reached. Open and Close touch no
 * new file, so nothing appears on disk before a Write. The public operations take one mutex and
 * then call inner helpers that rely on it being held; it guards the file object, its name and the
 * byte count.
 */
#include "common/core/rotating_file.h"

#include "common/core/library_log_level.h"
#include "common/core/strings.h"


namespace ozn::filesystem {

namespace {

// Attempts at a free name before a write gives up.
constexpr size_t kMaxNameTries = 65536;

// Serves the log line alone. With a limit of 100, 60 bytes written and 40 arriving it yields "=":
// the piece still fits, and the file is rotated after the write.
const char* Sign(uint64_t actual, uint64_t limit) {
  return actual < limit ? "<" : actual == limit ? "=" : ">";
}

}  // namespace

RotatingFile::Options::Options(const path_t& name) : filename(name) {}

// A missing filename makes get throw, while a missing rotation_policy becomes an empty optional
// that leaves the policy at its defaults.
RotatingFile::Options::Options(const boost::property_tree::ptree& node)
    : filename(node.get<std::string>("filename")),
      policy(node.get_child_optional("rotation_policy")) {}

bool RotatingFile::Options::IsValid() const { return !filename.empty() && policy.IsValid(); }

std::string RotatingFile::Options::ToString() const {
  return string_format("{ filename: '%s', rotation policy: %s }", filename.c_str(),
                       policy.ToString().c_str());
}

RotatingFile::RotatingFile(const Options& options, FileStore& store, FileSystem& fs)
    : fs_(fs), store_(store), filename_(options.filename), max_size_(options.policy.max_size) {
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] is being created", filename_.c_str());
}

RotatingFile::~RotatingFile() {
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] is being destroyed", filename_.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  // With no file held there is no name to hand over, so the store is not called.
  if (file_ && !current_name_.empty()) Rotate();
}

void RotatingFile::Open(std::ios_base::openmode mode, error_code&) {
  std::lock_guard<std::mutex> lock(mutex_);
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Open: saving openmode x%02X", filename_.c_str(), unsigned(mode));
  openmode_ = mode;
}

void RotatingFile::Close(error_code&) {
  std::lock_guard<std::mutex> lock(mutex_);
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Close", filename_.c_str());
  Rotate();
}

// Without an open file this does nothing and leaves ec as it was.
void RotatingFile::Flush(error_code& ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Flush", filename_.c_str());
  if (file_ && file_->IsOpen()) file_->Flush(ec);
}

bool RotatingFile::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ && file_->IsOpen();
}

bool RotatingFile::IsGood() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ && file_->IsGood();
}

void RotatingFile::Rotate() {
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Rotate", filename_.c_str());
  // The file object goes first, so the store receives a file that is no longer written here.
  // Clearing the name last makes the next Write look for a new one.
  CloseFile();
  store_.Store(current_name_);
  current_name_.clear();
}

void RotatingFile::CloseFile() {
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] CloseFile", filename_.c_str());
  file_.reset();
  bytes_written_ = 0;
}

std::time_t RotatingFile::Now() const { return std::time(nullptr); }

// For "out.log" at second 1700000000 the first call gives "out_1700000000.log", further calls in
// that second "out_1700000000+001.log" and "+002". The clock is read on each call, so a long
// search can move on to a new second, which restarts the sequence.
std::string RotatingFile::NextName() {
  std::time_t now = Now();
  std::string stamp = string_format("%ju", uintmax_t(now));
  std::string stem = filename_.stem().string();
  std::string ext = filename_.extension().string();
  if (now == last_time_) {
    ++sequence_;
    return string_format("%s_%s+%03zu%s", stem.c_str(), stamp.c_str(), sequence_, ext.c_str());
  }
  last_time_ = now;
  sequence_ = 0;
  return string_format("%s_%s%s", stem.c_str(), stamp.c_str(), ext.c_str());
}

uint64_t RotatingFile::Write(cbyte_array_view bytes, error_code& ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Write: %s + %s %s %s", filename_.c_str(),
               units::size_format(bytes_written_).c_str(),
               units::size_format(bytes.size()).c_str(),
               Sign(bytes_written_ + bytes.size(), max_size_),
               units::size_format(max_size_).c_str());
  const path_t& dir = store_.path();

  if (file_) {
    if (file_->IsGood()) {
      // A piece is never split. With a limit of 100 and 60 written, 50 more would make 110, so
      // they go to a new file. The test for bytes_written_ > 0 lets a piece of 150 into an empty
      // file instead of rotating that file for nothing.
      if (file_->IsOpen() && bytes_written_ > 0 && bytes_written_ + bytes.size() > max_size_) {
        Rotate();
      }
    } else {
      OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Write: '%s' is not good", filename_.c_str(),
                   current_name_.c_str());
      CloseFile();
      error_code size_ec;
      uint64_t size = fs_.FileSize(dir / current_name_, size_ec);
      // A broken file with nothing in it is not worth keeping: its name is
      // reused, and the next open starts it afresh.
      if (!size_ec && size != 0) {
        store_.Store(current_name_);
        current_name_.clear();
      }
    }
  }

  if (!file_ || !file_->IsOpen()) {
    // A name is still set here after a failed open, a failed directory creation or an empty broken
    // file; it is then used again without a search.
    if (current_name_.empty()) {
      std::string name;
      bool found = false;
      // NextName only avoids names given out by this object; the lookup on disk also catches files
      // that were there before.
      for (size_t tries = 0; tries < kMaxNameTries; ++tries) {
        name = NextName();
        if (!fs_.Exists(dir / name)) {
          found = true;
          break;
        }
      }
      if (!found) {
        OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Write: failed to find new name for a file (last tried '%s')",
                     filename_.c_str(), name.c_str());
        ec = boost::system::errc::make_error_code(boost::system::errc::file_exists);
        return 0;
      }
      current_name_ = name;
    }
    error_code dir_ec;
    fs_.CreateDirectories(dir, dir_ec);
    if (dir_ec) {
      OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Write: failed to create directories: %i-%s",
                   filename_.c_str(), dir_ec.value(), dir_ec.message().c_str());
      ec = dir_ec;
      return 0;
    }
    file_ = fs_.GetFile(dir / current_name_);
    error_code open_ec;
    file_->Open(openmode_, open_ec);
    if (open_ec) {
      OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Write: failed to open file '%s': %i-%s", filename_.c_str(),
                   current_name_.c_str(), open_ec.value(), open_ec.message().c_str());
      ec = open_ec;
      return 0;
    }
  }

  error_code write_ec;
  // The count grows by what was really written, also when the write fails part way.
  uint64_t written = file_->Write(bytes, write_ec);
  bytes_written_ += written;
  if (write_ec) {
    OZN_CORE_LOG(::ozn::OZN_DEBUG).put("RotatingFile[%s] Write: failed to write to file '%s': %i-%s", filename_.c_str(),
                 current_name_.c_str(), write_ec.value(), write_ec.message().c_str());
  }
  // Reaching the limit exactly is enough, so a full file goes to the store at once and not at the
  // next write. A failed write ends the file too, whatever its size.
  if (write_ec || bytes_written_ >= max_size_) Rotate();
  if (write_ec) ec = write_ec;
  return written;
}

FileRotation::Options::Options(const path_t& path)
    : store(path.parent_path()), file(path.filename()) {}

FileRotation::Options::Options(const boost::property_tree::ptree& node)
    : store(node.get_child("store")), file(node.get_child("file")) {}

bool FileRotation::Options::IsValid() const { return store.IsValid() && file.IsValid(); }

std::string FileRotation::Options::ToString() const {
  return string_format("{ store: %s, file: %s }", store.ToString().c_str(),
                       file.ToString().c_str());
}

// The members are built in the order of their declaration: the store needs the file system, and
// the file needs both. They are destroyed in reverse, so the store is still there when the file
// hands over its last output.
FileRotation::FileRotation(const Options& options)
    : options_(options),
      fs_(make_filesystem()),
      store(options_.store, *fs_),
      file(options_.file, store, *fs_) {}

}  // namespace ozn::filesystem
