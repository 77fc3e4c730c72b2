/*
 * Drives the link through callbacks that share connected_, provider_stub_ and stopped_. Start
 * requests the connection; when it comes up, OnConnectionUp sets connected_ and asks for a stub,
 * and StubCreateDone either stores the stub or schedules another attempt. OnStreamDown clears the
 * stub and schedules a new one while the connection lasts. Reports use whatever stub is stored at
 * that moment and are not queued here. Since stopped_ is never cleared, a stopped communicator
 * cannot be started again. ProviderReporter ties Start and Stop to its own lifetime.
 */
#include "rpc/monitoring/alarms_provider_communicator.h"

#include <chrono>
#include <cstdlib>

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/monitoring/client_library_service.h"
#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

namespace {

using talvor::ozn::monitoring::MonitoringEventReportMsg;
using talvor::ozn::monitoring::MonitoringProcessEventReportResponseMsg;

// Logs the outcome of one report call and nothing more. It owns itself: it must be created with
// new, one per call, and nobody else may delete it.
class ProcessEventReportObserver : public rpc::CallObserver<MonitoringProcessEventReportResponseMsg> {
 public:
  void Next(const MonitoringProcessEventReportResponseMsg& response) override {
    OZN_MON_LOG(OZN_DEBUG).put("Got response from provider: %d", response.result() ? 1 : 0);
  }
  void RemoteStatus(const rpc::Status& status) override {
    OZN_MON_LOG(OZN_DEBUG).put("Response debug message (%s)", status.ToString().c_str());
  }
  void CallStatus(const rpc::Status& status) override {
    OZN_MON_LOG(OZN_DEBUG).put("Received status (%s)", status.ToString().c_str());
    // The call status is the end of the call, so the observer frees itself here. No member may be
    // touched after this line.
    delete this;
  }
};

}  // namespace

// Only sets up the local server and the connection manager. The connection waits for Start,
// because its callbacks need shared_from_this, which does not work until a shared_ptr owns the
// object.
AlarmsProviderCommunicator::AlarmsProviderCommunicator(ProviderHolder& provider, const std::string& source_id,
                                                       const boost::shared_ptr<ClientLibraryService>& service,
                                                       const std::string& provider_endpoint)
    : provider_(provider),
      source_id_(source_id),
      provider_endpoint_(provider_endpoint),
      client_library_service_(service),
      endpoint_id_(std::string(kEndpointIdPrefix) + "::" + source_id),
      stub_retry_policy_(StubRetryPolicy()) {
  OZN_MON_LOG(OZN_DEBUG).put("AlarmsProviderCommunicator created (%s)", endpoint_id_.c_str());
  // Built before the connection is requested, so that the connection
  // announces the endpoint id the provider calls back on.
  rpc::ServerBuilder builder = provider_->rpc().NewServerBuilder();
  // For a source id of "src1" the endpoint id is "ALARMSLIB_EP::src1".
  builder.AddLocalEndpointId(endpoint_id_);
  // The server gets a raw pointer, while client_library_service_ keeps the service alive. That
  // member is declared before server_, so it is destroyed after it. With a null service the server
  // is still built, only without a service.
  if (client_library_service_) builder.RegisterService(client_library_service_.get(), 0);
  server_.reset(builder.BuildStarted());
  connection_manager_ = std::make_unique<rpc::ConnectionManager>(provider_->rpc());
}

AlarmsProviderCommunicator::~AlarmsProviderCommunicator() {
  try {
    // Stop uses connection_manager_, so it has to run before the reset. If the owner has already
    // called Stop, this call returns at once.
    Stop();
    connection_manager_.reset();
    OZN_MON_LOG(OZN_DEBUG).put("AlarmsProviderCommunicator destroyed");
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("[%s] Exception: %s", "~AlarmsProviderCommunicator", e.what());
    // An exception must not leave a destructor. The process ends here too, but only after the
    // cause has been logged.
    std::abort();
  }
}

RetryPolicy AlarmsProviderCommunicator::ConnectionRetryPolicy() {
  return RetryPolicy(std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), 2.0,
                     RetryPolicy::kUnlimitedAttempts);
}

RetryPolicy AlarmsProviderCommunicator::StubRetryPolicy() { return ConnectionRetryPolicy(); }

void AlarmsProviderCommunicator::Start() { ConnectWithAlarmsProvider(); }

// Sets stopped_ under the lock first, so that callbacks already on their way see it and back out.
// The timer is swapped out under the same lock but cancelled after it is released, because mutex_
// is not held while calling out. A second call finds stopped_ set and does nothing.
void AlarmsProviderCommunicator::Stop() {
  boost::shared_ptr<Timer> stub_timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stub_timer.swap(stub_timer_);
  }
  if (stub_timer) stub_timer->Cancel();
  const bool removed = connection_manager_->TeardownConnection(net::Endpoint(provider_endpoint_));
  OZN_MON_LOG(OZN_DEBUG).put("Connection teardown: %d", removed ? 1 : 0);
}

