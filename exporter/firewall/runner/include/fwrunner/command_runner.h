// Host programs run by the firewall part of the exporter: the host
// firewall's refresh, and tools whose output is parsed. The child gets three
// pipes; its standard output lands in the caller's buffer, a child that
// stops writing for too long is ended, and every child is reaped before the
// call returns. No state is kept between calls; calls may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ozn::exporter::firewall {

// How a run ended. A child that was started but failed is not a success:
// callers that act on the outcome test ok().
struct ChildRun {
  bool started = false;
  // The exit code (0-255), 128 plus the signal that ended the child, or -1
  // when the child was not started or could not be reaped.
  int status = -1;

  bool ok() const { return started && status == 0; }
};

// Runs `path` with `argv` (argv[0] included, null-terminated) and an empty
// environment.
//   out, outLen: without `out` standard output is read and dropped; with it
//     *outLen is the buffer's capacity on entry and the bytes stored on
//     return (not terminated). Output beyond the capacity is dropped.
//   err, errLen: with `err`, one read of at most *errLen bytes of standard
//     error; *errLen gets the read's result (bytes, 0 or -1).
//   in, inLen: written to the child's standard input, which is then closed.
//   timeoutSecs: with a buffer for the output, the child is sent SIGTERM
//     after that many silent seconds; 0 waits for as long as it takes.
// The lengths may be null where their buffer is.
ChildRun RunCommandWithTimeoutOZN(const char* path, char* const argv[], char* out, int32_t* outLen, char* err,
                                  int32_t* errLen, const char* in, int32_t inLen, int32_t timeoutSecs);

// The same for a program that only has to run: argv[0] is the path; no
// buffers, no input, no timeout.
ChildRun RunHostCommand(const std::vector<std::string>& argv);

// The host firewall's reload of its ruleset files.
inline const std::vector<std::string>& HostFirewallRefreshCommand() {
  static const std::vector<std::string> argv = {"/bin/qevcli", "network", "firewall", "refresh"};
  return argv;
}

}  // namespace ozn::exporter::firewall
