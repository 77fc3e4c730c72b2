/*
 * Reads and writes whole files in binary mode through standard streams, so bytes pass unchanged.
 */
#include "common/testing/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ozn::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadFileIfAny(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code, a failed existence check yields "" instead of an exception.
  return !path.empty() && std::filesystem::exists(path, ec) ? ReadFile(path) : std::string();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer first, so the check below also catches late write errors.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace ozn::testing
