// The connection's life: construction, what it tells about itself, the
// start of a client or server connection, its channel table and its close.
#include "rpc/core/connection.h"

#include <cerrno>

#include "rpc/core/connection_detail.h"
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

using namespace connection_detail;

// Tells which fields are set without printing their values: both set gives "{endpoint service}",
// none gives "{}".
std::string RpcConnectionOptions::Gateway::to_string() const {
  std::string text = "{";
  if (endpoint) text += "endpoint";
  if (service) text += std::string(endpoint ? " " : "") + "service";
  return text + "}";
}

// The negotiation timeout and the legacy flag are printed in every case; the optional fields
// appear when set, and the limits when they differ from their defaults. With a timeout of 30 and
// nothing else changed, the text is "{negotiation_timeout:30 force_legacy_format: false}".
std::string RpcConnectionOptions::to_string() const {
  std::string text = "{";
  if (gateway) text += "gw:" + gateway->to_string() + " ";
  text += "negotiation_timeout:" + std::to_string(negotiation_timeout);
  if (keepalive_timeout) text += " keepalive_timeout:" + std::to_string(*keepalive_timeout);
  text += std::string(" force_legacy_format: ") + (force_legacy_format ? "true" : "false");
  if (max_frame_size != kDefaultMaxFrameSize) text += " max_frame_size:" + std::to_string(max_frame_size);
  if (max_send_queue_bytes != kDefaultMaxSendQueueBytes) {
    text += " max_send_queue_bytes:" + std::to_string(max_send_queue_bytes);
  }
  if (max_open_calls != kDefaultMaxOpenCalls) text += " max_open_calls:" + std::to_string(max_open_calls);
  if (max_connections != kDefaultMaxConnections) text += " max_connections:" + std::to_string(max_connections);
  return text + "}";
}

// Takes a plain int, so a value that matches no state yields the INVALID text instead of failing.
const char* RpcConnection::ConnectionStateToCStr(int state) {
  switch (state) {
    case CONNECTION_STATE_INIT: return "Init";
    case CONNECTION_STATE_CONNECTING: return "Connecting";
    case CONNECTION_STATE_NEGOTIATING: return "Negotiating";
    case CONNECTION_STATE_CONNECTED: return "Connected";
    case CONNECTION_STATE_CLOSED: return "Closed";
  }
  return "<RpcConnection::ConnectionState::INVALID>";
}

const char* RpcConnection::Keepalive::StateToCStr(int state) {
  switch (state) {
    case INACTIVE: return "inactive";
    case MONITORING: return "monitoring";
    case DECIDING: return "deciding";
    case WAITING_FOR_RESPONSE: return "waiting for response";
  }
  return "<RpcConnection::Keepalive::State::INVALID>";
}

