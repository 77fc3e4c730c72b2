#include "mpa/channel/mpa_client_host_service.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "common/core/uuid.h"
#include "mpa/channel/mpa_client.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn {

namespace {

std::string RandomCorrelationId() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  const uint64_t words[2] = {generator(), generator()};
  UUID id;
  id.from_integers(words);
  return id.string();
}

}  // namespace

void MpaClientHostService::MpaRpcMsgHandler(rpc::CallContext* context, const Unified& unified, const Handle& handle) {
  std::string correlationId;
  if (unified.has_ctrlheaders()) {
    correlationId = unified.ctrlheaders().sessionid();
  } else {
    correlationId = RandomCorrelationId();
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientHostService::MpaRpcMsgHandler: no CtrlHeader, corelationId (%s)",
                                name_.c_str(), correlationId.c_str());
  }
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientHostService::MpaRpcMsgHandler: correlationId (%s)", name_.c_str(),
                               correlationId.c_str());
  MsgHandler(context, unified, correlationId, handle, false);
}

void MpaClientHostService::MpaMsgHandler(rpc::CallContext* context, const Unified& unified,
                                         const VoidHandle& handle) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientHostService::MpaMsgHandler", name_.c_str());
  MsgHandler(context, unified, "", Handle(), true);
  handle->writer()->Last(talvor::ozn::VoidMsg());
}

void MpaClientHostService::MsgHandler(rpc::CallContext* context, const Unified& unified,
                                      const std::string& correlationId, const Handle& handle, bool oneWay) {
  rmqClientMessage message{};
  OznMpa::bson headers;
  OznMpa::bson_init(&headers);
  std::string appType;
  if (!BuildRmqClientMessage(unified, context, &headers, correlationId, &message, appType, oneWay)) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientHostService::MsgHandler: corelationId (%s), %sFailed to Build Client Message ",
                                   name_.c_str(), correlationId.c_str(), oneWay ? "Publish, " : "");
  } else if (const auto app = GetApp(appType); !app) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientHostService::MsgHandler: no application (%s), corelationId (%s)",
                                   name_.c_str(), appType.c_str(), correlationId.c_str());
    // Nobody would ever answer the parked call: end it here.
    if (!oneWay && handle && handle->writer()) {
      handle->writer()->Error(rpc::Status(rpc::Status::NOT_FOUND, "no application " + appType));
    }
  } else if (oneWay) {
    app->SendMsgToVertical(&message);
  } else if (app->IsCorelationIdInCallHandleMap(correlationId)) {
    MPACLIENT_LOG(OZN_WARNING).put("MpaClientHostService::MsgHandler: [%s] corelationId (%s) already present in call handle map",
                                   appType.c_str(), correlationId.c_str());
  } else {
    app->AddToCallHandleMap(correlationId, handle);
    app->SendMsgToVertical(&message);
  }
  CleanupRmqClientMessage(&headers, &message);
}

bool MpaClientHostService::BuildRmqClientMessage(const Unified& unified, rpc::CallContext* context,
                                                 OznMpa::bson* headers, const std::string& correlationId,
                                                 rmqClientMessage* message, std::string& appType, bool oneWay) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientHostService::BuildRmqClientMessage:GenericUnifiedMsg :: %s",
                               name_.c_str(), unified.ShortDebugString().c_str());
  std::string type;
  std::unique_ptr<google::protobuf::Message> host(GetHostUnifiedMsg(unified, type));
  if (!host) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientHostService::BuildRmqClientMessage: Unable to get HostUnifiedMsg",
                                   name_.c_str());
    return false;
  }
  appType = GetAppType(host.get());
  const std::string voz = context ? context->server_context.client_id : std::string();
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientHostService::BuildRmqClientMessage: voz_uuid=(%s), corelationId=(%s)",
                               name_.c_str(), voz.c_str(), correlationId.c_str());
  OznMpa::bson_append_string_n(headers, "__TypeId__", type.c_str(), static_cast<int>(type.size()));
  if (!oneWay) {
    OznMpa::bson_append_string_n(headers, "amqp_correlationId", correlationId.c_str(),
                                 static_cast<int>(correlationId.size()));
    OznMpa::bson_append_string_n(headers, "amqp_replyTo", voz.c_str(), static_cast<int>(voz.size()));
  }
  OznMpa::bson_finish(headers);
  // As the bus library delivers them: the document's bytes.
  message->amqpHeaders = const_cast<uint8_t*>(OznMpa::bson_data(headers));
  message->msgType = oneWay ? kRmqMpPublish : kRmqMpRpcRequest;
  message->cookieId = 0;
  message->appType = const_cast<char*>(appType.c_str());
  google::protobuf::Message* request = GetRequestMsg(host.get());
  if (!request) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientHostService::BuildRmqClientMessage: fail to derive message",
                                   name_.c_str());
    return false;
  }
  std::string bytes;
  if (auto* raw = dynamic_cast<talvor::ozn::messaging::RawPayloadMsg*>(request)) {
    if (!raw->has_msg()) {
      MPACLIENT_LOG(OZN_WARNING).put("MpaClientHostService::BuildRmqClientMessage: [%s] Invalid raw message",
                                     name_.c_str());
      return false;
    }
    bytes = raw->msg();
  } else if (!request->SerializeToString(&bytes)) {
    MPACLIENT_LOG(OZN_WARNING).put("MpaClientHostService::BuildRmqClientMessage: [%s] Unable to serialize message",
                                   name_.c_str());
    return false;
  }
  message->payload = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  if (!message->payload) {
    MPACLIENT_LOG(OZN_WARNING).put("MpaClientHostService::BuildRmqClientMessage: [%s] Unable to allocate memory for payload",
                                   name_.c_str());
    return false;
  }
  std::memcpy(message->payload, bytes.data(), bytes.size());
  message->payloadLen = static_cast<int64_t>(bytes.size());
  if (oneWay) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientHostService Received: Publish msg, type (%s)", name_.c_str(), type.c_str());
  } else {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientHostService Received: Msg type (%s)corelationId (%s) from VOZ (%s)",
                                name_.c_str(), type.c_str(), correlationId.c_str(), voz.c_str());
  }
  return true;
}

void MpaClientHostService::CleanupRmqClientMessage(OznMpa::bson* headers, rmqClientMessage* message) {
  OznMpa::bson_destroy(headers);
  message->amqpHeaders = nullptr;
  std::free(message->payload);
  message->payload = nullptr;
}

}  // namespace ozn
