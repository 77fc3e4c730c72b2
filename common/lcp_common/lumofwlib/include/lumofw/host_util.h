// Helpers that reach outside the process: running a program on pipes,
// replacing a configuration file with a backup of the old one, and asking
// the host to revalidate its VMs.
#pragma once

#include <stdint.h>
#include <stdio.h>

// 1 is success, any other value failure.
typedef int UtilStatus_t;

extern "C" {

// Runs `path` (no shell) with `argv`, its first entry the program name.
// *outLen: capacity of `out` in, bytes read out; the text is NUL-terminated
// (a full buffer loses its last byte). *errLen: capacity of `err` in, bytes
// of standard error kept out (-1 on a read error). `in` is written to the
// child's standard input. With `timeoutSecs` > 0 a child silent that many
// seconds in a row gets SIGTERM, and SIGKILL after as many more. 1 when the
// child was started and reaped, 0 when it could not be started.
int RunCommandWithTimeout(const char* path, char* const argv[], char* out, int* outLen, char* err, int* errLen,
                          const char* in, unsigned inLen, unsigned timeoutSecs);
int RunCommand(const char* path, char* const argv[], char* out, int* outLen, char* err, int* errLen, const char* in,
               unsigned inLen);

// The writer writes the new content to the stream it is given. The old file
// is kept as path + ".old"; the new one is built as path + ".tmp" and
// renamed over `path`, which keeps its permissions. The writer's result on
// success, else 0; on failure `path` is unchanged.
UtilStatus_t FwReplaceFile(const char* path, void* ctx, UtilStatus_t (*writer)(void* ctx, void* stream));

// Re-makes the filters of every VM that the host script "/bin/lumo_vm_list.sh"
// lists, one "WORLD:UUID" line each (the UUID in the spaced form), through
// request 10 on `fd`, the host's packet-filter table device. Lines without
// ":" are skipped. 1 when every listed VM was revalidated, else 0, the lines
// after a failure left alone.
int RevalidateAllVMs(int fd);
// One request 10; 1 on success, else 0.
int RevalidateOneVM(int fd, unsigned worldId, const uint8_t vmUuid[16]);

}  // extern "C"