void AlarmsProviderCommunicator::ConnectWithAlarmsProvider() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
  }
  // Unlimited attempts and reconnection: the keeper never gives up, so no
  // failure callback. Its reconnect back-off is never restarted.
  rpc::ConnectionParams params;
  params.retry_policy = ConnectionRetryPolicy();
  params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::Reconnect, ConnectionRetryPolicy());
  params.net_options.timeout = std::chrono::milliseconds(kConnectTimeoutMs);
  // The connection manager is a member, so a strong pointer in these callbacks would make the
  // communicator keep itself alive.
  weak self = shared_from_this();
  params.connect_cb = [self](const rpc::ConnectionInfo& info) {
    if (auto communicator = self.lock()) communicator->OnConnectionUp(info);
  };
  params.close_cb = [self](const net::Endpoint& endpoint, rpc::CloseReason reason) {
    if (auto communicator = self.lock()) communicator->OnConnectionClosed(endpoint, reason);
  };
  if (connection_manager_->RequestConnection(net::Endpoint(provider_endpoint_), params)) {
    OZN_MON_LOG(OZN_DEBUG).put("Requesting for connection with (%s)", provider_endpoint_.c_str());
  } else {
    OZN_MON_LOG(OZN_INFO).put("Connection keeper already present for endpoint (%s)", provider_endpoint_.c_str());
  }
}

void AlarmsProviderCommunicator::OnConnectionUp(const rpc::ConnectionInfo& info) {
  OZN_MON_LOG(OZN_DEBUG).put("Connection Up with endpoint (%s)", info.to_string().c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
  }
  // This has to come before the request for a stub, which returns at once while connected_ is
  // false.
  connected_ = true;
  GetAlarmsProviderStub();
}

void AlarmsProviderCommunicator::OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason) {
  OZN_MON_LOG(OZN_DEBUG).put("Connection Closed  with endpoint (%s), reason (%s)", endpoint.c_str(),
                             rpc::CloseReasonToCStr(reason));
  // The stub goes with its own stream-down callback.
  connected_ = false;
}

// Called without mutex_ held, since it takes the lock itself once the timer has been scheduled.
// The timer is kept so that Stop can cancel it. One that fires after Stop still does nothing,
// because GetAlarmsProviderStub checks stopped_ again.
void AlarmsProviderCommunicator::ScheduleStubRetry(int64_t delay) {
  if (delay < 0) return;
  weak self = shared_from_this();
  auto timer = provider_->timers().Schedule(std::chrono::milliseconds(delay), [self] {
    if (auto communicator = self.lock()) communicator->GetAlarmsProviderStub();
  });
  OZN_MON_LOG(OZN_DEBUG).put("(%s) Scheduled stub creation in %ld ms", endpoint_id_.c_str(), static_cast<long>(delay));
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  stub_timer_ = timer;
}

void AlarmsProviderCommunicator::GetAlarmsProviderStub() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
  }
  // Only over the kept connection: a creation must not open one of its own.
  if (!connected_) return;
  OZN_MON_LOG(OZN_DEBUG).put("Scheduling stub create for MonitoringProviderService");
  weak self = shared_from_this();
  // Copied so that the callback can still log the id when the communicator no longer exists.
  const std::string name = endpoint_id_;
  provider_->rpc().stub_factory().create<Stub>(endpoint_id_, provider_endpoint_,
                       [self, name](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                         if (auto communicator = self.lock()) {
                           communicator->StubCreateDone(stub, status);
                         } else {
                           OZN_MON_LOG(OZN_DEBUG)
                               .put("(%s) Ignoring stub creation result - already destroyed", name.c_str());
                         }
                       });
}

void AlarmsProviderCommunicator::StubCreateDone(const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  if (status != rpc::StubCreationStatus::CREATED) {
    OZN_MON_LOG(OZN_INFO).put("(%s) Stub creation failed, retry", endpoint_id_.c_str());
    int64_t delay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      // The policy is guarded by mutex_, so the delay is drawn inside the lock and used outside
      // it. Failures in a row wait 1000, 2000, 4000 and then 5000 ms each time. The step is used
      // up even when the connection is down and no retry is scheduled.
      delay = stub_retry_policy_.NextDelay();
    }
    // While the connection is down its own reconnection asks for a stub.
    if (connected_) ScheduleStubRetry(delay);
    return;
  }
  OZN_MON_LOG(OZN_DEBUG).put("(%s) Stub created successfully ", endpoint_id_.c_str());
  weak self = shared_from_this();
  std::lock_guard<std::mutex> lock(mutex_);
  // A success starts the back-off over, so the next failure waits 1000 ms again.
  stub_retry_policy_.Reset();
  provider_stub_ = stub;
  // On the copy kept here: a stub's handler lives as long as the copy that
  // holds it. The handler runs later, on the stream's end, never in here.
  if (provider_stub_) {
    provider_stub_->SetOnStreamDown([self](rpc::CloseReason reason) {
      if (auto communicator = self.lock()) communicator->OnStreamDown(reason);
    });
  }
}

