/*
 * Turns the application's requests into the managers' message union, opens the road with a
 * handshake, and gives the answers back to the application as bus messages. A request starts as a
 * union from GetMpUnifiedMsg, and GetRequestMsg picks the field inside it to fill. Each call gets
 * an observer that lives on the heap, receives the answer in Next and deletes itself in
 * CallStatus. Observers hold the client only weakly, so a late answer finds it gone instead of
 * keeping it alive.
 */
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"

#include <cstdlib>

#include "mpa/busclient/legacy_bson.h"

namespace ozn {

// The object must be owned by a shared_ptr, as the creation step arranges with make_shared.
// Observers are built from weak_from_this(), which is empty otherwise, and an observer with an
// empty pointer drops its answers.
MpaClientAggService::MpaClientAggService(const std::string& appName, const std::shared_ptr<MpaClient>& client)
    : MpaClientAppSpecific(appName, client) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAggService  Ctor", appName.c_str());
}

MpaClientAggService::~MpaClientAggService() {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAggService Dtor", appType().c_str());
}

// The caller receives ownership of the new union. The type name is not checked here; an unknown
// one is caught by GetRequestMsg.
google::protobuf::Message* MpaClientAggService::GetMpUnifiedMsg(const std::string& typeName) {
  auto* unified = new MpUnified;
  unified->set_objecttype(typeName);
  unified->set_applicationname(appType());
  return unified;
}

// Finds the field by number through protobuf reflection, so a new type needs only a row in the
// type table. For example, com.talvor.ozn.agg_service.simple.LogicalPortStateMsg gives field 6.
// The returned message belongs to the union and must not be deleted on its own.
google::protobuf::Message* MpaClientAggService::GetRequestMsg(google::protobuf::Message* mpUnifiedMsg,
                                                              const std::string& typeName) {
  const int number = FieldOfType(typeName);
  auto* unified = dynamic_cast<MpUnified*>(mpUnifiedMsg);
  const auto* field = number ? MpUnified::descriptor()->FindFieldByNumber(number) : nullptr;
  if (!unified || !field) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAggService::%s Unknown message type (%s)", appType().c_str(),
                                   "GetRequestMsg", typeName.c_str());
    return nullptr;
  }
  // Marks the field present; a second ask gets the same message.
  return unified->GetReflection()->MutableMessage(unified, field);
}

// The unique_ptr frees the observer when Populate fails. On success ownership leaves through
// release(), and from then on only CallStatus ends the observer. The sequence number 0 is a
// filler, as Next reads it only for handshake answers.
rpc::CallObserver<MpaClientAppSpecific::Unified>* MpaClientAggService::GetRpcCallObserver(rmqClientMessage* request) {
  auto observer = std::make_unique<AggServiceObserver>(weak_from_this(), 0);
  if (!observer->Populate(request)) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] MpaClientAggService::GetRpcCallObserver Failed to Fill in Observer Rmq msg",
                                appType().c_str());
    return nullptr;
  }
  return observer.release();
}

rpc::CallObserver<talvor::ozn::VoidMsg>* MpaClientAggService::GetVoidCallObserver() {
  return new VoidMsgObserver(weak_from_this());
}

