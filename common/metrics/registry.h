// The per-process home of all metrics and its periodic report cycle.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/metrics/metric_key.h"
#include "common/metrics/owner.h"
#include "common/metrics/publisher.h"

namespace ozn {
class TimerFactory;
}

namespace ozn::metrics {

struct MetricRegistryOptions {
  std::string root_namespace = "/ozn";
  int64_t report_interval_sec = 60;
  bool report_at_shutdown = true;
  bool use_aligned_timers = true;

  MetricRegistryOptions() = default;
  // Reads "root_namespace", "report_interval_sec", "report_at_shutdown" and
  // "use_aligned_timers"; an empty namespace becomes "/ozn/<process name>".
  explicit MetricRegistryOptions(const boost::property_tree::ptree& tree);
};

using Publishers = boost::ptr_vector<Publisher>;
using MonitorNames = std::list<std::string>;

namespace impl {

class RootKey : public MetricKey {
 public:
  RootKey() : MetricKey("/") {}
  ~RootKey() override = default;

  // Collects every key it visits and counts them.
  struct collector {
    size_t* count;
    void operator()(MetricKey& key) const;
  };

  // Hands the keys of one level to the publishers' reporters of that level.
  struct reporter_proxy {
    std::vector<Reporter*>* reporters;
    std::vector<Reporter*> scratch;
    size_t* count;
    std::string path;

    void operator()(const MetricKey& key);
    // Valid only until the proxy of the next sibling is made.
    reporter_proxy operator[](const std::string& name);
    void done();
  };

 private:
  static CollectAccessKey collect_access() { return CollectAccessKey(); }
};

}  // namespace impl

class MetricRegistry {
 public:
  struct impl_s;

  MetricRegistry();
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry&) = default;
  MetricRegistry& operator=(const MetricRegistry&) = default;
  MetricRegistry(MetricRegistry&&) = default;
  MetricRegistry& operator=(MetricRegistry&&) = default;

  // Takes ownership of `publishers` (a heap container and its elements),
  // creates the monitors and schedules the report timer on `timer_factory`,
  // which must outlive the registry.
  bool init(TimerFactory& timer_factory, const MetricRegistryOptions& options,
            owner<Publishers*> publishers, const MonitorNames& monitors);

  // Absolute paths ("/...") from the root, others from the root namespace.
  MetricKey::Ptr key(const std::string& path);
  MetricKey::Ptr root_key() const;
  MetricKey::Ptr main_key() const;
  MetricRegistryOptions options() const;

  void add(owner<Publisher*> publisher);

  void Report();
  void Collect();
  void Publish();
  void Shutdown();

  static void ReportHandler(const boost::weak_ptr<impl_s>& weak);

 private:
  boost::shared_ptr<impl_s> impl_;
};

}  // namespace ozn::metrics
