/*
 * Runs one RPC stream over a connection that it shares with others, and holds the table that finds
 * streams by id and the factory that builds them. Calls, closes and received messages do little on
 * the caller's thread: they append a closure to the channel's operation queue, and Process later
 * runs the closures in order, where the Do... methods change state and write frames. mutex_ guards
 * the connection, the call table, the callbacks and the open and closed flags; it is recursive
 * because locked code calls other locking methods. A client stream turns active when the peer's
 * ack is processed, a server stream once it has written its own. DoClose takes effect once: it
 * lets go of the connection, then tells the calls, the open callback and the down listener.
 */
#include "rpc/core/channel.h"

#include <cinttypes>

#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/connection.h"
#include "rpc/core/kept_blocks.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/peer_bytes.h"

namespace ozn::rpc {

StreamPriority Priority_ChannelToStream(ChannelPriority priority) {
  switch (priority) {
    case ChannelPriority::LOW: return StreamPriority::LOW;
    case ChannelPriority::NORMAL: return StreamPriority::NORMAL;
    case ChannelPriority::HIGH: return StreamPriority::HIGH;
  }
  // Reached only by a value that is none of the enumerators, which a cast can produce.
  return StreamPriority::NORMAL;
}

// Not a full inverse of the function above: ABOVE_HIGH folds into HIGH, so a priority taken from a
// stream and turned back comes out as HIGH.
ChannelPriority Priority_StreamToChannel(StreamPriority priority) {
  switch (priority) {
    case StreamPriority::HIGH:
    case StreamPriority::ABOVE_HIGH: return ChannelPriority::HIGH;
    case StreamPriority::LOW: return ChannelPriority::LOW;
    default: return ChannelPriority::NORMAL;
  }
}

namespace {

// Lets an RPC status code travel inside a boost error_code, which is how FailOpen gives the peer's
// answer to the open callback.
class StreamStatusCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ozn.rpc.status"; }
  std::string message(int value) const override { return Status::CodeStr(value); }
};

// Raises `target` to `value` when larger; never lowers it.
void Raise(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t current = target.load();
  // A failed exchange reloads `current`, so the test is made again on the newest value. With
  // target 100 and value 150, if another thread stores 200 first, the exchange fails, current
  // becomes 200 and the loop ends with 200 kept.
  while (value > current && !target.compare_exchange_weak(current, value)) {
  }
}

// A payload that is present but empty counts as none, so such a message takes no part in the
// window accounting.
bool HasPayload(const OznRpcMessage& msg) { return msg.has_payload() && msg.payload_size() > 0; }

}  // namespace

const boost::system::error_category& stream_status_category() {
  // Categories without an id of their own compare by address, so the whole process has to share
  // this one object. A local static is built on first use, safely even when threads race for it.
  static const StreamStatusCategory instance;
  return instance;
}

// The connection may be null: the id is then 0 and flow control counts as not globally disabled.
// No shared_ptr owns the object yet, so nothing here may use shared_from_this; registering with
// the connection waits for Open.
RpcChannel::RpcChannel(const std::string& endpoint, const std::string& service,
                       const boost::uuids::uuid& id, ChannelSide side,
                       const boost::shared_ptr<Connection>& connection,
                       const boost::shared_ptr<ServiceRegistry>& registry,
                       const boost::shared_ptr<ChannelScheduler>& scheduler, TimerFactory& timers,
                       uint64_t window, ChannelPriority priority,
                       const boost::shared_ptr<RpcMetricsSource>& metrics)
    : name_("RpcChannel[" + UuidTail(id) + " " + service + "]"),
      endpoint_(endpoint),
      service_(service),
      stream_id_(id),
      side_(side),
      connection_id_(connection ? connection->id : 0),
      connection_(connection),
      registry_(registry),
      rpc_metrics_(metrics),
      metrics_(metrics ? metrics->ChannelFor(service, priority) : ChannelMetrics()),
      operations_(&metrics_.queue),
      scheduler_(scheduler),
      priority_(priority),
      timers_(timers),
      window_(window),
      flow_control_globally_disabled_(connection && connection->IsFlowControlGlobalFlagSet()) {
  OZN_RPC_LOG(OZN_TRACE).put("Created %s", ToString().c_str());
  metrics_.on_open(side_ == ChannelSide::CLIENT);
  OZN_RPC_LOG(OZN_INFO).put("%s StreamFlowControl local %s", ToString().c_str(),
                            window_ ? "enabled" : "disabled");
  // A client channel counts as a user of the connection from here on. The matching Unretain is in
  // DoClose or, for a channel that was never closed, in the destructor; both swap connection_ out
  // first, so it is paid back once.
  if (side_ == ChannelSide::CLIENT && connection_) connection_->Retain();
}

RpcChannel::~RpcChannel() {
  // Destructors are noexcept, so an exception that got out of this one would terminate the process
  // without saying where it came from.
  try {
    OZN_RPC_LOG(OZN_TRACE).put("%s Destroying", ToString().c_str());
    boost::shared_ptr<Connection> connection;
    CallTable calls;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      activation_timer_.reset();
      // Has to come before connection_ is swapped out, since Send needs it. Send locks mutex_
      // again, which the recursive mutex allows, and it sees that weak_from_this has expired, so a
      // failure here does not lead to Close and its shared_from_this, which would throw.
      if (!closed_ && active_) DoCloseStream();
      // Moved into locals so that the connection and the calls are let go after the lock is
      // released.
      connection.swap(connection_);
      calls.swap(calls_);
      down_listener_.clear();
      open_callback_.clear();
    }
    if (connection && side_ == ChannelSide::CLIENT) connection->Unretain();
    metrics_.on_destroyed();
    OZN_RPC_LOG(OZN_TRACE).put("%s Destroyed", name_.c_str());
  } catch (...) {
    AbortOnException("~RpcChannel", OZN_ERROR);
  }
}

std::string RpcChannel::ToString() const {
  // Callers such as DoClose already hold mutex_ when they log through this method; that works only
  // while the mutex is recursive.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return "RpcChannel[" + service_ + (side_ == ChannelSide::SERVER ? " on " : " to ") + endpoint_.to_string() +
         " cid:" + std::to_string(connection_id_) + " " + UuidTail(stream_id_) + " " +
         (closed_ ? "CLOSED" : "OPEN") + "]";
}

