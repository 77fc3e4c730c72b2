// The alarms client's link to the alarms provider, as far as its stub goes:
// the stub is requested each time the connection to the provider comes up
// and dropped when its stream goes down. Every callback reaches the
// communicator through a weak reference, so results that arrive after it is
// gone are dropped.
#pragma once

#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/retry.h"
#include "rpc/stub/stub_factory.h"
#include "talvor/ozn/monitoring/monitoring_provider_service.rpc.pb.h"

namespace ozn::monitoring {

class AlarmsProviderCommunicator : public boost::enable_shared_from_this<AlarmsProviderCommunicator> {
 public:
  typedef talvor::ozn::monitoring::MonitoringProviderService::Stub Stub;

  static constexpr const char* kProviderEndpoint = "tcp://127.0.0.1:9100";

  // Create through boost::make_shared: the callbacks hold weak references.
  AlarmsProviderCommunicator(rpc::StubFactory& stubs, const std::string& client_name,
                             const RetryPolicy& stub_retry_policy = RetryPolicy());

  void OnConnectionUp(const std::string& connection_info);
  void OnConnectionClosed();
  void GetAlarmsProviderStub();

  boost::optional<Stub> stub() const;
  bool connection_up() const;
  const std::string& name() const { return name_; }

 private:
  typedef boost::weak_ptr<AlarmsProviderCommunicator> weak;

  static void StubCreateDone_(const weak& self, const std::string& name, const boost::optional<Stub>& stub,
                              rpc::StubCreationStatus status);
  static void OnStreamDown_(const weak& self, const std::string& name, rpc::CloseReason reason);
  void StubCreateDone(const boost::optional<Stub>& stub, rpc::StubCreationStatus status);
  void OnStreamDown(rpc::CloseReason reason);

  rpc::StubFactory& stubs_;
  const std::string name_;
  mutable std::mutex mutex_;
  bool connection_up_ = false;
  RetryPolicy stub_retry_policy_;
  boost::optional<Stub> stub_;
};

}  // namespace ozn::monitoring
