// The managers' pushed configuration changes: the broker cluster rebuilt
// behind the master discovery assigned, the accounts, heartbeat interval
// and hash updated, the broker list persisted, and the appliance proxies
// handed over where the host qualifies.
#pragma once

#include <memory>

#include "mpa/agent/routing_registry.h"

namespace OznMpa {

class FE;
class MpaConfig;
class RmqClient;
class RmqInfo;

inline constexpr const char* kConfigurationUpdateType = "com.talvor.ozn.messaging.configuration.Update";

class ConfigUpdateMsgHandler : public MsgHandler {
 public:
  ConfigUpdateMsgHandler(std::weak_ptr<RmqClient> client, std::weak_ptr<RmqInfo> rmqInfo,
                         std::weak_ptr<MpaConfig> config, std::weak_ptr<FE> engine);
  bool HandleMessage(std::shared_ptr<RmqMessage> message) override;

 private:
  std::weak_ptr<RmqClient> client_;
  std::weak_ptr<RmqInfo> rmqInfo_;
  std::weak_ptr<MpaConfig> config_;
  std::weak_ptr<FE> engine_;
};

}  // namespace OznMpa
