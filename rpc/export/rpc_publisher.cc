/*
 * Builds metrics reports and streams them to a collector over one long-lived RPC call. The
 * reporting side starts with Begin, fills report_ through KeyReporter objects and ends in
 * done_impl, which sends the report on the open call or queues it when there is none. The
 * connection side runs on callbacks: a stub arrives, a call is opened and the queue is sent, and
 * when a call ends either the call or the stub is renewed after a delay. mutex_ guards the stub,
 * call, timers and queue; the report under construction is also used outside it, so reports must
 * be built one at a time.
 */
#include "rpc/export/rpc_publisher.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/core/strings.h"
#include "common/metrics/library_log_level.h"
#include "rpc/daemon/post_init.h"
#include "rpc/export/metrics_collector.h"
#include "rpc/export/report_format.h"

namespace ozn::metrics {

namespace {

// The observer of one Report stream. The call keeps only a plain pointer to
// its observer and may end after the publisher is gone, so the observer is
// its own object, holds the publisher weakly and goes with the call's end.
class StreamObserver : public rpc::CallObserver<talvor::ozn::VoidMsg> {
 public:
  StreamObserver(const boost::weak_ptr<RpcPublisher::impl>& publisher, uint64_t generation)
      : publisher_(publisher), generation_(generation) {}

  void Next(const talvor::ozn::VoidMsg&) override {}
  void RemoteStatus(const rpc::Status&) override {}
  // The locked pointer is released before the delete, and nothing may touch the observer
  // afterwards. Because it deletes itself, it has to be created with new, as OpenCall does.
  void CallStatus(const rpc::Status& status) override {
    if (auto publisher = publisher_.lock()) publisher->CallStatus(generation_, status);
    delete this;
  }

 private:
  boost::weak_ptr<RpcPublisher::impl> publisher_;
  // The number OpenCall gave this stream; impl::CallStatus compares it with the current one to
  // recognise a late status.
  const uint64_t generation_;
};

std::string HostName() {
  char buffer[1024] = {};
  if (::gethostname(buffer, sizeof buffer) != 0) {
    // Saved first, since logging may itself change errno.
    const int error = errno;
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - failed to get host name: %i-%s", error,
                                   std::strerror(error));
    return "unknown";
  }
  // A name that was cut to fit may come back without its terminating NUL.
  buffer[sizeof buffer - 1] = '\0';
  return buffer[0] == '\0' ? "unknown" : buffer;
}

// Letters and digits bound the application name; "/ozn/agent/" gives
// "ozn/agent".
std::string TrimNamespace(const std::string& ns) {
  // Plain ranges rather than isalnum, which depends on the locale and is undefined for negative
  // char values. Characters between the bounds are kept, so "/a_b/" gives "a_b", and a text with
  // no letter or digit gives an empty name.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  size_t begin = 0;
  size_t end = ns.size();
  while (begin < end && !alnum(ns[begin])) ++begin;
  while (end > begin && !alnum(ns[end - 1])) --end;
  return ns.substr(begin, end - begin);
}

}  // namespace

// This policy is for the connection keeper, with 900000 ms where StubRetryPolicy, used for stubs
// and calls, has 60000.
RpcPublisherOptions::RpcPublisherOptions()
    : endpoint(METRICS_COLLECTOR_ENDPOINT),
      retry_policy(std::chrono::milliseconds(5000), std::chrono::milliseconds(900000), 2.0,
                   RetryPolicy::kUnlimitedAttempts) {}

