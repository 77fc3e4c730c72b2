// Exporters that stream encoded reports over one outgoing byte-stream
// connection: the asynchronous base with its bounded queue and reconnect
// back-off, and the line format of the plumeline metrics service.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "rpc/export/exporter.h"
#include "rpc/net/connection.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/net_provider.h"

namespace ozn::metrics {

class AsyncNetExporter : public MetricsExporter, public boost::enable_shared_from_this<AsyncNetExporter> {
 public:
  struct Options {
    Options() { init(); }
    // "endpoint" and "max_report_queue_size".
    explicit Options(const boost::property_tree::ptree& config);
    void init();

    bool valid() const;
    std::string to_string() const;

    net::Endpoint endpoint{std::string()};
    net::ConnectionOptions conn_options;
    RetryPolicy retry_policy;
    uint64_t max_report_queue_size = 5;
  };

  enum class State : int { Init = 0, Connecting = 1, Connected = 2, Reconnecting = 3, Inactive = 4 };

  ~AsyncNetExporter() override;

  // The first connection attempt; call once, after creation.
  void Connect();
  void Process(const MetricsReportMsg& report) override;
  virtual BufferPtr serialize(const MetricsReportMsg& report) = 0;

  const std::string& name() const { return name_; }
  MetricsExporterStats& stats() { return stats_; }
  State state() const;
  size_t queued() const;

 protected:
  // `timers` and `net` must outlive the exporter; create it with shared
  // ownership.
  AsyncNetExporter(const std::string& name, const Options& options, TimerFactory& timers,
                   net::OznNetProvider& net, const MetricKey::Ptr& key, const tags& t);

 private:
  void Send(const BufferPtr& buffer);
  void SendNext();
  void WriteCallback(const boost::system::error_code& error, size_t written);
  void Reconnect(bool reset_policy);
  // The caller holds the mutex: the next attempt after the back-off, or
  // Inactive once the policy is used up.
  void ScheduleReconnect();
  void ReconnectHandler();
  void ConnectHandler(const boost::system::error_code& error);
  static void ReconnectHandler_(const boost::weak_ptr<AsyncNetExporter>& weak, const std::string& name);
  static void ConnectHandler_(const boost::weak_ptr<AsyncNetExporter>& weak, const std::string& name,
                              const boost::system::error_code& error);

  TimerFactory& timers_;
  net::OznNetProvider& net_;
  const std::string name_;
  const net::Endpoint endpoint_;
  const net::ConnectionOptions conn_options_;
  const RetryPolicy pristine_policy_;
  const uint64_t max_report_queue_size_;
  MetricsExporterStats stats_;
  Metric<CumulativeSizeCounterT<uint64_t>> data_written_;
  Metric<UnitCounterT<uint64_t>> connect_errors_;
  Metric<UnitCounterT<uint64_t>> write_errors_;
  Metric<UnitCounterT<uint64_t>> write_ok_;
  mutable std::mutex mutex_;
  State state_ = State::Init;
  bool writing_ = false;
  ExporterQueue<BufferPtr> queue_;
  RetryPolicy policy_;
  boost::shared_ptr<Timer> timer_;
  boost::shared_ptr<net::Connection> connection_;
};

const char* AsyncNetExporterStateToCStr(AsyncNetExporter::State state);

// One line per figure: "<path>.<figure> <value %g> <timestamp> <tags>\n",
// tags as ` key="value"`, the report's before the value's.
class PlumelineExporter : public AsyncNetExporter {
 public:
  PlumelineExporter(const Options& options, TimerFactory& timers, net::OznNetProvider& net,
                    const MetricKey::Ptr& key, const tags& t);
  BufferPtr serialize(const MetricsReportMsg& report) override;

 private:
  std::string format_tags(const google::protobuf::RepeatedPtrField<MetricTagMsg>& tags);
  void append_key(const MetricKeyMsg& key, const std::string& report_tags, std::string& path, std::string& output);
};

}  // namespace ozn::metrics
