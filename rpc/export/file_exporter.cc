/*
 * Encodes a report on the thread that delivers it and appends the bytes to a rotating file from
 * dispatcher jobs. Process() serializes without the lock, then queues the buffer under mutex_,
 * trims the queue and sees that a job is posted. callback() takes one buffer out, writes it with
 * the mutex free and posts the next job while buffers remain. The scheduled_ flag ties the two
 * sides together. The subclasses supply the encoding: one a binary frame, the other text lines
 * from a walk of the key tree.
 */
#include "rpc/export/file_exporter.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/array_view.h"
#include "common/core/strings.h"
#include "common/metrics/library_log_level.h"
#include "rpc/export/report_format.h"

namespace ozn::metrics {

namespace {
constexpr std::chrono::seconds kDropWarningInterval{60};
}  // namespace

AsyncFileExporter::Options::Options(const boost::property_tree::ptree& config)
    : rotation(config.get_child("output")) {
  max_report_queue_size = ReadQueueSize(config, max_report_queue_size);
}

AsyncFileExporter::Options::Options(const filesystem::path_t& path) : rotation(path) {}

bool AsyncFileExporter::Options::valid() const { return rotation.IsValid() && max_report_queue_size > 1; }

std::string AsyncFileExporter::Options::to_string() const {
  return string_format("{ file: %s, max_report_queue_size: %zu }", rotation.ToString().c_str(),
                       static_cast<size_t>(max_report_queue_size));
}

AsyncFileExporter::AsyncFileExporter(const std::string& name, const Options& options, Dispatcher& dispatcher,
                                     const MetricKey::Ptr& key, const tags& t)
    : name_(name),
      dispatcher_(dispatcher),
      options_(options),
      rotation_(options.rotation),
      stats_(key, t),
      data_written_(key->key("data/written"), t),
      write_errors_(key->key("file/write/errors"), t),
      write_ok_(key->key("file/write/ok"), t),
      queue_dropped_(key->key("queue/dropped"), t),
      queue_(ExporterQueueMetrics(key->key("queue"), t)) {
  OZN_METRICS_LOG(OZN_INFO).put("%s configured with %s", name_.c_str(), options_.to_string().c_str());
}

AsyncFileExporter::~AsyncFileExporter() { OZN_METRICS_LOG(OZN_DEBUG).put("%s destroyed", name_.c_str()); }

// May run on several threads at once: encoding touches no queue state and comes before the lock,
// so callers wait for each other only while queueing. Reports are written in the order their
// callers take the mutex.
void AsyncFileExporter::Process(const MetricsReportMsg& report) {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s processing report", name_.c_str());
  BufferPtr buffer = serialize(report);
  if (!buffer) {
    ++*stats_.report_dropped;
    OZN_METRICS_LOG(OZN_ERROR).tag("errorCode:MXLIB301").put("%s failed to serialize report", name_.c_str());
    return;
  }
  ++*stats_.report_processed;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push(buffer);
  // A dispatcher that lags must not make the exporter hold every report.
  BufferPtr discarded;
  // With a limit of 256, the 257th waiting buffer pushes out the one at the front, the oldest,
  // leaving 256. The buffer a job is writing has already left the queue and does not count.
  while (queue_.size() > options_.max_report_queue_size && queue_.pop(discarded)) {
    OZN_METRICS_LOG(OZN_DEBUG).put("%s discarding report from the queue", name_.c_str());
    ++*queue_dropped_;
    ++unreported_drops_;
  }
  // Lost reports are worth a WARNING, but a dispatcher that stays behind
  // must not flood the log with one per report.
  const auto now = std::chrono::steady_clock::now();
  // The default time point means no warning was logged yet, so the first drop is reported at once;
  // it is tested separately because steady_clock may itself have started less than 60 seconds ago.
  // Later drops add up until a Process() call finds the interval over, even one that dropped
  // nothing itself.
  if (unreported_drops_ > 0 && (last_drop_warning_ == std::chrono::steady_clock::time_point{} ||
                                now - last_drop_warning_ >= kDropWarningInterval)) {
    OZN_METRICS_LOG(OZN_WARNING)
        .put("%s queue full (%zu reports): %llu dropped unwritten since the last warning", name_.c_str(),
             static_cast<size_t>(options_.max_report_queue_size),
             static_cast<unsigned long long>(unreported_drops_));
    unreported_drops_ = 0;
    last_drop_warning_ = now;
  }
  schedule();
}

void AsyncFileExporter::schedule() {
  if (scheduled_) {
    OZN_METRICS_LOG(OZN_TRACE).put("%s schedule - already scheduled", name_.c_str());
    return;
  }
  scheduled_ = true;
  post();
}

// Runs with mutex_ held, so the dispatcher has to queue the job and not run it inside Post():
// callback() locks the same mutex. The job holds a weak pointer, so it does not keep the exporter
// alive, and a copy of the name for the log line written when the exporter is gone.
void AsyncFileExporter::post() {
  OZN_METRICS_LOG(OZN_TRACE).put("%s schedule - posting callback", name_.c_str());
  boost::weak_ptr<AsyncFileExporter> weak = shared_from_this();
  std::string name = name_;
  dispatcher_.Post([weak, name] { callback_(weak, name); });
}

void AsyncFileExporter::callback_(const boost::weak_ptr<AsyncFileExporter>& weak, const std::string& name) {
  if (auto self = weak.lock()) {
    self->callback();
  } else {
    OZN_METRICS_LOG(OZN_DEBUG).put("%s ignoring callback - already destroyed", name.c_str());
  }
}

// One callback is scheduled or running at a time, until the queue is empty:
// on a dispatcher with several threads a second one would write a later
// report before the earlier one, or both into the file at once.
void AsyncFileExporter::callback() {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s callback", name_.c_str());
  BufferPtr buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.pop(buffer)) {
      scheduled_ = false;
      OZN_METRICS_LOG(OZN_DEBUG).put("%s callback executed with an empty queue", name_.c_str());
      return;
    }
  }
  if (write(buffer)) ++*stats_.report_submitted;
  std::lock_guard<std::mutex> lock(mutex_);
  // Testing for empty and clearing the flag happen under one lock. Otherwise a report queued in
  // between would see scheduled_ still true, post nothing and lie there until the next report.
  if (queue_.empty()) {
    scheduled_ = false;
  } else {
    post();
  }
}

