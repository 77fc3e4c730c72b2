// Connection flow control and receive throttling.
#include "rpc/core/connection.h"

#include "rpc/core/connection_detail.h"
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

using namespace connection_detail;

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

}  // namespace ozn::rpc
