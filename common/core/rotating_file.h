// An output file spread over a series of time-stamped files in one
// directory: each is handed to a FileStore when it is full or broken, and the
// next write starts a new one.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "common/core/file_store.h"
#include "common/core/filesystem.h"
#include "common/core/rotation_policy.h"

namespace ozn::filesystem {

class RotatingFile : public File {
 public:
  struct Options {
    explicit Options(const path_t& filename);
    // Key "filename" (required) and the optional child "rotation_policy".
    explicit Options(const boost::property_tree::ptree& node);

    bool IsValid() const;
    std::string ToString() const;

    // Only its stem and extension name the output files.
    path_t filename;
    FileRotationPolicy policy;
  };

  // Files are created in the store's directory. `store` and `fs` must
  // outlive the rotating file.
  RotatingFile(const Options& options, FileStore& store, FileSystem& fs);
  // Hands the last file to the store.
  ~RotatingFile() override;

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  using File::Close;
  using File::Flush;
  using File::Open;
  using File::Write;

  // Only saves the mode for the files opened later.
  void Open(std::ios_base::openmode mode, error_code& ec) override;
  // Rotates; the next write starts a new file.
  void Close(error_code& ec) override;
  uint64_t Write(cbyte_array_view bytes, error_code& ec) override;
  void Flush(error_code& ec) override;
  bool IsOpen() const override;
  bool IsGood() const override;

 protected:
  // The caller holds the mutex.
  void Rotate();
  void CloseFile();
  std::string NextName();
  // Seconds since the epoch; the names are built from it.
  virtual std::time_t Now() const;

 private:
  FileSystem& fs_;
  FileStore& store_;
  path_t filename_;
  uint64_t max_size_;
  mutable std::mutex mutex_;
  std::string current_name_;  // relative to the store's directory
  std::ios_base::openmode openmode_ = File::OPENMODE_OUT_BINARY_TRUNCATE;
  std::time_t last_time_ = 0;
  size_t sequence_ = 0;
  std::unique_ptr<File> file_;
  uint64_t bytes_written_ = 0;
};

// A file system, a store and a rotating file behind one set of options;
// write through `file`.
class FileRotation {
 public:
  struct Options {
    // The store's directory is the parent of `path`, the file name its last
    // component.
    explicit Options(const path_t& path);
    // Required children "store" and "file".
    explicit Options(const boost::property_tree::ptree& node);

    bool IsValid() const;
    std::string ToString() const;

    FileStore::Options store;
    RotatingFile::Options file;
  };

  explicit FileRotation(const Options& options);

  FileRotation(const FileRotation&) = delete;
  FileRotation& operator=(const FileRotation&) = delete;

 private:
  Options options_;
  std::unique_ptr<FileSystem> fs_;

 public:
  FileStore store;
  RotatingFile file;
};

}  // namespace ozn::filesystem
