#include "rpc/core/connection.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/library_log_level.h"

namespace ozn::rpc {
namespace {

typedef boost::system::error_code error_code;

bool IsNil(const boost::uuids::uuid& id) { return id.is_nil(); }

std::string IdText(const boost::uuids::uuid& id) {
  return RpcLogEnabled(OZN_TRACE) ? boost::uuids::to_string(id) : UuidTail(id);
}

void Raise(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t current = target.load();
  while (value > current && !target.compare_exchange_weak(current, value)) {
  }
}

int64_t Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

uint64_t Nanos(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string RpcConnectionOptions::Gateway::to_string() const {
  std::string text = "{";
  if (endpoint) text += "endpoint";
  if (service) text += std::string(endpoint ? " " : "") + "service";
  return text + "}";
}

std::string RpcConnectionOptions::to_string() const {
  std::string text = "{";
  if (gateway) text += "gw:" + gateway->to_string() + " ";
  text += "negotiation_timeout:" + std::to_string(negotiation_timeout);
  if (keepalive_timeout) text += " keepalive_timeout:" + std::to_string(*keepalive_timeout);
  text += std::string(" force_legacy_format: ") + (force_legacy_format ? "true" : "false");
  return text + "}";
}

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
      factory_(factory),
      transport_(transport),
      first_(first),
      second_(second),
      timers_(timers),
      keepalive_(options.keepalive_timeout ? *options.keepalive_timeout : 60),
      format_(options.force_legacy_format ? RpcFrame::FrameFormat::LEGACY : RpcFrame::FrameFormat::TENTATIVE),
      local_window_(stream ? stream->GetInfo().window : 0),
      flow_control_disabled_(flow_control_disabled) {
  if (type_ == ConnectionType::CLIENT) {
    remote_endpoint_ = endpoint;
  } else {
    local_endpoint_ = endpoint;
  }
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
  try {
    OZN_RPC_LOG(OZN_TRACE).put("Destroying %s", ToString().c_str());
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
  } catch (const std::exception& e) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC9999").put("Exception in %s: %s", "~RpcConnection", e.what());
    std::abort();
  } catch (...) {
    OZN_RPC_LOG(OZN_FATAL).tag("errorCode:RPC9999").put("Exception in %s", "~RpcConnection");
    std::abort();
  }
}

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

net::PeerAuthentication RpcConnection::GetRemoteAuthentication() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return stream_ ? stream_->GetRemoteAuthentication() : net::PeerAuthentication();
}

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
  if (state_ != CONNECTION_STATE_INIT && state_ != CONNECTION_STATE_CLOSED) return;
  OZN_RPC_LOG(OZN_TRACE).put("%s Connecting to '%s'", ToString().c_str(), endpoint_.c_str());
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  state_ = CONNECTION_STATE_CONNECTING;
  stream_->Connect([self, connected, negotiated](const error_code& error) {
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
      state_ = CONNECTION_STATE_INIT;
    }
    if (connected) connected(error);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    local_endpoint_ = stream_->LocalEndpoint();
    state_ = CONNECTION_STATE_NEGOTIATING;
  }
  if (connected) connected(error);
}

void RpcConnection::Accept(const handler_t& negotiated) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  remote_endpoint_ = stream_->RemoteEndpoint();
  negotiated_ = negotiated;
  ScheduleNegotiationTimer();
  state_ = CONNECTION_STATE_NEGOTIATING;
}

void RpcConnection::ScheduleNegotiationTimer() {
  if (options_.negotiation_timeout <= 0) return;
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  negotiation_timer_ = timers_.Schedule(std::chrono::seconds(options_.negotiation_timeout), [weak] {
    if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->OnNegotiationTimeout();
  });
}

void RpcConnection::OnNegotiationTimeout() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    negotiation_timer_.reset();
    if (state_ != CONNECTION_STATE_NEGOTIATING) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring Negotiation Timeout in current state", ToString().c_str());
      return;
    }
  }
  Close(CloseReason::SETTINGS_TIMEOUT);
}

void RpcConnection::SecretStart(const std::set<std::string>& local_endpoint_ids) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  SendConnectionSettings(local_endpoint_ids);
  ReadStart();
  StartKeepalive();
}

void RpcConnection::SendConnectionSettings(const std::set<std::string>& ids) {
  boost::shared_ptr<ConnectionOwner> transport = transport_.lock();
  if (!transport) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Not sending connection settings after transport was shut down", ToString().c_str());
    return;
  }
  OznRpcMessage msg;
  talvor::ozn::rpc::SettingsMsg* settings = msg.mutable_settings();
  settings->set_version(1);
  for (const std::string& e : ids) settings->add_endpoint_id(e);
  for (const std::string& s : transport->registry().GetServiceNames()) settings->add_service(s);
  OZN_RPC_LOG(OZN_DEBUG).put("%s Sending connection settings %s", ToString().c_str(),
                             settings->ShortDebugString().c_str());
  Send(msg, StreamPriority::ABOVE_HIGH);
}

bool RpcConnection::ReadStart() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s ReadStart", ToString().c_str());
  if (state_ == CONNECTION_STATE_CLOSED) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC5").put("%s Can't SecretStartReading on a closed connection", ToString().c_str());
    return false;
  }
  ReadNext();
  if (type_ == ConnectionType::SERVER) {
    ScheduleNegotiationTimer();
    if (state_ != CONNECTION_STATE_CONNECTED) state_ = CONNECTION_STATE_NEGOTIATING;
  }
  return true;
}

// ---- reading -------------------------------------------------------------------
//
// Bytes are read in bulk into the connection's receive buffer and cut into
// frames there: a read brings in whatever has arrived, often many frames,
// and they are handed on one after another without another read. A body
// bigger than the buffer is read straight into its frame. One reader at a
// time (read_state_ 1) cuts and hands on frames, in arrival order; the
// next frame goes on only once the previous one is with its channel,
// forwarder or control handling.

