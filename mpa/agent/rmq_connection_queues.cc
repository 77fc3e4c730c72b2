// Queue declare, bind, unbind, consume and cancel on channel 1. Queues are
// non-durable, non-exclusive and auto-delete; consumes are acknowledged.
#include "mpa/agent/rmq_connection.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

amqp_bytes_t Bytes(const std::string& text) { return amqp_cstring_bytes(text.c_str()); }

}  // namespace

int RmqConnection::Bind(const std::string& queue, const std::string& exchange,
                        const std::string& routingKey, bool quietFailure) {
  amqp_queue_bind(handle_, kChannel, Bytes(queue), Bytes(exchange), Bytes(routingKey), amqp_empty_table);
  char error[kErrorTextSize] = {};
  const int status = die_on_amqp_error("binding queue", error, sizeof error, amqp_get_rpc_reply(handle_));
  if (status != 0) {
    if (quietFailure) {
      MPA_LOG(OZN_DEBUG).put("Unable to bind:%s to queue:%s, rv:%d. %s\n", routingKey.c_str(),
                             queue.c_str(), status, error);
    } else {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1027")
          .put("Unable to bind:%s to queue:%s, rv:%d. %s\n", routingKey.c_str(), queue.c_str(), status,
               error);
    }
  }
  return status;
}

int RmqConnection::ConsumeChecked(const std::string& queue, const std::string& consumerTag,
                                  std::string& error) {
  amqp_basic_consume(handle_, kChannel, Bytes(queue), Bytes(consumerTag), 0, 0, 0, amqp_empty_table);
  char text[kErrorTextSize] = {};
  const int status = die_on_amqp_error("Consuming", text, sizeof text, amqp_get_rpc_reply(handle_));
  error = text;
  return status;
}

int RmqConnection::Declare(const std::string& queue, std::string& declared, const char* failureFormat) {
  const amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(handle_, kChannel, Bytes(queue), 0, 0, 0, 1, amqp_empty_table);
  char error[kErrorTextSize] = {};
  const int status = die_on_amqp_error("Declaring queue", error, sizeof error, amqp_get_rpc_reply(handle_));
  if (status != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_Q_DECLARE_FAILED").put(failureFormat, error);
    return status;
  }
  if (ok == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA114").put("Out of memory while copying queue name");
    return -1;
  }
  declared.assign(static_cast<const char*>(ok->queue.bytes), ok->queue.len);
  return 0;
}

int RmqConnection::BindThenConsume(const std::string& queue, const std::string& exchange,
                                   const std::string& routingKey, bool quietBindFailure) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  int status = Bind(queue, exchange, routingKey, quietBindFailure);
  if (status == 0) {
    std::string error;
    status = ConsumeChecked(queue, "", error);
    if (status != 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_Q_CONSUME_FAILED")
          .put("Unable to basic consume queue (topic:%s). %s\n", routingKey.c_str(), error.c_str());
    }
  }
  ReleaseBuffers();
  return status;
}

int RmqConnection::BindAndConsume(const std::string& queue, const std::string& exchange,
                                  const std::string& routingKey) {
  return BindThenConsume(queue, exchange, routingKey, false);
}

int RmqConnection::BindTopicAndConsume(const std::string& queue, const std::string& exchange,
                                       const std::string& routingKey) {
  return BindThenConsume(queue, exchange, routingKey, true);
}

int RmqConnection::DeclareAndConsumeQueue(const std::string& queue) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  std::string declared;
  int status = Declare(queue, declared, "Unable to Declare Queue %s\n");
  if (status == 0) {
    std::string error;
    status = ConsumeChecked(declared, declared, error);
    if (status != 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_Q_CONSUME_FAILED")
          .put("Unable to Consume Queue: %s. %s\n", declared.c_str(), error.c_str());
    } else {
      MPA_LOG(OZN_DEBUG).put("declare and consume queue: %s at default exchange", declared.c_str());
    }
  }
  ReleaseBuffers();
  return status;
}

