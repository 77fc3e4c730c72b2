#include "common/testing/subprocess.h"
#include "common/testing/program_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace ozn::testing {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& additions,
                                     bool inherit) {
  std::map<std::string, std::string> vars;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : additions) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::string ProcessResult::Describe() const {
  std::string s;
  if (!started) {
    s = "not started: " + error;
  } else if (timed_out) {
    s = "killed at the time limit";
  } else if (signal != 0) {
    s = "ended by signal " + std::to_string(signal);
  } else {
    s = "exit code " + std::to_string(exit_code);
  }
  if (!out.empty()) s += "\n--- stdout ---\n" + out;
  if (!err.empty()) s += "\n--- stderr ---\n" + err;
  return s;
}

Subprocess::Subprocess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) {
    error_ = "empty argv";
    return;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const bool err_to_file = !options.merge_stderr && !options.stderr_path.empty();
  if (err_to_file) {
    err[1] = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err[1] < 0) {
      error_ = options.stderr_path + ": " + std::strerror(errno);
      return;
    }
  }
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (!options.merge_stderr && !err_to_file && ::pipe2(err, O_CLOEXEC) != 0)) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out[1] : err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that Kill() reaches whatever it starts.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = Environment(options.env, options.inherit_env);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  if (rc != 0) {
    error_ = argv[0] + ": " + std::strerror(rc);
    CloseFd(stdin_);
    CloseFd(stdout_);
    CloseFd(stderr_);
    return;
  }
  pid_ = pid;
  for (int fd : {stdin_, stdout_, stderr_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  pending_in_ = options.stdin_data;
  Pump(std::chrono::steady_clock::now(), [] { return true; });
}

Subprocess::~Subprocess() {
  if (running()) {
    Kill();
    Reap(true);
  }
  CloseFd(stdin_);
  CloseFd(stdout_);
  CloseFd(stderr_);
}

bool Subprocess::Write(std::string_view data) {
  if (stdin_ < 0) return false;
  pending_in_.append(data);
  Pump(std::chrono::steady_clock::now() + std::chrono::seconds(10), [this] { return pending_in_.empty(); });
  return pending_in_.empty() && stdin_ >= 0;
}

void Subprocess::CloseStdin() {
  pending_in_.clear();
  CloseFd(stdin_);
}

template <typename Stop>
bool Subprocess::Pump(std::chrono::steady_clock::time_point deadline, Stop stop) {
  char buf[16384];
  for (;;) {
    if (stop()) return true;
    pollfd fds[3];
    int n = 0;
    if (stdin_ >= 0 && !pending_in_.empty()) fds[n++] = {stdin_, POLLOUT, 0};
    if (stdout_ >= 0) fds[n++] = {stdout_, POLLIN, 0};
    if (stderr_ >= 0) fds[n++] = {stderr_, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    // With no pipe left, poll only sleeps: check the child now and then.
    if (n == 0) wait_ms = std::min(wait_ms, 10);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) return stop();
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdin_) {
        const ssize_t w = ::write(stdin_, pending_in_.data(), pending_in_.size());
        if (w > 0) pending_in_.erase(0, static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) CloseStdin();
        if (w >= 0 && pending_in_.empty() && fds[i].revents & (POLLERR | POLLHUP)) CloseStdin();
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == stdout_ ? out_ : err_).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(fds[i].fd == stdout_ ? stdout_ : stderr_);
      }
    }
    if (n == 0) Reap(false);
    if (std::chrono::steady_clock::now() >= deadline) return stop();
  }
}

bool Subprocess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  return Pump(std::chrono::steady_clock::now() + timeout, [&] {
    return out_.find(needle) != std::string::npos || (stdout_ < 0 && stderr_ < 0);
  }) && out_.find(needle) != std::string::npos;
}

bool Subprocess::Reap(bool block) {
  if (pid_ <= 0 || reaped_) return reaped_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  return true;
}

bool Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Output first (the pipes close when the child and its children are gone),
  // then the exit status.
  Pump(deadline, [this] { return (stdout_ < 0 && stderr_ < 0) || Reap(false); });
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
  // Drain what is left in the pipes without waiting for grandchildren.
  Pump(std::chrono::steady_clock::now(), [] { return false; });
  return true;
}

void Subprocess::Kill(int sig) {
  // Once: the child leads its own group, and a second copy of a handled
  // signal can arrive after the child has put the default action back.
  if (running() && ::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  Subprocess child(argv, options);
  if (!child.started()) {
    result.error = child.error();
    return result;
  }
  result.started = true;
  if (child.pending_in_.empty()) child.CloseStdin();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  child.Pump(deadline, [&] {
    if (child.stdin_ >= 0 && child.pending_in_.empty()) child.CloseStdin();
    return child.stdout_ < 0 && child.stderr_ < 0;
  });
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!child.Wait(std::max(left, std::chrono::milliseconds(0)))) {
    result.timed_out = true;
    child.Kill();
    child.Reap(true);
  }
  result.exit_code = child.exit_code_;
  result.signal = child.signal_;
  result.out = std::move(child.out_);
  result.err = std::move(child.err_);
  return result;
}

std::string OutputOrFail(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult r = RunProcess(argv, options);
  EXPECT_TRUE(r.ok()) << (argv.empty() ? std::string() : argv[0]) << ": " << r.Describe();
  return std::move(r.out);
}

std::string FindOnPath(const std::string& program, const char* path) {
  if (path == nullptr) path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool Have(const std::string& program) {
  // The name goes in as an argument, not as part of the script.
  return RunProcess({"sh", "-c", "command -v \"$1\"", "sh", program}).ok();
}

}  // namespace ozn::testing
