// Pieces of the metrics file formats and configuration shared by the
// exporters and the publisher.
#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <google/protobuf/repeated_field.h>

#include "rpc/export/exporter.h"

namespace ozn::metrics {

// "max_report_queue_size" as an unsigned decimal; `fallback` when absent or
// not a number.
uint64_t ReadQueueSize(const boost::property_tree::ptree& config, uint64_t fallback);

// Control characters (newline, NUL, ...) become "_", the replacement the
// line format already makes in keys: a reader splits records at newlines and
// C tools stop at a NUL, so a publisher's text must not carry them.
std::string ReplaceControls(std::string text);

// "[k=v k2=v2]" of the tags with both a key and a value; empty without tags.
std::string FormatTagList(const google::protobuf::RepeatedPtrField<MetricTagMsg>& tags, const std::string& name);

// The frame of the proto files: a 16-byte header and the report with the
// text of every non-string value removed.
BufferPtr EncodeProtoFrame(const MetricsReportMsg& report);

}  // namespace ozn::metrics
