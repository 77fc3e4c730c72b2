// Reads from a command's pipe against a deadline, for Exec and ToolStream.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace ozn::exporter::tools {

inline constexpr ssize_t kReadTimedOut = -2;

// Up to `size` bytes; 0 at the end of the output, -1 on a read error (errno
// set), kReadTimedOut once the deadline has passed with nothing to read.
ssize_t ReadBefore(int fd, char* buffer, size_t size, std::chrono::steady_clock::time_point deadline);

// Ends a command that overran its time: its whole process group.
void KillCommand(int pid);

}  // namespace ozn::exporter::tools