void AlarmsProviderCommunicator::OnStreamDown(rpc::CloseReason reason) {
  OZN_MON_LOG(OZN_DEBUG).put("(%s) Stub down (%s)", endpoint_id_.c_str(), rpc::CloseReasonToCStr(reason));
  int64_t delay;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the stopped_ check, so the dead stub goes even after Stop. From here until a
    // new stub is stored, reports are dropped.
    provider_stub_.reset();
    if (stopped_) return;
    delay = stub_retry_policy_.NextDelay();
  }
  // A stream that went down while the connection stays up gets a new stub.
  if (connected_) ScheduleStubRetry(delay);
}

boost::optional<AlarmsProviderCommunicator::Stub> AlarmsProviderCommunicator::stub() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return provider_stub_;
}

// Wraps one event in the nested message: one feature, one event type, one instance. A true result
// does not mean delivery, since it also covers a report dropped for want of a stub, and the
// provider's reply is only logged.
bool AlarmsProviderCommunicator::SendEventReport(const ReportedEventPtr& report) {
  try {
    rpc::ClientContext context;
    context.client_id = endpoint_id_;
    MonitoringEventReportMsg message;
    auto* feature = message.add_monitoring_event_feature_report();
    feature->set_feature_id(report->config->feature_id);
    feature->set_source_id(source_id_);
    auto* type = feature->add_monitoring_event_type_status();
    type->set_event_type_id(report->config->event_type_id);
    auto* instance = type->add_monitoring_event_instance_status();
    uint64_t halves[2] = {0, 0};
    // Packs the 16 id bytes into two integers, first byte highest. Bytes 00 to 07 give left =
    // 0x0001020304050607, and bytes 08 to 0f give right = 0x08090a0b0c0d0e0f.
    // ClientLibraryService::Sync unpacks in the same order, so the two must change together.
    for (int i = 0; i < 16; ++i) halves[i / 8] = (halves[i / 8] << 8) | report->entity_id.data[i];
    instance->mutable_entity_id()->set_left(halves[0]);
    instance->mutable_entity_id()->set_right(halves[1]);
    instance->set_status(report->status);
    instance->set_context(report->feature_context);
    // Works on a copy taken under the lock, so OnStreamDown can clear the member while this call
    // is being made.
    boost::optional<Stub> stub = this->stub();
    if (!stub) {
      OZN_MON_LOG(OZN_INFO).put("Alarms Provider Service stub not ready");
      return true;
    }
    // The handle is dropped at once: the outcome reaches only the observer.
    stub->ProcessEventReport(context, message, new ProcessEventReportObserver());
    OZN_MON_LOG(OZN_DEBUG).put("Invoked ProcessEventReport");
    return true;
  } catch (const std::exception& e) {
    OZN_MON_LOG(OZN_WARNING).put("Error sending event report to alarms provider. %s", e.what());
    return false;
  }
}

ProviderReporter::ProviderReporter(ProviderHolder& provider, const std::string& source_id,
                                   const boost::shared_ptr<ClientLibraryService>& service,
                                   const std::string& provider_endpoint)
    : communicator_(boost::make_shared<AlarmsProviderCommunicator>(provider, source_id, service, provider_endpoint)) {
  // Possible only now that make_shared has returned, because Start calls shared_from_this.
  communicator_->Start();
  OZN_MON_LOG(OZN_DEBUG).put("ProviderReporter created");
}

ProviderReporter::~ProviderReporter() {
  OZN_MON_LOG(OZN_DEBUG).put("ProviderReporter destroyed");
  // Stopped explicitly because a running callback may hold a strong reference for a moment, and
  // the communicator would then outlive this reporter.
  communicator_->Stop();
}

bool ProviderReporter::Report(const ReportedEventPtr& report) {
  OZN_MON_LOG(OZN_DEBUG).put("ProviderReporter: Report called for entityId: %s",
                             boost::uuids::to_string(report->entity_id).c_str());
  return communicator_->SendEventReport(report);
}

}  // namespace ozn::monitoring
