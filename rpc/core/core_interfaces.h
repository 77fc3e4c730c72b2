// How the RPC connection, its channels, their calls, the channel scheduler
// and the channel factory reach each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/core/array_view.h"
#include "common/core/ref_counted.h"
#include "common/core/timer.h"
#include "rpc/core/call_metrics.h"
#include "rpc/core/status.h"
#include "rpc/core/types.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/tls_security.h"

namespace google::protobuf {
class Message;
}

namespace ozn::rpc {

class OznRpcMessage;
class Channel;
class RpcCall;
class BaseContext;

// One of the calls a connection lets be open at once, given back when the
// slot is reset or goes. It holds the connection's count, not a block of its
// own, so taking one allocates nothing.
class CallSlot {
 public:
  CallSlot() = default;
  // Counted in `open`, already raised for this slot; none: a slot of a
  // connection that does not count.
  explicit CallSlot(std::shared_ptr<std::atomic<uint32_t>> open) : held_(true), open_(std::move(open)) {}
  CallSlot(CallSlot&& other) noexcept : held_(other.held_), open_(std::move(other.open_)) { other.held_ = false; }
  CallSlot& operator=(CallSlot&& other) noexcept {
    if (this != &other) {
      reset();
      held_ = other.held_;
      open_ = std::move(other.open_);
      other.held_ = false;
    }
    return *this;
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  ~CallSlot() { reset(); }

  void reset() {
    if (open_) --*open_;
    open_.reset();
    held_ = false;
  }
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
  std::shared_ptr<std::atomic<uint32_t>> open_;
};

class Connection {
 public:
  typedef boost::function<void(CloseReason)> close_handler;

  Connection(uint32_t id, ConnectionPriority priority) : id(id), priority(priority) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual Status Send(OznRpcMessage& msg, StreamPriority priority) = 0;
  virtual void RegisterChannel(const boost::shared_ptr<Channel>& channel) = 0;
  virtual void UnregisterChannel(const boost::shared_ptr<Channel>& channel) = 0;
  // Receive-queue hooks of connection flow control.
  virtual void OnRxMsgQueued() {}
  virtual void OnRxMsgDequeued() {}
  virtual void OnRxMsgConsumed(const OznRpcMessage& msg) { (void)msg; }
  virtual bool IsLocalFlowControlEnabled() const { return false; }
  // The connection's receive window; 0 without local flow control.
  virtual uint64_t LocalWindow() const { return 0; }
  virtual bool IsFlowControlGlobalFlagSet() const { return false; }
  virtual net::Endpoint GetRemoteEndpoint() const = 0;
  virtual net::PeerAuthentication GetRemoteAuthentication() const = 0;
  virtual ConnectionInfo GetInfo() const = 0;
  virtual void Close(CloseReason reason) = 0;
  virtual ~Connection() = default;
  // False when the connection is already closed (the handler is not kept).
  virtual bool RegisterOnClose(const close_handler& handler) = 0;
  virtual boost::shared_ptr<Timer> ScheduleClose() = 0;
  // Bytes handed to the connection that its socket has not taken yet, and
  // those its calls have written that wait in their channels to be handed
  // to it (CountUnsent).
  virtual uint64_t PendingSendBytes() const { return 0; }
  // A call wrote `bytes` that its channel hands on later (positive), or
  // handed them on (negative).
  virtual void CountUnsent(int64_t bytes) { (void)bytes; }
  // Runs `ready` once PendingSendBytes is at most `bytes`, or once the
  // connection has closed: always later, on the user dispatcher.
  virtual void WhenSendQueueBelow(uint64_t bytes, const boost::function<void()>& ready) {
    (void)bytes;
    (void)ready;
  }
  virtual bool IsClosed() const { return false; }
  // One more server call open on this connection, for as long as the
  // result lives; null when the connection has as many open as it allows.
  virtual CallSlot TakeCallSlot() { return CallSlot(nullptr); }

  // Idle close: the last Unretain schedules a close, a Retain cancels it.
  void Retain();
  void Unretain();

  const uint32_t id;
  const ConnectionPriority priority;

