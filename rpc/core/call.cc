/*
 * Drives one RPC call, on either side, as a state machine. The public operations serialize what
 * they are given and pass it to the channel's CallHost; the Do methods, Accept, Receive and
 * HandleChannelDown go through CallAccess::Run, which lets the current state act and then follows
 * the transitions requested in next_state. Progress is kept in the RpcCall as done flags and a
 * local, a remote and a reported status. Payloads and statuses reach the application through the
 * MessageConsumer, which is released when the call ends. Start or Accept has to come before any
 * sending.
 */
#include "rpc/core/call.h"

#include <algorithm>
#include <cinttypes>

#include <boost/make_shared.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "common/core/shared_buffer.h"
#include "rpc/core/kept_blocks.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/message.h"
#include "rpc/core/service.h"

namespace ozn::rpc {

// One object per state for the whole process; states keep no per-call data.
class RpcCall::State {
 public:
  // The values index the tables in ToString(int) and Get, so a new state needs an entry at the
  // same position in both, and their upper bound of 8 raised. RpcCall::next_state holds one of
  // these values, or -1 for no transition.
  enum ID : int {
    NOT_STARTED = 0, ACTIVE = 1, LOCAL_DONE = 2, REMOTE_DONE = 3, DONE = 4, CANCELLED = 5,
    LOCAL_ERROR = 6, REMOTE_ERROR = 7, ERROR = 8,
  };

  explicit State(ID id) : id(id) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  virtual ~State() = default;

  virtual void Enter(RpcCall& c) const { Trace(c); }
  virtual void Exit(RpcCall& c) const { Trace(c); }
  // The operations from here on refuse by default, and a state overrides those it permits. Sending
  // before Start, for example, returns INTERNAL and fails the call, because NOT_STARTED does not
  // override Send.
  virtual void Start(RpcCall& c, const boost::shared_ptr<MessageConsumer>&) const {
    NotHandled(c, "Start");
  }
  virtual void Accept(RpcCall& c, const OznRpcMessage&, const boost::shared_ptr<MessageConsumer>&) const {
    NotHandled(c, "Accept");
  }
  virtual Status Cancel(RpcCall& c) const { return NotHandled(c, "Cancel"); }
  virtual Status Send(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&) const {
    return NotHandled(c, "Send");
  }
  virtual Status Complete(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&, const Status&) const {
    return NotHandled(c, "Complete");
  }
  virtual Status Done(RpcCall& c, const Status&) const { return NotHandled(c, "Done"); }
  virtual void ReceivePayload(RpcCall& c, const array_view<unsigned char>&) const {
    NotHandled(c, "ReceivePayload");
  }
  virtual void ReceiveStatus(RpcCall& c, const Status&) const { NotHandled(c, "ReceiveStatus"); }
  virtual void ReceiveCancel(RpcCall& c) const { NotHandled(c, "ReceiveCancel"); }
  // Losing the channel is a local error that carries the reason given to
  // RpcCall::HandleChannelDown; an unset reason reads as COMMUNICATION_ERROR.
  virtual void HandleChannelDown(RpcCall& c) const {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC102").put("%s Channel is down", c.ToString(this).c_str());
    c.local_status = c.down_status.is_set() ? c.down_status : Status(Status::COMMUNICATION_ERROR);
    c.next_state = LOCAL_ERROR;
  }
  // Tells the destructor whether completion_time has been recorded by Finish.
  virtual bool Terminal() const { return false; }

  static const char* ToString(int id);
  static State* Get(int id);

  const ID id;

 protected:
  void Trace(RpcCall& c) const {
    OZN_RPC_LOG(OZN_TRACE).put("%s Enter", c.ToString(this).c_str());
  }
  // Only requests the transition; CallAccess::Run performs it after the handler. local_status is
  // left alone, and RpcCallLocalError::Enter fills in INTERNAL if it is still unset.
  Status NotHandled(RpcCall& c, const char* what) const {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC100").put("%s %s is not handled", c.ToString(this).c_str(), what);
    c.next_state = LOCAL_ERROR;
    return Status(Status::INTERNAL);
  }

  // Shared helpers of the states.
  static const char* OwnSide(const RpcCall& c) { return CallSideToCStr(c.side); }
  static const char* PeerSide(const RpcCall& c) {
    return c.side == CallSide::CLIENT ? "Server" : "Client";
  }
  // CallType values are single bits: 1 unary, 2 outbound, 4 inbound, 8 bidirectional. The mask 10
  // is 8 + 2, the types where this side may send many messages; 12 is 8 + 4, those where it may
  // receive many.
  static bool SendsStream(const RpcCall& c) { return (static_cast<int>(c.type) & 10) != 0; }
  static bool ReceivesStream(const RpcCall& c) { return (static_cast<int>(c.type) & 12) != 0; }

  // Adds the time spent in the consumer to consumer_time, which the destructor reports next to the
  // total lifetime, so slow application code can be told apart from the rest.
  template <typename F>
  static Status Timed(RpcCall& c, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    Status s = f();
    c.consumer_time += std::chrono::steady_clock::now() - start;
    return s;
  }

  // Takes the call off its host, which is skipped once the channel is down. dynamic_cast of a null
  // pointer gives null, so an absent channel is skipped too.
  static void Unlink(RpcCall& c) {
    if (c.channel_down) return;
    if (CallHost* host = dynamic_cast<CallHost*>(c.call_channel().get())) host->UnlinkCall(c.call_id());
  }

  // What the peer is told of a local failure: the congestion codes stay in
  // the process, so the peer hears RESOURCE_EXHAUSTED with their text;
  // other codes that cannot travel read as UNKNOWN.
  static Status ForPeer(const Status& local) {
    if (local.travels()) return local;
    switch (local.code) {
      case Status::STREAM_CONGESTED:
      case Status::CONNECTION_CONGESTED:
      case Status::SEND_BUFFER_FULL:
        return Status(Status::RESOURCE_EXHAUSTED,
                      local.message.empty() ? std::string(local.StatusStr()) : local.message);
      default: return Status(Status::UNKNOWN);
    }
  }

