// The agent's local side as one unit: builds the forwarder, the dispatcher
// (which owns the application registry) and the listener that shares it,
// and starts and stops the three together. It runs only while the engine
// is ready.
#pragma once

#include <memory>
#include <string>

#include "mpa/agent/app_dispatcher.h"
#include "mpa/agent/app_forwarder.h"
#include "mpa/agent/app_listener.h"

namespace OznMpa {

class FE;
class MpaConfig;

class AppEndpoint {
 public:
  static constexpr unsigned kSelectTimeout = 5;

  AppEndpoint(std::weak_ptr<MpaConfig> config, std::weak_ptr<FE> engine,
              std::weak_ptr<MpSender> endpoint, std::string port,
              unsigned selectTimeout = kSelectTimeout);
  virtual ~AppEndpoint() = default;
  AppEndpoint(const AppEndpoint&) = delete;
  AppEndpoint& operator=(const AppEndpoint&) = delete;

  // Dispatcher, listener, forwarder; true only when all three started.
  virtual bool Start();
  // Listener, dispatcher, forwarder; true only when all three stopped.
  virtual bool Stop(unsigned seconds);
  virtual bool IsStopped();
  virtual std::shared_ptr<AppListener> GetListener() const { return listener_; }
  virtual std::shared_ptr<AppDispatcher> GetDispatcher() const { return dispatcher_; }
  virtual std::shared_ptr<AsyncAppMsgForwarder> GetForwarder() const { return forwarder_; }

 private:
  std::weak_ptr<MpaConfig> config_;
  std::weak_ptr<FE> engine_;
  std::weak_ptr<MpSender> endpoint_;
  std::shared_ptr<AsyncAppMsgForwarder> forwarder_;
  std::shared_ptr<AppDispatcher> dispatcher_;
  std::shared_ptr<AppListener> listener_;
};

}  // namespace OznMpa
