#include "exporter/verticals/tools/pipe_read.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ozn::exporter::tools {

ssize_t ReadBefore(int fd, char* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kReadTimedOut;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(left.count()));
    if (ready < 0) return -1;
    if (ready == 0) continue;
    return read(fd, buffer, size);
  }
}

void KillCommand(int pid) {
  if (pid > 0) kill(-pid, SIGKILL);
}

}  // namespace ozn::exporter::tools
