// Helpers of the processes that serve a command socket on a Unix path.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace ozn {

// True when a server answers on `path`: making a listening socket there
// would unlink it and take its place.
bool UnixSocketServed(const std::string& path);

// Puts back, when it goes, the handlers of `signals` as they were when it
// was made: for a library that installs its own while it opens a socket.
class KeepSignalHandlers {
 public:
  explicit KeepSignalHandlers(std::vector<int> signals);
  ~KeepSignalHandlers();
  KeepSignalHandlers(const KeepSignalHandlers&) = delete;
  KeepSignalHandlers& operator=(const KeepSignalHandlers&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> saved_;
};

}  // namespace ozn
