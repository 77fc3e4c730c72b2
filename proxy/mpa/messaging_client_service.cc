#include "proxy/mpa/messaging_client_service.h"

#include "proxy/mpa/mpa_log.h"
#include "rpc/binding/call_context.h"

namespace ozn::mpa {

namespace {

namespace messaging = talvor::ozn::messaging;

constexpr const char* kPingRequest = "com.talvor.ozn.messaging.PingRequestMsg";
constexpr const char* kPingResponse = "com.talvor.ozn.messaging.PingResponseMsg";
constexpr const char* kHeartbeat = "com.talvor.ozn.messaging.HeartbeatMsg";
constexpr const char* kHeartbeatResponse = "com.talvor.ozn.messaging.HeartbeatResponseMsg";
constexpr const char* kReassignHint = "com.talvor.ozn.messaging.ReassignHintMsg";
constexpr const char* kReassignHintResponse = "com.talvor.ozn.messaging.ReassignHintResponseMsg";
constexpr const char* kConfiguration = "com.talvor.ozn.messaging.ConfigurationMsg";
constexpr const char* kReassignGone =
    "ReassignHint: ForwardingEngine already deleted. Skipping updating the hint in the ForwardingEngine.";

}  // namespace

MessagingClientService::HubCheck MessagingClientService::FromHubsOf(std::shared_ptr<VozConfigManager> config) {
  return [config](const rpc::ServerContext& server) {
    const auto& digest = server.peer_authentication.certificate_sha256_digest();
    if (server.relayed() || !digest) return false;
    auto cluster = config->GetCluster();
    if (!cluster) return false;
    for (const VozInfo& hub : cluster->GetVozList()) {
      if (hub.certificate && hub.certificate->SHA256Digest() == *digest) return true;
    }
    return false;
  };
}

MessagingClientService::MessagingClientService(std::weak_ptr<MessagingEngine> engine, TimerFactory& timers,
                                               const TimerClock& clock, ConfigHash* config_hash, HubCheck from_hub)
    : engine_(std::move(engine)),
      config_hash_(config_hash),
      from_hub_(std::move(from_hub)),
      heartbeat_(std::make_shared<HeartbeatManager>(timers, clock, engine_, config_hash_)) {}

MessagingClientService::~MessagingClientService() { heartbeat_->Stop(); }

template <class T>
bool MessagingClientService::Admit(rpc::CallContext* context, const char* method, const Handle<T>& handle) {
  const rpc::ServerContext& server = context->server_context;
  if (from_hub_ && from_hub_(server)) return true;
  MPA_LOG(OZN_WARNING).put("MessagingClientService: refusing %s from %s: not a hub's connection", method,
                           server.remote_endpoint.c_str());
  handle->writer()->Error(rpc::Status(rpc::Status::PERMISSION_DENIED, "only the hubs may call this service"));
  return false;
}

void MessagingClientService::UpdateConfiguration(const rpc::CallContext& context,
                                                 const messaging::ConfigurationMsg& config) {
  auto engine = engine_.lock();
  if (!engine) {
    MPA_LOG(OZN_INFO).put(
        "MessagingConfigurationUpdated: ForwardingEngine already deleted. Skipping processing configuration update in "
        "the ForwardingEngine.");
    return;
  }
  if (!engine->ProcessConfig(config)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0139").put(
        "MessagingConfigurationUpdated: Error in processing updated configuration from endpoint: %s.",
        context.server_context.remote_endpoint.c_str());
  }
}

void MessagingClientService::Reset(const char* gone_line) {
  if (auto engine = engine_.lock()) {
    engine->SendResetSignal();
  } else {
    MPA_LOG(OZN_INFO).put("%s", gone_line);
  }
}

void MessagingClientService::MessagingConfigurationUpdated(rpc::CallContext* context,
                                                           const messaging::ConfigurationMsg& request,
                                                           const Handle<talvor::ozn::VoidMsg>& handle) {
  if (!Admit(context, "MessagingConfigurationUpdated", handle)) return;
  MPA_LOG(OZN_INFO).put("MessagingConfigurationUpdated: Received");
  UpdateConfiguration(*context, request);
  handle->writer()->Last(talvor::ozn::VoidMsg());
}

void MessagingClientService::Heartbeat(rpc::CallContext* context, const messaging::HeartbeatMsg& request,
                                       const Handle<messaging::HeartbeatResponseMsg>& handle) {
  if (!Admit(context, "Heartbeat", handle)) return;
  MPA_LOG(OZN_DEBUG).put("MessagingClientService: Heartbeat RPC invoked");
  heartbeat_->HeartbeatCallback(request.has_configuration_hash() ? std::optional<std::string>(request.configuration_hash())
                                                                 : std::nullopt);
  handle->writer()->Last(messaging::HeartbeatResponseMsg());
}

