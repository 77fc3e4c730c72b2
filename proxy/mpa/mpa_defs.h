// What the classes of the MPA part share: the forwarding engine's events
// and states with their printed names, and the record of the messaging
// configuration hash the node accepted last.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace ozn::mpa {

enum class EngineEvent : uint32_t {
  START = 0,
  DISCOVERY = 1,
  CONNECTED = 2,
  TERM = 3,
  IDLE = 4,
  ERROR = 5,
  CLEANUP = 6,
  RESET = 7,
};

enum class EngineState : uint32_t {
  INIT = 0,
  PENDING = 1,
  WAIT = 2,
  RDY = 3,
  FIN = 4,
  BUSY = 5,
  RCVY = 6,
};

// "START" .. "RESET"; "Unknown Event" for any other value.
const char* EventName(uint32_t event);
inline const char* EventName(EngineEvent event) { return EventName(static_cast<uint32_t>(event)); }
// "INIT" .. "RCVY"; "Unknown State" for any other value.
const char* StateName(uint32_t state);
inline const char* StateName(EngineState state) { return StateName(static_cast<uint32_t>(state)); }

// What the engine offers the services and managers that hold it weakly:
// a RESET queued for its dispatch loop.
class ResetTarget {
 public:
  virtual ~ResetTarget() = default;
  virtual void SendResetSignal() = 0;
};

// Owned by the engine; the messaging service and the heartbeat manager
// hold its address. Empty until a configuration was accepted.
class ConfigHash {
 public:
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hash_;
  }
  void Set(std::string hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    hash_ = std::move(hash);
  }
  // Stores `hash`; true (with the one it replaced in `old`) when it differed.
  bool Replace(const std::string& hash, std::string* old = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hash_ == hash) return false;
    if (old) *old = hash_;
    hash_ = hash;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::string hash_;
};

}  // namespace ozn::mpa
