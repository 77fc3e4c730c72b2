/*
 * Creates stream sockets, connections and acceptors for TCP and Unix endpoints, with or without
 * TLS, and keeps accepting on endpoints being listened on. NetTransport forwards to a shared impl
 * whose mutex guards the tables of listeners and connections and the shutdown flag. Listen creates
 * an acceptor and arms one accept; its completion arms the next one and, separately, hands the
 * connection to the user's handler. Callbacks hold the impl weakly and look the listener up again,
 * so they do nothing after it was stopped or replaced.
 */
#include "rpc/net/net_transport.h"

#include "rpc/net/net_transport_impl.h"

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/core/strings.h"
#include "rpc/net/acceptor.h"
#include "rpc/net/connection.h"
#include "rpc/net/host_name_resolver.h"
#include "rpc/net/library_log_level.h"
#include "rpc/net/net_error.h"
#include "rpc/net/net_metrics.h"
#include "rpc/net/stream_connection.h"
#include "rpc/net/stream_socket.h"
#include "rpc/net/tls_security.h"

namespace ozn::net {

// Shared by every transport in the process and by sockets and connections alike. A connection and
// the socket made with it carry the same id.
std::atomic<uint32_t> NetTransport::impl::CONN_ID{0};

namespace {

enum class Kind { NONE, TCP, SSL_TCP, UNIX, SSL_UNIX };

// The comparison is case-sensitive, and "ssl" is a short form of "ssl-tcp". An unknown scheme
// gives NONE, which callers turn into a null result and not an exception.
Kind kind_of(const Endpoint& endpoint) {
  const boost::string_ref scheme = endpoint.scheme();
  if (scheme == "unix") return Kind::UNIX;
  if (scheme == "ssl-unix") return Kind::SSL_UNIX;
  if (scheme == "tcp") return Kind::TCP;
  if (scheme == "ssl" || scheme == "ssl-tcp") return Kind::SSL_TCP;
  return Kind::NONE;
}

const char* side_text(int side) { return side == 1 ? "client" : "server"; }

}  // namespace

// Removes a listening entry unless the start or re-arm it guards completed.
class NetTransport::impl::acceptors_guard {
 public:
  // Create it while mutex_ is held and after the lock guard: locals are destroyed in reverse
  // order, so the erase then still runs under the lock. The format must take two strings, the tag
  // and the endpoint.
  acceptors_guard(std::unordered_map<Endpoint, EndpointAcceptor>& table, const Endpoint& endpoint,
                  const std::string& tag, const char* error_tag, const char* format)
      : table_(table), endpoint_(endpoint), tag_(tag), error_tag_(error_tag), format_(format) {}
  ~acceptors_guard() {
    if (committed) return;
    OZN_NET_LOG(ozn::OZN_ERROR).tag(error_tag_).put(format_, tag_.c_str(), endpoint_.c_str());
    // Also runs while an exception unwinds, so a half-started endpoint does not stay in the table.
    // References to the entry are dangling afterwards.
    table_.erase(endpoint_);
  }
  // Set as the last step, after ArmAccept has returned; until then each way out of the scope
  // removes the entry.
  bool committed = false;

 private:
  std::unordered_map<Endpoint, EndpointAcceptor>& table_;
  // A copy, so that erasing the entry cannot invalidate the key used for it.
  const Endpoint endpoint_;
  const std::string& tag_;
  const char* error_tag_;
  const char* format_;
};

namespace {
bool IsResourceShortage(const boost::system::error_code& ec) {
  // Error numbers only have meaning within their category: another category could use the same
  // value as EMFILE for something unrelated.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
    return false;
  }
  const int e = ec.value();
  // Process or system out of file descriptors, buffers or memory. Retrying at once would most
  // likely fail again, so these errors make the accept loop pause. Success has value 0 and does
  // not match.
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}
}  // namespace

// ---------------------------------------------------------------------------

NetTransport::NetTransport(unsigned int id, boost::asio::io_service& io,
                           ozn::Dispatcher& dispatcher, ozn::TimerFactory& timers,
                           const boost::shared_ptr<NetMetrics>& metrics,
                           HostNameResolver& resolver, NetSecurityManager& security)
    : impl_(boost::make_shared<impl>(id, io, dispatcher, timers, metrics, resolver, security)) {}

