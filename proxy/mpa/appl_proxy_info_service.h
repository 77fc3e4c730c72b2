// Tells local daemons which of the managers' hubs exist and which is the
// master, with the node's uuid and the product version in effect: once, or
// as a stream refreshed after every configuration the engine accepted.
//
// Lock order: subscribers_ before state_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "talvor/ozn/messaging/applproxyinfo.rpc.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn::mpa {

class ApplProxyInfoService : public talvor::ozn::messaging::ApplProxyInfoService::Service {
 public:
  using Request = talvor::ozn::messaging::ApplProxyInfoReqMsg;
  using Response = talvor::ozn::messaging::ApplProxyInfoRspMsg;
  using Handle = boost::intrusive_ptr<rpc::CallHandle<Response>>;

  explicit ApplProxyInfoService(std::string host_uuid);
  ~ApplProxyInfoService() override;

  void GetApplProxyInfo(rpc::CallContext* context, const Request& request, const Handle& handle) override;
  void Subscribe(rpc::CallContext* context, const Request& request, const Handle& handle) override;

  // The hubs of an accepted configuration replace the ones held; a hub
  // without uuid ends the update before any subscriber hears of it.
  void UpdateConfiguration(const talvor::ozn::messaging::ConfigurationMsg& config,
                           const talvor::ozn::ProductVersionMsg& effective_version);

  // Subscriptions whose stream has not ended.
  size_t subscriber_count();

 private:
  struct Subscription {
    Handle handle;
    // Set by the call's end, on an RPC thread that may hold no lock of ours.
    std::shared_ptr<std::atomic<bool>> ended;
  };

  // The caller holds subscribers_mutex_.
  void SendHistoryToSubscriber(const Handle& handle);
  void DropEndedSubscriptions();
  Response HubsMessage();

  const std::string host_uuid_;
  std::unordered_map<std::string, Subscription> subscribers_;
  talvor::ozn::ProductVersionMsg effective_version_;
  std::unordered_map<std::string, bool> masters_;
  std::mutex subscribers_mutex_;
  std::mutex state_mutex_;
};

}  // namespace ozn::mpa
