/*
 * Converts between the byte stream of one local socket and whole messages. Inbound, Receive
 * collects a frame over as many calls as it takes, ProcessMessage registers the connection while
 * it still has its placeholder name, and Forward queues the message together with the socket's
 * descriptor. Outbound, Send builds a separate buffer for each document, so it shares no frame
 * state with Receive. A malformed inbound frame is dropped, while a frame over the limit or one
 * only partly sent raises an exception, because the stream position is then lost.
 */
#include "mpa/agent/app_client.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "mpa/agent/app_forwarder.h"
#include "mpa/agent/app_registry.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

// The name decides the registration state: unless it equals Placeholder(descriptor),
// ProcessMessage takes the connection as already registered.
AppClient::AppClient(std::shared_ptr<Socket> socket, std::string name,
                     std::weak_ptr<AsyncAppMsgForwarder> forwarder)
    : socket_(std::move(socket)),
      name_(std::move(name)),
      forwarder_(std::move(forwarder)),
      receiveBuffer_(std::make_shared<LVBuffer>()) {}

AppClient::~AppClient() {
  if (!socket_) return;
  try {
    socket_->Close();
  } catch (const SocketError&) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA14").put("Failed to close the socket %d",
                                                  socket_->GetDescriptor());
  } catch (...) {
  }
}

// Descriptor 7 gives "UnknownApp_7". ProcessMessage rebuilds this text to recognise an
// unregistered connection, so both uses must keep the same format.
std::string AppClient::Placeholder(int descriptor) {
  return "UnknownApp_" + std::to_string(descriptor);
}

std::shared_ptr<AppMessage> AppClient::Receive(uint64_t& received) {
  // Set first, so the caller reads 0 rather than an old count when Fill throws.
  received = 0;
  try {
    received = receiveBuffer_->Fill(*socket_);
  } catch (const std::length_error&) {
    // Nothing of the frame can be skipped safely: the stream is lost.
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15")
        .put("Frame from app %s is over the limit. Dropping connection", name_.c_str());
    throw AppException("Frame over the limit for " + name_);
  }
  MPA_LOG(OZN_DEBUG).put("Received data of size: %zu for app: %s", static_cast<size_t>(received),
                         name_.c_str());
  // The partial frame stays in receiveBuffer_, and the next call goes on filling it. An empty
  // result can thus mean an unfinished frame as well as a dropped one.
  if (!receiveBuffer_->IsFillComplete()) return nullptr;
  // The full buffer is replaced before its content is parsed, so the next frame starts in an empty
  // one even if this message is rejected.
  std::shared_ptr<LVBuffer> frame = std::move(receiveBuffer_);
  receiveBuffer_ = std::make_shared<LVBuffer>();
  MPA_LOG(OZN_DEBUG).put("Complete receiving all data for message: %zu for app: %s",
                         static_cast<size_t>(frame->MaxLength()), name_.c_str());
  try {
    auto message = std::make_shared<AppMessage>(frame);
    // Thrown to the handler just below, so invalid content and a failing constructor share one log
    // line and one result.
    if (!message->IsValid()) {
      throw AppMessageException("Invalid App Message content. " + message->ToString());
    }
    return message;
  } catch (const AppMessageException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15")
        .put("Unable to create AppMessage for %s. Dropping message. %s", name_.c_str(), e.what());
    return nullptr;
  }
}

void AppClient::ProcessMessage(const std::shared_ptr<AppRegistry>& registry,
                               const std::shared_ptr<AppMessage>& message) {
  const std::string placeholder = Placeholder(socket_->GetDescriptor());
  if (name_ != placeholder) {
    MPA_LOG(OZN_DEBUG).put("Processing message for known client %s. %s %s", name_.c_str(),
                           message->GetAppName().c_str(), message->GetMsgId().c_str());
    return;
  }
  // A copy, so the error text still has the old name if name_ changes during the rename.
  const std::string current = name_;
  const int code = registry->Rename(current, message->GetAppName());
  if (code < 0) {
    const char* reason =
        code == APP_REGISTRY_NAME_TAKEN
            ? "Collision in app map. Potential duplicate registeration or missed client socket "
              "closure event."
        : code == APP_REGISTRY_NO_SUCH_NAME ? "Entry not found. Initial socket entry is missing"
                                            : "";
    const std::string text = "Unable to change an app name from " + current + " to " +
                             message->GetAppName() + ". " + reason + " (err:" +
                             std::to_string(code) + "). " + registry->Describe();
    // A taken name gets its own exception type, so callers can tell a duplicate application from
    // other failures to register.
    if (code == APP_REGISTRY_NAME_TAKEN) throw DuplicateAppRegistrationException(text);
    throw AppMessageException(text);
  }
  MPA_LOG(OZN_INFO).put("Registeration request for client %s (%d) received",
                        message->GetAppName().c_str(), socket_->GetDescriptor());
}

// The forwarder is held weakly and locked just for this call; LockOrThrow raises if it is gone. A
// refused Enqueue becomes an exception, so the message is not lost silently.
void AppClient::Forward(const std::shared_ptr<AppMessage>& message) {
  std::shared_ptr<AsyncAppMsgForwarder> forwarder = LockOrThrow(forwarder_);
  if (!socket_) throw AppException("null ipc socket for " + name_);
  if (!forwarder->Enqueue(socket_->GetDescriptor(), message)) {
    throw AppMessageException("Unable to forward message for " + name_ + ". " +
                              message->ToString());
  }
}

uint64_t AppClient::Send(const std::shared_ptr<BSON>& document) {
  if (!document) throw AppMessageException("null bson for " + name_);
  LVBuffer frame;
  const uint64_t length =
      frame.Write(document->GetData(), static_cast<uint64_t>(document->GetSize()));
  if (length == LVBuffer::kNotAccepting) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
        .put("Error sending message to app %s code LV_BUFFER_ERR_WRITE_FAIL", name_.c_str());
    throw AppMessageException("LVBuffer error for " + name_);
  }
  uint64_t drained = frame.Drain(*socket_);
  // Each Drain adds the bytes it moved. For a frame of 1000 bytes, drains of 600, 0 and 400 finish
  // after two retries. An application that reads nothing holds the calling thread for ten pauses
  // of 1 ms or slightly more.
  for (int retry = 0; retry < kSendRetries && drained < length; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSendRetryPauseMs));
    drained += frame.Drain(*socket_);
  }
  // The unsent rest goes away with the local buffer, leaving the application in the middle of a
  // frame. Nothing more may be sent on this connection; AppDispatcher shuts it down on this
  // exception.
  if (drained != length) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
        .put("Error sending message to app %s bytes written: %zu, bytes drained: %zu",
             name_.c_str(), static_cast<size_t>(length), static_cast<size_t>(drained));
    throw SocketBusyException("Socket busy for app " + name_);
  }
  MPA_LOG(OZN_DEBUG).put("AppClient sending %zu bytes (data written to buffer: %zu) to app :%s",
                         static_cast<size_t>(length), static_cast<size_t>(length), name_.c_str());
  return length;
}

// The descriptor stays open until the destructor closes it. A socket error is logged and not
// passed on, so the dispatcher's error handler can call this without a further catch.
void AppClient::Shutdown() {
  MPA_LOG(OZN_INFO).put("Shutdown for client %s (%d) received", name_.c_str(),
                        socket_->GetDescriptor());
  try {
    socket_->Shutdown();
  } catch (const SocketError&) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA14")
        .put("Failed to shutdown the socket for client %s (%d) received", name_.c_str(),
             socket_->GetDescriptor());
  }
}

}  // namespace OznMpa
