// Helpers that reach outside the process: running a program on pipes and
// replacing a configuration file with a backup of the old one.
#pragma once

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

}  // extern "C"