// Delegating first puts the defaults in place, so that the queue size read below can fall back to
// the member's own value.
RpcPublisherOptions::RpcPublisherOptions(const boost::property_tree::ptree& config, const std::string& root_namespace)
    : RpcPublisherOptions() {
  endpoint = net::Endpoint(config.get<std::string>("endpoint", METRICS_COLLECTOR_ENDPOINT));
  max_report_queue_size = ReadQueueSize(config, max_report_queue_size);
  bool source = false;
  if (auto list = config.get_child_optional("tags")) {
    for (const auto& [child, node] : *list) {
      if (child != "tag") continue;
      // The key and value may be written as XML attributes or as child elements; the attribute
      // wins, the child being its default.
      std::string key = node.get<std::string>("<xmlattr>.key", node.get<std::string>("key", ""));
      std::string value = node.get<std::string>("<xmlattr>.value", node.get<std::string>("value", ""));
      if (key.empty() || value.empty()) {
        OZN_METRICS_LOG(OZN_WARNING)
            .put("Metrics: RpcPublisher: Options - skipping tag '%s' - no key/value", child.c_str());
        continue;
      }
      if (key == "source") source = true;
      tags.emplace_back(key, value);
    }
  }
  // A configured source tag counts only if it passed the key and value check above; otherwise this
  // entry is added and Begin fills in the host name.
  if (!source) tags.emplace_back("source", "");
  const std::string app = TrimNamespace(root_namespace);
  OZN_METRICS_LOG(OZN_INFO).put("Metrics: RpcPublisher: adding tag app='%s'", app.c_str());
  tags.emplace_back("app", app);
}

std::string RpcPublisherOptions::to_string() const {
  return string_format("{ endpoint:'%s', max_report_queue_size:%zu, tags:%u }", endpoint.c_str(),
                       static_cast<size_t>(max_report_queue_size), static_cast<unsigned>(tags.size()));
}

// Appends to out and leaves what it already holds. Pieces are split at the first "=", so
// "expr=a=b" gives the key "expr" and the value "a=b", while a comma can't be part of a value.
// Spaces are kept, and a piece with no "=" or nothing after it is dropped.
void ParseTags(const std::string& text, google::protobuf::RepeatedPtrField<talvor::ozn::metrics::MetricTagMsg>* out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos && eq > 1 && eq + 1 < piece.size()) {
      auto* tag = out->Add();
      tag->set_key(piece.substr(0, eq));
      tag->set_value(piece.substr(eq + 1));
    }
    // After the last piece comma equals the size, so start goes one past it and the loop ends.
    start = comma + 1;
  }
}

// Sets a field only when the data has it, so an absent figure isn't sent as a zero. v isn't
// cleared first: on a message used before, fields missing from d keep their earlier values and
// tags are added to the old ones.
void ConvertMetricData(const MetricData& d, MetricValueMsg& v) {
  v.set_type(d.type_id);
  if (d.epoch_ms) v.set_timestamp(static_cast<uint64_t>(*d.epoch_ms));
  if (!d.units.empty()) v.set_units(d.units);
  if (!d.str.empty()) v.set_value(d.str);
  if (!d.tags.empty()) ParseTags(d.tags, v.mutable_tag());
  if (d.value_last) v.set_value_last(static_cast<double>(d.value_last->last));
  if (d.value_num) v.set_value_num(d.value_num->num);
  if (d.value_min_max) {
    v.set_value_min(static_cast<double>(d.value_min_max->min));
    v.set_value_max(static_cast<double>(d.value_min_max->max));
  }
  if (d.value_avg) v.set_value_avg(d.value_avg->avg);
  if (d.value_sum) v.set_value_sum(d.value_sum->sum);
  if (d.sample_last) v.set_sample_last(static_cast<double>(d.sample_last->last));
  if (d.sample_num) v.set_sample_num(d.sample_num->num);
  if (d.sample_min_max) {
    v.set_sample_min(static_cast<double>(d.sample_min_max->min));
    v.set_sample_max(static_cast<double>(d.sample_min_max->max));
  }
  if (d.sample_avg) v.set_sample_avg(d.sample_avg->avg);
  if (d.sample_sum) v.set_sample_sum(d.sample_sum->sum);
  if (d.sample_rate) v.set_sample_rate(d.sample_rate->rate);
  if (d.sample_frequency) v.set_sample_freq(d.sample_frequency->freq);
  if (d.sample_time_weighted_avg) v.set_sample_twa(d.sample_time_weighted_avg->avg);
  if (d.sample_data_p90) v.set_sample_p90(d.sample_data_p90->p90);
  if (d.sample_p95_data) v.set_sample_p95(d.sample_p95_data->p95);
  if (d.sample_data_p99) v.set_sample_p99(d.sample_data_p99->p99);
}

