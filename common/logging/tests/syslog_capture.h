// Runs code in a child process whose /dev/log is a datagram socket owned by
// the test, so the real syslog(3) path can be checked end to end.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ozn::testing {

struct SyslogDatagram {
  int priority = -1;
  std::string message;  // what follows the syslog header's "ident: "
};

struct SyslogCapture {
  bool supported = true;  // false when the machine refuses a private mount namespace
  int pid = 0;            // pid of the process that logged
  int exit_status = 0;
  bool timed_out = false;  // it did not end in time and was killed
  std::vector<SyslogDatagram> datagrams;
  std::string out;  // what the process wrote on standard output
};

// Far beyond what a capture takes; past it the child's process group is
// killed, so that a child that cannot end fails the test instead of hanging it.
inline constexpr std::chrono::milliseconds kSyslogCaptureLimit{120000};

SyslogCapture CaptureSyslog(const std::function<void()>& body,
                            std::chrono::milliseconds limit = kSyslogCaptureLimit);
SyslogCapture CaptureSyslogExec(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env);

}  // namespace ozn::testing
