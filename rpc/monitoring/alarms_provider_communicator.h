// The event source's link to the host's alarms provider: keeps one RPC
// connection to it through a connection manager of its own (retrying and
// reconnecting with back-off), obtains a
// provider stub whenever the connection comes up (retrying a failed
// creation while connected), sends each report as one ProcessEventReport
// call, and serves the source's client library service under the source's
// local endpoint id. Every asynchronous step reaches the communicator
// through a weak reference, so results that arrive after it is gone are
// dropped.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "rpc/core/connection_manager.h"
#include "rpc/core/server.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/monitoring/monitoring_provider_service.rpc.pb.h"

namespace ozn::monitoring {

class ClientLibraryService;

class AlarmsProviderCommunicator : public boost::enable_shared_from_this<AlarmsProviderCommunicator> {
 public:
  typedef talvor::ozn::monitoring::MonitoringProviderService::Stub Stub;

  static constexpr const char* kProviderEndpoint = "tcp://127.0.0.1:9100";
  static constexpr const char* kEndpointIdPrefix = "ALARMSLIB_EP";
  static constexpr int64_t kConnectTimeoutMs = 2000;

  // Registers the service under the endpoint id on the provider's RPC
  // server. Create through boost::make_shared, then Start().
  AlarmsProviderCommunicator(ProviderHolder& provider, const std::string& source_id,
                             const boost::shared_ptr<ClientLibraryService>& service,
                             const std::string& provider_endpoint = kProviderEndpoint);
  // Tears the connection down first when Stop was not called.
  ~AlarmsProviderCommunicator();

  // Requests the connection to the provider.
  void Start();
  // Drops the connection's keeper, which closes it without reporting it
  // closed; nothing is retried afterwards. Logs "Connection teardown: 1"
  // when a keeper was dropped.
  void Stop();

  // 1000 ms doubling up to 5000 ms, for ever.
  static RetryPolicy ConnectionRetryPolicy();
  static RetryPolicy StubRetryPolicy();

  // Sends the report when a stub is present; otherwise drops it. False only
  // when sending threw.
  bool SendEventReport(const ReportedEventPtr& report);

  boost::optional<Stub> stub() const;
  bool connected() const { return connected_.load(); }
  const std::string& endpoint_id() const { return endpoint_id_; }

 private:
  typedef boost::weak_ptr<AlarmsProviderCommunicator> weak;

  void ConnectWithAlarmsProvider();
  void OnConnectionUp(const rpc::ConnectionInfo& info);
  void OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
  // Waits `delay` ms (a negative delay gives up), then asks for a stub.
  void ScheduleStubRetry(int64_t delay);
  void GetAlarmsProviderStub();
  void StubCreateDone(const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
  void OnStreamDown(rpc::CloseReason reason);

  ProviderHolder& provider_;
  const std::string source_id_;
  const std::string provider_endpoint_;
  // Written on provider threads, read anywhere.
  std::atomic<bool> connected_{false};
  boost::shared_ptr<ClientLibraryService> client_library_service_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpc::ConnectionManager> connection_manager_;
  const std::string endpoint_id_;

  // Guards everything below; never held while calling out.
  mutable std::mutex mutex_;
  RetryPolicy stub_retry_policy_;
  boost::optional<Stub> provider_stub_;
  boost::shared_ptr<Timer> stub_timer_;
  bool stopped_ = false;
};

// Third reporter: hands every report to the alarms provider.
class ProviderReporter : public Reporter {
 public:
  ProviderReporter(ProviderHolder& provider, const std::string& source_id,
                   const boost::shared_ptr<ClientLibraryService>& service,
                   const std::string& provider_endpoint = AlarmsProviderCommunicator::kProviderEndpoint);
  ~ProviderReporter() override;

  bool Report(const ReportedEventPtr& report) override;
  AlarmsProviderCommunicator& communicator() { return *communicator_; }

 private:
  boost::shared_ptr<AlarmsProviderCommunicator> communicator_;
};

}  // namespace ozn::monitoring