RpcPublisher::RpcPublisher(TimerFactory& timers, rpc::OznRpcProvider& rpc, const RpcPublisherOptions& options)
    : Publisher("rpc"), impl_(boost::make_shared<impl>(timers, rpc, options)) {
  // Start is separate from the impl constructor because it calls shared_from_this, which works
  // only once a shared pointer owns the object.
  impl_->Start();
}

RpcPublisher::~RpcPublisher() = default;

// The impl is itself the Reporter, so the same object is handed out for every report.
Reporter& RpcPublisher::ReportImpl() { return impl_->Begin(); }

// Two policies with equal settings but separate progress: failed stub requests don't lengthen the
// wait before a call is reopened.
RpcPublisher::impl::impl(TimerFactory& timers, rpc::OznRpcProvider& rpc, const RpcPublisherOptions& options)
    : timers_(timers),
      rpc_(rpc),
      options_(options),
      stub_retry_policy_(StubRetryPolicy()),
      call_retry_policy_(StubRetryPolicy()) {
  OZN_METRICS_LOG(OZN_INFO).put("Metrics: RpcPublisher - configured with %s", options_.to_string().c_str());
}

RpcPublisher::impl::~impl() = default;

RetryPolicy RpcPublisher::impl::StubRetryPolicy() {
  return RetryPolicy(std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 2.0,
                     RetryPolicy::kUnlimitedAttempts);
}

void RpcPublisher::impl::Start() {
  OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - Start");
  std::unique_lock<std::mutex> lock(mutex_);
  // An endpoint id is reached over a connection its owner made; an address
  // needs one kept from here, whose peer's announced services then resolve
  // the collector's name.
  if (options_.endpoint.scheme() != "ozn") {
    // The same back-off settings serve both the connecting and the reconnecting of the keeper.
    const rpc::ReconnectPolicy reconnect(rpc::ReconnectPolicy::Reconnect, options_.retry_policy);
    keeper_ = rpc_.NewConnectionKeeperBuilder(options_.endpoint)
                  .setRetryPolicy(options_.retry_policy)
                  .setReconnectPolicy(reconnect)
                  .build();
    keeper_->Connect();
  }
  GetStub(lock);
}

// The unnamed lock parameter makes the caller show that it holds mutex_. With the stub and call
// dropped here, done_impl queues reports until SetStub succeeds.
void RpcPublisher::impl::GetStub(std::unique_lock<std::mutex>&) {
  OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - requesting new stub");
  stub_timer_.reset();
  stub_.reset();
  call_.reset();
  // Held weakly, so a pending request doesn't keep the publisher alive; SetStub_ checks whether it
  // still exists.
  boost::weak_ptr<impl> self = shared_from_this();
  rpc_.stub_factory().try_create<talvor::ozn::metrics::MetricsCollector>(
      "metrics-rpc-publisher",
      [self](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) { SetStub_(self, stub, status); },
      StubRetryPolicy(), -1);
}

void RpcPublisher::impl::GetStub_(const boost::weak_ptr<impl>& self) {
  auto publisher = self.lock();
  if (!publisher) {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - ignoring GetStub - already destroyed");
    return;
  }
  // Taken here because GetStub expects the mutex to be held and the timer calls without it.
  std::unique_lock<std::mutex> lock(publisher->mutex_);
  publisher->GetStub(lock);
}

void RpcPublisher::impl::SetStub_(const boost::weak_ptr<impl>& self, const boost::optional<Stub>& stub,
                                  rpc::StubCreationStatus status) {
  if (auto publisher = self.lock()) {
    publisher->SetStub(stub, status);
  } else {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - ignoring SetStub - already destroyed");
  }
}

// Runs for success and failure alike. A failure, or a success without a stub, leads to another
// request after a delay.
void RpcPublisher::impl::SetStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (status != rpc::StubCreationStatus::CREATED || !stub) {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - couldn't get stub");
    RetryGetStub(lock);
    return;
  }
  OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - got stub");
  stub_ = stub;
  OpenCall();
  // Sent oldest first with the mutex still held: done_impl needs it to fetch call_, so a new
  // report can't overtake the queued ones.
  while (!queue_.empty()) {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - sending queued report");
    call_->writer()->Next(queue_.front());
    queue_.pop_front();
  }
}

