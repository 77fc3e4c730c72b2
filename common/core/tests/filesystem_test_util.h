// Helpers shared by the file-system, store, rotation and digest tests.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/core/library_log_level.h"
#include "common/logging/logger.h"

namespace ozn::testing {

// A fresh directory per test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ozn-files-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    boost::system::error_code ec;
    boost::filesystem::permissions(path_, boost::filesystem::owner_all, ec);
    boost::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& path() const { return path_; }
  boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  boost::filesystem::path path_;
};

inline void WriteFile(const boost::filesystem::path& p, const std::string& content) {
  std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string ReadFile(const boost::filesystem::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command and returns its standard output; fails the test when
// the command does not exit with 0.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " -> " << status;
  return out;
}

// Captures the records of the common runtime (through the logger's console
// copy) at debug level while in scope.
class LogCapture {
 public:
  LogCapture()
      : saved_lib_(core::library_log_level),
        saved_global_(Logger::logLevel.load()),
        saved_console_(oznLogConsoleOutput.load()) {
    core::library_log_level = OZN_DEBUG;
    Logger::logLevel = OZN_DEBUG;
    oznLogConsoleOutput = true;
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
    Restore();
  }
  // Everything logged so far; ends the capture.
  std::string Take() {
    taken_ = true;
    std::cout.flush();
    std::string s = ::testing::internal::GetCapturedStdout();
    Restore();
    return s;
  }

 private:
  void Restore() {
    core::library_log_level = saved_lib_;
    Logger::logLevel = saved_global_;
    oznLogConsoleOutput = saved_console_;
  }
  int32_t saved_lib_;
  int32_t saved_global_;
  bool saved_console_;
  bool taken_ = false;
};

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Runs `body` in a child process with a private mount namespace and a tmpfs
// of `size_bytes` mounted on `mount_point`; the child's gtest failures turn
// into its exit status. Returns false when the machine does not allow it.
inline bool RunWithTmpfs(const boost::filesystem::path& mount_point, uint64_t size_bytes,
                         const std::function<void()>& body, int* exit_status) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(pipefd[0]);
    char ok = 0;
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      std::string opts = "size=" + std::to_string(size_bytes);
      if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, opts.c_str()) == 0) ok = 1;
    }
    (void)!::write(pipefd[1], &ok, 1);
    ::close(pipefd[1]);
    if (!ok) ::_exit(77);
    // The child must never return into the test runner.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception in the child: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception in the child";
    }
    std::cout.flush();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ::close(pipefd[1]);
  char ok = 0;
  ssize_t got = ::read(pipefd[0], &ok, 1);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != 1 || !ok) return false;
  *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace ozn::testing
