/*
 * Keeps one outgoing connection and sends queued report frames over it one at a time, with a
 * back-off between attempts. Connect() moves the state from Init or Reconnecting to Connecting and
 * ConnectHandler() on to Connected; a failure at either stage leads through Reconnect() to a timer
 * that calls Connect() again, and a retry policy that gives up ends in Inactive. Send(),
 * ConnectHandler() and WriteCallback() call SendNext(), which starts a write only if none is
 * running. mutex_ guards state, queue and connection, and is released before calls into the
 * connection. PlumelineExporter supplies the encoding, one text line per numeric field.
 */
#include "rpc/export/net_exporter.h"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/core/strings.h"
#include "common/metrics/library_log_level.h"
#include "rpc/export/report_format.h"
#include "rpc/net/transport.h"

namespace ozn::metrics {

namespace {

// The category is compared along with the number, because numbers repeat between categories: 2 is
// end of file among asio's misc errors but "no such file" among POSIX system errors.
bool IsEof(const boost::system::error_code& error) {
  return error.category() == boost::asio::error::get_misc_category() && error.value() == boost::asio::error::eof;
}

}  // namespace

const char* AsyncNetExporterStateToCStr(AsyncNetExporter::State state) {
  switch (state) {
    case AsyncNetExporter::State::Init:
      return "Init";
    case AsyncNetExporter::State::Connecting:
      return "Connecting";
    case AsyncNetExporter::State::Connected:
      return "Connected";
    case AsyncNetExporter::State::Reconnecting:
      return "Reconnecting";
    case AsyncNetExporter::State::Inactive:
      return "Inactive";
  }
  return "<AsyncNetExporter::State::INVALID>";
}

AsyncNetExporter::Options::Options(const boost::property_tree::ptree& config) {
  // Must come first: it would otherwise overwrite the configured queue size, and the size it sets
  // is the one handed to ReadQueueSize() below.
  init();
  if (auto text = config.get_optional<std::string>("endpoint")) endpoint = net::Endpoint(*text);
  max_report_queue_size = ReadQueueSize(config, max_report_queue_size);
}

void AsyncNetExporter::Options::init() {
  retry_policy = RetryPolicy(std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 2.0,
                             RetryPolicy::kUnlimitedAttempts);
  max_report_queue_size = 5;
}

bool AsyncNetExporter::Options::valid() const {
  return !endpoint.to_string().empty() && max_report_queue_size > 1;
}

std::string AsyncNetExporter::Options::to_string() const {
  return string_format("{ endpoint:'%s', conn_options:%s, max_report_queue_size:%zu }", endpoint.c_str(),
                       conn_options.to_string().c_str(), static_cast<size_t>(max_report_queue_size));
}

// Does not connect; the owner calls Connect() once the object is held by a shared pointer. The
// retry policy is stored twice: policy_ is the one asked for delays, pristine_policy_ stays as
// configured so that the back-off can start over.
AsyncNetExporter::AsyncNetExporter(const std::string& name, const Options& options, TimerFactory& timers,
                                   net::OznNetProvider& net, const MetricKey::Ptr& key, const tags& t)
    : timers_(timers),
      net_(net),
      name_(name),
      endpoint_(options.endpoint),
      conn_options_(options.conn_options),
      pristine_policy_(options.retry_policy),
      max_report_queue_size_(options.max_report_queue_size),
      stats_(key, t),
      data_written_(key->key("data/written"), t),
      connect_errors_(key->key("connection/connect/errors"), t),
      write_errors_(key->key("connection/write/errors"), t),
      write_ok_(key->key("connection/write/ok"), t),
      queue_(ExporterQueueMetrics(key->key("queue"), t)),
      policy_(options.retry_policy) {
  OZN_METRICS_LOG(OZN_INFO).put("%s configured with %s", name_.c_str(), options.to_string().c_str());
}

AsyncNetExporter::~AsyncNetExporter() {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s destroyed", name_.c_str());
  timer_.reset();
  connection_.reset();
}

AsyncNetExporter::State AsyncNetExporter::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

size_t AsyncNetExporter::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

// The first lock is there to skip the encoding once the exporter is Inactive. It is released while
// serializing, so the state may change meanwhile; SendNext() therefore tests it again under its
// own lock.
void AsyncNetExporter::Process(const MetricsReportMsg& report) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Inactive) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s Send - skipping report in %s state", name_.c_str(), "Inactive");
      return;
    }
  }
  OZN_METRICS_LOG(OZN_DEBUG).put("%s processing report", name_.c_str());
  BufferPtr buffer = serialize(report);
  if (!buffer) {
    ++*stats_.report_dropped;
    OZN_METRICS_LOG(OZN_ERROR).tag("errorCode:MXLIB301").put("%s failed to serialize report", name_.c_str());
    return;
  }
  ++*stats_.report_processed;
  Send(buffer);
}

