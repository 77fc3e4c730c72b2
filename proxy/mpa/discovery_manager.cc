#include "proxy/mpa/discovery_manager.h"

#include <arpa/inet.h>

#include <cstring>
#include <future>

#include "common/core/retry.h"
#include "proxy/mpa/mpa_log.h"
#include "rpc/core/provider.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/messaging/messaging.rpc.pb.h"

namespace ozn::mpa {

namespace {

namespace messaging = talvor::ozn::messaging;
using Stub = messaging::DiscoveryService::Stub;

constexpr const char* kRequestType = "com.talvor.ozn.messaging.DiscoveryRequestMsg";
constexpr const char* kResponseType = "com.talvor.ozn.messaging.DiscoveryResponseMsg";
constexpr const char* kLocalDiscovery = "service://talvor.ozn.messaging.DiscoveryService";
constexpr uint32_t kRequestMajor = 3;
constexpr const char* kRequestSuffix = "0";

const RetryPolicy kStubRetry(std::chrono::milliseconds(1000), std::chrono::milliseconds(4000), 2.0,
                             RetryPolicy::kUnlimitedAttempts);

messaging::GenericUnifiedMsg Envelope(const messaging::DiscoveryRequestMsg& request) {
  messaging::FrameworkMpUnifiedMsg unified;
  *unified.mutable_msg1() = request;
  unified.set_objecttype(kRequestType);
  messaging::GenericUnifiedMsg generic;
  generic.set_msg(unified.SerializeAsString());
  return generic;
}

}  // namespace

class DiscoveryManager::DiscoveryObserver : public rpc::CallObserver<messaging::GenericUnifiedMsg> {
 public:
  DiscoveryObserver(std::weak_ptr<DiscoveryManager> manager, std::string endpoint, std::string uuid, uint64_t counter)
      : manager_(std::move(manager)), endpoint_(std::move(endpoint)), uuid_(std::move(uuid)), counter_(counter) {}

  void Next(const messaging::GenericUnifiedMsg& message) override {
    auto manager = manager_.lock();
    MPA_LOG(OZN_DEBUG).put("DiscoveryManager: Generic unified message: %s", message.DebugString().c_str());
    messaging::FrameworkHostUnifiedMsg unified;
    if (unified.ParseFromString(message.msg())) {
      MPA_LOG(OZN_DEBUG).put("DiscoveryManager: FrameworkHostUnifiedMsg received in GenericUnifiedMsg");
    }
    MPA_LOG(OZN_DEBUG).put("DiscoveryManager: ObjectType of response received is: %s", unified.objecttype().c_str());
    if (unified.objecttype() != kResponseType) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0141").put("DiscoveryManager: Unexpected ObjectType(%s), expected (%s)",
                                                     unified.objecttype().c_str(), kResponseType);
      return;
    }
    MPA_LOG(OZN_INFO).put("DiscoveryManager: DiscoveryResponse received is: %s", unified.msg1().DebugString().c_str());
    if (!manager) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1028").put("DiscoveryManager: Received discovery response from %s after time out",
                                                     endpoint_.c_str());
    } else if (Current(*manager)) {
      manager->StoreResponse(unified.msg1());
    }
  }

  void CallStatus(const rpc::Status& status) override {
    const std::string text = status.ToString();
    MPA_LOG(OZN_INFO).put("DiscoveryManager: Received following call status from endpoint %s: %s", endpoint_.c_str(),
                          text.c_str());
    if (auto manager = manager_.lock()) {
      if (Current(*manager)) manager->CompleteCall(status);
    } else {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1028").put(
          "DiscoveryManager: Received following call status from %s after time out: %s", endpoint_.c_str(),
          text.c_str());
    }
    delete this;
  }

 private:
  bool Current(DiscoveryManager& manager) const {
    const uint64_t now = manager.discover_counter();
    if (now == counter_) return true;
    MPA_LOG(OZN_WARNING).put("Dropping Discovery response from VOZ (%s), counter_ (%lu),discover_counter_ (%lu)",
                             uuid_.c_str(), static_cast<unsigned long>(counter_), static_cast<unsigned long>(now));
    return false;
  }

  const std::weak_ptr<DiscoveryManager> manager_;
  const std::string endpoint_;
  const std::string uuid_;
  const uint64_t counter_;
};

DiscoveryManager::DiscoveryManager(rpc::OznRpcProvider& provider, std::string node_uuid, uint32_t build_number)
    : DiscoveryManager(provider, std::move(node_uuid), build_number, Timing()) {}

DiscoveryManager::DiscoveryManager(rpc::OznRpcProvider& provider, std::string node_uuid, uint32_t build_number,
                                   Timing timing)
    : provider_(provider),
      node_uuid_(std::move(node_uuid)),
      build_number_(build_number),
      call_status_(rpc::Status::UNKNOWN),
      timing_(timing) {}

