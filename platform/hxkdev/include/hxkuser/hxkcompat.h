/* Process helpers of the user-kernel library: a shell command with its wait
 * status, a program started on given descriptors, and a command whose
 * output is read through a pipe. */
#ifndef HXKUSER_HXKCOMPAT_H
#define HXKUSER_HXKCOMPAT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs `command` with /bin/sh -c and waits for it; *status gets the wait
 * status. 0 when the command could be run, else an errno value. */
int HxkuserCompat_System(const char* command, int* status);

/* Starts `path` with `argv` (null-terminated) and `envp` (null: an empty
 * environment). fds[i] becomes descriptor i of the child for i < nfds
 * (nfds at most 3); every other descriptor of the caller stays closed in
 * the child. The three -1/0 arguments are accepted for the callers' form
 * and must be -1, -1, -1 and 0. *pid gets the child's id; the caller reaps
 * it. 0 when the child was started, else an errno value (ENOENT for a
 * missing program). An absolute `path` that exists under $HXK_ROOT runs
 * from there: a host's root holds the hypervisor's own tools. */
int HxkuserCompat_ForkExec(const char* path, char* const argv[], char* const envp[], int workingDir,
                           const int fds[], int nfds, int uid, int gid, int flags, int* pid);

/* A command's output pipe: the child's process id (also its process group)
 * and the readable end. */
typedef struct HxkuserCompat_PipeHandle {
  int pid;
  int fd;
} HxkuserCompat_PipeHandle;

/* Starts `command` with its standard output on a pipe; mode "r" only. The
 * command is split at blanks into a program and its arguments and run
 * without a shell, so no word of it is ever read as shell syntax. The
 * program is looked up as HxkuserCompat_ForkExec does, a bare name first
 * in $HXK_ROOT/bin and then on PATH. Standard input is /dev/null, standard
 * error is the caller's. The child leads a process group of its own. 0 on
 * success, else an errno value (ENOENT for a missing program). */
int HxkuserCompat_POpen(const char* command, const char* mode, HxkuserCompat_PipeHandle* handle);

/* Closes the readable end first, so a child still writing ends on a broken
 * pipe instead of blocking, then reaps the child. *status gets its exit
 * status, or 128 plus the signal that ended it. 0 on success, else an errno
 * value; the handle is spent either way. */
int HxkuserCompat_PClose(HxkuserCompat_PipeHandle* handle, int* status);

#ifdef __cplusplus
}
#endif

#endif