NetTransport::~NetTransport() = default;

ozn::result<boost::shared_ptr<StreamSocket>> NetTransport::NewStreamSocket(
    const Endpoint& endpoint, const ConnectionOptions& options) {
  return impl_->NewStreamSocket(endpoint, options);
}
void NetTransport::StopListening(const Endpoint& endpoint) { impl_->StopListening(endpoint); }
// Connections get the impl as their Transport, so the working version is the one on the impl; this
// public one refuses the call.
void NetTransport::UnregisterConnection(unsigned int) {
  throw std::runtime_error("NetTransport::UnregisterConnection - not a public api!");
}
unsigned int NetTransport::id() const { return impl_->id(); }
ozn::result<boost::shared_ptr<Connection>> NetTransport::NewConnectionImpl(
    const Endpoint& endpoint, const ConnectionOptions& options) {
  return impl_->NewConnectionImpl(endpoint, options);
}
void NetTransport::GetConnectionImpl(const Endpoint& endpoint,
                                     const connection_callback& callback) {
  impl_->GetConnectionImpl(endpoint, callback);
}
void NetTransport::ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options,
                              const accept_handler& handler) {
  impl_->ListenImpl(endpoint, options, handler);
}
void NetTransport::ShutdownImpl() { impl_->ShutdownImpl(); }

// ---------------------------------------------------------------------------

NetTransport::impl::impl(unsigned int id, boost::asio::io_service& io,
                         ozn::Dispatcher& dispatcher, ozn::TimerFactory& timers,
                         const boost::shared_ptr<NetMetrics>& metrics,
                         HostNameResolver& resolver, NetSecurityManager& security)
    : id_(id),
      tag_(ozn::string_format("NetTransport[%u]", id)),
      io_(io),
      dispatcher_(dispatcher),
      timers_(timers),
      metrics_(metrics),
      resolver_(resolver),
      security_(security) {
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s is being created", tag_.c_str());
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s is created", tag_.c_str());
}

NetTransport::impl::~impl() {
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s is being destroyed", tag_.c_str());
  // The tables are swapped out under the lock and destroyed after it is released, so acceptor
  // destructors do not run with mutex_ held.
  std::unordered_map<unsigned int, boost::weak_ptr<Connection>> connections;
  std::unordered_map<Endpoint, EndpointAcceptor> listening;
  {
    boost::lock_guard<boost::mutex> guard(mutex_);
    connections.swap(connections_);
    listening.swap(listening_);
  }
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s is destroyed", tag_.c_str());
}

std::size_t NetTransport::impl::connection_count() {
  boost::lock_guard<boost::mutex> guard(mutex_);
  return connections_.size();
}

bool NetTransport::impl::is_listening(const Endpoint& endpoint) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  return listening_.count(endpoint) != 0;
}

// Returns null when the endpoint is not being listened on. The shared pointer keeps the acceptor
// object alive even if listening stops right after.
boost::shared_ptr<StreamAcceptor> NetTransport::impl::acceptor(const Endpoint& endpoint) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  auto it = listening_.find(endpoint);
  return it == listening_.end() ? boost::shared_ptr<StreamAcceptor>() : it->second.acceptor;
}

// An empty name selects the default context for that side. Does not return null: a missing context
// is logged and thrown, which NewStreamSocket_ turns into a failed result.
boost::intrusive_ptr<SecurityContext> NetTransport::impl::GetSecurityContext(
    const std::string& name, bool client) {
  boost::intrusive_ptr<SecurityContext> context;
  if (client) {
    context = name.empty() ? security_.default_client_context() : security_.get_client_context(name);
  } else {
    context = name.empty() ? security_.default_server_context() : security_.get_server_context(name);
  }
  if (!context) {
    const std::string text = ozn::string_format("%s Couldn't get security context '%s'",
                                                tag_.c_str(), name.empty() ? "default" : name.c_str());
    OZN_NET_LOG(ozn::OZN_ERROR).tag("errorCode:NET100").put("%s", text.c_str());
    throw exception(text);
  }
  return context;
}

