#include "common/core/file_store.h"

#include <algorithm>

#include "common/core/library_log_level.h"
#include "common/core/strings.h"


namespace ozn::filesystem {

namespace {

const char* Sign(uint64_t actual, uint64_t limit) {
  return actual < limit ? "<" : actual == limit ? "=" : ">";
}

// The stream reading of a path gives a bare conversion error for an empty
// value; say what is wrong and where.
path_t ReadPath(const boost::property_tree::ptree& node) {
  const boost::property_tree::ptree& child = node.get_child("path");
  if (child.data().empty()) {
    throw boost::property_tree::ptree_bad_data("invalid configuration: the store's \"path\" is empty", child.data());
  }
  return node.get<path_t>("path");
}

}  // namespace

FileStore::Options::Options(const path_t& p) : path(p) {}

FileStore::Options::Options(const boost::property_tree::ptree& node) : path(ReadPath(node)) {
  units::SizeTranslator sizes;
  if (auto v = node.get_optional<uint64_t>("min_free_space", sizes)) min_free_space = *v;
  if (auto v = node.get_optional<uint64_t>("max_size", sizes)) max_size = *v;
  if (auto text = node.get_optional<std::string>("max_files")) {
    // Stream reading takes "-1" for the largest unsigned number.
    if (text->find('-') == std::string::npos) {
      if (auto v = node.get_optional<uint64_t>("max_files")) max_files = *v;
    }
  }
}

bool FileStore::Options::IsValid() const {
  return !path.empty() && max_size != 0 && max_files != 0;
}

std::string FileStore::Options::ToString() const {
  return string_format("{ path: '%s', min_free_space: %s, max_size: %s, max_files: %ju }",
                       path.c_str(), units::size_format(min_free_space).c_str(),
                       units::size_format(max_size).c_str(), uintmax_t(max_files));
}

FileStore::FileStore(const Options& options, FileSystem& fs)
    : fs_(fs),
      path_(options.path),
      min_free_space_(options.min_free_space),
      max_size_(options.max_size),
      max_files_(options.max_files),
      name_(string_format("FileStore[%s]", options.path.c_str())) {
  OZN_CORE_LOG(OZN_DEBUG).put("%s is being created", name_.c_str());
  Scan();
}

FileStore::~FileStore() {
  OZN_CORE_LOG(OZN_DEBUG).put("%s is being destroyed", name_.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  files_.clear();
  total_size_ = 0;
}

FileStore::FileInfo FileStore::GetFileInfo(const path_t& path, error_code& ec) {
  FileInfo info;
  info.name = path.filename().string();
  info.size = fs_.FileSize(path, ec);
  if (!ec) info.last_write_time = fs_.LastWriteTime(path, ec);
  if (ec) {
    OZN_CORE_LOG(OZN_WARNING)
        .put("%s Failed to get info for file '%s': %i-%s", name_.c_str(), path.c_str(),
             ec.value(), ec.message().c_str());
  }
  return info;
}

void FileStore::Scan() {
  OZN_CORE_LOG(OZN_DEBUG).put("%s Scan", name_.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  files_.clear();
  total_size_ = 0;
  if (!fs_.DirectoryExists(path_)) {
    OZN_CORE_LOG(OZN_DEBUG).put("%s Scan - directory does not exist", name_.c_str());
    return;
  }
  std::unique_ptr<Directory> dir = fs_.GetDirectory(path_);
  for (const directory_entry& entry : dir->Entries()) {
    std::string name = entry.path().filename().string();
    if (!boost::filesystem::is_regular_file(entry.status())) {
      OZN_CORE_LOG(OZN_DEBUG).put("%s Scan - not a file '%s'", name_.c_str(), name.c_str());
      continue;
    }
    OZN_CORE_LOG(OZN_DEBUG).put("%s Scan - found file '%s'", name_.c_str(), name.c_str());
    error_code ec;
    FileInfo info = GetFileInfo(entry.path(), ec);
    if (ec) {
      OZN_CORE_LOG(OZN_WARNING)
          .put("%s Scan - skipping file '%s': %i-%s", name_.c_str(), entry.path().c_str(),
               ec.value(), ec.message().c_str());
      continue;
    }
    total_size_ += info.size;
    files_.push_back(std::move(info));
  }
  std::stable_sort(files_.begin(), files_.end(), [](const FileInfo& a, const FileInfo& b) {
    return a.last_write_time < b.last_write_time;
  });
  if (!files_.empty()) {
    OZN_CORE_LOG(OZN_DEBUG)
        .put("%s Scan - found %zu file(s), oldest '%s' @ %s, newest '%s' @ %s", name_.c_str(),
             files_.size(), files_.front().name.c_str(),
             format_fs_time(files_.front().last_write_time).c_str(), files_.back().name.c_str(),
             format_fs_time(files_.back().last_write_time).c_str());
  }
  DoTrim();
}

void FileStore::Store(const path_t& path) {
  OZN_CORE_LOG(OZN_DEBUG).put("%s Store '%s'", name_.c_str(), path.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  path_t resolved = path.has_parent_path() ? path : path_ / path;
  error_code ec;
  FileInfo info = GetFileInfo(resolved, ec);
  if (ec) {
    OZN_CORE_LOG(OZN_WARNING)
        .put("%s Store - skipping file '%s': %i-%s", name_.c_str(), resolved.c_str(), ec.value(),
             ec.message().c_str());
  } else {
    total_size_ += info.size;
    files_.push_back(std::move(info));
  }
  DoTrim();
}

void FileStore::Trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  DoTrim();
}

bool FileStore::CheckLimits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DoCheckLimits();
}

FileStore::Limits FileStore::Evaluate(LibraryLogLevel space_error_level) {
  Limits l;
  l.files = files_.size() <= max_files_;
  l.size = total_size_ <= max_size_;
  error_code ec;
  space_info space = fs_.Space(path_, ec);
  if (ec) {
    OZN_CORE_LOG(space_error_level)
        .put("%s Couldn't get info on free space for '%s'", name_.c_str(), path_.c_str());
    l.available = min_free_space_;
    l.space_failed = true;
  } else {
    l.available = space.available;
  }
  l.space = l.available >= min_free_space_;
  return l;
}

bool FileStore::DoCheckLimits() {
  Limits l = Evaluate(OZN_WARNING);
  OZN_CORE_LOG(OZN_DEBUG)
      .put("%s CheckLimits - %s: num files %ju %s max %ju, total size %s %s max %s, fs free "
           "space %s %s min %s",
           name_.c_str(), l.all() ? "OK" : "OUT", uintmax_t(files_.size()),
           Sign(files_.size(), max_files_), uintmax_t(max_files_),
           units::size_format(total_size_).c_str(), Sign(total_size_, max_size_),
           units::size_format(max_size_).c_str(), units::size_format(l.available).c_str(),
           Sign(l.available, min_free_space_), units::size_format(min_free_space_).c_str());
  return l.all();
}

void FileStore::DoTrim() {
  if (DoCheckLimits()) {
    OZN_CORE_LOG(OZN_DEBUG).put("%s Trim - nothing to do", name_.c_str());
    return;
  }
  OZN_CORE_LOG(OZN_DEBUG).put("%s Trim - processing", name_.c_str());
  Limits l;
  bool space_warned = false;
  for (auto it = files_.begin(); it != files_.end();) {
    OZN_CORE_LOG(OZN_DEBUG).put("%s Trim - trying to remove '%s'", name_.c_str(), it->name.c_str());
    error_code ec;
    fs_.Remove(path_ / it->name, ec);
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
      OZN_CORE_LOG(OZN_ERROR)
          .tag("errorCode:CMNLIB50")
          .put("%s Trim - failed to remove file '%s': %i-%s", name_.c_str(), it->name.c_str(),
               ec.value(), ec.message().c_str());
      ++it;
      continue;
    }
    total_size_ -= it->size;
    it = files_.erase(it);
    l = Evaluate(space_warned ? OZN_DEBUG : OZN_WARNING);
    space_warned = space_warned || l.space_failed;
    if (l.all()) {
      OZN_CORE_LOG(OZN_DEBUG).put("%s Trim - done", name_.c_str());
      break;
    }
  }
  if (!l.all()) {
    OZN_CORE_LOG(OZN_ERROR).tag("errorCode:CMNLIB50").put("%s Trim - incomplete", name_.c_str());
  }
  DoCheckLimits();
}

}  // namespace ozn::filesystem