// The caller holds mutex_ and has made sure that stub_ is set. The number goes up before the
// stream opens: if stream 3 reports its end after stream 4 was opened, CallStatus sees 3 against 4
// and ignores it.
void RpcPublisher::impl::OpenCall() {
  const uint64_t generation = ++call_generation_;
  call_ = stub_->Report(new StreamObserver(shared_from_this(), generation));
}

// The caller holds mutex_. The timer leads through GetStub_ back to GetStub, and reports are
// queued in the meantime.
void RpcPublisher::impl::RetryGetStub(std::unique_lock<std::mutex>&) {
  stub_.reset();
  call_.reset();
  const int64_t delay = stub_retry_policy_.NextDelay();
  OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - retrying to get stub in %li ms", static_cast<long>(delay));
  boost::weak_ptr<impl> self = shared_from_this();
  stub_timer_ = timers_.Schedule(std::chrono::milliseconds(delay), [self] { GetStub_(self); });
}

void RpcPublisher::impl::StartCall_(const boost::weak_ptr<impl>& self) {
  if (auto publisher = self.lock()) {
    publisher->StartCall();
  } else {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - ignoring StartCall - already destroyed");
  }
}

void RpcPublisher::impl::StartCall() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared before the checks, so retrying() no longer counts this timer even if no call is
  // opened.
  call_timer_.reset();
  // The state may have changed while the timer ran. Going on would use an empty stub here, or
  // replace a stream that is already open in the next check.
  if (!stub_) {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - ignoring StartCall - no stub");
    return;
  }
  if (call_) {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - ignoring StartCall - already started");
    return;
  }
  OpenCall();
}

void RpcPublisher::impl::CallStatus(uint64_t generation, const rpc::Status& status) {
  OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - CallStatus %s", status.ToString().c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  // A stream that was already given up (a new stub or stream replaced it)
  // must not end the one that is open now.
  if (generation != call_generation_ || !call_) return;
  if (stub_) RestartCall(status, lock);
}

// Drops the call at once, so reports are queued from here on. Which part is renewed depends on the
// status code: after a communication error the stub, after any other status just the stream on the
// present stub.
void RpcPublisher::impl::RestartCall(const rpc::Status& status, std::unique_lock<std::mutex>& lock) {
  call_.reset();
  if (status.code == rpc::Status::COMMUNICATION_ERROR) {
    // The connection under the stub is gone: reopening streams on it would
    // never work again, so a new stub is asked for instead.
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - not restarting call for status %s",
                                   status.ToString().c_str());
    RetryGetStub(lock);
    return;
  }
  OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - restarting call for status %s", status.ToString().c_str());
  const int64_t delay = call_retry_policy_.NextDelay();
  boost::weak_ptr<impl> self = shared_from_this();
  call_timer_ = timers_.Schedule(std::chrono::milliseconds(delay), [self] { StartCall_(self); });
}

// Whatever is left of a report that was begun but not finished is discarded.
Reporter& RpcPublisher::impl::Begin() {
  OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - starting report");
  report_.Clear();
  for (const auto& [key, value] : options_.tags) {
    auto* tag = report_.add_tag();
    tag->set_key(key);
    // A source tag with no value stands for this machine; the name is looked up anew for each
    // report.
    tag->set_value(key == "source" && value.empty() ? HostName() : value);
  }
  MetricKeyMsg* root = report_.mutable_root();
  root_reporter_.reset();
  // The reporter keeps references into report_, so each report gets a new one. As root it writes
  // to the given message itself instead of adding a subkey.
  root_reporter_.reset(new KeyReporter(*root, "/", true));
  return *this;
}

// Valid only between Begin and done_impl, as root_reporter_ is null outside that span; the same
// holds for set_impl.
Reporter& RpcPublisher::impl::subkey_impl(const std::string& name) { return root_reporter_->subkey(name); }

void RpcPublisher::impl::set_impl(const std::string& path, const MetricKey& key, const MetricData& data) {
  (*root_reporter_)(path, key, data);
}