  // The status the application sees. A local failure wins; a local OK only means that this side
  // finished, so a remote status replaces it. A client whose request went out has local OK, and if
  // the server then answers DATA_LOSS the result is DATA_LOSS. A unary server call has no remote
  // status, so its own status stands.
  static Status CurrentStatus(const RpcCall& c) {
    if (!c.local_status.is_set()) return c.remote_status;
    if (c.local_status.ok() && c.remote_status.is_set()) return c.remote_status;
    return c.local_status;
  }

  // final_status is what RpcCall::status() returns, possibly to another thread, hence the lock.
  // The terminal states call this before NotifyCallStatus, so a callback that asks for the status
  // already gets the final one.
  static void UpdateStatus(RpcCall& c) {
    Status s = CurrentStatus(c);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.final_status = s;
  }

  // Run on entering a terminal state. The slot is given back here and not in the destructor,
  // because a handle may keep the call object alive long after the call has ended.
  static void Finish(RpcCall& c) {
    c.completion_time = std::chrono::steady_clock::now() - c.created_at;
    c.open_slot.reset();
  }

  // Tells the consumer first and the status callback second; the callback runs even when the
  // consumer failed. The returned value concerns the consumer alone.
  bool NotifyCallStatus(RpcCall& c, const Status& status) const {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Delivering status %s", c.ToString(this).c_str(), status.ToString().c_str());
    Status result(Status::SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    if (c.consumer) result = c.consumer->CallStatus(status);
    if (c.status_callback) {
      // Swapped out before it is run, so the callback cannot run a second time and what it
      // captured is released at the end of this block.
      status_callback_t cb;
      cb.swap(c.status_callback);
      cb(status);
    }
    c.consumer_time += std::chrono::steady_clock::now() - start;
    if (!result.ok()) {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC101")
          .put("%s Failed to deliver call status '%s': %s", c.ToString(this).c_str(),
               status.ToString().c_str(), result.ToString().c_str());
      return false;
    }
    return true;
  }

  // Through the channel; counts what went out.
  Status SendThroughChannel(RpcCall& c, OznRpcMessage& msg, const char* what) const {
    // A channel that is gone, or is no CallHost, counts as a failed send and leaves the metrics
    // untouched.
    CallHost* host = dynamic_cast<CallHost*>(c.call_channel().get());
    Status s = host ? host->SendCallMessage(msg) : Status(Status::COMMUNICATION_ERROR);
    if (s.ok()) {
      c.metrics->on_message_tx(msg.payload_size());
    } else {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC105")
          .put("%s Couldn't send %s message: %s", c.ToString(this).c_str(), what, s.ToString().c_str());
    }
    return s;
  }

  // Sends a status without payload. It records reported_status only once the message has gone out,
  // since RpcCallLocalError reads that field to decide whether the peer still has to be told and
  // what to log.
  Status SendStatusMessage(RpcCall& c, const Status& status) const {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Sending status %s to the %s", c.ToString(this).c_str(),
                               status.ToString().c_str(), PeerSide(c));
    ScratchMessage scratch;
    OznRpcMessage& msg = *scratch;
    msg.set_call_id(c.call_id());
    if (!FillStatusMsg(status, msg.mutable_rpc_control()->mutable_status())) {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC105")
          .put("%s Failed to report status %s - couldn't build StatusMsg", c.ToString(this).c_str(),
               status.ToString().c_str());
      return Status(Status::INTERNAL);
    }
    Status s = SendThroughChannel(c, msg, "Status");
    if (!s.ok()) {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC105")
          .put("%s Failed to report status %s", c.ToString(this).c_str(), status.ToString().c_str());
      return s;
    }
    c.reported_status = status;
    return Status(Status::SUCCESS);
  }
};

namespace detail {

// The state of a new call. Both ways out of it store the consumer, and Prepare is run by
// RpcCallActive::Enter, not here.
class RpcCallNotStarted : public RpcCall::State {
 public:
  RpcCallNotStarted() : State(NOT_STARTED) {}
  void Start(RpcCall& c, const boost::shared_ptr<MessageConsumer>& consumer) const override {
    c.consumer = consumer;
    c.next_state = ACTIVE;
  }
  void Accept(RpcCall& c, const OznRpcMessage& msg,
              const boost::shared_ptr<MessageConsumer>& consumer) const override {
    c.consumer = consumer;
    // A context that cannot be unpacked fails the call before Prepare. The consumer is already
    // stored, so it still gets its CallStatus, with INTERNAL, as no local status has been set by
    // then.
    c.next_state = c.UpdateServerContext(msg) ? ACTIVE : LOCAL_ERROR;
  }
};

// Both sides may still send. LOCAL_DONE and REMOTE_DONE derive from this state, since the other
// direction goes on working there; the flags in the call, not the state, stop what is no longer
// allowed.
class RpcCallActive : public RpcCall::State {
 public:
  RpcCallActive() : State(ACTIVE) {}

  void Enter(RpcCall& c) const override {
    Trace(c);
    if (!c.consumer) return;
    Status s = Timed(c, [&] { return c.consumer->Prepare(c.server_context); });
    if (!s.ok()) {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC100")
          .put("%s %s is not ready to handle %s", c.ToString(this).c_str(), OwnSide(c),
               c.method->ToString().c_str());
      c.local_status = s;
      // A consumer that refused to prepare is dropped here, so it gets neither RemoteStatus nor
      // CallStatus: RpcCallError::Enter notifies only when a consumer is present.
      c.consumer.reset();
      c.next_state = LOCAL_ERROR;
    }
  }

