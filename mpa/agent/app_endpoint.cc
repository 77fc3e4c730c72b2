/*
 * Wires the dispatcher, the listener and the forwarder into one unit with a single result for
 * starting and stopping. Messages from applications pass from the listener into the forwarder's
 * queue and on to the brokers, while messages for applications go through the dispatcher, whose
 * registry the listener also uses. Start gives up at the first AppException and takes down what
 * had already reported a start; Stop tries each part whatever became of the others.
 */
#include "mpa/agent/app_endpoint.h"

#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

// Members are built in the order the class declares them, so forwarder_ and dispatcher_ exist
// before listener_ needs them. The later initializers read endpoint_ and config_ because the
// parameters have been moved from by then.
AppEndpoint::AppEndpoint(std::weak_ptr<MpaConfig> config, std::weak_ptr<FE> engine,
                         std::weak_ptr<MpSender> endpoint, std::string port,
                         unsigned selectTimeout)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      endpoint_(std::move(endpoint)),
      forwarder_(std::make_shared<AsyncAppMsgForwarder>(endpoint_)),
      dispatcher_(std::make_shared<AppDispatcher>(endpoint_, config_)),
      listener_(std::make_shared<AppListener>(dispatcher_->GetAppRegistry(), forwarder_,
                                              std::move(port), selectTimeout)) {}

bool AppEndpoint::Start() {
  // Outside the try block, so what this throws reaches the caller instead of becoming false, and
  // no part is running yet.
  LockOrThrow(engine_);
  bool dispatcherUp = false;
  bool listenerUp = false;
  bool forwarderUp = false;
  try {
    dispatcherUp = dispatcher_->Start(engine_);
    listenerUp = listener_->Start(engine_);
    forwarderUp = forwarder_->Start(engine_);
  } catch (const AppException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("AppException. %s", e.what());
    if (dispatcherUp) dispatcher_->Stop(FE::kStopSeconds);
    if (listenerUp) listener_->Stop(FE::kStopSeconds);
    if (forwarderUp) forwarder_->Stop(FE::kStopSeconds);
    return false;
  }
  // A part that returns false without throwing does not end the sequence: the others are still
  // started, and each failure gets its own line.
  if (!dispatcherUp) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("AppEndpoint unable to start listener");
  }
  if (!listenerUp) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("AppEndpoint unable to start client");
  }
  if (!forwarderUp) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("AppMsgForwader unable to start");
  }
  return dispatcherUp && listenerUp && forwarderUp;
}

namespace {

template <typename Part>
bool StopPart(Part& part, unsigned seconds, const char* failed, const char* threw) {
  // Turning an AppException into false lets the caller go on to the next part.
  try {
    if (part.Stop(seconds)) return true;
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA17").put("%s", failed);
  } catch (const AppException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA17").put(threw, e.what());
  }
  return false;
}

}  // namespace

bool AppEndpoint::Stop(unsigned seconds) {
  // Each result is stored first, because calling Stop inside the && expression would skip the
  // remaining parts after one failure.
  const bool listener = StopPart(*listener_, seconds, "Unable to stop app listener",
                                 "Exception when stopping app listener. %s");
  const bool dispatcher = StopPart(*dispatcher_, seconds, "Unable to stop app dispatcher",
                                   "Exception when stopping app dispatcher. %s");
  const bool forwarder = StopPart(*forwarder_, seconds, "Unable to stop app forwarder",
                                  "Exception when stopping app forwarder. %s");
  return listener && dispatcher && forwarder;
}

bool AppEndpoint::IsStopped() {
  return dispatcher_->IsStopped() && listener_->IsStopped() && forwarder_->IsStopped();
}

}  // namespace OznMpa