ozn::result<boost::shared_ptr<StreamSocket>> NetTransport::impl::NewStreamSocket(
    const Endpoint& endpoint, const ConnectionOptions& options) {
  // Methods ending in an underscore that create things, NewStreamSocket_ and NewConnection_,
  // expect the caller to hold mutex_. It is not recursive, so they must not lock it themselves.
  boost::lock_guard<boost::mutex> guard(mutex_);
  const uint32_t id = CONN_ID.fetch_add(1);
  return NewStreamSocket_(id, endpoint, options, CLIENT_SIDE);
}

// The result has three forms of "no socket": an error code after shutdown, a stored exception when
// creation threw, and a null pointer as a plain value for an unsupported scheme. Callers have to
// tell them apart.
ozn::result<boost::shared_ptr<StreamSocket>> NetTransport::impl::NewStreamSocket_(
    uint32_t id, const Endpoint& endpoint, const ConnectionOptions& options, int side) {
  if (shut_down_) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Is shut down, return no new StreamSocket (for %s)",
                                    tag_.c_str(), endpoint.c_str());
    return boost::system::error_code(error::make_error_code(error::shut_down));
  }
  const bool client = side == CLIENT_SIDE;
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s NewStreamSocket(%s, %s, %s)", tag_.c_str(), endpoint.c_str(),
                                  options.to_string().c_str(), side_text(side));
  try {
    const Kind kind = kind_of(endpoint);
    if (kind == Kind::NONE) {
      OZN_NET_LOG(ozn::OZN_ERROR)
          .tag("errorCode:NET7")
          .put("%s Unsupported socket type '%s'", tag_.c_str(),
               ozn::to_string(endpoint.scheme()).c_str());
      // A null value and not an error: retrying cannot help, as the scheme itself is unknown.
      return boost::shared_ptr<StreamSocket>();
    }
    SocketMetrics metrics = metrics_->socket.Handle(endpoint);
    boost::shared_ptr<StreamSocket> socket;
    switch (kind) {
      case Kind::TCP: {
        auto s = boost::make_shared<TcpStreamSocket>(id, endpoint, !client, io_,
                                                     std::move(metrics));
        // Only the client side opens the socket here, since options can be set on an open socket
        // only. A server-side socket stays closed because Asio accepts a peer only into a socket
        // that is not open yet.
        if (client) {
          s->open(endpoint);
          SetSocketOpts(options, s->lowest_layer());
        }
        socket = s;
        break;
      }
      case Kind::SSL_TCP: {
        // Fetched before the socket is built; if the context is missing, the exception goes to the
        // catch below and no socket is made.
        const boost::intrusive_ptr<SecurityContext> context =
            GetSecurityContext(options.sctx_id, client);
        auto s = boost::make_shared<SslTcpStreamSocket>(id, endpoint, !client, io_, context,
                                                        std::move(metrics));
        if (client) {
          s->open(endpoint);
          SetSocketOpts(options, s->lowest_layer());
        }
        socket = s;
        break;
      }
      case Kind::UNIX: {
        auto s = boost::make_shared<UnixStreamSocket>(id, endpoint, !client, io_,
                                                      std::move(metrics));
        // No SetSocketOpts on the Unix kinds: those options are applied to TCP sockets alone.
        if (client) s->open(endpoint);
        socket = s;
        break;
      }
      case Kind::SSL_UNIX: {
        const boost::intrusive_ptr<SecurityContext> context =
            GetSecurityContext(options.sctx_id, client);
        auto s = boost::make_shared<SslUnixStreamSocket>(id, endpoint, !client, io_, context,
                                                         std::move(metrics));
        if (client) s->open(endpoint);
        socket = s;
        break;
      }
      case Kind::NONE:
        break;
    }
    return socket;
  } catch (const std::exception& e) {
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET1")
        .put("%s Couldn't create socket '%s' with %s: %s", tag_.c_str(), endpoint.c_str(),
             options.to_string().c_str(), e.what());
    // Keeps the original exception inside the result, so the caller decides whether to rethrow it.
    return std::current_exception();
  }
}

ozn::result<boost::shared_ptr<Connection>> NetTransport::impl::NewConnectionImpl(
    const Endpoint& endpoint, const ConnectionOptions& options) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  return NewConnection_(endpoint, options, CLIENT_SIDE);
}