  // Too late once the peer is done: nothing changes, and the caller still gets SUCCESS.
  Status Cancel(RpcCall& c) const override {
    if (c.remote_done) {
      OZN_RPC_LOG(OZN_INFO).put("%s %s is already done - can't cancel the call", c.ToString(this).c_str(),
                                PeerSide(c));
      return Status(Status::SUCCESS);
    }
    c.local_status = Status(Status::CANCELED);
    c.next_state = CANCELLED;
    return Status(Status::SUCCESS);
  }

  Status Send(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>& payload) const override {
    Status s = SendMessage(c, payload.get(), nullptr);
    // Any failed send ends the call; there is no retry. The caller gets the same status that
    // becomes the call's local status.
    if (!s.ok()) {
      c.local_status = s;
      c.next_state = LOCAL_ERROR;
      return s;
    }
    // A side limited to one message has now sent it. Only a client gets here, as SendMessage
    // refuses a server's single answer without a status. Its request is also its last word, so the
    // client becomes LOCAL_DONE without sending a status.
    if (!SendsStream(c)) {
      c.local_payload_done = true;
      if (c.side == CallSide::CLIENT) {
        c.local_done = true;
        c.local_status = Status(Status::SUCCESS);
        c.next_state = LOCAL_DONE;
      }
    }
    return Status(Status::SUCCESS);
  }

  Status Complete(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>& payload,
                  const Status& status) const override {
    return Finish(c, payload.get(), status);
  }

  Status Done(RpcCall& c, const Status& status) const override { return Finish(c, nullptr, status); }

  void ReceivePayload(RpcCall& c, const array_view<unsigned char>& payload) const override {
    // Covers a second message where one was allowed, as well as any payload after the peer has
    // finished.
    if (c.remote_payload_done) {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC100")
          .put("%s Unexpected message with payload - %s is already done with transmission",
               c.ToString(this).c_str(), PeerSide(c));
      c.next_state = LOCAL_ERROR;
      return;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Delivering message (%zu bytes)", c.ToString(this).c_str(), payload.size());
    // The flag is set before the message is delivered, so RpcCallLocalError sees it if the
    // consumer fails. On a server the single request also ends the client's side, since no status
    // follows it; a client still waits for the server's status.
    if (!ReceivesStream(c)) {
      c.remote_payload_done = true;
      if (c.side == CallSide::SERVER) c.next_state = REMOTE_DONE;
    }
    if (!c.consumer) return;
    Status s = Timed(c, [&] { return c.consumer->Next(payload); });
    if (!s.ok()) {
      OZN_RPC_LOG(OZN_ERROR)
          .tag("errorCode:RPC101")
          .put("%s Failed to deliver message: %s", c.ToString(this).c_str(), s.ToString().c_str());
      // Replaces a REMOTE_DONE requested just above: a request that could not be delivered fails
      // the call.
      c.local_status = s;
      c.next_state = LOCAL_ERROR;
    }
  }

  // An OK status only closes the peer's side, and the call ends when this side is done as well.
  // Any other status ends the call at once.
  void ReceiveStatus(RpcCall& c, const Status& status) const override {
    c.remote_done = true;
    c.remote_status = status;
    OZN_RPC_LOG(OZN_DEBUG).put("%s %s reported status: %s", c.ToString(this).c_str(), PeerSide(c),
                               status.ToString().c_str());
    c.next_state = status.ok() ? REMOTE_DONE : REMOTE_ERROR;
  }

  void ReceiveCancel(RpcCall& c) const override {
    c.remote_status = Status(Status::CANCELED);
    c.next_state = CANCELLED;
  }

 protected:
  explicit RpcCallActive(ID id) : State(id) {}

  // Ends this side with a status, and with a last payload if there is one. The flags change only
  // after a successful send.
  Status Finish(RpcCall& c, const SharedBuffer* payload, const Status& status) const {
    Status s = SendMessage(c, payload, &status);
    if (!s.ok()) {
      c.local_status = s;
      c.next_state = LOCAL_ERROR;
      return s;
    }
    c.local_status = status;
    c.local_payload_done = true;
    c.local_done = true;
    // A status other than OK leads to the error states. SendMessage has already put it into
    // reported_status, so RpcCallLocalError does not send it again.
    c.next_state = status.ok() ? LOCAL_DONE : LOCAL_ERROR;
    return Status(Status::SUCCESS);
  }

  // Builds and sends one message with a payload, a status or both; a null pointer means that the
  // part is absent. All checks come before the message is built, so a refused request puts nothing
  // on the wire.
  Status SendMessage(RpcCall& c, const SharedBuffer* payload, const Status* status) const {
    if (payload && c.local_payload_done) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC100")
          .put("%s %s is done sending payload and can't send any more messages", c.ToString(this).c_str(), OwnSide(c));
      return Status(Status::INTERNAL);
    }
    if (status && c.local_done) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC100")
          .put("%s %s is done and can't send any more messages or complete the call", c.ToString(this).c_str(), OwnSide(c));
      return Status(Status::INTERNAL);
    }
    // A server that answers with one message must send it together with its status, so Send alone
    // is refused here. An error status may travel without a message, an OK status may not.
    if (c.side == CallSide::SERVER && !SendsStream(c)) {
      if (!status) {
        OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC100").put("%s %s is Unary but missing status", c.ToString(this).c_str(), "Server");
        return Status(Status::INTERNAL);
      }
      if (!payload && status->ok()) {
        OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC100").put("%s %s is Unary but missing message", c.ToString(this).c_str(), "Server");
        return Status(Status::INTERNAL);
      }
    }
    ScratchMessage scratch;
    OznRpcMessage& msg = *scratch;
    msg.set_call_id(c.call_id());
    // The method name and the client context travel with the client's first message only. That may
    // be a bare status, when a streaming client finishes without having written anything.
    if (c.side == CallSide::CLIENT && !c.method_sent) {
      msg.set_full_method_name(c.method->full_method_name);
      c.client_context.PackTo(msg);
    }
    // The pointer made from the raw buffer takes a reference of its own, so the message keeps the
    // buffer alive independently of the caller.
    if (payload) msg.set_payload(boost::intrusive_ptr<SharedBuffer>(const_cast<SharedBuffer*>(payload)));
    if (status && !FillStatusMsg(*status, msg.mutable_rpc_control()->mutable_status())) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC100")
          .put("%s Failed to add status %s", c.ToString(this).c_str(), status->ToString().c_str());
      return Status(Status::INTERNAL);
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Sending message of size %zu %s%s %s", c.ToString(this).c_str(),
                               payload ? payload->size() : 0, payload && status ? " with " : "",
                               status ? ("status " + status->ToString()).c_str() : "",
                               RpcLogEnabled(OZN_TRACE) ? msg.DebugString(false).c_str() : "...");
    Status s = SendThroughChannel(c, msg, payload ? "Message" : "Status");
    if (!s.ok()) return s;
    // Set only after the send succeeded, like reported_status below.
    if (c.side == CallSide::CLIENT) c.method_sent = true;
    if (status) c.reported_status = *status;
    return Status(Status::SUCCESS);
  }
};

