// Sending: the priority send queue and its single writer.
#include "rpc/core/connection.h"

#include <algorithm>
#include <vector>

#include "rpc/core/connection_detail.h"
#include "rpc/core/library_log_level.h"
#include "rpc/core/peer_bytes.h"

namespace ozn::rpc {

using namespace connection_detail;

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
  if (frame && !frame->GetStreamId().is_nil()) {
    Status refused = CheckSendQueue(*frame);
    if (!refused.ok()) return refused;
  }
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
  Status refused = CheckSendQueue(*out);
  if (!refused.ok()) return refused;
  Hand(out, priority);
  return Status(Status::SUCCESS);
}

// Lock held. A peer that does not read must not make this side queue
// without end what its streams answer, nor peers together past the
// process's budget.
Status RpcConnection::CheckSendQueue(const RpcFrame& frame) {
  const uint64_t limit = options_.max_send_queue_bytes;
  const bool queued = writing_ != nullptr;
  const bool within = !queued || send_queued_bytes_ + frame.size() <= limit;
  const bool budget = !queued || PeerBytes::held() + frame.size() <= PeerBytes::budget();
  if (within && budget) {
    send_queue_full_ = false;
    return Status(Status::SUCCESS);
  }
  std::string text = !within ? "send queue of " + ToString() + " holds " + std::to_string(send_queued_bytes_) +
                                   " bytes and would go over its limit of " + std::to_string(limit) +
                                   " bytes: the peer does not read what it is sent"
                             : PeerBytes::OverText("a stream message queued on " + ToString());
  if (!send_queue_full_) {
    send_queue_full_ = true;
    OZN_RPC_LOG(OZN_WARNING).put("%s Refusing stream messages: %s", ToString().c_str(), text.c_str());
  } else {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Refusing a stream message: the send queue is full", ToString().c_str());
  }
  return Status(Status::RESOURCE_EXHAUSTED, std::move(text));
}

uint64_t RpcConnection::send_queued_bytes() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return send_queued_bytes_;
}

uint64_t RpcConnection::PendingSendBytes() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (state_ == CONNECTION_STATE_CLOSED) return 0;
  return send_queued_bytes_ + (writing_ ? writing_->size() - written_ : 0) + unsent_.load();
}

void RpcConnection::CountUnsent(int64_t bytes) {
  unsent_ += static_cast<uint64_t>(bytes);
  if (bytes >= 0) return;
  // A message its channel dropped never reaches the queue: who waits for
  // the queue to shrink may go on.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  WakeSendWaiters();
}

void RpcConnection::WhenSendQueueBelow(uint64_t bytes, const boost::function<void()>& ready) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (state_ != CONNECTION_STATE_CLOSED && PendingSendBytes() > bytes) {
    send_waiters_.push_back({bytes, ready});
    return;
  }
  first_.Post(ready);
}

// Lock held.
void RpcConnection::WakeSendWaiters() {
  if (send_waiters_.empty()) return;
  const bool closed = state_ == CONNECTION_STATE_CLOSED;
  const uint64_t pending = PendingSendBytes();
  auto waiting = send_waiters_.begin();
  for (SendWaiter& waiter : send_waiters_) {
    if (closed || pending <= waiter.below) {
      first_.Post(std::move(waiter.ready));
    } else {
      *waiting++ = std::move(waiter);
    }
  }
  send_waiters_.erase(waiting, send_waiters_.end());
}

// Lock held.
void RpcConnection::Written(size_t bytes) { tx_held_.Shrink(bytes); }

CallSlot RpcConnection::TakeCallSlot() {
  uint32_t now = open_calls_->load();
  do {
    if (now >= options_.max_open_calls) return CallSlot();
  } while (!open_calls_->compare_exchange_weak(now, now + 1));
  return CallSlot(open_calls_);
}

namespace {

struct Holding {
  int depth = 0;
  // Counts the outermost holds, so a connection tells this one from the last.
  uint64_t hold = 0;
  std::vector<boost::shared_ptr<RpcConnection>> connections;
};
thread_local Holding holding;

const void* ThisThread() { return &holding; }

}  // namespace