// Needs mutex_ held, for shut_down_ and connections_. The connection may come back without a
// socket when its host still has to be resolved.
ozn::result<boost::shared_ptr<Connection>> NetTransport::impl::NewConnection_(
    const Endpoint& endpoint, const ConnectionOptions& options, int side) {
  if (shut_down_) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Is shut down, return no new Connection (for %s)",
                                    tag_.c_str(), endpoint.c_str());
    return boost::system::error_code(error::make_error_code(error::shut_down));
  }
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s NewConnection(%s, %s, %s)", tag_.c_str(), endpoint.c_str(),
                                  options.to_string().c_str(), side_text(side));
  const uint32_t id = CONN_ID.fetch_add(1);
  try {
    boost::shared_ptr<StreamSocket> socket;
    const Kind kind = kind_of(endpoint);
    // A socket is made now if no lookup is needed. Server connections need one for the accept to
    // fill, and Unix endpoints have a path instead of a host.
    bool make_now = side != CLIENT_SIDE || kind == Kind::UNIX || kind == Kind::SSL_UNIX;
    if (!make_now) {
      boost::system::error_code ec;
      std::string host = ozn::to_string(endpoint.host());
      // An IPv6 literal is written in brackets, which make_address does not take: "[::1]" becomes
      // "::1". A bare "[]" has size 2, is left as it is and fails to parse.
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      boost::asio::ip::make_address(host, ec);
      make_now = !ec;
    }
    if (make_now) {
      socket = NewStreamSocket_(id, endpoint, options, side).get_impl();
    }
    std::unique_ptr<ConnectionMetrics> metrics(metrics_->connection.Get(endpoint));
    // Weak, so connections do not keep the transport alive. It points to the impl and not to
    // NetTransport, whose UnregisterConnection throws.
    boost::weak_ptr<Transport> self = boost::static_pointer_cast<Transport>(shared_from_this());
    boost::shared_ptr<StreamConnection> connection = boost::make_shared<StreamConnection>(
        id, socket, endpoint, options,
        side == CLIENT_SIDE ? Connection::CLIENT : Connection::SERVER,
        ozn::make_owner(metrics.release()),
        StreamConnection::InternalDeps(dispatcher_, timers_, resolver_, self));
    // Stored as a weak pointer: the table lets shutdown find live connections but does not own
    // them. Whoever receives the returned pointer has to keep it.
    connections_[id] = connection;
    return boost::shared_ptr<Connection>(connection);
  } catch (const std::exception& e) {
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET1")
        .put("%s Couldn't create connection '%s' with %s: %s", tag_.c_str(), endpoint.c_str(),
             options.to_string().c_str(), e.what());
    return std::current_exception();
  }
}

void NetTransport::impl::GetConnectionImpl(const Endpoint& endpoint, const connection_callback&) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s GetConnection(%s)", tag_.c_str(), endpoint.c_str());
}

// Takes mutex_, so it must not be reached from code that already holds it. An unknown id is
// harmless; after shutdown the table is empty and the erase does nothing.
void NetTransport::impl::UnregisterConnection(unsigned int id) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Unregistering connection[%u]", tag_.c_str(), id);
  boost::lock_guard<boost::mutex> guard(mutex_);
  connections_.erase(id);
}

