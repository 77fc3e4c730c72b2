// One message a broker delivered: where it came from, its header and its
// body. It decides which local message kind it is and writes the document
// a local application receives. Read-only once made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mpa/agent/rmq_header.h"
#include "mpa/busclient/bson_document.h"

namespace OznMpa {

class RmqBody {
 public:
  explicit RmqBody(uint64_t size)
      : data_(std::shared_ptr<uint8_t[]>(new uint8_t[size > 0 ? size : 1])), size_(size) {}
  virtual ~RmqBody() = default;
  uint8_t* GetData() const { return data_.get(); }
  uint64_t GetSize() const { return size_; }

 private:
  std::shared_ptr<uint8_t[]> data_;
  uint64_t size_;
};

class RmqMessage {
 public:
  RmqMessage(std::string exchange, uint64_t deliveryTag, std::string routingKey,
             std::shared_ptr<RmqHeader> header, std::shared_ptr<RmqBody> body);
  virtual ~RmqMessage() = default;

  // RPC request or response by the reply-to and correlation id; otherwise a
  // publish when the routing key is one of the application's topics.
  virtual int32_t GetMessageType(const std::vector<std::string>& topics) const;
  virtual std::shared_ptr<BSON> ToAppBson(const std::vector<std::string>& topics) const;
  virtual std::shared_ptr<BSON> ToRegistrationAckBson(uint64_t managerVersion) const;
  virtual const std::string& GetRoutingKey() const { return routingKey_; }
  virtual const std::string& GetExchange() const { return exchange_; }
  virtual const uint64_t& GetDeliveryTag() const { return deliveryTag_; }
  virtual const std::string& GetType() const { return header_->GetType(); }
  virtual const std::string& GetCorrelationId() const { return header_->GetCorrelationId(); }
  virtual const std::string& GetReplyTo() const { return header_->GetReplyTo(); }
  virtual const std::string& GetContentType() const { return header_->GetContentType(); }
  virtual std::shared_ptr<RmqBody> GetBody() const { return body_; }
  virtual uint64_t GetBodySize() const { return body_ ? body_->GetSize() : 0; }
  virtual const std::string& GetAppId() const { return header_->GetAppId(); }
  virtual const std::string& GetSessionId() const { return header_->GetSessionId(); }
  virtual std::shared_ptr<RmqHeader> GetHeader() const { return header_; }
  virtual std::string ToString() const;
  virtual std::string Dump() const;
  virtual std::string GetMsgId() const;

 private:
  std::string exchange_;
  uint64_t deliveryTag_;
  std::string routingKey_;
  std::shared_ptr<RmqHeader> header_;
  std::shared_ptr<RmqBody> body_;
};

}  // namespace OznMpa
