#include "rpc/core/call.h"

namespace ozn::rpc {

class RpcCall::State {
 public:
  virtual ~State() = default;
};

namespace {
RpcCall::State not_started;
}

CallType CallTypeFor(RpcMethodType type, CallSide side) {
  switch (type) {
    case RpcMethodType::RMT_SIMPLE: return CallType::UNARY;
    case RpcMethodType::RMT_CLIENT_STREAMING:
      return side == CallSide::CLIENT ? CallType::OUTBOUND_STREAMING : CallType::INBOUND_STREAMING;
    case RpcMethodType::RMT_SERVER_STREAMING:
      return side == CallSide::CLIENT ? CallType::INBOUND_STREAMING : CallType::OUTBOUND_STREAMING;
    case RpcMethodType::RMT_BIDI_STREAMING: return CallType::BIDI_STREAMING;
  }
  return CallType::UNARY;
}

RpcCall::RpcCall(CallSide side, CallType type, uint64_t id, const boost::shared_ptr<Channel>& channel,
                 const RpcMethod* method, const boost::shared_ptr<CallMetrics>& metrics)
    : side(side), type(type), label(""), method(method), metrics(metrics),
      created_at(std::chrono::steady_clock::now()), state(&not_started) {
  this->id = id;
  this->channel = channel;
}
RpcCall::~RpcCall() = default;
void RpcCall::Start(const ClientContext&, const boost::shared_ptr<MessageConsumer>&) {}
void RpcCall::Cancel() {}
void RpcCall::Send(const google::protobuf::Message*) {}
void RpcCall::Complete(const google::protobuf::Message*, const Status&) {}
void RpcCall::Done(const Status&) {}
Status RpcCall::status() const { return final_status; }
void RpcCall::DoStart(const ClientContext&, const boost::shared_ptr<MessageConsumer>&) {}
void RpcCall::Accept(const OznRpcMessage&, const boost::shared_ptr<MessageConsumer>&, const ServerContext&) {}
void RpcCall::DoCancel() {}
Status RpcCall::DoSend(const boost::intrusive_ptr<SharedBuffer>&) { return Status(); }
Status RpcCall::DoComplete(const boost::intrusive_ptr<SharedBuffer>&, const Status&) { return Status(); }
Status RpcCall::DoDone(const Status&) { return Status(); }
void RpcCall::Receive(const OznRpcMessage&) {}
void RpcCall::HandleChannelDown() {}
void RpcCall::CopyContext(const ClientContext&) {}
bool RpcCall::UpdateServerContext(const OznRpcMessage&) { return true; }
std::string RpcCall::ToString() const { return label; }
std::string RpcCall::ToString(int) const { return label; }
std::string RpcCall::ToString(const State*) const { return label; }
int RpcCall::state_id() const { return 0; }

namespace server {
ServerCall::ServerCall(CallType type, uint64_t id, const boost::shared_ptr<Channel>& channel,
                       const RpcServiceMethod* method, const boost::shared_ptr<CallMetrics>& metrics)
    : RpcCall(CallSide::SERVER, type, id, channel, reinterpret_cast<const RpcMethod*>(method), metrics),
      service_method_(method) {}
void ServerCall::Accept(const OznRpcMessage&, const net::Endpoint&, const net::PeerAuthentication&) {}
}  // namespace server
}  // namespace ozn::rpc
