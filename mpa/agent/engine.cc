/*
 * Runs the agent's state machine on a bounded queue that PostEvent fills and a single loop
 * empties. Run takes each event with NextEvent, which supplies IDLE when nothing came in time, and
 * HandleEvent moves state_ and often posts the follow-up event itself. queueMutex_ guards the
 * queue, while state_ is atomic, so the loop reads it without stateMutex_. The actions have to be
 * set before Start, since a missing one counts as failed.
 */
#include "mpa/agent/engine.h"

#include <algorithm>
#include <exception>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

constexpr unsigned kMostDoublings = 5;

}  // namespace

FE::FE(std::shared_ptr<MpaConfig> config, size_t capacity, bool continueOnApplianceInfoFailure,
       std::chrono::milliseconds second)
    : capacity_(capacity),
      config_(std::move(config)),
      continueOnApplianceInfoFailure_(continueOnApplianceInfoFailure),
      second_(second) {}

FE::~FE() {
  {
    // The flag is set under sleepMutex_, so a back-off in WaitBeforeReinit either sees it before
    // sleeping or is woken by the notify.
    std::lock_guard<std::mutex> lock(sleepMutex_);
    shuttingDown_ = true;
  }
  sleepWake_.notify_all();
  try {
    if (Shutdown()) StopController();
  } catch (...) {
    // Nothing can be reported past the destructor.
  }
}

// A getter hands out a counted copy, so a part that a setter replaces meanwhile stays alive until
// the caller is done with it.
#define OZN_FE_PART(Type, member, Getter, Setter)        \
  std::shared_ptr<Type> FE::Getter() {                   \
    std::lock_guard<std::mutex> lock(partsMutex_);       \
    return member;                                       \
  }                                                      \
  void FE::Setter(std::shared_ptr<Type> part) {          \
    std::lock_guard<std::mutex> lock(partsMutex_);       \
    member = std::move(part);                            \
  }
OZN_FE_PART(EndpointController, controller_, GetController, SetController)
OZN_FE_PART(MpaConfig, config_, GetConfig, SetConfig)
OZN_FE_PART(Action, startAction_, GetStartAction, SetStartAction)
OZN_FE_PART(Action, discoveryOKAction_, GetDiscoveryOKAction, SetDiscoveryOKAction)
OZN_FE_PART(Action, readyErrorAction_, GetReadyErrorAction, SetReadyErrorAction)
OZN_FE_PART(Action, discoveryErrorAction_, GetDiscoveryErrorAction, SetDiscoveryErrorAction)
#undef OZN_FE_PART

const char* FE::EventName(int32_t event) {
  switch (event) {
    case START: return "START";
    case DISC_OK: return "DISC_OK";
    case TERM: return "TERM";
    case IDLE: return "IDLE";
    case ERROR: return "ERROR";
    case CLEANUP: return "CLEANUP";
    default: return "Unknown Event";  // RESTART has no name of its own
  }
}

const char* FE::StateName(int32_t state) {
  switch (state) {
    case INIT: return "INIT";
    case P_DISC: return "P_DISC";
    case RDY: return "RDY";
    case FIN: return "FIN";
    case BUSY: return "BUSY";
    case RCVY: return "RCVY";
    default: return "Unknown State";
  }
}

// Halving in whole numbers lets the wait grow at every second error: with base 10, one error gives
// 10, two or three give 20, five give 40. From ten errors on the shift stays at 5, and 10 << 5 =
// 320 is cut to 300. The 64-bit value keeps a large base from overflowing in the shift.
unsigned FE::RecoveryWaitSeconds(unsigned waitBase, unsigned errorCount) {
  const unsigned doublings = std::min(errorCount / 2, kMostDoublings);
  const uint64_t wait = uint64_t{waitBase} << doublings;
  return static_cast<unsigned>(std::min<uint64_t>(wait, kMostRecoverySeconds));
}

FE::State FE::GetState(unsigned seconds) {
  std::unique_lock<std::recursive_timed_mutex> lock(stateMutex_, Seconds(seconds));
  if (!lock.owns_lock()) {
    MPA_LOG(OZN_WARNING).put("Unable to acquire state lock in %u secs. Returning BUSY state", seconds);
    return BUSY;
  }
  return state_;
}

FE::State FE::GetCurrentState() { return state_; }

size_t FE::QueuedEvents() {
  std::lock_guard<std::recursive_timed_mutex> lock(queueMutex_);
  return queue_.size();
}

bool FE::PostEvent(Event event, unsigned seconds) {
  std::unique_lock<std::recursive_timed_mutex> lock(queueMutex_);
  // One fixed deadline covers every pass of the loop, so wake-ups that find the queue full again
  // don't lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + Seconds(seconds);
  while (queue_.size() >= capacity_) {
    if (notFull_.wait_until(lock, deadline) == std::cv_status::timeout &&
        queue_.size() >= capacity_) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA109").put("Events not consumed due to full queue");
      return false;
    }
  }
  queue_.push_back(event);
  // Only the step from empty to one entry needs a signal, since NextEvent waits on nothing but an
  // empty queue.
  if (queue_.size() == 1) notEmpty_.notify_one();
  return true;
}

