// Running a program on three pipes. Both output pipes are polled together so a
// child that fills standard error first cannot stall on it, and a child that
// stays silent past the idle limit gets SIGTERM, then SIGKILL.
#define LUMOFW_UNIT "LumoFWUtil"
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "hxkuser/hxkcompat.h"
#include "lumofw/host_util.h"
#include "lumofw/log.h"

namespace {

using LumoFirewall::kLogError;
using LumoFirewall::kLogUtil;
using LumoFirewall::kLogWarning;

constexpr int kReadChunk = 4096;
constexpr int kMaxLoggedArgs = 10;
constexpr int kTickMs = 1000;
constexpr int kNoWorkingDir = static_cast<int>(0xFFFFFFFFu);

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Made in the order error, output, input; [0] reads, [1] writes.
struct ChildPipes {
  int err[2] = {-1, -1};
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};

  bool Make() {
    if (pipe2(err, O_CLOEXEC) != 0) {
      LUMOFW_LOG(kLogError, "Failed to create stderr pipe: %d\n\n", errno);
      return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      LUMOFW_LOG(kLogError, "Failed to create stdout pipe: %d\n\n", errno);
      return false;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
      LUMOFW_LOG(kLogError, "Failed to create stdin pipe: %d\n\n", errno);
      return false;
    }
    return true;
  }
  void CloseChildEnds() {
    CloseFd(in[0]);
    CloseFd(err[1]);
    CloseFd(out[1]);
  }
  void CloseAll() {
    for (int* p : {err, out, in}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }
};

// Keeps the first `cap` bytes of a stream and discards the rest.
struct Sink {
  char* buf = nullptr;
  int cap = 0;
  int len = 0;
  bool failed = false;

  void Take(const char* data, ssize_t n) {
    const int room = std::max(cap - len, 0);
    const int kept = static_cast<int>(std::min<ssize_t>(room, n));
    if (buf != nullptr && kept > 0) memcpy(buf + len, data, kept);
    len += kept;
  }
};

// Counts silent seconds; SIGTERM at the limit, SIGKILL at the next one.
struct Watchdog {
  const char* path;
  pid_t pid;
  unsigned limit;
  unsigned idle = 0;
  bool termSent = false;
  bool killed = false;

  int PollTimeout() const { return limit == 0 ? -1 : kTickMs; }
  void Silent() {
    if (++idle < limit) {
      LUMOFW_DEBUG(kLogUtil, 1, "Sleeping to wait for child %s\n", path);
      return;
    }
    idle = 0;
    if (!termSent) {
      LUMOFW_LOG(kLogWarning, "Kill stuck child process %s.\n", path);
      kill(pid, SIGTERM);
      termSent = true;
    } else {
      LUMOFW_LOG(kLogWarning, "Child process %s survived SIGTERM, killing it.\n", path);
      kill(pid, SIGKILL);
      killed = true;
    }
  }
};

void LogArgs(char* const argv[]) {
  if (!LumoFirewall::Verbose(kLogUtil, 0)) return;
  for (int i = 0; i < kMaxLoggedArgs && argv[i] != nullptr; ++i) {
    LUMOFW_DEBUG(kLogUtil, 0, "args[%d](%s)\n", i, argv[i]);
  }
}

// One read from a ready pipe; false once the pipe is finished.
bool ReadReady(int fd, Sink& sink, Watchdog& dog, const char* path) {
  char chunk[kReadChunk];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    sink.Take(chunk, n);
    dog.idle = 0;
    LUMOFW_DEBUG(kLogUtil, 1, "Reading %d bytes from child %s\n", static_cast<int>(n), path);
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) sink.failed = true;
  LUMOFW_DEBUG(kLogUtil, 1, "Reading from child %s stops: %d - %s\n", path, static_cast<int>(n),
               n == 0 ? "no data" : strerror(errno));
  return false;
}

