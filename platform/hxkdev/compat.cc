// Process helpers on posix_spawn: an exec failure (a missing program) comes
// back to the caller instead of as an exit status of the child.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hxkuser/hxkcompat.h"

// Starts child processes and waits for them, returning failures to the caller as errno values.
// System hands a command to a shell through ForkExec and waits for it; POpen splits the command
// into words itself, uses no shell, and gives back a pipe from the child's output. Both ways end
// in Spawn, which sets up the descriptors and starts the program. A handle filled by POpen holds a
// pid and a read end until PClose closes the pipe and reaps the child.
extern char** environ;

namespace {

// The hypervisor's own tools sit in the host's root: an absolute path that
// exists under $HXK_ROOT runs from there, any other as it stands.
std::string ProgramPath(const char* path) {
  const char* root = std::getenv("HXK_ROOT");
  // With HXK_ROOT=/h, "/bin/sh" is tried as "/h/bin/sh"; a relative path is never prefixed.
  if (root == nullptr || *root == '\0' || path[0] != '/') return path;
  std::string inRoot = std::string(root) + path;
  return access(inRoot.c_str(), X_OK) == 0 ? inRoot : path;
}

// Starts `path` on the given descriptors; a new process group when asked.
int Spawn(const std::string& path, char* const argv[], char* const envp[], const int fds[], int nfds, bool newGroup,
          pid_t* pid) {
  // Copies at 3 or above: none of them is a target, so moving each into
  // place never overwrites one still to be moved.
  int copies[3] = {-1, -1, -1};
  // The first error skips every later step but still reaches the cleanup at the end, so copies and
  // attributes are released on all paths.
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
  // With nfds below 3, the numbers from nfds to 2 stay as the child inherits them, since closing
  // starts at 3.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attrs;
  bool haveAttrs = false;
  if (rc == 0 && newGroup) {
    rc = posix_spawnattr_init(&attrs);
    haveAttrs = rc == 0;
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attrs, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  }
  char* const empty[] = {nullptr};
  pid_t child = -1;
  // posix_spawn returns the error number and does not use errno. A null envp means an empty
  // environment, not the parent's.
  if (rc == 0) rc = posix_spawn(&child, path.c_str(), &actions, haveAttrs ? &attrs : nullptr, argv, envp ? envp : empty);
  if (haveAttrs) posix_spawnattr_destroy(&attrs);
  if (haveActions) posix_spawn_file_actions_destroy(&actions);
  for (int c : copies) {
    if (c >= 0) close(c);
  }
  if (rc == 0) *pid = child;
  return rc;
}

// A bare program name: the host root's bin/ first, then PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ProgramPath(name.c_str());
  std::string dirs;
  if (const char* root = std::getenv("HXK_ROOT"); root != nullptr && *root != '\0') dirs = std::string(root) + "/bin:";
  const char* path = std::getenv("PATH");
  dirs += path != nullptr ? path : "/usr/bin:/bin";
  // Empty entries are skipped: "/a::/b" tries only /a and /b, never the current directory.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (end > at) {
      std::string candidate = dirs.substr(at, end - at) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return "";
}

// Splits at spaces, tabs and newlines only. Quotes mean nothing here: a "b c" becomes three words,
// with the quote marks kept.
std::vector<std::string> Words(const char* command) {
  std::vector<std::string> words;
  std::string word;
  for (const char* c = command; *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\t' || *c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += *c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

// On success `status` holds the raw waitpid value, to be read with WIFEXITED and the like, whereas
// PClose gives a decoded one.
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
  // The directory, ids and flags are accepted only at their neutral values, because nothing below
  // would apply them; other values are refused rather than ignored.
  if (path == nullptr || argv == nullptr || pid == nullptr || nfds < 0 || nfds > 3 || (nfds > 0 && fds == nullptr) ||
      workingDir != -1 || uid != -1 || gid != -1 || flags != 0) {
    return EINVAL;
  }
  pid_t child = -1;
  const int rc = Spawn(ProgramPath(path), argv, envp, fds, nfds, false, &child);
  if (rc == 0) *pid = child;
  return rc;
}

extern "C" int HxkuserCompat_POpen(const char* command, const char* mode, HxkuserCompat_PipeHandle* handle) {
  if (command == nullptr || mode == nullptr || handle == nullptr || std::string(mode) != "r") return EINVAL;
  // From here on a failure leaves the handle empty, so PClose on it closes nothing and returns
  // ECHILD.
  handle->pid = -1;
  handle->fd = -1;
  std::vector<std::string> words = Words(command);
  if (words.empty()) return EINVAL;
  const std::string program = FindProgram(words[0]);
  if (program.empty()) return ENOENT;
  std::vector<char*> argv;
  // argv points into the strings of `words`, which must stay unchanged until Spawn returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    const int rc = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return rc;
  }
  const int fds[3] = {devnull, pipeFds[1], 2};
  pid_t child = -1;
  const int rc = Spawn(program, argv.data(), environ, fds, 3, true, &child);
  close(devnull);
  // The child has its own copy of the write end; if this one stayed open, the reader would never
  // see end of file.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return rc;
  }
  handle->pid = child;
  handle->fd = pipeFds[0];
  return 0;
}

extern "C" int HxkuserCompat_PClose(HxkuserCompat_PipeHandle* handle, int* status) {
  if (handle == nullptr || status == nullptr) return EINVAL;
  // Closed before the wait: a child blocked on a full pipe then fails its write and can end,
  // instead of both sides waiting forever.
  if (handle->fd >= 0) close(handle->fd);
  handle->fd = -1;
  if (handle->pid <= 0) return ECHILD;
  int wait = 0;
  while (waitpid(handle->pid, &wait, 0) != handle->pid) {
    if (errno != EINTR) {
      handle->pid = -1;
      return errno;
    }
  }
  // Cleared so that a second call returns ECHILD and cannot wait on a pid that now belongs to
  // another child. Below, exit code 3 gives 3 and death by signal 9 gives 128 + 9 = 137.
  handle->pid = -1;
  *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : WIFSIGNALED(wait) ? 128 + WTERMSIG(wait) : wait;
  return 0;
}
