/*
 * Turns endpoints, service names and endpoint ids into RPC connections and tracks those
 * connections until they are unregistered. A connect request passes through the resolvers, then
 * reuses a registered connection or creates a new one; connected and accepted ones alike are
 * registered before SecretStart, and the active callback reports the outcome. Streams meant for a
 * remote service are relayed through per-name records that wait for such a connection. The tables
 * share one recursive mutex, callbacks reach the transport through weak pointers, and Shutdown
 * sets its flag first so that later registrations are refused.
 */
#include "rpc/core/transport.h"

#include <cerrno>

#include <boost/algorithm/string/join.hpp>
#include <boost/bind/bind.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "rpc/core/library_log_level.h"
#include "rpc/core/stream_forwarder.h"
#include "rpc/net/connection.h"
#include "rpc/net/stream_connection.h"

namespace ozn::rpc {

typedef boost::system::error_code error_code;

namespace {

// Wraps errno values such as ENXIO or ECONNRESET, which belong to the generic category.
error_code Generic(int value) { return error_code(value, boost::system::generic_category()); }
error_code Success() { return error_code(0, boost::system::system_category()); }

}  // namespace

// ---- remote services ---------------------------------------------------------------

// One destination of forwarded streams: a service name or an endpoint id,
// the connection found for it and the relays waiting on or bound to it. Its
// state and tables are guarded by the transport's lock.
class RpcTransport::RemoteServiceImpl {
 public:
  // A record moves only forward: RequestForwarding puts it in Resolving, ResolveHandler in
  // Resolved, and Shutdown or the destructor in Inactive. Nothing leads back out of Inactive, so a
  // name that is needed again gets a new record.
  enum State : int32_t { Init = 0, Resolving = 1, Resolved = 2, Inactive = 3 };
  // Takes an int rather than State so that a value outside the enum can still be logged; it falls
  // through the switch to the INVALID text.
  static const char* RemoteServiceStateToCStr(int state) {
    switch (state) {
      case Init: return "Init";
      case Resolving: return "Resolving";
      case Resolved: return "Resolved";
      case Inactive: return "Inactive";
    }
    return "<RemoteService::State::INVALID>";
  }

  // The prefix is built from transport.name_, so the transport's name must be set before a record
  // is made. A new record is in Init, where Add refuses relays, until the manager moves it on.
  RemoteServiceImpl(RpcTransport& transport, const std::string& name)
      : transport_(transport), name_(name), prefix_(transport.name_ + "::RemoteService[" + name + "]") {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Creating RemoteService[%s]", transport_.name_.c_str(), name_.c_str());
  }

  ~RemoteServiceImpl() {
    // An exception that left a destructor would end in std::terminate, so whatever logging or
    // Release throws is handed to AbortOnException instead.
    try {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Destroying RemoteService[%s]", transport_.name_.c_str(), name_.c_str());
      // Nothing else refers to the record now; the transport itself may be
      // going away, so its lock is not taken.
      state_ = Inactive;
      // The table is emptied before the relays are released, so the loop walks a local map that
      // nothing else can change.
      Forwarders taken;
      taken.swap(forwarders_);
      for (const auto& entry : taken) entry.second->Release(boost::shared_ptr<RpcConnection>());
    } catch (...) {
      AbortOnException("~RemoteServiceImpl", OZN_ERROR);
    }
  }