// Lock held. Takes the reader's turn; false while throttled (frames in the
// buffer wait too) or when another reader has it.
bool RpcConnection::ReadClaim() {
  int idle = 0;
  if (!read_state_.compare_exchange_strong(idle, 1)) return false;
  if (rx_queued_ >= kSuspendReadAt) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s read suspended", ToString().c_str());
    read_state_ = 2;
    // The backlog may have drained between the check and the store, its
    // dequeues seeing no suspended reader to wake: take the turn back then.
    int suspended = 2;
    if (rx_queued_ > kResumeReadAt || !read_state_.compare_exchange_strong(suspended, 1)) return false;
    OZN_RPC_LOG(OZN_DEBUG).put("%s read resumed", ToString().c_str());
  }
  OZN_RPC_LOG(OZN_TRACE).put("%s start reading %zu", ToString().c_str(), static_cast<size_t>(rx_queued_.load()));
  return true;
}

// Lock held.
void RpcConnection::ReadNext() {
  if (!ReadClaim()) return;
  if (!reading_ && rx_end_ - rx_begin_ < RpcFrame::kHeaderSize) {
    ReadMore();
    return;
  }
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  second_.Post([self] { self->ReadLoop(); });
}

// Lock held. Moves what the buffer holds into the frame being read; returns
// the frame once it is whole. A too-big frame is whole with its header: its
// body is never read.
RpcFrame::ptr RpcConnection::CutFrame() {
  const uint8_t* const base = rx_buffer_ ? rx_buffer_->data() : nullptr;
  if (!reading_) {
    if (rx_end_ - rx_begin_ < RpcFrame::kHeaderSize) return RpcFrame::ptr();
    reading_ = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
    OZN_RPC_LOG(OZN_TRACE).put("%s Read %s", ToString().c_str(), reading_->ToString().c_str());
    reading_->ReadHeader(base + rx_begin_);
    rx_begin_ += RpcFrame::kHeaderSize;
    reading_filled_ = 0;
  }
  if (!reading_->payload_too_big()) {
    const byte_array_view body = reading_->body_view();
    const size_t n = std::min(body.size() - reading_filled_, rx_end_ - rx_begin_);
    if (n != 0) std::memcpy(body.data() + reading_filled_, base + rx_begin_, n);
    reading_filled_ += n;
    rx_begin_ += n;
    if (reading_filled_ < body.size()) return RpcFrame::ptr();
  }
  if (rx_begin_ == rx_end_) rx_begin_ = rx_end_ = 0;
  RpcFrame::ptr frame;
  frame.swap(reading_);
  return frame;
}

// Lock held; called when the buffer holds no whole frame.
void RpcConnection::ReadMore() {
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  if (reading_) {
    const byte_array_view body = reading_->body_view();
    const size_t missing = body.size() - reading_filled_;
    if (missing >= kRxBufferSize) {
      read_stage_ = 1;
      stream_->Read(reading_, byte_array_view(body.data() + reading_filled_, missing),
                    [self](const error_code& e, size_t n) { self->ReadCallback(e, n); });
      return;
    }
  }
  if (!rx_buffer_) {
    rx_buffer_.reset(new SharedBuffer());
    rx_buffer_->resize(kRxBufferSize);
  }
  // What is left is less than a header: move it to the front.
  if (rx_begin_ != 0) {
    std::memmove(rx_buffer_->data(), rx_buffer_->data() + rx_begin_, rx_end_ - rx_begin_);
    rx_end_ -= rx_begin_;
    rx_begin_ = 0;
  }
  read_stage_ = 0;
  stream_->ReadSome(rx_buffer_, byte_array_view(rx_buffer_->data() + rx_end_, kRxBufferSize - rx_end_),
                    [self](const error_code& e, size_t n) { self->ReadCallback(e, n); });
}

void RpcConnection::ReadResume() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s ReadResume", ToString().c_str());
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == CONNECTION_STATE_CLOSED) return;
    if (!ReadClaim()) return;
  }
  // What was buffered when reading stopped goes on before anything is read.
  ReadLoop();
}

void RpcConnection::ReadCallback(const error_code& error, size_t bytes) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    OZN_RPC_LOG(OZN_DEBUG).put("%s ReadCallback(status: %i-%s, bytes_read: %zu)", ToString().c_str(), error.value(),
                               error.message().c_str(), bytes);
    if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring ReadCallback in non-connected state", ToString().c_str());
      return;
    }
    if (!error) {
      if (read_stage_ == 1) {
        reading_filled_ += bytes;
      } else {
        rx_end_ += bytes;
      }
      read_stage_ = 0;
    } else {
      const bool eof = error == boost::asio::error::eof;
      OZN_RPC_LOG(eof ? OZN_DEBUG : OZN_WARNING)
          .put("%s ReadCallback - closing connection (error: %i-%s)", ToString().c_str(), error.value(),
               error.message().c_str());
    }
  }
  if (error) {
    Close(CloseReason::NETWORK_ERROR);
    return;
  }
  ReadLoop();
}

namespace {
constexpr size_t kFramesPerTurn = 16;
}  // namespace

// The reader's turn: hands on the whole frames buffered, then reads more.
// After kFramesPerTurn frames the rest waits behind what else is queued on
// the dispatcher (writes, window updates the peer is waiting for), as it
// would behind a read.
void RpcConnection::ReadLoop() {
  for (size_t handed = 0;; ++handed) {
    RpcFrame::ptr frame;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) return;
      if (handed == kFramesPerTurn) {
        boost::shared_ptr<RpcConnection> self = shared_from_this();
        second_.Post([self] { self->ReadLoop(); });
        return;
      }
      frame = CutFrame();
      if (!frame) {
        ReadMore();
        return;
      }
    }
    if (!HandOn(frame)) return;
  }
}

