/*
 * Keeps a tree of metric keys and runs a repeating cycle over it: monitors write fresh figures,
 * Collect gathers the values of the keys, and Publish hands them to the reporter of each
 * publisher. MetricRegistry forwards to impl_s, where Report and Shutdown hold one mutex for the
 * whole cycle. Until init has run, relative paths cannot be resolved and Report does nothing.
 * Shutdown cancels the timer, runs a last cycle if the options ask for it, and drops the monitors
 * and publishers.
 */
#include "common/metrics/registry.h"

#include <memory>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/core/strings.h"
#include "common/core/timer.h"
#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"
#include "common/metrics/monitor.h"

namespace ozn::metrics {

MetricRegistryOptions::MetricRegistryOptions(const boost::property_tree::ptree& tree) {
  if (auto ns = tree.get_optional<std::string>("root_namespace")) root_namespace = *ns;
  if (auto interval = tree.get_optional<int64_t>("report_interval_sec")) {
    report_interval_sec = *interval;
  }
  report_at_shutdown = tree.get_optional<bool>("report_at_shutdown").value_or(true);
  use_aligned_timers = tree.get_optional<bool>("use_aligned_timers").value_or(true);
  // Covers both an absent and an empty setting: a process named "lt-server" gets "/ozn/server".
  if (root_namespace.empty()) {
    root_namespace =
        "/ozn/" + boost::algorithm::replace_first_copy(current_process_name(), "lt-", "");
  }
}

namespace impl {

void RootKey::collector::operator()(MetricKey& key) const {
  OZN_METRICS_LOG(OZN_TRACE).put("Metrics: collecting '%s'", key.name().c_str());
  key.collect(collect_access());
  ++*count;
}

// The path grows in place, so this has to run before operator[] copies it for a child. From an
// empty path, "/" adds nothing and "ozn" gives "/ozn"; an instance key adds no segment and is
// reported under the path it was given.
void RootKey::reporter_proxy::operator()(const MetricKey& key) {
  if (key.name() != "/" && !key.is_instance()) {
    path += '/';
    path += key.name();
  }
  OZN_METRICS_LOG(OZN_TRACE).put("Metrics: reporting '%s'", path.c_str());
  BasicSerializer serializer;
  key.serialize(serializer, false);
  // The key is serialized once and every reporter gets the same data. With no reporters the key is
  // still counted.
  for (Reporter* reporter : *reporters) (*reporter)(path, key, serializer.data());
  ++*count;
}

RootKey::reporter_proxy RootKey::reporter_proxy::operator[](const std::string& name) {
  OZN_METRICS_LOG(OZN_TRACE).put("Metrics: reporter for subkey '%s'", name.c_str());
  // The returned proxy points at this scratch list, which the next call clears. Finish with one
  // child before asking for the next, and keep this proxy alive and in place meanwhile. The path
  // is copied, so siblings do not see each other's segments.
  scratch.clear();
  for (Reporter* reporter : *reporters) scratch.push_back(&reporter->subkey(name));
  return reporter_proxy{&scratch, {}, count, path};
}

void RootKey::reporter_proxy::done() {
  OZN_METRICS_LOG(OZN_TRACE).put("Metrics: done");
  for (Reporter* reporter : *reporters) reporter->done();
}

}  // namespace impl

// init moves the state to running and Shutdown moves it on to shut_down; Report works only in
// between. An instance must be owned by a boost::shared_ptr, because init calls shared_from_this.
struct MetricRegistry::impl_s : boost::enable_shared_from_this<impl_s> {
  enum State { created = 0, running = 1, shut_down = 2 };

  MetricRegistryOptions options;
  std::mutex mutex;
  MetricKey::Ptr root;
  MetricKey::Ptr main;
  std::unique_ptr<Metric<UnitCounter>> collect_keys;
  std::unique_ptr<Metric<LatencyCounter>> collect_time;
  std::unique_ptr<Metric<UnitCounter>> report_keys;
  std::unique_ptr<Metric<LatencyCounter>> report_time;
  std::list<boost::shared_ptr<MetricMonitor>> monitors;
  Publishers publishers;
  boost::shared_ptr<Timer> timer;
  int state = created;

  impl_s() : root(new impl::RootKey()) {
    OZN_METRICS_LOG(OZN_TRACE).put("MetricRegistry: is created");
  }