  // Transport lock held.
  bool Add(const boost::shared_ptr<RpcStreamForwarder>& forwarder) {
    const std::string sid = boost::uuids::to_string(forwarder->stream_id());
    OZN_RPC_LOG(OZN_DEBUG).put("%s Adding StreamForwarder[%s]", prefix_.c_str(), sid.c_str());
    // Returns true only if the relay stays in forwarders_. While Resolving it just waits there for
    // ResolveHandler to bind it; once Resolved it is bound at once. On false the caller still has
    // to release the relay, as RequestForwarding does.
    switch (state_) {
      case Init:
        OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Can't add StreamForwarder[%s] in %s state",
                                                          prefix_.c_str(), sid.c_str(), "Init");
        return false;
      case Resolving:
      case Resolved: {
        // emplace leaves an existing entry as it was, so a second relay with the same stream id is
        // refused and the first one keeps its place.
        if (!forwarders_.emplace(forwarder->stream_id(), forwarder).second) {
          OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Already has StreamForwarder[%s]", prefix_.c_str(),
                                                            sid.c_str());
          return false;
        }
        if (state_ == Resolved) {
          // A record resolved through a default route outlives the gateway
          // connection that served it; a gone connection is never used.
          boost::shared_ptr<RpcConnection> connection = connection_.lock();
          if (!connection) {
            OZN_RPC_LOG(OZN_DEBUG).put("%s Connection to %s is gone - not binding StreamForwarder[%s]",
                                       prefix_.c_str(), endpoint_.c_str(), sid.c_str());
            // The relay was inserted a few steps above. Left in the table, a refused relay would
            // be kept alive there, and another with the same stream id would be taken for a
            // duplicate.
            forwarders_.erase(forwarder->stream_id());
            return false;
          }
          OZN_RPC_LOG(OZN_DEBUG).put("%s Already resolved, binding StreamForwarder[%s] to %s", prefix_.c_str(),
                                     sid.c_str(), connection->ToString().c_str());
          // Binding here runs under the transport lock, which Add's caller holds; relays that
          // waited for the resolution are bound outside it by ResolveHandler.
          forwarder->BindTo(connection);
        }
        return true;
      }
      case Inactive:
        OZN_RPC_LOG(OZN_DEBUG).put("%s Is already inactive - not adding StreamForwarder[%s]", prefix_.c_str(),
                                   sid.c_str());
        return false;
    }
    return false;
  }

  // Transport lock held.
  void Release(const boost::shared_ptr<StreamForwarder>& forwarder) {
    const std::string sid = boost::uuids::to_string(forwarder->stream_id());
    auto it = forwarders_.find(forwarder->stream_id());
    if (it == forwarders_.end()) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC500").put("%s Can't release StreamForwarder[%s] - not found",
                                                         prefix_.c_str(), sid.c_str());
      return;
    }
    // A relay leaves the table only when it has no active connections. With 1 left, the entry
    // stays and keeps the relay alive; a later Release that finds 0 erases it.
    const size_t active = it->second->active_connections();
    if (active == 0) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Releasing StreamForwarder[%s]", prefix_.c_str(), sid.c_str());
      forwarders_.erase(it);
    } else {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Delaying release of StreamForwarder[%s] with %zu connections", prefix_.c_str(),
                                 sid.c_str(), active);
    }
  }

  // Takes the transport lock itself and lets go of it before it calls into the relays. The work to
  // do is only noted under the lock, in bind and shutdown, and carried out after it.
  void ResolveHandler(const net::Endpoint& endpoint, const boost::shared_ptr<RpcConnection>& connection,
                      const error_code& error) {
    // The state stays as it is here. On an error the manager has already taken the record out of
    // its table, so relays still waiting are released by the destructor once the last reference
    // goes.
    if (error.value() == ECANCELED) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Resolution of the service was cancelled", prefix_.c_str());
      return;
    }
    std::vector<boost::shared_ptr<RpcStreamForwarder>> bind;
    bool shutdown = false;
    {
      std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
      switch (state_) {
        case Resolving:
          if (error) {
            OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC503").put("%s Failed to resolve service: %i-%s", prefix_.c_str(),
                                                               error.value(), error.message().c_str());
            // Shutdown releases relays, so it is put off until the lock is gone. The mutex is
            // recursive, so calling it here would not deadlock, but the relays would then run
            // under the lock.
            shutdown = true;
          } else {
            endpoint_ = endpoint.to_string();
            connection_ = connection;
            state_ = Resolved;
            // The state change and this copy happen under one lock, so no relay is missed or bound
            // twice: those already in the table are bound below, and those added later see
            // Resolved and are bound by Add.
            for (const auto& entry : forwarders_) bind.push_back(entry.second);
          }
          break;
        // An answer that was not asked for is logged and changes nothing, so a second one cannot
        // replace the connection already in use.
        case Init:
        case Resolved:
          OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC500").put("%s ResolveHandler callback is not expected in %s state",
                                                             prefix_.c_str(), RemoteServiceStateToCStr(state_));
          break;
        case Inactive:
          OZN_RPC_LOG(OZN_DEBUG).put("%s Is already inactive - ignoring ResolveHandler", prefix_.c_str());
          break;
      }
    }
    if (shutdown) Shutdown(boost::shared_ptr<RpcConnection>());
    for (const auto& forwarder : bind) forwarder->BindTo(connection);
  }

  // The connection passed on to the relays is the one that went away; it is null when no single
  // connection is the cause, as after a failed resolution or when the transport shuts down.
  void Shutdown(const boost::shared_ptr<RpcConnection>& connection) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Shutting down and releasing all StreamForwarders", prefix_.c_str());
    Forwarders taken;
    {
      std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
      state_ = Inactive;
      // Inactive is set under the same lock as the swap, so Add cannot slip a relay into the
      // emptied table. A second Shutdown finds the table empty and releases nothing twice.
      taken.swap(forwarders_);
    }
    for (const auto& entry : taken) entry.second->Release(connection);
  }

  // Public because the manager sets it to Resolving when it creates the record. Read and write it
  // under the transport lock.
  State state_ = Init;

 private:
  // Keyed by stream id. Holding shared pointers, the table keeps a relay alive while it waits for
  // a connection or still has active ones.
  typedef std::unordered_map<boost::uuids::uuid, boost::shared_ptr<RpcStreamForwarder>, boost::hash<boost::uuids::uuid>>
      Forwarders;

  RpcTransport& transport_;
  const std::string name_;
  const std::string prefix_;
  // Text of the resolved endpoint, used for logging only; relays are bound through connection_.
  std::string endpoint_;
  // Weak, so that a record does not keep a closed connection alive. Add must lock it and check the
  // result before use.
  boost::weak_ptr<RpcConnection> connection_;
  Forwarders forwarders_;
};

// Owns the records by name and ties them to the transport. Methods here change services_ under the
// transport's mutex, but call a record's Shutdown or ResolveHandler only after leaving it, because
// those go on to call relays.
class RpcTransport::RemoteServiceManagerImpl : public RemoteServiceManager {
 public:
  explicit RemoteServiceManagerImpl(RpcTransport& transport)
      : transport_(transport), name_(transport.name_ + "::RemoteServiceManager") {}