// The channel table is given this connection's lock, so table changes and state changes can be
// made under one lock. The frame format starts as TENTATIVE unless the legacy one is forced, and
// keepalive falls back to 60 when no timeout is set. The local window comes from the stream;
// without a stream it is 0, which is logged as flow control being disabled.
RpcConnection::RpcConnection(uint32_t id, const boost::shared_ptr<ChannelFactory>& factory,
                             const boost::weak_ptr<ConnectionOwner>& transport,
                             const boost::shared_ptr<net::Connection>& stream, const net::Endpoint& endpoint,
                             ConnectionType type, const RpcConnectionOptions& options, Dispatcher& first,
                             Dispatcher& second, TimerFactory& timers, bool flow_control_disabled,
                             const boost::shared_ptr<ConnectionMetrics>& metrics)
    : Connection(id, ConnectionPriority::NORMAL),
      ChannelContainer(lock_),
      options_(options),
      type_(type),
      endpoint_(endpoint.to_string()),
      stream_(stream),
      metrics_(metrics),
      max_frame_body_(static_cast<size_t>(options.max_frame_size)),
      factory_(factory),
      transport_(transport),
      first_(first),
      second_(second),
      timers_(timers),
      keepalive_(options.keepalive_timeout ? *options.keepalive_timeout : 60),
      format_(options.force_legacy_format ? RpcFrame::FrameFormat::LEGACY : RpcFrame::FrameFormat::TENTATIVE),
      local_window_(stream ? stream->GetInfo().window : 0),
      flow_control_disabled_(flow_control_disabled) {
  // The given endpoint is the peer's for a client and our own for a server. The opposite end is
  // filled in later, by ConnectCallback or Accept.
  if (type_ == ConnectionType::CLIENT) {
    remote_endpoint_ = endpoint;
  } else {
    local_endpoint_ = endpoint;
  }
  // Metrics are optional: without them each level gets a null queue metric.
  auto queue_metrics = [this](StreamPriority p) { return metrics_ ? metrics_->GetStreamQueueMetrics(p) : nullptr; };
  send_queue_.set_level(0, 127, 10, queue_metrics(StreamPriority::ABOVE_HIGH));
  send_queue_.set_level(1, 96, 5, queue_metrics(StreamPriority::HIGH));
  send_queue_.set_level(2, 64, 2, queue_metrics(StreamPriority::NORMAL));
  send_queue_.set_level(3, 32, 1, queue_metrics(StreamPriority::LOW));
  OZN_RPC_LOG(OZN_TRACE).put("Created %s", ToString().c_str());
  if (metrics_) metrics_->on_open(type_ == ConnectionType::CLIENT);
  OZN_RPC_LOG(OZN_INFO).put("%s ConnectionFlowControl local %s", ToString().c_str(),
                            local_window_ ? "enabled" : "disabled");
}

RpcConnection::~RpcConnection() {
  // An exception leaving a destructor would end the process without a word about where it came
  // from, so it is caught and reported here.
  try {
    OZN_RPC_LOG(OZN_TRACE).put("Destroying %s", ToString().c_str());
    // Declared outside the locked block so that the channels and the handler are destroyed after
    // the lock is released. The handler is dropped without being called, unlike in Close, which
    // needs shared_from_this() and so cannot be used during destruction.
    Table channels;
    handler_t negotiated;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      keepalive_.timer.reset();
      negotiation_timer_.reset();
      channels = TakeChannels();
      negotiated.swap(negotiated_);
    }
    if (metrics_) metrics_->on_destroyed();
    OZN_RPC_LOG(OZN_TRACE).put("RpcConnection[%u] Destroyed", id);
  } catch (...) {
    AbortOnException("~RpcConnection", OZN_ERROR);
  }
}

// Locks for itself, and is also called for log lines while the lock is held, which works because
// the mutex is recursive. Text beyond 511 characters is cut off.
std::string RpcConnection::ToString() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  char text[512];
  std::snprintf(text, sizeof text, "RpcConnection[%u %s %s %s %lu]", id, ConnectionStateToCStr(state_),
                type_ == ConnectionType::CLIENT ? "to" : "on", endpoint_.c_str(),
                static_cast<unsigned long>(local_window_));
  return text;
}

int RpcConnection::state() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return state_;
}

RpcFrame::FrameFormat RpcConnection::frame_format() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return format_;
}

net::Endpoint RpcConnection::GetRemoteEndpoint() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return remote_endpoint_;
}

// Without a stream the result is a default-constructed PeerAuthentication.
net::PeerAuthentication RpcConnection::GetRemoteAuthentication() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return stream_ ? stream_->GetRemoteAuthentication() : net::PeerAuthentication();
}

// Copies everything under one lock, so the fields belong to the same moment. Without a stream,
// net_info keeps its default value.
ConnectionInfo RpcConnection::GetInfo() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ConnectionInfo info;
  info.id = id;
  info.priority = priority;
  info.remote_endpoint_ids = remote_endpoint_ids_;
  info.remote_services = remote_services_;
  if (stream_) info.net_info = stream_->GetInfo();
  return info;
}

// ---- start -------------------------------------------------------------------