// Returns an acceptor that is already bound and listening, or null for an unsupported scheme.
// Failures in the steps may leave as exceptions; ListenImpl lets them pass to its caller while its
// guard removes the entry.
boost::shared_ptr<StreamAcceptor> NetTransport::impl::CreateAcceptor(
    const Endpoint& endpoint, const ConnectionOptions& options) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s CreateAcceptor(%s)", tag_.c_str(), endpoint.c_str());
  const Kind kind = kind_of(endpoint);
  if (kind == Kind::NONE) {
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET7")
        .put("%s Unsupported acceptor type '%s'", tag_.c_str(),
             ozn::to_string(endpoint.scheme()).c_str());
    return boost::shared_ptr<StreamAcceptor>();
  }
  auto make_metrics = [&] { return metrics_->acceptor.Handle(endpoint); };
  auto tcp_steps = [&](auto& acceptor) {
    acceptor->open();
    // Between open and bind: options need an open descriptor, and those that affect binding, such
    // as address reuse, have no effect on it if set later.
    SetAcceptorOpts(options, acceptor->acceptor_impl());
    acceptor->bind();
    acceptor->listen();
  };
  auto unix_steps = [&](auto& acceptor) {
    const std::string path = ozn::to_string(endpoint.path());
    acceptor->open();
    SetAcceptorOpts(options, acceptor->acceptor_impl(), path);
    acceptor->bind();
    // The socket file exists only once bind has created it, so file options cannot come earlier.
    // They come before listen, as no peer can connect until then.
    ApplyUdsAcceptorFileOpts(options, acceptor->acceptor_impl(), path);
    acceptor->listen();
  };
  if (kind == Kind::UNIX || kind == Kind::SSL_UNIX) {
    if (options.uds.mkdir) {
      const boost::filesystem::path parent =
          boost::filesystem::path(ozn::to_string(endpoint.path())).parent_path();
      // For "/run/app/a.sock" this creates "/run/app". A bare "a.sock" has an empty parent, which
      // create_directories would reject.
      if (!parent.empty()) boost::filesystem::create_directories(parent);
    }
  }
  switch (kind) {
    case Kind::TCP: {
      auto a = boost::make_shared<TcpStreamAcceptor>(io_, endpoint, TcpStreamAcceptor::CREATED,
                                                     make_metrics(), options.acceptor);
      tcp_steps(a);
      return a;
    }
    case Kind::SSL_TCP: {
      auto a = boost::make_shared<SslTcpStreamAcceptor>(
          io_, endpoint, SslTcpStreamAcceptor::CREATED, make_metrics(), options.acceptor);
      tcp_steps(a);
      return a;
    }
    case Kind::UNIX: {
      auto a = boost::make_shared<UnixStreamAcceptor>(io_, endpoint, UnixStreamAcceptor::CREATED,
                                                      make_metrics(), options.acceptor);
      unix_steps(a);
      return a;
    }
    case Kind::SSL_UNIX: {
      auto a = boost::make_shared<SslUnixStreamAcceptor>(
          io_, endpoint, SslUnixStreamAcceptor::CREATED, make_metrics(), options.acceptor);
      unix_steps(a);
      return a;
    }
    case Kind::NONE:
      break;
  }
  return boost::shared_ptr<StreamAcceptor>();
}

// Starts exactly one accept, with mutex_ held by the caller. The connection and its socket are
// made in advance and filled when a peer arrives. The first callback arms the next accept, the
// second reports this one to the user's handler.
void NetTransport::impl::ArmAccept(const Endpoint& endpoint, const ConnectionOptions& options,
                                   EndpointAcceptor& entry) {
  boost::shared_ptr<Connection> connection = NewConnection_(endpoint, options, SERVER_SIDE).get_impl();
  // Pending accepts must not keep the transport alive, so the callbacks get a weak pointer. The
  // tag is copied for the log line written when the transport has already gone.
  boost::weak_ptr<impl> weak = shared_from_this();
  const std::string tag = tag_;
  const boost::shared_ptr<StreamAcceptor> acceptor = entry.acceptor;
  // Copied for this accept: if Listen replaces the handler meanwhile, the accept already armed
  // still reports to the old one, and the new one is used from the next arming on.
  const accept_handler handler = entry.handler;
  const boost::shared_ptr<StreamSocket> socket = connection->Socket();
  entry.acceptor->async_accept(
      socket,
      [weak, tag, acceptor, options, socket](const boost::system::error_code& status) {
        // The socket was made at the previous accept: its peer meets the TLS
        // context in force now (a trust store changed since included).
        if (!status && socket->ssl_native_handle() != nullptr) {
          if (boost::shared_ptr<impl> transport = weak.lock()) {
            try {
              // Looked up by name again, on the server side. It runs without mutex_, which
              // GetSecurityContext does not need.
              socket->use_security_context(transport->GetSecurityContext(options.sctx_id, false));
            } catch (const std::exception&) {
              // Logged by GetSecurityContext; the socket keeps its context.
            }
          }
        }
        AcceptHandler_(weak, tag, status, acceptor, options);
      },
      [weak, tag, endpoint, handler, connection](const boost::system::error_code& status) {
        AcceptConnectHandler_(weak, tag, status, endpoint, handler, connection);
      });
}

