/* Process helpers of the user-kernel library: a shell command with its wait
 * status, and a program started on given descriptors. */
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

#ifdef __cplusplus
}
#endif

#endif