  // Returns at once with a relay, even if the destination is still being resolved; the relay is
  // bound when the answer arrives. Only the first request for a name starts a resolution, and
  // later ones join its record. Returns null if the record does not take the relay.
  boost::shared_ptr<StreamForwarder> RequestForwarding(const net::Endpoint& destination,
                                                       const boost::uuids::uuid& stream_id, StreamPriority priority,
                                                       const boost::shared_ptr<RpcConnection>& source) override {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Setting up forwarding for '%s' for %s", name_.c_str(), destination.c_str(),
                               source->ToString().c_str());
    // Only the authority is the key, not the scheme. UnregisterConnection looks up endpoint ids
    // and service names in this same table, so the key has to be the bare name.
    const std::string name(destination.authority());
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    // operator[] inserts an empty pointer for a new name, which is how the first request is
    // recognised. The reference stays valid if the map grows, as unordered_map does not move its
    // elements, but not if this entry is erased.
    boost::shared_ptr<RemoteServiceImpl>& record = services_[name];
    if (!record) {
      record.reset(new RemoteServiceImpl(transport_, name));
      // Must come before GetConnectionImpl and Add: in Init, Add would refuse the relay and
      // ResolveHandler would ignore the answer.
      record->state_ = RemoteServiceImpl::Resolving;
      // The callback holds no strong reference to the transport, so a pending resolution does not
      // keep it alive. The name is copied because the log line for a destroyed transport can no
      // longer read it from there.
      boost::weak_ptr<RpcTransport> weak = transport_.shared_from_this();
      const std::string transport_name = transport_.name_;
      // Runs with the mutex held, and FindConnection inside it locks the mutex again, which works
      // only because it is recursive. NoWait makes a name that is not yet known fail with ENXIO
      // instead of leaving the record waiting for it.
      transport_.GetConnectionImpl(
          destination, net::ConnectionOptions(), RpcConnectionOptions(),
          [weak, transport_name, destination](const error_code& error,
                                              const boost::shared_ptr<RpcConnection>& connection) {
            OZN_RPC_LOG(OZN_TRACE).put("%s RemoteServiceResolveHandler(%s, %s, %i-%s)", transport_name.c_str(),
                                       destination.c_str(), connection ? "conn" : "null", error.value(),
                                       error.message().c_str());
            boost::shared_ptr<RpcTransport> self = weak.lock();
            if (!self) {
              OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring RemoteServiceResolveHandler - already destroyed",
                                         transport_name.c_str());
              return;
            }
            // Goes through the manager and looks the record up by name, because the record may
            // have been removed while the connection was being set up.
            self->remote_->RemoteServiceResolveHandler(destination, connection, error);
          },
          NoWait);
    }
    // Stays null when the transport has no metrics source.
    boost::shared_ptr<StreamForwarderMetrics> metrics;
    if (transport_.metrics_) metrics = transport_.metrics_->ForwarderFor(name, priority);
    boost::shared_ptr<RpcStreamForwarder> forwarder(
        new RpcStreamForwarder(stream_id, priority, name, source, metrics));
    if (!record->Add(forwarder)) {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC60").put("%s Failed to setup forwarding for service '%s' for %s",
                                                        name_.c_str(), name.c_str(), source->ToString().c_str());
      // The refused relay already refers to the source connection, so it is released here before
      // the caller gets null.
      forwarder->Release(source);
      return boost::shared_ptr<StreamForwarder>();
    }
    return forwarder;
  }

  // Takes the relay out of its record first, under the lock, then releases the relay itself
  // without the lock.
  void ReleaseStreamForwarder(const boost::shared_ptr<StreamForwarder>& forwarder,
                              const boost::shared_ptr<RpcConnection>& connection) override {
    boost::shared_ptr<RpcStreamForwarder> rpc = boost::dynamic_pointer_cast<RpcStreamForwarder>(forwarder);
    // Only an RpcStreamForwarder knows which service it belongs to. Another kind of forwarder
    // cannot be in a record, so it is simply released.
    if (!rpc) {
      forwarder->Release(connection);
      return;
    }
    const std::string name = rpc->service();
    {
      std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
      auto it = services_.find(name);
      // A missing record is normal: UnregisterConnection, Shutdown or a failed resolution may have
      // removed it already. The relay is still released below.
      if (it != services_.end()) {
        it->second->Release(forwarder);
      } else {
        OZN_RPC_LOG(OZN_DEBUG).put("%s Could not find RemoteService[%s] to release StreamForwarder[%s]", name_.c_str(),
                                   name.c_str(), boost::uuids::to_string(rpc->stream_id()).c_str());
      }
    }
    // The other side's release comes back here and finds no connection left.
    rpc->Release(connection);
  }

  // Finds the record under the lock and passes the outcome on without it. The local shared pointer
  // keeps the record alive in between, even if another thread removes it from the table.
  void RemoteServiceResolveHandler(const net::Endpoint& destination, const boost::shared_ptr<RpcConnection>& connection,
                                   const error_code& error) {
    const std::string name(destination.authority());
    boost::shared_ptr<RemoteServiceImpl> record;
    {
      std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
      auto it = services_.find(name);
      if (it == services_.end()) {
        OZN_RPC_LOG(OZN_WARNING).put("%s Ignoring service resolve callback - couldn't find RemoteService[%s]",
                                     name_.c_str(), name.c_str());
        return;
      }
      record = it->second;
      // A failed record is dropped from the table, so the next request for this name creates a new
      // one and tries again. Kept, it would turn Inactive and refuse that request.
      if (error) services_.erase(it);
    }
    if (error) {
      record->ResolveHandler(net::Endpoint(), connection, error);
      return;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s Remote %s resolved to %s", name_.c_str(), destination.c_str(),
                               connection ? connection->ToString().c_str() : "null");
    // Passes the endpoint of the connection rather than the destination, as the record logs where
    // the service was actually found.
    record->ResolveHandler(net::Endpoint(connection ? connection->endpoint() : std::string()), connection, Success());
  }

  // Publishes the names the peer announced, each pointing at the peer's remote endpoint.
  // UnregisterConnection removes the same pairs of name and endpoint, so the two must go on
  // deriving them in the same way.
  void ConnectionSettingsHandler(const boost::shared_ptr<RpcConnection>& connection) {
    const std::vector<std::string> ids = connection->remote_endpoint_ids();
    const net::Endpoint remote = connection->GetRemoteEndpoint();
    if (!ids.empty()) {
      OZN_RPC_LOG(OZN_INFO).put("%s Registering remote endpoint ids '%s' @ %s", name_.c_str(),
                                boost::algorithm::join(ids, "','").c_str(), connection->ToString().c_str());
      for (const std::string& id : ids) transport_.endpoint_resolver_->Add(id, remote);
    }
    for (const std::string& service : connection->remote_services()) {
      OZN_RPC_LOG(OZN_INFO).put("%s Registering remote service '%s' @ %s", name_.c_str(), service.c_str(),
                                connection->ToString().c_str());
      transport_.service_resolver_->Add(service, remote);
    }
  }

  // Undoes ConnectionSettingsHandler and also takes out the records filed under the peer's names,
  // so that later requests for them start a fresh resolution.
  void UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) {
    std::vector<boost::shared_ptr<RemoteServiceImpl>> taken;
    {
      std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
      const std::vector<std::string> ids = connection->remote_endpoint_ids();
      const net::Endpoint remote = connection->GetRemoteEndpoint();
      // Moves a record from the table into taken, which keeps it alive for the shutdown below. A
      // name listed both as an id and as a service is taken once, since the second lookup finds
      // nothing.
      auto take = [&](const std::string& name) {
        auto it = services_.find(name);
        if (it == services_.end()) return;
        taken.push_back(it->second);
        services_.erase(it);
      };
      if (!ids.empty()) {
        OZN_RPC_LOG(OZN_INFO).put("%s Unregistering remote endpoint ids '%s' @ %s", name_.c_str(),
                                  boost::algorithm::join(ids, "','").c_str(), connection->ToString().c_str());
        for (const std::string& id : ids) {
          transport_.endpoint_resolver_->Remove(id, remote);
          take(id);
        }
      }
      for (const std::string& service : connection->remote_services()) {
        OZN_RPC_LOG(OZN_INFO).put("%s Unregistering remote service '%s' @ %s", name_.c_str(), service.c_str(),
                                  connection->ToString().c_str());
        transport_.service_resolver_->Remove(service, remote);
        take(service);
      }
    }
    // Runs after the lock is released, because Shutdown calls into the relays.
    for (const auto& record : taken) record->Shutdown(connection);
  }

  // Swapping the table out under the lock gives this call sole hold of the records it found; a
  // second call finds an empty table.
  void Shutdown() {
    std::unordered_map<std::string, boost::shared_ptr<RemoteServiceImpl>> taken;
    {
      std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
      taken.swap(services_);
    }
    for (const auto& entry : taken) entry.second->Shutdown(boost::shared_ptr<RpcConnection>());
  }

  // Counts records that are still resolving as well as resolved ones.
  size_t size() const {
    std::lock_guard<std::recursive_mutex> lock(transport_.mutex_);
    return services_.size();
  }

 private:
  RpcTransport& transport_;
  const std::string name_;
  std::unordered_map<std::string, boost::shared_ptr<RemoteServiceImpl>> services_;
};