// Queues while unconnected too, so frames still waiting when the connection comes up go out then.
// With a limit of 5, a sixth waiting frame discards the oldest. Discarding goes through pop(), so
// the queue's egress and duration include discarded frames as well as sent ones.
void AsyncNetExporter::Send(const BufferPtr& buffer) {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s Send(%zu)", name_.c_str(), buffer->size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    OZN_METRICS_LOG(OZN_DEBUG).put("%s Send - pushing new frame into the queue", name_.c_str());
    queue_.push(buffer);
    BufferPtr discarded;
    while (queue_.size() > max_report_queue_size_) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s Send - discarding frame from the queue", name_.c_str());
      queue_.pop(discarded);
    }
  }
  SendNext();
}

// Starts at most one write. Leaving early keeps the frame queued: without a connection it waits
// for ConnectHandler(), during a write it waits for WriteCallback(), and both call this method
// again.
void AsyncNetExporter::SendNext() {
  OZN_METRICS_LOG(OZN_TRACE).put("%s SendNext", name_.c_str());
  boost::shared_ptr<net::Connection> connection;
  BufferPtr buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Connected) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s SendNext - skipping in %s state", name_.c_str(),
                                     AsyncNetExporterStateToCStr(state_));
      return;
    }
    if (!connection_) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s SendNext - no connection", name_.c_str());
      return;
    }
    if (queue_.empty()) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s SendNext - skipping - empty queue", name_.c_str());
      return;
    }
    if (writing_) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s SendNext - skipping - waiting for write callback", name_.c_str());
      return;
    }
    // A second owner: Reconnect() on another thread may drop connection_ once the lock is
    // released, and the Write() below still needs the object.
    connection = connection_;
    OZN_METRICS_LOG(OZN_DEBUG).put("%s SendNext - popping next frame out of the queue", name_.c_str());
    queue_.pop(buffer);
    // Set under the same lock as the pop; otherwise a concurrent Send() could take the next frame
    // and start a second write alongside this one.
    writing_ = true;
  }
  OZN_METRICS_LOG(OZN_DEBUG).put("%s SendNext - sending frame with %zu bytes", name_.c_str(), buffer->size());
  // A shared pointer, unlike the weak ones used for connecting and timers, so the exporter lives
  // until its write has been reported.
  boost::shared_ptr<AsyncNetExporter> self = shared_from_this();
  connection->Write(net::Connection::const_buffer_ptr(buffer.get()),
                    [self](const boost::system::error_code& error, size_t written) {
                      self->WriteCallback(error, written);
                    });
}

// Ends the write begun by SendNext(). On success the next frame follows at once, so a backlog
// drains one callback at a time. On an error the frame is not queued again; those still waiting
// are kept for the next connection.
void AsyncNetExporter::WriteCallback(const boost::system::error_code& error, size_t written) {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s WriteCallback(status: %i-%s, bytes_written: %zu)", name_.c_str(),
                                 error.value(), error.message().c_str(), written);
  if (!error) {
    ++*stats_.report_submitted;
    ++*write_ok_;
    data_written_->update(written);
  } else {
    ++*write_errors_;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before either path below: a flag left set would make every later SendNext() return
    // early, on a new connection too.
    writing_ = false;
  }
  if (error) {
    if (IsEof(error)) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s WriteCallback - closing connection (error: %i-%s)", name_.c_str(),
                                     error.value(), error.message().c_str());
    } else {
      OZN_METRICS_LOG(OZN_WARNING).put("%s WriteCallback - closing connection (error: %i-%s)", name_.c_str(),
                                       error.value(), error.message().c_str());
    }
    // True because this connection had been established: the back-off starts again from the
    // configured policy. A failed connect passes false and carries on with the policy as it
    // stands.
    Reconnect(true);
    return;
  }
  SendNext();
}