// Hands one whole frame on; true when the caller keeps the reader's turn
// and goes on with the next frame.
bool RpcConnection::HandOn(const RpcFrame::ptr& frame) {
  OznRpcMessage msg;
  bool stream_message = false;
  bool negotiated_now = false;
  handler_t negotiated;
  boost::shared_ptr<StreamForwarder> forwarder;
  bool release = false;
  CloseReason close_reason = CloseReason::UNKNOWN_REASON;
  bool close = false;
  bool next = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const bool parsed = frame->ParseBody();
    ReadDone();
    if (metrics_) metrics_->on_message_rx(frame->size());
    if (frame->payload_too_big()) {
      OznRpcMessage shown;
      const bool decoded = !frame->body_view().empty() && shown.Deserialize(frame);
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC8")
          .put("%s Closing connection - payload is too big\n%s\nstream_control: %s\nframe: %s", ToString().c_str(),
               frame->ToString().c_str(),
               decoded ? shown.stream_control().DebugString().c_str() : "<UNABLE-TO-DESERIALIZE>",
               decoded ? shown.frame_msg().DebugString().c_str() : "<UNABLE-TO-DESERIALIZE>");
      close = true;
      close_reason = CloseReason::PROTOCOL_ERROR;
    } else if (!parsed) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC8").put("%s Closing connection - malformed frame %s",
                                                       ToString().c_str(), frame->ToString().c_str());
      close = true;
      close_reason = CloseReason::PROTOCOL_ERROR;
    }
    if (!close) {
      const boost::uuids::uuid sid = frame->GetStreamId();
      OZN_RPC_LOG(OZN_TRACE).put("%s Read OznRpcMessage with %s", ToString().c_str(), frame->ToString().c_str());
      boost::shared_ptr<ConnectionOwner> transport = transport_.lock();
      if (!transport) {
        OZN_RPC_LOG(OZN_DEBUG).put("%s Dropping OznRpcMessage with %s received after transport was shut down",
                                   ToString().c_str(), frame->ToString().c_str());
        return false;
      }
      if (keepalive_.enabled) keepalive_.last_frame = std::chrono::steady_clock::now();
      if (!IsNil(sid) && transport->ForwardingEnabled()) {
        auto it = forwarders_.find(sid);
        if (it != forwarders_.end()) forwarder = it->second;
      }
      if (forwarder) {
        // Only the stream control of a relayed frame is read, to see the
        // stream end.
        talvor::ozn::rpc::StreamControlMsg control;
        const byte_array_view view = frame->stream_control_view();
        if (!control.ParseFromArray(view.data(), static_cast<int>(view.size()))) {
          OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC400")
              .put("%s Failed to parse StreamControlMsg from message with %s", ToString().c_str(),
                   frame->ToString().c_str());
          close = true;
          close_reason = CloseReason::PROTOCOL_ERROR;
        } else {
          if (control.close_stream()) {
            OZN_RPC_LOG(OZN_DEBUG).put("%s Received stream close for %s", ToString().c_str(), IdText(sid).c_str());
            OZN_RPC_LOG(OZN_DEBUG).put("%s Closing RpcStreamForwarder[%s]", ToString().c_str(),
                                       boost::uuids::to_string(sid).c_str());
            release = true;
          }
          stream_message = true;
        }
      } else if (!msg.Deserialize(frame)) {
        OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC5").put("%s Failed to decode OznRpcMessage with %s",
                                                         ToString().c_str(), frame->ToString().c_str());
        close = true;
        close_reason = CloseReason::PROTOCOL_ERROR;
      } else if (IsNil(msg.stream_id())) {
        const int before = state_;
        close_reason = CloseReason::PROTOCOL_ERROR;
        if (!ProcessControlMessage(msg, close_reason)) {
          OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC20").put("%s Failed to process control message: %s",
                                                            ToString().c_str(), msg.DebugString(false).c_str());
          close = true;
        } else if (msg.has_settings() && before == CONNECTION_STATE_NEGOTIATING &&
                   state_ == CONNECTION_STATE_CONNECTED) {
          negotiated_now = true;
          negotiated.swap(negotiated_);
        }
      } else {
        stream_message = true;
      }
      if (!close && !stream_message) next = ReadClaim();
    }
  }
  if (close) {
    Close(close_reason);
    return false;
  }
  if (negotiated_now && negotiated) {
    // The handler may wait on the peer: the frames after the settings go on
    // beside it, as they did before it was called.
    if (next) {
      boost::shared_ptr<RpcConnection> self = shared_from_this();
      second_.Post([self] { self->ReadLoop(); });
    }
    negotiated(error_code());
    return false;
  }
  if (!stream_message) return next;
  if (forwarder) {
    if (release) {
      ReleaseForwarder(forwarder->stream_id(), forwarder->stream_priority());
    } else {
      OZN_RPC_LOG(OZN_TRACE).put("%s Forwarding OznRpcMessage with %s", ToString().c_str(), frame->ToString().c_str());
      if (!forwarder->Send(frame, *this)) ReleaseForwarder(forwarder->stream_id(), forwarder->stream_priority());
    }
  } else if (boost::shared_ptr<ConnectionOwner> transport = transport_.lock()) {
    ProcessOznRpcMessage(frame, msg, transport);
  } else {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Dropping OznRpcMessage with %s received after transport was shut down",
                               ToString().c_str(), frame->ToString().c_str());
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) return false;
  return ReadClaim();
}

bool RpcConnection::ProcessControlMessage(const OznRpcMessage& msg, CloseReason& reason) {
  const talvor::ozn::rpc::FrameMsg& frame = msg.frame_msg();
  if (metrics_) metrics_->on_control_messages_rx();
  // Every message of a flow-controlled peer carries its connection window,
  // control messages included; take it wherever it comes.
  if (msg.has_connection_byte_offset()) SetRemoteByteOffset(msg.connection_byte_offset());
  if (frame.has_keep_alive_request()) {
    if (metrics_) metrics_->on_keepalive_messages_rx_req();
    reason = CloseReason::KEEPALIVE_ERROR;
    return ProcessKeepAliveRequest(frame.keep_alive_request());
  }
  if (frame.has_keep_alive_response()) {
    if (metrics_) metrics_->on_keepalive_messages_rx_rsp();
    reason = CloseReason::KEEPALIVE_ERROR;
    return ProcessKeepAliveResponse(frame.keep_alive_response());
  }
  if (frame.has_settings()) {
    ProcessConnectionSettings(frame.settings());
    negotiation_timer_.reset();
    state_ = CONNECTION_STATE_CONNECTED;
    if (options_.force_legacy_format) {
      format_ = RpcFrame::FrameFormat::LEGACY;
      OZN_RPC_LOG(OZN_DEBUG).put("RpcConnection::ConnectCallback %s force to use legacy frame format", ToString().c_str());
    } else {
      format_ = RpcFrame::ConvertVersionToFrameFormat(msg.version() != 0 ? 1 : 0);
      OZN_RPC_LOG(OZN_DEBUG).put("RpcConnection::ConnectCallback %s select frame format %s", ToString().c_str(),
                                 RpcFrame::FrameFormatToCStr(format_));
    }
    return true;
  }
  // A connection window update on its own.
  return msg.has_connection_byte_offset();
}