// True means that the call was handed to the stub, not that the handshake is done. Completion
// comes later, when the observer's Next sees msg5 and passes seq back to FinishInitHandshake.
bool MpaClientAggService::InitHandshake(uint32_t seq) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAggService::InitHandshake Begin", appType().c_str());
  MpUnified init;
  BuildAppInitMsg(init.mutable_msg92());
  init.set_objecttype(kAppInitType);
  init.set_applicationname(appType());
  Unified unified;
  if (!init.SerializeToString(unified.mutable_msg())) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] InitHandshake: Could not serialize AggSvcMpUnifiedMsg to string.",
                                appType().c_str());
    return false;
  }
  auto observer = std::make_unique<AggServiceObserver>(weak_from_this(), seq);
  auto* owner = dynamic_cast<Client*>(client().get());
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClient::getMPStubs", client() ? client()->appType().c_str() : "");
  // A client that is gone or of another stub type gives a null owner and so an empty list. The
  // check below therefore also guards the use of owner further down.
  auto stubs = owner ? owner->getMPStubs(true) : std::vector<boost::optional<Stub>>();
  if (stubs.empty() || !stubs.front()) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] InitHandshake: No Master stub available.", appType().c_str());
    return false;
  }
  // Has to precede the call: once that is made, the answer may arrive at any moment, and clearing
  // afterwards could undo what it recorded.
  ClearDone();
  rpc::ClientContext context;
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientPrivate getTnUuidStr", appType().c_str());
  context.client_id = owner->getTnUuidStr();
  // The observer receives the answer and ends itself.
  auto handle = stubs.front()->RpcMsgHandler(context, unified, observer.release());
  handle.reset();
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientAggService::InitHandshake End", appType().c_str());
  return true;
}

MpaClientAggService::AggServiceObserver::AggServiceObserver(std::weak_ptr<MpaClientAggService> client, uint32_t seq)
    : message_(std::make_shared<rmqClientMessage>()), client_(std::move(client)), seq_(seq) {
  MPACLIENT_LOG(OZN_DEBUG).put("AggServiceObserver  Ctor");
}

// Covers the observers that never reached Release, such as those whose call ended without an
// answer. After Release message_ is null, so nothing is freed twice.
MpaClientAggService::AggServiceObserver::~AggServiceObserver() {
  if (message_) MpaClientAppSpecific::FreeObserverRmgMsg(message_.get());
}

bool MpaClientAggService::AggServiceObserver::Populate(rmqClientMessage* request) {
  auto client = client_.lock();
  return client && request && client->PopulateObserverRmqMsg(message_.get(), request);
}

// Handles one answer: a handshake reply goes to the client, anything else to Deliver. Apart from
// the case of a lost client, where the destructor does the freeing, each path ends in Release. The
// observer itself stays alive, as CallStatus is still to come.
void MpaClientAggService::AggServiceObserver::Next(const Unified& answer) {
  auto client = client_.lock();
  if (!client) {
    MPACLIENT_LOG(OZN_WARNING).put("MpaClient has been destroyed already.");
    return;
  }
  MPACLIENT_LOG(OZN_DEBUG).put("AggServiceObserver::Next Begin");
  HostUnified host;
  if (!host.ParseFromString(answer.msg())) {
    MPACLIENT_LOG(OZN_INFO).put("AggServiceObserver::Next : Could not convert from GenericUnifiedMsg to AggSvcHostUnifiedMsg");
    Release();
    return;
  }
  MPACLIENT_LOG(OZN_DEBUG).put("AggServiceObserver::Next : Received AggSvcHostUnifiedMsg in GenericUnifiedMsg");
  // This test must stay ahead of the header check. InitHandshake never calls Populate, so its
  // observer has no amqpHeaders and its answer would otherwise be dropped. The vertical gets its
  // acknowledgement only if the client accepts the sequence number.
  if (host.has_msg5()) {
    MPACLIENT_LOG(OZN_DEBUG).put("AggServiceObserver::Next AppInit Response");
    if (client->FinishInitHandshake(seq_)) client->SendRegistrationAckToVertical();
    Release();
    return;
  }
  // A second answer on the same call also ends here, because the first one released message_.
  if (!message_ || !message_->amqpHeaders) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAggService::Next No bson header present in response message",
                                   client->appType().c_str());
    Release();
    return;
  }
  Deliver(*client, host);
  Release();
  MPACLIENT_LOG(OZN_DEBUG).put("AggServiceObserver::Next End");
}