// Lock held, nothing in flight: true when a HoldWrites on this thread keeps
// the write back (and will write it). The first frame of a hold goes at
// once, as it would without: only what follows it in the same turn waits.
bool RpcConnection::HoldHere() {
  if (holding.depth == 0) return false;
  if (holder_ != ThisThread() || hold_ != holding.hold) {
    holder_ = ThisThread();
    hold_ = holding.hold;
    return false;
  }
  holding.connections.push_back(shared_from_this());
  held_ = true;
  return true;
}

RpcConnection::HoldWrites::HoldWrites() {
  if (holding.depth++ == 0) ++holding.hold;
}

RpcConnection::HoldWrites::~HoldWrites() {
  if (holding.depth == 1) {
    // A write may hand more (a dispatcher that runs what is posted at
    // once): hold nothing while writing.
    holding.depth = 0;
    std::vector<boost::shared_ptr<RpcConnection>> held;
    held.swap(holding.connections);
    for (const auto& connection : held) connection->WriteHeld();
    // The next hold reuses the room instead of growing a fresh vector.
    held.clear();
    if (holding.connections.empty()) holding.connections.swap(held);
    holding.depth = 1;
  }
  --holding.depth;
}

// Frames up to this size are gathered into one write while a write is in
// flight; larger ones go on their own rather than being copied.
constexpr std::size_t kGatherFrameLimit = 16 * 1024;
constexpr std::size_t kGatherBytes = 64 * 1024;
// The least room a gathering starts with.
constexpr std::size_t kGatherRoom = 4096;

// Lock held.
void RpcConnection::Hand(const RpcFrame::ptr& frame, StreamPriority priority) {
  tx_held_.Grow(frame->size());
  if (writing_) {
    OZN_RPC_LOG(OZN_TRACE).put("%s Queue OznRpcMessage %s to queue %i", ToString().c_str(), frame->ToString().c_str(),
                               static_cast<int>(priority));
    send_queue_.push(frame, static_cast<uint32_t>(priority));
    send_queued_bytes_ += frame->size();
    // Another thread's turn holds what is queued: this thread's frames do
    // not wait for it, and take the held ones along.
    if (held_ && holder_ != ThisThread()) WriteHeldNow();
    return;
  }
  writing_ = frame;
  written_ = 0;
  if (HoldHere()) return;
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
    const std::size_t now = stream_->WriteNow(cbyte_array_view(writing_->data() + written_, size - written_));
    written_ += now;
    if (now != 0) Written(now);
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
  }
  send_queued_bytes_ -= next->size();
  writing_ = next;
  Gather();
  return true;
}

// Lock held, nothing of `writing_` written yet. Copies the small frames
// queued behind it into one buffer with it, up to kGatherBytes.
void RpcConnection::Gather() {
  if (writing_->size() > kGatherFrameLimit) return;
  boost::intrusive_ptr<SharedBuffer> batch;
  RpcFrame::ptr more;
  while (send_queue_.pop(more) != 0) {
    if (more->size() > kGatherFrameLimit) {
      carry_ = more;
      break;
    }
    send_queued_bytes_ -= more->size();
    if (!batch) {
      // A stream gathers with every write: the room is a kept one.
      batch = RpcFrame::AllocateRoom(std::max<std::size_t>(kGatherRoom, writing_->size() + more->size()));
      batch->append(writing_->data(), writing_->size());
    }
    batch->append(more->data(), more->size());
    if (batch->size() >= kGatherBytes) break;
  }
  if (batch) writing_ = batch;
}

void RpcConnection::WriteHeld() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (held_) WriteHeldNow();
}

// Lock held, `held_` set.
void RpcConnection::WriteHeldNow() {
  held_ = false;
  if (state_ == CONNECTION_STATE_CLOSED) {
    writing_.reset();
    return;
  }
  Gather();
  if (!WriteAtOnce()) {
    boost::shared_ptr<RpcConnection> self = shared_from_this();
    second_.Dispatch([self] { self->SendNext(); });
  }
  // Who asked while the frames were held waits for them to go.
  WakeSendWaiters();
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
      Written(bytes);
      if (TakeNextWrite() && !WriteAtOnce()) SendNext();
      WakeSendWaiters();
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

}  // namespace ozn::rpc