void MessagingClientService::ReassignHint(rpc::CallContext* context, const messaging::ReassignHintMsg&,
                                          const Handle<talvor::ozn::VoidMsg>& handle) {
  if (!Admit(context, "ReassignHint", handle)) return;
  MPA_LOG(OZN_INFO).put("ReassignHint: Received");
  Reset(kReassignGone);
  handle->writer()->Last(talvor::ozn::VoidMsg());
  MPA_LOG(OZN_INFO).put("ReassignHint: Response Sent");
}

void MessagingClientService::Ping(rpc::CallContext* context, const messaging::PingRequestMsg&,
                                  const Handle<messaging::PingResponseMsg>& handle) {
  if (!Admit(context, "Ping", handle)) return;
  MPA_LOG(OZN_INFO).put("Ping: Received");
  handle->writer()->Last(messaging::PingResponseMsg());
}

std::optional<messaging::FrameworkMpUnifiedMsg> MessagingClientService::Unified(
    const rpc::CallContext& context, const messaging::FrameworkHostUnifiedMsg& message) {
  const std::string& type = message.objecttype();
  messaging::FrameworkMpUnifiedMsg reply;
  if (type == kPingRequest) {
    MPA_LOG(OZN_INFO).put("MessagingClientService: Ping message received in FrameworkUnifiedMsg");
    reply.mutable_msg3();
    reply.set_objecttype(kPingResponse);
  } else if (type == kHeartbeat) {
    MPA_LOG(OZN_INFO).put("MessagingClientService: Heartbeat message received in FrameworkUnifiedMsg");
    const messaging::HeartbeatMsg& heartbeat = message.msg2();
    if (!heartbeat.has_heartbeat_id() || !heartbeat.has_session_id() || !heartbeat.has_configuration_hash()) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA0111").put(
          "Heartbeat message missing heartbeat_id or session_id or configuration_hash");
      return std::nullopt;
    }
    heartbeat_->HeartbeatCallback(heartbeat.configuration_hash());
    reply.mutable_msg2()->set_heartbeat_id(heartbeat.heartbeat_id());
    reply.mutable_msg2()->set_session_id(heartbeat.session_id());
    reply.set_objecttype(kHeartbeatResponse);
  } else if (type == kReassignHint) {
    MPA_LOG(OZN_INFO).put("MessagingClientService: ReassignHint message received in FrameworkUnifiedMsg");
    Reset(kReassignGone);
    reply.mutable_msg6();
    reply.set_objecttype(kReassignHintResponse);
  } else if (type == kConfiguration) {
    MPA_LOG(OZN_INFO).put("MessagingClientService: ConfigurationMsg message received in FrameworkUnifiedMsg");
    UpdateConfiguration(context, message.msg4());
    return messaging::FrameworkMpUnifiedMsg();  // an empty envelope
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA0140").put("MessagingClientService: Unknown message received");
    return std::nullopt;
  }
  return reply;
}

void MessagingClientService::RpcMsgHandler(rpc::CallContext* context, const messaging::GenericUnifiedMsg& request,
                                           const Handle<messaging::GenericUnifiedMsg>& handle) {
  if (!Admit(context, "RpcMsgHandler", handle)) return;
  messaging::FrameworkHostUnifiedMsg message;
  if (message.ParseFromString(request.msg())) {
    MPA_LOG(OZN_INFO).put("FrameworkHostUnifiedMsg received in GenericUnifiedMsg");
  }
  MPA_LOG(OZN_DEBUG).put("MessagingClientService: ObjectType of received message: %s", message.objecttype().c_str());
  const auto reply = Unified(*context, message);
  if (!reply) {
    // No answer is due, but a call left open would hold the caller and the
    // call's resources until the connection goes.
    handle->writer()->Error(rpc::Status(rpc::Status::INVALID_ARGUMENT, "no answer to this unified message"));
    return;
  }
  messaging::GenericUnifiedMsg generic;
  // A configuration is answered with an empty envelope.
  if (message.objecttype() != kConfiguration) generic.set_msg(reply->SerializeAsString());
  handle->writer()->Last(generic);
  const std::string& type = message.objecttype();
  if (type == kPingRequest) {
    MPA_LOG(OZN_INFO).put("MessagingClientService: Ping Response Sent");
  } else if (type == kHeartbeat) {
    MPA_LOG(OZN_INFO).put("MessagingClientService: Heartbeat Response Sent");
  } else if (type == kReassignHint) {
    MPA_LOG(OZN_INFO).put("MessagingClientService: ReassignHint Response Sent");
  } else {
    MPA_LOG(OZN_INFO).put("MessagingClientService: ConfigurationUpdated Response Sent");
  }
}

}  // namespace ozn::mpa