// Completes the header begun by Populate, then sends the chosen request as payload. Finishing
// closes the document, so this can run only once per observer. An answer with none of msg1 to msg4
// sends nothing.
void MpaClientAggService::AggServiceObserver::Deliver(MpaClientAggService& client, const HostUnified& answer) {
  auto* document = static_cast<OznMpa::bson*>(message_->amqpHeaders);
  const std::string& type = answer.objecttype();
  OznMpa::bson_append_string_n(document, "__TypeId__", type.c_str(), static_cast<int>(type.size()));
  OznMpa::bson_finish(document);
  // When an answer carries several, the first in this order counts.
  const google::protobuf::Message* request = nullptr;
  if (answer.has_msg1()) {
    request = &answer.msg1();
  } else if (answer.has_msg2()) {
    request = &answer.msg2();
  } else if (answer.has_msg3()) {
    request = &answer.msg3();
  } else if (answer.has_msg4()) {
    request = &answer.msg4();
  }
  if (!request) return;
  const size_t size = request->ByteSizeLong();
  // A message with no fields set serializes to 0 bytes, and malloc(0) may return null, which would
  // look like a failure. Asking for 1 byte lets it through with payloadLen 0.
  auto* payload = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!payload || !request->SerializeToArray(payload, static_cast<int>(size))) {
    std::free(payload);
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientAggService::Next Failed to serialize protobuf msg to array",
                                   client.appType().c_str());
    return;
  }
  message_->payload = payload;
  message_->payloadLen = static_cast<int64_t>(size);
  // As the bus delivers them: the document's bytes, for this one call.
  message_->amqpHeaders = const_cast<uint8_t*>(OznMpa::bson_data(document));
  // Next releases the message as soon as Deliver returns, so its header and payload pointers must
  // not be used after that.
  client.SendMsgToVertical(message_.get());
  // Puts the document object back, since Release expects the same pointer that Populate set and
  // not the raw bytes inside it.
  message_->amqpHeaders = document;
}

void MpaClientAggService::AggServiceObserver::Release() {
  if (!message_) return;
  MpaClientAppSpecific::FreeObserverRmgMsg(message_.get());
  message_.reset();
}

// The last event of a call. Both paths delete the observer, so it must come from new and must not
// be touched afterwards. The status is stored on success too, while only failures are logged.
void MpaClientAggService::AggServiceObserver::CallStatus(const rpc::Status& status) {
  auto client = client_.lock();
  if (!client) {
    MPACLIENT_LOG(OZN_WARNING).put("MpaClient has been destroyed already.");
    delete this;
    return;
  }
  if (status.code != rpc::Status::SUCCESS) {
    MPACLIENT_LOG(OZN_INFO).put("AggServiceObserver::CallStatus (%s)", status.ToString().c_str());
  }
  client->SetLastStatus(status.code, status.message);
  delete this;
}

MpaClientAggService::VoidMsgObserver::VoidMsgObserver(std::weak_ptr<MpaClientAggService> client)
    : client_(std::move(client)) {
  MPACLIENT_LOG(OZN_DEBUG).put("VoidMsgObserver  Ctor");
}

void MpaClientAggService::VoidMsgObserver::Next(const talvor::ozn::VoidMsg&) {
  if (client_.expired()) {
    MPACLIENT_LOG(OZN_WARNING).put("MpaClient has been destroyed already.");
  }
}

// Unlike AggServiceObserver, this only logs a failure and leaves the client's last status alone.
// The delete stands outside the branches so that it also runs when the client is gone.
void MpaClientAggService::VoidMsgObserver::CallStatus(const rpc::Status& status) {
  auto client = client_.lock();
  if (!client) {
    MPACLIENT_LOG(OZN_WARNING).put("MpaClient has been destroyed already.");
  } else if (status.code != rpc::Status::SUCCESS) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] VoidMsgObserver::CallStatus (%s)", client->appType().c_str(),
                                status.ToString().c_str());
  }
  delete this;
}

}  // namespace ozn
