/*
 * Binds each counter group to names below the key it is given: the queue's size counter sits at
 * the sub-key "size", dropped reports at "report/dropped", each under the caller's tags.
 */
#include "rpc/export/exporter.h"

namespace ozn::metrics {

ExporterQueueMetrics::ExporterQueueMetrics(const MetricKey::Ptr& key, const tags& t)
    : size(key->key("size"), t),
      ingress(key->key("ingress"), t),
      egress(key->key("egress"), t),
      duration(key->key("duration"), t) {}

MetricsExporterStats::MetricsExporterStats(const MetricKey::Ptr& key, const tags& t)
    : report_dropped(key->key("report/dropped"), t),
      report_processed(key->key("report/processed"), t),
      report_submitted(key->key("report/submitted"), t),
      metric_dropped(key->key("metric/dropped"), t),
      metric_processed(key->key("metric/processed"), t) {}

}  // namespace ozn::metrics