// Called by the owner to start and by ReconnectHandler() after a back-off; a state other than Init
// or Reconnecting is refused with an error log. The connection is created before the state is
// checked, so a refused call just lets the new one go.
void AsyncNetExporter::Connect() {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s restarting", name_.c_str());
  net::ConnectionOptions options = conn_options_;
  // A peer that never answers must not hold the exporter in Connecting.
  if (!options.timeout || options.timeout->count() <= 0) options.timeout = net::kDefaultConnectTimeout;
  ozn::result<boost::shared_ptr<net::Connection>> created = net_.transport().NewConnection(endpoint_, options);
  if (!created.has_value()) {
    OZN_METRICS_LOG(OZN_ERROR)
        .tag("errorCode:MXLIB702")
        .put("%s Couldn't get connection: %s", name_.c_str(), created.error_message().c_str());
    // Nothing to release yet: try again after the back-off, as after a
    // failed attempt.
    OZN_METRICS_LOG(OZN_DEBUG).put("%s reconnecting", name_.c_str());
    ++*connect_errors_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Reconnect() can't be used here: it accepts only Connecting and Connected, and the state has
    // not left Init or Reconnecting yet.
    if (state_ == State::Init || state_ == State::Reconnecting) {
      ScheduleReconnect();
    } else {
      OZN_METRICS_LOG(OZN_ERROR)
          .tag("errorCode:MXLIB300")
          .put("%s Reconnect() must not be called in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
    }
    return;
  }
  boost::shared_ptr<net::Connection> connection = created.get_impl();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Init && state_ != State::Reconnecting) {
      OZN_METRICS_LOG(OZN_ERROR)
          .tag("errorCode:MXLIB300")
          .put("%s Connect() must not be called in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
      return;
    }
    state_ = State::Connecting;
    connection_ = connection;
  }
  boost::weak_ptr<AsyncNetExporter> weak = shared_from_this();
  std::string name = name_;
  // Called with the mutex free and the state already Connecting: a handler that ran at once would
  // lock the mutex and ignore a success found in another state.
  connection->Connect(
      [weak, name](const boost::system::error_code& error) { ConnectHandler_(weak, name, error); });
}

void AsyncNetExporter::ConnectHandler_(const boost::weak_ptr<AsyncNetExporter>& weak, const std::string& name,
                                       const boost::system::error_code& error) {
  if (auto self = weak.lock()) {
    self->ConnectHandler(error);
  } else {
    OZN_METRICS_LOG(OZN_DEBUG).put("%s ignoring ConnectHandler - already destroyed", name.c_str());
  }
}

void AsyncNetExporter::ConnectHandler(const boost::system::error_code& error) {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s ConnectHandler(status: %i-%s)", name_.c_str(), error.value(),
                                 error.message().c_str());
  if (error) {
    Reconnect(false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Connecting) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s ignoring ConnectHandler in %s state", name_.c_str(),
                                     AsyncNetExporterStateToCStr(state_));
      return;
    }
    state_ = State::Connected;
  }
  SendNext();
}

void AsyncNetExporter::Reconnect(bool reset_policy) {
  OZN_METRICS_LOG(OZN_DEBUG).put("%s reconnecting", name_.c_str());
  ++*connect_errors_;
  // Declared before the lock and so destroyed after it: the old connection is let go with the
  // mutex free, and whatever its teardown runs can't block on it.
  boost::shared_ptr<net::Connection> released;
  std::lock_guard<std::mutex> lock(mutex_);
  released.swap(connection_);
  if (state_ == State::Connecting || state_ == State::Connected) {
    if (reset_policy) policy_ = pristine_policy_;
    ScheduleReconnect();
  } else {
    OZN_METRICS_LOG(OZN_ERROR)
        .tag("errorCode:MXLIB300")
        .put("%s Reconnect() must not be called in %s state", name_.c_str(), AsyncNetExporterStateToCStr(state_));
  }
}

