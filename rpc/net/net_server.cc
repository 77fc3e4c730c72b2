/*
 * Accepts byte-stream connections on a list of endpoints and stores them. Start registers one
 * handler per endpoint with the transport; each handler reaches the impl through a weak pointer,
 * and its return value tells the transport whether the connection was taken. One mutex covers the
 * started flag and the connection list.
 */
#include "rpc/net/net_server.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "rpc/net/connection.h"
#include "rpc/net/library_log_level.h"

namespace ozn::net {

NetServer::NetServer(Transport& transport, const std::vector<Endpoint>& endpoints,
                     const ConnectionOptions& options)
    : impl_(boost::make_shared<impl>(transport, endpoints, options)) {}

// Delegates with a one-element list, so both forms share the same setup.
NetServer::NetServer(Transport& transport, const Endpoint& endpoint,
                     const ConnectionOptions& options)
    : NetServer(transport, std::vector<Endpoint>{endpoint}, options) {}

NetServer::~NetServer() = default;

void NetServer::StartImpl() { impl_->Start(); }

void NetServer::StopImpl() {
  OZN_NET_LOG(ozn::OZN_ERROR).tag("errorCode:NET501").put("NetServer: stop is not implemented!");
}

NetServer::impl::impl(Transport& transport, const std::vector<Endpoint>& endpoints,
                      const ConnectionOptions& options)
    : transport_(transport), endpoints_(endpoints), options_(options) {
  OZN_NET_LOG(ozn::OZN_TRACE).put("NetServer: is being created");
}

NetServer::impl::~impl() { OZN_NET_LOG(ozn::OZN_TRACE).put("NetServer: is being destroyed"); }

void NetServer::impl::Start() {
  // Held across the Listen calls below, so the transport must not run a handler inside Listen:
  // AcceptConnection takes the same mutex.
  boost::lock_guard<boost::mutex> guard(mutex_);
  if (started_) {
    OZN_NET_LOG(ozn::OZN_ERROR).tag("errorCode:NET500").put("NetServer: already started");
    return;
  }
  // Not reset anywhere in the class, so an impl starts at most once; a second call just logs
  // NET500.
  started_ = true;
  OZN_NET_LOG(ozn::OZN_INFO).put("NetServer: starting");
  for (const Endpoint& endpoint : endpoints_) {
    // The transport stores the handler. A strong pointer there would keep the server and its
    // connections alive after NetServer is destroyed.
    boost::weak_ptr<impl> weak = shared_from_this();
    transport_.Listen(endpoint, options_,
                      [weak](const boost::system::error_code& error, const Endpoint& ep,
                             const boost::shared_ptr<Connection>& connection) {
                        return AcceptConnection_(weak, error, ep, connection);
                      });
  }
  OZN_NET_LOG(ozn::OZN_INFO).put("NetServer: started accepting connections");
}

accept_action NetServer::impl::AcceptConnection_(const boost::weak_ptr<impl>& self,
                                                 const boost::system::error_code& error,
                                                 const Endpoint& endpoint,
                                                 const boost::shared_ptr<Connection>& connection) {
  // The lock also pins the impl until the call returns, even if NetServer is destroyed meanwhile.
  boost::shared_ptr<impl> server = self.lock();
  if (!server) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("NetServer: ignoring AcceptConnection - already destroyed");
    return accept_action::DROP;
  }
  return server->AcceptConnection(error, endpoint, connection);
}

accept_action NetServer::impl::AcceptConnection(const boost::system::error_code& error,
                                                const Endpoint& endpoint,
                                                const boost::shared_ptr<Connection>& connection) {
  // Failed accepts arrive here too, and an endpoint that stops being listened on is reported as
  // operation_aborted with a null connection.
  if (error || !connection) return accept_action::DROP;
  OZN_NET_LOG(ozn::OZN_DEBUG).put("NetServer: accepting connection %u on %s", connection->id,
                                  endpoint.c_str());
  boost::lock_guard<boost::mutex> guard(mutex_);
  // This strong reference is what keeps the connection, as the transport itself registers
  // connections weakly.
  connections_.push_back(connection);
  return accept_action::ACCEPT;
}

std::size_t NetServer::impl::connection_count() {
  boost::lock_guard<boost::mutex> guard(mutex_);
  return connections_.size();
}

}  // namespace ozn::net
