/*
 * Runs a host program as a child with three pipes and returns how it ended. A run makes the pipes,
 * starts the child, closes the child's ends, writes the input, collects output and error text,
 * drops the rest, closes the pipes and reaps the child. That order matters: end of file depends on
 * which ends are still open, and the final wait comes after the pipes are gone. State lives on the
 * caller's stack, so runs on several threads do not meet.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwrunner/command_runner.h"
#include "hxkuser/hxkcompat.h"

namespace ozn::exporter::firewall {
namespace {

constexpr const char* kWhere = "RunCommandWithTimeoutOZN";
constexpr int kMaxLoggedArgs = 10;
constexpr int32_t kReadChunk = 4096;
constexpr size_t kDrainChunk = 256;
// The shell's convention: a child ended by SIGKILL (9) reports 137.
constexpr int kStatusOfSignal = 128;

// Setting the descriptor to -1 makes a second close do nothing. CloseAll runs after CloseChildEnds
// and relies on this; otherwise it could close a number that another thread has been given
// meanwhile.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// [0] reads, [1] writes. Close-on-exec, so a child that another thread
// starts meanwhile does not hold them open.
struct ChildPipes {
  // Pipes not made yet stay at -1, so CloseAll also fits a Make that failed halfway.
  int err[2] = {-1, -1};
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};

  // Made in the order error, output, input.
  bool Make() {
    struct {
      int* ends;
      const char* failure;
    } const made[] = {{err, "Failed to create stderr pipe: %d\n"},
                      {out, "Failed to create stdout pipe: %d\n"},
                      {in, "Failed to create stdin pipe: %d\n"}};
    for (const auto& m : made) {
      if (::pipe2(m.ends, O_CLOEXEC) != 0) {
        AGG_LOG(OZN_WARNING).put(m.failure, errno);
        return false;
      }
    }
    return true;
  }
  // While the parent holds the write ends itself, its reads would not see end of file even after
  // the child has gone.
  void CloseChildEnds() {
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
  }
  void CloseAll() {
    for (int* p : {err, out, in}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }
};

void LogArgs(char* const argv[]) {
  for (int i = 0; i < kMaxLoggedArgs && argv[i] != nullptr; ++i) {
    AGG_LOG(OZN_DEBUG).put("%s: args[%d](%s)", kWhere, i, argv[i]);
  }
}

// A child that ends without reading its input must not end the daemon with
// SIGPIPE: the write runs with the signal blocked, and one it raised is
// taken off the thread before the mask is restored.
void WriteInput(int fd, const char* in, int32_t inLen) {
  sigset_t pipeOnly, saved;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // A SIGPIPE from write goes to the writing thread, so blocking it in this thread is enough and
  // other threads keep their masks.
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  // A write cut short by the child's end raises the signal as well.
  [[maybe_unused]] const ssize_t written = ::write(fd, in, size_t(inLen));
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    // A zero timeout takes the pending signal without waiting.
    const timespec none = {0, 0};
    sigtimedwait(&pipeOnly, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Fills the output buffer until the output ends, the buffer is full or the
// child has been silent for `timeoutSecs` seconds.
void ReadOutput(const char* path, pid_t pid, int fd, char* out, int32_t* outLen, int32_t timeoutSecs) {
  // A negative capacity counts as 0, and the loop below is then not entered.
  const int32_t capacity = std::max<int32_t>(*outLen, 0);
  *outLen = 0;
  bool nonBlocking = false;
  // The silence can be counted only if read returns at once when there is no data. Without a
  // timeout the descriptor stays blocking.
  if (timeoutSecs != 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    nonBlocking = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (!nonBlocking) {
      AGG_LOG(OZN_WARNING).put("Use blocking read to read from child %s: %s", path, strerror(errno));
    }
  }
  int32_t idle = 0;
  while (*outLen < capacity) {
    // Bounded by both the free space and the chunk: with a capacity of 5000, a first full read
    // takes 4096 bytes and the next asks for 904.
    const ssize_t n = ::read(fd, out + *outLen, size_t(std::min(capacity - *outLen, kReadChunk)));
    if (n > 0) {
      AGG_LOG(OZN_DEBUG).put("Reading %d bytes from child %s", int(n), path);
      *outLen += int32_t(n);
      // Only empty reads in a row count, so a child that keeps writing, however slowly, is not
      // ended.
      idle = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && nonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (++idle >= timeoutSecs) {
        AGG_LOG(OZN_WARNING).put("Kill stuck child process %s.", path);
        ::kill(pid, SIGTERM);
        break;
      }
      AGG_LOG(OZN_DEBUG).put("Sleeping to wait for child %s", path);
      ::sleep(1);
      continue;
    }
    AGG_LOG(OZN_DEBUG).put("Reading from child %s stops: %d - %s", path, int(n), n < 0 ? strerror(errno) : "no data");
    break;
  }
}

// One read, repeated only when a signal interrupted it. Its result replaces the length as it is,
// so the caller may find 0 or -1 there.
void ReadError(int fd, char* err, int32_t* errLen) {
  ssize_t n;
  do {
    n = ::read(fd, err, size_t(std::max<int32_t>(*errLen, 0)));
  } while (n < 0 && errno == EINTR);
  *errLen = int32_t(n);
}

// What the buffer did not take is read and dropped, so the child never
// blocks on a full pipe.
void DrainOutput(int fd) {
  char scratch[kDrainChunk];
  for (;;) {
    const ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

int Reap(const char* path, pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t rc = ::waitpid(pid, &status, 0);
    // Giving up on an interrupted wait would leave the child unreaped.
    if (rc < 0 && errno == EINTR) continue;
    if (rc != pid) return -1;
    if (WIFEXITED(status)) {
      AGG_LOG(OZN_DEBUG).put("Reaped child %s, exit status = %d\n", path, WEXITSTATUS(status));
      return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
      AGG_LOG(OZN_DEBUG).put("Reaped child %s, ended by signal %d\n", path, WTERMSIG(status));
      return kStatusOfSignal + WTERMSIG(status);
    }
  }
}

}  // namespace

ChildRun RunCommandWithTimeoutOZN(const char* path, char* const argv[], char* out, int32_t* outLen, char* err,
                                  int32_t* errLen, const char* in, int32_t inLen, int32_t timeoutSecs) {
  ChildPipes pipes;
  if (!pipes.Make()) {
    // Some of the pipes may exist already when a later one fails.
    pipes.CloseAll();
    return {};
  }
  LogArgs(argv);
  // In the order of the child's descriptors 0, 1 and 2, which is not the order in which the pipes
  // are made.
  const int childFds[3] = {pipes.in[0], pipes.out[1], pipes.err[1]};
  int pid = -1;
  const int rc = HxkuserCompat_ForkExec(path, argv, nullptr, -1, childFds, 3, -1, -1, 0, &pid);
  if (rc != 0) {
    AGG_LOG(OZN_WARNING).put("Failed to fork child process (%s), status: %d\n", path, rc);
    pipes.CloseAll();
    return {};
  }
  pipes.CloseChildEnds();
  AGG_LOG(OZN_DEBUG).put("Forked child %s: %d\n", path, pid);

  if (in != nullptr && inLen > 0) WriteInput(pipes.in[1], in, inLen);
  // Closed with or without input, so a child that reads to the end of its input can finish.
  CloseFd(pipes.in[1]);
  if (out != nullptr && outLen != nullptr) ReadOutput(path, pid, pipes.out[0], out, outLen, timeoutSecs);
  if (err != nullptr && errLen != nullptr) ReadError(pipes.err[0], err, errLen);
  DrainOutput(pipes.out[0]);
  // Closed before the wait, so a child that still writes gets an error instead of blocking on a
  // pipe that nobody reads.
  pipes.CloseAll();

  ChildRun run{true, Reap(path, pid)};
  if (run.status != 0) {
    AGG_LOG(OZN_WARNING).put("Child %s ended with status %d", path, run.status);
  }
  return run;
}

ChildRun RunHostCommand(const std::vector<std::string>& argv) {
  // Everything below needs a first word, which is also the path.
  if (argv.empty()) return {};
  std::vector<char*> words;
  // The pointers refer to the caller's strings, which outlive the call.
  for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);
  return RunCommandWithTimeoutOZN(argv[0].c_str(), words.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
}

}  // namespace ozn::exporter::firewall