// The caller holds mutex_. A negative delay means the policy has given up: the queue is emptied,
// Process() skips reports from then on, and Inactive is final because Connect() refuses it.
void AsyncNetExporter::ScheduleReconnect() {
  const int64_t delay = policy_.NextDelay();
  if (delay < 0) {
    OZN_METRICS_LOG(OZN_DEBUG).put("%s won't reconnect due to reconnect policy", name_.c_str());
    state_ = State::Inactive;
    queue_.reset();
    return;
  }
  boost::weak_ptr<AsyncNetExporter> weak = shared_from_this();
  std::string name = name_;
  // A timer that fires at once waits in ReconnectHandler() for the mutex held here, so it finds
  // timer_ and the Reconnecting state both set.
  timer_ = timers_.Schedule(std::chrono::milliseconds(delay), [weak, name] { ReconnectHandler_(weak, name); });
  state_ = State::Reconnecting;
}

void AsyncNetExporter::ReconnectHandler_(const boost::weak_ptr<AsyncNetExporter>& weak, const std::string& name) {
  if (auto self = weak.lock()) {
    self->ReconnectHandler();
  } else {
    OZN_METRICS_LOG(OZN_DEBUG).put("%s ignoring ReconnectHandler - already destroyed", name.c_str());
  }
}

void AsyncNetExporter::ReconnectHandler() {
  boost::shared_ptr<Timer> fired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the fired timer out so that a new one can be stored in timer_ during Connect(); the
    // old object is released at the end of the method, without the lock.
    fired.swap(timer_);
    if (state_ != State::Reconnecting) {
      OZN_METRICS_LOG(OZN_DEBUG).put("%s ignoring ReconnectHandler in %s state", name_.c_str(),
                                     AsyncNetExporterStateToCStr(state_));
      return;
    }
  }
  Connect();
}

PlumelineExporter::PlumelineExporter(const Options& options, TimerFactory& timers, net::OznNetProvider& net,
                                     const MetricKey::Ptr& key, const tags& t)
    : AsyncNetExporter("Metrics: PlumelineExporter", options, timers, net, key, t) {}

namespace {

// Letters, digits, "_", "-" and "." stay; everything else becomes "_".
std::string Clean(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    // Works on bytes, so the length stays the same and a two-byte UTF-8 letter becomes two
    // underscores; "a/b c" gives "a_b_c".
    if (!keep) c = '_';
  }
  return out;
}

void AppendField(std::string& output, const std::string& path, uint64_t timestamp, const std::string& tag_text,
                 const char* field, bool present, double value) {
  if (!present) return;
  string_append(output, "%s.%s %g %lu%s\n", path.c_str(), field, value, static_cast<unsigned long>(timestamp),
                tag_text.c_str());
}

}  // namespace

// An accepted tag is written as a space, the key, an equals sign and the quoted value, so two
// results can be joined by plain concatenation and no tags give an empty string.
std::string PlumelineExporter::format_tags(const google::protobuf::RepeatedPtrField<MetricTagMsg>& tags) {
  std::string text;
  for (const MetricTagMsg& tag : tags) {
    if (tag.key().empty()) {
      OZN_METRICS_LOG(OZN_TRACE).put("%s skipping tag - missing or empty key", name().c_str());
      continue;
    }
    if (tag.value().empty()) {
      OZN_METRICS_LOG(OZN_TRACE).put("%s skipping tag - missing or empty value", name().c_str());
      continue;
    }
    const std::string key = Clean(tag.key());
    std::string value = ReplaceControls(tag.value());
    if (key == "app") {
      for (char& c : value) {
        if (c == '/') c = '.';
      }
    }
    text += ' ';
    text += key;
    text += "=\"";
    text += value;
    text += '"';
  }
  return text;
}

BufferPtr PlumelineExporter::serialize(const MetricsReportMsg& report) {
  OZN_METRICS_LOG(OZN_TRACE).put("%s serializing", name().c_str());
  const std::string report_tags = format_tags(report.tag());
  std::string path;
  std::string output;
  append_key(report.has_root() ? report.root() : MetricKeyMsg::default_instance(), report_tags, path, output);
  if (output.empty()) return nullptr;
  return BufferPtr(new SharedBuffer(reinterpret_cast<const unsigned char*>(output.data()), output.size()));
}