// This side is finished, but messages from the peer are still delivered through the inherited
// methods. Another payload fails the call, because local_payload_done is set.
class RpcCallLocalDone : public RpcCallActive {
 public:
  RpcCallLocalDone() : RpcCallActive(LOCAL_DONE) {}
  void Enter(RpcCall& c) const override {
    OZN_RPC_LOG(OZN_DEBUG).put("%s %s is done (status: %s)", c.ToString(this).c_str(), OwnSide(c),
                               c.local_status.ToString().c_str());
    c.local_payload_done = true;
    c.local_done = true;
    // The flags remember what the single state cannot: a call that came here from REMOTE_DONE has
    // remote_done set and completes now. In the other order RpcCallRemoteDone does the same.
    if (c.remote_done) c.next_state = DONE;
  }
};

// The peer is finished while this side may still send. A unary server call waits here for its
// answer.
class RpcCallRemoteDone : public RpcCallActive {
 public:
  RpcCallRemoteDone() : RpcCallActive(REMOTE_DONE) {}
  void Enter(RpcCall& c) const override {
    c.remote_payload_done = true;
    c.remote_done = true;
    // A server with a single request got here through the payload, not through a status, so there
    // is no remote status to deliver.
    if (c.side == CallSide::CLIENT || ReceivesStream(c)) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s %s is done (status: %s). Notifying consumer.", c.ToString(this).c_str(),
                                 PeerSide(c), c.remote_status.ToString().c_str());
      if (c.consumer) {
        Status s = Timed(c, [&] { return c.consumer->RemoteStatus(c.remote_status); });
        if (!s.ok()) {
          OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC101")
              .put("%s Failed to deliver remote status '%s': %s", c.ToString(this).c_str(),
                   c.remote_status.ToString().c_str(), s.ToString().c_str());
          // Returns at once so that the step to DONE below cannot overwrite the error.
          c.local_status = s;
          c.next_state = LOCAL_ERROR;
          return;
        }
      }
    } else {
      OZN_RPC_LOG(OZN_DEBUG).put("%s %s is already done", c.ToString(this).c_str(), "Client");
    }
    if (c.local_done) c.next_state = DONE;
  }
  Status Cancel(RpcCall& c) const override {
    OZN_RPC_LOG(OZN_INFO).put("%s %s is already done - can't cancel the call", c.ToString(this).c_str(),
                              PeerSide(c));
    return Status(Status::SUCCESS);
  }
};

// Successful end. It is also the base of the cancelled and error states, which share its way of
// refusing late operations.
class RpcCallDone : public RpcCall::State {
 public:
  RpcCallDone() : State(DONE) {}
  // The host is told to forget the call only after the consumer has had its status. Releasing the
  // consumer comes last and drops whatever references it holds.
  void Enter(RpcCall& c) const override {
    Finish(c);
    c.metrics->on_done();
    UpdateStatus(c);
    NotifyCallStatus(c, CurrentStatus(c));
    OZN_RPC_LOG(OZN_DEBUG).put("%s Is completed (status: %s)", c.ToString(this).c_str(),
                               CurrentStatus(c).ToString().c_str());
    Unlink(c);
    c.consumer.reset();
  }
  bool Terminal() const override { return true; }
  Status Cancel(RpcCall& c) const override {
    return Refuse(c, "%s Can't cancel already completed call", Status(Status::INTERNAL));
  }
  Status Send(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&) const override {
    return Refuse(c, "%s Can't send a message on already completed call", Status(Status::INTERNAL));
  }
  Status Complete(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&, const Status&) const override {
    return Refuse(c, "%s Can't send a message and complete already completed call", Status(Status::INTERNAL));
  }
  Status Done(RpcCall& c, const Status&) const override {
    return Refuse(c, "%s Can't complete already completed call", Status(Status::INTERNAL));
  }

 protected:
  explicit RpcCallDone(ID id) : State(id) {}
  // Logs and returns without requesting a transition, so a late operation cannot disturb a
  // finished call. The second argument is passed for every format, as an empty string when no
  // status was given.
  Status Refuse(RpcCall& c, const char* format, const Status& result,
                const Status* given = nullptr) const {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC104")
        .put(format, c.ToString(this).c_str(), given ? given->ToString().c_str() : "");
    return result;
  }
};

