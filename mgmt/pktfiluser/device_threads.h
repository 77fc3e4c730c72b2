// The threads that run the service's devices, and what the supervisor
// waits on.
#pragma once

#include <chrono>

#include "pktfiluser/pktfiluser.h"

namespace pktfiluser {

enum class Supervised { kStopped, kLost };
// Until the service is stopped or a device thread ended with an error,
// looking at both every `period` (and at once when woken by a stop).
Supervised Supervise(std::chrono::seconds period);
void WakeSupervisor();
// Tells the device threads to leave and waits, at most `limit`, until none
// is inside the packet-filter library any more.
void StopDeviceThreads(std::chrono::seconds limit);

}  // namespace pktfiluser
