// The registry publisher that streams a process's metric tree to the metrics
// collector: one MetricsReportMsg per publishing cycle on a client-streaming
// Report call, a small queue of complete reports while no stream is open,
// and stub and stream retries with back-off.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "common/metrics/publisher.h"
#include "common/metrics/registry.h"
#include "rpc/core/connection_keeper.h"
#include "rpc/core/provider.h"
#include "rpc/net/endpoint.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/metrics/ozn_metrics.rpc.pb.h"

namespace ozn::metrics {

using talvor::ozn::metrics::MetricKeyMsg;
using talvor::ozn::metrics::MetricsReportMsg;
using talvor::ozn::metrics::MetricValueMsg;

struct RpcPublisherOptions {
  // Defaults, and no tags at all.
  RpcPublisherOptions();
  // One "rpc" entry: "endpoint", "max_report_queue_size" and "tags"; adds
  // "source" (the host name, looked up per cycle) unless configured, and
  // "app" from the registry's root namespace.
  RpcPublisherOptions(const boost::property_tree::ptree& config, const std::string& root_namespace);

  std::string to_string() const;

  net::Endpoint endpoint;
  // Back-off of the connection kept to the collector.
  RetryPolicy retry_policy;
  uint64_t max_report_queue_size = 5;
  std::vector<std::pair<std::string, std::string>> tags;
};

// Converts one registry value; a field is set only when its source is.
void ConvertMetricData(const MetricData& data, MetricValueMsg& value);
// "k=v,..." into tags: keys of at least two characters and non-empty values.
void ParseTags(const std::string& text, google::protobuf::RepeatedPtrField<talvor::ozn::metrics::MetricTagMsg>* out);

class RpcPublisher : public Publisher {
 public:
  class impl;

  // Starts at once. `timers` and `rpc` must outlive every callback of the
  // publisher (the process provider's do).
  RpcPublisher(TimerFactory& timers, rpc::OznRpcProvider& rpc, const RpcPublisherOptions& options);
  ~RpcPublisher() override;

  const boost::shared_ptr<impl>& get() const { return impl_; }

 protected:
  Reporter& ReportImpl() override;

 private:
  boost::shared_ptr<impl> impl_;
};

class RpcPublisher::impl : public Reporter, public boost::enable_shared_from_this<RpcPublisher::impl> {
 public:
  typedef talvor::ozn::metrics::MetricsCollector::Stub Stub;
  class KeyReporter;

  // Create through boost::make_shared: the callbacks hold weak references.
  impl(TimerFactory& timers, rpc::OznRpcProvider& rpc, const RpcPublisherOptions& options);
  ~impl() override;

  void Start();
  // The caller holds the publisher's lock.
  void GetStub(std::unique_lock<std::mutex>& lock);
  static void GetStub_(const boost::weak_ptr<impl>& self);
  static void SetStub_(const boost::weak_ptr<impl>& self, const boost::optional<Stub>& stub,
                       rpc::StubCreationStatus status);
  static void StartCall_(const boost::weak_ptr<impl>& self);
  // From the observer of the stream opened as `generation`.
  void CallStatus(uint64_t generation, const rpc::Status& status);

  // The start of a publishing cycle.
  Reporter& Begin();

  // For tests and diagnostics.
  boost::optional<Stub> stub() const;
  // The keeper of the collector connection; none for an endpoint id.
  boost::optional<rpc::ConnectionKeeper> keeper() const;
  bool streaming() const;
  // A stub or stream retry is pending.
  bool retrying() const;
  std::vector<MetricsReportMsg> queued() const;
  const RpcPublisherOptions& options() const { return options_; }

  // 5 s doubling up to 60 s, for ever: the stub and the stream retries.
  static RetryPolicy StubRetryPolicy();

 protected:
  Reporter& subkey_impl(const std::string& name) override;
  void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
  void done_impl() override;

 private:
  void SetStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
  void StartCall();
  // The caller holds the lock for these three.
  void RetryGetStub(std::unique_lock<std::mutex>& lock);
  void RestartCall(const rpc::Status& status, std::unique_lock<std::mutex>& lock);
  void OpenCall();

  TimerFactory& timers_;
  rpc::OznRpcProvider& rpc_;
  const RpcPublisherOptions options_;
  mutable std::mutex mutex_;
  MetricsReportMsg report_;
  std::unique_ptr<KeyReporter> root_reporter_;
  std::list<MetricsReportMsg> queue_;
  boost::optional<rpc::ConnectionKeeper> keeper_;
  boost::optional<Stub> stub_;
  RetryPolicy stub_retry_policy_;
  boost::shared_ptr<Timer> stub_timer_;
  boost::intrusive_ptr<rpc::CallHandle<MetricsReportMsg>> call_;
  uint64_t call_generation_ = 0;
  RetryPolicy call_retry_policy_;
  boost::shared_ptr<Timer> call_timer_;
};

class RpcPublisher::impl::KeyReporter : public Reporter {
 public:
  // Fills `message` itself when `root`, else a new subkey of it.
  KeyReporter(MetricKeyMsg& message, const std::string& name, bool root);

 protected:
  // The child is the caller's until its done().
  Reporter& subkey_impl(const std::string& name) override;
  void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) override;
  void done_impl() override { delete this; }

 private:
  MetricKeyMsg& parent_;
  MetricKeyMsg& own_;
  const std::string name_;
};

}  // namespace ozn::metrics
