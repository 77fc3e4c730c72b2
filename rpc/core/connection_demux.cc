// Demultiplexing: stream messages to their channels, new streams to the
// registered services or to a forwarder towards another connection.
#include "rpc/core/connection.h"

#include "rpc/core/channel_scheduler.h"
#include "rpc/core/connection_detail.h"
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

using namespace connection_detail;

// Answers on the stream `msg` came in on, straight through the connection, so it works where no
// channel exists. The call id is copied only when the message had one; a frame without it gets a
// reply about the stream alone.
void RpcConnection::SendStatusReply(const OznRpcMessage& msg, const Status& status, StreamPriority priority) {
  OznRpcMessage reply;
  reply.set_stream_id(msg.stream_id());
  if (msg.has_call_id()) reply.set_call_id(msg.call_id());
  // When FillStatusMsg returns false nothing is sent and the peer gets no answer from here.
  if (!FillStatusMsg(status, reply.mutable_rpc_control()->mutable_status())) return;
  Send(reply, priority);
}

// Sorts one decoded message by whether its stream has a channel here. With a channel, the first
// block handles it and returns. Without one, the tests below run in order and the first match ends
// the work, so their order matters: acks, closes and statuses must be gone before the message is
// judged as an open. `held` is what a channel shares; the raw `frame` is needed only to build a
// relayed open.
void RpcConnection::ProcessOznRpcMessage(const RpcFrame::ptr& frame, const boost::shared_ptr<OznRpcMessage>& held,
                                         const boost::shared_ptr<ConnectionOwner>& transport) {
  const OznRpcMessage& msg = *held;
  if (metrics_) metrics_->on_payload_messages_rx();
  // Only log lines show the stream id: formatted when one is written.
  const auto sid = [&msg] { return IdText(msg.stream_id()); };
  boost::shared_ptr<RpcChannel> channel = GetChannel(msg.stream_id());
  // The connection window belongs to no single stream, so it is taken before any of the returns
  // below: an update carried by a frame of an unknown stream still counts.
  if (msg.has_connection_byte_offset()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s ConnectionFlowControl received window update %lu", ToString().c_str(),
                               static_cast<unsigned long>(msg.connection_byte_offset()));
    SetRemoteByteOffset(msg.connection_byte_offset());
  }
  const talvor::ozn::rpc::StreamControlMsg& control = msg.stream_control();
  // A message without a priority counts as NORMAL. The value serves the replies, the new channel
  // and the forwarding request alike.
  const StreamPriority priority = msg.has_priority() ? msg.priority() : StreamPriority::NORMAL;
  // Comes before the close and before anything done for an unknown stream; other frames for an
  // existing channel skip it.
  if (!channel || control.close_stream()) RpcChannelScheduler::HoldRuns::Release();
  if (channel) {
    OZN_RPC_LOG(OZN_TRACE).put("%s Received frame on an existing channel %s", ToString().c_str(), sid().c_str());
    if (control.close_stream()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Received stream close %s", ToString().c_str(), sid().c_str());
      // A close wins over whatever else the message carries: a stream window update or payload
      // beside it does not reach the channel.
      channel->Close(false, CloseReason::CLOSED_BY_REMOTE);
      return;
    }
    if (msg.has_stream_byte_offset()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s StreamFlowControl received window update %lu", channel->ToString().c_str(),
                                 static_cast<unsigned long>(msg.stream_byte_offset()));
      channel->SetRemoteByteOffset(msg.stream_byte_offset());
    }
    // Presence is tested before value, because an unset ack_stream also reads as false. Unset is
    // an ordinary message and goes to Receive, true is the peer's acceptance, and false that was
    // really sent is a refusal, which is only logged here.
    if (!control.has_ack_stream()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Received frame on an existing channel %s", ToString().c_str(), sid().c_str());
      channel->Receive(held);
    } else if (control.ack_stream()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Received ack stream", ToString().c_str());
      channel->ReceiveAckStream();
    } else {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC54").put("%s Failed to open a channel", ToString().c_str());
    }
    return;
  }
  // The peer takes the stream as open while this side has no channel for it, so it is told to
  // close.
  if (control.has_ack_stream() && control.ack_stream()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Received ack for unknown stream %s - replying with close", ToString().c_str(), sid().c_str());
    OznRpcMessage close;
    close.set_stream_id(msg.stream_id());
    close.mutable_stream_control()->set_close_stream(true);
    Send(close, priority);
    return;
  }
  // Only a refusal is left here, since the true case returned above. Neither side has a stream to
  // end, so no answer is due.
  if (control.has_ack_stream()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Received nack for unknown stream %s - ignoring", ToString().c_str(), sid().c_str());
    return;
  }
  // Tested by presence, so a close_stream explicitly set to false ends here too.
  if (control.has_close_stream()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Received close for unknown stream %s - ignoring", ToString().c_str(), sid().c_str());
    return;
  }
  // Must stay ahead of the test below, which answers with a status. SendStatusReply produces just
  // such a message, so answering one for an unknown stream could have two peers sending statuses
  // back and forth.
  if (msg.rpc_control().has_status()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Dropping a frame received from an unknown stream %s with status %s",
                                 ToString().c_str(), sid().c_str(),
                                 MsgToStatus(msg.rpc_control().status()).ToString().c_str());
    return;
  }
  // Past this point the message is an open that names a service. A late payload for a stream
  // already gone, with no open_stream, stops here and gets INTERNAL. When both parts are missing,
  // the log names the service.
  if (!control.open_stream() || control.service().empty()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Dropping a frame received from an unknown stream %s without %s", ToString().c_str(),
                                 sid().c_str(), control.service().empty() ? "service name" : "open_stream setting");
    SendStatusReply(msg, Status(Status::INTERNAL), priority);
    return;
  }
  // Leaving the destination out is allowed and means no particular endpoint; one that is present
  // but empty is refused.
  if (control.has_destination() && control.destination().empty()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Dropping open_stream received with explicitly empty destination (stream %s)",
                                 ToString().c_str(), sid().c_str());
    SendStatusReply(msg, Status(Status::INVALID_ARGUMENT), priority);
    return;
  }
  const bool has_destination = control.has_destination();
  const bool local = has_destination && transport->HasLocalEndpoint(control.destination());
  // With no destination: final, not local. With destination "a" that is an endpoint here: final
  // and local. With "b" that is not: neither, and the open can only be forwarded, even if its
  // service is registered here.
  const bool final_destination = !has_destination || local;
  OZN_RPC_LOG(OZN_DEBUG).put("%s Received frame with open_stream with%s destination %s (final:%s, local:%s)",
                             ToString().c_str(), has_destination ? "" : "out", control.destination().c_str(),
                             final_destination ? "y" : "n", local ? "y" : "n");
  const ServiceRegistry& registry = transport->registry();
  const ServiceRegistry::ServiceInfo info = registry.GetServiceInfo(control.service());
  if (final_destination && info.first) {
    const ChannelPriority cp = Priority_StreamToChannel(priority);
    OZN_RPC_LOG(OZN_DEBUG).put("%s Received frame on a new channel %s priority %s (we are the server)",
                               ToString().c_str(), sid().c_str(), ChannelPriorityToCStr(cp));
    // The window is settled before the channel is made, because the channel is built with it; a
    // refusal leaves nothing to undo.
    const uint64_t window = flowcontrol::StreamWindowOn(*this, info.second);
    if (!flowcontrol::IsConnectionAcceptStreamWithWindow(*this, window)) return;
    boost::shared_ptr<Channel> created =
        factory_->NewServerChannel(endpoint_, control.service(), msg.stream_id(), shared_from_this(), window, cp);
    // Set before Open, so that the channel knows it is relayed from the start. A factory product
    // that is not an RpcChannel goes without the mark.
    if (!control.source().empty()) {
      if (auto rpc = boost::dynamic_pointer_cast<RpcChannel>(created)) rpc->SetRelayedFrom(control.source());
    }
    created->Open();
    // Both handlers capture this by value, as they may run after the message and this call are
    // gone.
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
  // Reached by opens for another endpoint and by final ones whose service is not registered.
  // Forwarding switched off and an owner without a manager end the same way, in UNAVAILABLE.
  RemoteServiceManager* remote = transport->ForwardingEnabled() ? transport->RemoteServices() : nullptr;
  if (!remote) {
    OZN_RPC_LOG(OZN_WARNING).put(
        "%s Dropping a frame received from an unknown stream %s for unknown service %s, destination is %sfinal, "
        "forwarding is not enabled",
        ToString().c_str(), sid().c_str(), control.service().c_str(), final_destination ? "" : "not ");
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
  // Strips only a destination that named this process. One that names another endpoint stays,
  // since the next hop needs it to choose the way.
  RpcFrame::ptr relayed = RelayedOpen(*frame, control, has_destination && local);
  if (!relayed) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Failed to patch stream_control for stream %s",
                                                      ToString().c_str(), sid().c_str());
    // The forwarder is not in `forwarders_` yet, so ReleaseForwarder would not find it; it has to
    // be handed back directly.
    remote->ReleaseStreamForwarder(forwarder, shared_from_this());
    SendStatusReply(msg, failed, priority);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Entered before the open goes out, so that a release set off by that send finds it. The lock
    // ends first, keeping it from being held while the forwarder works.
    forwarders_[msg.stream_id()] = forwarder;
  }
  forwarder->Send(relayed, *this);
}