  ~impl_s() {
    try {
      OZN_METRICS_LOG(OZN_TRACE).put("MetricRegistry: is being destroyed");
      // Shutdown locks the mutex itself, so it has to finish before the guard below is taken; the
      // mutex is not recursive.
      Shutdown();
      std::lock_guard<std::mutex> guard(mutex);
      timer.reset();
      publishers.clear();
      monitors.clear();
      // The registry's own metrics and main go before the sweep, so that it no longer holds on to
      // their keys when released subkeys are removed.
      collect_keys.reset();
      collect_time.reset();
      report_keys.reset();
      report_time.reset();
      main.reset();
      root->sweep_released_subkeys();
      root.reset();
      OZN_METRICS_LOG(OZN_TRACE).put("MetricRegistry: is destroyed");
    } catch (...) {
      ::ozn::LogExceptionAndAbort("~impl_s", "errorCode:MXLIB9999", kLogComponent, library_log_level);
    }
  }

  bool init(TimerFactory& timer_factory, const MetricRegistryOptions& opts, Publishers* pubs,
            const MonitorNames& entries) {
    std::lock_guard<std::mutex> guard(mutex);
    options = opts;
    // A null pubs leaves the current list as it is.
    if (pubs != nullptr) publishers.swap(*pubs);
    OZN_METRICS_LOG(OZN_INFO).put("Metrics: root namespace: '%s'", options.root_namespace.c_str());
    main = root->key(options.root_namespace);

    collect_keys = std::make_unique<Metric<UnitCounter>>(root->key("ozn/metrics/collect/keys"));
    collect_time = std::make_unique<Metric<LatencyCounter>>(root->key("ozn/metrics/collect/time"));
    report_keys = std::make_unique<Metric<UnitCounter>>(root->key("ozn/metrics/report/keys"));
    report_time = std::make_unique<Metric<LatencyCounter>>(root->key("ozn/metrics/report/time"));

    // The default is written back to options, so options() returns the interval really in use.
    if (options.report_interval_sec == 0) {
      options.report_interval_sec = 60;
      OZN_METRICS_LOG(OZN_WARNING).put("Metrics: setting reporting interval to the default value");
    }

    for (const std::string& entry : entries) {
      static const std::string kFileSystem = "file-system:";
      if (entry == "system-info") {
        monitors.push_back(boost::shared_ptr<MetricMonitor>(new SystemInfoMonitor(root, tags())));
      } else if (entry.compare(0, kFileSystem.size(), kFileSystem) == 0) {
        std::vector<std::string> paths;
        std::string list = entry.substr(kFileSystem.size());
        boost::algorithm::split(paths, list, boost::algorithm::is_any_of(":"),
                                boost::algorithm::token_compress_on);
        // Compression merges neighbouring colons, but one at either end still yields an empty
        // token. "file-system::/var:/data:" splits into "", "/var", "/data" and "", and only the
        // two paths remain.
        std::erase_if(paths, [](const std::string& p) { return p.empty(); });
        monitors.push_back(
            boost::shared_ptr<MetricMonitor>(new FileSystemMonitor(paths, root, tags())));
      } else {
        OZN_METRICS_LOG(OZN_WARNING)
            .put("Metrics: unsupported monitors '%s' in configuration", entry.c_str());
      }
    }

    if (publishers.empty()) {
      OZN_METRICS_LOG(OZN_WARNING).put("Metrics: reporting is disabled - no publishers set");
    } else {
      std::vector<std::string> names;
      for (const Publisher& p : publishers) names.push_back(p.name());
      OZN_METRICS_LOG(OZN_INFO).put("Metrics: configured to report to %s",
                                    boost::algorithm::join(names, ", ").c_str());
    }
    OZN_METRICS_LOG(OZN_INFO).put(
        "Metrics: scheduling periodic collection every %ld seconds, aligned=%s",
        static_cast<long>(options.report_interval_sec),
        options.use_aligned_timers ? "true" : "false");

    TimerOptions timer_options;
    timer_options.aligned = options.use_aligned_timers;
    // A strong pointer in the callback would let the timer keep alive the object that owns it, and
    // the destructor would not run.
    boost::weak_ptr<impl_s> weak(shared_from_this());
    timer = timer_factory.ScheduleRepeated(
        std::chrono::seconds(options.report_interval_sec),
        [weak]() { MetricRegistry::ReportHandler(weak); }, timer_options);
    // Set last and under the mutex: a callback that fires early waits in Report until the setup is
    // complete.
    state = running;
    return true;
  }

  // Absolute paths work before init, since the root exists from construction. All others, the
  // empty path included, need main.
  MetricKey::Ptr key(const std::string& path) {
    if (!path.empty() && path[0] == '/') return root->key(path);
    if (!main) throw std::logic_error("Metrics: relative path '" + path + "' before init");
    return main->key(path);
  }

  void add(Publisher* publisher) {
    std::lock_guard<std::mutex> guard(mutex);
    publishers.push_back(publisher);
    OZN_METRICS_LOG(OZN_INFO).put("Metrics: configured to report to %s",
                                  publishers.back().name().c_str());
  }

