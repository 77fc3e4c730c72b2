// Process helpers on posix_spawn: an exec failure (a missing program) comes
// back to the caller instead of as an exit status of the child.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hxkuser/hxkcompat.h"

namespace {

// The hypervisor's own tools sit in the host's root: an absolute path that
// exists under $HXK_ROOT runs from there, any other as it stands.
std::string ProgramPath(const char* path) {
  const char* root = std::getenv("HXK_ROOT");
  if (root == nullptr || *root == '\0' || path[0] != '/') return path;
  std::string inRoot = std::string(root) + path;
  return access(inRoot.c_str(), X_OK) == 0 ? inRoot : path;
}

}  // namespace

extern "C" int HxkuserCompat_System(const char* command, int* status) {
  if (command == nullptr || status == nullptr) return EINVAL;
  const char* argv[] = {"sh", "-c", command, nullptr};
  int fds[3] = {0, 1, 2};
  int pid = -1;
  const int rc = HxkuserCompat_ForkExec("/bin/sh", const_cast<char* const*>(argv), nullptr, -1, fds, 3, -1, -1, 0,
                                        &pid);
  if (rc != 0) return rc;
  for (;;) {
    if (waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) return errno;
  }
}

extern "C" int HxkuserCompat_ForkExec(const char* path, char* const argv[], char* const envp[], int workingDir,
                                      const int fds[], int nfds, int uid, int gid, int flags, int* pid) {
  if (path == nullptr || argv == nullptr || pid == nullptr || nfds < 0 || nfds > 3 || (nfds > 0 && fds == nullptr) ||
      workingDir != -1 || uid != -1 || gid != -1 || flags != 0) {
    return EINVAL;
  }
  // Copies at 3 or above: none of them is a target, so moving each into
  // place never overwrites one still to be moved.
  int copies[3] = {-1, -1, -1};
  int rc = 0;
  for (int i = 0; i < nfds && rc == 0; ++i) {
    copies[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (copies[i] < 0) rc = errno;
  }
  posix_spawn_file_actions_t actions;
  bool haveActions = false;
  if (rc == 0) rc = posix_spawn_file_actions_init(&actions);
  haveActions = rc == 0;
  for (int i = 0; i < nfds && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(&actions, copies[i], i);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char* const empty[] = {nullptr};
  pid_t child = -1;
  if (rc == 0) rc = posix_spawn(&child, ProgramPath(path).c_str(), &actions, nullptr, argv, envp ? envp : empty);
  if (haveActions) posix_spawn_file_actions_destroy(&actions);
  for (int c : copies) {
    if (c >= 0) close(c);
  }
  if (rc == 0) *pid = child;
  return rc;
}