// ---- the transport ---------------------------------------------------------------

RpcTransport::RpcTransport(unsigned int id, const boost::shared_ptr<ChannelFactory>& factory,
                           const boost::shared_ptr<RpcServiceRegistry>& registry, Dispatcher& dispatcher,
                           AsioDispatcher& asio_dispatcher, TimerFactory& timers, net::Transport& net,
                           bool flow_control_disabled, const boost::shared_ptr<RpcMetricsSource>& metrics,
                           const boost::shared_ptr<ServiceResolver>& service_resolver,
                           const boost::shared_ptr<EndpointResolver>& endpoint_resolver)
    : name_("RpcTransport[" + std::to_string(id) + "]"),
      factory_(factory),
      registry_(registry),
      service_resolver_(service_resolver ? service_resolver
                                         : boost::shared_ptr<ServiceResolver>(new RpcServiceResolver(id, asio_dispatcher))),
      endpoint_resolver_(endpoint_resolver
                             ? endpoint_resolver
                             : boost::shared_ptr<EndpointResolver>(new RpcEndpointResolver(id, asio_dispatcher))),
      dispatcher_(dispatcher),
      asio_dispatcher_(asio_dispatcher),
      timers_(timers),
      net_(net),
      metrics_(metrics),
      flow_control_disabled_(flow_control_disabled) {
  OZN_RPC_LOG(OZN_TRACE).put("%s is being created", name_.c_str());
  // Created in the body, when name_ and the resolvers are already set: the manager builds its own
  // name from name_. It keeps a plain reference to the transport, which owns it.
  remote_.reset(new RemoteServiceManagerImpl(*this));
  OZN_RPC_LOG(OZN_TRACE).put("%s is created", name_.c_str());
}

RpcTransport::~RpcTransport() {
  OZN_RPC_LOG(OZN_TRACE).put("%s is being destroyed", name_.c_str());
  // Released by hand while the other members still exist. Destroying a record logs the transport's
  // name and releases its relays, so this must not depend on the order in which members are
  // destroyed.
  remote_.reset();
  OZN_RPC_LOG(OZN_TRACE).put("%s is destroyed", name_.c_str());
}

// The transport keeps ownership; the pointer is good until the transport is destroyed.
RemoteServiceManager* RpcTransport::RemoteServices() { return remote_.get(); }

// Hands the result to the asio dispatcher instead of calling the handler in place, since callers
// such as ActiveCallback hold the mutex. The copied shared pointer keeps the connection alive
// until the handler has run. An empty handler is ignored.
void RpcTransport::PostHandler(const connection_handler& handler, const error_code& error,
                               const boost::shared_ptr<RpcConnection>& connection) {
  if (!handler) return;
  asio_dispatcher_.Post([handler, error, connection] { handler(error, connection); });
}

// Returns a copy, so the set can be passed to SecretStart without holding the lock.
std::set<std::string> RpcTransport::LocalIds() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return local_ids_;
}

// Changes only the local set and does not itself notify connections that were already started. Ids
// that are already present are left as they are, because the container is a set.
void RpcTransport::AddLocalEndpointIdsImpl(const std::vector<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const std::string& id : ids) OZN_RPC_LOG(OZN_DEBUG).put("%s Adding local endpoint id %s", name_.c_str(), id.c_str());
  local_ids_.insert(ids.begin(), ids.end());
}

// An id that is not in the set is skipped without an error.
void RpcTransport::RemoveLocalEndpointIdsImpl(const std::vector<std::string>& ids) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const std::string& id : ids) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Removing local endpoint id %s", name_.c_str(), id.c_str());
    local_ids_.erase(id);
  }
}

bool RpcTransport::HasLocalEndpoint(const std::string& id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return local_ids_.count(id) != 0;
}

// Replaces the earlier handler; ActiveCallback reads it under the same lock and posts a copy, so a
// call already posted still uses the old one.
void RpcTransport::SetOnConnectionUp(const connection_event_handler& handler) {
  if (shutdown_) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring SetOnConnectionUp after shutdown", name_.c_str());
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  on_up_ = handler;
}

void RpcTransport::SetOnConnectionDown(const connection_event_handler& handler) {
  if (shutdown_) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring SetOnConnectionDown after shutdown", name_.c_str());
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  on_down_ = handler;
}

void RpcTransport::EnableForwardingImpl() { forwarding_ = true; }

// ---- registry of connections ---------------------------------------------------------

bool RpcTransport::RegisterConnection(const boost::shared_ptr<RpcConnection>& connection) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Tested under the mutex, which is what closes the gap with Shutdown: a registration that got in
  // before the flag is in by_id_ by the time Shutdown takes its snapshot and is closed there, and
  // one that comes later is refused here.
  if (shutdown_) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Not registering %s - transport is shutdown", name_.c_str(),
                                 connection->ToString().c_str());
    return false;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Registering %s", name_.c_str(), connection->ToString().c_str());
  auto found = by_id_.find(connection->id);
  // A duplicate id is refused, while a duplicate endpoint further down is overwritten. Nothing has
  // been changed at this point, so the caller only has to close the new connection.
  if (found != by_id_.end()) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC8")
        .put("%s Failed to register %s - connection with the same id already exists (%s)", name_.c_str(),
             connection->ToString().c_str(), found->second->ToString().c_str());
    return false;
  }
  by_id_[connection->id] = connection;
  const net::Endpoint remote = connection->GetRemoteEndpoint();
  auto same = by_endpoint_.find(remote);
  if (same != by_endpoint_.end()) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Connection to %s is already registered (id:%u), overwriting", name_.c_str(),
                                 remote.c_str(), same->second->id);
  }
  // The newest connection to an endpoint is the one FindConnection returns. The one it replaces
  // stays in by_id_, so it can still be closed by id and is still enumerated.
  by_endpoint_[remote] = connection;
  // A gateway connection becomes the default route for the kinds of name its options select, one
  // flag for endpoint ids and one for services.
  if (const auto& gateway = connection->options().gateway) {
    if (gateway->endpoint) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Updating default endpoint resolution to %s", name_.c_str(), remote.c_str());
      endpoint_resolver_->SetDefault(remote);
    }
    if (gateway->service) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Updating default service resolution to %s", name_.c_str(), remote.c_str());
      service_resolver_->SetDefault(remote);
    }
  }
  return true;
}