// Calling it again for an endpoint already listened on replaces just the handler; the acceptor and
// the options of the first call stay in use. After shutdown it returns without error and the
// handler is not called.
void NetTransport::impl::ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options,
                                    const accept_handler& handler) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Listen(%s)", tag_.c_str(), endpoint.c_str());
  if (shut_down_) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Is shut down, not starting to listen on %s", tag_.c_str(),
                                    endpoint.c_str());
    return;
  }
  // Inserts an empty entry if there is none. The reference stays valid when the table grows, as
  // unordered_map does not move its elements.
  EndpointAcceptor& entry = listening_[endpoint];
  if (entry.handler) {
    OZN_NET_LOG(ozn::OZN_WARNING).put("%s Listen - overriding acceptor handler for '%s'",
                                      tag_.c_str(), endpoint.c_str());
  }
  entry.handler = handler;
  // Must come before the guard below is created, or replacing a handler would end with the running
  // listener being erased.
  if (entry.acceptor) return;
  acceptors_guard guard_entry(listening_, endpoint, tag_, "errorCode:NET3",
                              "%s Failed to start listening on '%s'");
  entry.acceptor = CreateAcceptor(endpoint, options);
  // Unsupported scheme: the uncommitted guard logs NET3 and removes the empty entry, so a later
  // Listen starts afresh.
  if (!entry.acceptor) return;
  ArmAccept(endpoint, options, entry);
  guard_entry.committed = true;
}

void NetTransport::impl::AcceptHandler_(const boost::weak_ptr<impl>& self, const std::string& tag,
                                        const boost::system::error_code& status,
                                        const boost::shared_ptr<StreamAcceptor>& acceptor,
                                        const ConnectionOptions& options) {
  boost::shared_ptr<impl> transport = self.lock();
  if (!transport) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Ignoring AcceptHandler - already destroyed", tag.c_str());
    return;
  }
  transport->AcceptHandler(status, acceptor, options);
}

// Keeps the accept loop going after success and failure alike; the failure itself is reported to
// the user by AcceptConnectHandler. It stops only on shutdown, when the listener was removed or
// replaced, or when arming fails.
void NetTransport::impl::AcceptHandler(const boost::system::error_code& status,
                                       const boost::shared_ptr<StreamAcceptor>& acceptor,
                                       const ConnectionOptions& options) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  const Endpoint& endpoint = acceptor->endpoint();
  if (shut_down_) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Is shut down, not re-starting acceptor on endpoint '%s'",
                                    tag_.c_str(), endpoint.c_str());
    return;
  }
  if (status) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Accept on endpoint '%s' failed with %i-%s", tag_.c_str(),
                                    endpoint.c_str(), status.value(), status.message().c_str());
  }
  // StopListening removes the entry before closing the acceptor, so the completion of the aborted
  // accept ends here and is not armed again.
  auto it = listening_.find(endpoint);
  // A later Listen on the same text after StopListening owns a new acceptor.
  if (it == listening_.end() || it->second.acceptor != acceptor) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put(
        "%s Not re-starting acceptor on endpoint '%s' - not in listening list anymore",
        tag_.c_str(), endpoint.c_str());
    return;
  }
  // Re-arming at once would spin: the waiting peer stays in the queue and the accept would fail
  // again straight away.
  if (IsResourceShortage(status)) {
    boost::weak_ptr<impl> weak = shared_from_this();
    const std::string tag = tag_;
    // Called with mutex_ held, so the timer must not run its callback inside Schedule:
    // ResumeAccept takes the same mutex. The handle is kept in the entry and goes away with it
    // when listening stops.
    it->second.pause = timers_.Schedule(kAcceptPause, [weak, tag, acceptor, options] {
      if (boost::shared_ptr<impl> self = weak.lock()) self->ResumeAccept(acceptor, options);
    });
    // Without a timer handle nothing would resume the loop, so it falls through and arms the
    // accept immediately.
    if (it->second.pause) return;
  }
  acceptors_guard guard_entry(listening_, endpoint, tag_, "errorCode:NET4",
                              "%s Failed to accept connection on '%s'");
  ArmAccept(endpoint, options, it->second);
  guard_entry.committed = true;
}

