#include "rpc/monitoring/util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <boost/algorithm/string/join.hpp>

#include "rpc/monitoring/library_log_level.h"

extern char** environ;

namespace ozn::monitoring {

int fdShutdown[2] = {-1, -1};

std::string Util::GetErrMsg(int error) { return error == 0 ? std::string() : std::string(std::strerror(error)); }

int Util::IsReadyToBeRead(int fd, bool* shutdown, int seconds) {
  // poll rather than select: descriptors above FD_SETSIZE stay safe.
  pollfd fds[2];
  nfds_t count = 0;
  int fd_slot = -1, shutdown_slot = -1;
  if (fd >= 0) {
    fd_slot = static_cast<int>(count);
    fds[count++] = pollfd{fd, POLLIN, 0};
  }
  if (fdShutdown[0] >= 0) {
    shutdown_slot = static_cast<int>(count);
    fds[count++] = pollfd{fdShutdown[0], POLLIN, 0};
  }
  if (::poll(fds, count, seconds * 1000) < 0) {
    OZN_MON_LOG(OZN_ERROR).tag("ERR_FD_SELECT_FAIL").put("[%s] select failed: [%s]\n", "IsReadyToBeRead",
                                                          GetErrMsg(errno).c_str());
    return -1;
  }
  const short ready = POLLIN | POLLHUP | POLLERR;
  if (shutdown_slot >= 0 && (fds[shutdown_slot].revents & ready) && shutdown != nullptr) *shutdown = true;
  return fd_slot >= 0 && (fds[fd_slot].revents & ready) ? 1 : 0;
}

int Util::WriteData(int fd, const char* buffer, size_t length) {
  size_t written = 0;
  for (;;) {
    ssize_t n = ::write(fd, buffer + written, length - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      if (written < length) continue;
      OZN_MON_LOG(OZN_TRACE).put("[%s] fd [%d] byteWrite [%d]\n", "WriteData", fd, static_cast<int>(written));
      return 0;
    }
    const int error = errno;
    OZN_MON_LOG(OZN_ERROR)
        .tag("ERR_FD_WRITE_FAIL")
        .put("[%s] writing to fd [%d] failed with error [ %s : %d]\n", "WriteData", fd, GetErrMsg(error).c_str(),
             error);
    if (error != EINTR) {
      errno = error;
      return -1;
    }
    bool shutdown = false;
    IsReadyToBeRead(-1, &shutdown, 10);
    if (shutdown) {
      errno = error;
      return -1;
    }
  }
}

int Util::ClosePipeQev(PipeHandle& handle, std::string& error) {
  error.clear();
  if (handle.fd == -1) return 0;
  ::close(handle.fd);
  OZN_MON_LOG(OZN_DEBUG).put("[%s] closed QEV pipe [%d]\n", "ClosePipeQev", handle.fd);
  handle.fd = -1;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(handle.pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  OZN_MON_LOG(OZN_DEBUG).put("[%s] waitpid returned [%d]\n", "ClosePipeQev", static_cast<int>(result));
  if (result < 0) {
    error = "waitpid failed: " + GetErrMsg(errno);
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

int Util::OpenInputPipe(const std::vector<std::string>& argv, PipeHandle& handle) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  int fds[2];
  // Close-on-exec, so that commands started by other threads meanwhile do
  // not keep this command's input open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return rc;
  }
  handle.pid = pid;
  handle.fd = fds[1];
  return 0;
}

namespace {

// A command that exits before reading all of its input must not take the
// process down with SIGPIPE: the signal is held for this thread during the
// write and a pending one is consumed afterwards.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~PipeSignalGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec none{0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t saved_;
};

}  // namespace

int Util::ExecuteCmd(const std::vector<std::string>& argv, const std::string& input, std::string& error) {
  // No flush of the process's standard input: it would discard input the
  // process has buffered, and waits for the stream's lock, which a thread
  // blocked reading stdin holds.
  PipeHandle handle;
  const std::string command = boost::algorithm::join(argv, " ");
  int status = OpenInputPipe(argv, handle);
  if (status != 0) {
    OZN_MON_LOG(OZN_ERROR)
        .tag("ERR_FD_POPEN_FAIL")
        .put("HxkuserCompat_POpen failed with error [%d] for cmd [%s]", status, command.c_str());
    error = "HxkuserCompat_POpen failed";
    return -1;
  }
  int written;
  {
    PipeSignalGuard guard;
    written = WriteData(handle.fd, input.data(), input.size());
  }
  if (written == -1) {
    error = "write failed: " + GetErrMsg(errno);
    OZN_MON_LOG(OZN_ERROR)
        .tag("ERR_FD_PWRITE_FAIL")
        .put("[%s] failed to write cmd [%s], error [%s]", "ExecuteCmd", command.c_str(), error.c_str());
  }
  std::string close_error;
  int result = ClosePipeQev(handle, close_error);
  if (written == -1) return -1;
  error = close_error;
  return result;
}

}  // namespace ozn::monitoring