boost::shared_ptr<Connection> RpcChannel::connection() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The copy keeps the connection alive for the caller even if DoClose releases it a moment later.
  // After DoClose the result is null, so callers test it.
  return connection_;
}

bool RpcChannel::closed() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return closed_;
}

bool RpcChannel::active() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return active_;
}

StreamInfo RpcChannel::GetInfo() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  StreamInfo info;
  info.id = stream_id_;
  info.name = name_;
  info.side = side_ == ChannelSide::CLIENT ? StreamSide::CLIENT : StreamSide::SERVICE;
  info.conn_id = connection_id_;
  info.service = service_;
  info.endpoint = endpoint_;
  info.closed = closed_;
  return info;
}

// ---- operation queue -------------------------------------------------------

void RpcChannel::Append(Operation op) {
  OZN_RPC_LOG(OZN_TRACE).put("%s Appending operation", name_.c_str());
  bool was_idle = false;
  operations_.push(std::move(op), &was_idle);
  // Only a push that finds the queue idle hands the channel to the scheduler; later ones are
  // picked up by the turn already due. shared_from_this needs an owning shared_ptr, so neither the
  // constructor nor the destructor may append.
  if (was_idle) scheduler_->Enqueue(shared_from_this());
}

// Runs at most `max` operations, so that one busy channel can't keep a thread to itself, and
// returns true when some are left and another turn is needed. With 5 queued, a max of 3 and
// nothing added meanwhile, 3 run, 2 stay pending and the result is true.
bool RpcChannel::Process(uint64_t max) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Processing up to %zu operations", name_.c_str(), static_cast<size_t>(max));
  const auto start = std::chrono::steady_clock::now();
  size_t ran = 0;
  Operation op;
  // What the turn sends after its first frame leaves in one write at its
  // end.
  RpcConnection::HoldWrites hold;
  while (ran < max && operations_.pop(op)) {
    // The operation is moved into a local of the loop body so that what it holds (the channel, a
    // call, a payload's unsent count) is released as soon as it has run, rather than at the next
    // pop or the end of the turn.
    Operation run;
    run.swap(op);
    run();
    ++ran;
  }
  const size_t pending = operations_.settle();
  OZN_RPC_LOG(OZN_DEBUG).put("%s Processed %zu operations in %li ms, %zu pending", name_.c_str(), ran,
                             static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()),
                             pending);
  return pending > 0;
}

// ---- open, ack, close -------------------------------------------------------

void RpcChannel::Open(const open_handler& callback) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Open on client", ToString().c_str());
  // Registered before the open frame is queued, so that the peer's answer can find the channel by
  // its stream id.
  if (boost::shared_ptr<Connection> c = connection()) c->RegisterChannel(shared_from_this());
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Stored before DoOpenStream can run, since everything that ends the open looks for it here.
    // DoReceiveAckStream, FailOpen and DoClose each swap it out under the lock, so just one of
    // them gets to call it.
    open_callback_ = callback;
  }
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  // The captured pointer keeps the channel alive until the operation has run.
  Append([self] { self->DoOpenStream(); });
}

// The server side has no answer to wait for, so it takes no callback and starts no timer. The
// result is true even though the ack is still only queued.
bool RpcChannel::Open() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Open on server", ToString().c_str());
  if (boost::shared_ptr<Connection> c = connection()) c->RegisterChannel(shared_from_this());
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  Append([self] { self->DoAckStream(); });
  return true;
}

void RpcChannel::DoOpenStream() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s DoOpenStream", ToString().c_str());
  OznRpcMessage msg;
  msg.set_stream_id(stream_id_);
  msg.mutable_stream_control()->set_service(service_);
  msg.mutable_stream_control()->set_open_stream(true);
  if (endpoint_.scheme() == "ozn") msg.set_destination(std::string(endpoint_.authority()));
  // The status is not looked at: if the open can't be written and Send does not close the channel
  // itself, the timer set below ends the attempt.
  Send(msg);
  // The channel owns the timer, so a strong pointer in the timer's closure would make a cycle and
  // keep both alive. If the channel is gone when the timer fires, nothing happens.
  boost::weak_ptr<RpcChannel> weak = shared_from_this();
  boost::shared_ptr<Timer> timer = timers_.Schedule(std::chrono::seconds(kActivationTimeoutSeconds), [weak] {
    if (boost::shared_ptr<RpcChannel> self = weak.lock()) self->OnActivatingTimeout();
  });
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The ack is handled by a later operation of the same queue, so the timer is in its place before
  // DoReceiveAckStream resets it.
  activation_timer_ = timer;
}

void RpcChannel::DoAckStream() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s DoAckStream", ToString().c_str());
  OznRpcMessage msg;
  msg.set_stream_id(stream_id_);
  msg.mutable_stream_control()->set_ack_stream(true);
  Send(msg);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Besides what active() reports, this flag decides whether the destructor writes a close frame
  // for a channel that was never closed.
  active_ = true;
}

void RpcChannel::ReceiveAckStream() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s ReceiveAckStream", ToString().c_str());
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  // Queued like any received message, so that messages which arrive after the ack are also handled
  // after it.
  Append([self] { self->DoReceiveAckStream(); });
}

void RpcChannel::DoReceiveAckStream() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s DoReceiveAckStream", ToString().c_str());
  open_handler callback;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    active_ = true;
    // Swapped out under the lock and called after it, so that user code doesn't hold up other
    // threads that need mutex_. Once it is gone, a later DoClose has no open callback to fail.
    callback.swap(open_callback_);
    activation_timer_.reset();
  }
  // Code 0 is success in the generic category.
  if (callback) callback(boost::system::error_code(0, boost::system::generic_category()), shared_from_this());
}