// Timer callback that ends a pause. Time has passed since it was scheduled, so shutdown, removal
// and replacement of the listener are checked again under the lock.
void NetTransport::impl::ResumeAccept(const boost::shared_ptr<StreamAcceptor>& acceptor,
                                      const ConnectionOptions& options) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  const Endpoint& endpoint = acceptor->endpoint();
  auto it = listening_.find(endpoint);
  if (shut_down_ || it == listening_.end() || it->second.acceptor != acceptor) return;
  // The timer has fired, so its handle is dropped before the next accept, which may set a new one.
  it->second.pause.reset();
  acceptors_guard guard_entry(listening_, endpoint, tag_, "errorCode:NET4",
                              "%s Failed to accept connection on '%s'");
  ArmAccept(endpoint, options, it->second);
  guard_entry.committed = true;
}

// Limits shortage messages to one per kShortageLogInterval over the whole transport, not per
// endpoint. For example, the first failure is logged with 0 held back; three more within the
// interval are counted; the next one after it is logged with 3 and the count restarts. On false,
// held_back is left untouched. Takes mutex_, so callers must not hold it.
bool NetTransport::impl::ShortageLogDue(uint64_t* held_back) {
  boost::lock_guard<boost::mutex> guard(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The default time point means nothing was logged yet. Without this test the first line could be
  // held back when the steady clock is still close to its epoch.
  if (last_shortage_log_ != std::chrono::steady_clock::time_point() &&
      now - last_shortage_log_ < kShortageLogInterval) {
    ++shortage_lines_held_back_;
    return false;
  }
  last_shortage_log_ = now;
  *held_back = shortage_lines_held_back_;
  shortage_lines_held_back_ = 0;
  return true;
}

void NetTransport::impl::AcceptConnectHandler_(const boost::weak_ptr<impl>& self,
                                               const std::string& tag,
                                               const boost::system::error_code& status,
                                               const Endpoint& endpoint,
                                               const accept_handler& handler,
                                               const boost::shared_ptr<Connection>& connection) {
  boost::shared_ptr<impl> transport = self.lock();
  if (!transport) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Ignoring AcceptConnectHandler - already destroyed",
                                    tag.c_str());
    return;
  }
  transport->AcceptConnectHandler(status, endpoint, handler, connection);
}

// Reports one finished accept to the user's handler. It runs without mutex_, so the handler may
// call Listen or StopListening on the same transport.
void NetTransport::impl::AcceptConnectHandler(const boost::system::error_code& status,
                                              const Endpoint& endpoint,
                                              const accept_handler& handler,
                                              const boost::shared_ptr<Connection>& connection) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s AcceptConnectHandler(status: %i-%s, ep: '%s')", tag_.c_str(),
                                  status.value(), status.message().c_str(), endpoint.c_str());
  // Closing the acceptor causes this. StopListening posts its own operation_aborted to the
  // handler, so passing this one on would report the stop twice.
  if (status == boost::asio::error::operation_aborted) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Accept on endpoint '%s' was cancelled", tag_.c_str(),
                                    endpoint.c_str());
    return;
  }
  if (status) {
    uint64_t held_back = 0;
    // Other errors are logged one by one; shortages can repeat after every pause and go through
    // the rate limit.
    if (!IsResourceShortage(status)) {
      OZN_NET_LOG(ozn::OZN_ERROR)
          .tag("errorCode:NET4")
          .put("%s Accept on endpoint '%s' failed with error %i-%s", tag_.c_str(), endpoint.c_str(),
               status.value(), status.message().c_str());
    } else if (ShortageLogDue(&held_back)) {
      OZN_NET_LOG(ozn::OZN_ERROR)
          .tag("errorCode:NET4")
          .put("%s Accept on endpoint '%s' failed with error %i-%s; pausing %lld ms before each retry "
               "(%llu such failures not logged since the last line)",
               tag_.c_str(), endpoint.c_str(), status.value(), status.message().c_str(),
               static_cast<long long>(kAcceptPause.count()), static_cast<unsigned long long>(held_back));
    }
    // The handler hears of each such failure, including those whose log line was held back. Its
    // answer is ignored, as there is no peer to keep.
    Invoke(handler, status, endpoint, connection, accept_action::DROP);
    return;
  }
  // Done before the handler runs, so the handler receives a connection already in its accepted
  // state.
  connection->Accept();
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Accepting connection on endpoint '%s'", tag_.c_str(),
                                  endpoint.c_str());
  // The answer only selects the log line. The transport has just a weak entry for the connection,
  // so a handler that wants to keep it must store the shared pointer.
  if (Invoke(handler, status, endpoint, connection, accept_action::ACCEPT) ==
      accept_action::ACCEPT) {
    OZN_NET_LOG(ozn::OZN_INFO).put("%s Accepted connection on endpoint '%s'", tag_.c_str(),
                                   endpoint.c_str());
  } else {
    OZN_NET_LOG(ozn::OZN_WARNING).put("%s Dropped connection on endpoint '%s'", tag_.c_str(),
                                      endpoint.c_str());
  }
}