void RpcPublisher::impl::done_impl() {
  boost::intrusive_ptr<rpc::CallHandle<MetricsReportMsg>> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy holds its own reference, so the handle stays alive for the send below even if a
    // callback resets call_ once the mutex is released.
    call = call_;
    if (!call) {
      OZN_METRICS_LOG(OZN_TRACE).put("Metrics: RpcPublisher - queuing report");
      // The newest reports are kept: with a limit of 5, a sixth pushes out the first. A limit of 0
      // keeps none.
      queue_.push_back(report_);
      while (queue_.size() > options_.max_report_queue_size) queue_.pop_front();
    }
  }
  if (call) {
    OZN_METRICS_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - sending report");
    call->writer()->Next(report_);
  }
  // The reporter refers into report_, so it goes before the message is cleared.
  root_reporter_.reset();
  report_.Clear();
}

boost::optional<RpcPublisher::impl::Stub> RpcPublisher::impl::stub() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stub_;
}

boost::optional<rpc::ConnectionKeeper> RpcPublisher::impl::keeper() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keeper_;
}

bool RpcPublisher::impl::streaming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_ != nullptr;
}

// Each pointer is cleared when its timer's handler runs, in GetStub or StartCall, so a set one
// means that a wait is still pending.
bool RpcPublisher::impl::retrying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stub_timer_ != nullptr || call_timer_ != nullptr;
}

// A copy, oldest first, which later sends and drops don't affect.
std::vector<MetricsReportMsg> RpcPublisher::impl::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<MetricsReportMsg>(queue_.begin(), queue_.end());
}

// A subkey is added to the report on construction, even if no value follows. For the root, parent_
// and own_ are the same message. Adding siblings doesn't move messages in a repeated field, so the
// references hold while report_ is left uncleared.
RpcPublisher::impl::KeyReporter::KeyReporter(MetricKeyMsg& message, const std::string& name, bool root)
    : parent_(message), own_(root ? message : *message.add_subkey()), name_(name) {
  OZN_METRICS_LOG(OZN_TRACE).put("Metrics: RpcPublisher - new KeyReporter '%s'", name_.c_str());
  own_.set_name(name_);
}

Reporter& RpcPublisher::impl::KeyReporter::subkey_impl(const std::string& name) {
  OZN_METRICS_LOG(OZN_TRACE).put("Metrics: RpcPublisher - subkey '%s'", name.c_str());
  return *new KeyReporter(own_, name, false);
}

void RpcPublisher::impl::KeyReporter::set_impl(const std::string& path, const MetricKey&, const MetricData& data) {
  // The text decides: data with figures but an empty string is ignored too.
  if (data.str.empty()) {
    OZN_METRICS_LOG(OZN_TRACE).put("Metrics: RpcPublisher - ignoring empty '%s'", path.c_str());
    return;
  }
  if (!data.tags.empty()) {
    OZN_METRICS_LOG(OZN_TRACE).put("Metrics: RpcPublisher - reporting '%s'[%s]", path.c_str(), data.tags.c_str());
    // Tagged values each get an entry of their own beside own_, under the same name. Setting
    // "latency" with "host=a" and then "host=b" adds two "latency" subkeys to the parent, where
    // writing both to own_ would merge them.
    MetricKeyMsg* instance = parent_.add_subkey();
    instance->set_name(name_);
    ConvertMetricData(data, *instance->mutable_value());
    return;
  }
  OZN_METRICS_LOG(OZN_TRACE).put("Metrics: RpcPublisher - reporting '%s'", path.c_str());
  ConvertMetricData(data, *own_.mutable_value());
}

// Adds one publisher for each "rpc" node under metrics.publishers, so two nodes give two
// independent streams. Other kinds are passed over, and a configuration without these sections
// adds nothing. A publisher starts connecting in its constructor, before the registry has it.
void RegistryPostInitConfigure(MetricRegistry& registry, TimerFactory& timers, rpc::OznRpcProvider& rpc,
                               const boost::property_tree::ptree& config) {
  auto metrics = config.get_child_optional("metrics");
  if (!metrics) return;
  auto publishers = metrics->get_child_optional("publishers");
  if (!publishers) return;
  for (const auto& [kind, node] : *publishers) {
    if (kind != "rpc") continue;
    RpcPublisherOptions options(node, registry.options().root_namespace);
    registry.add(make_owner<Publisher>(new RpcPublisher(timers, rpc, options)));
  }
}

}  // namespace ozn::metrics
