// A fresh directory for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ozn::testing {

class TempDir {
 public:
  // Created under $TMPDIR (or /tmp) as "<prefix>-XXXXXX"; throws when it
  // cannot be made.
  explicit TempDir(std::string_view prefix = "ozn-test");
  // Removes the tree even where a test took the write or search right away.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // path() / name as a string, for APIs that take one.
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Writes path() / name, making the directories on the way; returns its
  // path. Throws std::runtime_error on failure.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ozn::testing
