// A child process with a small tmpfs, for the file-system, store and
// rotation tests.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace ozn::testing {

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
