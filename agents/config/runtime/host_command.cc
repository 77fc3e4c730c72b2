#include "agents/config/runtime/host_command.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "agents/config/runtime/logger.h"
#include "hxkuser/hxkcompat.h"

namespace CfgAgent {

namespace {

constexpr int kPollTimeoutMs = 60000;

void CloseAll(std::initializer_list<int*> fds) {
  for (int* fd : fds) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace

int RunSystemCommand(const std::string& command) {
  int status = 0;
  if (HxkuserCompat_System(command.c_str(), &status) != 0) return -1;
  if (status == 0) return 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}

int ForkExecCommand(char* const argv[], std::string& output, std::string& error) {
  CFGAGENT_LOG(LEVEL_INFO, "Doing HxkuserCompat_ForkExec() of %1", argv[0]);
  for (int i = 1; argv[i] != nullptr; ++i) CFGAGENT_LOG(LEVEL_DEBUG, "   -> arg: %1", argv[i]);
  int out[2] = {-1, -1}, in[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe(out) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to create stdout pipe: %1", errno).tag("errorCode:LCP00030");
    return -1;
  }
  if (pipe(in) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to create stdin pipe: %1", errno).tag("errorCode:LCP00030");
    CloseAll({&out[0], &out[1]});
    return -1;
  }
  if (pipe(err) != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "Failed to create stderr pipe: %1", errno).tag("errorCode:LCP00030");
    CloseAll({&out[0], &out[1], &in[0], &in[1]});
    return -1;
  }
  const int fds[3] = {in[0], out[1], err[1]};
  int pid = -1;
  const int rc = HxkuserCompat_ForkExec(argv[0], argv, nullptr, -1, fds, 3, -1, -1, 0, &pid);
  if (rc != 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "HxkuserCompat_ForkExec failed with error %1", rc).tag("errorCode:LCP00030");
    CloseAll({&out[0], &out[1], &in[0], &in[1], &err[0], &err[1]});
    errno = rc;
    return -1;
  }
  CloseAll({&in[0], &in[1], &out[1], &err[1]});

  // Both pipes are read as they fill, until both end: reading one to its end
  // first would stall a child that fills the other.
  int result = 0;
  struct Stream {
    int* fd;
    std::string* text;
    const char* logLine;
    const char* failLine;
  } streams[2] = {{&out[0], &output, "Command output: %1", "Could not read from command: %1"},
                  {&err[0], &error, "Command stderr output: %1", "Could not read from command stderr output: %1"}};
  while (*streams[0].fd >= 0 || *streams[1].fd >= 0) {
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {*streams[i].fd, POLLIN, 0};
    const int n = poll(p, 2, kPollTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "poll timeout").tag("errorCode:LCP00030");
      result = -1;
      break;
    }
    if (n < 0) {
      CFGAGENT_LOG(LEVEL_ERROR, "poll error: %1", std::strerror(errno)).tag("errorCode:LCP00030");
      result = -1;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(p[i].fd, buf, sizeof buf - 1);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        CFGAGENT_LOG(LEVEL_ERROR, streams[i].failLine, std::strerror(errno)).tag("errorCode:LCP00030");
        result = -1;
      }
      if (got <= 0) {
        CloseAll({streams[i].fd});
        continue;
      }
      buf[got] = '\0';
      CFGAGENT_LOG(LEVEL_DEBUG, streams[i].logLine, static_cast<const char*>(buf));
      streams[i].text->append(buf, static_cast<size_t>(got));
    }
  }
  // One reap, whatever the ending: a child killed by a signal has ended too.
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid && WIFEXITED(status)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "Reaped child %1, exit status = %2", argv[0], WEXITSTATUS(status));
  }
  CloseAll({&out[0], &err[0]});
  return result;
}

bool ExecCommandLine(const std::string& line, std::string& output, std::string& error) {
  CFGAGENT_LOG(LEVEL_INFO, "Run command %1", line);
  std::vector<std::string> words;
  std::istringstream split(line);
  for (std::string w; std::getline(split, w, ' ');) {
    if (!w.empty()) words.push_back(w);
  }
  if (words.empty()) return false;
  if (line.compare(0, 1, "/") != 0) words[0] = "/bin/" + words[0];
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (ForkExecCommand(argv.data(), output, error) == -1) {
    CFGAGENT_LOG(LEVEL_ERROR, "Run commmand %1 failed with system error (%2)", line, std::strerror(errno))
        .tag("errorCode:LCP00030");
    return false;
  }
  return true;
}

}  // namespace CfgAgent
