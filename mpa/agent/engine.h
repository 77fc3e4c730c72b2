// The agent's life with the managers: start, discovery, normal operation,
// recovery and termination. Components post events into a bounded queue;
// the engine thread takes them one at a time, runs at most one action per
// transition and moves on. Recovery stops both endpoints, waits a back-off
// that grows with the errors, drops what was queued and starts again.
//   engine.cc              queue, states, loop, recovery
//   engine_transitions.cc  the state by event table
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "mpa/agent/action.h"

namespace OznMpa {

class MpaConfig;

class FE {
 public:
  enum Event : int32_t {
    START = 0,
    DISC_OK = 1,
    TERM = 2,
    IDLE = 3,
    ERROR = 4,
    CLEANUP = 5,
    RESTART = 6,
  };
  enum State : int32_t {
    INIT = 0,
    P_DISC = 1,
    RDY = 2,
    FIN = 3,
    BUSY = 4,
    RCVY = 5,
  };

  static constexpr size_t kQueueCapacity = 255;
  static constexpr unsigned kPostSeconds = 180;
  static constexpr unsigned kDiscoveryIdleSeconds = 60;
  static constexpr unsigned kIdleSeconds = 180;
  static constexpr unsigned kStateLockSeconds = 10;
  static constexpr unsigned kStopSeconds = 30;
  static constexpr unsigned kRecoveryBaseSeconds = 10;
  static constexpr unsigned kMostRecoverySeconds = 300;

  // `second` is how long one second of the engine's waits lasts (tests
  // shorten it).
  FE(std::shared_ptr<MpaConfig> config, size_t capacity, bool continueOnApplianceInfoFailure,
     std::chrono::milliseconds second = std::chrono::seconds(1));
  virtual ~FE();
  FE(const FE&) = delete;
  FE& operator=(const FE&) = delete;

  virtual std::shared_ptr<EndpointController> GetController();
  virtual std::shared_ptr<MpaConfig> GetConfig();
  virtual std::shared_ptr<Action> GetStartAction();
  virtual std::shared_ptr<Action> GetDiscoveryOKAction();
  virtual std::shared_ptr<Action> GetReadyErrorAction();
  virtual std::shared_ptr<Action> GetDiscoveryErrorAction();
  virtual void SetController(std::shared_ptr<EndpointController> controller);
  virtual void SetConfig(std::shared_ptr<MpaConfig> config);
  virtual void SetStartAction(std::shared_ptr<Action> action);
  virtual void SetDiscoveryOKAction(std::shared_ptr<Action> action);
  virtual void SetReadyErrorAction(std::shared_ptr<Action> action);
  virtual void SetDiscoveryErrorAction(std::shared_ptr<Action> action);

  // BUSY when the state lock is not free within `seconds`.
  virtual State GetState(unsigned seconds);
  virtual State GetCurrentState();
  // The event loop; returns at FIN or when an event's handling threw.
  virtual void Run();
  // Posts START and runs the loop on this thread.
  virtual bool Start();
  // False (the event lost) when the queue stayed full for `seconds`.
  virtual bool PostEvent(Event event, unsigned seconds);
  virtual bool Shutdown();
  virtual Event NextEvent(unsigned seconds);
  virtual State HandleEvent(Event event);
  virtual bool ReinitOnError(const std::string& reason, unsigned waitBase);
  virtual void WaitBeforeReinit(unsigned waitBase);
  virtual bool Terminate(const std::string& reason);
  virtual bool Restart(const std::string& reason);
  virtual bool Recover(const std::string& reason, unsigned waitBase);

  static const char* EventName(int32_t event);
  static const char* StateName(int32_t state);
  // The recovery wait: the base doubled for every two errors, at most 300.
  static unsigned RecoveryWaitSeconds(unsigned waitBase, unsigned errorCount);

  unsigned ErrorCount() const { return errorCount_; }
  size_t QueuedEvents();

 private:
  // Table rows that share their steps.
  State HandleInit(Event event, State state);
  State HandleDiscovery(Event event, State state);
  State HandleReady(Event event, State state);
  State HandleRecovery(Event event, State state);
  State TransitionTo(State next);
  State EnterAndPost(State next, Event event);
  // A discovery failure: the error action, a terminate when it could not
  // stop the controller, then recovery.
  State FailDiscovery();
  void Unexpected(Event event);
  bool StopController();
  std::chrono::milliseconds Seconds(unsigned seconds) const { return second_ * seconds; }

  std::atomic<unsigned> errorCount_{0};
  const size_t capacity_;
  std::atomic<State> state_{INIT};
  std::shared_ptr<MpaConfig> config_;
  std::deque<Event> queue_;
  std::recursive_timed_mutex queueMutex_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::recursive_timed_mutex stateMutex_;
  std::shared_ptr<EndpointController> controller_;
  std::shared_ptr<Action> startAction_;
  std::shared_ptr<Action> discoveryOKAction_;
  std::shared_ptr<Action> discoveryErrorAction_;
  std::shared_ptr<Action> readyErrorAction_;
  const bool continueOnApplianceInfoFailure_;
  const std::chrono::milliseconds second_;
  // Wakes a recovery sleep when the engine is destroyed.
  std::mutex sleepMutex_;
  std::condition_variable sleepWake_;
  bool shuttingDown_ = false;
  // Guards the component references against setters on other threads.
  std::mutex partsMutex_;
};

}  // namespace OznMpa
