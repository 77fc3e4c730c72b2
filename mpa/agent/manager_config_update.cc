#include "mpa/agent/manager_config_update.h"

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

ConfigUpdateMsgHandler::ConfigUpdateMsgHandler(std::weak_ptr<RmqClient> client, std::weak_ptr<RmqInfo> rmqInfo,
                                               std::weak_ptr<MpaConfig> config, std::weak_ptr<FE> engine)
    : client_(std::move(client)), rmqInfo_(std::move(rmqInfo)), config_(std::move(config)), engine_(std::move(engine)) {}

bool ConfigUpdateMsgHandler::HandleMessage(std::shared_ptr<RmqMessage> message) {
  if (!message) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106").put("null rmq message in config update message handler");
    return false;
  }
  if (message->GetType() != kConfigurationUpdateType) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106")
        .put("Config update msg has invalid message type %s", message->GetType().c_str());
    return false;
  }
  talvor::ozn::messaging::ConfigurationMsg update;
  const std::shared_ptr<RmqBody> body = message->GetBody();
  if (!body || !update.ParseFromArray(body->GetData(), static_cast<int>(body->GetSize()))) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106").put("Unable to parse ConfigurationMsg from body");
    return false;
  }
  const std::shared_ptr<MpaConfig> config = LockOrThrow(config_);
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  auto cluster = std::make_shared<RmqBrokerCluster>();
  const std::shared_ptr<RmqBrokerCluster> current = config->GetBrokerCluster();
  if (!current || current->Count() == 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("The old cluster is empty. Previous configuration is invalid");
    return false;
  }
  const std::shared_ptr<RmqBroker> master = current->GetMaster();
  if (!master) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Unable to find a master broker in the cluster");
    return false;
  }
  // The agent stays on the master discovery assigned; an update adds
  // brokers behind it.
  cluster->AddMaster(std::make_shared<RmqBroker>(master->GetIpAddress(), master->GetFqdn(),
                                                 std::to_string(master->GetPort()), master->GetVirtualHost(),
                                                 master->GetThumbprint()));
  MPA_LOG(OZN_DEBUG).put("Processing new configuration update message");
  if (!config->ProcessConfigurationMsg(update, info, cluster)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Configuration msg received was invalid");
    return false;
  }
  if (!config->InstallBrokerCluster(cluster)) return false;
  if (!HandOverApplianceProxies(&update, *LockOrThrow(engine_), "Failed to update voz configuration")) return false;
  MPA_LOG(OZN_INFO).put("Updated %s with new configuration from manager", config->GetConfigFile().c_str());
  return true;
}

}  // namespace OznMpa