int RmqConnection::DeclareBindConsume(std::string& queueName, const std::string& exchange) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  int status = Declare("", queueName, "Unable to Declare Queue %s\n");
  if (status == 0 && !exchange.empty()) {
    MPA_LOG(OZN_DEBUG).put("Binding queue: %s to exchange: %s", queueName.c_str(), exchange.c_str());
    status = BindTopic(queueName, exchange, queueName);
    if (status != 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1027")
          .put("Failed to bind queue:%s to exchange: %s", queueName.c_str(), exchange.c_str());
    }
  } else if (status == 0) {
    MPA_LOG(OZN_WARNING).put("Queue: %s is bound only to default exchange", queueName.c_str());
  }
  if (status == 0) {
    std::string error;
    status = ConsumeChecked(queueName, queueName, error);
    if (status != 0) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_Q_CONSUME_FAILED")
          .put("Unable to Consume Queue: %s. %s\n", queueName.c_str(), error.c_str());
    } else {
      MPA_LOG(OZN_DEBUG).put("MPA: declare and consume queue: %s", queueName.c_str());
    }
  }
  ReleaseBuffers();
  return status;
}

std::string RmqConnection::CreateDiscoveryQueue() {
  std::string name;
  if (DeclareBindConsume(name, kDiscoveryExchange) != 0) {
    throw RmqConnectionException("Unable to create random queue");
  }
  return name;
}

int RmqConnection::Consume(const std::string& queue, const std::string& consumerTag) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  std::string error;
  const int status = ConsumeChecked(queue, consumerTag, error);
  if (status != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPAERR_Q_CONSUME_FAILED")
        .put("Unable to Consume Queue: %s. %s. %p\n", queue.c_str(), error.c_str(),
             static_cast<void*>(handle_));
  } else {
    MPA_LOG(OZN_DEBUG).put("consume queue: %s at default exchange. %p", queue.c_str(),
                           static_cast<void*>(handle_));
  }
  ReleaseBuffers();
  return status;
}

int RmqConnection::CancelQueue(const std::string& consumerTag) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  amqp_basic_cancel(handle_, kChannel, Bytes(consumerTag));
  char error[kErrorTextSize] = {};
  const int status = die_on_amqp_error("Cancel Queue", error, sizeof error, amqp_get_rpc_reply(handle_));
  if (status != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1026").put("Error While Doing Queue Cancel %s\n", error);
  }
  ReleaseBuffers();
  return status;
}

int RmqConnection::UnbindTopic(const std::string& queue, const std::string& exchange,
                               const std::string& routingKey) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  amqp_queue_unbind(handle_, kChannel, Bytes(queue), Bytes(exchange), Bytes(routingKey), amqp_empty_table);
  char error[kErrorTextSize] = {};
  const int status = die_on_amqp_error("UnBinding queue", error, sizeof error, amqp_get_rpc_reply(handle_));
  if (status != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1025").put("Error While Doing Queue Unbind %s\n", error);
  }
  ReleaseBuffers();
  return status;
}

int RmqConnection::DeclareQueue(const std::string& queue) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  std::string declared;
  const int status = Declare(queue, declared, "Unable to Declare Queue %s\n");
  if (status == 0) {
    MPA_LOG(OZN_DEBUG).put("declare queue: %s at default exchange. %p", declared.c_str(),
                           static_cast<void*>(handle_));
  }
  ReleaseBuffers();
  return status;
}

int RmqConnection::BindTopic(const std::string& queue, const std::string& exchange,
                             const std::string& routingKey) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  const int status = Bind(queue, exchange, routingKey, true);
  if (status == 0) {
    MPA_LOG(OZN_DEBUG).put("bound topic:%s to queue:%s: at exchange: %s. %p", routingKey.c_str(),
                           queue.c_str(), exchange.c_str(), static_cast<void*>(handle_));
  }
  ReleaseBuffers();
  return status;
}

}  // namespace OznMpa
