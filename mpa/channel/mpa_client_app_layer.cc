#include "mpa/channel/mpa_client_app_layer.h"

#include <cstdlib>
#include <cstring>

#include "mpa/channel/mpa_client.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn {

using talvor::ozn::messaging::RawPayloadMsg;

MpaClientAppSpecific::MpaClientAppSpecific(const std::string& appType, const std::shared_ptr<MpaClient>& client)
    : appType_(appType), client_(client) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific Ctor", appType_.c_str());
}

MpaClientAppSpecific::~MpaClientAppSpecific() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific Dtor", appType_.c_str());
}

std::optional<std::string> MpaClientAppSpecific::GetStringObjectFromBson(const void* headers, const char* key) const {
  const auto* document = static_cast<const OznMpa::bson*>(headers);
  if (!document || !document->finished) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific GetStringObjectFromBson Null Bson (%s)", appType_.c_str(),
                                key);
    return std::nullopt;
  }
  OznMpa::bson_iterator it;
  OznMpa::bson_iterator_from_buffer_n(&it, OznMpa::bson_data(document),
                                      static_cast<size_t>(OznMpa::bson_size(document)));
  while (OznMpa::bson_iterator_next(&it) != OznMpa::BSON_EOO) {
    if (OznMpa::bson_iterator_type(&it) == OznMpa::BSON_STRING && std::strcmp(OznMpa::bson_iterator_key(&it), key) == 0) {
      return std::string(OznMpa::bson_iterator_string(&it));
    }
  }
  return std::nullopt;
}

bool MpaClientAppSpecific::GetGenericUnifiedMsg(Unified& unified, rmqClientMessage* message,
                                                const std::string& correlationId, std::string& type) {
  const auto typeId = GetStringObjectFromBson(message->amqpHeaders, "__TypeId__");
  if (!typeId) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific::GetGenericUnifiedMsg: Failed to get object type from bson",
                                appType_.c_str());
    return false;
  }
  type = *typeId;
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific::GetGenericUnifiedMsg: type %s, correlationId %s",
                               appType_.c_str(), type.c_str(), correlationId.c_str());
  std::unique_ptr<google::protobuf::Message> mpUnified(GetMpUnifiedMsg(type));
  if (!mpUnified) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAppSpecific::GetGenericUnifiedMsg Unable to get MpUnifiedMsg",
                                   appType_.c_str());
    return false;
  }
  google::protobuf::Message* request = GetRequestMsg(mpUnified.get(), type);
  if (!request) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAppSpecific::GetGenericUnifiedMsg msg NULL for type %s",
                                   appType_.c_str(), type.c_str());
    return false;
  }
  const char* payload = reinterpret_cast<const char*>(message->payload);
  const int length = message->payload ? static_cast<int>(message->payloadLen) : 0;
  if (auto* raw = dynamic_cast<RawPayloadMsg*>(request)) {
    raw->set_msg(payload ? std::string(payload, static_cast<size_t>(length)) : std::string());
  } else if (!request->ParseFromArray(payload, length)) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAppSpecific::GetGenericUnifiedMsg Failed to parse protobuf msg for type %s",
                                   appType_.c_str(), type.c_str());
    return false;
  }
  std::string bytes;
  if (!mpUnified->SerializeToString(&bytes)) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific::GetGenericUnifiedMsg: Could not serialize to string.",
                                appType_.c_str());
    return false;
  }
  if (!correlationId.empty()) unified.mutable_ctrlheaders()->set_sessionid(correlationId);
  unified.set_msg(bytes);
  return true;
}

