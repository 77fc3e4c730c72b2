// Small helpers shared by the store schema tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace velkdb_test {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A fresh directory under $TMPDIR (or /tmp), removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Runs a shell command; returns its exit status and fills out with its
// combined output.
int Run(const std::string& command, std::string* out);

// Single-quotes a word for the shell.
std::string Quote(const std::string& s);

}  // namespace velkdb_test
