#include "mpa/agent/heartbeat_handler.h"

#include "mpa/agent/action.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/heartbeat_monitor.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {

namespace {

constexpr const char* kTag = "errorCode:MPA111";
constexpr int kUnparsable = -1021;

// Runs on the monitor's thread too, which may outlive the handler by a
// blocked post: it holds nothing but the controller, weakly.
void SignalFailure(const std::weak_ptr<EndpointController>& reference) {
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA110").put("Missed or failed heartbeat. Signal ERROR to FE & Restart");
  const std::shared_ptr<EndpointController> controller = reference.lock();
  const std::shared_ptr<FE> engine = controller ? controller->GetEngine().lock() : nullptr;
  if (engine) engine->PostEvent(FE::ERROR, FE::kPostSeconds);
}

}  // namespace

HeartbeatMsgHandler::HeartbeatMsgHandler(std::weak_ptr<EndpointController> controller)
    : controller_(std::move(controller)) {
  const std::shared_ptr<RmqInfo> info = LockOrThrow(controller_)->GetRmqEndpoint()->GetRmqInfo();
  const auto interval = static_cast<unsigned>(info->heartbeatIntervalMs / 1000);
  monitor_ = std::make_shared<HeartBeatMonitor>(
      interval, [weak = controller_] { SignalFailure(weak); }, kHeartbeatStopSeconds, 0, kHeartbeatMisses);
}

HeartbeatMsgHandler::~HeartbeatMsgHandler() { monitor_.reset(); }

bool HeartbeatMsgHandler::OnHeartbeatFailure() {
  SignalFailure(controller_);
  return true;
}

bool HeartbeatMsgHandler::HandleMessage(std::shared_ptr<RmqMessage> message) {
  const std::shared_ptr<RmqEndpoint> endpoint = LockOrThrow(controller_)->GetRmqEndpoint();
  const std::shared_ptr<RmqClient> client = endpoint->GetClient();
  const std::shared_ptr<RmqInfo> info = endpoint->GetRmqInfo();
  if (!message) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Null message for heartbeat message handler");
    return false;
  }
  MPA_LOG(OZN_DEBUG).put("Entering Heartbeat Msg Handler");
  talvor::ozn::messaging::HeartbeatMsg heartbeat;
  const std::shared_ptr<RmqBody> body = message->GetBody();
  if (!body || !heartbeat.ParseFromArray(body->GetData(), static_cast<int>(body->GetSize()))) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Unable to parse HeartbeatMsg ERROR:%d", kUnparsable);
    return false;
  }
  if (!heartbeat.has_heartbeat_id() || !heartbeat.has_session_id() || !heartbeat.has_configuration_hash()) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Heartbeat message missing heartbeat_id or session_id or configuration_hash");
    return false;
  }
  const auto id = static_cast<unsigned long>(heartbeat.heartbeat_id());
  MPA_LOG(OZN_DEBUG).put("Heartbeat message: %lu %s", id, heartbeat.session_id().c_str());
  MPA_LOG(OZN_TRACE).put("Heartbeat message: heartbeat_id: %lu", id);
  MPA_LOG(OZN_TRACE).put("Heartbeat message: session_id: %s", heartbeat.session_id().c_str());
  MPA_LOG(OZN_TRACE).put("Heartbeat message: configuration_hash: %s", heartbeat.configuration_hash().c_str());
  if (heartbeat.configuration_hash() != info->configurationHash) {
    MPA_LOG(OZN_ERROR).tag(kTag).put("Heartbeat message: configuration_hash mismatch new [%s] -> old [%s]",
                                     heartbeat.configuration_hash().c_str(), info->configurationHash.c_str());
    OnHeartbeatFailure();
    return false;
  }
  client->SendHeartbeatResponse("", info->mpQueue0, heartbeat.heartbeat_id(), heartbeat.session_id());
  monitor_->Touch();
  return true;
}

}  // namespace OznMpa