// Takes the connection out of name resolution first, then out of the two tables, and reports it to
// the down handler last. A connection missing from a table causes a warning and no more.
void RpcTransport::UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Unregistering %s", name_.c_str(), connection->ToString().c_str());
  if (const auto& gateway = connection->options().gateway) {
    if (gateway->endpoint) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Resetting default endpoint resolution", name_.c_str());
      endpoint_resolver_->SetDefault(boost::none);
    }
    if (gateway->service) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Resetting default service resolution", name_.c_str());
      service_resolver_->SetDefault(boost::none);
    }
  }
  // Takes the mutex itself and releases relays after letting go of it, so it has to stay outside
  // the locked block below.
  remote_->UnregisterConnection(connection);
  connection_event_handler down;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const net::Endpoint remote = connection->GetRemoteEndpoint();
    // Each table is checked for this very object before erasing. If ids 5 and 9 go to the same
    // endpoint, the endpoint table holds 9; unregistering 5 then removes only its id entry, and 9
    // can still be found.
    auto by_endpoint = by_endpoint_.find(remote);
    if (by_endpoint == by_endpoint_.end()) {
      OZN_RPC_LOG(OZN_WARNING).put("%s Cannot unregister %s (by endpoint) - not registered", name_.c_str(),
                                   connection->ToString().c_str());
    } else if (by_endpoint->second != connection) {
      OZN_RPC_LOG(OZN_WARNING).put("%s Cannot unregister %s (by endpoint) - does not match the registered one",
                                   name_.c_str(), connection->ToString().c_str());
    } else {
      by_endpoint_.erase(by_endpoint);
    }
    auto by_id = by_id_.find(connection->id);
    if (by_id == by_id_.end()) {
      OZN_RPC_LOG(OZN_WARNING).put("%s Cannot unregister %s (by id) - not registered", name_.c_str(),
                                   connection->ToString().c_str());
    } else if (by_id->second != connection) {
      OZN_RPC_LOG(OZN_WARNING).put("%s Cannot unregister %s (by id) - does not match the registered one",
                                   name_.c_str(), connection->ToString().c_str());
    } else {
      by_id_.erase(by_id);
    }
    // Copied under the lock, so a concurrent SetOnConnectionDown cannot change the handler while
    // it is being posted.
    down = on_down_;
  }
  if (down) {
    OZN_RPC_LOG(OZN_TRACE).put("%s Posting connection down handler for %s", name_.c_str(),
                               connection->ToString().c_str());
    // The details are read now and posted by value, so the handler does not need the connection to
    // exist any longer.
    const ConnectionInfo info = connection->GetInfo();
    dispatcher_.Post([down, info] { down(info); });
  }
}

// Returns null if nothing is registered for exactly this endpoint; names must be resolved first.
// Accepted connections are filed by their remote endpoint too, so one of them may be returned.
boost::shared_ptr<RpcConnection> RpcTransport::FindConnection(const net::Endpoint& endpoint) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = by_endpoint_.find(endpoint);
  return it == by_endpoint_.end() ? boost::shared_ptr<RpcConnection>() : it->second;
}

void RpcTransport::CloseConnection(uint32_t id) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Closing connection id:%u", name_.c_str(), id);
  // The shared pointer carries the connection out of the locked block, so that Close runs without
  // the mutex and the object cannot vanish in between.
  boost::shared_ptr<RpcConnection> connection;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = by_id_.find(id);
    if (it != by_id_.end()) connection = it->second;
  }
  if (!connection) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Couldn't close connection id:%u - not registered", name_.c_str(), id);
    return;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Closing connection %s", name_.c_str(), connection->ToString().c_str());
  connection->Close(CloseReason::CLOSED_BY_USER);
}

// Copies the shared pointers, so callers can call connections and user functions without the lock.
// A connection in the copy may be unregistered by the time it is used.
std::vector<boost::shared_ptr<RpcConnection>> RpcTransport::Snapshot() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<boost::shared_ptr<RpcConnection>> out;
  for (const auto& entry : by_id_) out.push_back(entry.second);
  return out;
}

// With an empty function it only returns the number of registered connections. Otherwise it
// returns how many were visited, taken from the snapshot and not from the table as it is
// afterwards.
uint64_t RpcTransport::EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& fn) const {
  if (!fn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return by_id_.size();
  }
  const auto connections = Snapshot();
  for (const auto& c : connections) fn(c->GetInfo());
  return connections.size();
}

// Unlike EnumerateConnections, an empty function gives 0 and not the count, because counting
// streams means visiting the channels of every connection.
uint64_t RpcTransport::EnumerateStreams(const boost::function<void(const StreamInfo&)>& fn) const {
  if (!fn) return 0;
  uint64_t n = 0;
  for (const auto& c : Snapshot()) {
    for (const auto& channel : c->Channels()) {
      fn(channel->GetInfo());
      ++n;
    }
  }
  return n;
}

// ---- settings ---------------------------------------------------------------------

void RpcTransport::OnConnectionSettings(const boost::shared_ptr<RpcConnection>& connection) {
  OZN_RPC_LOG(OZN_TRACE).put("%s Posting ConnectionSettings update", name_.c_str());
  // The task holds the transport weakly and the connection strongly: the settings can still be
  // read when it runs, but a queued update does not delay the destruction of the transport.
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  asio_dispatcher_.Post([weak, name, connection] {
    boost::shared_ptr<RpcTransport> self = weak.lock();
    if (!self) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring ConnectionSettingsHandler - already destroyed", name.c_str());
      return;
    }
    self->ConnectionSettingsHandler(connection);
  });
}

void RpcTransport::ConnectionSettingsHandler(const boost::shared_ptr<RpcConnection>& connection) {
  OZN_RPC_LOG(OZN_TRACE).put("%s Processing internal ConnectionSettings update", name_.c_str());
  remote_->ConnectionSettingsHandler(connection);
}

// ---- connecting ---------------------------------------------------------------------

void RpcTransport::GetConnection(const net::Endpoint& endpoint, const connection_handler& handler,
                                 const net::ConnectionOptions& net_options, const RpcConnectionOptions& options) {
  GetConnectionImpl(endpoint, net_options, options, handler, Wait);
}

void RpcTransport::GetConnection(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                                 const RpcConnectionOptions& options, const connection_handler& handler) {
  GetConnectionImpl(endpoint, net_options, options, handler, Wait);
}

