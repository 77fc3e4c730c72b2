#include "mpa/busclient/library.h"

#include <exception>

#include "mpa/busclient/mpa_exception.h"
#include "mpa/busclient/mpa_log.h"
#include "mpa/busclient/rmq_client.h"

namespace OznMpa {

namespace {

constexpr uint16_t kLowestPort = 2;
constexpr uint16_t kHighestPort = 65534;

}  // namespace

const std::string MpaLib::NULL_SESSION = kNullSession;

MpaLib::MpaLib(bool bcMode) : bcMode_(bcMode) {}

MpaLib::~MpaLib() {
  StopLib(false);
  listener_.reset();
  registry_.reset();
}

std::shared_ptr<MpaLibClient> MpaLib::CreateClient(const std::string& appType, int connType,
                                                   rmqClientCallback callback) {
  return std::make_shared<MpaLibClient>(appType, connType, callback);
}

bool MpaLib::IsLibInit() {
  std::lock_guard<std::recursive_mutex> lock(libMutex_);
  return listener_ && registry_;
}

bool MpaLib::IsListening() {
  std::lock_guard<std::recursive_mutex> lock(libMutex_);
  return listener_ && listener_->IsRunning();
}

bool MpaLib::IsHealthy() { return IsLibInit() && IsListening(); }

void MpaLib::StartLib() {
  MPA_LOG(OZN_INFO).put("%sInitializing MpaLib: Creating registry and listener\n", logPrefix_);
  MPA_LOG(OZN_DEBUG).put("%sStarting in BC mode: %s", logPrefix_, bcMode_ ? "true" : "false");
  std::unique_lock<std::recursive_mutex> lock(libMutex_);
  if (listener_ && registry_) {
    MPA_LOG(OZN_WARNING).put("%sLibrary already initialized, no-op\n", logPrefix_);
    return;
  }
  try {
    registry_ = std::make_shared<MpaLibRegistry>();
    listener_ = std::make_shared<MpaLibListener>(registry_.get(), bcMode_);
    // The loop holds its own reference, so a stop from another thread cannot
    // free the listener under it.
    std::shared_ptr<MpaLibListener> listener = listener_;
    if (bcMode_) {
      lock.unlock();
      SignalBCLibReady();
    }
    listener->StartLoop();
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("%s%s", logPrefix_, e.what());
    if (lock.owns_lock()) lock.unlock();
    StopLib(false);
  }
}

void MpaLib::StopLib(bool closeNotify) {
  MPA_LOG(OZN_DEBUG).put("%sStopping MpaLib\n", logPrefix_);
  std::lock_guard<std::recursive_mutex> lock(libMutex_);
  if (!listener_ || !registry_) {
    MPA_LOG(OZN_WARNING).put("%sMpaLib is already stopped", logPrefix_);
    return;
  }
  if (listener_->StopLoop(closeNotify)) {
    listener_.reset();
    registry_.reset();
    MPA_LOG(OZN_INFO).put("%sMpaLib has been stopped\n", logPrefix_);
  } else {
    MPA_LOG(OZN_WARNING).put("%sMpaLib Listener thread failed to join", logPrefix_);
  }
}

int MpaLib::InitClient(const std::string& appType, int clientType, const bson* headers,
                       rmqClientCallback callback, const netClientInitSettings_t* settings) {
  std::string address = kDefaultAgentAddress;
  std::string port = std::to_string(kDefaultAgentPort);
  if (clientType != RMQ_NET_CLIENT) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA129").put("%sInvalid client type: %d\n", logPrefix_, clientType);
    return MPAERR_RMQCLIENTLIB_NOT_SUPPORTED;
  }
  if (settings != nullptr) {
    if (settings->destIp != nullptr) address = settings->destIp;
    if (settings->port < kLowestPort || settings->port > kHighestPort) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA2")
          .put("%sUnable to initialize client with invalid port: %d", logPrefix_, settings->port);
      return MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT;
    }
    MPA_LOG(OZN_DEBUG).put("%sCustom port: %d", logPrefix_, settings->port);
    port = std::to_string(settings->port);
  }
  MPA_LOG(OZN_DEBUG).put("Initializing client: %s (%s:%s)", appType.c_str(), address.c_str(),
                         port.c_str());
  try {
    std::shared_ptr<MpaLibClient> client = CreateClient(appType, RMQ_NET_CLIENT, callback);
    if (!client) return MPAERR_RMQCLIENTLIB_CLIENT_CREATE_FAILED;
    return OpenClient(client, address, port, headers);
  } catch (const RegistrySizeError& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_RMQCLIENTLIB_NUM_CLIENTS_EXCEEDED")
        .put("%s%s", logPrefix_, e.what());
    return MPAERR_RMQCLIENTLIB_NUM_CLIENTS_EXCEEDED;
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("%s%s", logPrefix_, e.what());
    return MPAERR_RMQCLIENTLIB_EXCEPTION;
  }
}

