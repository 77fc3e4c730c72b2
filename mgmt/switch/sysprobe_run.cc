#include "sysprobe_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hxkuser/hxkcompat.h"
#include "switchmgmt/hxk_helpers.h"

extern char** environ;

namespace switchmgmt {
namespace {

std::string OnSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return name;
}

void ReadAll(int fd, size_t limit, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Read on past the limit so the child never blocks on a full pipe.
    size_t keep = limit == 0 ? size_t(n) : std::min(size_t(n), limit - std::min(limit, out->size()));
    out->append(buf, keep);
  }
}

int Reap(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool RunProbe(const ProbeRun& run, std::string* output, int* exitStatus) {
  const std::string program = run.program[0] == '/' ? run.program : OnSearchPath(run.program);
  std::vector<char*> argv{const_cast<char*>("sysprobe")};
  for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int pipeFds[2] = {-1, -1};
  if (devnull < 0 || (run.readOutput && pipe2(pipeFds, O_CLOEXEC) != 0)) {
    if (devnull >= 0) close(devnull);
    return false;
  }
  int fds[3] = {devnull, run.readOutput ? pipeFds[1] : 1, run.quiet ? devnull : 2};
  int pid = -1;
  const int rc = HxkuserCompat_ForkExec(program.c_str(), argv.data(), environ, -1, fds, 3, -1, -1, 0, &pid);
  close(devnull);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (rc == 0 && run.readOutput && output != nullptr) ReadAll(pipeFds[0], run.outputLimit, output);
  if (pipeFds[0] >= 0) close(pipeFds[0]);
  if (rc != 0) return false;
  *exitStatus = Reap(pid);
  return true;
}

bool SafeNodeName(const std::string& name) {
  return !name.empty() && name[0] != '-' && name.find('/') == std::string::npos;
}

bool ProbeOk(const ProbeRun& run) {
  int exitStatus = -1;
  return RunProbe(run, nullptr, &exitStatus) && exitStatus == 0;
}

std::string PortsetNode(const std::string& portset, const char* leaf) { return "/net/portsets/" + portset + "/" + leaf; }

HXK_ReturnStatus NodePortsetOf(const char* alias, std::string* out) {
  char portset[128] = {};
  HXK_ReturnStatus st = MarrowAliasToPortsetName(alias, portset);
  if (st != HXK_OK) return st;
  const std::string name(portset, strnlen(portset, sizeof portset));
  if (!SafeNodeName(name)) return HXK_BAD_PARAM;
  *out = name;
  return HXK_OK;
}

}  // namespace switchmgmt
