#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/transport/agg_svc_mpa_client.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/channel/mpa_client.h"

namespace ozn::exporter {

namespace {
constexpr const char* kOp = "SendMsg";
}  // namespace

bool AggSvcMpaClient::SendMsgToMpaWrapper(const std::string& payload, const std::string& type,
                                          const std::string& correlation_id, const std::string& routing_key) {
  AGG_LOG(OZN_DEBUG).put("[%s] Sending message to MPA\n", "SendMsgToMpaWrapper");
  return SendMsg(reinterpret_cast<const uint8_t*>(payload.data()), int32_t(payload.size()), type, correlation_id,
                 routing_key);
}

bool AggSvcMpaClient::SendMsg(const uint8_t* data, int32_t length, const std::string& type,
                              const std::string& correlation_id, const std::string& routing_key) {
  AGG_LOG(OZN_DEBUG).put("[%s] Sending message to MPA (payloadType:%s, msgLen:%d)\n", kOp, type.c_str(), length);
  std::shared_ptr<MpaClient> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    channel = channel_;
  }
  if (!channel) return false;
  if (channel->state() == MpaClient::Disconnected && !channel->acknowledged()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10066").put("[%s] MPA is not connected, do nothing\n", kOp);
    return false;
  }
  rmqClientMessage message{};
  message.cookieId = channel->cookie();
  message.payloadLen = length > 0 ? length : 0;
  // The library only reads the payload, copying it into its frame.
  message.payload = const_cast<uint8_t*>(data);
  AGG_LOG(OZN_DEBUG).put("[%s] Sending msg to mpa with payload of length %ld\n", kOp, long(length));
  std::string content_type = "application/protobuf";
  message.amqpContentType = content_type.data();

  OznMpa::bson header;
  OznMpa::bson_init(&header);
  OznMpa::bson_append_string_n(&header, "__TypeId__", type.c_str(), int(type.size()));
  if (!correlation_id.empty()) {
    OznMpa::bson_append_string_n(&header, "amqp_correlationId", correlation_id.c_str(), int(correlation_id.size()));
    AGG_LOG(OZN_DEBUG).put("[%s] Appended correlation id: %s\n", kOp, correlation_id.c_str());
  }
  OznMpa::bson_finish(&header);
  message.amqpHeaders = &header;
  std::string key = routing_key;
  message.amqpRoutingKey = key.data();
  AGG_LOG(OZN_DEBUG).put("[%s] Appended routing key: %s\n", kOp, key.c_str());
  const bool reply = !correlation_id.empty();
  message.msgType = reply ? kRmqClientRpcResponse : kRmqTolvenPayload;
  AGG_LOG(OZN_DEBUG).put("[%s] MsgType RPC/PUBLISH: %s\n", kOp, reply ? "RMQ_CLIENT_RPC_RESPONSE" : "RMQ_TOLVEN_PAYLOAD");
  AGG_LOG(OZN_DEBUG).put("[%s] Invoking rmqClient_SendToTOLVEN\n", kOp);
  const int32_t rc = channel->SendMsg(&message);
  OznMpa::bson_destroy(&header);
  if (rc != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10067").put("[%s] failed to send message to mpa\n", kOp);
    return false;
  }
  AGG_LOG(OZN_DEBUG).put("[%s] Sent message to MPA for app (%s)", kOp, application_.c_str());
  return true;
}

}  // namespace ozn::exporter