int MpaLib::OpenClient(const std::shared_ptr<MpaLibClient>& client, const std::string& address,
                       const std::string& port, const bson* headers) {
  std::lock_guard<std::recursive_mutex> lock(libMutex_);
  if (!IsHealthy()) {
    MPA_LOG(OZN_WARNING).put("%sUnable to create client; library not initialized\n", logPrefix_);
    return MPAERR_RMQCLIENTLIB_NOT_INITIALIZED;
  }
  int cookieId = -1;
  const int result = client->Init(address.c_str(), port.c_str(), headers, cookieId);
  if (result >= 0) {
    if (registry_->Add(cookieId, client) < 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA139")
          .put("%sClient with same socket fd exists in registry\n", logPrefix_);
      return MPAERR_RMQCLIENTLIB_DUPLICATE_CLIENT;
    }
    MPA_LOG(OZN_INFO).put("%s MpaLibClient initialized with cookie id %d\n", logPrefix_, cookieId);
    return cookieId;
  }
  if (result == MPAERR_RMQCLIENTLIB_NOT_CONNECTED) {
    MPA_LOG(OZN_DEBUG).put("%sError creating client, returned error code %d\n", logPrefix_, result);
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
        .put("%sCreating client returned error code %d\n", logPrefix_, result);
  }
  return result;
}

int MpaLib::CloseClient(int cookieId, bool notify) {
  std::lock_guard<std::recursive_mutex> lock(libMutex_);
  if (!IsHealthy()) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA141")
        .put("%sFailed to close client; MpaLib not fully initialized/unhealthy", logPrefix_);
    return MPAERR_RMQCLIENTLIB_NOT_INITIALIZED;
  }
  const int result = registry_->Remove(cookieId, notify);
  MPA_LOG(OZN_INFO).put("%sClient %d closed", logPrefix_, cookieId);
  return result;
}

int MpaLib::SendToOZN(const rmqClientMessage* message, char* messageIdOut) {
  const int valid = IsMessageValid(message);
  if (valid < 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
        .put("%sInvalid message - check returned error code %d", logPrefix_, valid);
    return valid;
  }
  MPA_LOG(OZN_DEBUG).put("%sSending message with cookie id %d", logPrefix_, message->cookieId);
  std::shared_ptr<MpaLibClient> client;
  {
    std::lock_guard<std::recursive_mutex> lock(libMutex_);
    if (!IsHealthy()) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA141")
          .put("%sUnable to send message; library not started\n", logPrefix_);
      return MPAERR_RMQCLIENTLIB_NOT_INITIALIZED;
    }
    client = registry_->Get(message->cookieId);
  }
  if (!client) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA142")
        .put("%sCould not find client with cookieId %d", logPrefix_, message->cookieId);
    return MPAERR_RMQCLIENTLIB_NOT_CONNECTED;
  }
  const int result = client->SendMessage(message, client->GetSessionId(), messageIdOut);
  if (result < 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
        .put("%sClient returned error code %d when sending message\n", logPrefix_, result);
    CloseClient(message->cookieId, true);
  }
  return result;
}

int MpaLib::IsMessageValid(const rmqClientMessage* message) {
  if (message == nullptr) return MPAERR_RMQCLIENTLIB_NULL_DATA;
  if (message->payload != nullptr && message->payloadLen < 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
        .put("%sFailed to send message with invalid payload", logPrefix_);
    return MPAERR_RMQCLIENTLIB_INVALID_PAYLOAD;
  }
  if (message->cookieId < 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA125")
        .put("%sFailed to send message with invalid cookie Id %d", logPrefix_, message->cookieId);
    return MPAERR_RMQCLIENTLIB_INVALID_COOKIE_ID;
  }
  if (message->amqpHeaders != nullptr) {
    return IsBsonObjectValid(static_cast<const bson*>(message->amqpHeaders));
  }
  return 0;
}

int MpaLib::IsBsonObjectValid(const bson* document) {
  if (document == nullptr || document->err != 0 || !document->finished) {
    return MPAERR_RMQCLIENTLIB_INVALID_BSON;
  }
  return 0;
}

}  // namespace OznMpa