bool RpcConnection::ProcessConnectionSettings(const talvor::ozn::rpc::SettingsMsg& settings) {
  if (settings_taken_) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC20").put("%s Remote endpoint ids already set", ToString().c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Processing connection settings %s", ToString().c_str(),
                             settings.ShortDebugString().c_str());
  settings_taken_ = true;
  for (const std::string& e : settings.endpoint_id()) remote_endpoint_ids_.push_back(e);
  for (const std::string& s : settings.service()) remote_services_.push_back(s);
  if (boost::shared_ptr<ConnectionOwner> transport = transport_.lock()) {
    transport->OnConnectionSettings(shared_from_this());
  }
  return true;
}

// ---- demultiplexing -------------------------------------------------------------

void RpcConnection::SendStatusReply(const OznRpcMessage& msg, const Status& status, StreamPriority priority) {
  OznRpcMessage reply;
  reply.set_stream_id(msg.stream_id());
  if (msg.has_call_id()) reply.set_call_id(msg.call_id());
  if (!FillStatusMsg(status, reply.mutable_rpc_control()->mutable_status())) return;
  Send(reply, priority);
}

void RpcConnection::ProcessOznRpcMessage(const RpcFrame::ptr& frame, const OznRpcMessage& msg,
                                         const boost::shared_ptr<ConnectionOwner>& transport) {
  if (metrics_) metrics_->on_payload_messages_rx();
  const std::string sid = IdText(msg.stream_id());
  boost::shared_ptr<RpcChannel> channel = GetChannel(msg.stream_id());
  if (msg.has_connection_byte_offset()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s ConnectionFlowControl received window update %lu", ToString().c_str(),
                               static_cast<unsigned long>(msg.connection_byte_offset()));
    SetRemoteByteOffset(msg.connection_byte_offset());
  }
  const talvor::ozn::rpc::StreamControlMsg& control = msg.stream_control();
  const StreamPriority priority = msg.has_priority() ? msg.priority() : StreamPriority::NORMAL;
  if (channel) {
    OZN_RPC_LOG(OZN_TRACE).put("%s Received frame on an existing channel %s", ToString().c_str(), sid.c_str());
    if (control.close_stream()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Received stream close %s", ToString().c_str(), sid.c_str());
      channel->Close(false, CloseReason::CLOSED_BY_REMOTE);
      return;
    }
    if (msg.has_stream_byte_offset()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl received window update %lu", channel->ToString().c_str(),
                                 static_cast<unsigned long>(msg.stream_byte_offset()));
      channel->SetRemoteByteOffset(msg.stream_byte_offset());
    }
    if (!control.has_ack_stream()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Received frame on an existing channel %s", ToString().c_str(), sid.c_str());
      channel->Receive(msg);
    } else if (control.ack_stream()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Received ack stream", ToString().c_str());
      channel->ReceiveAckStream();
    } else {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC54").put("%s Failed to open a channel", ToString().c_str());
    }
    return;
  }
  if (control.has_ack_stream() && control.ack_stream()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Received ack for unknown stream %s - replying with close", ToString().c_str(), sid.c_str());
    OznRpcMessage close;
    close.set_stream_id(msg.stream_id());
    close.mutable_stream_control()->set_close_stream(true);
    Send(close, priority);
    return;
  }
  if (control.has_ack_stream()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Received nack for unknown stream %s - ignoring", ToString().c_str(), sid.c_str());
    return;
  }
  if (control.has_close_stream()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Received close for unknown stream %s - ignoring", ToString().c_str(), sid.c_str());
    return;
  }
  if (msg.rpc_control().has_status()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Dropping a frame received from an unknown stream %s with status %s",
                                 ToString().c_str(), sid.c_str(),
                                 MsgToStatus(msg.rpc_control().status()).ToString().c_str());
    return;
  }
  if (!control.open_stream() || control.service().empty()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Dropping a frame received from an unknown stream %s without %s", ToString().c_str(),
                                 sid.c_str(), control.service().empty() ? "service name" : "open_stream setting");
    SendStatusReply(msg, Status(Status::INTERNAL), priority);
    return;
  }
  if (control.has_destination() && control.destination().empty()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Dropping open_stream received with explicitly empty destination (stream %s)",
                                 ToString().c_str(), sid.c_str());
    SendStatusReply(msg, Status(Status::INVALID_ARGUMENT), priority);
    return;
  }
  const bool has_destination = control.has_destination();
  const bool local = has_destination && transport->HasLocalEndpoint(control.destination());
  const bool final_destination = !has_destination || local;
  OZN_RPC_LOG(OZN_DEBUG).put("%s Received frame with open_stream with%s destination %s (final:%s, local:%s)",
                             ToString().c_str(), has_destination ? "" : "out", control.destination().c_str(),
                             final_destination ? "y" : "n", local ? "y" : "n");
  const ServiceRegistry& registry = transport->registry();
  const ServiceRegistry::ServiceInfo info = registry.GetServiceInfo(control.service());
  if (final_destination && info.first) {
    const ChannelPriority cp = Priority_StreamToChannel(priority);
    OZN_RPC_LOG(OZN_DEBUG).put("%s Received frame on a new channel %s priority %s (we are the server)",
                               ToString().c_str(), sid.c_str(), ChannelPriorityToCStr(cp));
    if (!flowcontrol::IsConnectionAcceptStreamWithWindow(*this, info.second)) return;
    boost::shared_ptr<Channel> created =
        factory_->NewServerChannel(endpoint_, control.service(), msg.stream_id(), shared_from_this(), info.second, cp);
    created->Open();
    StreamInfo stream;
    stream.id = msg.stream_id();
    stream.side = StreamSide::SERVICE;
    stream.conn_id = id;
    stream.service = control.service();
    stream.endpoint = net::Endpoint(endpoint_);
    if (ServiceRegistry::stream_open_handler on_open = registry.GetOnStreamOpen()) {
      first_.Post([on_open, stream] { on_open(stream); });
    }
    if (ServiceRegistry::stream_close_handler on_close = registry.GetOnStreamClose()) {
      created->SetOnChannelDown([on_close, stream](CloseReason reason) { on_close(stream, reason); });
    }
    return;
  }
  RemoteServiceManager* remote = transport->ForwardingEnabled() ? transport->RemoteServices() : nullptr;
  if (!remote) {
    OZN_RPC_LOG(OZN_WARNING).put(
        "%s Dropping a frame received from an unknown stream %s for unknown service %s, destination is %sfinal, "
        "forwarding is not enabled",
        ToString().c_str(), sid.c_str(), control.service().c_str(), final_destination ? "" : "not ");
    SendStatusReply(msg, Status(Status::UNAVAILABLE, "No Service " + control.service()), priority);
    return;
  }
  // Who may announce which service or endpoint id is not checked here: the
  // peers' settings are trusted as they come, as every peer of this wire
  // expects; a forwarding process that needs more decides it by its policy.
  const net::Endpoint target(final_destination ? "service://" + control.service()
                                               : "ozn://" + control.destination());
  const Status failed(Status::INTERNAL, "Failed to setup forwarding for " + control.service());
  boost::shared_ptr<StreamForwarder> forwarder =
      remote->RequestForwarding(target, msg.stream_id(), priority, shared_from_this());
  if (!forwarder) {
    SendStatusReply(msg, failed, priority);
    return;
  }
  if (has_destination && local) {
    // Forwarded by service name: the next hop must not see this process's
    // endpoint id as the stream's destination.
    talvor::ozn::rpc::StreamControlMsg stripped = control;
    stripped.clear_destination();
    const std::string bytes = stripped.SerializeAsString();
    if (!frame->ReplaceChunk(ChunkHeader::STREAM_CONTROL,
                             cbyte_array_view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Failed to patch stream_control for stream %s",
                                                        ToString().c_str(), sid.c_str());
      remote->ReleaseStreamForwarder(forwarder, shared_from_this());
      SendStatusReply(msg, failed, priority);
      return;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    forwarders_[msg.stream_id()] = forwarder;
  }
  forwarder->Send(frame, *this);
}

