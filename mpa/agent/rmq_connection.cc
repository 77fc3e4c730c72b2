#include "mpa/agent/rmq_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mpa/agent/exceptions.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

constexpr int kReplySuccess = AMQP_REPLY_SUCCESS;

}  // namespace

RmqConnection::RmqConnection(std::string host, uint32_t port, std::string vhost,
                             const uint8_t* thumbprint, std::string userName, std::string password,
                             bool heartbeatEnabled)
    : host_(std::move(host)),
      port_(port),
      vhost_(std::move(vhost)),
      userName_(std::move(userName)),
      password_(std::move(password)),
      heartbeatEnabled_(heartbeatEnabled) {
  if (thumbprint == nullptr) throw ConfigException("Bad Thumbprint");
  std::memcpy(thumbprint_.data(), thumbprint, kThumbprintSize);
}

RmqConnection::~RmqConnection() {
  try {
    Disconnect();
  } catch (...) {
    // Nothing can be reported past the destructor.
  }
}

bool RmqConnection::IsConnected() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  return handle_ != nullptr;
}

void RmqConnection::Discard(amqp_connection_state_t state, const char* tag, const char* text) {
  amqp_ssl_free(tls_);
  if (amqp_destroy_connection(state) != AMQP_STATUS_OK) {
    MPA_LOG(OZN_ERROR).tag(tag).put("%s", text);
  }
}

int RmqConnection::Connect() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) {
    MPA_LOG(OZN_DEBUG).put("Unable to Create AMQP Connection");
    return RMQ_NO_CONNECTION_OBJECT;
  }
  const int tls = OpenTls(state);
  if (tls != 0) return tls;
  const int login = Login(state);
  if (login != 0) return login;
  amqp_channel_open(state, kChannel);
  char error[kErrorTextSize] = {};
  if (die_on_amqp_error("Opening channel", error, sizeof error, amqp_get_rpc_reply(state)) != 0) {
    MPA_LOG(OZN_DEBUG).put("Unable to open channel to the broker:%s port:%u error:%s\n", host_.c_str(),
                           port_, error);
    Close(state);
    return RMQ_CHANNEL_FAILED;
  }
  handle_ = state;
  std::lock_guard<std::mutex> descriptor(descriptorMutex_);
  socketDescriptor_ = amqp_get_sockfd(state);
  return 0;
}

int RmqConnection::OpenTls(amqp_connection_state_t state) {
  if (amqp_ssl_context(state, tls_) != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1010").put("amqp_ssl_context returns %s\n", amqp_ssl_error(tls_));
    Discard(state, "errorCode:MPA1010", "Unable to destroy connection after cleaning up amqp_ssl_context");
    return RMQ_TLS_CONTEXT_FAILED;
  }
  amqp_ssl_set_fingerprint(tls_, thumbprint_.data());
  MPA_LOG(OZN_DEBUG).put("Connecting to %s Port %u\n", host_.c_str(), port_);
  if (amqp_ssl_connect(tls_, host_, port_) != 0) {
    // Every TLS failure, whatever its text, is a failed connect the engine
    // recovers from.
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1011")
        .put("Unable to Connect to %s Port %u Error %s", host_.c_str(), port_, amqp_ssl_error(tls_));
    Discard(state, "errorCode:MPA1011", "Unable to destroy connection after cleaning up ssl_context");
    return RMQ_TLS_CONNECT_FAILED;
  }
  return 0;
}

int RmqConnection::Login(amqp_connection_state_t state) {
  const int heartbeat = heartbeatEnabled_ ? kHeartbeatSeconds : 0;
  MPA_LOG(OZN_DEBUG).put("logging to broker(%s,%u) using credential:(%s) at vhost:%s with heartbeat=%d",
                         host_.c_str(), port_, userName_.c_str(), vhost_.c_str(), heartbeat);
  char error[kErrorTextSize] = {};
  const amqp_rpc_reply_t reply = amqp_login(state, vhost_.c_str(), kChannelMax, kFrameMax, heartbeat,
                                            AMQP_SASL_METHOD_PLAIN, userName_.c_str(), password_.c_str());
  if (die_on_amqp_error("Logging in", error, sizeof error, reply) == 0) return 0;
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA1012")
      .put("Unable to log on to broker using supplied credentials:%s port:%u error:%s\n", host_.c_str(),
           port_, error);
  char closing[kErrorTextSize] = {};
  if (die_on_amqp_error("Closing connection", closing, sizeof closing,
                        amqp_connection_close(state, kReplySuccess)) != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1030").put("Unable to close connection after cleaning amqp_login");
  }
  Discard(state, "errorCode:MPA1030", "Unable destroy connection cleaning up amqp_login");
  return RMQ_LOGIN_FAILED;
}

int RmqConnection::Close(amqp_connection_state_t state) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (state == nullptr) return RMQ_CLOSE_WITHOUT_CONNECTION;
  char error[kErrorTextSize] = {};
  if (die_on_amqp_error("Closing channel", error, sizeof error,
                        amqp_channel_close(state, kChannel, kReplySuccess)) != 0) {
    MPA_LOG(OZN_DEBUG).put("%s", error);
  }
  std::memset(error, 0, sizeof error);
  if (die_on_amqp_error("Closing connection", error, sizeof error,
                        amqp_connection_close(state, kReplySuccess)) != 0) {
    MPA_LOG(OZN_DEBUG).put("%s", error);
  }
  if (state == handle_) ForgetDescriptor();
  amqp_ssl_free(tls_);
  std::memset(error, 0, sizeof error);
  return die_on_error(amqp_destroy_connection(state), "Ending connection", error);
}

void RmqConnection::ForgetDescriptor() {
  std::lock_guard<std::mutex> descriptor(descriptorMutex_);
  socketDescriptor_ = -1;
}

int RmqConnection::Disconnect() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  const int result = Close(handle_);
  handle_ = nullptr;
  return result;
}

int RmqConnection::ForceShutdown() {
  MPA_LOG(OZN_INFO).put("Shutting down rmq connection");
  {
    // Not the connection lock: a thread blocked in a frame wait holds it.
    std::lock_guard<std::mutex> descriptor(descriptorMutex_);
    if (socketDescriptor_ < 0) return RMQ_NOT_CONNECTED;
    if (::shutdown(socketDescriptor_, SHUT_RDWR) == 0) {
      MPA_LOG(OZN_INFO).put("Successfully forced shutdown of RMQ connection socket");
    } else {
      const int err = errno;
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1030")
          .put("RMQ connection socket shutdown Err:%d ErrStr:%s", err, std::strerror(err));
    }
  }
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return 0;  // a disconnect came first and closed it
  ForgetDescriptor();
  amqp_ssl_free(tls_);
  char error[kErrorTextSize] = {};
  const int status = die_on_error(amqp_destroy_connection(handle_), "Ending connection", error);
  handle_ = nullptr;
  if (status == 0) {
    MPA_LOG(OZN_INFO).put("Successfully destroyed RMQ connection");
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1030")
        .put("Failed to destroy RMQ connection Err:%d ErrStr:%s", status, error);
  }
  return status;
}

amqp_connection_state_t RmqConnection::HandleOrThrow() {
  if (handle_ == nullptr) throw RmqNullConnectionException();
  return handle_;
}

}  // namespace OznMpa
