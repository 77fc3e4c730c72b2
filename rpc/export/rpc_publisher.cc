#include "rpc/export/rpc_publisher.h"

#include <chrono>

namespace ozn::metrics {

#define OZN_PUB_LOG(level) OZN_LOG(level).s2comp("ozn-metrics")

RpcPublisher::impl::impl(rpc::StubFactory& stubs, connection_keeper keeper, const net::Endpoint& collector,
                         const RetryPolicy& retry_policy)
    : stubs_(stubs), keeper_factory_(std::move(keeper)), collector_(collector), retry_policy_(retry_policy) {}

RetryPolicy RpcPublisher::impl::StubRetryPolicy() {
  return RetryPolicy(std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), 2.0,
                     RetryPolicy::kUnlimitedAttempts);
}

void RpcPublisher::impl::Start() {
  OZN_PUB_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - Start");
  std::unique_lock<std::mutex> lock(mutex_);
  // An endpoint id is reached by the transport itself.
  if (collector_.scheme() != "ozn" && keeper_factory_) keeper_ = keeper_factory_(collector_, retry_policy_);
  GetStub(lock);
}

void RpcPublisher::impl::GetStub(std::unique_lock<std::mutex>&) {
  OZN_PUB_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - requesting new stub");
  timer_.reset();
  stub_.reset();
  report_.reset();
  boost::weak_ptr<impl> self = shared_from_this();
  stubs_.try_create<talvor::ozn::metrics::MetricsCollector>(
      "metrics-rpc-publisher",
      [self](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) { SetStub_(self, stub, status); },
      StubRetryPolicy(), -1);
}

void RpcPublisher::impl::GetStub_(const boost::weak_ptr<impl>& self) {
  auto publisher = self.lock();
  if (!publisher) {
    OZN_PUB_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - ignoring GetStub - already destroyed");
    return;
  }
  std::unique_lock<std::mutex> lock(publisher->mutex_);
  publisher->GetStub(lock);
}

void RpcPublisher::impl::SetStub_(const boost::weak_ptr<impl>& self, const boost::optional<Stub>& stub,
                                  rpc::StubCreationStatus status) {
  if (auto publisher = self.lock()) {
    publisher->SetStub(stub, status);
  } else {
    OZN_PUB_LOG(OZN_DEBUG).put("Metrics: RpcPublisher - ignoring SetStub - already destroyed");
  }
}

void RpcPublisher::impl::SetStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == rpc::StubCreationStatus::CREATED) stub_ = stub;
}

boost::optional<RpcPublisher::impl::Stub> RpcPublisher::impl::stub() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stub_;
}

bool RpcPublisher::impl::keeps_connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keeper_ != nullptr;
}

}  // namespace ozn::metrics
