// The thread of one part of the local side (listener, dispatcher,
// forwarder) and its state: 0 starting, 1 running, 2 stopped. Each start
// makes a new thread; a stop asks the thread to end through its stop token
// and waits for it within a budget. The texts name the part in the lines
// logged on its behalf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace OznMpa {

class FE;

class AppWorker {
 public:
  struct Texts {
    const char* tag;             // "errorCode:MPA18"
    const char* startTimeout;    // "Timeout waiting for app listener to start"
    const char* stopTimeout;     // "Timeout waiting for app listener to end"
  };
  explicit AppWorker(Texts texts) : texts_(texts) {}
  ~AppWorker();
  AppWorker(const AppWorker&) = delete;
  AppWorker& operator=(const AppWorker&) = delete;

  // Runs `body` on a new thread and waits up to 10 s for it to report
  // itself started. The body calls NotifyStarted, then NotifyStopped as
  // its last step.
  bool Start(std::function<void(std::stop_token)> body);
  // The same with the engine the body posts its failures to; the engine
  // must outlive the thread (MpaScopeException when it is gone already).
  bool Start(const std::weak_ptr<FE>& engine, std::function<void(std::stop_token, FE&)> body);
  bool WaitForStart(unsigned seconds);
  void NotifyStarted();
  bool NotifyStopped();
  bool Stop(unsigned seconds);
  bool IsStopped();
  uint32_t State();

  static constexpr unsigned kStartSeconds = 10;

 private:
  const Texts texts_;
  std::mutex lock_;
  std::condition_variable started_;
  std::condition_variable stopped_;
  uint32_t state_ = 0;
  std::jthread thread_;
};

}  // namespace OznMpa