// ---- forwarders ----------------------------------------------------------------

bool RpcConnection::AddForwarder(const boost::uuids::uuid& stream_id,
                                 const boost::shared_ptr<StreamForwarder>& forwarder) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const std::string text = boost::uuids::to_string(stream_id);
  if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Can't add StreamForwarder[%s] - not connected", ToString().c_str(), text.c_str());
    return false;
  }
  if (!forwarders_.emplace(stream_id, forwarder).second) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Can't add StreamForwarder[%s] - already present",
                                                      ToString().c_str(), text.c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Adding StreamForwarder[%s]", ToString().c_str(), text.c_str());
  return true;
}

void RpcConnection::ReleaseForwarder(const boost::uuids::uuid& stream_id, StreamPriority priority) {
  boost::shared_ptr<StreamForwarder> forwarder;
  boost::shared_ptr<ConnectionOwner> transport;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::string text = boost::uuids::to_string(stream_id);
    auto it = forwarders_.find(stream_id);
    if (it == forwarders_.end()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Can't release StreamForwarder[%s] - not found", ToString().c_str(), text.c_str());
      return;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing RpcStreamForwarder[%s]", ToString().c_str(), text.c_str());
    forwarder = it->second;
    forwarders_.erase(it);
    transport = transport_.lock();
    if (state_ == CONNECTION_STATE_NEGOTIATING || state_ == CONNECTION_STATE_CONNECTED) {
      OznRpcMessage close;
      close.set_stream_id(stream_id);
      close.mutable_stream_control()->set_close_stream(true);
      Send(close, priority);
    }
  }
  if (transport) {
    if (RemoteServiceManager* remote = transport->RemoteServices()) {
      remote->ReleaseStreamForwarder(forwarder, shared_from_this());
    }
  }
}

void RpcConnection::ReleaseForwarders(const Forwarders& forwarders, const boost::shared_ptr<ConnectionOwner>& transport) {
  if (forwarders.empty()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s No stream forwarders to release", ToString().c_str());
    return;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing stream forwarders", ToString().c_str());
  RemoteServiceManager* remote = transport ? transport->RemoteServices() : nullptr;
  if (!remote) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Can't release stream forwarders to transport because it is already destroyed",
                               ToString().c_str());
  }
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  for (const auto& entry : forwarders) {
    if (remote) {
      remote->ReleaseStreamForwarder(entry.second, self);
    } else {
      entry.second->Release(self);
    }
  }
}

size_t RpcConnection::forwarder_count() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return forwarders_.size();
}

std::vector<std::string> RpcConnection::remote_endpoint_ids() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return remote_endpoint_ids_;
}

std::vector<std::string> RpcConnection::remote_services() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return remote_services_;
}

// ---- channels ----------------------------------------------------------------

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
  rpc->Close(false, CloseReason::UNKNOWN_REASON);
}

void RpcConnection::UnregisterChannel(const boost::shared_ptr<Channel>& channel) {
  if (boost::shared_ptr<RpcChannel> rpc = boost::dynamic_pointer_cast<RpcChannel>(channel)) UnregisterChannelEntry(rpc);
}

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

boost::shared_ptr<Timer> RpcConnection::ScheduleClose() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == CONNECTION_STATE_CLOSED) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Not scheduling deferred close", ToString().c_str());
      return boost::shared_ptr<Timer>();
    }
  }
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  return timers_.Schedule(kIdleClose, [weak] {
    if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->Close(CloseReason::UNKNOWN_REASON);
  });
}

