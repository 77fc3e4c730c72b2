// The managers' calls to this node: configuration updates, heartbeats,
// reassign hints and pings, direct or wrapped in a unified message. The
// service sits on the provider whose transport also listens on a local
// port, so it answers only calls that came over a hub's connection: a
// local process must not hand the node its own hubs.
#pragma once

#include <functional>
#include <memory>

#include "proxy/mpa/heartbeat_manager.h"
#include "proxy/mpa/mpa_defs.h"
#include "proxy/mpa/voz_config_manager.h"
#include "rpc/core/context.h"
#include "talvor/ozn/messaging/messaging.rpc.pb.h"

namespace ozn::mpa {

// The part of the forwarding engine the service calls.
class MessagingEngine : public ResetTarget {
 public:
  virtual bool ProcessConfig(const talvor::ozn::messaging::ConfigurationMsg& config) = 0;
};

class MessagingClientService : public talvor::ozn::messaging::MessagingClientService::Service {
 public:
  // True when a call came from one of the hubs.
  using HubCheck = std::function<bool(const rpc::ServerContext&)>;
  template <class T>
  using Handle = boost::intrusive_ptr<rpc::CallHandle<T>>;

  // Calls over a TLS connection whose peer shows the certificate of one of
  // the hubs now configured; relayed calls never pass.
  static HubCheck FromHubsOf(std::shared_ptr<VozConfigManager> config);

  MessagingClientService(std::weak_ptr<MessagingEngine> engine, TimerFactory& timers, const TimerClock& clock,
                         ConfigHash* config_hash, HubCheck from_hub);
  ~MessagingClientService() override;

  void MessagingConfigurationUpdated(rpc::CallContext* context, const talvor::ozn::messaging::ConfigurationMsg& request,
                                     const Handle<talvor::ozn::VoidMsg>& handle) override;
  void Heartbeat(rpc::CallContext* context, const talvor::ozn::messaging::HeartbeatMsg& request,
                 const Handle<talvor::ozn::messaging::HeartbeatResponseMsg>& handle) override;
  void ReassignHint(rpc::CallContext* context, const talvor::ozn::messaging::ReassignHintMsg& request,
                    const Handle<talvor::ozn::VoidMsg>& handle) override;
  void Ping(rpc::CallContext* context, const talvor::ozn::messaging::PingRequestMsg& request,
            const Handle<talvor::ozn::messaging::PingResponseMsg>& handle) override;
  void RpcMsgHandler(rpc::CallContext* context, const talvor::ozn::messaging::GenericUnifiedMsg& request,
                     const Handle<talvor::ozn::messaging::GenericUnifiedMsg>& handle) override;

  bool StartHeartbeat(uint32_t interval_ms) { return heartbeat_->Start(interval_ms); }
  void StopHeartbeat() { heartbeat_->Stop(); }
  HeartbeatManager& heartbeat() { return *heartbeat_; }

 private:
  // False (the call refused with PERMISSION_DENIED) for a caller that is no hub.
  template <class T>
  bool Admit(rpc::CallContext* context, const char* method, const Handle<T>& handle);
  void UpdateConfiguration(const rpc::CallContext& context, const talvor::ozn::messaging::ConfigurationMsg& config);
  void Reset(const char* gone_line);
  // The unified reply, or nothing when none is due.
  std::optional<talvor::ozn::messaging::FrameworkMpUnifiedMsg> Unified(
      const rpc::CallContext& context, const talvor::ozn::messaging::FrameworkHostUnifiedMsg& message);

  const std::weak_ptr<MessagingEngine> engine_;
  ConfigHash* const config_hash_;
  const HubCheck from_hub_;
  std::shared_ptr<HeartbeatManager> heartbeat_;
};

}  // namespace ozn::mpa