int32_t MpaClientAppSpecific::SendRequest(rmqClientMessage* message, bool publish, const std::string& vozId,
                                          const std::string& correlationId) {
  Unified unified;
  std::string type;
  int32_t result = -1;
  if (GetGenericUnifiedMsg(unified, message, correlationId, type)) {
    result = publish ? client_->MsgHandler(unified, vozId, GetVoidCallObserver())
                     : client_->RpcMsgHandler(unified, vozId, GetRpcCallObserver(message));
  }
  const char* kind = publish ? "Publish," : "";
  if (result == 0) {
    if (!vozId.empty()) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] SendRequest: To VOZ (%s), %s type (%s), correlationId (%s) Success.",
                                  appType_.c_str(), vozId.c_str(), kind, type.c_str(), correlationId.c_str());
    } else {
      MPACLIENT_LOG(OZN_INFO).put("[%s] SendRequest: To Master VOZ, %s type (%s) correlationId (%s) Success.",
                                  appType_.c_str(), kind, type.c_str(), correlationId.c_str());
    }
  } else if (!vozId.empty()) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] SendRequest: Failed to send msg to VOZ (%s), %s type (%s), correlationId (%s), ret (%d)",
                                appType_.c_str(), vozId.c_str(), kind, type.c_str(), correlationId.c_str(), result);
  } else {
    MPACLIENT_LOG(OZN_INFO).put("[%s] SendRequest: Failed to send msg Master VOZ, %s type (%s), correlationId (%s), ret (%d)",
                                appType_.c_str(), kind, type.c_str(), correlationId.c_str(), result);
  }
  return result;
}

int32_t MpaClientAppSpecific::SendMsg(rmqClientMessage* message, const std::string& vozId) {
  std::string target = vozId;
  if (target.empty() && IsMsgWithVozId(message) && message->amqpRoutingKey) target = message->amqpRoutingKey;
  const bool publish = message->msgType == kRmqTolvenPayload || message->msgType == kRmqClientPublish;
  return SendRequest(message, publish, target, "");
}

int32_t MpaClientAppSpecific::RespondMsg(rmqClientMessage* message) {
  std::string correlationId = GetStringObjectFromBson(message->amqpHeaders, "amqp_correlationId").value_or("");
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific::RespondMsg corelationId (%s)", appType_.c_str(),
                               correlationId.c_str());
  if (IsCorelationIdInCallHandleMap(correlationId)) {
    Handle handle = GetFromCallHandleMap(correlationId);
    if (!handle) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific::RespondMsg null handle for corelationId: %s",
                                  appType_.c_str(), correlationId.c_str());
      return -1;
    }
    RemoveFromCallHandleMap(correlationId);
    Unified unified;
    std::string type;
    if (!GetGenericUnifiedMsg(unified, message, correlationId, type)) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] RespondMsg : Failed to send response with type (%s) corelationId (%s)",
                                  appType_.c_str(), type.c_str(), correlationId.c_str());
      return -1;
    }
    handle->writer()->Last(unified);
    MPACLIENT_LOG(OZN_INFO).put("[%s] RespondMsg : Sent response with type (%s) corelationId (%s)", appType_.c_str(),
                                type.c_str(), correlationId.c_str());
    return 0;
  }
  if (message->amqpRoutingKey) {
    const std::string target = message->amqpRoutingKey;
    if (!WithCorrelationId()) correlationId.clear();
    MPACLIENT_LOG(OZN_INFO).put("[%s] RespondMsg : Sending response as a request to VOZ (%s), corelationId (%s)",
                                appType_.c_str(), target.c_str(), correlationId.c_str());
    return SendRequest(message, true, target, correlationId);
  }
  MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific::RespondMsg Invalid corealtionId (%s) and empty amqpRoutingKey",
                              appType_.c_str(), correlationId.c_str());
  return -1;
}

void MpaClientAppSpecific::AddToCallHandleMap(const std::string& correlationId, const Handle& handle) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific AddToCallHandleMap", appType_.c_str());
  boost::unique_lock<boost::shared_mutex> lock(mapLock_);
  if (callHandles_.count(correlationId)) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAppSpecific AddToCallHandleMap Handle with corelationId (%s) already present",
                                   appType_.c_str(), correlationId.c_str());
    return;
  }
  callHandles_[correlationId] = handle;
  insertionTimes_[correlationId] = Clock::now();
}

