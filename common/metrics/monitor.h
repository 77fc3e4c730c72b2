// Monitors that fill fixed groups of metrics from the operating system.
#pragma once

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"

namespace ozn::filesystem {
class FileSystem;
}

namespace ozn {

// Fills the entries of `fields` whose names it already holds from a file of
// "name: value" lines (first 2048 bytes only); false when nothing was read.
bool ReadProcStatus(const std::string& file_name,
                    std::unordered_map<std::string, std::string>& fields);

}  // namespace ozn

namespace ozn::metrics {

class MetricMonitor {
 public:
  virtual void Update() = 0;
  virtual ~MetricMonitor() = default;
};

// Memory, threads and age of the calling process, from /proc/self/status.
class CurrentProcessMonitor : public MetricMonitor {
 public:
  CurrentProcessMonitor(const MetricKey::Ptr& key, const tags& t);
  void Update() override;

  struct Metrics {
    Metrics(const MetricKey::Ptr& base, const tags& t);
    Metric<SimpleUnitCounter> uptime;
    Metric<SimpleUnitCounter> vm_peak;
    Metric<UnitCounter> vm_size;
    Metric<SimpleUnitCounter> vm_hwm;
    Metric<UnitCounter> vm_rss;
    Metric<SimpleUnitCounter> vm_swap;
    Metric<UnitCounter> threads;
  };
  const Metrics& metrics() const { return metrics_; }

  // The status file read by Update; tests point it elsewhere.
  void set_status_file(const std::string& path) { status_file_ = path; }

 private:
  Metrics metrics_;
  std::string status_file_ = "/proc/self/status";
};

// Capacity and free space of the file systems holding a list of paths.
class FileSystemMonitor : public MetricMonitor {
 public:
  FileSystemMonitor(const std::vector<std::string>& paths, const MetricKey::Ptr& key,
                    const tags& t);
  ~FileSystemMonitor() override;
  void Update() override;

  class PathMonitor {
   public:
    PathMonitor(const std::string& path, const MetricKey::Ptr& base, const tags& t);
    void Update(filesystem::FileSystem& fs);

    struct Metrics {
      Metrics(const MetricKey::Ptr& base, const tags& t);
      Metric<SimpleUnitCounter> capacity;
      Metric<SimpleUnitCounter> free;
      Metric<SimpleUnitCounter> available;
    };
    const std::string& path() const { return path_; }
    const Metrics& metrics() const { return metrics_; }

   private:
    std::string path_;
    Metrics metrics_;
  };
  const std::vector<std::unique_ptr<PathMonitor>>& paths() const { return paths_; }

 private:
  std::unique_ptr<filesystem::FileSystem> filesystem_;
  std::vector<std::unique_ptr<PathMonitor>> paths_;
};

// Uptime, load, memory, swap and process count of the host, from sysinfo().
class SystemInfoMonitor : public MetricMonitor {
 public:
  SystemInfoMonitor(const MetricKey::Ptr& key, const tags& t);
  void Update() override;

  struct Metrics {
    Metrics(const MetricKey::Ptr& base, const tags& t);
    Metric<SimpleUnitCounter> uptime;
    Metric<SimpleUnitCounter> load_1m;
    Metric<SimpleUnitCounter> load_5m;
    Metric<SimpleUnitCounter> load_15m;
    Metric<SimpleUnitCounter> memory_total;
    Metric<SimpleUnitCounter> memory_free;
    Metric<SimpleUnitCounter> memory_share;
    Metric<SimpleUnitCounter> memory_buffer;
    Metric<SimpleUnitCounter> swap_total;
    Metric<SimpleUnitCounter> swap_free;
    Metric<SimpleUnitCounter> procs;
  };
  const Metrics& metrics() const { return metrics_; }

 private:
  Metrics metrics_;
};

namespace detail {
// "123456 kB" style status values, in bytes; throws boost::bad_lexical_cast.
uint64_t ParseStatusSize(const std::string& text);
// sysinfo() load figure (16 fraction bits) as the load times 100.
inline uint64_t LoadTimes100(unsigned long load) {
  return (static_cast<uint64_t>(load) * 100) >> 16;
}
}  // namespace detail

}  // namespace ozn::metrics
