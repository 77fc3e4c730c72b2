// The process-wide io service on which every agent timer and socket helper
// completes, the io workers that run it (each a never-returning item on the
// work group), and the start and stop of the whole thread runtime.
#pragma once

#include <boost/asio/io_service.hpp>
#include <memory>

#include "agents/config/runtime/ref_counter.h"
#include "common/metrics/registry.h"

namespace CfgAgent {

boost::asio::io_service& GetIoService();

class IOWorker : public RefCounter<IOWorker> {
 public:
  IOWorker();
  ~IOWorker() override;
  // Runs the io service until it is stopped; an error it returns is thrown.
  void WorkerProc();

 private:
  std::unique_ptr<boost::asio::io_service::work> work;
};

// Creates the work group with the configured thread counts and posts the io
// workers. The io workers and every other never-returning item each hold a
// thread, so io threads at or above the work threads would starve the rest:
// such counts are clamped (logged).
void StartWorkers(ozn::metrics::MetricRegistry& registry);
// Releases the io workers, stops the io service (pending timers would keep
// them inside it), then stops and joins the work group: every other
// long-lived item must have been told to end before this is called.
void StopWorkers();

// The counts StartWorkers uses for given configured counts.
void EffectiveThreadCounts(int32_t& ioThreads, int32_t& workThreads);

}  // namespace CfgAgent
