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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/testing/subprocess.h"

namespace ozn::testing {
namespace {

constexpr int kUnsupported = 77;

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

void ForwardDatagrams(int sock, int out) {
  std::vector<char> buf(4 << 20);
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
pid_t StartForwarder(int sock, int out, const int (&done_pipe)[2]) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(done_pipe[1]);
  const int done = done_pipe[0];
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {done, POLLIN, 0}};
    ::poll(fds, 2, -1);
    ForwardDatagrams(sock, out);
    if (fds[1].revents != 0) {
      ForwardDatagrams(sock, out);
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

SyslogCapture Run(const std::function<int()>& child_body) {
  SyslogCapture result;
  int data_pipe[2], out_pipe[2];
  if (::pipe(data_pipe) != 0 || ::pipe(out_pipe) != 0) std::abort();
  std::cout.flush();
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(data_pipe[0]);
    ::close(out_pipe[0]);
    int sock = PrepareDevLog();
    if (sock < 0) _exit(kUnsupported);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::closelog();
    int done_pipe[2];
    if (::pipe2(done_pipe, O_CLOEXEC) != 0) _exit(kUnsupported);
    const pid_t forwarder = StartForwarder(sock, data_pipe[1], done_pipe);
    ::close(done_pipe[0]);
    int status = child_body();
    ::closelog();
    std::cout.flush();
    std::fflush(stdout);
    ::close(done_pipe[1]);
    ::waitpid(forwarder, nullptr, 0);
    _exit(status);
  }
  ::close(data_pipe[1]);
  ::close(out_pipe[1]);
  std::string data;
  pollfd fds[2] = {{data_pipe[0], POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    ::poll(fds, 2, -1);
    for (pollfd& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      (f.fd == data_pipe[0] ? data : result.out).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.pid = pid;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.exit_status == kUnsupported) result.supported = false;
  for (size_t pos = 0; pos + sizeof(uint32_t) <= data.size();) {
    uint32_t len;
    std::memcpy(&len, data.data() + pos, sizeof len);
    pos += sizeof len;
    result.datagrams.push_back(Parse(data.substr(pos, len)));
    pos += len;
  }
  return result;
}

}  // namespace

SyslogCapture CaptureSyslog(const std::function<void()>& body) {
  return Run([&] {
    body();
    return 0;
  });
}

SyslogCapture CaptureSyslogExec(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env) {
  ProcessOptions options;
  options.inherit_env = false;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    options.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  return Run([&] {
    const ProcessResult r = RunProcess(argv, options);
    WriteAll(STDOUT_FILENO, r.out.data(), r.out.size());
    return r.started && r.signal == 0 && !r.timed_out ? r.exit_code : 1;
  });
}

}  // namespace ozn::testing