bool DiscoveryManager::BuildDiscoveryRequest(const std::vector<VozInfo>& blacklisted,
                                             messaging::DiscoveryRequestMsg& request) {
  talvor::ozn::ProductVersionMsg* version = request.mutable_product_version();
  version->set_major(kRequestMajor);
  version->set_minor(0);
  version->set_maintenance(0);
  version->set_patch(0);
  version->set_suffix(kRequestSuffix);
  version->set_build_number(build_number_);
  for (const VozInfo& voz : blacklisted) {
    talvor::ozn::IpAddressMsg* ip = request.add_excluded_brokers()->add_ip_addresses();
    const std::string host(voz.endpoint.host());
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1015").put(
          "DiscoveryManager: Error while converting VOZ's ip from string to integer. IP Address: %s ", host.c_str());
      return false;
    }
    // The address bytes as they lie in memory, not swapped: the managers
    // read the field that way.
    uint32_t value = 0;
    std::memcpy(&value, &address, sizeof value);
    ip->set_ipv4(value);
    MPA_LOG(OZN_INFO).put("DiscoveryManager: Added blacklisted VOZ %s to discovery request", host.c_str());
  }
  return true;
}

void DiscoveryManager::NewDiscoveryCounter() {
  const uint64_t value = ++discover_counter_;
  MPA_LOG(OZN_INFO).put("DiscoveryManager::NewDiscoveryCounter (%lu)", static_cast<unsigned long>(value));
}

std::string DiscoveryManager::DiscoveryEndpoint(const std::string& voz_uuid) const {
  return voz_uuid == node_uuid_ ? std::string(kLocalDiscovery) : "ozn://" + voz_uuid;
}

void DiscoveryManager::StoreResponse(const Response& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  response_ = response;
  answered_ = true;
}

void DiscoveryManager::CompleteCall(const rpc::Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_status_ = status;
  done_ = true;
  wake_.notify_one();
}

bool DiscoveryManager::AwaitCompletion() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_) {
    if (wake_.wait_until(lock, std::chrono::steady_clock::now() + timing_.answer_timeout) ==
            std::cv_status::timeout &&
        !done_) {
      return false;
    }
  }
  return true;
}

bool DiscoveryManager::DiscoverVoz(const VozInfo& voz, const std::vector<VozInfo>& blacklisted, Response* response) {
  messaging::DiscoveryRequestMsg request;
  if (!BuildDiscoveryRequest(blacklisted, request)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1015").put("DiscoveryManager: Failed to create discovery request");
    return false;
  }
  const messaging::GenericUnifiedMsg envelope = Envelope(request);
  MPA_LOG(OZN_DEBUG).put("DiscoveryManager: Generic message for Discovery Request prepared");
  const std::string endpoint = DiscoveryEndpoint(voz.uuid);
  MPA_LOG(OZN_INFO).put("DiscoveryManager: Requesting stub on %s with uuid %s, with ep %s", voz.endpoint.c_str(),
                        voz.uuid.c_str(), endpoint.c_str());
  boost::optional<Stub> stub;
  {
    auto created = std::make_shared<std::promise<boost::optional<Stub>>>();
    auto creator = boost::make_shared<rpc::StubFactory::StubCreator<Stub>>(
        provider_.stub_factory(), node_uuid_, endpoint, rpc::ClientContext(), kStubRetry,
        timing_.stub_timeout.count(), 0);
    creator->Create([created](const boost::optional<Stub>& made, rpc::StubCreationStatus) { created->set_value(made); });
    stub = created->get_future().get();
  }
  if (!stub) {
    MPA_LOG(OZN_INFO).put("DiscoveryManager: Stub creation timed out on endpoint %s", voz.endpoint.c_str());
    return false;
  }
  rpc::ClientContext context;
  context.client_id = node_uuid_;
  NewDiscoveryCounter();
  MPA_LOG(OZN_INFO).put("DiscoveryManager: Invoking discovery (%lu) on the stub",
                        static_cast<unsigned long>(discover_counter()));
  auto* observer = new DiscoveryObserver(weak_from_this(), voz.endpoint.url(), voz.uuid, discover_counter());
  {
    // An earlier attempt's answer is never handed back for this one.
    std::lock_guard<std::mutex> lock(mutex_);
    current_voz_uuid_ = voz.uuid;
    call_status_ = rpc::Status(rpc::Status::UNKNOWN);
    done_ = false;
    answered_ = false;
    response_.Clear();
  }
  stub->RpcMsgHandler(context, envelope, observer);
  const bool completed = AwaitCompletion();
  NewDiscoveryCounter();
  std::lock_guard<std::mutex> lock(mutex_);
  current_voz_uuid_.clear();
  if (!completed) {
    MPA_LOG(OZN_INFO).put("DiscoveryManager: Discovery response timed out on endpoint %s", voz.endpoint.c_str());
    return false;
  }
  if (!call_status_.ok()) {
    MPA_LOG(OZN_INFO).put("DiscoveryManager: Discovery failed on endpoint %s, status (%s)", voz.endpoint.c_str(),
                          call_status_.ToString().c_str());
    return false;
  }
  if (!answered_) {
    MPA_LOG(OZN_INFO).put("DiscoveryManager: Discovery failed on endpoint %s, status (%s)", voz.endpoint.c_str(),
                          "SUCCESS without a discovery response");
    return false;
  }
  *response = response_;
  return true;
}

}  // namespace ozn::mpa