void RpcChannel::OnActivatingTimeout() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    activation_timer_.reset();
    // The ack may have been processed just as the timer fired; the stream then stays open.
    if (active_) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring Activation Timeout in current state", ToString().c_str());
      return;
    }
  }
  OZN_RPC_LOG(OZN_WARNING).put("%s Activation timeout expired", ToString().c_str());
  // The peer has not acknowledged the stream, so no close frame is sent for it.
  Close(false, CloseReason::ACK_STREAM_TIMEOUT);
}

// The peer answered the open with a status instead of an ack (no service,
// bad destination, ...): the open fails now rather than at the time-out.
void RpcChannel::FailOpen(const Status& status) {
  open_handler callback;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a client stream still waiting for its ack can be refused. If it was closed or
    // acknowledged first, that outcome stands.
    if (closed_ || active_ || side_ != ChannelSide::CLIENT) return;
    // Taken before Close: DoClose would otherwise find the callback and report ENOTCONN in place
    // of the peer's own status code.
    callback.swap(open_callback_);
  }
  OZN_RPC_LOG(OZN_WARNING).put("%s Stream refused by the peer: %s", ToString().c_str(), status.ToString().c_str());
  Close(false, CloseReason::CLOSED_BY_REMOTE);
  if (callback) callback(boost::system::error_code(status.code, stream_status_category()), shared_from_this());
}

void RpcChannel::SetOnChannelDown(const down_listener& listener) {
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  // Queued so that it has a fixed order with DoClose: the listener is either stored before the
  // close or sees that it has happened.
  Append([self, listener] { self->DoSetChannelDownListener(listener); });
}

void RpcChannel::DoSetChannelDownListener(const down_listener& listener) {
  OZN_RPC_LOG(OZN_TRACE).put("%s DoSetChannelDownListener", ToString().c_str());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // After DoClose nothing would call a stored listener any more, so a late one is told the
  // recorded reason at once.
  if (closed_) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s is already closed, calling user callback", ToString().c_str());
    if (listener) listener(close_reason_);
    return;
  }
  // There is one slot: a new listener replaces the one before it.
  down_listener_ = listener;
}

// First half of closing, on the caller's thread: it takes the channel out of the connection's
// table and leaves the rest to DoClose in the queue. Operations appended earlier still run on an
// open channel.
void RpcChannel::Close(bool send_close, CloseReason reason) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Close(%d, %s)", ToString().c_str(), send_close ? 1 : 0, CloseReasonToCStr(reason));
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // closed_ is set by DoClose, so two Close calls in quick succession can both pass this test.
    // The second DoClose then finds closed_ set and returns, and the first reason stands.
    if (closed_) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC55").put("%s Couldn't close - already closed", ToString().c_str());
      return;
    }
    if (connection_) connection_->UnregisterChannel(shared_from_this());
    // With no close frame to send, the stream counts as inactive right away, and the destructor
    // will not write a close for it either.
    if (!send_close) active_ = false;
  }
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  Append([self, send_close, reason] { self->DoClose(send_close, reason); });
}

// Callers hold mutex_ and must come here while connection_ is still set and closed_ is false, or
// Send refuses the frame.
void RpcChannel::DoCloseStream() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s DoCloseStream", ToString().c_str());
  OznRpcMessage msg;
  msg.set_stream_id(stream_id_);
  msg.mutable_stream_control()->set_close_stream(true);
  Send(msg);
}

void RpcChannel::DoClose(bool send_close, CloseReason reason) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s DoClose(%d, %s)", ToString().c_str(), send_close ? 1 : 0, CloseReasonToCStr(reason));
  boost::shared_ptr<Connection> connection;
  CallTable calls;
  down_listener listener;
  open_handler callback;
  Status down;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC55").put("%s Couldn't close - already closed", ToString().c_str());
      return;
    }
    activation_timer_.reset();
    // Comes before the flags change and connection_ is swapped out, as Send turns down messages on
    // a closed channel.
    if (send_close) DoCloseStream();
    active_ = false;
    closed_ = true;
    close_reason_ = reason;
    OZN_RPC_LOG(OZN_DEBUG).put("%s is closed", ToString().c_str());
    // All that is to be released or called is moved into locals here, and the rest of the method
    // works without the lock. Handlers may therefore call back into the channel, and a call that
    // unlinks itself finds the table empty instead of changing it under the loop below.
    connection.swap(connection_);
    calls.swap(calls_);
    listener.swap(down_listener_);
    callback.swap(open_callback_);
    down = down_status_;
  }
  metrics_.on_close(reason);
  if (connection) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing connection", ToString().c_str());
    // Pairs with the Retain in the constructor, which only the client side does.
    if (side_ == ChannelSide::CLIENT) connection->Unretain();
    connection.reset();
  }
  for (auto& [id, call] : calls) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Notifying and releasing call 0x%04" PRIx64, name_.c_str(), id);
    // down_status_ is set when the connection refused a message because its queue was full; the
    // calls then end with that reason instead of the plain one.
    if (down.is_set()) {
      call->HandleChannelDown(down);
    } else {
      call->HandleChannelDown();
    }
  }
  calls.clear();
  // A callback still present means that the open had no outcome yet, so its caller learns now that
  // the stream will not come up.
  if (callback) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Calling user callback for channel active", ToString().c_str());
    callback(boost::system::error_code(ENOTCONN, boost::system::generic_category()), shared_from_this());
  }
  if (listener) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Calling user callback for channel down", ToString().c_str());
    // Told last, when the connection has been released and each call has been notified.
    listener(reason);
  }
}

// ---- calls -----------------------------------------------------------------

boost::intrusive_ptr<RpcCall> RpcChannel::NewCall(const RpcMethod& method) {
  // Any type outside these gives a null call, which the caller has to check for.
  switch (method.type) {
    case RpcMethodType::RMT_SIMPLE:
    case RpcMethodType::RMT_CLIENT_STREAMING:
    case RpcMethodType::RMT_SERVER_STREAMING:
    case RpcMethodType::RMT_BIDI_STREAMING: break;
    default: return boost::intrusive_ptr<RpcCall>();
  }
  boost::intrusive_ptr<RpcCall> call(new client::ClientCall(
      CallTypeFor(method.type, CallSide::CLIENT), NextCallId(), shared_from_this(), &method,
      CallMetricsFor(method, CallSide::CLIENT)));
  // Linking is queued before the caller can queue Start, so the call is in the table before it
  // sends anything and an answer can find it by id. On a closed channel DoLinkCall tells the call
  // that the channel is down.
  LinkCall(call);
  return call;
}