void RpcConnection::Close(CloseReason reason) {
  OZN_RPC_LOG(OZN_INFO).put("%s Closing (%s)", ToString().c_str(), CloseReasonToCStr(reason));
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
    timers[0].swap(negotiation_timer_);
    timers[1].swap(keepalive_.timer);
    channels = TakeChannels();
    negotiated.swap(negotiated_);
    on_close.swap(close_handler_);
    forwarders.swap(forwarders_);
    transport = transport_.lock();
  }
  ReleaseForwarders(forwarders, transport);
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  if (transport) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Unregistering self from transport", ToString().c_str());
    transport->UnregisterConnection(self);
  } else {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Not unregistering self from transport because it is already destroyed", ToString().c_str());
  }
  CloseChannels(channels, reason);
  if (stream_) stream_->Close(net::CloseReason::BY_USER);
  if (metrics_) metrics_->on_close(reason);
  if (negotiated) negotiated(error_code(ENOTCONN, boost::system::generic_category()));
  if (on_close) on_close(reason);
}

// ---- sending -------------------------------------------------------------------

bool RpcConnection::IsMessageFitRemoteWindow(size_t size) const {
  const uint64_t sent = sent_bytes_, remote = remote_byte_offset_;
  if (sent + size <= remote) return true;
  OZN_RPC_LOG(OZN_WARNING).put("%s ConnectionFlowControl can't send message (%lu+%lu=%lu) > %lu", ToString().c_str(),
                               static_cast<unsigned long>(sent), static_cast<unsigned long>(size),
                               static_cast<unsigned long>(sent + size), static_cast<unsigned long>(remote));
  return false;
}

void RpcConnection::SetRemoteByteOffset(uint64_t offset) {
  Raise(remote_byte_offset_, offset);
  if (!remote_flow_control_.exchange(true)) {
    OZN_RPC_LOG(OZN_INFO).put("%s ConnectionFlowControl remote enabled", ToString().c_str());
  }
}

Status RpcConnection::Send(OznRpcMessage& msg, StreamPriority priority) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  OZN_RPC_LOG(OZN_DEBUG).put("%s Send(rpc_msg)", ToString().c_str());
  if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC6").put("%s Can't send a message in non-connected state", ToString().c_str());
    return Status(Status::COMMUNICATION_ERROR);
  }
  const bool payload = msg.has_payload() && msg.payload_size() > 0;
  if (!flow_control_disabled_ && payload && remote_flow_control_ && !IsMessageFitRemoteWindow(msg.payload_size())) {
    return Status(Status::CONNECTION_CONGESTED);
  }
  if (IsLocalFlowControlEnabled()) {
    const uint64_t offset = CalculateByteOffset();
    OZN_RPC_LOG(OZN_DEBUG).put("%s ConnectionFlowControl attach window update: %lu", ToString().c_str(),
                               static_cast<unsigned long>(offset));
    msg.set_connection_byte_offset(offset);
  }
  RpcFrame::ptr frame = msg.Serialize(format_);
  if (!frame) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC20")
        .put("%s Failed to serialize rpc message\n%s stream_id: %s\n%s stream_control: %s\n%s frame: %s",
             ToString().c_str(), ToString().c_str(), boost::uuids::to_string(msg.stream_id()).c_str(),
             ToString().c_str(), msg.stream_control().DebugString().c_str(), ToString().c_str(),
             msg.DebugString(true).c_str());
    return Status(Status::INTERNAL);
  }
  if (IsLocalFlowControlEnabled()) Raise(announced_offset_, msg.connection_byte_offset());
  if (metrics_) {
    metrics_->on_message_tx(frame->size());
    if (payload) {
      metrics_->on_payload_messages_tx();
    } else {
      metrics_->on_control_messages_tx();
      if (msg.frame_msg().has_keep_alive_request()) metrics_->on_keepalive_messages_tx_req();
      if (msg.frame_msg().has_keep_alive_response()) metrics_->on_keepalive_messages_tx_rsp();
    }
  }
  if (payload && remote_flow_control_) {
    const uint64_t total = sent_bytes_ += msg.payload_size();
    OZN_RPC_LOG(OZN_DEBUG).put("%s ConnectionFlowControl sent:%lu total:%lu", ToString().c_str(),
                               static_cast<unsigned long>(msg.payload_size()), static_cast<unsigned long>(total));
  }
  Hand(frame, priority);
  return Status(Status::SUCCESS);
}

Status RpcConnection::Send(const RpcFrame::ptr& frame, StreamPriority priority) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Send(frame)", ToString().c_str());
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC6").put("%s Can't send a message in non-connected state", ToString().c_str());
    return Status(Status::COMMUNICATION_ERROR);
  }
  RpcFrame::ptr out = frame;
  // Tentative frames have the legacy layout; a connection still tentative
  // writes it.
  const bool v2_in = frame->format() == RpcFrame::FrameFormat::VERSION_2;
  const bool v2_out = format_ == RpcFrame::FrameFormat::VERSION_2;
  const bool to_v2 = !v2_in && v2_out;
  const bool to_legacy = v2_in && !v2_out;
  if (to_v2 || to_legacy) {
    OZN_RPC_LOG(OZN_DEBUG).put(to_v2 ? "%s Send(frame) convert legacy to version 2" : "%s Send(frame) convert version 2 to legacy",
                               ToString().c_str());
    out = RpcFrame::Allocate(format_);
    if (!out->ParseFrom(frame)) return Status(Status::INTERNAL);
  }
  Hand(out, priority);
  return Status(Status::SUCCESS);
}

// Frames up to this size are gathered into one write while a write is in
// flight; larger ones go on their own rather than being copied.
constexpr std::size_t kGatherFrameLimit = 16 * 1024;
constexpr std::size_t kGatherBytes = 64 * 1024;

// Lock held.
void RpcConnection::Hand(const RpcFrame::ptr& frame, StreamPriority priority) {
  if (writing_) {
    OZN_RPC_LOG(OZN_TRACE).put("%s Queue OznRpcMessage %s to queue %i", ToString().c_str(), frame->ToString().c_str(),
                               static_cast<int>(priority));
    send_queue_.push(frame, static_cast<uint32_t>(priority));
    queued_bytes_ += frame->size();
    return;
  }
  writing_ = frame;
  written_ = 0;
  // An idle plain socket takes the frame on this thread, which saves the
  // hand-over to the io thread and back; what it does not take goes there.
  if (WriteAtOnce()) return;
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  second_.Dispatch([self] { self->SendNext(); });
}