// Reached by a local cancel or by one from the peer. Later operations are answered with CANCELED
// instead of INTERNAL.
class RpcCallCancelled : public RpcCallDone {
 public:
  RpcCallCancelled() : RpcCallDone(CANCELLED) {}
  void Enter(RpcCall& c) const override {
    Finish(c);
    c.metrics->on_cancel();
    UpdateStatus(c);
    // A local cancel sets only local_status, so the remote status tells who cancelled.
    const bool remote = c.remote_status.code == Status::CANCELED;
    OZN_RPC_LOG(OZN_WARNING).put("%s Is cancelled%s", c.ToString(this).c_str(), remote ? " remotely" : "");
    Unlink(c);
    if (c.side == CallSide::CLIENT) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Notifying remote", c.ToString(this).c_str());
      ScratchMessage scratch;
      OznRpcMessage& msg = *scratch;
      msg.set_call_id(c.call_id());
      msg.set_cancel_call(true);
      // The result is ignored: the call is over on this side whether or not the peer hears of it.
      SendThroughChannel(c, msg, "Cancellation");
    }
    NotifyCallStatus(c, CurrentStatus(c));
    c.consumer.reset();
  }
  Status Cancel(RpcCall& c) const override {
    return Refuse(c, "%s Can't cancel already cancelled call", Status(Status::CANCELED));
  }
  Status Send(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&) const override {
    return Refuse(c, "%s Can't send a message in cancelled state", Status(Status::CANCELED));
  }
  Status Complete(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&, const Status& s) const override {
    return Refuse(c, "%s Can't send a message and complete the call (with status %s) in cancelled state",
                  Status(Status::CANCELED), &s);
  }
  Status Done(RpcCall& c, const Status& s) const override {
    return Refuse(c, "%s Can't complete the call (with status %s) in cancelled state",
                  Status(Status::CANCELED), &s);
  }
};

// Shared by the three error states. An operation on such a call returns the status that ended it,
// so a late Send tells its caller why the call failed.
class RpcCallBaseError : public RpcCallDone {
 protected:
  explicit RpcCallBaseError(ID id) : RpcCallDone(id) {}
  // LOCAL_ERROR and REMOTE_ERROR only do their own part and move on to ERROR within the same
  // transition loop; ERROR overrides this again.
  bool Terminal() const override { return false; }
  Status Cancel(RpcCall& c) const override {
    return Refuse(c, "%s Can't cancel a call in error state", CurrentStatus(c));
  }
  Status Send(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&) const override {
    return Refuse(c, "%s Can't send a message in error state", CurrentStatus(c));
  }
  Status Complete(RpcCall& c, const boost::intrusive_ptr<SharedBuffer>&, const Status& s) const override {
    return Refuse(c, "%s Can't send a message and complete the call (with status %s) in error state",
                  CurrentStatus(c), &s);
  }
  Status Done(RpcCall& c, const Status& s) const override {
    return Refuse(c, "%s Can't complete the call (with status %s) in error state", CurrentStatus(c), &s);
  }
};

// Decides whether the peer must hear of the failure, tells it if so, and passes on to ERROR, where
// the consumer is notified.
class RpcCallLocalError : public RpcCallBaseError {
 public:
  RpcCallLocalError() : RpcCallBaseError(LOCAL_ERROR) {}
  void Enter(RpcCall& c) const override {
    c.metrics->on_local_error();
    // Some paths request this state without giving a reason, such as NotHandled; the later steps
    // need a status that is set.
    if (!c.local_status.is_set()) c.local_status = Status(Status::INTERNAL);
    // The peer is told once, and only if a channel is there to carry it. A client with a single
    // request stays silent after the single response has arrived: if that response cannot be
    // decoded, the server is already finished and gets no status.
    if (!c.reported_status.is_set() &&
        (c.side == CallSide::SERVER || SendsStream(c) || !c.remote_payload_done) &&
        c.local_status.code != Status::COMMUNICATION_ERROR && !c.channel_down) {
      SendStatusMessage(c, ForPeer(c.local_status));
    }
    // The record shows what the peer was told. When SEND_BUFFER_FULL went out as
    // RESOURCE_EXHAUSTED, both statuses appear; when the codes agree, only the local one does;
    // when nothing was sent, it says "is not reported".
    const std::string local = c.local_status.ToString();
    std::string third, fourth;
    if (!c.reported_status.is_set()) {
      fourth = "not ";
    } else if (c.reported_status.code != c.local_status.code) {
      third = " " + c.reported_status.ToString();
    }
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC103")
        .put("%s Is in error state (%s, status%s is %sreported to the %s)", c.ToString(this).c_str(),
             local.c_str(), third.c_str(), fourth.c_str(), PeerSide(c));
    c.next_state = ERROR;
  }
};

// The peer ended the call with an error. It knows the status already, so nothing is sent back.
class RpcCallRemoteError : public RpcCallBaseError {
 public:
  RpcCallRemoteError() : RpcCallBaseError(REMOTE_ERROR) {}
  void Enter(RpcCall& c) const override {
    c.metrics->on_remote_error();
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC103")
        .put("%s Is in error state (%s reported by %s)", c.ToString(this).c_str(),
             c.remote_status.ToString().c_str(), PeerSide(c));
    c.next_state = ERROR;
  }
};

// Final state of every failed call.
class RpcCallError : public RpcCallBaseError {
 public:
  RpcCallError() : RpcCallBaseError(ERROR) {}
  bool Terminal() const override { return true; }
  void Enter(RpcCall& c) const override {
    Finish(c);
    c.metrics->on_error();
    UpdateStatus(c);
    Unlink(c);
    // Empty when the call failed before Start or when Prepare was refused. In the first case the
    // consumer gets its status from Start below.
    if (c.consumer) {
      NotifyCallStatus(c, CurrentStatus(c));
      c.consumer.reset();
    }
  }
  // The caller still gets exactly one CallStatus, immediately and with the stored error, although
  // the call never became active.
  void Start(RpcCall& c, const boost::shared_ptr<MessageConsumer>& consumer) const override {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC103")
        .put("%s Got into error state before it could Start", c.ToString(this).c_str());
    c.consumer = consumer;
    NotifyCallStatus(c, CurrentStatus(c));
    c.consumer.reset();
  }
  // Messages that were under way when the call failed are expected, so this and the next two drop
  // them without treating them as errors.
  void ReceivePayload(RpcCall& c, const array_view<unsigned char>&) const override {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring Receive", c.ToString(this).c_str());
  }
  void ReceiveStatus(RpcCall& c, const Status&) const override {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring ReceiveStatus", c.ToString(this).c_str());
  }
  void ReceiveCancel(RpcCall& c) const override {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring ReceiveCancel", c.ToString(this).c_str());
  }
};