void RpcChannel::Start(const boost::intrusive_ptr<RpcCall>& call, const boost::shared_ptr<MessageConsumer>& consumer) {
  // Only the call is captured: it holds the channel, so the channel lives at least as long as the
  // operation.
  Append([call, consumer] { call->DoStart(consumer); });
}

namespace {

// Counts a call's message with the connection from when it is written until
// its operation has run (or gone with the channel): who waits for the
// connection's queue to shrink sees it before the channel has handed it on.
// Held by the operation alone, so it moves with it and needs no shared count.
class CountedUnsent {
 public:
  CountedUnsent(const boost::shared_ptr<Connection>& connection, const boost::intrusive_ptr<SharedBuffer>& payload)
      : bytes_(payload ? static_cast<int64_t>(payload->size()) : 0) {
    // With no connection or an empty payload nothing is counted, and connection_ stays null so
    // that the destructor takes nothing back.
    if (!connection || bytes_ == 0) return;
    connection_ = connection;
    connection_->CountUnsent(bytes_);
  }
  // The move leaves the other object's connection_ null, so only the last holder subtracts. A
  // 500-byte payload adds 500 once and takes off 500 once, however often the operation is moved in
  // between.
  CountedUnsent(CountedUnsent&& other) noexcept : connection_(std::move(other.connection_)), bytes_(other.bytes_) {}
  // A copy would subtract the same bytes twice. This also makes every closure that holds one
  // move-only, so Operation has to accept such closures.
  CountedUnsent(const CountedUnsent&) = delete;
  CountedUnsent& operator=(const CountedUnsent&) = delete;
  CountedUnsent& operator=(CountedUnsent&&) = delete;
  ~CountedUnsent() {
    if (connection_) connection_->CountUnsent(-bytes_);
  }

 private:
  boost::shared_ptr<Connection> connection_;
  int64_t bytes_;
};

}  // namespace

void RpcChannel::Send(const boost::intrusive_ptr<RpcCall>& call, const boost::intrusive_ptr<SharedBuffer>& payload) {
  // The count is made as the closure is built, on the caller's thread, and goes back when the
  // operation is destroyed, whether or not it ran.
  Append([call, payload, unsent = CountedUnsent(connection(), payload)] { call->DoSend(payload); });
}

// The last message and the status go in one operation, so nothing can come between them. The
// payload may be null, which counts as no bytes.
void RpcChannel::Complete(const boost::intrusive_ptr<RpcCall>& call,
                          const boost::intrusive_ptr<SharedBuffer>& payload, const Status& status) {
  Append([call, payload, status, unsent = CountedUnsent(connection(), payload)] {
    call->DoComplete(payload, status);
  });
}

// Takes its place in the queue behind the sends appended earlier, so the connection has been
// handed those before the wait begins.
void RpcChannel::WhenSendable(const boost::intrusive_ptr<RpcCall>& call, uint64_t below,
                              const boost::function<void()>& ready) {
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  Append([self, call, below, ready] {
    if (boost::shared_ptr<Connection> connection = self->connection()) {
      connection->WhenSendQueueBelow(below, ready);
    } else {
      // With no connection there is no queue that could shrink; calling back at once keeps the
      // waiter from hanging.
      ready();
    }
  });
}

void RpcChannel::Done(const boost::intrusive_ptr<RpcCall>& call, const Status& status) {
  // Queued behind the call's earlier sends, so the status can't overtake them.
  Append([call, status] { call->DoDone(status); });
}

void RpcChannel::Cancel(const boost::intrusive_ptr<RpcCall>& call) {
  // Takes its turn like the rest: sends appended before the cancel still run first.
  Append([call] { call->DoCancel(); });
}

void RpcChannel::LinkCall(const boost::intrusive_ptr<RpcCall>& call) {
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  Append([self, call] { self->DoLinkCall(call); });
}

void RpcChannel::DoLinkCall(const boost::intrusive_ptr<RpcCall>& call) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!closed_) {
      PlaceCall(call->call_id(), call);
      return;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Is already closed - won't link call %s", ToString().c_str(), call->ToString().c_str());
  }
  // The channel closed before the call was linked, so the call was not among those DoClose
  // notified and has to be told here. This is done after the lock is released.
  call->HandleChannelDown();
}

// Lock held. Replaces a call of the same id, as the table's [] would.
void RpcChannel::PlaceCall(uint64_t id, const boost::intrusive_ptr<RpcCall>& call) {
  // spare_call_ keeps one table node from a finished call, so that calls coming one after another
  // need no new node each. When call 7 ends, its node is kept; call 9 then writes its id into it
  // and puts it back in the table.
  if (spare_call_.empty()) {
    calls_[id] = call;
    return;
  }
  // A node's key may be changed only while it is outside the table, as it is here.
  spare_call_.key() = id;
  spare_call_.mapped() = call;
  // The insert moves the node out of spare_call_; if the id is new, the spare stays empty until
  // UnlinkCall refills it.
  auto placed = calls_.insert(std::move(spare_call_));
  // The id is already in the table, so the insert hands the node back unused. The entry gets the
  // new call, and the node is emptied before it is kept, or the spare would hold an extra
  // reference to the call.
  if (!placed.inserted) {
    placed.position->second = call;
    placed.node.mapped().reset();
    spare_call_ = std::move(placed.node);
  }
}

void RpcChannel::UnlinkCall(uint64_t call_id) {
  // The call may be running its last handler; let it go after the lock.
  boost::intrusive_ptr<RpcCall> keep;
  // Declared after `keep`, so it is released before it: if that was the last reference, the call
  // is destroyed with the mutex free.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = calls_.find(call_id);
  if (it != calls_.end()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing call 0x%04" PRIx64, name_.c_str(), call_id);
    CallTable::node_type node = calls_.extract(it);
    // Leaves the node without a call, so a spare never keeps a finished call alive.
    keep.swap(node.mapped());
    // At most one node is kept; any other is freed here.
    if (spare_call_.empty()) spare_call_ = std::move(node);
    return;
  }
  // DoClose empties the table, so on a closed channel a missing id is expected and not worth a
  // warning.
  if (!closed_) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Couldn't release call 0x%04" PRIx64 " - not found", name_.c_str(), call_id);
  }
}