// Calls the handler, or returns default_action if it is empty. With no handler, a good connection
// therefore counts as accepted and a failed one as dropped.
accept_action NetTransport::impl::Invoke(const accept_handler& handler,
                                         const boost::system::error_code& status,
                                         const Endpoint& endpoint,
                                         const boost::shared_ptr<Connection>& connection,
                                         accept_action default_action) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s %s AcceptHandler (status=%i-%s, ep='%s', connection=%s)",
                                  tag_.c_str(), handler ? "Invoking" : "Not invoking empty",
                                  status.value(), status.message().c_str(), endpoint.c_str(),
                                  connection ? "VALID" : "NONE");
  if (!handler) return default_action;
  return handler(status, endpoint, connection);
}

// Removes the listener under the lock, then closes it and notifies the handler outside.
// Connections already accepted are not touched. An unknown endpoint gives a warning, and after
// shutdown the call does nothing.
void NetTransport::impl::StopListening(const Endpoint& endpoint) {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s StopListening(%s)", tag_.c_str(), endpoint.c_str());
  EndpointAcceptor entry;
  {
    boost::lock_guard<boost::mutex> guard(mutex_);
    if (shut_down_) {
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Is shut down, won't stop listening on %s", tag_.c_str(),
                                      endpoint.c_str());
      return;
    }
    auto it = listening_.find(endpoint);
    if (it == listening_.end()) {
      OZN_NET_LOG(ozn::OZN_WARNING).put("%s Can't stop listening on %s - no such acceptor",
                                        tag_.c_str(), endpoint.c_str());
      return;
    }
    OZN_NET_LOG(ozn::OZN_INFO).put("%s Stopping listening on %s", tag_.c_str(), endpoint.c_str());
    // Moved out before the erase, so the acceptor and handler outlive their table entry and can be
    // used once the lock is released.
    entry = std::move(it->second);
    listening_.erase(it);
  }
  if (entry.acceptor) entry.acceptor->async_close();
  if (entry.handler) {
    const accept_handler handler = entry.handler;
    // The posted task may run after this call has returned, when the caller's endpoint may no
    // longer exist.
    const Endpoint copy = endpoint;
    // Posted, so that the handler is not called from within StopListening, where the caller might
    // hold locks the handler needs. It gets operation_aborted and a null connection, which
    // handlers must expect.
    dispatcher_.Post([handler, copy] {
      handler(boost::system::error_code(boost::asio::error::operation_aborted), copy,
              boost::shared_ptr<Connection>());
    });
  }
}

void NetTransport::impl::ShutdownImpl() {
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Shutdown", tag_.c_str());
  std::unordered_map<unsigned int, boost::weak_ptr<Connection>> connections;
  std::unordered_map<Endpoint, EndpointAcceptor> listening;
  {
    boost::lock_guard<boost::mutex> guard(mutex_);
    // Set in the same locked section as the swaps: creation and Listen check the flag under this
    // mutex, so nothing can be added to the emptied tables. A second shutdown finds them empty and
    // has nothing to close.
    shut_down_ = true;
    connections.swap(connections_);
    listening.swap(listening_);
  }
  for (auto& entry : listening) {
    if (entry.second.acceptor) entry.second.acceptor->async_close();
  }
  for (auto& entry : connections) {
    // The table holds weak pointers, so a connection may have gone already; locking also keeps it
    // alive during Close.
    boost::shared_ptr<Connection> connection = entry.second.lock();
    if (connection) {
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Shutdown - releasing connection[%u]", tag_.c_str(),
                                      entry.first);
      // Called without mutex_, because a connection that unregisters itself while closing needs
      // that mutex.
      connection->Close(CloseReason::SHUTDOWN);
    } else {
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Shutdown - connection[%u] has already been released",
                                      tag_.c_str(), entry.first);
    }
  }
}

}  // namespace ozn::net