// The open of a stream relayed from this connection: it names where the
// stream came from (`source`), so that the serving process knows the call
// is not its direct peer's; a mark already there stays, the first relay
// saw the caller. Forwarded by service name (`strip`), the next hop must
// not see this process's endpoint id as the destination.
RpcFrame::ptr RpcConnection::RelayedOpen(const RpcFrame& frame, const talvor::ozn::rpc::StreamControlMsg& control,
                                         bool strip) {
  // A copy, since `control` is part of the received message, which is shared and must not change.
  talvor::ozn::rpc::StreamControlMsg relayed = control;
  if (strip) relayed.clear_destination();
  if (relayed.source().empty()) {
    const std::string from = GetRemoteEndpoint().url();
    relayed.set_source(from.empty() ? "relayed" : from);
    // A long url can push the control message over its limit. The fixed word keeps the mark that
    // the call was relayed and gives up only the address.
    if (relayed.ByteSizeLong() > RpcFrame::kMaxStreamControlSize) relayed.set_source("relayed");
  }
  // Has to be a named local: the view passed below points into it.
  const std::string bytes = relayed.SerializeAsString();
  return RpcFrame::WithStreamControl(frame,
                                     cbyte_array_view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ---- forwarders ----------------------------------------------------------------

bool RpcConnection::AddForwarder(const boost::uuids::uuid& stream_id,
                                 const boost::shared_ptr<StreamForwarder>& forwarder) {
  // The state test and the insert share one lock, so no change made under `lock_` falls between
  // them.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const std::string text = boost::uuids::to_string(stream_id);
  if (state_ != CONNECTION_STATE_NEGOTIATING && state_ != CONNECTION_STATE_CONNECTED) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Can't add StreamForwarder[%s] - not connected", ToString().c_str(), text.c_str());
    return false;
  }
  // emplace leaves an existing entry alone, so a duplicate keeps the first forwarder and the
  // caller's is not stored.
  if (!forwarders_.emplace(stream_id, forwarder).second) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Can't add StreamForwarder[%s] - already present",
                                                      ToString().c_str(), text.c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Adding StreamForwarder[%s]", ToString().c_str(), text.c_str());
  return true;
}

// Taking the entry out under the lock makes a repeated call harmless: the second finds nothing and
// returns, so one entry gives at most one close and one hand-back. The local pointer keeps the
// forwarder alive after the erase.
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
    // In other states the close is skipped, but the forwarder is still handed back below. Send
    // runs with `lock_` held, which works because the mutex is recursive.
    if (state_ == CONNECTION_STATE_NEGOTIATING || state_ == CONNECTION_STATE_CONNECTED) {
      OznRpcMessage close;
      close.set_stream_id(stream_id);
      close.mutable_stream_control()->set_close_stream(true);
      Send(close, priority);
    }
  }
  // Done after the lock is dropped, so the manager may call back into this connection or another
  // without `lock_` in the way. If the owner is already gone, only the local reference is let go.
  if (transport) {
    if (RemoteServiceManager* remote = transport->RemoteServices()) {
      remote->ReleaseStreamForwarder(forwarder, shared_from_this());
    }
  }
}

// Works on the map it is given, not on `forwarders_`: it takes no lock, erases nothing and sends
// the peer no closes. `transport` may be null.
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
  // Needs a live shared owner, so this cannot run from the destructor with a map that has entries.
  boost::shared_ptr<RpcConnection> self = shared_from_this();
  for (const auto& entry : forwarders) {
    if (remote) {
      remote->ReleaseStreamForwarder(entry.second, self);
    } else {
      // With no manager to take it back, the forwarder is told directly that this connection lets
      // go.
      entry.second->Release(self);
    }
  }
}

size_t RpcConnection::forwarder_count() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return forwarders_.size();
}

// Returns a copy made under the lock; a reference would be read after the lock had ended.
std::vector<std::string> RpcConnection::remote_endpoint_ids() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return remote_endpoint_ids_;
}

std::vector<std::string> RpcConnection::remote_services() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return remote_services_;
}

}  // namespace ozn::rpc