// Lock held, `writing_` set. Writes on the calling thread while the socket
// takes everything; true when nothing is left to write.
bool RpcConnection::WriteAtOnce() {
  for (;;) {
    const std::size_t size = writing_->size();
    written_ += stream_->WriteNow(cbyte_array_view(writing_->data() + written_, size - written_));
    if (written_ < size) return false;
    if (!TakeNextWrite()) return true;
  }
}

// Lock held; the current write is done. Takes what is queued, in queue
// order: small frames are copied into one buffer, up to kGatherBytes.
bool RpcConnection::TakeNextWrite() {
  writing_.reset();
  written_ = 0;
  RpcFrame::ptr next;
  if (carry_) {
    next.swap(carry_);
  } else if (send_queue_.pop(next) == 0) {
    return false;
  } else {
    queued_bytes_ -= next->size();
  }
  writing_ = next;
  if (next->size() > kGatherFrameLimit) return true;
  boost::intrusive_ptr<SharedBuffer> batch;
  RpcFrame::ptr more;
  while (send_queue_.pop(more) != 0) {
    queued_bytes_ -= more->size();
    if (more->size() > kGatherFrameLimit) {
      carry_ = more;
      break;
    }
    if (!batch) {
      batch.reset(new SharedBuffer());
      batch->reserve(std::max<std::size_t>(4096, next->size() + more->size()));
      batch->append(next->data(), next->size());
    }
    batch->append(more->data(), more->size());
    if (batch->size() >= kGatherBytes) break;
  }
  if (batch) writing_ = batch;
  return true;
}

uint64_t RpcConnection::PendingSendBytes() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (state_ == CONNECTION_STATE_CLOSED) return 0;
  return queued_bytes_ + (carry_ ? carry_->size() : 0) + (writing_ ? writing_->size() - written_ : 0);
}

void RpcConnection::SendNext() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!writing_) return;
  OZN_RPC_LOG(OZN_TRACE).put("%s Sending %zu bytes", ToString().c_str(), writing_->size() - written_);
  if (state_ == CONNECTION_STATE_CLOSED) {
    writing_.reset();
    return;
  }
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  stream_->Write(writing_, cbyte_array_view(writing_->data() + written_, writing_->size() - written_),
                 [self](const error_code& e, size_t n) { self->WriteCallback(e, n); });
}

void RpcConnection::WriteCallback(const error_code& error, size_t bytes) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    OZN_RPC_LOG(OZN_DEBUG).put("%s WriteCallback(status: %i-%s, bytes_written: %zu)", ToString().c_str(),
                               error.value(), error.message().c_str(), bytes);
    if (state_ == CONNECTION_STATE_CLOSED) {
      writing_.reset();
      OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring WriteCallback in closed state", ToString().c_str());
      return;
    }
    if (!error) {
      if (TakeNextWrite() && !WriteAtOnce()) SendNext();
      return;
    }
    writing_.reset();
    if (error == boost::asio::error::eof) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s WriteCallback - closing connection (error: %i-%s)", ToString().c_str(),
                                 error.value(), error.message().c_str());
    } else {
      OZN_RPC_LOG(OZN_WARNING).put("%s WriteCallback - closing connection (error: %i-%s)", ToString().c_str(),
                                   error.value(), error.message().c_str());
    }
  }
  Close(CloseReason::NETWORK_ERROR);
}

// ---- receive throttling and connection window --------------------------------------

void RpcConnection::OnRxMsgQueued() {
  const uint64_t n = ++rx_queued_;
  OZN_RPC_LOG(OZN_TRACE).put("%s rx_queued %zu", endpoint_.c_str(), static_cast<size_t>(n));
}

void RpcConnection::OnRxMsgDequeued() {
  const uint64_t n = --rx_queued_;
  OZN_RPC_LOG(OZN_TRACE).put("%s rx_queued %zu", endpoint_.c_str(), static_cast<size_t>(n));
  if (n > kResumeReadAt) return;
  int suspended = 2;
  if (read_state_.load() != 2) return;
  if (read_state_.compare_exchange_strong(suspended, 0)) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s read resumed", ToString().c_str());
    boost::shared_ptr<RpcConnection> self = shared_from_this();
    second_.Post([self] { self->ReadResume(); });
  } else {
    OZN_RPC_LOG(OZN_TRACE).put("%s resumed already", ToString().c_str());
  }
}

void RpcConnection::OnRxMsgConsumed(const OznRpcMessage& msg) {
  if (!msg.has_payload() || msg.payload_size() == 0 || !IsLocalFlowControlEnabled()) return;
  const uint64_t total = consumed_bytes_ += msg.payload_size();
  OZN_RPC_LOG(OZN_DEBUG).put("%s ConnectionFlowControl consumed:%lu total:%lu", ToString().c_str(),
                             static_cast<unsigned long>(msg.payload_size()), static_cast<unsigned long>(total));
  MaybeSendWindowUpdate(total);
}

// The peer learns this side's window only from what this side sends. A
// peer that streams to a call which answers only at its end would otherwise
// see the window close for good; once a third of the window is used up
// without anything going back, an update goes out on its own.
void RpcConnection::MaybeSendWindowUpdate(uint64_t consumed) {
  const uint64_t announced = announced_offset_;
  if (announced - consumed >= (2 * local_window_) / 3) return;
  if (window_update_pending_.exchange(true)) return;
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  second_.Post([weak] {
    boost::shared_ptr<RpcConnection> self = weak.lock();
    if (!self) return;
    self->window_update_pending_ = false;
    if (self->announced_offset_ - self->consumed_bytes_ >= (2 * self->local_window_) / 3) return;
    OznRpcMessage msg;
    msg.set_connection_byte_offset(self->CalculateByteOffset());
    self->Send(msg, StreamPriority::ABOVE_HIGH);
  });
}

// ---- keepalive -------------------------------------------------------------------

