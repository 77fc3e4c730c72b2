// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ozn::testing {

// The file's bytes; throws std::runtime_error when it cannot be opened.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file with `content`; throws std::runtime_error on failure.
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace ozn::testing