// Makes one attempt: the buffer is already off the queue, so a failed write loses that report and
// the next job goes on with the following one. True means that every byte was taken, and only then
// does report_submitted rise.
bool AsyncFileExporter::write(const BufferPtr& buffer) {
  const size_t length = buffer->size();
  OZN_METRICS_LOG(OZN_DEBUG).put("%s writing buffer (%zu bytes)", name_.c_str(), length);
  OZN_METRICS_LOG(OZN_TRACE).put("%s writing %zu bytes", name_.c_str(), length);
  filesystem::error_code ec;
  uint64_t written = 0;
  try {
    written = rotation_.file.Write(cbyte_array_view(buffer->data(), length), ec);
  } catch (const std::exception& e) {
    // The file layer reports some failures (a store path that is no
    // directory) by throwing; on a dispatcher thread that would end the
    // process, here it is one failed write.
    OZN_METRICS_LOG(OZN_DEBUG).put("%s write raised: %s", name_.c_str(), e.what());
    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
  if (!ec) {
    // Each report reaches the disk whole before the next: a collector that
    // dies must not take the reports it already took in along with it.
    filesystem::error_code flush_ec;
    rotation_.file.Flush(flush_ec);
    OZN_METRICS_LOG(OZN_TRACE).put("%s successfully wrote %zu bytes", name_.c_str(), static_cast<size_t>(written));
    ++*write_ok_;
  } else {
    OZN_METRICS_LOG(OZN_ERROR)
        .tag("errorCode:MXLIB3")
        .put("%s failed to write %zu bytes to '%s' (error: %i-%s)", name_.c_str(), length,
             options_.rotation.file.filename.string().c_str(), ec.value(), ec.message().c_str());
    ++*write_errors_;
  }
  data_written_->update(written);
  return written == length;
}

ProtoExporter::ProtoExporter(const Options& options, Dispatcher& dispatcher, const MetricKey::Ptr& key,
                             const tags& t)
    : AsyncFileExporter("Metrics: ProtoExporter", options, dispatcher, key, t) {}

// Counts one processed metric per report, before encoding, whereas the text form counts one per
// line written.
BufferPtr ProtoExporter::serialize(const MetricsReportMsg& report) {
  OZN_METRICS_LOG(OZN_TRACE).put("%s serializing", name().c_str());
  ++*stats().metric_processed;
  return EncodeProtoFrame(report);
}

TextExporter::TextExporter(const Options& options, Dispatcher& dispatcher, const MetricKey::Ptr& key,
                           const tags& t)
    : AsyncFileExporter("Metrics: TextExporter", options, dispatcher, key, t) {}

BufferPtr TextExporter::serialize(const MetricsReportMsg& report) {
  OZN_METRICS_LOG(OZN_TRACE).put("%s serializing", name().c_str());
  const std::string report_tags = FormatTagList(report.tag(), name());
  std::string path;
  std::string output;
  // A report without a root is walked as an empty key, which append() refuses; the output stays
  // empty, and the null result makes Process() count the report as dropped.
  append(report.has_root() ? report.root() : MetricKeyMsg::default_instance(), report_tags, path, output);
  if (output.empty()) return nullptr;
  return BufferPtr(new SharedBuffer(reinterpret_cast<const unsigned char*>(output.data()), output.size()));
}

// Depth-first walk in which path is one shared buffer: a call adds its own name and cuts the path
// back to its old length before returning. For root "/" with child "ozn" holding "size", path
// grows from "/" to "/ozn/" to "/ozn/size". A key without a name ends here together with its whole
// subtree.
void TextExporter::append(const MetricKeyMsg& key, const std::string& report_tags, std::string& path,
                          std::string& output) {
  if (key.name().empty()) {
    ++*stats().metric_dropped;
    OZN_METRICS_LOG(OZN_TRACE).put("%s skipping key - missing or empty name", name().c_str());
    return;
  }
  const size_t length = path.size();
  path += ReplaceControls(key.name());
  const bool root = key.name() == "/";
  if (key.has_value()) {
    const MetricValueMsg& value = key.value();
    if (root) {
      ++*stats().metric_dropped;
      OZN_METRICS_LOG(OZN_DEBUG).put("%s skipping value - unexpected for the root key", name().c_str());
    } else if (!value.has_timestamp()) {
      ++*stats().metric_dropped;
      OZN_METRICS_LOG(OZN_TRACE).put("%s skipping value - missing timestamp", name().c_str());
      path += '/';
    } else if (!value.has_value()) {
      ++*stats().metric_dropped;
      OZN_METRICS_LOG(OZN_TRACE).put("%s skipping value - no string value", name().c_str());
      path += '/';
    } else {
      string_append(output, "%lu %s %s", static_cast<unsigned long>(value.timestamp()), report_tags.c_str(),
                    path.c_str());
      if (value.tag_size() > 0) {
        output += ' ';
        output += FormatTagList(value.tag(), name());
      }
      output += ' ';
      output += ReplaceControls(value.value());
      output += '\n';
      ++*stats().metric_processed;
      // Added only after the line is out, so a key's own line ends without a slash while its
      // subkeys get one in front.
      path += '/';
    }
  } else if (!root) {
    path += '/';
  }
  for (const MetricKeyMsg& subkey : key.subkey()) append(subkey, report_tags, path, output);
  path.resize(length);
}

}  // namespace ozn::metrics
