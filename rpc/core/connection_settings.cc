// Settings exchange: the settings sent at the start, the negotiation time-out,
// the control messages the reader hands over (settings, keepalive, window)
// and the frame-layout choice the peer's settings make.
#include "rpc/core/connection.h"

#include "rpc/core/connection_detail.h"
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

using namespace connection_detail;

// A time-out of zero or less means no timer. The callback holds only a weak pointer, so a pending
// timer does not keep the connection alive, and one that fires after the connection is gone does
// nothing.
void RpcConnection::ScheduleNegotiationTimer() {
  if (options_.negotiation_timeout <= 0) return;
  boost::weak_ptr<RpcConnection> weak = shared_from_this();
  negotiation_timer_ = timers_.Schedule(std::chrono::seconds(options_.negotiation_timeout), [weak] {
    if (boost::shared_ptr<RpcConnection> self = weak.lock()) self->OnNegotiationTimeout();
  });
}

void RpcConnection::OnNegotiationTimeout() {
  {
    // The state is checked under the lock, since the settings may have come in while the timer was
    // firing. The block ends before Close, so this function no longer holds the lock when it
    // closes.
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
  // All three steps run under one hold of the lock, and the local settings are handed to Send
  // before reading and keepalive start.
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

// The first kind found decides, in the order keepalive request, keepalive response, settings;
// others in the same message are passed over. `reason` is written only on the two keepalive paths,
// before their handlers run, and otherwise keeps the caller's value.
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
    // With the state moved on as well, a time-out already under way finds the connection no longer
    // negotiating and leaves it open.
    negotiation_timer_.reset();
    state_ = CONNECTION_STATE_CONNECTED;
    if (options_.force_legacy_format) {
      format_ = RpcFrame::FrameFormat::LEGACY;
      OZN_RPC_LOG(OZN_DEBUG).put("RpcConnection::ConnectCallback %s force to use legacy frame format", ToString().c_str());
    } else {
      // Each nonzero version is folded to 1: version 0 gives LEGACY, versions 1 and 3 both give
      // VERSION_2. Passed on unfolded, 3 would give UNDEFINED.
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
  // Only the first settings are taken; later ones leave the lists as they are.
  if (settings_taken_) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC20").put("%s Remote endpoint ids already set", ToString().c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Processing connection settings %s", ToString().c_str(),
                             settings.ShortDebugString().c_str());
  settings_taken_ = true;
  // Both lists are filled before the owner is told, so it finds them complete. If the owner is
  // gone, they are filled all the same.
  for (const std::string& e : settings.endpoint_id()) remote_endpoint_ids_.push_back(e);
  for (const std::string& s : settings.service()) remote_services_.push_back(s);
  if (boost::shared_ptr<ConnectionOwner> transport = transport_.lock()) {
    transport->OnConnectionSettings(shared_from_this());
  }
  return true;
}

}  // namespace ozn::rpc