// Resolves names, then reuses or creates a connection. In Wait mode an unknown name leaves the
// rest to EndpointResolveHandler, which calls back in with the result; in NoWait mode only answers
// already known are used. Results are posted through PostHandler, so the handler is not called
// from inside this method.
void RpcTransport::GetConnectionImpl(const net::Endpoint& requested, const net::ConnectionOptions& net_options,
                                     const RpcConnectionOptions& options, const connection_handler& handler,
                                     EndpointResolveMode mode) {
  OZN_RPC_LOG(OZN_TRACE).put("%s Getting connection to '%s'", name_.c_str(), requested.c_str());
  if (shutdown_) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Not returning connection to %s - transport is shutdown", name_.c_str(),
                                 requested.c_str());
    return;
  }
  net::Endpoint endpoint = requested;
  for (const char* scheme : {"service", "ozn"}) {
    if (endpoint.scheme() != scheme) continue;
    // The two resolvers have different types, so both are cast to their common base for the
    // conditional expression.
    NameResolver& resolver = endpoint.scheme() == "service" ? static_cast<NameResolver&>(*service_resolver_)
                                                            : static_cast<NameResolver&>(*endpoint_resolver_);
    OZN_RPC_LOG(OZN_TRACE).put("%s Resolving '%s'...", name_.c_str(), endpoint.c_str());
    const std::string key(endpoint.authority());
    if (mode == NoWait) {
      // Answers from what the resolver knows now. RequestForwarding calls in this mode with the
      // transport lock held, so no wait may be added on this path.
      boost::optional<net::Endpoint> known = resolver.TryGet(key);
      if (!known) {
        PostHandler(handler, Generic(ENXIO), boost::shared_ptr<RpcConnection>());
        return;
      }
      endpoint = *known;
      // Goes on to the next scheme, not to the connect step, so that an endpoint id given by the
      // service resolver is looked up as well.
      continue;
    }
    boost::weak_ptr<RpcTransport> weak = shared_from_this();
    // The static handler is bound to a weak pointer, so a lookup that takes long does not keep the
    // transport alive. The options and the handler travel along, as they are needed to start again
    // with the resolved endpoint.
    resolver.Resolve(key, boost::bind(&RpcTransport::EndpointResolveHandler_, weak, name_, boost::placeholders::_1,
                                      boost::placeholders::_2, boost::placeholders::_3, net_options, options,
                                      handler));
    return;
  }
  // When a connection is reused, the options passed in have no effect; they apply only to a new
  // one.
  if (boost::shared_ptr<RpcConnection> found = FindConnection(endpoint)) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Scheduling ConnectHandler with available connection", name_.c_str());
    PostHandler(handler, Success(), found);
    return;
  }
  net::ConnectionOptions connect_options = net_options;
  // The net layer reads "no timeout" as "no limit"; RPC clients never wait
  // for a connect forever.
  if (!connect_options.timeout || connect_options.timeout->count() <= 0) {
    // Replaces an unset, zero or negative timeout; a positive one set by the caller is kept. The
    // change is made in a copy, since net_options is const.
    connect_options.timeout = net::kDefaultConnectTimeout;
  }
  ozn::result<boost::shared_ptr<RpcConnection>> created = NewConnection(endpoint, connect_options, options);
  if (!created.has_value()) {
    error_code error = created.error_code();
    // Shutdown can begin while the connection is being created. The caller then gets shut_down
    // rather than whatever error this happened to cause.
    if (shutdown_) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Failed to create connection to %s - transport is shutdown", name_.c_str(),
                                 endpoint.c_str());
      error = error::make_error_code(error::shut_down);
    } else {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC1").put("%s Failed to create connection to %s", name_.c_str(),
                                                       endpoint.c_str());
    }
    PostHandler(handler, error, boost::shared_ptr<RpcConnection>());
    return;
  }
  boost::shared_ptr<RpcConnection> connection = created.get_impl();
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  // Two completions share the user's handler: connected runs when the connect attempt ends and
  // reports failures, while active runs when startup ends and reports success.
  RpcConnection::handler_t connected = [weak, name, endpoint, connection, handler](const error_code& error) {
    ConnectCallback_(weak, name, endpoint, error, connection, handler);
  };
  // The connection holds its completions; they must not hold it back.
  boost::weak_ptr<RpcConnection> weak_connection = connection;
  RpcConnection::handler_t active = [weak, name, endpoint, weak_connection, handler](const error_code& error) {
    ActiveCallback_(weak, name, endpoint, error, weak_connection.lock(), handler);
  };
  OZN_RPC_LOG(OZN_DEBUG).put("%s Posting AsyncConnect to new connection object", name_.c_str());
  asio_dispatcher_.Post([connection, connected, active] { connection->InternalAsyncConnect(connected, active); });
}

ozn::result<boost::shared_ptr<RpcConnection>> RpcTransport::NewConnectionImpl(const net::Endpoint& endpoint,
                                                                           const net::ConnectionOptions& net_options,
                                                                           const RpcConnectionOptions& options) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Creating connection to '%s' with %s", name_.c_str(), endpoint.c_str(),
                             net_options.to_string().c_str());
  // Checked here as well as in GetConnectionImpl, because the flag may have been set since then.
  if (shutdown_) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Can't create connection to '%s' - transport is shutdown", name_.c_str(),
                                 endpoint.c_str());
    return error_code(error::make_error_code(error::shut_down));
  }
  ozn::result<boost::shared_ptr<net::Connection>> created = net_.NewConnection(endpoint, net_options);
  if (!created.has_value()) {
    if (shutdown_) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s Failed to get net connection to %s - transport is shutdown", name_.c_str(),
                                 endpoint.c_str());
    } else {
      OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC1").put("%s Failed to get net connection to %s: %s", name_.c_str(),
                                                       endpoint.c_str(), created.error_message().c_str());
    }
    // A failed result may carry an empty error code, which would read as success to the caller, so
    // it is replaced by unknown.
    return created.error_code() ? created.error_code() : error::make_error_code(error::unknown);
  }
  return MakeConnection(created.get_impl(), endpoint, RpcConnection::ConnectionType::CLIENT, options);
}

boost::shared_ptr<RpcConnection> RpcTransport::MakeConnection(const boost::shared_ptr<net::Connection>& stream,
                                                              const net::Endpoint& endpoint,
                                                              RpcConnection::ConnectionType type,
                                                              const RpcConnectionOptions& options) {
  // The RPC connection takes over the id of its net connection, and by_id_ is keyed by it.
  // shared_from_this needs the transport to be owned by a shared pointer already, so this cannot
  // be called from its constructor.
  return boost::shared_ptr<RpcConnection>(new RpcConnection(stream->GetInfo().id, factory_, shared_from_this(), stream,
                                                            endpoint, type, options, dispatcher_, asio_dispatcher_,
                                                            timers_, flow_control_disabled_, MetricsFor(endpoint)));
}