MpaClientAppSpecific::Handle MpaClientAppSpecific::GetFromCallHandleMap(const std::string& correlationId) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific GetFromCallHandleMap", appType_.c_str());
  boost::shared_lock<boost::shared_mutex> lock(mapLock_);
  auto it = callHandles_.find(correlationId);
  return it == callHandles_.end() ? Handle() : it->second;
}

bool MpaClientAppSpecific::IsCorelationIdInCallHandleMap(const std::string& correlationId) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific IsCorelationIdInCallHandleMap", appType_.c_str());
  boost::shared_lock<boost::shared_mutex> lock(mapLock_);
  return callHandles_.count(correlationId) != 0;
}

void MpaClientAppSpecific::RemoveFromCallHandleMap(const std::string& correlationId) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific RemoveFromCallHandleMap", appType_.c_str());
  boost::unique_lock<boost::shared_mutex> lock(mapLock_);
  callHandles_.erase(correlationId);
  insertionTimes_.erase(correlationId);
}

void MpaClientAppSpecific::PurgeCallHandleMap() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific PurgeCallHandleMap", appType_.c_str());
  boost::unique_lock<boost::shared_mutex> lock(mapLock_);
  callHandles_.clear();
}

void MpaClientAppSpecific::PurgeStaleCallHandles() { PurgeStaleCallHandles(Clock::now()); }

void MpaClientAppSpecific::PurgeStaleCallHandles(Clock::time_point now) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific PurgeStaleCallHandles", appType_.c_str());
  boost::unique_lock<boost::shared_mutex> lock(mapLock_);
  for (auto it = insertionTimes_.begin(); it != insertionTimes_.end();) {
    if (now - it->second > kStaleAfter) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific PurgeStaleCallHandles Removing call handle, corelationId (%s)",
                                  appType_.c_str(), it->first.c_str());
      callHandles_.erase(it->first);
      it = insertionTimes_.erase(it);
    } else {
      ++it;
    }
  }
}

void MpaClientAppSpecific::SendMsgToVertical(rmqClientMessage* message) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s]  SendMsgToVertical", appType_.c_str());
  client_->MpaClientRxCallback(message);
}

void MpaClientAppSpecific::SendSyntheticToVertical(uint32_t type, bool ack) {
  OznMpa::bson headers;
  OznMpa::bson_init(&headers);
  OznMpa::bson_append_long(&headers, "msg_type", type);
  OznMpa::bson_append_string_n(&headers, "app_type", appType_.c_str(), static_cast<int>(appType_.size()));
  OznMpa::bson_append_string_n(&headers, "app_id", "ozn", 3);
  OznMpa::bson_finish(&headers);
  rmqClientMessage message{};
  message.msgType = type;
  message.appType = const_cast<char*>(appType_.c_str());
  message.cookieId = -1;
  // As the bus library delivers them: the document's bytes.
  message.amqpHeaders = const_cast<uint8_t*>(OznMpa::bson_data(&headers));
  const char* name = ack ? "SendRegistrationAckToVertical" : "SendCloseToVertical";
  if (client_->GetMpVersion(message.mpMajorVersion, message.mpMinorVersion)) {
    if (ack) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific %s mp_major_version is (%d) mp_minor_version is (%d)",
                                  appType_.c_str(), name, message.mpMajorVersion, message.mpMinorVersion);
    } else {
      MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific %s mp_major_version is (%d) mp_minor_version is (%d)",
                                   appType_.c_str(), name, message.mpMajorVersion, message.mpMinorVersion);
    }
  } else {
    message.mpMajorVersion = 0;
    message.mpMinorVersion = 0;
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific %s major and minor version numbers not yet received",
                                appType_.c_str(), name);
  }
  SendMsgToVertical(&message);
  OznMpa::bson_destroy(&headers);
}

void MpaClientAppSpecific::SendRegistrationAckToVertical() { SendSyntheticToVertical(kRmqRegistrationAck, true); }

void MpaClientAppSpecific::SendCloseToVertical() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] Send Close Msg to Vertical", appType_.c_str());
  SendSyntheticToVertical(kRmqClientClose, false);
}

