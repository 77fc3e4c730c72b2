// The abstract transport: what connections and servers ask of the one place
// of a process that makes sockets, connections and acceptors.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/result.h"

namespace ozn::net {

class Connection;
class StreamSocket;

enum class accept_action : int { ACCEPT = 0, DROP = 1 };

// The handler's return value decides the connection's fate. ACCEPT is 0, so a value-initialised
// accept_action accepts.
typedef boost::function<accept_action(const boost::system::error_code& status,
                                      const Endpoint& endpoint,
                                      const boost::shared_ptr<Connection>& connection)>
    accept_handler;

// NewConnection, GetConnection, Listen and Shutdown are plain functions that forward to protected
// virtual Impl methods, so a derived class overrides one ListenImpl and both Listen overloads stay
// visible to callers. The remaining virtuals are overridden directly.
class Transport {
 public:
  typedef boost::function<void(const boost::system::error_code&,
                               const boost::shared_ptr<Connection>&)>
      connection_callback;

  virtual ozn::result<boost::shared_ptr<StreamSocket>> NewStreamSocket(
      const Endpoint& endpoint, const ConnectionOptions& options) = 0;
  virtual void StopListening(const Endpoint& endpoint) = 0;
  // Virtual, so deleting through a Transport pointer runs the derived destructor. It does not call
  // Shutdown; an owner that needs a shutdown has to ask for it first.
  virtual ~Transport() = default;
  virtual void UnregisterConnection(unsigned int id) = 0;
  // Shown in connection log lines; 0 for a transport without one.
  virtual unsigned int id() const { return 0; }

  ozn::result<boost::shared_ptr<Connection>> NewConnection(const Endpoint& endpoint,
                                                           const ConnectionOptions& options) {
    return NewConnectionImpl(endpoint, options);
  }
  // The connection or the error arrives through the callback, since nothing is returned. When and
  // on which thread it runs is up to GetConnectionImpl.
  void GetConnection(const Endpoint& endpoint, const connection_callback& callback) {
    GetConnectionImpl(endpoint, callback);
  }
  // Same as the overload below with default-constructed ConnectionOptions, so implementations
  // receive options either way.
  void Listen(const Endpoint& endpoint, const accept_handler& handler) {
    ListenImpl(endpoint, ConnectionOptions(), handler);
  }
  void Listen(const Endpoint& endpoint, const ConnectionOptions& options,
              const accept_handler& handler) {
    ListenImpl(endpoint, options, handler);
  }
  void Shutdown() { ShutdownImpl(); }

 protected:
  virtual ozn::result<boost::shared_ptr<Connection>> NewConnectionImpl(
      const Endpoint& endpoint, const ConnectionOptions& options) = 0;
  virtual void GetConnectionImpl(const Endpoint& endpoint, const connection_callback& callback) = 0;
  virtual void ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options,
                          const accept_handler& handler) = 0;
  virtual void ShutdownImpl() = 0;
};

}  // namespace ozn::net