// Static, so it can run after the transport is gone. The locked pointer then keeps the transport
// alive until the member function returns.
void RpcTransport::EndpointResolveHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                           const std::string& key, const boost::optional<net::Endpoint>& resolved,
                                           const error_code& error, const net::ConnectionOptions& net_options,
                                           const RpcConnectionOptions& options, const connection_handler& handler) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring EndpointResolveHandler - already destroyed", name.c_str());
    return;
  }
  self->EndpointResolveHandler(key, resolved, error, net_options, options, handler);
}

void RpcTransport::EndpointResolveHandler(const std::string& key, const boost::optional<net::Endpoint>& resolved,
                                          const error_code& error, const net::ConnectionOptions& net_options,
                                          const RpcConnectionOptions& options, const connection_handler& handler) {
  if (!error && resolved) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Endpoint id '%s' is resolved to '%s'", name_.c_str(), key.c_str(),
                               resolved->c_str());
    // Starts again with the result in place of the name, since it may itself need resolving, as
    // when a service leads to an endpoint id.
    GetConnectionImpl(*resolved, net_options, options, handler, Wait);
    return;
  }
  // The resolver may report no error and still give no endpoint. That is turned into ENXIO, so the
  // handler does not see a success code without a connection.
  const error_code failure = error ? error : Generic(ENXIO);
  OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC10").put("%s Failed to resolve endpoint id '%s' (%i - %s)", name_.c_str(),
                                                    key.c_str(), failure.value(), failure.message().c_str());
  PostHandler(handler, failure, boost::shared_ptr<RpcConnection>());
}

void RpcTransport::ConnectCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                    const net::Endpoint& endpoint, const error_code& error,
                                    const boost::shared_ptr<RpcConnection>& connection,
                                    const connection_handler& handler) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring connect callback to %s - transport is already destroyed", name.c_str(),
                               endpoint.c_str());
    // With the transport gone nobody would register this connection, so one that did connect is
    // closed here. A failed one has nothing to close.
    if (!error && connection) connection->Close(CloseReason::UNKNOWN_REASON);
    return;
  }
  self->ConnectCallback(endpoint, error, connection, handler);
}

// On success the user hears nothing yet: the connection is registered and started, and the handler
// is called later through ActiveCallback. Only failures are reported from here.
void RpcTransport::ConnectCallback(const net::Endpoint& endpoint, const error_code& error,
                                   const boost::shared_ptr<RpcConnection>& connection,
                                   const connection_handler& handler) {
  if (error) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Unable to connect to %s: %i-%s", name_.c_str(), endpoint.c_str(), error.value(),
                                 error.message().c_str());
    OZN_RPC_LOG(OZN_TRACE).put("%s Posting user connect handler for %s with status %i-%s", name_.c_str(),
                               endpoint.c_str(), error.value(), error.message().c_str());
    // The connection is passed along with the error here and at the end, while failures before the
    // connect attempt pass null. Handlers must therefore judge by the error and not by the
    // pointer.
    PostHandler(handler, error, connection);
    return;
  }
  OZN_RPC_LOG(OZN_TRACE).put("%s ConnectCallback for %s invoked with success", name_.c_str(), endpoint.c_str());
  // Registration comes before SecretStart, so the connection is already in the tables when startup
  // goes on. SecretStart gets the local ids as they are at this moment.
  if (RegisterConnection(connection)) {
    connection->SecretStart(LocalIds());
    return;
  }
  OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC8").put("%s Failed to register connection %s id:%u - closing",
                                                   name_.c_str(), endpoint.c_str(), connection->id);
  connection->Close(CloseReason::UNKNOWN_REASON);
  // The connect itself worked, so there is no error to pass on; the refused registration is
  // reported as a reset connection.
  const error_code reset = Generic(ECONNRESET);
  OZN_RPC_LOG(OZN_TRACE).put("%s Posting user connect handler for %s with status %i-%s", name_.c_str(),
                             endpoint.c_str(), reset.value(), reset.message().c_str());
  PostHandler(handler, reset, connection);
}

// Serves both directions, with an empty handler for accepted connections. The connection comes
// from a weak pointer and is null if it is already gone.
void RpcTransport::ActiveCallback_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                   const net::Endpoint& endpoint, const error_code& error,
                                   const boost::shared_ptr<RpcConnection>& connection,
                                   const connection_handler& handler) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  if (!self) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring connect callback to %s - transport is already destroyed", name.c_str(),
                               endpoint.c_str());
    if (!error && connection) connection->Close(CloseReason::UNKNOWN_REASON);
    return;
  }
  self->ActiveCallback(endpoint, error, connection, handler);
}

void RpcTransport::ActiveCallback(const net::Endpoint& endpoint, const error_code& error,
                                  const boost::shared_ptr<RpcConnection>& connection,
                                  const connection_handler& handler) {
  // Guards on_up_, which may be replaced at any time. The calls are only posted here, so no user
  // code runs under the lock.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handler) {
    OZN_RPC_LOG(OZN_TRACE).put("%s Posting user connect handler for %s with status %i-%s", name_.c_str(),
                               endpoint.c_str(), error.value(), error.message().c_str());
    PostHandler(handler, error, connection);
  }
  // Client and accepted connections alike are announced here, once they are active. The connect
  // handler goes to the asio dispatcher and this one to dispatcher_, so nothing sets an order
  // between the two.
  if (!error && connection && on_up_) {
    OZN_RPC_LOG(OZN_TRACE).put("%s Posting connection up handler for %s", name_.c_str(),
                               connection->ToString().c_str());
    const ConnectionInfo info = connection->GetInfo();
    connection_event_handler up = on_up_;
    dispatcher_.Post([up, info] { up(info); });
  }
}

// ---- accepting ---------------------------------------------------------------------

void RpcTransport::Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                          const RpcConnectionOptions& options) {
  // The net layer keeps the accept callback as long as it listens; a weak pointer in it stops the
  // listener from keeping the transport alive.
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  net_.Listen(endpoint, net_options,
              [weak, name, options](const error_code& status, const net::Endpoint& ep,
                                    const boost::shared_ptr<net::Connection>& stream) {
                // This overload passes its own connection options and an empty accept handler, the
                // reverse of ListenImpl.
                return AcceptHandler_(weak, name, status, ep, stream, options, accept_handler());
              });
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Remembered so that Shutdown can stop each listener. A set is used, so listening on the same
  // endpoint twice leaves one entry.
  listening_.insert(endpoint);
}

