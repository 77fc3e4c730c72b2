// Failures on the broker side: a connection, a frame or a message that
// cannot be used.
#pragma once

#include <cstdint>
#include <string>

#include "mpa/busclient/mpa_exception.h"

namespace OznMpa {

class RmqException : public MpaException {
 public:
  using MpaException::MpaException;
};
class RmqConnectionException : public RmqException {
 public:
  using RmqException::RmqException;
};
// An operation that needs the connection found none.
class RmqNullConnectionException : public RmqConnectionException {
 public:
  RmqNullConnectionException() : RmqConnectionException("") {}
};
class RmqIgnoreFrameException : public RmqException {
 public:
  using RmqException::RmqException;
};
class RmqBadFrameException : public RmqException {
 public:
  using RmqException::RmqException;
};

// One delivery refused whole (a header of a kind the agent does not map):
// the tag lets the listener settle it, so it does not come back after every
// reconnect.
class RmqRefusedMessageException : public RmqException {
 public:
  RmqRefusedMessageException(const std::string& what, uint64_t deliveryTag)
      : RmqException(what), deliveryTag_(deliveryTag) {}
  uint64_t GetDeliveryTag() const { return deliveryTag_; }

 private:
  uint64_t deliveryTag_;
};

// A broker message whose content is not what its type says.
class RmqMessageException : public RmqException {
 public:
  using RmqException::RmqException;
};

}  // namespace OznMpa
