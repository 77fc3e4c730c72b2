#include "proxy/mpa/appl_proxy_info_service.h"

#include "proxy/mpa/mpa_log.h"
#include "proxy/mpa/uuid_words.h"
#include "rpc/binding/call_context.h"

namespace ozn::mpa {

namespace {

namespace messaging = talvor::ozn::messaging;

void SetUuid(const std::string& text, talvor::ozn::UuidMsg& uuid) {
  uint64_t left = 0;
  uint64_t right = 0;
  UuidWordsFromString(text, left, right);
  uuid.set_left(left);
  uuid.set_right(right);
}

}  // namespace

ApplProxyInfoService::ApplProxyInfoService(std::string host_uuid) : host_uuid_(std::move(host_uuid)) {}

ApplProxyInfoService::~ApplProxyInfoService() = default;

// The caller holds state_mutex_.
ApplProxyInfoService::Response ApplProxyInfoService::HubsMessage() {
  Response message;
  SetUuid(host_uuid_, *message.mutable_host_uuid());
  for (const auto& [uuid, master] : masters_) {
    messaging::ApplProxyInfoMsg* hub = message.add_applproxy_info();
    SetUuid(uuid, *hub->mutable_id());
    hub->set_master(master);
  }
  return message;
}

void ApplProxyInfoService::GetApplProxyInfo(rpc::CallContext*, const Request&, const Handle& handle) {
  MPA_LOG(OZN_DEBUG).put("ApplProxyInfoService: GetApplProxyInfo invoked");
  Response message;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    message = HubsMessage();
  }
  handle->writer()->Last(message);
}

void ApplProxyInfoService::Subscribe(rpc::CallContext* context, const Request& request, const Handle& handle) {
  const std::string client = context->server_context.client_id;
  MPA_LOG(OZN_DEBUG).put("ApplProxyInfoService: Subscribe called by %s with request = {\n%s}", client.c_str(),
                         request.DebugString().c_str());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  context->status_callback = [ended](const rpc::Status&) { *ended = true; };
  std::lock_guard<std::mutex> lock(subscribers_mutex_);
  DropEndedSubscriptions();
  // A client subscribing again takes over its entry; the old stream goes quiet.
  subscribers_[client] = Subscription{handle, ended};
  SendHistoryToSubscriber(handle);
}

void ApplProxyInfoService::SendHistoryToSubscriber(const Handle& handle) {
  MPA_LOG(OZN_INFO).put("ApplProxyInfoService: SendHistoryToSubscriber");
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (masters_.empty()) {
    MPA_LOG(OZN_INFO).put("ApplProxyInfoService: Empty master map");
    return;
  }
  Response message = HubsMessage();
  *message.mutable_effective_product_version() = effective_version_;
  handle->writer()->Next(message);
}

void ApplProxyInfoService::DropEndedSubscriptions() {
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (*it->second.ended || it->second.handle->connection_closed()) {
      MPA_LOG(OZN_DEBUG).put("ApplProxyInfoService: subscription of %s ended", it->first.c_str());
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ApplProxyInfoService::UpdateConfiguration(const messaging::ConfigurationMsg& config,
                                               const talvor::ozn::ProductVersionMsg& effective_version) {
  MPA_LOG(OZN_INFO).put("ApplProxyInfoService: UpdateConfiguration");
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    masters_.clear();
    for (const messaging::ApplProxyCfgMsg& hub : config.applproxy_info()) {
      if (!hub.has_uuid()) {
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA1033").put("applProxyInfo msg has no uuid field");
        return;
      }
      for (const messaging::EntityInfoMsg& entity : hub.entity()) {
        if (!entity.has_entity_type()) {
          MPA_LOG(OZN_ERROR).tag("errorCode:MPA1033").put("EntityInfoMsg is missing value for entity_type field");
          continue;
        }
        if (entity.entity_type() != messaging::EntityInfoMsg::ENTITY_MP) continue;
        masters_[UuidWordsToString(hub.uuid().left(), hub.uuid().right())] = entity.has_master() && entity.master();
        break;
      }
    }
    if (config.has_product_version()) effective_version_ = effective_version;
  }
  std::lock_guard<std::mutex> lock(subscribers_mutex_);
  DropEndedSubscriptions();
  for (const auto& [client, subscription] : subscribers_) {
    SendHistoryToSubscriber(subscription.handle);
    MPA_LOG(OZN_INFO).put("ApplProxyInfoService: Sent voz info to client - %s", client.c_str());
  }
  MPA_LOG(OZN_INFO).put("ApplProxyInfoService: Sent voz info to all subscribers.");
}

size_t ApplProxyInfoService::subscriber_count() {
  std::lock_guard<std::mutex> lock(subscribers_mutex_);
  DropEndedSubscriptions();
  return subscribers_.size();
}

}  // namespace ozn::mpa
