// Start-up and worker threads of the firewall exporter: command
// registration, hand-over of the store client, the poll thread (flows, rule
// statistics and interface statistics every 10 s), the threshold monitor
// thread and the stop used by the command socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "exporter/firewall/fw_parts.h"

namespace ozn::exporter::firewall {

inline constexpr std::chrono::seconds kPassInterval{10};

// The time between two passes of the loops started here, kPassInterval
// unless a lab shortened it before the start; the export cycle and the
// rule-counter polls count passes, so they follow.
std::chrono::seconds PassInterval();
void SetPassInterval(std::chrono::seconds interval);

// Waits out the time between two passes; true when the loop is to end.
using PassWait = std::function<bool(std::chrono::seconds)>;

// The default wait: sleeps until the interval ends or the stop comes, then
// reads the stop flag.
bool SleepUntilNextPass(std::chrono::seconds interval);

// One pass after another until `wait` says stop. No exception leaves a
// pass: each is logged and the next pass runs.
void RunPollLoop(FilterCollector& collector, FlowAnalytics* analytics, const PassWait& wait);
void RunThresholdLoop(ThresholdMonitor& monitor, const PassWait& wait);

void dfwRegisterCLI();
// 0 always.
int dfwStatsInit(std::shared_ptr<velkdb::VelkDbClientInterface> storeClient);
// 0, -1 when started already, else the failing thread launch's code.
int dfwStatsStart(bool withAggSvc);
// Wakes the worker threads and waits (bounded) until they have left their
// loops, then stops flow analytics. 0 always.
int dfwStatsStop();

void* dfwStatsPollThread(void*);
void* dfwThMonitorThread(void*);

}  // namespace ozn::exporter::firewall
