// One message received from a local application: the agent's reading of
// one frame of the local bus. Its strings are copies; headers and payload
// point into the frame, which the message keeps alive. Built on the
// listener thread, then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mpa/busclient/bus_message.h"
#include "mpa/busclient/frame.h"
#include "mpa/busclient/lv_buffer.h"

namespace OznMpa {

class AppMessage {
 public:
  // AppMessageException when the frame holds no document, or a message
  // other than a registration has no header document.
  explicit AppMessage(std::shared_ptr<LVBuffer> frame);
  virtual ~AppMessage() = default;

  virtual const std::string& GetAppName() const { return appName_; }
  virtual const std::string& GetRoutingKey() const { return routingKey_; }
  virtual int32_t GetType() const { return type_; }
  virtual const std::string& GetContentType() const { return contentType_; }
  virtual const std::string& GetCorrelationId() const { return correlationId_; }
  virtual const std::string& GetReplyTo() const { return replyTo_; }
  // The header document's bytes, or null.
  virtual const uint8_t* GetHeaders() const { return headers_; }
  virtual const std::string& GetTypeId() const { return typeId_; }
  virtual const uint8_t* GetPayload() const { return payload_; }
  virtual int64_t GetPayloadLen() const { return payloadLen_; }
  virtual const std::string& GetSessionId() const { return sessionId_; }
  virtual const std::string& GetSeqId() const { return seqId_; }
  virtual std::string GetMsgId() const { return GenerateMsgId(sessionId_, seqId_); }
  virtual std::string ToString() const;
  virtual bool IsValid() const;
  // The top-level fields of the `size` bytes of `document` into `record`
  // (pointing into them). payloadLen is the payload element's own length.
  virtual bool ParseFields(rmqClientMessage& record, std::string& sessionId, std::string& seqId,
                           const uint8_t* document, size_t size);
  virtual bool ParseHeaders(const uint8_t* headers, std::string& correlationId,
                            std::string& replyTo, std::string& typeId);

 private:
  std::shared_ptr<LVBuffer> frame_;
  std::string appName_;
  int32_t type_ = 0;
  std::string correlationId_;
  std::string replyTo_;
  const uint8_t* headers_ = nullptr;
  std::string routingKey_;
  std::string contentType_;
  std::string typeId_;
  const uint8_t* payload_ = nullptr;
  int64_t payloadLen_ = 0;
  std::string sessionId_;
  std::string seqId_;
};

}  // namespace OznMpa
