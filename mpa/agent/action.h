// What the engine runs on a transition, and the controller it starts and
// stops both endpoints through. Both refer back to the engine only weakly.
#pragma once

#include <memory>
#include <mutex>

namespace OznMpa {

class AppMessageDispatch;
class AppRouteRegistry;
class FE;
class RmqEndpoint;
struct ConnectionInfo;

class Action {
 public:
  virtual ~Action() = default;
  // True for success.
  virtual bool Invoke() = 0;
};

// The local-application side as the controller drives it: the application
// endpoint (listener, dispatcher, forwarder) implements it.
class AppEndpointInterface {
 public:
  virtual ~AppEndpointInterface() = default;
  virtual bool Start() = 0;
  virtual bool Stop(unsigned seconds) = 0;
  virtual bool IsStopped() = 0;
  // What the client-queue handlers reach the local side through: the
  // application dispatcher and its registry's route lists.
  virtual std::shared_ptr<AppMessageDispatch> GetMessageDispatch() = 0;
  virtual std::shared_ptr<AppRouteRegistry> GetRouteRegistry() = 0;
};

// Both endpoints as one unit for the engine's actions and recovery:
// broker side first, then the local side, on start and on stop alike.
class EndpointController {
 public:
  EndpointController() = default;
  EndpointController(std::weak_ptr<FE> engine, std::shared_ptr<RmqEndpoint> rmqEndpoint,
                     std::shared_ptr<AppEndpointInterface> appEndpoint);
  virtual ~EndpointController() = default;
  EndpointController(const EndpointController&) = delete;
  EndpointController& operator=(const EndpointController&) = delete;

  virtual std::shared_ptr<RmqEndpoint> GetRmqEndpoint();
  virtual std::shared_ptr<AppEndpointInterface> GetAppEndpoint();
  virtual void SetRmqEndpoint(std::shared_ptr<RmqEndpoint> endpoint);
  virtual void SetAppEndpoint(std::shared_ptr<AppEndpointInterface> endpoint);
  // The broker endpoint in normal mode, then the local side (also when the
  // first failed); true when both started.
  virtual bool Start(const ConnectionInfo& info);
  // Stops the broker and application endpoints within `seconds`; false when
  // something did not stop.
  virtual bool Stop(unsigned seconds);
  virtual bool IsStopped();
  virtual std::weak_ptr<FE> GetEngine();

 private:
  std::mutex partsMutex_;
  std::weak_ptr<FE> engine_;
  std::shared_ptr<RmqEndpoint> rmqEndpoint_;
  std::shared_ptr<AppEndpointInterface> appEndpoint_;
};

}  // namespace OznMpa