bool MpaClientAppSpecific::FinishInitHandshake(uint32_t seq) {
  MPACLIENT_LOG(OZN_INFO).put("[%s] FinishInitHandshake Seq (%d)", appType_.c_str(), seq);
  return client_->CompleteAppInitHanshake(seq);
}

void MpaClientAppSpecific::BuildAppInitMsg(talvor::ozn::messaging::appinit::AppInitMsg* msg) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] BuildAppInitMsg Begin", appType_.c_str());
  msg->set_application_instance(appType_);
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] BuildAppInitMsg End", appType_.c_str());
}

void MpaClientAppSpecific::BuildAppInitCfgAckMsg(talvor::ozn::messaging::appinit::AppInitConfigAckMsg* msg, bool ok) {
  msg->set_succeeded(ok);
  if (!ok) msg->set_error_string("AppInit Handshake failed!");
}

namespace {

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

bool MpaClientAppSpecific::PopulateObserverRmqMsg(rmqClientMessage* out, rmqClientMessage* request) {
  out->cookieId = request->cookieId;
  if (request->msgType == kRmqClientRpcRequest) {
    out->msgType = kRmqMpRpcResponse;
  } else if (request->msgType == kRmqTolvenPayload || request->msgType == kRmqClientPublish) {
    out->msgType = kRmqClientPublish;
  } else {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific::PopulateObserverRmqMsg Unknown Message type: (%d)",
                                appType_.c_str(), request->msgType);
    return false;
  }
  out->appType = CopyText(appType_);
  out->appId = CopyText("unused");
  auto* headers = new (std::nothrow) OznMpa::bson;
  if (!out->appType || !out->appId || !headers) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAppSpecific::PopulateObserverRmqMsg Failed to allocate %s",
                                appType_.c_str(), !out->appType ? "appType" : !out->appId ? "appId" : "bson obj");
    delete headers;
    FreeObserverRmgMsg(out);
    return false;
  }
  if (!request->amqpHeaders) {
    delete headers;
    return true;
  }
  const auto correlationId = GetStringObjectFromBson(request->amqpHeaders, "amqp_correlationId");
  if (!correlationId) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAppSpecific::PopulateObserverRmqMsg Failed to get Correlation ID",
                                   appType_.c_str());
    delete headers;
    FreeObserverRmgMsg(out);
    return false;
  }
  OznMpa::bson_init(headers);
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific::PopulateObserverRmqMsg Adding Correlation ID (%s) to response",
                               appType_.c_str(), correlationId->c_str());
  OznMpa::bson_append_string_n(headers, "amqp_correlationId", correlationId->c_str(),
                               static_cast<int>(correlationId->size()));
  out->amqpHeaders = headers;
  return true;
}

void MpaClientAppSpecific::FreeObserverRmgMsg(rmqClientMessage* message) {
  std::free(message->appType);
  std::free(message->appId);
  message->appType = nullptr;
  message->appId = nullptr;
  if (auto* headers = static_cast<OznMpa::bson*>(message->amqpHeaders)) {
    OznMpa::bson_destroy(headers);
    delete headers;
  }
  message->amqpHeaders = nullptr;
  std::free(message->payload);
  message->payload = nullptr;
}

void MpaClientAppSpecific::SetDone() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAppSpecific::SetDone ", appType_.c_str());
  {
    std::lock_guard<std::mutex> lock(doneLock_);
    done_ = true;
  }
  doneCondition_.notify_one();
}

void MpaClientAppSpecific::ClearDone() {
  std::lock_guard<std::mutex> lock(doneLock_);
  done_ = false;
}

void MpaClientAppSpecific::SetLastStatus(int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(doneLock_);
  lastStatusCode_ = code;
  lastStatusText_ = text;
}

std::pair<int32_t, std::string> MpaClientAppSpecific::LastStatus() {
  std::lock_guard<std::mutex> lock(doneLock_);
  return {lastStatusCode_, lastStatusText_};
}

}  // namespace ozn