// Shared by all calls, which is why every method of a state is const and takes the call as an
// argument.
const RpcCallNotStarted kNotStarted;
const RpcCallActive kActive;
const RpcCallLocalDone kLocalDone;
const RpcCallRemoteDone kRemoteDone;
const RpcCallDone kDone;
const RpcCallCancelled kCancelled;
const RpcCallLocalError kLocalError;
const RpcCallRemoteError kRemoteError;
const RpcCallError kError;

}  // namespace detail

const char* RpcCall::State::ToString(int id) {
  static const char* const names[] = {"NOT_STARTED", "ACTIVE", "LOCAL_DONE", "REMOTE_DONE", "DONE",
                                      "CANCELLED", "LOCAL_ERROR", "REMOTE_ERROR", "ERROR"};
  // Also called with -1, for a null state, and then gives the placeholder text.
  return id >= 0 && id <= 8 ? names[id] : "<RpcCall::State::INVALID>";
}

RpcCall::State* RpcCall::State::Get(int id) {
  static const State* const states[] = {&detail::kNotStarted, &detail::kActive, &detail::kLocalDone,
                                        &detail::kRemoteDone, &detail::kDone, &detail::kCancelled,
                                        &detail::kLocalError, &detail::kRemoteError, &detail::kError};
  // An id outside 0 to 8 gives null, which ChangeState does not check, so next_state must hold a
  // valid id or -1. The const_cast is harmless to the shared objects, as their methods are const.
  return const_cast<State*>(id >= 0 && id <= 8 ? states[id] : nullptr);
}

// Runs one entry point: the handler of the current state, then the
// transitions it asked for (also when the handler throws).
struct CallAccess {
  // Returns what the handler returned, but the caller sees it only after the transitions. When a
  // send fails, the call has already passed LOCAL_ERROR and stands in ERROR by the time the caller
  // gets the status.
  template <typename F>
  static auto Run(RpcCall& c, F&& handler) {
    RpcCall::State* guarded = c.state;
    // Clears any earlier request, so only what this handler asks for is carried out.
    c.next_state = -1;
    struct Watcher {
      RpcCall& c;
      RpcCall::State*& s;
      ~Watcher() {
        if (c.next_state != -1) ChangeState(c, s);
        c.state = s;
      }
    } watcher{c, guarded};
    return handler(*guarded);
  }

  static void ChangeState(RpcCall& c, RpcCall::State*& current) {
    int next = c.next_state;
    // Asking for the current state does not run Enter again. A second OK status in REMOTE_DONE,
    // for example, is logged and the consumer is not told twice.
    if (next == current->id) {
      OZN_RPC_LOG(OZN_WARNING).put("%s Already in %s state", c.ToString(current).c_str(),
                                   RpcCall::State::ToString(next));
      return;
    }
    // Enter may request a further state, so one event can run through several. An OK status that
    // reaches a client in LOCAL_DONE leads to REMOTE_DONE, whose Enter finds local_done set and
    // asks for DONE; DONE asks for nothing and the loop ends.
    while (next != -1 && next != current->id) {
      current->Exit(c);
      OZN_RPC_LOG(OZN_DEBUG).put("%s Changing to %s", c.ToString(current).c_str(), RpcCall::State::ToString(next));
      c.next_state = -1;
      current = RpcCall::State::Get(next);
      // Stored before Enter runs, so code called from Enter already finds the new state in the
      // call.
      c.state = current;
      current->Enter(c);
      next = c.next_state;
    }
    c.next_state = -1;
  }
};

namespace {

// Adds 8 for the server side to the type's bit, which keeps all eight sums distinct: an outbound
// stream is 2 on a client and means client streaming, but 10 on a server and means server
// streaming.
const char* LabelFor(CallSide side, CallType type) {
  switch (static_cast<int>(type) + 8 * static_cast<int>(side)) {
    case 1: return "RpcCall:Client:Unary";
    case 2: return "RpcCall:Client:ClientStreaming";
    case 4: return "RpcCall:Client:ServerStreaming";
    case 8: return "RpcCall:Client:BidiStreaming";
    case 9: return "RpcCall:Server:Unary";
    case 10: return "RpcCall:Server:ServerStreaming";
    case 12: return "RpcCall:Server:ClientStreaming";
    case 16: return "RpcCall:Server:BidiStreaming";
  }
  return "RpcCall:<INVALID>";
}

// Null when the channel is absent or is no CallHost. Start, Cancel, Send, Complete and Done then
// do nothing further and report no error.
CallHost* HostOf(const boost::shared_ptr<Channel>& channel) {
  return dynamic_cast<CallHost*>(channel.get());
}

}  // namespace

// Turns the rpc's kind into the direction seen from one side: client streaming is outbound for the
// client and inbound for the server.
CallType CallTypeFor(RpcMethodType type, CallSide side) {
  switch (type) {
    case RpcMethodType::RMT_SIMPLE: return CallType::UNARY;
    case RpcMethodType::RMT_CLIENT_STREAMING:
      return side == CallSide::CLIENT ? CallType::OUTBOUND_STREAMING : CallType::INBOUND_STREAMING;
    case RpcMethodType::RMT_SERVER_STREAMING:
      return side == CallSide::CLIENT ? CallType::INBOUND_STREAMING : CallType::OUTBOUND_STREAMING;
    case RpcMethodType::RMT_BIDI_STREAMING: return CallType::BIDI_STREAMING;
  }
  // Reached only by a value outside the enumerators.
  return CallType::UNARY;
}