 protected:
  std::mutex mutex;
  uint32_t retain_count = 0;
  boost::shared_ptr<Timer> scheduled_close;
};

class MessageConsumer {
 public:
  // A result other than SUCCESS from Prepare, Next or RemoteStatus fails the
  // call; a failing CallStatus is only logged.
  virtual Status Prepare(const BaseContext& context) = 0;
  virtual Status Next(const array_view<unsigned char>& payload) = 0;
  virtual Status RemoteStatus(const Status& status) = 0;
  virtual Status CallStatus(const Status& status) = 0;
  virtual ~MessageConsumer() = default;
};

class Channel : private boost::noncopyable {
 public:
  typedef boost::function<void(const boost::system::error_code&,
                               const boost::shared_ptr<Channel>&)>
      open_handler;
  typedef boost::function<void(CloseReason)> down_listener;

  virtual ~Channel() = default;
  // Server side: acknowledges the peer's open.
  virtual bool Open() = 0;
  // Client side: sends the open and reports the acknowledgement (or the
  // failure) once.
  virtual void Open(const open_handler& callback) = 0;
  virtual Status Send(OznRpcMessage& msg) = 0;
  virtual void Receive(const OznRpcMessage& msg) = 0;
  virtual void Close(CloseReason reason) = 0;
  virtual void SetOnChannelDown(const down_listener& listener) = 0;
  virtual boost::intrusive_ptr<RpcCall> NewCall(const RpcMethod& method) = 0;
  // Runs up to `max` queued operations; true when work remains.
  virtual bool Process(uint64_t max) = 0;
  virtual ChannelPriority Priority() const = 0;
  virtual boost::uuids::uuid stream_id() const = 0;
  virtual boost::shared_ptr<Connection> connection() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string ToString() const = 0;
  virtual ChannelMetrics metrics() const = 0;
};

class Call : public IRefCountable, private boost::noncopyable {
 public:
  ~Call() override = default;

  virtual void Send(const google::protobuf::Message* msg) = 0;
  virtual void Complete(const google::protobuf::Message* msg, const Status& status) = 0;
  virtual void Done(const Status& status) = 0;
  virtual void Cancel() = 0;
  virtual void Receive(const OznRpcMessage& msg) = 0;
  virtual void HandleChannelDown() = 0;
  virtual Status status() const = 0;

  uint64_t call_id() const { return id; }
  const boost::shared_ptr<Channel>& call_channel() const { return channel; }

 protected:
  // Set once by the concrete call's constructor.
  uint64_t id = 0;
  boost::shared_ptr<Channel> channel;
};

class ChannelScheduler {
 public:
  virtual void Enqueue(const boost::shared_ptr<Channel>& channel) = 0;
  virtual ~ChannelScheduler() = default;
};

class ChannelFactory {
 public:
  // `window` is the new channel's stream receive window; 0 turns local
  // stream flow control off.
  virtual boost::shared_ptr<Channel> NewClientChannel(
      const std::string& endpoint, const std::string& service,
      const boost::shared_ptr<Connection>& connection, uint64_t window,
      ChannelPriority priority) = 0;
  virtual boost::shared_ptr<Channel> NewServerChannel(
      const std::string& endpoint, const std::string& service, const boost::uuids::uuid& id,
      const boost::shared_ptr<Connection>& connection, uint64_t window,
      ChannelPriority priority) = 0;
  virtual ~ChannelFactory() = default;
};

namespace flowcontrol {

inline bool IsFlowControlEnabledForWindow(uint64_t window) { return window != 0; }
// False (ERROR RPC56) when the connection runs flow control and the stream
// window is 0.
bool IsConnectionAcceptStreamWithWindow(const Connection& connection, uint64_t window);
// The window a new stream takes on `connection` when `requested` is asked
// for: the requested one, or, for 0 on a flow-controlled connection (the
// stubs and services of this system all ask for 0), the connection's own,
// which the rule above accepts.
uint64_t StreamWindowOn(const Connection& connection, uint64_t requested);

}  // namespace flowcontrol

}  // namespace ozn::rpc