void RpcTransport::Listen(const net::Endpoint& endpoint, const accept_handler& handler) {
  ListenImpl(endpoint, net::ConnectionOptions(), handler);
}

void RpcTransport::Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                          const accept_handler& handler) {
  ListenImpl(endpoint, net_options, handler);
}

void RpcTransport::ListenImpl(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                              const accept_handler& handler) {
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  net_.Listen(endpoint, net_options,
              [weak, name, handler](const error_code& status, const net::Endpoint& ep,
                                    const boost::shared_ptr<net::Connection>& stream) {
                // The overloads with a handler take no RPC options, so connections accepted this
                // way use the defaults, including the default for max_connections.
                return AcceptHandler_(weak, name, status, ep, stream, RpcConnectionOptions(), handler);
              });
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  listening_.insert(endpoint);
}

void RpcTransport::StopListening(const net::Endpoint& endpoint) {
  net_.StopListening(endpoint);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  listening_.erase(endpoint);
}

net::accept_action RpcTransport::AcceptHandler_(const boost::weak_ptr<RpcTransport>& weak, const std::string& name,
                                                const error_code& error, const net::Endpoint& endpoint,
                                                const boost::shared_ptr<net::Connection>& stream,
                                                const RpcConnectionOptions& options, const accept_handler& handler) {
  boost::shared_ptr<RpcTransport> self = weak.lock();
  // Returning DROP refuses the stream, since no transport is left to own a connection for it.
  if (!self) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Ignoring AcceptHandler - already destroyed", name.c_str());
    return net::accept_action::DROP;
  }
  return self->AcceptHandler(error, endpoint, stream, options, handler);
}

// Checks the limit, builds the connection, installs its active callback, lets the user see it,
// then registers and starts it. ACCEPT is returned only when all of that has worked.
net::accept_action RpcTransport::AcceptHandler(const error_code& error, const net::Endpoint& endpoint,
                                               const boost::shared_ptr<net::Connection>& stream,
                                               const RpcConnectionOptions& options, const accept_handler& handler) {
  if (error || !stream) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Accept on '%s' failed with error %i-%s", name_.c_str(), endpoint.c_str(),
                                 error.value(), error.message().c_str());
    return net::accept_action::DROP;
  }
  OZN_RPC_LOG(OZN_INFO).put("%s Connection request received on %s from %s", name_.c_str(),
                            stream->LocalEndpoint().c_str(), stream->RemoteEndpoint().c_str());
  // Each connection holds buffers and calls for its peer: a listener keeps
  // a bounded number, whoever opens them.
  const std::string listener = endpoint.to_string();
  size_t kept = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Counts only accepted connections whose endpoint is this listener, so outgoing ones and those
    // of other listeners do not use up the limit. The comparison adds 1 when true and 0 when
    // false.
    for (const auto& [id, held] : by_id_) {
      kept += held->type() == RpcConnection::ConnectionType::SERVER && held->endpoint() == listener;
    }
  }
  // With a limit of 2, the first two see 0 and 1 kept and go on, and the third sees 2 and is
  // dropped. A limit of 0 refuses all of them.
  if (kept >= options.max_connections) {
    OZN_RPC_LOG(OZN_WARNING).put("%s Refusing the connection from %s on %s: the endpoint keeps %zu connections, as "
                                 "many as it may",
                                 name_.c_str(), stream->RemoteEndpoint().c_str(), listener.c_str(), kept);
    return net::accept_action::DROP;
  }
  boost::shared_ptr<RpcConnection> connection =
      MakeConnection(stream, endpoint, RpcConnection::ConnectionType::SERVER, options);
  connection->Retain();
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  const std::string name = name_;
  boost::weak_ptr<RpcConnection> weak_connection = connection;
  // Set before SecretStart so that the outcome of the startup finds its callback. The connection
  // is captured weakly, as a strong reference in its own callback would be a cycle that never
  // frees it.
  connection->Accept([weak, name, endpoint, weak_connection](const error_code& e) {
    ActiveCallback_(weak, name, endpoint, e, weak_connection.lock(), connection_handler());
  });
  if (handler) {
    OZN_RPC_LOG(OZN_DEBUG).put("Invoking user accept handler");
    // Called in place and without the mutex, before the connection is registered and started, so
    // whatever the handler sets on it is there before SecretStart. A slow handler holds up this
    // accept.
    handler(Success(), connection);
  }
  // Fails after Shutdown has begun or when the id is already taken. The connection is then closed
  // and the stream dropped.
  if (!RegisterConnection(connection)) {
    OZN_RPC_LOG(OZN_ERROR).tag("errorCode:RPC4").put("%s Closing connection from AcceptHandler - failed to register",
                                                     name_.c_str());
    connection->Close(CloseReason::UNKNOWN_REASON);
    return net::accept_action::DROP;
  }
  connection->SecretStart(LocalIds());
  return net::accept_action::ACCEPT;
}

// ---- shutdown ---------------------------------------------------------------------

// Runs at once rather than posted: the providers stop their dispatchers right
// after, and connections left open then would outlive them.
void RpcTransport::Shutdown() {
  bool expected = false;
  // The exchange lets exactly one caller through, even when several threads call at once. It also
  // raises the flag before any cleanup, so new connects and registrations are turned away while
  // the rest is taken down.
  if (!shutdown_.compare_exchange_strong(expected, true)) {
    OZN_RPC_LOG(OZN_INFO).put("%s Not shutting down transport that is already shutdown", name_.c_str());
    return;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Posting shutdown request", name_.c_str());
  std::set<net::Endpoint> listening;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Moved out under the lock so that StopListening is called without it; AcceptHandler needs the
    // same mutex.
    listening.swap(listening_);
  }
  for (const auto& ep : listening) net_.StopListening(ep);
  // New work is cut off first: listeners, then resolvers, then forwarding records. The open
  // connections are closed last.
  endpoint_resolver_->Shutdown();
  service_resolver_->Shutdown();
  remote_->Shutdown();
  // Works on a copy, so the mutex is not held during Close and changes to by_id_ do not disturb
  // the loop.
  for (const auto& c : Snapshot()) c->Close(CloseReason::SHUTDOWN);
}

}  // namespace ozn::rpc
