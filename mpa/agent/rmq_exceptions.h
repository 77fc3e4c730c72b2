// Failures on the broker side: a connection, a frame or a message that
// cannot be used.
#pragma once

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

// A broker message whose content is not what its type says.
class RmqMessageException : public RmqException {
 public:
  using RmqException::RmqException;
};

}  // namespace OznMpa
