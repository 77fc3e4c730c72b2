// Keeps one directory of finished output files within a file count, a total
// size and a minimum of free space by deleting the oldest files.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "common/core/filesystem.h"
#include "common/logging/logger.h"

namespace ozn::filesystem {

class FileStore {
 public:
  struct Options {
    explicit Options(const path_t& path);
    // Keys "path" (required), "min_free_space", "max_size" (sizes with an
    // optional unit) and "max_files". Throws the property tree's errors for a
    // missing or unreadable "path".
    explicit Options(const boost::property_tree::ptree& node);

    bool IsValid() const;
    std::string ToString() const;

    path_t path;
    uint64_t min_free_space = 1073741824;
    uint64_t max_size = 1073741824;
    uint64_t max_files = 1000;
  };

  struct FileInfo {
    std::string name;  // last path component
    uint64_t size = 0;
    int64_t last_write_time = 0;
  };

  // Scans the directory and trims at once; errors of listing the directory
  // propagate as exceptions.
  FileStore(const Options& options, FileSystem& fs);
  ~FileStore();

  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  void Scan();
  // A bare file name is taken inside the store's directory.
  void Store(const path_t& path);
  void Trim();
  bool CheckLimits();
  FileInfo GetFileInfo(const path_t& path, error_code& ec);

  const path_t& path() const { return path_; }

 protected:
  // The caller holds the mutex.
  bool DoCheckLimits();
  void DoTrim();

 private:
  struct Limits {
    bool files = true;
    bool size = true;
    bool space = true;
    uint64_t available = 0;
    bool space_failed = false;
    bool all() const { return files && size && space; }
  };
  // A failed space query is logged at `space_error_level` and counts as met.
  Limits Evaluate(LibraryLogLevel space_error_level);

  FileSystem& fs_;
  path_t path_;
  uint64_t min_free_space_;
  uint64_t max_size_;
  uint64_t max_files_;
  std::string name_;
  std::mutex mutex_;
  uint64_t total_size_ = 0;
  std::deque<FileInfo> files_;  // oldest first
};

}  // namespace ozn::filesystem
