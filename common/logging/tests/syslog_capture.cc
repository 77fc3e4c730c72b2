#include "common/logging/tests/syslog_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/testing/program_path.h"

namespace ozn::testing {
namespace {

constexpr int kUnsupported = 77;
constexpr int kExecFailed = 127;

void WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n <= 0) _exit(3);
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// In the child: private /dev with a datagram socket at /dev/log.
int PrepareDevLog() {
  if (::unshare(CLONE_NEWNS) != 0) return -1;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  return fd;
}

// Room for the largest datagram the logger sends. Taken before the fork:
// between the fork and the body, the child only makes system calls.
constexpr size_t kDatagramRoom = 4 << 20;

void ForwardDatagrams(int sock, int out, std::vector<char>& buf) {
  for (;;) {
    ssize_t n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) break;
    uint32_t len = static_cast<uint32_t>(n);
    WriteAll(out, &len, sizeof len);
    WriteAll(out, buf.data(), len);
  }
}

// A process of its own (no thread beside the body, which may fork) that
// forwards datagrams while the body runs: the socket queues only a few
// (net.unix.max_dgram_qlen), and a logger sending more would block until
// the body ended. It drains the queue and ends once the body's side closes
// the done pipe.
pid_t StartForwarder(int sock, int out, const int (&done_pipe)[2], int stdout_pipe,
                     std::vector<char>& buf) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(done_pipe[1]);
  ::close(stdout_pipe);  // the parent's EOF on it must not wait for us
  const int done = done_pipe[0];
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {done, POLLIN, 0}};
    ::poll(fds, 2, -1);
    ForwardDatagrams(sock, out, buf);
    if (fds[1].revents != 0) {
      ForwardDatagrams(sock, out, buf);
      _exit(0);
    }
  }
}

SyslogDatagram Parse(const std::string& raw) {
  SyslogDatagram d;
  if (raw.empty() || raw[0] != '<') return d;
  size_t close = raw.find('>');
  d.priority = std::atoi(raw.substr(1, close - 1).c_str());
  // "<pri>Mmm dd hh:mm:ss ident: message"
  size_t sep = raw.find(": ", close + 16);
  d.message = sep == std::string::npos ? raw : raw.substr(sep + 2);
  return d;
}

// The child: a group of its own (so a time-out reaches the forwarder and
// whatever the body started), a private /dev/log and stdout on the pipe.
[[noreturn]] void RunChild(const std::function<int()>& child_body, int data_out, int stdout_out,
                           std::vector<char>& buf) {
  ::setpgid(0, 0);
  int sock = PrepareDevLog();
  if (sock < 0) _exit(kUnsupported);
  int done_pipe[2];
  if (::pipe2(done_pipe, O_CLOEXEC) != 0) _exit(kUnsupported);
  const pid_t forwarder = StartForwarder(sock, data_out, done_pipe, stdout_out, buf);
  ::close(done_pipe[0]);
  ::close(data_out);
  ::close(sock);
  if (::dup2(stdout_out, STDOUT_FILENO) < 0) _exit(kUnsupported);
  ::close(stdout_out);
  int status = child_body();
  ::close(done_pipe[1]);
  while (::waitpid(forwarder, nullptr, 0) < 0 && errno == EINTR) {
  }
  _exit(status);
}

// Reads both pipes to their end, or until the time limit, when the child's
// group is killed. Returns false on the time-out.
bool ReadUntilEnd(pid_t pid, std::chrono::milliseconds limit, int data_fd, int out_fd,
                  std::string& data, std::string& out) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{data_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  bool in_time = true;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      in_time = false;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) std::abort();
    for (pollfd& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      (f.fd == data_fd ? data : out).append(buf, static_cast<size_t>(n));
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  return in_time;
}

SyslogCapture Run(const std::function<int()>& child_body, std::chrono::milliseconds limit) {
  SyslogCapture result;
  int data_pipe[2], out_pipe[2];
  if (::pipe2(data_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
  std::vector<char> buf(kDatagramRoom);
  std::cout.flush();
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(data_pipe[0]);
    ::close(out_pipe[0]);
    RunChild(child_body, data_pipe[1], out_pipe[1], buf);
  }
  ::setpgid(pid, pid);  // as the child does: whichever comes first
  ::close(data_pipe[1]);
  ::close(out_pipe[1]);
  std::string data;
  result.timed_out = !ReadUntilEnd(pid, limit, data_pipe[0], out_pipe[0], data, result.out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.pid = pid;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.exit_status == kUnsupported) result.supported = false;
  for (size_t pos = 0; pos + sizeof(uint32_t) <= data.size();) {
    uint32_t len;
    std::memcpy(&len, data.data() + pos, sizeof len);
    pos += sizeof len;
    if (len > data.size() - pos) break;  // cut short by the time-out
    result.datagrams.push_back(Parse(data.substr(pos, len)));
    pos += len;
  }
  return result;
}

}  // namespace

SyslogCapture CaptureSyslog(const std::function<void()>& body, std::chrono::milliseconds limit) {
  // The body runs in a forked copy of this process, so it may only count on
  // locks that no other thread held at the fork (the test support's watcher
  // is parked for every fork). It reconnects to the new /dev/log.
  return Run([&] {
    ::closelog();
    body();
    ::closelog();
    std::cout.flush();
    std::fflush(stdout);
    return 0;
  }, limit);
}

namespace {

// A program named without a slash is looked up on the PATH the program is
// given (else this process's), as a shell would: done before the fork, since
// the child may only make system calls.
std::string ProgramPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = nullptr;
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.c_str() + 5;
  }
  const std::string found = FindOnPath(name, path);
  return found.empty() ? name : found;
}

}  // namespace

SyslogCapture CaptureSyslogExec(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env) {
  // Built here: from the fork to the exec only system calls are made.
  std::vector<std::string> args = argv, vars = env;
  const std::string program_path = args.empty() ? std::string() : ProgramPath(args[0], env);
  std::vector<char*> arg_ptrs, env_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (std::string& e : vars) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  return Run([&] {
    const pid_t program = ::fork();
    if (program < 0) return kExecFailed;
    if (program == 0) {
      ::execve(program_path.c_str(), arg_ptrs.data(), env_ptrs.data());
      _exit(kExecFailed);
    }
    int status = 0;
    while (::waitpid(program, &status, 0) < 0) {
      if (errno != EINTR) return kExecFailed;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }, kSyslogCaptureLimit);
}

}  // namespace ozn::testing