// The call holds this channel for all its life, so the channel's entry
// outlives it: the call gets the handle without a count of its own, which
// every call of the method on every thread would otherwise move.
boost::shared_ptr<CallMetrics> RpcChannel::CallMetricsFor(const RpcMethod& method, CallSide side) const {
  if (!rpc_metrics_) return boost::shared_ptr<CallMetrics>();
  // Must be called with method_metrics_lock_ held. It walks the list from the start, which suits
  // the few methods a channel uses.
  auto known = [&]() -> CallMetrics* {
    for (const MethodMetrics& m : method_metrics_) {
      if (m.service == method.service_name && m.method == method.method_name) return m.metrics.get();
    }
    return nullptr;
  };
  // An aliasing shared_ptr with an empty owner: it points at the metrics but has no control block,
  // so copying it touches no shared counter. It is valid only while the entry in method_metrics_
  // holds the object, so entries must not be dropped while calls live.
  auto uncounted = [](CallMetrics* metrics) { return boost::shared_ptr<CallMetrics>(boost::shared_ptr<void>(), metrics); };
  {
    std::lock_guard<SpinLock> lock(method_metrics_lock_);
    if (CallMetrics* found = known()) return uncounted(found);
  }
  // The family's look-up takes locks of its own: not under the spin lock.
  boost::shared_ptr<CallMetrics> metrics = rpc_metrics_->CallFor(priority_, side, method);
  std::lock_guard<SpinLock> lock(method_metrics_lock_);
  // Another thread may have added the same method while the lock was free; without this second
  // look the list would get it twice.
  if (CallMetrics* found = known()) return uncounted(found);
  // The entry owns the counted pointer. If the list grows, the pointers may move but the metrics
  // stay where they are, so handles already given out remain good.
  method_metrics_.push_back({method.service_name, method.method_name, metrics});
  return uncounted(metrics.get());
}

// ---- message path ------------------------------------------------------------

bool RpcChannel::IsMessageFitRemoteWindow(size_t size) const {
  const uint64_t sent = bytes_sent_, remote = remote_offset_;
  // Both sides are totals since the stream began, not amounts left. With 900 sent and 1000
  // allowed, 100 more bytes just fit, while 101 do not.
  if (sent + size <= remote) return true;
  OZN_RPC_LOG(OZN_WARNING).put("%s StreamFlowControl can't send message (%lu+%lu=%lu) > %lu", name_.c_str(),
                               static_cast<unsigned long>(sent), static_cast<unsigned long>(size),
                               static_cast<unsigned long>(sent + size), static_cast<unsigned long>(remote));
  return false;
}

// Every frame of the channel goes through here, from its calls as well as its own control
// messages. The message is changed on the way: it gets the stream id and, where due, the priority
// and a window offset.
Status RpcChannel::Send(OznRpcMessage& msg) {
  boost::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_ || !connection_) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC51").put("%s Can't send message - channel is closed", ToString().c_str());
      return Status(Status::COMMUNICATION_ERROR);
    }
    // Copied so that the connection outlives this call even if DoClose releases it meanwhile, and
    // so that this method doesn't hold the lock while writing.
    connection = connection_;
  }
  const size_t size = msg.payload_size();
  // Only messages with a payload are held to the window, and only once the peer has announced an
  // offset. Control frames, the close frame included, get through when the window is used up.
  if (!flow_control_globally_disabled_ && HasPayload(msg) && remote_flow_control_ &&
      !IsMessageFitRemoteWindow(size)) {
    // The stream ends here rather than wait for room. In the destructor weak_from_this has expired
    // and Close, which needs shared_from_this, must not be called.
    if (!weak_from_this().expired()) Close(true, CloseReason::STREAM_CONGESTED);
    // The text below guards the subtraction, as unsigned values would wrap when more was sent than
    // allowed. With 900 sent of 1000, a 300-byte message is reported with 100 bytes left.
    const uint64_t sent = bytes_sent_, remote = remote_offset_;
    return Status(Status::STREAM_CONGESTED,
                  "a message of " + std::to_string(size) + " payload bytes is over the stream window the peer gave (" +
                      std::to_string(remote > sent ? remote - sent : 0) + " bytes left of " +
                      std::to_string(remote) + " it allowed in all)");
  }
  // DebugString is built only when the log will take it.
  if (RpcLogEnabled(OZN_DEBUG)) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Sending message %s", name_.c_str(),
                               RpcLogEnabled(OZN_TRACE) ? msg.DebugString(false).c_str() : "...");
  }
  msg.set_stream_id(stream_id_);
  const StreamPriority priority = Priority_ChannelToStream(priority_);
  // The priority goes out with the first message alone; the exchange makes sure that one of
  // several sending threads sets it.
  if (!priority_sent_.exchange(true)) msg.set_priority(priority);
  // Any outgoing message carries the current receive window along, which saves a frame of its own.
  // DoWindowUpdate has already set the offset, so its message is left as it is.
  if (IsLocalFlowControlEnabled() && !msg.has_stream_byte_offset()) {
    const uint64_t offset = CalculateByteOffset();
    OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl attach window update: %lu", name_.c_str(),
                               static_cast<unsigned long>(offset));
    msg.set_stream_byte_offset(offset);
  }
  Status status = connection->Send(msg, priority);
  if (status.ok()) {
    metrics_.on_message_tx(size);
    // Counted only once the connection has taken the message, so a failed send uses none of the
    // peer's window.
    if (HasPayload(msg) && remote_flow_control_) {
      const uint64_t total = bytes_sent_ += size;
      OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl sent:%lu total:%lu", name_.c_str(),
                                 static_cast<unsigned long>(size), static_cast<unsigned long>(total));
    }
    // Recorded after the send worked, because DoReceive compares against what the peer has really
    // been told.
    if (msg.has_stream_byte_offset()) SetByteOffset(msg.stream_byte_offset());
    OZN_RPC_LOG(OZN_DEBUG).put("%s Successfully sent message", name_.c_str());
  } else {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC51").put("%s Couldn't send message: %s", ToString().c_str(),
                                                      status.ToString().c_str());
    if (status.code == Status::CONNECTION_CONGESTED && !weak_from_this().expired()) {
      Close(true, CloseReason::CONNECTION_CONGESTED);
    }
    // The connection's send queue is full: the stream ends, and so do its
    // calls, with the connection's reason. Nothing more can go to the peer.
    if (status.code == Status::RESOURCE_EXHAUSTED && !weak_from_this().expired()) {
      bool first = false;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Only the first refusal sets the reason and closes the stream. Sends that fail while
        // DoClose is still queued neither overwrite it nor queue another close.
        first = !down_status_.is_set();
        if (first) down_status_ = status;
      }
      if (first) Close(false, CloseReason::CONNECTION_CONGESTED);
    }
  }
  // A message that came this far has carried the offset if local flow control is on, so DoReceive
  // may schedule a new update when one is due.
  window_update_scheduled_ = false;
  return status;
}

