// The frame reader: bytes read in bulk into the receive buffer, cut into
// frames and handed on one at a time, in arrival order.
#include "rpc/core/connection.h"

#include <algorithm>
#include <cstring>

#include "rpc/core/channel_scheduler.h"
#include "rpc/core/connection_detail.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/received_message.h"

namespace ozn::rpc {

using namespace connection_detail;

bool RpcConnection::ReadStart() {
  OZN_RPC_LOG(OZN_DEBUG).put("%s ReadStart", ToString().c_str());
  if (state_ == CONNECTION_STATE_CLOSED) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC5").put("%s Can't SecretStartReading on a closed connection", ToString().c_str());
    return false;
  }
  ReadNext();
  if (type_ == ConnectionType::SERVER) {
    OZN_RPC_LOG(OZN_TRACE).put("RpcConnection::ReadStart %s state switch to CONNECTION_STATE_NEGOTIATING",
                               ToString().c_str());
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
// bigger than the buffer is read straight into its frame, in steps of a
// quarter of what arrived: a header alone never makes the connection hold
// the body it announces, nor more than the connection's frame limit, and a
// body cut short holds little more than what came of it. What a body holds
// is in the process's budget for peers: a body that would take it past
// the budget closes its connection. One reader at a time (read_state_ 1)
// cuts and hands on frames, in arrival order; the next frame goes on only
// once the previous one is with its channel, forwarder or control handling.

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

// Lock held. Room for `more` body bytes of the frame being read, growing
// its buffer by a quarter at least but never past the whole frame.
bool RpcConnection::ReserveBody(size_t more) {
  const size_t need = reading_->size() + more;
  const size_t have = reading_->capacity();
  if (need <= have) return true;
  const size_t whole = RpcFrame::kHeaderSize + reading_body_;
  const size_t next = std::min(whole, std::max(need, have + have / 4));
  if (!rx_held_.TryGrow(next - std::min(next, static_cast<size_t>(rx_held_.bytes())))) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC8")
        .put("%s Closing connection - %s", ToString().c_str(),
             PeerBytes::OverText("a frame body of " + std::to_string(reading_body_) + " bytes").c_str());
    return false;
  }
  reading_->reserve(next);
  return true;
}

// Lock held. Moves what the buffer holds into the frame being read; returns
// the frame once it is whole. A too-big frame is whole with its header: its
// body is never read.
RpcFrame::ptr RpcConnection::CutFrame() {
  const uint8_t* const base = rx_buffer_ ? rx_buffer_->data() : nullptr;
  if (!reading_) {
    if (rx_end_ - rx_begin_ < RpcFrame::kHeaderSize) return RpcFrame::ptr();
    reading_ = RpcFrame::Allocate(RpcFrame::FrameFormat::UNDEFINED);
    reading_body_ =
        reading_->ReadHeaderOnly(base + rx_begin_, max_frame_body_, rx_end_ - rx_begin_ - RpcFrame::kHeaderSize);
    OZN_RPC_LOG(OZN_TRACE).put("%s Read a header announcing %zu body bytes", ToString().c_str(), reading_body_);
    if (reading_->payload_too_big() && reading_body_ == 0) {
      OZN_RPC_LOG(OZN_WARNING).put("%s A frame's body is over the connection's limit of %zu bytes",
                                   ToString().c_str(), max_frame_body_);
    }
    rx_begin_ += RpcFrame::kHeaderSize;
    reading_filled_ = 0;
  }
  const size_t n = std::min(reading_body_ - reading_filled_, rx_end_ - rx_begin_);
  if (n != 0) {
    if (!ReserveBody(n)) {
      over_budget_ = true;
      return RpcFrame::ptr();
    }
    reading_->append(base + rx_begin_, n);
    reading_filled_ += n;
    rx_begin_ += n;
  }
  if (reading_filled_ < reading_body_) return RpcFrame::ptr();
  if (rx_begin_ == rx_end_) rx_begin_ = rx_end_ = 0;
  reading_->FinishRead();
  RpcFrame::ptr frame;
  frame.swap(reading_);
  reading_body_ = 0;
  // The frame is whole: what holds it from here on is its channel's.
  rx_held_.Release();
  return frame;
}

// Lock held; called when the buffer holds no whole frame.
void RpcConnection::ReadMore() {
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  if (reading_) {
    const size_t missing = reading_body_ - reading_filled_;
    if (missing >= kRxBufferSize) {
      const size_t step = std::min(missing, std::max(kRxBufferSize, reading_filled_ / 4));
      if (!ReserveBody(step)) {
        over_budget_ = true;
        boost::shared_ptr<RpcConnection> closing = self;
        second_.Post([closing] { closing->Close(CloseReason::PROTOCOL_ERROR); });
        return;
      }
      const size_t at = reading_->size();
      reading_->resize(at + step);
      read_stage_ = 1;
      stream_->Read(reading_, byte_array_view(reading_->data() + at, step),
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

size_t RpcConnection::rx_held_bytes() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return (reading_ ? reading_->capacity() : 0) + (rx_buffer_ ? rx_buffer_->capacity() : 0);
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
  RpcChannelScheduler::HoldRuns hold;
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
      if (!frame && !over_budget_) {
        ReadMore();
        return;
      }
    }
    if (!frame) {
      Close(CloseReason::PROTOCOL_ERROR);
      return;
    }
    if (!HandOn(frame)) return;
  }
}

// Hands one whole frame on; true when the caller keeps the reader's turn
// and goes on with the next frame.
bool RpcConnection::HandOn(const RpcFrame::ptr& frame) {
  // Decoded into a kept message's parts, which a channel then shares.
  const boost::shared_ptr<OznRpcMessage> held = TakeReceivedMessage();
  OznRpcMessage& msg = *held;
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
  // Only plain stream messages to a known channel keep the runs held:
  // anything else may post or wait on its own.
  if (close || negotiated_now || forwarder || !stream_message) RpcChannelScheduler::HoldRuns::Release();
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
    ProcessOznRpcMessage(frame, held, transport);
  } else {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Dropping OznRpcMessage with %s received after transport was shut down",
                               ToString().c_str(), frame->ToString().c_str());
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) return false;
  return ReadClaim();
}

}  // namespace ozn::rpc
