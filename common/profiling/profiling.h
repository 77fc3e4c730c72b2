// Optional periodic self-diagnosis through the gperftools profiler and
// allocator: CPU profiles in consecutive files, heap profiles, allocator
// statistics in the log and metrics, and forced release of free memory.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/timer.h"
#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"

namespace ozn {

namespace profiling {
extern int32_t library_log_level;
}

struct ProfilerConfig {
  std::string profile_prefix;  // empty: neither profiler runs
  uint32_t cpu_profile_interval = 0;
  uint32_t mem_profile_interval = 0;
  uint32_t mem_stats_interval = 0;
  uint32_t mem_release_interval = 0;
};

class Profiling {
 public:
  class impl;

  Profiling(const ProfilerConfig& config, metrics::MetricRegistry* registry);
  ~Profiling();

  void Start(TimerFactory& timer_factory);
  void Stop();

  // For tests and diagnostics.
  std::string PProfName() const;
  std::string MProfName() const;
  void CleanOldProfiles(const std::string& tag);
  // Runs each activity's handler once, as its timer would.
  void DumpCPUProfileNow();
  void DumpMemProfileNow();
  void LogMemStatsNow();
  // Whether the process has the allocator extension (tcmalloc) loaded.
  static bool HaveAllocatorExtension();

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace ozn