  void Report() {
    OZN_METRICS_LOG(OZN_DEBUG).put("MetricRegistry::Report");
    // Held for the whole cycle, so add and Shutdown cannot change the publishers or monitors while
    // they are in use.
    std::lock_guard<std::mutex> guard(mutex);
    if (state != running) return;
    // The order matters: monitors must write before Collect gathers, and Publish reads what was
    // collected.
    UpdateMonitors();
    Collect();
    Publish();
  }

  void UpdateMonitors() {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: updating monitors...");
    for (const auto& monitor : monitors) monitor->Update();
  }

  // Must not lock the mutex, because Report and Shutdown call this while holding it. The same goes
  // for UpdateMonitors and Publish.
  void Collect() {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: collecting values...");
    size_t count = 0;
    impl::RootKey::collector collector{&count};
    int64_t elapsed_ns = 0;
    {
      LatencyStopwatch stopwatch(collect_time ? collect_time->get() : nullptr);
      root->traverse(collector);
      elapsed_ns = stopwatch.elapsed();
    }
    // Both self metrics are created in init, so one test covers them. The metric receives the
    // count of the walk alone, while the two calls below raise it further: after 10 keys it gets
    // 10 and the log line says 12.
    if (collect_keys) {
      (*collect_keys)->update(count);
      // Closes the two self metrics again so this cycle publishes them.
      collector(*collect_keys->key());
      collector(*collect_time->key());
    }
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: collected %zu values in %ld ms", count,
                                   static_cast<long>(elapsed_ns / 1000000));
  }

  void Publish() {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: publishing values...");
    std::vector<Reporter*> reporters;
    for (Publisher& p : publishers) reporters.push_back(&p.Report());
    size_t count = 0;
    // The walk starts with an empty path, to which the keys add their segments.
    impl::RootKey::reporter_proxy proxy{&reporters, {}, &count, std::string()};
    int64_t elapsed_ns = 0;
    {
      LatencyStopwatch stopwatch(report_time ? report_time->get() : nullptr);
      root->traverse_hierarchical(proxy);
      // Sweeping waits until the walk is over, so the tree is not pruned before the reporters have
      // been fed.
      root->sweep_released_subkeys();
      elapsed_ns = stopwatch.elapsed();
    }
    // Updated after the walk, so this figure can go out with the next cycle at the earliest.
    if (report_keys) (*report_keys)->update(count);
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: published %zu values in %ld ms", count,
                                   static_cast<long>(elapsed_ns / 1000000));
  }

  void Shutdown() {
    std::lock_guard<std::mutex> guard(mutex);
    // Makes a second call harmless, such as the destructor's after an explicit Shutdown, and does
    // nothing before init.
    if (state != running) return;
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: Shutdown");
    // A callback already waiting for the mutex will find this state and return without reporting.
    state = shut_down;
    if (timer) timer->Cancel();
    timer.reset();
    if (options.report_at_shutdown) {
      // The last cycle needs the monitors and publishers, so they are cleared only afterwards.
      UpdateMonitors();
      Collect();
      Publish();
    }
    monitors.clear();
    publishers.clear();
  }
};

MetricRegistry::MetricRegistry() : impl_(boost::make_shared<impl_s>()) {}
MetricRegistry::~MetricRegistry() = default;

bool MetricRegistry::init(TimerFactory& timer_factory, const MetricRegistryOptions& options,
                          owner<Publishers*> publishers, const MonitorNames& monitors) {
  // The registry owns the container as well as the publishers it held.
  std::unique_ptr<Publishers> taken(publishers.get());
  return impl_->init(timer_factory, options, taken.get(), monitors);
}

MetricKey::Ptr MetricRegistry::key(const std::string& path) { return impl_->key(path); }
MetricKey::Ptr MetricRegistry::root_key() const { return impl_->root; }
// Null until init has resolved the root namespace.
MetricKey::Ptr MetricRegistry::main_key() const { return impl_->main; }

MetricRegistryOptions MetricRegistry::options() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->options;
}

void MetricRegistry::add(owner<Publisher*> publisher) { impl_->add(publisher.get()); }
void MetricRegistry::Report() { impl_->Report(); }
void MetricRegistry::Collect() { impl_->Collect(); }
void MetricRegistry::Publish() { impl_->Publish(); }
void MetricRegistry::Shutdown() { impl_->Shutdown(); }

// The locked pointer keeps impl_s alive for the whole report. If the registry is dropped
// meanwhile, this may be the last reference, and the destructor with its Shutdown then runs here,
// on the callback's thread.
void MetricRegistry::ReportHandler(const boost::weak_ptr<impl_s>& weak) {
  if (boost::shared_ptr<impl_s> self = weak.lock()) {
    self->Report();
  } else {
    OZN_METRICS_LOG(OZN_DEBUG).put(
        "MetricRegistry: ignoring report callback - is already released");
  }
}

}  // namespace ozn::metrics