void RpcConnection::InternalAsyncConnect(const handler_t& connected, const handler_t& negotiated) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A connection may start from its initial state or again after a close. In any other state the
  // call returns without calling either handler.
  if (state_ != CONNECTION_STATE_INIT && state_ != CONNECTION_STATE_CLOSED) return;
  OZN_RPC_LOG(OZN_TRACE).put("%s Connecting to '%s'", ToString().c_str(), endpoint_.c_str());
  // Captured by the callback below, this keeps the connection alive until the stream reports the
  // outcome.
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  OZN_RPC_LOG(OZN_TRACE).put("RpcConnection::InternalAsyncConnect %s state switch to CONNECTION_STATE_CONNECTING",
                             ToString().c_str());
  state_ = CONNECTION_STATE_CONNECTING;
  stream_->Connect([self, connected, negotiated](const error_code& error) {
    // The negotiated handler is stored before ConnectCallback switches to NEGOTIATING, so it is in
    // place when that state begins. After a failed connect it is neither stored nor called; the
    // connected handler alone gets the error.
    if (!error) {
      std::lock_guard<std::recursive_mutex> lock(self->lock_);
      self->negotiated_ = negotiated;
    }
    self->ConnectCallback(error, connected);
  });
}

void RpcConnection::ConnectCallback(const error_code& error, const handler_t& connected) {
  if (error) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Couldn't connect to %s (error: %i-%s)", ToString().c_str(), endpoint_.c_str(),
                                 error.value(), error.message().c_str());
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      OZN_RPC_LOG(OZN_TRACE).put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_INIT",
                                 ToString().c_str());
      // Back to INIT, so that a later connect attempt passes the state check in
      // InternalAsyncConnect.
      state_ = CONNECTION_STATE_INIT;
    }
    // Called after the lock taken above is released; an empty handler is allowed.
    if (connected) connected(error);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    OZN_RPC_LOG(OZN_TRACE).put("RpcConnection::ConnectCallback %s state switch to CONNECTION_STATE_NEGOTIATING",
                               ToString().c_str());
    // The local endpoint is read here because a client's constructor knows just the remote one.
    local_endpoint_ = stream_->LocalEndpoint();
    state_ = CONNECTION_STATE_NEGOTIATING;
  }
  if (connected) connected(error);
}

// The server's counterpart to connecting: the stream is already up, so there is no connected
// handler and the state goes directly to NEGOTIATING. The lock covers all steps, so other threads
// that take it see the handler, the timer and the new state together.
void RpcConnection::Accept(const handler_t& negotiated) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  remote_endpoint_ = stream_->RemoteEndpoint();
  negotiated_ = negotiated;
  OZN_RPC_LOG(OZN_TRACE).put("RpcConnection::Accept %s state switch to CONNECTION_STATE_NEGOTIATING",
                             ToString().c_str());
  ScheduleNegotiationTimer();
  state_ = CONNECTION_STATE_NEGOTIATING;
}

// The state is checked under the same lock that Close holds while it takes the channel table. A
// channel therefore either enters the table in time for Close to find it, or sees the closed state
// and is closed here. Channels of another type are ignored.
void RpcConnection::RegisterChannel(const boost::shared_ptr<Channel>& channel) {
  boost::shared_ptr<RpcChannel> rpc = boost::dynamic_pointer_cast<RpcChannel>(channel);
  if (!rpc) return;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ != CONNECTION_STATE_CLOSED) {
      RegisterChannelEntry(rpc);
      return;
    }
    OZN_RPC_LOG(OZN_WARNING).put("%s is already closed", ToString().c_str());
  }
  // Runs outside the lock. The false means no close message is sent, since the connection is
  // already closed.
  rpc->Close(false, CloseReason::UNKNOWN_REASON);
}

void RpcConnection::UnregisterChannel(const boost::shared_ptr<Channel>& channel) {
  if (boost::shared_ptr<RpcChannel> rpc = boost::dynamic_pointer_cast<RpcChannel>(channel)) UnregisterChannelEntry(rpc);
}

