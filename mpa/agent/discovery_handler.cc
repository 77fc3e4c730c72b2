#include "mpa/agent/discovery_handler.h"

#include <array>

#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/node_identity.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {

namespace {

namespace messaging = talvor::ozn::messaging;

constexpr int kQueuesPerSide = 2;

// Both queues of one side, or false with the warning naming the field.
bool TakeQueues(const google::protobuf::RepeatedPtrField<std::string>& queues, const char* field,
                std::string& first, std::string& second, const char* firstName, const char* secondName) {
  if (queues.size() != kQueuesPerSide) {
    MPA_LOG(OZN_WARNING).put("MPA is expecting Onboarding Response::%s having 2 queues but got %d", field,
                             queues.size());
    return false;
  }
  first = queues[0];
  second = queues[1];
  MPA_LOG(OZN_DEBUG).put("%s : %s", firstName, first.c_str());
  MPA_LOG(OZN_DEBUG).put("%s : %s", secondName, second.c_str());
  return true;
}

// The master broker the managers assigned, or null after its error line.
std::shared_ptr<RmqBroker> MasterBroker(MpaConfig& config, const messaging::BrokerMsg& message,
                                        const std::shared_ptr<RmqInfo>& info) {
  std::string fqdn, ip, port, vhost, thumbprint;
  if (!config.ParseBrokerMsg(message, info, fqdn, ip, port, vhost, thumbprint)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Unable to process master broker info");
    return nullptr;
  }
  if (ip.empty() || port.empty() || thumbprint.empty() || vhost.empty()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Discovery Response: Invalid master broker entry");
    MPA_LOG(OZN_WARNING).put("Master broker ip: %s port: %s thumbprint: %s vhost: %s", ip.c_str(), port.c_str(),
                             thumbprint.c_str(), vhost.c_str());
    return nullptr;
  }
  std::array<uint8_t, kThumbprintSize> bytes{};
  if (!config.ThumbprintToBytes(thumbprint, bytes.data(), kThumbprintSize)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107")
        .put("Bad thumbprint in config file. Unable to convert from string to bytes\n");
    return nullptr;
  }
  MPA_LOG(OZN_INFO).put(">> Successfully found new master broker ip: %s port: %s", ip.c_str(), port.c_str());
  return std::make_shared<RmqBroker>(ip, fqdn, port, vhost, bytes.data());
}

// The vertical map: the first entry for a vertical wins, empty ones skipped.
void TakeVerticals(const messaging::DiscoveryResponseMsg& response, RmqInfo& info) {
  if (response.management_vertical_queue_map_size() == 0) return;
  info.verticals.clear();
  for (const messaging::ManagementVerticalQueueMapMsg& entry : response.management_vertical_queue_map()) {
    if (!entry.has_vertical() || entry.queues_size() == 0 || info.verticals.count(entry.vertical())) continue;
    std::vector<std::string> queues;
    for (const std::string& queue : entry.queues()) {
      MPA_LOG(OZN_DEBUG).put("Adding vertical:%s, queue:%s", entry.vertical().c_str(), queue.c_str());
      queues.push_back(queue);
    }
    info.verticals.emplace(entry.vertical(), std::move(queues));
  }
}

}  // namespace

DiscoveryMsgHandler::DiscoveryMsgHandler(std::string queueName, RmqClient* client, std::shared_ptr<RmqInfo> rmqInfo,
                                         std::weak_ptr<MpaConfig> config, FE* engine)
    : client_(client),
      rmqInfo_(std::move(rmqInfo)),
      config_(std::move(config)),
      engine_(engine),
      queueName_(std::move(queueName)) {}

bool DiscoveryMsgHandler::HandleMessage(std::shared_ptr<RmqMessage> message) {
  if (!message) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106").put("null rmq message in discovery message handler");
    return false;
  }
  if (!ProcessDiscoveryResponse(message)) {
    MPA_LOG(OZN_WARNING).put("Unable to handle discovery reply");
    return false;
  }
  if (!engine_->PostEvent(FE::DISC_OK, FE::kPostSeconds)) {
    MPA_LOG(OZN_WARNING).put("Unable to signal discovery ok");
    return false;
  }
  if (!client_->CancelQueue(queueName_)) {
    MPA_LOG(OZN_WARNING).put("Unable to stop consuming discovery Q: %s", queueName_.c_str());
    return false;
  }
  return true;
}

bool DiscoveryMsgHandler::ProcessDiscoveryResponse(const std::shared_ptr<RmqMessage>& message) {
  const std::shared_ptr<MpaConfig> config = LockOrThrow(config_);
  MPA_LOG(OZN_DEBUG).put("Got onboard/discovery reply: %zu", static_cast<size_t>(message->GetBodySize()));
  messaging::DiscoveryResponseMsg response;
  const std::shared_ptr<RmqBody> body = message->GetBody();
  if (!body || !response.ParseFromArray(body->GetData(), static_cast<int>(body->GetSize()))) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106").put("Unable to parse DiscoveryResponseMsg from body");
    return false;
  }
  auto cluster = std::make_shared<RmqBrokerCluster>();
  auto info = std::make_shared<RmqInfo>(config->GetAccountName());
  if (response.has_client_id()) info->clientId = response.client_id();
  MPA_LOG(OZN_DEBUG).put("clientId : %s", info->clientId.c_str());
  if (response.has_management_plane_exchange()) info->mpExchange = response.management_plane_exchange();
  MPA_LOG(OZN_DEBUG).put("mpExchange : %s", info->mpExchange.c_str());
  if (response.has_management_client_exchange()) info->mpClientExchange = response.management_client_exchange();
  MPA_LOG(OZN_DEBUG).put("mpClientExchange : %s", info->mpClientExchange.c_str());
  if (!TakeQueues(response.management_queues(), "management_queues", info->mpQueue0, info->mpQueue1, "mpQueue0",
                  "mpQueue1")) {
    return false;
  }
  if (response.has_client_exchange()) info->clientExchange = response.client_exchange();
  MPA_LOG(OZN_DEBUG).put("clientExchange : %s", info->clientExchange.c_str());
  if (!TakeQueues(response.client_queues(), "client_queues", info->clientQueue0, info->clientQueue1, "clientQueue0",
                  "clientQueue1")) {
    return false;
  }
  if (!response.has_master_broker()) {
    MPA_LOG(OZN_WARNING).put("Discovery response: Does not have master broker details ");
    return false;
  }
  const std::shared_ptr<RmqBroker> master = MasterBroker(*config, response.master_broker(), info);
  if (!master) return false;
  cluster->AddMaster(master);
  if (response.has_queue_prefix()) info->queuePrefix = response.queue_prefix();
  MPA_LOG(OZN_DEBUG).put("queuePrefix : %s", info->queuePrefix.c_str());
  if (response.has_configuration()) {
    MPA_LOG(OZN_DEBUG).put("Processing configuration msg inside discovery response");
    if (!config->ProcessConfigurationMsg(response.configuration(), info, cluster)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Discovery Response: Invalid configuration message");
      return false;
    }
  }
  TakeVerticals(response, *info);

  if (!config->InstallBrokerCluster(cluster)) return false;
  if (!HandOverApplianceProxies(response.has_configuration() ? &response.configuration() : nullptr, *engine_,
                                "Failed to update appliance info config")) {
    return false;
  }
  *rmqInfo_ = *info;
  return true;
}

}  // namespace OznMpa
