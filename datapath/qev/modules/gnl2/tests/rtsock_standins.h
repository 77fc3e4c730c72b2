// Stand-ins for the rest of the overlay module around the routing socket,
// the gateway and the interface helpers: recorded log lines, recorded
// interface updates, helper tasks kept until the test runs them and a
// retry timer that only records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gnl2_int.h"

namespace fake {
extern std::mutex logMu;  // log is written from the socket's thread too
extern std::vector<std::string> log;
extern std::vector<uint32_t> ifUpdates;  // GNL2_IFMIPOrNetmaskUpdateCB's indexes
extern std::mutex tasksMu;
extern std::vector<ozn_HelperTask> tasks;
extern HXK_ReturnStatus postResult;
extern std::vector<hxk_int64> timersArmed;
extern bool timerPending;
// Runs the helper tasks posted so far; their count.
size_t RunTasks();
size_t Posted();
size_t LogCount(const std::string& text);
void Reset();
// gnl2ModuleLock, made in the current host and dropped.
void MakeModuleLock();
void DropModuleLock();
}  // namespace fake