FE::Event FE::NextEvent(unsigned seconds) {
  std::unique_lock<std::recursive_timed_mutex> lock(queueMutex_);
  while (queue_.empty()) {
    if (notEmpty_.wait_for(lock, Seconds(seconds)) == std::cv_status::timeout && queue_.empty()) {
      // The mutex is recursive because PostEvent locks it again on this thread. The queue is empty
      // here, so the post finds room at once and the loop ends with IDLE in front.
      PostEvent(IDLE, kPostSeconds);
    }
  }
  const Event event = queue_.front();
  queue_.pop_front();
  if (queue_.size() == capacity_ - 1) notFull_.notify_one();
  return event;
}

void FE::Run() {
  try {
    while (state_ != FIN) {
      // In P_DISC, 60 quiet seconds yield the IDLE that fails discovery; in the other states IDLE
      // comes after 180 and is merely logged.
      const Event event = NextEvent(state_ == P_DISC ? kDiscoveryIdleSeconds : kIdleSeconds);
      const State reached = HandleEvent(event);
      MPA_LOG(OZN_DEBUG).put("Got event %s, Complete transition to %s", EventName(event),
                             StateName(reached));
    }
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
        .put("Fatal generic exception caught in FE: %s. Stopping FE", e.what());
  }
}

bool FE::Start() {
  if (!PostEvent(START, kPostSeconds)) return false;
  Run();
  return true;
}

FE::State FE::TransitionTo(State next) {
  std::lock_guard<std::recursive_timed_mutex> lock(stateMutex_);
  state_ = next;
  return next;
}

// The state changes first, so the loop meets the posted event, and whatever is queued ahead of it,
// in the new state.
FE::State FE::EnterAndPost(State next, Event event) {
  TransitionTo(next);
  PostEvent(event, kPostSeconds);
  return next;
}

// No controller counts as stopped. Stop runs on a copy outside partsMutex_, so getters and setters
// aren't held up while it takes its time.
bool FE::StopController() {
  std::shared_ptr<EndpointController> controller = GetController();
  return controller ? controller->Stop(kStopSeconds) : true;
}

bool FE::Terminate(const std::string& reason) {
  MPA_LOG(OZN_INFO).put("%s (current state: %d). Terminating mpa", reason.c_str(),
                        static_cast<int>(state_.load()));
  // Run ends at its next look at state_; the result tells only whether the controller stopped.
  state_ = FIN;
  return StopController();
}

bool FE::Recover(const std::string& reason, unsigned waitBase) {
  MPA_LOG(OZN_DEBUG).put("Handling Recovery: %s", reason.c_str());
  if (!StopController()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to stop controller during recovery");
    return false;
  }
  // queueMutex_ is taken only after the back-off, so components can go on posting during it; what
  // they post is dropped below with the rest.
  WaitBeforeReinit(waitBase);
  MPA_LOG(OZN_DEBUG).put("Clean up all events during recovery");
  std::lock_guard<std::recursive_timed_mutex> lock(queueMutex_);
  // A termination asked for meanwhile still ends the agent after the
  // restart; everything else is stale.
  bool terminate = false;
  for (Event event : queue_) {
    if (event == TERM) {
      terminate = true;
      continue;
    }
    MPA_LOG(OZN_TRACE).put("Dropping events %s during recovery", EventName(event));
  }
  queue_.clear();
  if (terminate) queue_.push_back(TERM);
  notFull_.notify_all();
  return true;
}

void FE::WaitBeforeReinit(unsigned waitBase) {
  const unsigned wait = RecoveryWaitSeconds(waitBase, errorCount_);
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA10")
      .put("Waiting %u secs. Before reinitializing engine to INIT", wait);
  std::unique_lock<std::mutex> lock(sleepMutex_);
  sleepWake_.wait_for(lock, Seconds(wait), [this] { return shuttingDown_; });
}

bool FE::ReinitOnError(const std::string& reason, unsigned waitBase) {
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA10")
      .put("%s (current state: %s). Reinitializing to INIT due to error", reason.c_str(),
           StateName(state_));
  WaitBeforeReinit(waitBase);
  state_ = INIT;
  return PostEvent(START, kPostSeconds);
}

bool FE::Restart(const std::string& reason) {
  MPA_LOG(OZN_DEBUG).put("%s (current state: %s). Reinitializing to INIT due to restart",
                         reason.c_str(), StateName(state_));
  state_ = INIT;
  return PostEvent(START, kPostSeconds);
}

bool FE::Shutdown() {
  {
    std::lock_guard<std::recursive_timed_mutex> lock(queueMutex_);
    // Clearing first makes TERM the next event the loop takes, however much was pending.
    queue_.clear();
    notFull_.notify_one();
    queue_.push_back(TERM);
    notEmpty_.notify_one();
  }
  std::unique_lock<std::recursive_timed_mutex> lock(stateMutex_, Seconds(kStateLockSeconds));
  if (!lock.owns_lock()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("FE dispatch not returning during termination");
    return false;
  }
  return true;
}

}  // namespace OznMpa