// A received message is made on the io thread and let go of on the main
// one: its holder's block is a kept one.
void RpcChannel::Receive(const OznRpcMessage& msg) {
  Queue(boost::allocate_shared<const OznRpcMessage>(KeptAllocator<OznRpcMessage>(), msg));
}

// Same path as above, but the message's contents are moved into the holder instead of copied.
void RpcChannel::Receive(OznRpcMessage&& msg) {
  Queue(boost::allocate_shared<const OznRpcMessage>(KeptAllocator<OznRpcMessage>(), std::move(msg)));
}

void RpcChannel::Queue(boost::shared_ptr<const OznRpcMessage> held) {
  const OznRpcMessage& msg = *held;
  if (RpcLogEnabled(OZN_DEBUG)) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Receive(msg=%s)", name_.c_str(),
                               RpcLogEnabled(OZN_TRACE) ? msg.DebugString(true).c_str() : "...");
  }
  metrics_.on_message_rx(msg.payload_size());
  boost::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC52").put("%s Couldn't receive - already closed", ToString().c_str());
      return;
    }
    connection = connection_;
  }
  // Pairs with OnRxMsgDequeued in DoReceive.
  if (connection) connection->OnRxMsgQueued();
  if (IsLocalFlowControlEnabled() && HasPayload(msg)) {
    // Counted on arrival, while bytes_consumed_ grows only after handling; the difference is the
    // payload still waiting in the queue.
    const uint64_t total = bytes_received_ += msg.payload_size();
    OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl received:%lu total:%lu", name_.c_str(),
                               static_cast<unsigned long>(msg.payload_size()), static_cast<unsigned long>(total));
  }
  boost::shared_ptr<RpcChannel> self = shared_from_this();
  // One holder, shared by the copies of the operation.
  Append([self, held = std::move(held)] { self->DoReceive(*held); });
}

void RpcChannel::DoReceive(const OznRpcMessage& msg) {
  boost::shared_ptr<Connection> connection;
  bool opening = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Tested again because the channel may have closed while the message waited in the queue.
    if (closed_) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC52").put("%s Couldn't receive - already closed", ToString().c_str());
      return;
    }
    connection = connection_;
    // Captured under the lock: a client stream that isn't active has not had its ack processed.
    opening = side_ == ChannelSide::CLIENT && !active_;
  }
  if (connection) connection->OnRxMsgDequeued();
  const talvor::ozn::rpc::RpcControlMsg& control = msg.rpc_control();
  Status status;
  if (opening && !msg.has_call_id() && control.has_status() && control.status().code() != 0) {
    // A status with no call id on a stream that is not acknowledged yet is
    // the peer's answer to the open.
    if (connection) connection->OnRxMsgConsumed(msg);
    FailOpen(MsgToStatus(control.status()));
    return;
  }
  if (!msg.frame_msg().has_rpc_msg() && msg.has_stream_byte_offset()) {
    // A stream window update on its own belongs to the stream, not to call 0.
    if (connection) connection->OnRxMsgConsumed(msg);
    return;
  }
  // A message that names a method starts a call; the later ones of that call are found by their id
  // alone.
  if (!msg.full_method_name().empty()) {
    status = ReceiveForNewCall(msg);
  } else {
    status = ReceiveForEstablishedCall(msg);
  }
  if (connection) connection->OnRxMsgConsumed(msg);
  if (HasPayload(msg) && IsLocalFlowControlEnabled()) {
    const uint64_t consumed = bytes_consumed_ += msg.payload_size();
    OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl consumed:%lu total:%lu", name_.c_str(),
                               static_cast<unsigned long>(msg.payload_size()), static_cast<unsigned long>(consumed));
    // Read once into locals, so that the test and the log line work on the same values.
    const uint64_t w = window_, r = bytes_received_, a = announced_offset_;
    // An update is due when less than half a window waits unhandled and the peer has less than two
    // thirds of one left. With a window of 900, 400 consumed, 600 received and 900 announced, 200
    // is under 450 and 500 is under 600, so one is scheduled. At 200 consumed the peer still has
    // 700 and none is needed.
    if (r - consumed < (w >> 1) && a - consumed < (2 * w) / 3) {
      // The exchange lets through only the first message that finds an update due, so updates
      // don't pile up in the queue.
      if (!window_update_scheduled_.exchange(true)) {
        OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl schedule window update, received:%lu processed:%lu offset:%lu",
                                   name_.c_str(), static_cast<unsigned long>(r), static_cast<unsigned long>(consumed),
                                   static_cast<unsigned long>(a));
        boost::shared_ptr<RpcChannel> self = shared_from_this();
        Append([self] { self->DoWindowUpdate(); });
      } else {
        OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl window update was already scheduled", name_.c_str());
      }
    }
  }
  // An unset status means that no answer is wanted; ReceiveForEstablishedCall returns one for
  // messages it ignores.
  if (status.is_set() && !status.ok()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Receive failed for call %lu - replying with status %s", name_.c_str(),
                               static_cast<unsigned long>(msg.call_id()), status.ToString().c_str());
    OznRpcMessage reply;
    // The reply carries the id from the message, so the peer can match the failure to its call.
    reply.set_call_id(msg.call_id());
    if (!FillStatusMsg(status, reply.mutable_rpc_control()->mutable_status())) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC50").put("%s Failed to report status %s - couldn't build StatusMsg",
                                                        name_.c_str(), status.ToString().c_str());
      return;
    }
    Send(reply);
  }
}

