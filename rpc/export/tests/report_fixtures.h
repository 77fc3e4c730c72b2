// Small builders for metrics reports and readers of the files and counters
// the exporters write.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_value.h"
#include "rpc/export/exporter.h"

namespace export_test {

using ozn::metrics::MetricKeyMsg;
using ozn::metrics::MetricsReportMsg;
using ozn::metrics::MetricValueMsg;
using Tags = std::vector<std::pair<std::string, std::string>>;

MetricKeyMsg Key(const std::string& name, std::initializer_list<MetricKeyMsg> subkeys = {});
MetricKeyMsg Key(const std::string& name, const MetricValueMsg& value, std::initializer_list<MetricKeyMsg> subkeys = {});
MetricValueMsg Value(uint64_t timestamp, const std::string& text);
MetricsReportMsg Report(const Tags& tags, const MetricKeyMsg& root);
void AddTags(const Tags& tags, google::protobuf::RepeatedPtrField<ozn::metrics::MetricTagMsg>* out);

std::string Text(const ozn::metrics::BufferPtr& buffer);

// Events counted in the interval so far.
inline uint64_t Count(const ozn::metrics::Metric<ozn::metrics::FrequencyCounter>& m) {
  return m->current_data().as<ozn::metrics::aggregation::sample_num>().num;
}

// The payloads of the frames in a proto exporter's file, in order; fails
// the test on a frame that does not fit. In a file still `growing` a frame
// cut off at the end is one being written, and ends the read quietly.
std::vector<MetricsReportMsg> ReadFrames(const std::string& bytes, bool growing = false);

// The contents of the rotating files of `dir`, oldest first (names
// "<stem>_<seconds>[+<sequence>]<ext>"); only those ending in `ext` unless
// it is empty.
std::vector<std::string> OutputFiles(const std::string& dir, const std::string& ext = "");
// All of them, one after the other.
std::string Output(const std::string& dir, const std::string& ext = "");

// Polls until `done` holds or `seconds` passed; the last answer.
bool WaitFor(const std::function<bool()>& done, int seconds = 20);

}  // namespace export_test