// The call copies the method record and points at its own copy. In the initialisers `method` and
// `metrics` in parentheses are the parameters. Metrics may be null, and a private object then
// takes their place so that the states can use them unchecked.
RpcCall::RpcCall(CallSide side, CallType type, uint64_t id, const boost::shared_ptr<Channel>& channel,
                 const RpcMethod* method, const boost::shared_ptr<CallMetrics>& metrics)
    : side(side),
      type(type),
      label(LabelFor(side, type)),
      method_record(*method),
      method(&method_record),
      metrics(metrics ? metrics : boost::shared_ptr<CallMetrics>(new CallMetrics())),
      created_at(std::chrono::steady_clock::now()),
      state(State::Get(State::NOT_STARTED)) {
  this->id = id;
  this->channel = channel;
  // Needs `this->`, since the parameter of the same name may be null while the member is not.
  this->metrics->on_create();
  OZN_RPC_LOG(OZN_DEBUG).put("%s Created", ToString(state).c_str());
}

// Reports the latencies. Exceptions are caught here because one that left a destructor would
// terminate the process.
RpcCall::~RpcCall() {
  try {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Is being destroyed", ToString(state).c_str());
    const auto total = std::chrono::steady_clock::now() - created_at;
    // A call dropped before its end never recorded a completion time, so its whole lifetime is
    // used.
    if (!state->Terminal()) completion_time = total;
    metrics->latency(total, completion_time, consumer_time);
    metrics->on_destroy();
  } catch (...) {
    AbortOnException("~RpcCall", OZN_ERROR);
  }
}

void RpcCall::Start(const ClientContext& ctx, const boost::shared_ptr<MessageConsumer>& consumer) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Start", ToString(state).c_str());
  metrics->on_start();
  // Only the first Start may set the context; the atomic exchange decides which one that is when
  // several threads call it.
  if (!start_taken.exchange(true)) CopyContext(ctx);
  if (CallHost* host = HostOf(channel)) host->Start(this, consumer);
}

// Without a host there is nothing to wait for, so `ready` runs at once, inside this call.
void RpcCall::WhenSendable(uint64_t below, const boost::function<void()>& ready) {
  if (CallHost* host = HostOf(channel)) {
    host->WhenSendable(this, below, ready);
  } else {
    ready();
  }
}

void RpcCall::Cancel() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Cancel", ToString(state).c_str());
  // Set before the host is asked, so that Receive drops messages arriving before DoCancel has run.
  cancel_pending = true;
  if (CallHost* host = HostOf(channel)) host->Cancel(this);
}

// Serializes before returning, so the caller may change or destroy the message afterwards;
// AsyncSimpleCall relies on this for its request. The message must not be null.
void RpcCall::Send(const google::protobuf::Message* msg) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Send(%s)", ToString(state).c_str(), msg->GetDescriptor()->full_name().c_str());
  boost::intrusive_ptr<SharedBuffer> buffer = serialize(*msg);
  if (CallHost* host = HostOf(channel)) host->Send(this, buffer);
}

// Payload and status leave in one message, the only way a server can answer an rpc with a single
// response.
void RpcCall::Complete(const google::protobuf::Message* msg, const Status& status) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Complete(%s, status=%s)", ToString(state).c_str(),
                             msg->GetDescriptor()->full_name().c_str(), status.ToString().c_str());
  boost::intrusive_ptr<SharedBuffer> buffer = serialize(*msg);
  if (CallHost* host = HostOf(channel)) host->Complete(this, buffer, status);
}

void RpcCall::Done(const Status& status) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Done(status=%s)", ToString(state).c_str(), status.ToString().c_str());
  if (CallHost* host = HostOf(channel)) host->Done(this, status);
}

// Unset until the call has entered DONE, CANCELLED or ERROR, so is_set() on the result also
// answers whether the call is over.
Status RpcCall::status() const {
  std::lock_guard<std::mutex> lock(mutex);
  return final_status;
}

void RpcCall::DoStart(const boost::shared_ptr<MessageConsumer>& consumer) {
  CallAccess::Run(*this, [&](State& s) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s DoStart", ToString(&s).c_str());
    s.Start(*this, consumer);
  });
}

void RpcCall::Accept(const OznRpcMessage& msg, const boost::shared_ptr<MessageConsumer>& consumer,
                     ServerContext ctx) {
  metrics->on_accept();
  // Must precede the state's Accept, which unpacks the first message into this context; Prepare
  // receives it after that.
  server_context = std::move(ctx);
  CallAccess::Run(*this, [&](State& s) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Accept", ToString(&s).c_str());
    s.Accept(*this, msg, consumer);
  });
}

void RpcCall::DoCancel() {
  CallAccess::Run(*this, [&](State& s) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s DoCancel", ToString(&s).c_str());
    s.Cancel(*this);
    // Cleared once the state has handled the request, whatever it answered, so messages are no
    // longer dropped on that account.
    cancel_pending = false;
  });
}

// The payload is already serialized; the other Do methods likewise receive finished data and only
// pick the state's handler.
Status RpcCall::DoSend(const boost::intrusive_ptr<SharedBuffer>& payload) {
  return CallAccess::Run(*this, [&](State& s) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s DoSend(%zu)", ToString(&s).c_str(), payload ? payload->size() : 0);
    return s.Send(*this, payload);
  });
}

Status RpcCall::DoComplete(const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) {
  return CallAccess::Run(*this, [&](State& s) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s DoComplete(%zu, status=%s)", ToString(&s).c_str(),
                               payload ? payload->size() : 0, status.ToString().c_str());
    return s.Complete(*this, payload, status);
  });
}

Status RpcCall::DoDone(const Status& status) {
  return CallAccess::Run(*this, [&](State& s) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s DoDone(status=%s)", ToString(&s).c_str(), status.ToString().c_str());
    return s.Done(*this, status);
  });
}

