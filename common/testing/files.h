// Whole-file reads and writes for tests.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace ozn::testing {

// The file's bytes; throws std::runtime_error when it cannot be opened.
std::string ReadFile(const std::filesystem::path& path);

// The file's bytes, or "" while it does not exist (a log a child has yet
// to write).
std::string ReadFileIfAny(const std::filesystem::path& path);

// Replaces the file with `content`; throws std::runtime_error on failure.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// The runtime's file APIs take boost paths (templates so that a string
// argument still picks the overloads above).
template <typename Path>
  requires std::same_as<Path, boost::filesystem::path>
std::string ReadFile(const Path& path) {
  return ReadFile(std::filesystem::path(path.string()));
}
template <typename Path>
  requires std::same_as<Path, boost::filesystem::path>
void WriteFile(const Path& path, std::string_view content) {
  WriteFile(std::filesystem::path(path.string()), content);
}

}  // namespace ozn::testing