// Reads both output pipes until both end or the child is killed.
void Collect(ChildPipes& pipes, Sink& out, Sink& err, Watchdog& dog, const char* path) {
  Sink* sinks[2] = {&out, &err};
  int* fds[2] = {&pipes.out[0], &pipes.err[0]};
  while (!dog.killed && (*fds[0] >= 0 || *fds[1] >= 0)) {
    pollfd set[2];
    for (int i = 0; i < 2; ++i) set[i] = {*fds[i], POLLIN, 0};
    const int rc = poll(set, 2, dog.PollTimeout());
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) {
      dog.Silent();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (set[i].revents != 0 && !ReadReady(*fds[i], *sinks[i], dog, path)) CloseFd(*fds[i]);
    }
  }
}

void Terminate(Sink& out, int* outLen) {
  if (out.buf == nullptr) return;
  out.buf[std::min(out.len, out.cap - 1)] = '\0';
  *outLen = out.len;
}

// Waits for the child; with a limit, one that outlives its pipes is watched
// through a process descriptor so it cannot hold the caller forever.
void Reap(Watchdog& dog) {
  const int pidfd = dog.limit == 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_open, dog.pid, 0));
  for (;;) {
    if (pidfd >= 0 && !dog.killed) {
      pollfd exitSet = {pidfd, POLLIN, 0};
      if (poll(&exitSet, 1, kTickMs) == 0) {
        dog.Silent();
        continue;
      }
    }
    int status = 0;
    const pid_t rc = waitpid(dog.pid, &status, 0);
    if (rc == dog.pid && WIFEXITED(status)) {
      LUMOFW_DEBUG(kLogUtil, 0, "Reaped child %s, exit status = %d\n\n", dog.path, WEXITSTATUS(status));
    }
    if (rc == dog.pid || errno != EINTR) break;
  }
  if (pidfd >= 0) close(pidfd);
}

}  // namespace

extern "C" int RunCommandWithTimeout(const char* path, char* const argv[], char* out, int* outLen, char* err,
                                     int* errLen, const char* in, unsigned inLen, unsigned timeoutSecs) {
  errno = 0;
  if (path == nullptr || argv == nullptr || (out != nullptr && (outLen == nullptr || *outLen < 1)) ||
      (err != nullptr && errLen == nullptr)) {
    return 0;
  }
  ChildPipes pipes;
  if (!pipes.Make()) {
    pipes.CloseAll();
    return 0;
  }
  LogArgs(argv);
  const int childFds[3] = {pipes.in[0], pipes.out[1], pipes.err[1]};
  int pid = -1;
  const int rc = HxkuserCompat_ForkExec(path, argv, nullptr, kNoWorkingDir, childFds, 3, -1, -1, 0, &pid);
  if (rc != 0) {
    LUMOFW_LOG(kLogError, "Failed to fork child process (%s), status: %d\n\n", path, rc);
    pipes.CloseAll();
    return 0;
  }
  pipes.CloseChildEnds();
  LUMOFW_DEBUG(kLogUtil, 0, "Forked child %s: %d\n\n", path, pid);
  if (in != nullptr && inLen > 0) {
    [[maybe_unused]] const ssize_t written = write(pipes.in[1], in, inLen);
  }
  CloseFd(pipes.in[1]);

  Sink outSink{out, out != nullptr ? *outLen : 0};
  Sink errSink{err, err != nullptr ? *errLen : 0};
  Watchdog dog{path, pid, timeoutSecs};
  Collect(pipes, outSink, errSink, dog, path);
  Reap(dog);
  pipes.CloseAll();
  Terminate(outSink, outLen);
  if (err != nullptr) *errLen = errSink.failed && errSink.len == 0 ? -1 : errSink.len;
  return 1;
}

extern "C" int RunCommand(const char* path, char* const argv[], char* out, int* outLen, char* err, int* errLen,
                          const char* in, unsigned inLen) {
  return RunCommandWithTimeout(path, argv, out, outLen, err, errLen, in, inLen, 0);
}
