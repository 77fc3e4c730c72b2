/*
 * Sends health reports taken from bus messages to a hub as one-way calls. SendMsg picks the stub,
 * parses the payload into a typed report, adds the object type from the message's headers and
 * wraps the serialized result for the call. It does not wait for the outcome: 0 means that the
 * call was started, and its status reaches only the log, through the observer made for it.
 */
#include "mpa/channel/mpa_client_sha.h"

#include <cstdlib>
#include <cstring>

namespace ozn {

using talvor::ozn::sha::ShaReportHostUnifiedMsg;
using talvor::ozn::sha::ShaReportMpUnifiedMsg;
using talvor::ozn::sha::ShaReportMsg;

// Made with new for each call and owned by nobody else: it deletes itself in CallStatus, so it
// must live on the heap and must not be used after that.
class MpaClientSha::VoidMsgObserver : public rpc::CallObserver<talvor::ozn::VoidMsg> {
 public:
  VoidMsgObserver() { MPACLIENT_LOG(OZN_DEBUG).put("VoidMsgObserver  Ctor"); }
  void Next(const talvor::ozn::VoidMsg&) override { MPACLIENT_LOG(OZN_DEBUG).put("VoidMsgObserver::Next"); }
  void RemoteStatus(const rpc::Status&) override {}
  void CallStatus(const rpc::Status& status) override {
    MPACLIENT_LOG(OZN_DEBUG).put("VoidMsgObserver::CallStatus (%s)", status.ToString().c_str());
    delete this;
  }
};

MpaClientSha::MpaClientSha(const std::string& appType, const std::shared_ptr<MpaClient>& client)
    : MpaClientAppSpecific(appType, client) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientSha Ctor", appType.c_str());
}

MpaClientSha::~MpaClientSha() { MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientSha Dtor", appType().c_str()); }

// An empty vozId stands for the master, for which the first of getMPStubs(true) is taken. The
// result is none when the client is not of this service's type or has no such stub.
boost::optional<MpaClientSha::Stub> MpaClientSha::ChooseStub(const std::string& vozId) {
  auto* owner = dynamic_cast<Client*>(client().get());
  if (!owner) return boost::none;
  if (!vozId.empty()) {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClient::getVozStub (%s)", appType().c_str(), vozId.c_str());
    return owner->getVozStub(vozId);
  }
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClient::getMPStubs", appType().c_str());
  auto stubs = owner->getMPStubs(true);
  if (stubs.empty()) return boost::none;
  return stubs.front();
}

int32_t MpaClientSha::SendMsg(rmqClientMessage* message, const std::string& vozId) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientSha::SendMsg Begin VOZ (%s)", appType().c_str(), vozId.c_str());
  auto stub = ChooseStub(vozId);
  if (!stub) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientSha::SendMsg: Stub for VOZ (%s) not present", appType().c_str(),
                                   vozId.empty() ? "Master" : vozId.c_str());
    return -1;
  }
  ShaReportMpUnifiedMsg unifiedReport;
  // A null payload is parsed as zero bytes, whatever payloadLen says.
  const int length = message->payload ? static_cast<int>(message->payloadLen) : 0;
  if (!unifiedReport.mutable_msg1()->ParseFromArray(message->payload, length)) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] MpaClientSha::SendMsg Failed to parse protobuf msg from array",
                                   appType().c_str());
    return -1;
  }
  // A report without a string type in its headers is refused, before anything is sent.
  const auto typeId = GetStringObjectFromBson(message->amqpHeaders, "__TypeId__");
  if (!typeId) {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientSha::SendMsg Failed to get object type from bson", appType().c_str());
    return -1;
  }
  unifiedReport.set_objecttype(*typeId);
  Unified unified;
  if (!unifiedReport.SerializeToString(unified.mutable_msg())) {
    // Reported as a failure: nothing went to the managers.
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientSha::SendMsg Failed to serialize", appType().c_str());
    return -1;
  }
  // A static cast is enough here: ChooseStub gives a stub only after its dynamic_cast to the same
  // type succeeded.
  auto* owner = static_cast<Client*>(client().get());
  rpc::ClientContext context;
  context.client_id = owner->getTnUuidStr();
  auto handle = stub->MsgHandler(context, unified, new VoidMsgObserver);
  handle.reset();
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] MpaClientSha::SendMsg VOZ (%s) End", appType().c_str(), vozId.c_str());
  return 0;
}

}  // namespace ozn