// Holds one handler at a time: to replace it, first clear it with an empty one, which succeeds
// even on a closed connection. A new handler is refused once the connection is closed, because
// Close has already taken the stored one and a later one would not be called for that close.
bool RpcConnection::RegisterOnClose(const close_handler& handler) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!handler) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Reset OnClose handler", ToString().c_str());
    close_handler_.clear();
    return true;
  }
  if (close_handler_) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Cannot set a new OnClose handler", ToString().c_str());
    return false;
  }
  if (state_ == CONNECTION_STATE_CLOSED) {
    OZN_RPC_LOG(OZN_WARNING).put("%s is already closed, cannot set OnClose handler", ToString().c_str());
    return false;
  }
  close_handler_ = handler;
  return true;
}

// Returns a null timer when the connection is already closed, so callers must expect one.
boost::shared_ptr<Timer> RpcConnection::ScheduleClose() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == CONNECTION_STATE_CLOSED) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Not scheduling deferred close", ToString().c_str());
      return boost::shared_ptr<Timer>();
    }
  }
  // The weak pointer lets the connection be destroyed while the timer is pending. If it was closed
  // in the meantime, Close notices the state and returns early.
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  return timers_.Schedule(kIdleClose, [weak] {
    if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->Close(CloseReason::UNKNOWN_REASON);
  });
}

// Works in two phases: under the lock it marks the connection closed and moves out everything that
// must be ended, then it notifies the others without holding the lock taken here. The state check
// lets one caller through, so concurrent calls cannot run the handlers twice.
void RpcConnection::Close(CloseReason reason) {
  OZN_RPC_LOG(OZN_INFO).put("%s Closing (%s)", ToString().c_str(), CloseReasonToCStr(reason));
  // These outlive the locked block, so what is swapped into them, the timers included, is
  // destroyed after the lock is released.
  Table channels;
  handler_t negotiated;
  close_handler on_close;
  Forwarders forwarders;
  boost::shared_ptr<ConnectionOwner> transport;
  boost::shared_ptr<Timer> timers[2];
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == CONNECTION_STATE_CLOSED) {
      OZN_RPC_LOG(OZN_WARNING).put("%s is already closed", ToString().c_str());
      return;
    }
    state_ = CONNECTION_STATE_CLOSED;
    tx_held_.Release();
    rx_held_.Release();
    // Comes after the switch to CLOSED, so whatever is woken finds the connection closed.
    WakeSendWaiters();
    timers[0].swap(negotiation_timer_);
    timers[1].swap(keepalive_.timer);
    channels = TakeChannels();
    negotiated.swap(negotiated_);
    on_close.swap(close_handler_);
    forwarders.swap(forwarders_);
    // Resolved once and used for both the forwarders and the unregistering; null when the owner is
    // already gone.
    transport = transport_.lock();
  }
  ReleaseForwarders(forwarders, transport);
  // Unregistering may drop the owner's reference, and members are still used below, so this one
  // keeps the connection alive to the end.
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  if (transport) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Unregistering self from transport", ToString().c_str());
    transport->UnregisterConnection(self);
  } else {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Not unregistering self from transport because it is already destroyed", ToString().c_str());
  }
  // Channels are closed before the stream beneath them. The stream is given BY_USER whatever the
  // cause; the actual reason goes to the channels, the metrics and the close handler.
  CloseChannels(channels, reason);
  if (stream_) stream_->Close(net::CloseReason::BY_USER);
  if (metrics_) metrics_->on_close(reason);
  // A handler still stored at this point has not been given an outcome, so it gets ENOTCONN
  // instead of being left waiting.
  if (negotiated) negotiated(error_code(ENOTCONN, boost::system::generic_category()));
  // Called last, when the connection is unregistered and its channels and stream have been told to
  // close.
  if (on_close) on_close(reason);
}

}  // namespace ozn::rpc
