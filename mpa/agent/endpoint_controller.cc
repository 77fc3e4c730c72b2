#include <exception>

#include "mpa/agent/action.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

EndpointController::EndpointController(std::weak_ptr<FE> engine, std::shared_ptr<RmqEndpoint> rmqEndpoint,
                                       std::shared_ptr<AppEndpointInterface> appEndpoint)
    : engine_(std::move(engine)), rmqEndpoint_(std::move(rmqEndpoint)), appEndpoint_(std::move(appEndpoint)) {}

std::shared_ptr<RmqEndpoint> EndpointController::GetRmqEndpoint() {
  std::lock_guard<std::mutex> lock(partsMutex_);
  return rmqEndpoint_;
}

std::shared_ptr<AppEndpointInterface> EndpointController::GetAppEndpoint() {
  std::lock_guard<std::mutex> lock(partsMutex_);
  return appEndpoint_;
}

void EndpointController::SetRmqEndpoint(std::shared_ptr<RmqEndpoint> endpoint) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  rmqEndpoint_ = std::move(endpoint);
}

void EndpointController::SetAppEndpoint(std::shared_ptr<AppEndpointInterface> endpoint) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  appEndpoint_ = std::move(endpoint);
}

std::weak_ptr<FE> EndpointController::GetEngine() {
  std::lock_guard<std::mutex> lock(partsMutex_);
  return engine_;
}

bool EndpointController::Start(const ConnectionInfo& info) {
  try {
    const std::shared_ptr<RmqEndpoint> rmq = GetRmqEndpoint();
    const std::shared_ptr<AppEndpointInterface> app = GetAppEndpoint();
    const bool rmqStarted = rmq && rmq->Start(info, false);
    const bool appStarted = !app || app->Start();
    if (!rmqStarted) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("Unable to start rmq endpoint");
    }
    if (!appStarted) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("Unable to start app endpoint");
    }
    return rmqStarted && appStarted;
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("EndpointController fail to start. %s", e.what());
    return false;
  }
}

bool EndpointController::Stop(unsigned seconds) {
  try {
    MPA_LOG(OZN_DEBUG).put("Stopping rmq & app endpoint");
    const std::shared_ptr<RmqEndpoint> rmq = GetRmqEndpoint();
    const std::shared_ptr<AppEndpointInterface> app = GetAppEndpoint();
    const bool rmqStopped = !rmq || rmq->Stop(seconds);
    const bool appStopped = !app || app->Stop(seconds);
    if (!rmqStopped) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA17").put("Unable to stop rmq endpoint");
    }
    if (!appStopped) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA17").put("Unable to stop app endpoint");
    }
    return rmqStopped && appStopped;
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("EndpointController fail to stop. %s", e.what());
    return false;
  }
}

bool EndpointController::IsStopped() {
  const std::shared_ptr<RmqEndpoint> rmq = GetRmqEndpoint();
  if (rmq && !rmq->IsStopped()) return false;
  const std::shared_ptr<AppEndpointInterface> app = GetAppEndpoint();
  return !app || app->IsStopped();
}

}  // namespace OznMpa
