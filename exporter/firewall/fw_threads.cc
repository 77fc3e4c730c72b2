/*
 * Runs two detached workers, one polling flows and one checking thresholds, and stops them
 * together. Each takes a copy of the process's parts, makes a pass, then sleeps until the interval
 * ends or a stop is requested. The stop flag and the worker count share one lock, which lets the
 * stop wait for threads it can't join. The parts must be set before the start, since a worker that
 * finds its own part missing logs that and ends.
 */
#include "exporter/firewall/fw_threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/firewall/cli_server.h"
#include "lumofw/exceptions.h"

namespace ozn::exporter::firewall {
namespace {

constexpr const char* kThreadError = "errorCode:MPA11006";

std::mutex startLock;
// Guarded by startLock and set once both launches have succeeded. The stop doesn't clear it, so a
// later start is refused with -1.
bool started = false;
// The stop flag and the number of worker threads still in their loops;
// the stop wakes their sleeps and waits for them, so none outlives it.
std::mutex stopLock;
std::condition_variable stopChanged;
bool stopRequested = false;
int workersRunning = 0;
constexpr auto kStopWait = std::chrono::seconds(30);
// Read once before each sleep, so a new interval applies from the next sleep and doesn't shorten
// the current one.
std::atomic<int64_t> passSeconds{kPassInterval.count()};

// Runs after the worker's body has returned, when its copy of the parts is already released.
void WorkerEnded() {
  std::lock_guard<std::mutex> lock(stopLock);
  --workersRunning;
  stopChanged.notify_all();
}

// A failed collection is only logged: the interface statistics are still updated and the poll is
// still closed with EndPoll.
void OnePollPass(FilterCollector& collector, FlowAnalytics* analytics) {
  if (analytics != nullptr) analytics->BeginPoll();
  if (collector.CollectFlows()) {
    AGG_LOG(OZN_DEBUG).put("CollectFlow() ok.\n");
  } else {
    AGG_LOG(OZN_WARNING).put("CollectFlows() failed.\n");
  }
  collector.UpdateKifStats();
  if (analytics != nullptr) analytics->EndPoll();
}

// Runs `body`; whatever it throws is logged under `where`. False when it threw.
template <typename Body>
bool Guarded(const char* where, LibraryLogLevel level, Body&& body) {
  // An exception leaving a detached thread's function would terminate the process, so all are
  // caught here and the loop goes on to its next pass.
  try {
    body();
    return true;
  } catch (const LumoFirewall::CLumoFWException& e) {
    AGG_LOG(level).tag(kThreadError).put("%s: Exception: %s (rc %d)\n.", where, e.what(), int(e.retcode()));
  } catch (const std::exception& e) {
    AGG_LOG(level).tag(kThreadError).put("%s: Caught std exception %s", where, e.what());
  } catch (...) {
    AGG_LOG(level).tag(kThreadError).put("%s: Caught unknown exception", where);
  }
  return false;
}

// Counted from before the launch, so that a stop right after the start
// still waits for the new thread.
template <typename Body>
int Launch(const char* what, Body&& body) {
  {
    std::lock_guard<std::mutex> lock(stopLock);
    ++workersRunning;
  }
  try {
    std::thread([run = std::forward<Body>(body)] {
      run();
      WorkerEnded();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to take back the count, so it is undone here; otherwise the stop would wait
    // its full 30 seconds.
    WorkerEnded();
    AGG_LOG(OZN_ERROR).tag(kThreadError).put("Launching %s thread failed with rc(%d).\n", what, e.code().value());
    // An error code of 0 would read as success to the caller, so it becomes -1.
    return e.code().value() != 0 ? e.code().value() : -1;
  }
  AGG_LOG(OZN_INFO).put("Launching %s thread completed.\n", what);
  return 0;
}

}  // namespace

std::chrono::seconds PassInterval() { return std::chrono::seconds(passSeconds.load()); }

void SetPassInterval(std::chrono::seconds interval) {
  // Zero or negative values are ignored, as they would make the loops run without a pause.
  if (interval.count() > 0) passSeconds.store(interval.count());
}

bool SleepUntilNextPass(std::chrono::seconds interval) {
  std::unique_lock<std::mutex> lock(stopLock);
  // The predicate is tested before sleeping, so a stop requested during a pass is noticed at once,
  // and a spurious wake-up doesn't end the sleep early.
  stopChanged.wait_for(lock, interval, [] { return stopRequested; });
  return stopRequested;
}

// Configuration is tried once; a false result and an exception both end the loop before its first
// pass. After that, `wait` alone decides when to finish, and it is asked only after a pass, so at
// least one pass runs even if a stop is already pending.
void RunPollLoop(FilterCollector& collector, FlowAnalytics* analytics, const PassWait& wait) {
  bool configured = false;
  Guarded("dfwStatsPollThread", OZN_ERROR, [&] { configured = collector.ConfigFlow(); });
  if (!configured) {
    AGG_LOG(OZN_ERROR).tag(kThreadError).put("ConfigFlow() failed.\n");
  } else {
    do {
      Guarded("dfwStatsPollThread", OZN_ERROR, [&] { OnePollPass(collector, analytics); });
    } while (!wait(PassInterval()));
  }
  AGG_LOG(OZN_WARNING).put("Exiting %s", "dfwStatsPollThread");
}

void RunThresholdLoop(ThresholdMonitor& monitor, const PassWait& wait) {
  do {
    Guarded("dfwThMonitorThread", OZN_WARNING, [&] { monitor.MonitorThresholds(); });
  } while (!wait(PassInterval()));
  AGG_LOG(OZN_WARNING).put("Exiting %s", "dfwThMonitorThread");
}

void* dfwStatsPollThread(void*) {
  // This copy must live as long as the loop, which works on a plain reference and pointer into it.
  const FirewallParts parts = GetFirewallParts();
  if (parts.collector == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kThreadError).put("ConfigFlow() failed.\n");
    AGG_LOG(OZN_WARNING).put("Exiting %s", "dfwStatsPollThread");
    return nullptr;
  }
  RunPollLoop(*parts.collector, parts.analytics.get(), SleepUntilNextPass);
  return nullptr;
}

void* dfwThMonitorThread(void*) {
  const FirewallParts parts = GetFirewallParts();
  if (parts.thresholds == nullptr) {
    AGG_LOG(OZN_WARNING).put("Exiting %s", "dfwThMonitorThread");
    return nullptr;
  }
  RunThresholdLoop(*parts.thresholds, SleepUntilNextPass);
  return nullptr;
}

void dfwRegisterCLI() {
  AGG_LOG(OZN_INFO).put("%s called", "dfwRegisterCLI");
  if (CliServer* server = CliServer::GetInstance()) server->RegisterCommands();
}

int dfwStatsInit(std::shared_ptr<velkdb::VelkDbClientInterface> storeClient) {
  const FirewallParts parts = GetFirewallParts();
  // The thresholds' start-up logs their start itself.
  if (parts.storeClientSink) parts.storeClientSink(std::move(storeClient));
  return 0;
}

int dfwStatsStart(bool withAggSvc) {
  // Held for the whole start, so two concurrent calls can't both find `started` false and launch
  // twice.
  std::lock_guard<std::mutex> lock(startLock);
  if (started) {
    AGG_LOG(OZN_ERROR).tag(kThreadError).put("start failed - already started.\n");
    return -1;
  }
  if (int rc = Launch("polling", [] { dfwStatsPollThread(nullptr); }); rc != 0) return rc;
  if (withAggSvc) {
    // The daemon's aggregation-service manager serves this vertical; a
    // client of its own is not built here.
    AGG_LOG(OZN_ERROR).tag(kThreadError).put("Launching AggSvc thread failed with rc(%d).\n", -1);
  }
  if (int rc = Launch("threshold monitor", [] { dfwThMonitorThread(nullptr); }); rc != 0) return rc;
  started = true;
  return 0;
}

int dfwStatsStop() {
  {
    std::unique_lock<std::mutex> lock(stopLock);
    stopRequested = true;
    stopChanged.notify_all();
    // A pass in progress finishes first; the flow-analytics objects are
    // released only once no worker reads them.
    if (!stopChanged.wait_for(lock, kStopWait, [] { return workersRunning == 0; })) {
      AGG_LOG(OZN_WARNING).tag(kThreadError).put("%d worker threads still running at stop", workersRunning);
    }
  }
  // Called outside the block above, so stopLock isn't held while the analytics stop.
  if (auto analytics = GetFirewallParts().analytics) analytics->Stop();
  AGG_LOG(OZN_DEBUG).put("completed\n");
  return 0;
}

}  // namespace ozn::exporter::firewall