// Walks the tree depth first on one shared path, restored before returning. The root "/" adds
// nothing, so "/" over "ozn" over "size" gives "ozn.size" without a leading dot. A key without a
// name is dropped with its subtree.
void PlumelineExporter::append_key(const MetricKeyMsg& key, const std::string& report_tags, std::string& path,
                                   std::string& output) {
  if (key.name().empty()) {
    ++*stats().metric_dropped;
    OZN_METRICS_LOG(OZN_TRACE).put("%s skipping key - missing or empty name", name().c_str());
    return;
  }
  const size_t length = path.size();
  if (!path.empty()) path += '.';
  const bool root = key.name() == "/";
  // Handled before Clean(), which would turn both "#" and "~" into "_" and make the two paths the
  // same.
  if (key.name() == "#") {
    path += "num";
  } else if (key.name() == "~") {
    path += "event";
  } else if (!root) {
    path += Clean(key.name());
  }
  if (key.has_value()) {
    const MetricValueMsg& v = key.value();
    if (root) {
      ++*stats().metric_dropped;
      OZN_METRICS_LOG(OZN_TRACE).put("%s skipping value - unexpected for the root key", name().c_str());
    } else if (!v.has_timestamp()) {
      ++*stats().metric_dropped;
      OZN_METRICS_LOG(OZN_TRACE).put("%s skipping value - missing timestamp", name().c_str());
    } else {
      std::string tag_text = report_tags;
      if (v.tag_size() > 0) tag_text += format_tags(v.tag());
      const uint64_t ts = v.timestamp();
      // A field that is present makes a line of its own, with the same timestamp and tags as the
      // others, yet the value counts as one processed metric: value_last and value_num together
      // give two lines and one count.
      AppendField(output, path, ts, tag_text, "value_last", v.has_value_last(), v.value_last());
      AppendField(output, path, ts, tag_text, "value_num", v.has_value_num(), static_cast<double>(v.value_num()));
      AppendField(output, path, ts, tag_text, "value_min", v.has_value_min(), v.value_min());
      AppendField(output, path, ts, tag_text, "value_max", v.has_value_max(), v.value_max());
      AppendField(output, path, ts, tag_text, "value_avg", v.has_value_avg(), v.value_avg());
      AppendField(output, path, ts, tag_text, "value_sum", v.has_value_sum(), v.value_sum());
      AppendField(output, path, ts, tag_text, "value_rate", v.has_value_rate(), v.value_rate());
      AppendField(output, path, ts, tag_text, "value_freq", v.has_value_freq(), v.value_freq());
      AppendField(output, path, ts, tag_text, "value_p50", v.has_value_p50(), v.value_p50());
      AppendField(output, path, ts, tag_text, "sample_last", v.has_sample_last(), v.sample_last());
      AppendField(output, path, ts, tag_text, "sample_num", v.has_sample_num(), static_cast<double>(v.sample_num()));
      AppendField(output, path, ts, tag_text, "sample_min", v.has_sample_min(), v.sample_min());
      AppendField(output, path, ts, tag_text, "sample_max", v.has_sample_max(), v.sample_max());
      AppendField(output, path, ts, tag_text, "sample_avg", v.has_sample_avg(), v.sample_avg());
      AppendField(output, path, ts, tag_text, "sample_sum", v.has_sample_sum(), v.sample_sum());
      AppendField(output, path, ts, tag_text, "sample_rate", v.has_sample_rate(), v.sample_rate());
      AppendField(output, path, ts, tag_text, "sample_freq", v.has_sample_freq(), v.sample_freq());
      AppendField(output, path, ts, tag_text, "sample_twa", v.has_sample_twa(), v.sample_twa());
      AppendField(output, path, ts, tag_text, "sample_p50", v.has_sample_p50(), v.sample_p50());
      AppendField(output, path, ts, tag_text, "sample_p75", v.has_sample_p75(), v.sample_p75());
      AppendField(output, path, ts, tag_text, "sample_p90", v.has_sample_p90(), v.sample_p90());
      AppendField(output, path, ts, tag_text, "sample_p95", v.has_sample_p95(), v.sample_p95());
      AppendField(output, path, ts, tag_text, "sample_p99", v.has_sample_p99(), v.sample_p99());
      ++*stats().metric_processed;
    }
  }
  for (const MetricKeyMsg& subkey : key.subkey()) append_key(subkey, report_tags, path, output);
  path.resize(length);
}

}  // namespace ozn::metrics