Status RpcChannel::ReceiveForNewCall(const OznRpcMessage& msg) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s ReceiveForNewCall", name_.c_str());
  const ServiceRegistry::MethodEntry found =
      registry_ ? registry_->FindMethod(msg.full_method_name()) : ServiceRegistry::MethodEntry();
  // The method is the service object's: it is read only inside the gate,
  // which a service that went meanwhile has sealed.
  ServiceGate::Entry entry(found.gate.get());
  // The entry lives until the function returns, so the method may be read all the way through
  // Accept and Receive. With no registry or no such method, the peer gets UNIMPLEMENTED.
  RpcServiceMethod* method = entry ? found.method : nullptr;
  if (!method) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC503").put("%s Can't find RPC method %s", ToString().c_str(),
                                                       msg.full_method_name().c_str());
    metrics_.on_call_unknown_method();
    return Status(Status::UNIMPLEMENTED);
  }
  const uint64_t id = msg.call_id();
  OZN_RPC_LOG(OZN_DEBUG).put("%s New call 0x%04" PRIx64 " for %s", name_.c_str(), id, method->ToString().c_str());
  switch (method->type) {
    case RpcMethodType::RMT_SIMPLE:
    case RpcMethodType::RMT_CLIENT_STREAMING:
    case RpcMethodType::RMT_SERVER_STREAMING:
    case RpcMethodType::RMT_BIDI_STREAMING: break;
    default:
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC50").put("%s Unexpected method type %i", ToString().c_str(),
                                                        static_cast<int>(method->type));
      return Status(Status::UNIMPLEMENTED);
  }
  // What peers make the process hold is bounded for them all together, and
  // what one connection's calls hold by how many it may have open.
  if (PeerBytes::Over()) {
    const std::string text = PeerBytes::OverText("a new call of " + method->ToString());
    OZN_RPC_LOG(OZN_WARNING).put("%s %s", ToString().c_str(), text.c_str());
    return Status(Status::RESOURCE_EXHAUSTED, text);
  }
  boost::intrusive_ptr<server::ServerCall> call;
  net::Endpoint remote;
  net::PeerAuthentication peer;
  {
    // The lock spans the id check, the slot and PlaceCall, so that the call is entered only if the
    // channel's table had no such id.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = calls_.find(id);
    // PlaceCall would replace the running call of that id, so a repeated id is refused before it
    // gets there.
    if (it != calls_.end()) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC50")
          .put("%s Can't start new call (0x%04" PRIx64 " for %s) - already exists", ToString().c_str(), id,
               method->ToString().c_str());
      return Status(Status::INTERNAL);
    }
    CallSlot slot = connection_ ? connection_->TakeCallSlot() : CallSlot();
    // An empty slot means refusal only when there is a connection to ask; without one the call
    // goes ahead with no slot.
    if (connection_ && !slot) {
      const std::string text = "a new call of " + method->ToString() + " is refused: its connection has as many " +
                               "calls open as it may";
      OZN_RPC_LOG(OZN_WARNING).put("%s %s", ToString().c_str(), text.c_str());
      return Status(Status::RESOURCE_EXHAUSTED, text);
    }
    call.reset(new server::ServerCall(CallTypeFor(method->type, CallSide::SERVER), id, shared_from_this(), method,
                                      CallMetricsFor(*method, CallSide::SERVER), found.gate));
    // The slot now belongs to the call and is held along with it.
    call->open_slot = std::move(slot);
    PlaceCall(id, call);
    // Copied under the lock, since DoClose may take connection_ away as soon as it is released.
    if (connection_) {
      remote = connection_->GetRemoteEndpoint();
      peer = connection_->GetRemoteAuthentication();
    }
  }
  // The call is already in the table, so one that ends inside Accept or Receive can be unlinked as
  // usual. Both run without the lock, and both get the same first message.
  call->Accept(msg, remote, peer, relayed_from_);
  call->Receive(msg);
  return Status(Status::SUCCESS);
}

Status RpcChannel::ReceiveForEstablishedCall(const OznRpcMessage& msg) {
  boost::intrusive_ptr<RpcCall> call;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    OZN_RPC_LOG(OZN_DEBUG).put("%s ReceiveForEstablishedCall", name_.c_str());
    auto it = calls_.find(msg.call_id());
    // The copied reference keeps the call alive through Receive even if a handler unlinks it on
    // the way.
    if (it != calls_.end()) call = it->second;
  }
  if (call) {
    call->Receive(msg);
    return Status(Status::SUCCESS);
  }
  const talvor::ozn::rpc::RpcControlMsg& control = msg.rpc_control();
  // The peer reports the end of a call that is already gone here. Answering it with a status could
  // set two sides that have both dropped the call replying to each other without end.
  if (control.has_status() && control.status().has_code() && control.status().code() != 0) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring received message for non existing call 0x%04" PRIx64 " with status %s",
                               name_.c_str(), msg.call_id(),
                               talvor::ozn::rpc::RpcStatusMsg::StatusCode_Name(control.status().code()).c_str());
    return Status();
  }
  OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC53").put("%s Received message for non existing call 0x%04" PRIx64,
                                                    ToString().c_str(), msg.call_id());
  metrics_.on_call_unknown_id();
  // DoReceive sends this back under the same call id, so the peer learns that the call isn't known
  // here.
  return Status(Status::INTERNAL);
}

