#include "rpc/monitoring/alarms_provider_communicator.h"

#include "rpc/monitoring/library_log_level.h"

namespace ozn::monitoring {

AlarmsProviderCommunicator::AlarmsProviderCommunicator(rpc::StubFactory& stubs, const std::string& client_name,
                                                       const RetryPolicy& stub_retry_policy)
    : stubs_(stubs), name_(std::string("ALARMSLIB_EP") + "::" + client_name), stub_retry_policy_(stub_retry_policy) {}

void AlarmsProviderCommunicator::OnConnectionUp(const std::string& connection_info) {
  OZN_MON_LOG(OZN_DEBUG).put("Connection Up with endpoint (%s)", connection_info.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_up_ = true;
  }
  GetAlarmsProviderStub();
}

void AlarmsProviderCommunicator::OnConnectionClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_up_ = false;
}

void AlarmsProviderCommunicator::GetAlarmsProviderStub() {
  OZN_MON_LOG(OZN_DEBUG).put("Scheduling stub create for MonitoringProviderService");
  weak self = shared_from_this();
  std::string name = name_;
  stubs_.create<Stub>(name_, kProviderEndpoint,
                      [self, name](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                        StubCreateDone_(self, name, stub, status);
                      });
}

void AlarmsProviderCommunicator::StubCreateDone_(const weak& self, const std::string& name,
                                                 const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  if (auto communicator = self.lock()) {
    communicator->StubCreateDone(stub, status);
  } else {
    OZN_MON_LOG(OZN_DEBUG).put("(%s) Ignoring stub creation result - already destroyed", name.c_str());
  }
}

void AlarmsProviderCommunicator::StubCreateDone(const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  if (status != rpc::StubCreationStatus::CREATED) {
    OZN_MON_LOG(OZN_WARNING).put("(%s) Stub creation failed, retry", name_.c_str());
    return;
  }
  OZN_MON_LOG(OZN_DEBUG).put("(%s) Stub created successfully ", name_.c_str());
  boost::optional<Stub> kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stub_retry_policy_.Reset();
    stub_ = stub;
    kept = stub_;
  }
  if (kept) {
    weak self = shared_from_this();
    std::string name = name_;
    kept->SetOnStreamDown([self, name](rpc::CloseReason reason) { OnStreamDown_(self, name, reason); });
  }
}

void AlarmsProviderCommunicator::OnStreamDown_(const weak& self, const std::string& name, rpc::CloseReason reason) {
  if (auto communicator = self.lock()) {
    communicator->OnStreamDown(reason);
  } else {
    OZN_MON_LOG(OZN_DEBUG).put("(%s) Ignoring stub down - already destroyed", name.c_str());
  }
}

void AlarmsProviderCommunicator::OnStreamDown(rpc::CloseReason reason) {
  OZN_MON_LOG(OZN_DEBUG).put("(%s) Stub down (%s)", name_.c_str(), rpc::CloseReasonToCStr(reason));
  std::lock_guard<std::mutex> lock(mutex_);
  stub_.reset();
}

boost::optional<AlarmsProviderCommunicator::Stub> AlarmsProviderCommunicator::stub() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stub_;
}

bool AlarmsProviderCommunicator::connection_up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_up_;
}

}  // namespace ozn::monitoring
