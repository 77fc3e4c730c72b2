// Waits on every registered connection and lets the one that became
// readable consume its input; a connection that fails or whose peer went is
// closed (its application notified) and dropped. The loop runs on a thread
// of its own or, in BC mode, on the thread that starts it.
//
// The wait is poll() over the registered descriptors, so a descriptor of any
// number can be served.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mpa/busclient/registry.h"

namespace OznMpa {

class MpaLibListener {
 public:
  MpaLibListener(MpaLibRegistry* registry, bool bcMode);
  virtual ~MpaLibListener();
  MpaLibListener(const MpaLibListener&) = delete;
  MpaLibListener& operator=(const MpaLibListener&) = delete;

  // BC mode: runs the loop here and returns false when it ended. Otherwise
  // starts the loop's thread; true when it runs.
  bool StartLoop();
  // True when the loop is known to have stopped (or was not running); the
  // registry is cleared in every case but the first.
  bool StopLoop(bool closeClients);
  bool IsRunning();
  void ListenLoop();
  void ProcessInboundMessage(int descriptor);
  // poll() over the entries, readable events only; the timeout in
  // milliseconds. Replaceable for tests.
  virtual int Select(std::vector<pollfd>& entries, int timeoutMs);

  static constexpr int kSelectTimeoutMs = 5000;
  static constexpr int kIdleSleepMs = 1000;
  static constexpr int kStopWaitSeconds = 10;

 private:
  MpaLibRegistry* registry_;
  const bool bcMode_;
  const char* prefix_ = "LISTENER: ";
  std::atomic<bool> running_{false};
  std::recursive_mutex loopLock_;
  std::mutex stateMutex_;
  std::condition_variable stateCondition_;
  bool loopExited_ = true;
  std::thread thread_;
};

}  // namespace OznMpa
