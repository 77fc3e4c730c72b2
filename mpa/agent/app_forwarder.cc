/*
 * Carries application messages from the listener's thread to the brokers through a bounded queue
 * and one worker thread. Enqueue stores a message with its descriptor, Run takes the pairs out one
 * at a time, and ForwardOne publishes each through the broker endpoint. A failed publish travels
 * back as a descriptor written into a pipe that the listener selects on, so the connection is
 * dropped on the listener's thread and not here.
 */
#include "mpa/agent/app_forwarder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

bool AsyncMsgQueue::Push(AsyncMsgItem item, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(lock_);
  if (items_.size() >= capacity_) {
    if (!waitWhenFull_) return false;
    // With a capacity of 256, the 257th item waits here until Pop brings the size down to 255 or
    // the wait runs out. The wait releases the lock, without which Pop could not make room.
    if (!notFull_.wait_for(hold, wait, [this] { return items_.size() < capacity_; })) return false;
  }
  items_.push_back(std::move(item));
  // The consumer sleeps only while the queue is empty, so the step from zero to one item is the
  // one that needs a signal.
  if (items_.size() == 1) notEmpty_.notify_one();
  return true;
}

AsyncMsgItem AsyncMsgQueue::Pop(std::stop_token stop) {
  std::unique_lock<std::mutex> hold(lock_);
  // The wait returns the state of the queue, so after a stop request an item that is already there
  // is still handed out; the empty item means nothing was queued.
  if (!notEmpty_.wait(hold, stop, [this] { return !items_.empty(); })) return {-1, nullptr};
  AsyncMsgItem item = std::move(items_.front());
  items_.pop_front();
  if (items_.size() == capacity_ - 1) notFull_.notify_one();
  return item;
}

size_t AsyncMsgQueue::Size() {
  std::lock_guard<std::mutex> hold(lock_);
  return items_.size();
}

AsyncAppMsgForwarder::AsyncAppMsgForwarder(std::weak_ptr<MpSender> endpoint,
                                           std::chrono::milliseconds enqueueWait)
    : endpoint_(std::move(endpoint)), enqueueWait_(enqueueWait) {
  MPA_LOG(OZN_DEBUG).put("Creating pipe between AppListener and Forwarder");
  // O_NONBLOCK is left out on purpose of the design here: both ends block, so a notice waits for
  // room in a full pipe instead of being lost.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    const int error = errno;
    throw AppException(std::string("Failed to create a pipe ") + std::strerror(error) + "(" +
                       std::to_string(error) + ").");
  }
  MPA_LOG(OZN_DEBUG).put("Created pipe successfully");
}

AsyncAppMsgForwarder::~AsyncAppMsgForwarder() {
  // The worker may still write a close notice, so it is stopped before the pipe's descriptors are
  // given back.
  worker_.Stop(FE::kStopSeconds);
  MPA_LOG(OZN_DEBUG).put("Closing pipe between AppListener and Forwarder");
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

bool AsyncAppMsgForwarder::Enqueue(int32_t descriptor, const std::shared_ptr<AppMessage>& message) {
  if (queue_.Push({descriptor, message}, enqueueWait_)) return true;
  droppedOnFull_.fetch_add(1);
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA103")
      .put("Forwarder queue full for %lld ms, dropping client %s(%d)",
           static_cast<long long>(enqueueWait_.count()), message->GetAppName().c_str(), descriptor);
  return false;
}

bool AsyncAppMsgForwarder::Start(const std::weak_ptr<FE>& engine) {
  return worker_.Start(engine, [this](std::stop_token stop, FE& fe) { Run(stop, fe); });
}

void AsyncAppMsgForwarder::Run(std::stop_token stop, FE& engine) {
  worker_.NotifyStarted();
  try {
    // Items left at a stop stay in queue_, which belongs to the object and not to the thread.
    while (!stop.stop_requested()) {
      AsyncMsgItem item = queue_.Pop(stop);
      if (!item.second) break;
      ForwardOne(item);
    }
    MPA_LOG(OZN_DEBUG).put("Async message forwarder stopping due to interruption");
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
        .put("Async Message Forwarder encounter errors. Exiting. %s", e.what());
    // ForwardOne handles RmqException itself, so what arrives here is not about one message: the
    // thread ends and the engine is told.
    engine.PostEvent(FE::ERROR, FE::kPostSeconds);
  }
  worker_.NotifyStopped();
  MPA_LOG(OZN_INFO).put("Async Message Forwarder thread exit");
}

void AsyncAppMsgForwarder::ForwardOne(const AsyncMsgItem& item) {
  const auto& [descriptor, message] = item;
  try {
    if (ForwardToMp(message)) {
      MPA_LOG(OZN_DEBUG).put("Message forwarded for client %s(%d)", message->GetAppName().c_str(),
                             descriptor);
      return;
    }
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA103").put("Unable to forward message to rmq");
  } catch (const RmqException& e) {
    MPA_LOG(OZN_WARNING).put("Unable to forward message to rmq. %s", e.what());
  }
  // Reached both when the endpoint returned false and when it threw RmqException.
  if (NotifyListenerClose(descriptor, kCloseOnForwardError) != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA104").put("Unable to notify app listener on forward error");
  }
}

bool AsyncAppMsgForwarder::ForwardToMp(const std::shared_ptr<AppMessage>& message) {
  std::shared_ptr<MpSender> endpoint = LockOrThrow(endpoint_);
  MPA_LOG(OZN_DEBUG).put("Forwarding message to mp for app: %s (type: %d)",
                         message->GetAppName().c_str(), message->GetType());
  MPA_LOG(OZN_DEBUG).put("[%s] Parse message id: %s for client %s", "Forward",
                         message->GetMsgId().c_str(), message->GetAppName().c_str());
  // AppMessage leaves the routing key and the header fields unset for this type, so it takes its
  // own route.
  if (message->GetType() == RMQ_CLIENT_REGISTRATION_REQUEST) {
    return endpoint->SendAppRegistration(message);
  }
  return endpoint->SendToManager(message);
}

int AsyncAppMsgForwarder::NotifyListenerClose(int32_t descriptor, int32_t errorCode) {
  const CloseClientMsg notice{descriptor, errorCode};
  // At 8 bytes the notice is far below PIPE_BUF, so the system writes it whole or not at all, and
  // the listener reads it back with the same size.
  const ssize_t written = ::write(pipe_[1], &notice, sizeof notice);
  if (written == static_cast<ssize_t>(sizeof notice)) {
    MPA_LOG(OZN_DEBUG).put("AsyncAppMsgForwarder sent close client msg successfully via the pipe");
    return 0;
  }
  if (written > 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1503")
        .put("Partial message was sent on pipe. This should never happen when the pipe is in "
             "blocking mode. Sent %d bytes on the pipe. %d",
             static_cast<int>(written), descriptor);
  } else {
    const int error = errno;
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1503")
        .put("Failed to send close message on the pipe because of error %s(%d).handle: %d",
             std::strerror(error), error, descriptor);
  }
  return -1503;
}

}  // namespace OznMpa