void RpcConnection::StartKeepalive() {
  if (!keepalive_.enabled) return;
  keepalive_.state = Keepalive::MONITORING;
  keepalive_.interval_start = std::chrono::steady_clock::now();
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  const uint32_t cid = id;
  keepalive_.timer = timers_.ScheduleRepeated(
      std::chrono::seconds(keepalive_.interval),
      [weak, cid] {
        if (boost::shared_ptr<RpcConnection> self = weak.lock()) {
          self->OnKeepaliveTimer();
        } else {
          OZN_RPC_LOG(OZN_DEBUG).put("RpcConnection[%u] Keepalive - ignoring timer callback - already destroyed", cid);
        }
      },
      TimerOptions::Default);
}

bool RpcConnection::CheckKeepAliveActivity(const char* what, Keepalive::time_point last, Keepalive::time_point start,
                                           Keepalive::time_point now) {
  if (last == Keepalive::time_point::min()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - haven't received any %s", ToString().c_str(), what);
    return false;
  }
  if (last >= start) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - last %s was received %li seconds ago", ToString().c_str(), what,
                               static_cast<long>(Seconds(now - last)));
    return true;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - haven't received any %s during last interval (last %s was received %li seconds ago)",
                             ToString().c_str(), what, what, static_cast<long>(Seconds(now - last)));
  return false;
}

void RpcConnection::OnKeepaliveTimer() {
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - processing timer callback in %s state", ToString().c_str(),
                               Keepalive::StateToCStr(keepalive_.state));
    if (keepalive_.state == Keepalive::INACTIVE) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC30")
          .put("%s Keepalive - timer callback is unexpected in Keepalive::INACTIVE state", ToString().c_str());
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool seen = CheckKeepAliveActivity("message", keepalive_.last_frame, keepalive_.interval_start, now);
    bool request = false;
    if (keepalive_.state == Keepalive::MONITORING) {
      if (!seen) {
        keepalive_.state = Keepalive::DECIDING;
        request = true;
      }
    } else {
      const bool response = CheckKeepAliveActivity("response", keepalive_.last_response, keepalive_.interval_start, now);
      if (response) {
        keepalive_.state = Keepalive::MONITORING;
      } else if (keepalive_.state == Keepalive::DECIDING && seen) {
        keepalive_.state = Keepalive::WAITING_FOR_RESPONSE;
      } else {
        failed = true;
      }
    }
    keepalive_.interval_start = now;
    if (request) SendKeepAliveReq();
    if (failed) {
      const std::string response = keepalive_.last_response == Keepalive::time_point::min()
                                       ? std::string("never")
                                       : std::to_string(Seconds(now - keepalive_.last_response)) + " seconds ago";
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC31")
          .put("%s Keepalive failed - haven't received response in time (last request was sent %li seconds ago, "
               "response received - %s)",
               ToString().c_str(), static_cast<long>(Seconds(now - keepalive_.last_request)), response.c_str());
    }
  }
  if (failed) Close(CloseReason::KEEPALIVE_EXPIRED);
}

void RpcConnection::SendKeepAliveReq() {
  keepalive_.last_request = keepalive_.interval_start;
  const uint64_t rid = ++keepalive_.request_id;
  OznRpcMessage msg;
  talvor::ozn::rpc::KeepAliveRequestMsg* req = msg.mutable_frame_msg()->mutable_keep_alive_request();
  req->set_request_id(rid);
  req->set_timestamp(Nanos(keepalive_.interval_start));
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - sending request %lu ts %lu", ToString().c_str(),
                             static_cast<unsigned long>(rid), static_cast<unsigned long>(req->timestamp()));
  Send(msg, StreamPriority::ABOVE_HIGH);
}

bool RpcConnection::ProcessKeepAliveRequest(const talvor::ozn::rpc::KeepAliveRequestMsg& request) {
  if (!request.has_request_id()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - discarding keep alive request with no id", ToString().c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - processing keep alive request with id %lu", ToString().c_str(),
                             static_cast<unsigned long>(request.request_id()));
  OznRpcMessage msg;
  talvor::ozn::rpc::KeepAliveResponseMsg* rsp = msg.mutable_frame_msg()->mutable_keep_alive_response();
  rsp->set_request_id(request.request_id());
  rsp->set_timestamp(request.has_timestamp() ? request.timestamp() : 0);
  Send(msg, StreamPriority::ABOVE_HIGH);
  return true;
}

bool RpcConnection::ProcessKeepAliveResponse(const talvor::ozn::rpc::KeepAliveResponseMsg& response) {
  if (keepalive_.state != Keepalive::DECIDING && keepalive_.state != Keepalive::WAITING_FOR_RESPONSE) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC30").put("%s Keepalive - response is unexpected in %s state",
                                                      ToString().c_str(), Keepalive::StateToCStr(keepalive_.state));
    return false;
  }
  if (!response.has_request_id()) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC32").put("%s Keepalive - discarding response with no id", ToString().c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Keepalive - processing response with id %lu ts %lu", ToString().c_str(),
                             static_cast<unsigned long>(response.request_id()),
                             static_cast<unsigned long>(response.timestamp()));
  if (response.request_id() != keepalive_.request_id) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC32")
        .put("%s Keepalive - received response with unexpected request id: %lu (expected %lu)", ToString().c_str(),
             static_cast<unsigned long>(response.request_id()), static_cast<unsigned long>(keepalive_.request_id));
    return false;
  }
  const uint64_t expected = Nanos(keepalive_.last_request);
  if (response.has_timestamp() && response.timestamp() != expected) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC33")
        .put("%s Keepalive - received response with unexpected timestamp: %lu (expected %lu)", ToString().c_str(),
             static_cast<unsigned long>(response.timestamp()), static_cast<unsigned long>(expected));
    return false;
  }
  keepalive_.last_response = std::chrono::steady_clock::now();
  const uint64_t sent = response.has_timestamp() ? response.timestamp() : expected;
  if (metrics_ && sent != 0) {
    const uint64_t now = Nanos(keepalive_.last_response);
    metrics_->report_rtt(std::chrono::microseconds(now > sent ? (now - sent) / 1000 : 0));
  }
  return true;
}

}  // namespace ozn::rpc