// Sorts one incoming message into cancel, payload and status. A message may carry payload and
// status together, and each is run separately, so the second meets the state that the first one
// led to.
void RpcCall::Receive(const OznRpcMessage& msg) {
  metrics->on_message_rx(msg.payload_size());
  if (RpcLogEnabled(OZN_DEBUG)) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Receive(msg=%s)", ToString(state).c_str(),
                               RpcLogEnabled(OZN_TRACE) ? msg.DebugString(true).c_str() : "...");
  }
  if (cancel_pending) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Cancel Pending, drop received message", ToString(state).c_str());
    return;
  }
  // A cancel overrides anything else in the message.
  if (msg.cancel_call()) {
    CallAccess::Run(*this, [&](State& s) { s.ReceiveCancel(*this); });
    return;
  }
  const bool has_status = msg.rpc_control().has_status();
  // A message with nothing but a stream byte offset is valid, and no state is involved in it.
  if (!msg.has_stream_byte_offset() && !msg.has_payload() && !has_status) {
    CallAccess::Run(*this, [&](State& s) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC100")
          .put("%s Unexpected message with no payload and no status and no window update", ToString(&s).c_str());
      next_state = State::LOCAL_ERROR;
    });
    return;
  }
  const Status status = has_status ? MsgToStatus(msg.rpc_control().status()) : Status();
  // A payload that comes with an error status is dropped, and only the status is handled.
  if (msg.has_payload() && (!status.is_set() || status.ok())) {
    // The consumer gets a view, not a copy, so it must be finished with the bytes when Next
    // returns.
    const cbyte_array_view p = msg.get_payload();
    const array_view<unsigned char> payload(const_cast<unsigned char*>(p.data()), p.size());
    CallAccess::Run(*this, [&](State& s) { s.ReceivePayload(*this, payload); });
  }
  // With a unary response the payload has been delivered by now and this ends the call. If
  // delivery failed, the call is already in ERROR, which ignores the status, so the consumer gets
  // the local error and no second CallStatus.
  if (status.is_set()) {
    CallAccess::Run(*this, [&](State& s) { s.ReceiveStatus(*this, status); });
  }
}

void RpcCall::HandleChannelDown() { HandleChannelDown(Status(Status::COMMUNICATION_ERROR)); }

void RpcCall::HandleChannelDown(const Status& why) {
  CallAccess::Run(*this, [&](State& s) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s HandleChannelDown(%s)", ToString(&s).c_str(), why.ToString().c_str());
    // Both fields come before the state's handler, which reads down_status. channel_down also
    // keeps the transitions that follow from sending a status or unlinking the call.
    channel_down = true;
    down_status = why;
    s.HandleChannelDown(*this);
  });
}

// Takes over just these two fields of the caller's context.
void RpcCall::CopyContext(const ClientContext& ctx) {
  client_context.client_id = ctx.client_id;
  client_context.headers = ctx.headers;
}

bool RpcCall::UpdateServerContext(const OznRpcMessage& msg) { return server_context.UnpackFrom(msg); }

// Identifies the call in logs. The id has at least four hex digits, so 26 prints as 0x001a; text
// beyond 511 characters is cut off.
std::string RpcCall::ToString() const {
  char text[512];
  std::snprintf(text, sizeof text, "%s[%s, 0x%04" PRIx64 "]", label, method->full_method_name, id);
  return text;
}

std::string RpcCall::ToString(int s) const {
  char text[512];
  std::snprintf(text, sizeof text, "%s[%s, 0x%04" PRIx64 ", %s]", label, method->full_method_name, id,
                State::ToString(s));
  return text;
}

std::string RpcCall::ToString(const State* s) const { return ToString(s ? static_cast<int>(s->id) : -1); }

int RpcCall::state_id() const { return state->id; }

namespace {
// One block size that fits both kinds of call, so a block given back by one can be reused by the
// other.
constexpr std::size_t kCallBlock = std::max(sizeof(client::ClientCall), sizeof(server::ServerCall));
}  // namespace

// A derived class larger than that takes its memory from the global operator new.
void* RpcCall::operator new(std::size_t size) {
  if (size <= kCallBlock) return KeptBlocks<kCallBlock>::Take();
  return ::operator new(size);
}

// Must make the same choice as operator new, or a block would go back to a place it did not come
// from.
void RpcCall::operator delete(void* block, std::size_t size) {
  if (size <= kCallBlock) {
    KeptBlocks<kCallBlock>::Give(block);
    return;
  }
  ::operator delete(block);
}

namespace server {

// The const is cast away because the method object's handler() is not a const method.
ServerCall::ServerCall(CallType type, uint64_t id, const boost::shared_ptr<Channel>& channel,
                       const RpcServiceMethod* method, const boost::shared_ptr<CallMetrics>& metrics,
                       const boost::shared_ptr<ServiceGate>& gate)
    : RpcCall(CallSide::SERVER, type, id, channel, method, metrics),
      service_method_(const_cast<RpcServiceMethod*>(method)),
      gate_(gate) {}

// Builds the consumer that fits the method, then starts the state machine with the first message.
// The counted pointer to itself keeps the call alive until this returns, so the call must already
// be managed by intrusive pointers.
void ServerCall::Accept(const OznRpcMessage& first, const net::Endpoint& remote,
                        const net::PeerAuthentication& peer, const std::string& relayed_from) {
  boost::intrusive_ptr<RpcCall> self(this);
  boost::shared_ptr<MessageConsumer> consumer;
  // From the server's view, unary and outbound streaming both mean a single request, so this
  // choice has to agree with the specialisation that RpcServiceMethodT picked for the method.
  if (type_of() == CallType::UNARY || type_of() == CallType::OUTBOUND_STREAMING) {
    typedef detail::RpcServiceMethodConsumer<false> Consumer;
    consumer = boost::allocate_shared<Consumer>(KeptAllocator<Consumer>(), service_method_, self, gate_);
  } else {
    typedef detail::RpcServiceMethodConsumer<true> Consumer;
    consumer = boost::allocate_shared<Consumer>(KeptAllocator<Consumer>(), service_method_, self, gate_);
  }
  ServerContext context(remote, peer);
  context.relayed_from = relayed_from;
  RpcCall::Accept(first, consumer, std::move(context));
}

}  // namespace server
}  // namespace ozn::rpc
