// What the metrics collector hands each report to: the exporter interface,
// the time-stamped queue of encoded reports every exporter writes from, and
// the counters every exporter keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "common/core/shared_buffer.h"
#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "talvor/ozn/metrics/ozn_metrics.pb.h"

namespace ozn::metrics {

using talvor::ozn::metrics::MetricKeyMsg;
using talvor::ozn::metrics::MetricsReportMsg;
using talvor::ozn::metrics::MetricTagMsg;
using talvor::ozn::metrics::MetricValueMsg;

typedef boost::intrusive_ptr<SharedBuffer> BufferPtr;

class MetricsExporter {
 public:
  // Safe to call from several threads at once.
  virtual void Process(const MetricsReportMsg& report) = 0;
  virtual ~MetricsExporter() = default;
};

// size, ingress, egress and duration under the key handed in; copies share
// the counters.
struct ExporterQueueMetrics {
  ExporterQueueMetrics(const MetricKey::Ptr& key, const tags& t);

  Metric<UnitCounter> size;
  Metric<FrequencyCounter> ingress;
  Metric<FrequencyCounter> egress;
  Metric<LatencyCounter> duration;
};

struct MetricsExporterStats {
  MetricsExporterStats(const MetricKey::Ptr& key, const tags& t);

  Metric<FrequencyCounter> report_dropped;
  Metric<FrequencyCounter> report_processed;
  Metric<FrequencyCounter> report_submitted;
  Metric<FrequencyCounter> metric_dropped;
  Metric<FrequencyCounter> metric_processed;
};

// First in, first out, no limit and no lock of its own: its owner bounds it
// and locks around it. "duration" is the time an entry waited, in
// microseconds of the monotonic clock.
template <typename T>
class ExporterQueue {
 public:
  explicit ExporterQueue(const ExporterQueueMetrics& metrics) : metrics_(metrics) {}
  ExporterQueue(const ExporterQueue&) = delete;
  ExporterQueue& operator=(const ExporterQueue&) = delete;
  ~ExporterQueue() { reset(); }

  size_t push(const T& item) {
    entries_.emplace_back(item, NowUs());
    ++*metrics_.size;
    ++*metrics_.ingress;
    return entries_.size();
  }

  bool pop(T& out) {
    if (entries_.empty()) return false;
    out = std::move(entries_.front().first);
    const int64_t stamp = entries_.front().second;
    entries_.pop_front();
    metrics_.duration->update(static_cast<unsigned long>(NowUs() - stamp));
    ++*metrics_.egress;
    --*metrics_.size;
    return true;
  }

  void reset() {
    entries_.clear();
    metrics_.size->update(0);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  static int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000;
  }

  std::deque<std::pair<T, int64_t>> entries_;
  ExporterQueueMetrics metrics_;
};

}  // namespace ozn::metrics
