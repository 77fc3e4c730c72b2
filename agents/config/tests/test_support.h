// What the agent's tests share: a metric registry as a daemon has it after
// start-up, the work group started for the test's scope, and the settings of
// a socket provider the test starts.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>

#include "agents/config/runtime/configuration.h"
#include "agents/config/runtime/io_worker.h"
#include "common/core/timer.h"
#include "common/metrics/owner.h"
#include "common/metrics/publisher.h"
#include "common/metrics/registry.h"

namespace CfgAgent::testing {

class TestRegistry : public ozn::metrics::MetricRegistry {
 public:
  TestRegistry() {
    ozn::metrics::MetricRegistryOptions options;
    options.report_at_shutdown = false;
    init(timers_, options, ozn::make_owner(new ozn::metrics::Publishers), {});
  }

 private:
  ozn::NoopTimerFactory timers_;
};

// Starts the work group with the given counts; stops it at the end.
class ScopedWorkers {
 public:
  ScopedWorkers(int32_t ioThreads, int32_t workThreads) {
    Configuration::GetThreads(savedIo_, savedWork_);
    Configuration::SetThreads(ioThreads, workThreads);
    StartWorkers(registry_);
  }
  ~ScopedWorkers() {
    StopWorkers();
    Configuration::SetThreads(savedIo_, savedWork_);
  }
  ScopedWorkers(const ScopedWorkers&) = delete;
  ScopedWorkers& operator=(const ScopedWorkers&) = delete;
  ozn::metrics::MetricRegistry& registry() { return registry_; }

 private:
  TestRegistry registry_;
  int32_t savedIo_ = 0, savedWork_ = 0;
};

// A provider's settings that leave the process's signals to the test.
inline boost::property_tree::ptree ProviderKeepingSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

}  // namespace CfgAgent::testing

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agents/config/statecache/component.h"

namespace CfgAgent::testing {

// A component that counts the batches it is given: registered under the
// highest type in use, it tells when a batch has reached every component.
class BatchSentinel : public ozn::RefCounted<BatchSentinel, Component> {
 public:
  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++batches_;
    lastFullSync_ = fullSync;
    done_.notify_all();
  }
  bool WaitFor(int batches, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return batches_ >= batches; });
  }
  int batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int batches_ = 0;
  bool lastFullSync_ = false;
};

}  // namespace CfgAgent::testing
