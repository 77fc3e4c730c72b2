// The one place of a process where byte-stream sockets, connections and
// acceptors are made, chosen by the endpoint's scheme.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/result.h"
#include "rpc/net/transport.h"

namespace ozn::net {

class NetMetrics;
class HostNameResolver;
class NetSecurityManager;

class NetTransport : public Transport {
 public:
  NetTransport(unsigned int id, boost::asio::io_service& io, ozn::Dispatcher& dispatcher,
               ozn::TimerFactory& timers, const boost::shared_ptr<NetMetrics>& metrics,
               HostNameResolver& resolver, NetSecurityManager& security);
  ~NetTransport() override;

  ozn::result<boost::shared_ptr<StreamSocket>> NewStreamSocket(
      const Endpoint& endpoint, const ConnectionOptions& options) override;
  void StopListening(const Endpoint& endpoint) override;
  // Connections unregister with the transport's impl; this one refuses.
  void UnregisterConnection(unsigned int id) override;
  unsigned int id() const override;

  // Defined in net_transport_impl.h, for the library and for tests and
  // tools that look at the live tables.
  class impl;
  const boost::shared_ptr<impl>& get_impl() const { return impl_; }

 protected:
  ozn::result<boost::shared_ptr<Connection>> NewConnectionImpl(
      const Endpoint& endpoint, const ConnectionOptions& options) override;
  void GetConnectionImpl(const Endpoint& endpoint, const connection_callback& callback) override;
  void ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options,
                  const accept_handler& handler) override;
  void ShutdownImpl() override;

 private:
  boost::shared_ptr<impl> impl_;
};

}  // namespace ozn::net
