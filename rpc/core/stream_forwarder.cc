/*
 * Relays the frames of one stream between a source connection, known from construction, and a
 * destination that BindTo attaches later. Until then, and while BindTo is flushing the backlog,
 * Send queues the source's frames so that their order holds. Release detaches both ends, after
 * which Send drops what arrives. The mutex guards the two connection pointers, the queue and the
 * flushing flag, and is let go before a connection is asked to send, add or release.
 */
#include "rpc/core/stream_forwarder.h"

#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/library_log_level.h"

namespace ozn::rpc {
namespace {

// Log helper for connection pointers that may be null, as in the Release that BindTo makes itself.
std::string Text(const boost::shared_ptr<RpcConnection>& connection) {
  return connection ? connection->ToString() : std::string("NONE");
}

}  // namespace

RpcStreamForwarder::RpcStreamForwarder(const boost::uuids::uuid& stream_id, StreamPriority priority,
                                       const std::string& service, const boost::shared_ptr<RpcConnection>& source,
                                       const boost::shared_ptr<StreamForwarderMetrics>& metrics)
    : name_("RpcStreamForwarder[" + boost::uuids::to_string(stream_id) + "]"),
      stream_id_(stream_id),
      priority_(priority),
      service_(service),
      metrics_(metrics ? metrics : boost::shared_ptr<StreamForwarderMetrics>(new StreamForwarderMetrics())),
      source_(source) {
  metrics_->on_create();
}

// Frames still queued here were never relayed and count as dropped. The catch keeps an exception
// from leaving the destructor, which would terminate the process.
RpcStreamForwarder::~RpcStreamForwarder() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_->reset(queue_.size());
    if (!queue_.empty()) metrics_->on_frame_drop(queue_.size());
    metrics_->on_destroy();
  } catch (const std::exception& e) {
    OZN_RPC_LOG(OZN_WARNING).put("Exception caught %s", e.what());
  }
}

size_t RpcStreamForwarder::active_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // 1 before binding, 2 once BindTo has stored a destination, 0 after Release.
  return (source_ ? 1 : 0) + (destination_ ? 1 : 0);
}

// Call without holding mutex_. A refusal is only counted and reported; ending the stream is left
// to the caller.
bool RpcStreamForwarder::SendFrame(const RpcFrame::ptr& frame, RpcConnection& connection) {
  const Status sent = connection.Send(frame, priority_);
  if (!sent.ok()) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Couldn't relay a frame: %s", name_.c_str(), sent.ToString().c_str());
    metrics_->on_frame_drop(1);
    return false;
  }
  metrics_->on_frame_tx(frame->size());
  return true;
}

bool RpcStreamForwarder::Send(const RpcFrame::ptr& frame, const RpcConnection& from) {
  metrics_->on_frame_rx(frame->size());
  boost::shared_ptr<RpcConnection> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // source_ doubles as the active flag: Release clears it and nothing sets it again, so a
    // released forwarder stays inactive.
    if (!source_) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Is inactive - dropping frame", name_.c_str());
      metrics_->on_frame_drop(1);
      return false;
    }
    // The sender is recognised by address. Any connection other than the current destination is
    // treated as the source side.
    const bool from_destination = destination_ && &from == destination_.get();
    // While queued frames are being flushed, later ones wait behind them.
    if (!from_destination && (!destination_ || flushing_)) {
      OZN_RPC_LOG(OZN_TRACE).put("%s Queuing frame", name_.c_str());
      queue_.push_back(frame);
      metrics_->enqueue();
      return true;
    }
    // Copying the shared pointer keeps the target alive for the send below, even if Release clears
    // the members once the lock is gone.
    target = from_destination ? source_ : destination_;
  }
  OZN_RPC_LOG(OZN_TRACE).put("%s Sending frame", name_.c_str());
  // A connection that refuses the frame (its peer does not read) ends the
  // relayed stream.
  return SendFrame(frame, *target);
}

void RpcStreamForwarder::BindTo(const boost::shared_ptr<RpcConnection>& destination) {
  std::vector<RpcFrame::ptr> queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!source_) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Is inactive - won't bind to destination %s", name_.c_str(),
                                 Text(destination).c_str());
      return;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Binding to %s", name_.c_str(), Text(destination).c_str());
    // Stored before AddForwarder runs, so that a frame coming from the destination straight away
    // is recognised as such. Setting flushing_ in the same locked step makes new source frames
    // queue up behind the batch taken here.
    destination_ = destination;
    flushing_ = true;
    queued.swap(queue_);
  }
  // shared_from_this requires that a shared_ptr already owns this forwarder.
  if (!destination || !destination->AddForwarder(stream_id_, shared_from_this())) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Failed to bind to %s", name_.c_str(),
                                                      Text(destination).c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A release that came meanwhile has cleared it already.
      if (destination_ == destination) destination_.reset();
      flushing_ = false;
    }
    metrics_->on_bind(false);
    if (!queued.empty()) metrics_->on_frame_drop(queued.size());
    return;
  }
  metrics_->on_bind(true);
  bool refused = false;
  for (;;) {
    for (const RpcFrame::ptr& frame : queued) {
      OZN_RPC_LOG(OZN_TRACE).put("%s Sending queued frame", name_.c_str());
      metrics_->dequeue(std::chrono::nanoseconds(0));
      // After the first refusal the remaining frames are only taken off the queue count, not sent.
      if (!refused && !SendFrame(frame, *destination)) refused = true;
    }
    queued.clear();
    // The emptiness test and the clearing of flushing_ share one lock, so no frame can slip into
    // the queue between them. With 3 frames queued and 2 more arriving during the flush, the first
    // round sends 3, the second sends 2, and the next check ends the loop.
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused || queue_.empty() || destination_ != destination) {
      flushing_ = false;
      break;
    }
    queued.swap(queue_);
  }
  // The loop's lock has ended by now, which Release needs since it takes the same non-recursive
  // mutex. The null argument means both ends are told.
  if (refused) Release(boost::shared_ptr<RpcConnection>());
}

void RpcStreamForwarder::Release(const boost::shared_ptr<RpcConnection>& connection) {
  boost::shared_ptr<RpcConnection> source, destination;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping under the lock hands each connection to one caller only, so a concurrent or
    // repeated Release finds null and does not notify it again.
    source.swap(source_);
    destination.swap(destination_);
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing (%s)", name_.c_str(), Text(connection).c_str());
  if (source) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing source %s", name_.c_str(), source->ToString().c_str());
    // The connection passed in is skipped: it is not called back about a release made in its name.
    if (source != connection) source->ReleaseForwarder(stream_id_, priority_);
  }
  if (destination) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing destination %s", name_.c_str(), destination->ToString().c_str());
    if (destination != connection) destination->ReleaseForwarder(stream_id_, priority_);
  }
  metrics_->on_release();
}

}  // namespace ozn::rpc