void RpcChannel::DoWindowUpdate() {
  OznRpcMessage msg;
  msg.set_stream_id(stream_id_);
  // Worked out when the operation runs, not when it was scheduled, so it takes in what was
  // consumed in between.
  const uint64_t offset = CalculateByteOffset();
  msg.set_stream_byte_offset(offset);
  Status s = Send(msg);
  if (s.ok()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl window update sent %lu", name_.c_str(),
                               static_cast<unsigned long>(offset));
  } else {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC51").put("%s StreamFlowControl couldn't send window update: %s",
                                                      name_.c_str(), s.ToString().c_str());
  }
  // Send returns early on a closed channel or a full window without clearing the flag; clearing it
  // here as well keeps one failed update from blocking all later ones.
  window_update_scheduled_ = false;
}

void RpcChannel::SetRemoteByteOffset(uint64_t offset) {
  // The offset is raised before the flag is set: a Send on another thread that saw the flag first
  // would check against the old limit and could close the stream as congested. Offsets only grow,
  // so a late or repeated one changes nothing.
  Raise(remote_offset_, offset);
  if (!remote_flow_control_.exchange(true)) {
    OZN_RPC_LOG(OZN_INFO).put("%s StreamFlowControl remote enabled", name_.c_str());
  }
}

void RpcChannel::SetByteOffset(uint64_t offset) { Raise(announced_offset_, offset); }

// ---- container and factory ---------------------------------------------------

boost::shared_ptr<RpcChannel> ChannelContainer::GetChannel(const boost::uuids::uuid& id) const {
  std::lock_guard<std::recursive_mutex> lock(owner_mutex_);
  auto it = channels_.find(id);
  return it == channels_.end() ? boost::shared_ptr<RpcChannel>() : it->second;
}

void ChannelContainer::RegisterChannelEntry(const boost::shared_ptr<RpcChannel>& channel) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Register Channel %s", ToString().c_str(),
                             boost::uuids::to_string(channel->stream_id()).c_str());
  std::lock_guard<std::recursive_mutex> lock(owner_mutex_);
  // emplace leaves an existing entry as it is, so the first channel registered under an id keeps
  // it.
  channels_.emplace(channel->stream_id(), channel);
}

void ChannelContainer::UnregisterChannelEntry(const boost::shared_ptr<RpcChannel>& channel) {
  std::lock_guard<std::recursive_mutex> lock(owner_mutex_);
  auto it = channels_.find(channel->stream_id());
  // The pointer is compared as well as the id, so a channel whose id belongs to another entry
  // can't remove that one.
  if (it == channels_.end() || it->second != channel) return;
  OZN_RPC_LOG(OZN_DEBUG).put("%s Unregister Channel %s", ToString().c_str(),
                             boost::uuids::to_string(channel->stream_id()).c_str());
  channels_.erase(it);
}

// Empties the container in one step and hands the channels to the caller, who can then work on
// them without owner_mutex_.
ChannelContainer::Table ChannelContainer::TakeChannels() {
  std::lock_guard<std::recursive_mutex> lock(owner_mutex_);
  Table taken;
  taken.swap(channels_);
  return taken;
}

void ChannelContainer::CloseChannels(Table& table, CloseReason reason) {
  OZN_RPC_LOG(OZN_INFO).put("%s Notifying channels on connection down (%s)", ToString().c_str(),
                            CloseReasonToCStr(reason));
  // The connection is down, so no close frames are sent. Close has the channel unregister itself
  // with its connection, which is why the table walked here must already be taken out of
  // channels_.
  for (auto& entry : table) entry.second->Close(false, reason);
  table.clear();
}

void ChannelContainer::NotifyChannelsOnDown(CloseReason reason) {
  Table taken = TakeChannels();
  CloseChannels(taken, reason);
}

std::vector<boost::shared_ptr<RpcChannel>> ChannelContainer::Channels() const {
  std::lock_guard<std::recursive_mutex> lock(owner_mutex_);
  // A snapshot with references of its own: its channels stay valid for the caller even when they
  // are unregistered meanwhile.
  std::vector<boost::shared_ptr<RpcChannel>> out;
  for (const auto& entry : channels_) out.push_back(entry.second);
  return out;
}

RpcChannelFactory::RpcChannelFactory(const boost::weak_ptr<ServiceRegistry>& registry,
                                     const boost::weak_ptr<ChannelScheduler>& scheduler, UuidGenerator& uuids,
                                     TimerFactory& timers, const boost::shared_ptr<RpcMetricsSource>& metrics)
    : registry_(registry), scheduler_(scheduler), metrics_(metrics), uuids_(uuids), timers_(timers) {}

// Makes a client stream under a freshly generated id. Nothing is registered or sent until the
// caller opens the channel.
boost::shared_ptr<Channel> RpcChannelFactory::NewClientChannel(const std::string& endpoint,
                                                               const std::string& service,
                                                               const boost::shared_ptr<Connection>& connection,
                                                               uint64_t window, ChannelPriority priority) {
  // Building a shared_ptr from an expired weak_ptr throws bad_weak_ptr, where lock() would give
  // null, so no channel is made once the registry or the scheduler is gone.
  boost::shared_ptr<ServiceRegistry> registry(registry_);
  boost::shared_ptr<ChannelScheduler> scheduler(scheduler_);
  // The pointer given to shared_ptr is an RpcChannel, so shared_from_this works from here on and
  // the object is later deleted as its own type.
  return boost::shared_ptr<Channel>(new RpcChannel(endpoint, service, uuids_(), ChannelSide::CLIENT, connection,
                                                   registry, scheduler, timers_, window, priority, metrics_));
}

// Unlike the client's, the id is passed in: both ends of a stream have to use the same one. The
// registry and the scheduler must still be alive here too.
boost::shared_ptr<Channel> RpcChannelFactory::NewServerChannel(const std::string& endpoint,
                                                               const std::string& service,
                                                               const boost::uuids::uuid& id,
                                                               const boost::shared_ptr<Connection>& connection,
                                                               uint64_t window, ChannelPriority priority) {
  boost::shared_ptr<ServiceRegistry> registry(registry_);
  boost::shared_ptr<ChannelScheduler> scheduler(scheduler_);
  return boost::shared_ptr<Channel>(new RpcChannel(endpoint, service, id, ChannelSide::SERVER, connection, registry,
                                                   scheduler, timers_, window, priority, metrics_));
}

}  // namespace ozn::rpc
