// Exporters that append each encoded report to a size-limited, rotating file:
// the asynchronous base, which encodes on the caller's thread and writes one
// queued buffer per dispatcher job, and its two encodings.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/rotating_file.h"
#include "rpc/export/exporter.h"

namespace ozn::metrics {

class AsyncFileExporter : public MetricsExporter, public boost::enable_shared_from_this<AsyncFileExporter> {
 public:
  struct Options {
    // "output" (required: the rotating file's "store" and "file") and
    // "max_report_queue_size"; a missing node throws ptree_bad_path.
    explicit Options(const boost::property_tree::ptree& config);
    // The store is the path's parent, the file name its last component.
    explicit Options(const filesystem::path_t& path);

    bool valid() const;
    std::string to_string() const;

    filesystem::FileRotation::Options rotation;
    // Most encoded reports kept waiting for the dispatcher; the oldest go.
    // Every process reports once a minute, and after a collector restart the
    // publishers hand in their backlogs at once: the queue holds such a
    // burst from a host's worth of processes.
    static constexpr uint64_t kDefaultQueueSize = 256;
    uint64_t max_report_queue_size = kDefaultQueueSize;
  };

  ~AsyncFileExporter() override;

  void Process(const MetricsReportMsg& report) override;
  // The whole encoded report, or null when it yields nothing to write.
  virtual BufferPtr serialize(const MetricsReportMsg& report) = 0;

  const std::string& name() const { return name_; }
  MetricsExporterStats& stats() { return stats_; }

 protected:
  // `dispatcher` must outlive the exporter; create it with shared ownership.
  AsyncFileExporter(const std::string& name, const Options& options, Dispatcher& dispatcher,
                    const MetricKey::Ptr& key, const tags& t);

 private:
  // The caller holds the mutex.
  void schedule();
  void post();
  static void callback_(const boost::weak_ptr<AsyncFileExporter>& weak, const std::string& name);
  void callback();
  bool write(const BufferPtr& buffer);

  const std::string name_;
  Dispatcher& dispatcher_;
  const Options options_;
  filesystem::FileRotation rotation_;
  MetricsExporterStats stats_;
  Metric<CumulativeSizeCounterT<uint64_t>> data_written_;
  Metric<UnitCounterT<uint64_t>> write_errors_;
  Metric<UnitCounterT<uint64_t>> write_ok_;
  // Reports the full queue let go of, unwritten.
  Metric<UnitCounterT<uint64_t>> queue_dropped_;
  std::mutex mutex_;
  bool scheduled_ = false;
  // Drops since the last WARNING, and when it was logged.
  uint64_t unreported_drops_ = 0;
  std::chrono::steady_clock::time_point last_drop_warning_{};
  ExporterQueue<BufferPtr> queue_;
};

// One frame per report: version 1, three zero bytes, "XRTM", the payload
// length and a checksum field (0), all little-endian, then the report's
// protocol-buffer encoding with the text of non-string values removed.
class ProtoExporter : public AsyncFileExporter {
 public:
  static constexpr size_t kHeaderSize = 16;

  ProtoExporter(const Options& options, Dispatcher& dispatcher, const MetricKey::Ptr& key, const tags& t);
  BufferPtr serialize(const MetricsReportMsg& report) override;
};

// One line per time-stamped value with a text: "<timestamp> [<report tags>]
// <key path> [<value tags>] <text>".
class TextExporter : public AsyncFileExporter {
 public:
  TextExporter(const Options& options, Dispatcher& dispatcher, const MetricKey::Ptr& key, const tags& t);
  BufferPtr serialize(const MetricsReportMsg& report) override;

 private:
  void append(const MetricKeyMsg& key, const std::string& report_tags, std::string& path, std::string& output);
};

}  // namespace ozn::metrics
