// The agent's side of one local application connection: assembles the
// frames the application sends into messages, renames its registry entry
// when the application registers, queues the messages for the forwarder and
// writes documents back as frames. Receive, ProcessMessage and Forward run
// on the listener thread; Send and Shutdown on the dispatcher thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mpa/agent/app_message.h"
#include "mpa/agent/exceptions.h"
#include "mpa/busclient/bson_document.h"
#include "mpa/busclient/lv_buffer.h"
#include "mpa/busclient/socket.h"

namespace OznMpa {

class AppRegistry;
class AsyncAppMsgForwarder;

// The announced name belongs to another connection.
class DuplicateAppRegistrationException : public MpaException {
 public:
  using MpaException::MpaException;
};
// A frame the application did not read in time; part of it may be sent.
class SocketBusyException : public SocketException {
 public:
  explicit SocketBusyException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Drains of a frame to a slow application, and the pause between them.
inline constexpr int kSendRetries = 10;
inline constexpr unsigned kSendRetryPauseMs = 1;

class AppClient {
 public:
  AppClient(std::shared_ptr<Socket> socket, std::string name,
            std::weak_ptr<AsyncAppMsgForwarder> forwarder);
  // Closes the socket; never throws.
  virtual ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  virtual const std::string& GetAppName() const { return name_; }
  virtual void SetAppName(const std::string& name) { name_ = name; }
  virtual std::shared_ptr<Socket> GetSocket() const { return socket_; }
  // The frame length sent. SocketBusyException when the application did not
  // take the whole frame within the retries.
  virtual uint64_t Send(const std::shared_ptr<BSON>& document);
  // A message once a whole frame is in, else empty. A frame whose content is
  // not a message is dropped with a line; one announced over the frame
  // limit raises AppException, which drops the connection.
  virtual std::shared_ptr<AppMessage> Receive(uint64_t& received);
  // The first message of a connection registers its name.
  virtual void ProcessMessage(const std::shared_ptr<AppRegistry>& registry,
                              const std::shared_ptr<AppMessage>& message);
  virtual void Forward(const std::shared_ptr<AppMessage>& message);
  void Shutdown();

  static std::string Placeholder(int descriptor);

 private:
  std::shared_ptr<Socket> socket_;
  std::string name_;
  std::weak_ptr<AsyncAppMsgForwarder> forwarder_;
  std::shared_ptr<LVBuffer> receiveBuffer_;
};

}  // namespace OznMpa
