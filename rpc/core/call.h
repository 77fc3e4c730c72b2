// One RPC call, on either side of a stream, and its state machine.
//
// The public operations (Start, Send, Complete, Done, Cancel) may be called
// from any thread: they only queue work on the call's channel. The channel
// runs the entry points (DoStart, Accept, DoSend, ..., Receive,
// HandleChannelDown) one at a time on its scheduler; the consumer and the
// status callback are called there. Every call ends exactly once with a
// status given to its consumer's CallStatus and its status callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/ref_counted.h"
#include "common/core/shared_buffer.h"
#include "rpc/core/context.h"
#include "rpc/core/core_interfaces.h"
#include "rpc/core/status.h"

namespace ozn::rpc {

class RpcCall;

// Shape of a call as seen from the local side; values are bits.
enum class CallType : int { UNARY = 1, OUTBOUND_STREAMING = 2, INBOUND_STREAMING = 4,
                            BIDI_STREAMING = 8 };

// The call type of a client (side CLIENT) or server call of an rpc shape.
CallType CallTypeFor(RpcMethodType type, CallSide side);

// What a channel offers the calls it carries. Each queuing operation runs
// the call's matching Do operation on the channel's scheduler.
class CallHost {
 public:
  virtual void Start(const boost::intrusive_ptr<RpcCall>& call, const boost::shared_ptr<MessageConsumer>& consumer) = 0;
  virtual void Send(const boost::intrusive_ptr<RpcCall>& call,
                    const boost::intrusive_ptr<SharedBuffer>& payload) = 0;
  virtual void Complete(const boost::intrusive_ptr<RpcCall>& call,
                        const boost::intrusive_ptr<SharedBuffer>& payload,
                        const Status& status) = 0;
  virtual void Done(const boost::intrusive_ptr<RpcCall>& call, const Status& status) = 0;
  virtual void Cancel(const boost::intrusive_ptr<RpcCall>& call) = 0;
  // Runs `ready` once what the call wrote before is with the connection and
  // the connection holds at most `below` bytes for its peer (or has gone).
  virtual void WhenSendable(const boost::intrusive_ptr<RpcCall>& call, uint64_t below,
                            const boost::function<void()>& ready) = 0;
  virtual void LinkCall(const boost::intrusive_ptr<RpcCall>& call) = 0;
  virtual void UnlinkCall(uint64_t call_id) = 0;
  virtual uint64_t NextCallId() = 0;
  // Sends a message built by a call, adding the stream fields.
  virtual Status SendCallMessage(OznRpcMessage& msg) = 0;
  virtual ~CallHost() = default;
};

class RpcCall : public RefCounted<RpcCall, Call> {
 public:
  class State;
  typedef boost::function<void(const Status&)> status_callback_t;

  RpcCall(CallSide side, CallType type, uint64_t id, const boost::shared_ptr<Channel>& channel,
          const RpcMethod* method, const boost::shared_ptr<CallMetrics>& metrics);
  ~RpcCall() override;

  // Calls come and go with every rpc: client and server calls share the
  // blocks a thread keeps of those it let go of.
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);

  // Public operations: queue work, return at once.
  void Start(const ClientContext& ctx, const boost::shared_ptr<MessageConsumer>& consumer);
  // See CallHost::WhenSendable; without a channel `ready` runs at once.
  void WhenSendable(uint64_t below, const boost::function<void()>& ready);
  void Cancel() override;
  void Send(const google::protobuf::Message* msg) override;
  void Complete(const google::protobuf::Message* msg, const Status& status) override;
  void Done(const Status& status) override;

  // NOT_SET until the call has ended.
  Status status() const override;
  // Called once, right after the consumer's CallStatus; no lock: set it from
  // code running on the call's channel before the call can end.
  void SetStatusCallback(const status_callback_t& cb) { status_callback = cb; }

  // Entry points, run by the channel on its scheduler.
  void DoStart(const boost::shared_ptr<MessageConsumer>& consumer);
  void Accept(const OznRpcMessage& msg, const boost::shared_ptr<MessageConsumer>& consumer, ServerContext ctx);
  void DoCancel();
  Status DoSend(const boost::intrusive_ptr<SharedBuffer>& payload);
  Status DoComplete(const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status);
  Status DoDone(const Status& status);
  void Receive(const OznRpcMessage& msg) override;
  void HandleChannelDown() override;
  // The channel went down for `why`, which the call ends with.
  void HandleChannelDown(const Status& why);

  void CopyContext(const ClientContext& ctx);
  bool UpdateServerContext(const OznRpcMessage& msg);

  std::string ToString() const;
  std::string ToString(int state) const;
  std::string ToString(const State* state) const;

  CallSide side_of() const { return side; }
  CallType type_of() const { return type; }
  const RpcMethod* method_of() const { return method; }
  const ServerContext& server_ctx() const { return server_context; }
  int state_id() const;

 public:
  // The machine's record. Only the state handlers, which run on the call's
  // channel one at a time, touch it; `mutex` guards final_status.
  mutable std::mutex mutex;
  const CallSide side;
  const CallType type;
  const char* const label;
  // A copy: a server call's method belongs to a service object that may go
  // while the call lives (its texts are the binding's static strings).
  const RpcMethod method_record;
  const RpcMethod* const method;
  ClientContext client_context;
  ServerContext server_context;
  boost::shared_ptr<MessageConsumer> consumer;
  boost::shared_ptr<CallMetrics> metrics;
  const std::chrono::steady_clock::time_point created_at;
  std::chrono::nanoseconds completion_time{0};
  std::chrono::nanoseconds consumer_time{0};
  bool method_sent = false;
  bool local_payload_done = false;
  bool local_done = false;
  bool remote_payload_done = false;
  bool remote_done = false;
  std::atomic<bool> cancel_pending{false};
  // The first Start copies the caller's context in, before it queues the
  // start: the channel reads it only after.
  std::atomic<bool> start_taken{false};
  bool channel_down = false;
  Status down_status;
  status_callback_t status_callback;
  // A server call's place among those its connection lets be open at once;
  // given back when the call ends.
  CallSlot open_slot;
  Status local_status;
  Status remote_status;
  Status reported_status;
  Status final_status;
  int32_t next_state = -1;
  State* state;
};

namespace client {

class ClientCall : public RpcCall {
 public:
  ClientCall(CallType type, uint64_t id, const boost::shared_ptr<Channel>& channel,
             const RpcMethod* method, const boost::shared_ptr<CallMetrics>& metrics)
      : RpcCall(CallSide::CLIENT, type, id, channel, method, metrics) {}
};

}  // namespace client

class RpcServiceMethod;
class ServiceGate;

namespace server {

class ServerCall : public RpcCall {
 public:
  // `method` is used only inside `gate` (none: the method outlives the call).
  ServerCall(CallType type, uint64_t id, const boost::shared_ptr<Channel>& channel,
             const RpcServiceMethod* method, const boost::shared_ptr<CallMetrics>& metrics,
             const boost::shared_ptr<ServiceGate>& gate = boost::shared_ptr<ServiceGate>());

  // Builds the consumer for the call type and the server context, then
  // accepts the first message.
  void Accept(const OznRpcMessage& first, const net::Endpoint& remote,
              const net::PeerAuthentication& peer, const std::string& relayed_from = std::string());
  using RpcCall::Accept;

 private:
  RpcServiceMethod* const service_method_;
  const boost::shared_ptr<ServiceGate> gate_;
};

}  // namespace server
}  // namespace ozn::rpc
