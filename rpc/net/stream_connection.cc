/*
 * Drives one stream connection, client or server side, as a state machine guarded by a single
 * mutex. A client goes from Init through an optional Resolving and Resolved to Connecting and
 * Connected, while a server starts in Accepting; failures before Connected lead to Error, and a
 * close passes through Closing to Closed. ChangeState undoes the old state in OnExit and does the
 * next one's work in OnEnter, and the results come back through ResolveHandler, ConnectCallback
 * and IoCallback, which check the state again because a close may have come first. Handlers of the
 * caller are set aside under the mutex and run by scope objects after it is released, so they may
 * call back into the connection.
 */
#include "rpc/net/stream_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/core/strings.h"
#include "rpc/net/certificate.h"
#include "rpc/net/kept_blocks.h"
#include "rpc/net/library_log_level.h"
#include "rpc/net/net_error.h"
#include "rpc/net/stream_socket.h"
#include "rpc/net/transport.h"

namespace ozn::net {

namespace {

boost::system::error_code generic_error(int value) {
  return boost::system::error_code(value, boost::system::generic_category());
}

bool is_aborted(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted;
}

bool is_eof(const boost::system::error_code& ec) { return ec == boost::asio::error::eof; }

// Picks the endpoints whose peer certificate UpdatePeerAuth looks for.
bool is_tls_scheme(const boost::string_ref& scheme) {
  return scheme == "ssl" || scheme == "ssl-tcp" || scheme == "ssl-unix";
}

// For use in destructors: an exception that left one would terminate the process without a log
// line, so it is logged here before the abort.
[[noreturn]] void fatal_exception(const char* where) {
  ::ozn::LogExceptionAndAbort(where, "errorCode:NET9999", kLogComponent, library_log_level);
}

// Calls a read or write handler with its result when the scope ends, after
// the connection's lock is released. It refers to the handler rather than
// copying it: the completion that owns the handler outlives the scope.
class deferred_io_call {
 public:
  deferred_io_call() = default;
  deferred_io_call(const deferred_io_call&) = delete;
  deferred_io_call& operator=(const deferred_io_call&) = delete;
  // Declare this object before the lock guard. Locals are destroyed in reverse order, so the mutex
  // is free by the time the handler runs, and the handler can start the next read or write without
  // a deadlock.
  ~deferred_io_call() {
    if (handler_ == nullptr) return;
    try {
      (*handler_)(ec_, bytes_);
    } catch (...) {
      fatal_exception("~handler_executor");
    }
  }
  // The code and the byte count are copied, so later changes to the connection's error do not
  // alter what the handler gets. The handler must not be empty, which IoCallback checks before it
  // calls this.
  void set(const Connection::io_handler& handler, const boost::system::error_code& ec,
           std::size_t bytes) {
    handler_ = &handler;
    ec_ = ec;
    bytes_ = bytes;
  }

 private:
  const Connection::io_handler* handler_ = nullptr;
  boost::system::error_code ec_;
  std::size_t bytes_ = 0;
};

// A completion (the connection, the side, the caller's handler and the
// buffer) is too big for the function's own room, and the function copies
// what it holds on every hand-over. So it sits once in a kept block of the
// io thread's, which the completion ends on, and the function holds a
// counted reference that fits its room. The block is the thread's, not the
// connection's, so a completion that drops the last reference to its
// connection never frees the room it sits in.
template <typename Completion>
class KeptCompletion {
 public:
  explicit KeptCompletion(Completion&& completion) : held_(new Held(std::move(completion))) {}
  // A relaxed increment is enough, since whoever copies already holds a reference. No move
  // constructor is declared, so a move copies as well and held_ is not null in any instance.
  KeptCompletion(const KeptCompletion& other) : held_(other.held_) {
    held_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  KeptCompletion& operator=(const KeptCompletion&) = delete;
  // Acquire-release ordering makes every use of the completion on other threads visible before the
  // last holder deletes the block.
  ~KeptCompletion() {
    if (held_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete held_;
  }

  void operator()(const boost::system::error_code& ec, std::size_t bytes) const { held_->completion(ec, bytes); }

 private:
  struct Held : KeptObject<Held> {
    explicit Held(Completion&& c) : completion(std::move(c)) {}
    // Starts at 1 for the KeptCompletion that creates the block.
    std::atomic<int> refs{1};
    Completion completion;
  };
  Held* const held_;
};

template <typename Completion>
StreamSocket::io_handler kept_completion(Completion&& completion) {
  // With an lvalue argument Completion would deduce to a reference, and the block would then refer
  // to the caller's object instead of owning it.
  static_assert(!std::is_reference_v<Completion>, "the completion is moved into its block");
  return StreamSocket::io_handler(KeptCompletion<Completion>(std::move(completion)));
}

}  // namespace

// Runs the action that was moved here from pending_action. Methods declare the executor first,
// then the lock, then the swapper: on return the swapper hands over the action while the mutex is
// still held, the lock is released, and the action runs last.
StreamConnection::handler_executor::~handler_executor() {
  if (fn.empty()) return;
  try {
    fn();
    // Clearing inside the try block also releases what the action had bound while the mutex is
    // free and exceptions are still caught.
    fn.clear();
  } catch (...) {
    fatal_exception("~handler_executor");
  }
}

const char* StreamConnection::ConnectionStateToCStr(ConnectionState state) {
  switch (state) {
    case Init:
      return "Init";
    case Accepting:
      return "Accepting";
    case Resolving:
      return "Resolving";
    case Resolved:
      return "Resolved";
    case Connecting:
      return "Connecting";
    case Connected:
      return "Connected";
    case Closing:
      return "Closing";
    case Closed:
      return "Closed";
    case Error:
      return "Error";
    case Deleted:
      return "Deleted";
  }
  return "<StreamConnection::ConnectionState::INVALID>";
}

// The endpoint given is the address listened on for a server and the address to reach for a
// client, so it fills just one of the two sides. The other side is filled in by AcceptImpl or
// ConnectCallback.
StreamConnection::StreamConnection(unsigned id, const boost::shared_ptr<StreamSocket>& s,
                                   const Endpoint& ep, const ConnectionOptions& opts, Type t,
                                   ozn::owner<ConnectionMetrics*> m, InternalDeps deps)
    : Connection(id, ConnectionPriority::NORMAL),
      type(t),
      endpoint(ep),
      local_endpoint(t == SERVER ? ep : Endpoint()),
      remote_endpoint(t == CLIENT ? ep : Endpoint()),
      error(0, boost::system::system_category()),
      socket(s),
      options(opts),
      metrics(m.get()),
      dispatcher(deps.dispatcher),
      timers(deps.timers),
      resolver(deps.resolver),
      transport(deps.transport) {
  boost::lock_guard<boost::mutex> guard(mutex);
  UpdateNameString();
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Is being created", name_text().c_str());
  metrics->on_create();
  metrics->on_open(type == CLIENT);
  OnEnter(Init);
  // Entering Accepting does not call shared_from_this(), which could not work before the
  // constructor has finished. A client stays in Init until ConnectInternal runs.
  if (type == SERVER) ChangeState(Accepting);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Created", name_text().c_str());
}

// Releases the socket and leaves the current state under the lock, so that the metrics of that
// state are taken back by OnExit. The transport is told afterwards, without the lock.
StreamConnection::~StreamConnection() {
  try {
    boost::weak_ptr<Transport> old;
    {
      boost::lock_guard<boost::mutex> guard(mutex);
      OZN_NET_LOG(ozn::OZN_TRACE).put("%s Is being destroyed", name_text().c_str());
      ReleaseSocket();
      // Taking the pointer out lets the call below run unlocked. After an earlier close it is
      // already empty, and UnregisterFromTransport then just logs.
      old.swap(transport);
      ChangeState(Deleted);
      // A connect handler still waiting at this point is dropped without being called.
      connect_handler_.clear();
    }
    UnregisterFromTransport(old);
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s Destroyed", name_text().c_str());
    pending_action.clear();
  } catch (...) {
    fatal_exception("~StreamConnection");
  }
}

boost::shared_ptr<StreamSocket> StreamConnection::Socket() const {
  boost::lock_guard<boost::mutex> guard(mutex);
  return socket;
}

Endpoint StreamConnection::LocalEndpoint() const {
  boost::lock_guard<boost::mutex> guard(mutex);
  return local_endpoint;
}

Endpoint StreamConnection::RemoteEndpoint() const {
  boost::lock_guard<boost::mutex> guard(mutex);
  return remote_endpoint;
}

PeerAuthentication StreamConnection::GetRemoteAuthentication() const {
  boost::lock_guard<boost::mutex> guard(mutex);
  return peer_auth;
}

std::string StreamConnection::Name() const {
  boost::lock_guard<boost::mutex> guard(mutex);
  return name_text();
}

StreamConnection::ConnectionState StreamConnection::State() const {
  boost::lock_guard<boost::mutex> guard(mutex);
  return state;
}

ConnectionInfo StreamConnection::GetInfo() const {
  boost::lock_guard<boost::mutex> guard(mutex);
  ConnectionInfo info;
  info.id = id;
  info.priority = priority;
  info.side = type == CLIENT ? ConnectionSide::CLIENT : ConnectionSide::SERVER;
  info.endpoint = endpoint;
  info.local_ep = local_endpoint;
  info.peer_ep = remote_endpoint;
  info.peer_auth = peer_auth;
  info.window = options.window;
  return info;
}

// ---- entry points -------------------------------------------------------

void StreamConnection::ConnectImpl(const connect_handler& handler) {
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Connect - dispatching", Name().c_str());
  // The bound shared pointer keeps the connection alive until the dispatcher has run the call.
  // CloseImpl does the same.
  dispatcher.Dispatch(boost::bind(&StreamConnection::ConnectInternal, shared_from_this(), handler));
}

void StreamConnection::CloseImpl(CloseReason reason) {
  OZN_NET_LOG(ozn::OZN_TRACE)
      .put("%s Close (reason: %s) - dispatching", Name().c_str(), CloseReasonToCStr(reason));
  dispatcher.Dispatch(boost::bind(&StreamConnection::CloseInternal, shared_from_this(), reason));
}

// Runs on the calling thread, unlike connect and close, which go through the dispatcher.
void StreamConnection::AcceptImpl() {
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  scope_exit_swapper swapper(pending_action, executor.fn);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Accept", name_text().c_str());
  switch (state) {
    case Accepting:
      // Must be set before the state change: entering Connected logs this endpoint, and
      // UpdatePeerAuth reads its scheme to decide whether to look for a certificate.
      remote_endpoint = Endpoint(socket ? socket->remote_endpoint() : std::string());
      ChangeState(Connected);
      break;
    // A close can win the race against the accept, so these states are logged at debug level and
    // leave the connection as it is.
    case Closing:
    case Closed:
    case Error:
      OZN_NET_LOG(ozn::OZN_DEBUG)
          .put("%s Accept is ignored in %s state", name_text().c_str(), ConnectionStateToCStr(state));
      break;
    default:
      OZN_NET_LOG(ozn::OZN_ERROR)
          .tag("errorCode:NET500")
          .put("%s Accept must not be called in %s state", name_text().c_str(),
               ConnectionStateToCStr(state));
      break;
  }
}

// Starts a connect from Init and from no other state. In a later state the new handler is not
// stored and is not called, so a second connect does not replace the handler of the first.
void StreamConnection::ConnectInternal(const connect_handler& handler) {
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  scope_exit_swapper swapper(pending_action, executor.fn);
  if (state != Init) {
    OZN_NET_LOG(ozn::OZN_WARNING)
        .put("%s Can't schedule async connect in %s state", name_text().c_str(),
             ConnectionStateToCStr(state));
    return;
  }
  connect_handler_ = handler;
  ConnectionState next = Connecting;
  // Unix endpoints have no host to look up. For the others the host is parsed as an IP address: a
  // literal one parses and goes straight to Connecting, while a name such as "localhost" fails to
  // parse and goes to Resolving.
  if (endpoint.scheme() != "unix" && endpoint.scheme() != "ssl-unix") {
    boost::system::error_code ec;
    boost::asio::ip::make_address(to_string(endpoint.host()), ec);
    next = ec ? Resolving : Connecting;
  }
  ChangeState(next);
}

// The order of the scopes matters: the state changes under the lock, then the transport forgets
// the connection, and the executor calls a waiting connect handler last. UnregisterFromTransport
// takes the mutex through Name(), so it has to stay outside the inner scope.
void StreamConnection::CloseInternal(CloseReason reason) {
  boost::weak_ptr<Transport> old;
  {
    handler_executor executor;
    {
      boost::unique_lock<boost::mutex> lock(mutex);
      scope_exit_swapper swapper(pending_action, executor.fn);
      CloseLocked(reason);
      // Leaves the member empty, so a second close finds no transport and does not unregister
      // again.
      old.swap(transport);
    }
    // A transport that shuts down closes its connections itself.
    if (reason != CloseReason::SHUTDOWN) UnregisterFromTransport(old);
  }
}

// ---- resolution and connect ---------------------------------------------

void StreamConnection::ResolveHandler_(
    const boost::weak_ptr<StreamConnection>& self, const std::string& name,
    const boost::optional<HostNameResolver::address_list>& addresses,
    const boost::system::error_code& error) {
  // The lookup holds a weak pointer, so a slow resolver does not keep the connection alive. The
  // name was copied when the lookup began because the object may be gone by the time it is logged.
  boost::shared_ptr<StreamConnection> strong = self.lock();
  if (!strong) {
    OZN_NET_LOG(ozn::OZN_DEBUG)
        .put("%s Ignoring resolve handler - already destroyed", name.c_str());
    return;
  }
  strong->ResolveHandler(addresses, error);
}

// Turns the addresses found into endpoints and starts with the first. The lookup is not cancelled
// by a close, so a late result is recognised by the state and ignored.
void StreamConnection::ResolveHandler(
    const boost::optional<HostNameResolver::address_list>& addresses,
    const boost::system::error_code& ec) {
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  scope_exit_swapper swapper(pending_action, executor.fn);
  OZN_NET_LOG(ozn::OZN_DEBUG)
      .put("%s ResolveHandler(status: %i-%s)", name_text().c_str(), ec.value(), ec.message().c_str());
  if (state != Resolving) {
    if (!is_aborted(ec)) {
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Ignoring ResolveHandler in non-resolving state",
                                      name_text().c_str());
    }
    return;
  }
  if (ec) {
    if (!is_aborted(ec)) {
      OZN_NET_LOG(ozn::OZN_WARNING)
          .put("%s Couldn't resolve '%s' (error: %i-%s)", name_text().c_str(), endpoint.c_str(),
               ec.value(), ec.message().c_str());
    }
    // Set before the state change, because entering Error logs this code and passes it to the
    // connect handler.
    error = ec;
    ChangeState(Error);
    return;
  }
  const std::string scheme = to_string(endpoint.scheme());
  if (addresses) {
    // Each address gets the scheme and port of the original endpoint, so three addresses give
    // three endpoints that are tried in the order received.
    for (const auto& address : *addresses) {
      resolved_endpoints.emplace_back(string_format("%s://%s:%u", scheme.c_str(),
                                                    address.to_string().c_str(),
                                                    static_cast<unsigned>(endpoint.port())));
    }
  }
  // With no addresses the list stays empty, and the call below goes to Error at once.
  next_resolved = 0;
  TryNextResolvedEndpoint();
}

// Takes the next address, or fails when none is left. With two addresses next_resolved goes 0, 1,
// 2: the first two calls enter Resolved, and the third finds 2 < 2 false and ends with
// EHOSTUNREACH. That code replaces the error of the last attempt. The mutex must be held.
void StreamConnection::TryNextResolvedEndpoint() {
  if (next_resolved && *next_resolved < resolved_endpoints.size()) {
    remote_endpoint = resolved_endpoints[*next_resolved];
    ++*next_resolved;
    ChangeState(Resolved);
    return;
  }
  OZN_NET_LOG(ozn::OZN_WARNING)
      .put("%s Couldn't connect to any of the resolved endpoints", name_text().c_str());
  error = boost::system::error_code(EHOSTUNREACH, boost::system::system_category());
  ChangeState(Error);
}

// Swapping with an empty vector gives the memory back, which clear() would not do. An empty list
// also tells ConnectCallback that there is no further address to try.
void StreamConnection::CleanupAfterResolving() {
  std::vector<Endpoint>().swap(resolved_endpoints);
  next_resolved = boost::none;
}

// Runs as the deferred action of Resolved, without the mutex, and asks the transport for a socket
// to the chosen address.
void StreamConnection::GetSocket() {
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  scope_exit_swapper swapper(pending_action, executor.fn);
  if (state != Resolved) {
    OZN_NET_LOG(ozn::OZN_DEBUG)
        .put("%s ignoring SetSocket callback in %s state", name_text().c_str(),
             ConnectionStateToCStr(state));
    return;
  }
  boost::shared_ptr<Transport> owner = transport.lock();
  if (!owner) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Can't get socket - transport is shutdown", name_text().c_str());
    error = error::make_error_code(error::shut_down);
    ChangeState(Error);
    return;
  }
  // Nothing is deferred at this point, so the lock can go without a swap.
  const Endpoint target = remote_endpoint;
  // The transport is called without the mutex, so it is free to call into its connections. The
  // endpoint was copied above because the member may change once the lock is gone.
  lock.unlock();
  ozn::result<boost::shared_ptr<StreamSocket>> made = owner->NewStreamSocket(target, options);
  // Dropped before relocking: if this was the last reference, the transport is destroyed here and
  // not while the mutex is held.
  owner.reset();
  lock.lock();
  // The connection may have been closed while the lock was free. The new socket is then dropped
  // along with the result.
  if (state != Resolved) {
    OZN_NET_LOG(ozn::OZN_DEBUG)
        .put("%s ignoring SetSocket callback in %s state", name_text().c_str(),
             ConnectionStateToCStr(state));
    return;
  }
  if (made.has_value() && made.get_impl()) {
    socket = made.get_impl();
    ChangeState(Connecting);
    return;
  }
  const std::string why =
      made.has_value() ? std::string("no socket for this endpoint") : made.error_message();
  OZN_NET_LOG(ozn::OZN_ERROR)
      .tag("errorCode:NET1")
      .put("%s couldn't get socket: %s", name_text().c_str(), why.c_str());
  // An empty socket (unsupported scheme) must not read as success.
  error = made.has_value() ? generic_error(EPROTONOSUPPORT) : made.error_code();
  ChangeState(Error);
}

// Both the socket's connect and the guard timer report here, each with the number of the attempt
// it belongs to. The first to arrive decides the attempt.
void StreamConnection::ConnectCallback(const boost::system::error_code& ec, uint64_t attempt) {
  handler_executor executor;
  boost::unique_lock<boost::mutex> lock(mutex);
  scope_exit_swapper swapper(pending_action, executor.fn);
  OZN_NET_LOG(ozn::OZN_DEBUG)
      .put("%s ConnectCallback(status: %i-%s)", name_text().c_str(), ec.value(), ec.message().c_str());
  // The state alone cannot expose a stale result. If attempt 1 times out and the next address is
  // being tried as attempt 2, the aborted connect of attempt 1 still arrives in Connecting, but 1
  // differs from 2 and it is ignored.
  if (state != Connecting || attempt != connect_attempt) {
    if (!is_aborted(ec)) {
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Ignoring ConnectCallback in non-connecting state",
                                      name_text().c_str());
    }
    return;
  }
  connect_guard_timer.reset();
  if (!ec) {
    // Known only once the socket is connected, and set before the state change because the
    // Connected line logs it.
    local_endpoint = Endpoint(socket->local_endpoint());
    ChangeState(Connected);
    return;
  }
  if (!is_aborted(ec)) {
    OZN_NET_LOG(ozn::OZN_WARNING)
        .put("%s Couldn't connect to '%s' (error: %i-%s)", name_text().c_str(), remote_endpoint.c_str(),
             ec.value(), ec.message().c_str());
  }
  error = ec;
  // The socket belongs to the failed address; the next attempt gets a fresh one from GetSocket.
  ReleaseSocket();
  // The list is filled only by a lookup, so a connect to a literal address or a unix path goes
  // directly to Error.
  if (!resolved_endpoints.empty()) {
    TryNextResolvedEndpoint();
  } else {
    ChangeState(Error);
  }
}

// Records the peer's certificate in peer_auth and returns text to append to the connect line. The
// text is empty for plain schemes and when the peer sent no certificate. The mutex must be held.
std::string StreamConnection::UpdatePeerAuth() {
  if (!is_tls_scheme(remote_endpoint.scheme()) || !socket) return std::string();
  SSL* ssl = socket->ssl_native_handle();
  if (ssl == nullptr) return std::string();
  // This call returns a counted reference that is not freed here, so X509Certificate has to take
  // it over.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return std::string();
  try {
    boost::intrusive_ptr<const X509Certificate> certificate(new X509Certificate(peer));
    peer_auth = PeerAuthentication(certificate);
    // The full certificate text is built only when trace logging is on; otherwise the line carries
    // just the fingerprint.
    if (NetLogEnabled(ozn::OZN_TRACE)) return " with " + certificate->to_string();
    const auto& digest = peer_auth.certificate_sha256_digest();
    if (!digest) return std::string();
    return string_format(" with certificate with sha256 fingerprint '%s'",
                         hex_string(digest->data(), digest->size()).c_str());
  } catch (const std::exception& e) {
    // The exception stops here, so the change to Connected goes on and the connect handler is
    // still scheduled.
    OZN_NET_LOG(ozn::OZN_WARNING)
        .put("%s Couldn't record the peer's certificate: %s", name_text().c_str(), e.what());
    return std::string();
  }
}

// ---- close ----------------------------------------------------------------

void StreamConnection::CloseLocked(CloseReason reason) {
  if (state == Closing) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s is already closing", name_text().c_str());
    return;
  }
  if (state == Closed) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s is already closed", name_text().c_str());
    return;
  }
  close_reason = reason;
  // Closing and Closed are both entered within this call, so other threads, which read the state
  // under the mutex, do not see Closing.
  ChangeState(Closing);
  ReleaseSocket();
  ChangeState(Closed);
}

void StreamConnection::ReleaseSocket() {
  if (!socket) {
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s socket has already been released", name_text().c_str());
    return;
  }
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s releasing socket", name_text().c_str());
  // The flag is the opposite of the linger option: without linger the argument is true. The
  // connection lets go of its reference right after, so calling this method again does nothing but
  // log.
  socket->async_close(!options.linger);
  socket.reset();
}

// Call this without the mutex, which Name() takes and which cannot be locked twice by one thread.
// The weak pointer comes as an argument because callers have already emptied the member or are
// about to.
void StreamConnection::UnregisterFromTransport(const boost::weak_ptr<Transport>& weak) {
  boost::shared_ptr<Transport> owner = weak.lock();
  const std::string me = Name();
  if (!owner) {
    OZN_NET_LOG(ozn::OZN_TRACE)
        .put("%s Can't unregister from transport - already released", me.c_str());
    return;
  }
  OZN_NET_LOG(ozn::OZN_TRACE)
      .put("%s Unregistering from transport %u", me.c_str(), owner->id());
  owner->UnregisterConnection(id);
}

// Puts the handler into pending_action for the caller's executor, since the mutex is held here.
void StreamConnection::ScheduleConnectHandler(const boost::system::error_code& ec) {
  if (connect_handler_.empty()) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s No user connect handler", name_text().c_str());
    return;
  }
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Scheduling user connect handler", name_text().c_str());
  pending_action = boost::bind(connect_handler_, ec);
  // Clearing it limits the handler to one call: after Connected has scheduled it, a later close
  // finds it empty.
  connect_handler_.clear();
}

// ---- states ---------------------------------------------------------------

void StreamConnection::UpdateNameString() { name_stale = true; }

// Built when a line or a caller first reads it after a change: most
// connections change state several times without any line naming them.
const std::string& StreamConnection::name_text() const {
  // Although const, this rewrites the cached text, so the mutex must be held even for a log line.
  // Code without the lock uses Name(), which returns a copy.
  if (!name_stale) return name;
  name_stale = false;
  const bool client = type == CLIENT;
  // A client is named by where it connects to, a server by where it listens. The sid is -1 while
  // there is no socket.
  name = string_format("StreamConnection[%u %s %s %s sid:%i]", id, ConnectionStateToCStr(state),
                       client ? "to" : "on",
                       client ? remote_endpoint.c_str() : local_endpoint.c_str(),
                       socket ? static_cast<int>(socket->id()) : -1);
  return name;
}

// The mutex must be held. Moving to the current state does nothing, so metrics are not counted
// twice.
void StreamConnection::ChangeState(ConnectionState next) {
  if (next == state) return;
  OnExit(state);
  OZN_NET_LOG(ozn::OZN_TRACE)
      .put("%s Changing state to %s", name_text().c_str(), ConnectionStateToCStr(next));
  // Set before OnEnter because entering may fail and call ChangeState again. Resolving without a
  // transport, for example, moves on to Error from inside OnEnter, and that inner call has to see
  // Resolving as the state it leaves.
  state = next;
  UpdateNameString();
  OnEnter(next);
}

// Takes back what OnEnter reported with true, so each state that calls a metric on entry and is
// handled here is balanced on the way out.
void StreamConnection::OnExit(ConnectionState s) {
  switch (s) {
    case Accepting:
      metrics->on_accepting(false);
      break;
    case Resolving:
      metrics->on_resolving(false);
      break;
    case Connecting:
      metrics->on_connecting(false);
      // Covers the ways out that bypass ConnectCallback, such as a close during the connect.
      connect_guard_timer.reset();
      break;
    case Connected:
      metrics->on_connected(false);
      break;
    case Closing:
      metrics->on_closing(false);
      break;
    case Closed:
      metrics->on_closed(false);
      break;
    case Error:
      metrics->on_error(false);
      break;
    default:
      break;
  }
}

// Does the work of the new state with the mutex held. Calls into the resolver, the timers and the
// socket must therefore not run their callbacks from inside the call, as those callbacks lock the
// same mutex.
void StreamConnection::OnEnter(ConnectionState s) {
  switch (s) {
    case Init:
      break;
    case Accepting:
      metrics->on_accepting(true);
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Accepting", name_text().c_str());
      break;
    case Resolving: {
      metrics->on_resolving(true);
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Resolving", name_text().c_str());
      if (transport.expired()) {
        error = error::make_error_code(error::shut_down);
        ChangeState(Error);
        break;
      }
      boost::weak_ptr<StreamConnection> weak = shared_from_this();
      const std::string current = name_text();
      resolver.Resolve(to_string(endpoint.host()),
                       [weak, current](const std::string&,
                                       const boost::optional<HostNameResolver::address_list>& a,
                                       const boost::system::error_code& ec) {
                         ResolveHandler_(weak, current, a, ec);
                       });
      break;
    }
    case Resolved:
      // A socket handed to the constructor may still be here, and it is not tied to the address
      // just chosen.
      ReleaseSocket();
      if (transport.expired()) {
        error = error::make_error_code(error::shut_down);
        ChangeState(Error);
        break;
      }
      // Deferred, because GetSocket locks the mutex itself. The executor of the method that caused
      // this change runs it.
      pending_action = boost::bind(&StreamConnection::GetSocket, this);
      break;
    case Connecting: {
      metrics->on_connecting(true);
      // Reached without a lookup when the constructor was given no socket, as a literal address
      // does not pass through GetSocket.
      if (!socket) {
        error = generic_error(ENOTCONN);
        ChangeState(Error);
        break;
      }
      // A new number for each entry, so that callbacks of earlier attempts no longer match.
      const uint64_t attempt = ++connect_attempt;
      // 0 (or none) sets no limit; the layers above pick the default.
      const int64_t timeout_ms = options.timeout ? options.timeout->count() : 0;
      // Both callbacks hold this strong reference, so the connection outlives a connect in
      // progress even if its user lets go of it.
      boost::shared_ptr<StreamConnection> self = shared_from_this();
      if (timeout_ms > 0) {
        OZN_NET_LOG(ozn::OZN_DEBUG)
            .put("%s Starting connect guard timer for %li milliseconds", name_text().c_str(),
                 static_cast<long>(timeout_ms));
        // The limit applies to each attempt separately and leaves out the lookup. With 5000 ms and
        // three addresses that do not answer, the connect can take about 15 seconds before it
        // fails.
        connect_guard_timer = timers.Schedule(std::chrono::milliseconds(timeout_ms), [self, attempt] {
          self->ConnectCallback(generic_error(ETIMEDOUT), attempt);
        });
      } else {
        OZN_NET_LOG(ozn::OZN_DEBUG).put("%s No connect time-out", name_text().c_str());
      }
      OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Scheduling async connect", name_text().c_str());
      socket->async_connect(remote_endpoint, [self, attempt](const boost::system::error_code& ec) {
        self->ConnectCallback(ec, attempt);
      });
      break;
    }
    case Connected: {
      metrics->on_connected(true);
      // Comes before the log line and the connect handler, so the handler can already read the
      // peer's authentication.
      const std::string auth = UpdatePeerAuth();
      if (type == CLIENT) {
        OZN_NET_LOG(ozn::OZN_INFO)
            .put("%s Connected from %s to server%s", name_text().c_str(), local_endpoint.c_str(),
                 auth.c_str());
      } else {
        OZN_NET_LOG(ozn::OZN_INFO)
            .put("%s Accepted connection from %s%s", name_text().c_str(), remote_endpoint.c_str(),
                 auth.c_str());
      }
      CleanupAfterResolving();
      // Success is passed explicitly, as the error member may still hold the failure of an earlier
      // address.
      ScheduleConnectHandler(generic_error(0));
      break;
    }
    case Closing:
      // The reason has to be set before Closing is entered, which CloseLocked does.
      metrics->on_close(close_reason.value_or(CloseReason::UNKNOWN));
      metrics->on_closing(true);
      OZN_NET_LOG(ozn::OZN_INFO)
          .put("%s Closing (reason: %s)", name_text().c_str(),
               CloseReasonToCStr(close_reason.value_or(CloseReason::UNKNOWN)));
      break;
    case Closed:
      // If the first address was refused and the close comes during the second attempt, the
      // handler gets the refusal; if nothing had failed yet, it gets operation_aborted.
      metrics->on_closed(true);
      OZN_NET_LOG(ozn::OZN_INFO)
          .put("%s Closed (reason: %s, error: %i-%s)", name_text().c_str(),
               CloseReasonToCStr(close_reason.value_or(CloseReason::UNKNOWN)), error.value(),
               error.message().c_str());
      // A connect ended by a close has not succeeded, even when no step
      // failed before it.
      ScheduleConnectHandler(error ? error : boost::system::error_code(boost::asio::error::operation_aborted));
      break;
    case Error:
      metrics->on_error(true);
      OZN_NET_LOG(ozn::OZN_WARNING)
          .put("%s Error %i-%s", name_text().c_str(), error.value(), error.message().c_str());
      // Error is final for the connect, so the remaining addresses are dropped before the handler
      // is scheduled.
      CleanupAfterResolving();
      ScheduleConnectHandler(error);
      break;
    case Deleted:
      metrics->on_destroyed();
      break;
  }
}

// ---- reads and writes -------------------------------------------------------

void StreamConnection::WriteImpl(const const_buffer_ptr& buffer, const cbyte_array_view& view,
                                 const io_handler& handler) {
  OZN_NET_LOG(ozn::OZN_TRACE)
      .put("%s Write - dispatching buffer: %zu bytes", Name().c_str(),
           buffer ? buffer->size() : std::size_t(0));
  // Writes left to the io thread start there: run them here rather than
  // wrap them for a dispatch that would run them at once anyway.
  if (dispatcher.RunsInThisThread()) {
    // Called without the mutex, which StartIo locks. No extra reference is taken here; StartIo
    // takes one once the operation starts.
    WriteInternal(buffer, view, handler);
    return;
  }
  dispatcher.Dispatch(
      boost::bind(&StreamConnection::WriteInternal, shared_from_this(), buffer, view, handler));
}

void StreamConnection::ReadImpl(const buffer_ptr& buffer, const byte_array_view& view,
                                bool read_all, const io_handler& handler) {
  OZN_NET_LOG(ozn::OZN_TRACE)
      .put("%s Read - dispatching buffer: %zu bytes", Name().c_str(),
           buffer ? buffer->size() : std::size_t(0));
  // A read is mostly started from the completion of the one before, on the
  // dispatcher: run it here rather than wrap it for a dispatch that would
  // run it at once anyway.
  if (dispatcher.RunsInThisThread()) {
    ReadInternal(buffer, view, read_all, handler);
    return;
  }
  // The bound copy of the buffer pointer keeps the memory alive until the dispatcher gets to the
  // read.
  dispatcher.Dispatch(boost::bind(&StreamConnection::ReadInternal, shared_from_this(), buffer,
                                  view, read_all, handler));
}

// Tries to send on the calling thread without the dispatcher and returns how much was taken. Of
// 1000 bytes the socket may take 600, and the other 400 are then left to the caller. A result of 0
// also covers an empty view and a connection that is not connected; no handler is involved.
std::size_t StreamConnection::WriteNowImpl(const cbyte_array_view& view) {
  if (view.empty()) return 0;
  boost::lock_guard<boost::mutex> guard(mutex);
  if (state != Connected || !socket) return 0;
  const std::size_t n = socket->try_send(boost::asio::const_buffer(view.data(), view.size()));
  if (n == 0) return 0;
  OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Wrote %zu of %zu bytes at once", name_text().c_str(), n, view.size());
  // Both ends are reported together, because this part of the write is finished by the time the
  // call returns.
  metrics->on_tx_begin(n);
  metrics->on_tx_end(boost::system::error_code(), n);
  return n;
}

// What tells a write from a read on the one path both take.
struct StreamConnection::IoSide {
  const char* op;          // "Write", "Read"
  const char* busy;        // what the debug line says is going on
  const char* verb;        // "write", "read"
  const char* error_code;  // tag of the "couldn't" line
  const char* bytes_done;  // "bytes_written", "bytes_read"
  // Pointers to members let StartIo and IoCallback report to the right pair of counters without
  // asking which side they serve.
  void (ConnectionMetrics::*begin)(uint64_t);
  void (ConnectionMetrics::*end)(const boost::system::error_code&, uint64_t);
};

namespace {
// Has to live as long as the program, because completions keep a pointer to it rather than a copy.
constexpr StreamConnection::IoSide kWriteSide = {"Write", "Writing buffer", "write", "errorCode:NET6", "bytes_written",
                                                 &ConnectionMetrics::on_tx_begin,
                                                 &ConnectionMetrics::on_tx_end};
constexpr StreamConnection::IoSide kReadSide = {"Read", "Reading into buffer", "read", "errorCode:NET5", "bytes_read",
                                                &ConnectionMetrics::on_rx_begin,
                                                &ConnectionMetrics::on_rx_end};
}  // namespace

// `start(completion)` issues the socket operation; the completion keeps what
// the operation needs alive.
template <typename Start>
void StreamConnection::StartIo(const IoSide& side, std::size_t size, const io_handler& handler,
                               Start&& start) {
  // Held while the operation is started, so the socket cannot be released between the check and
  // the call. The completion locks the same mutex and so must not run from inside start.
  boost::lock_guard<boost::mutex> guard(mutex);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s %s - processing buffer: %zu bytes", name_text().c_str(), side.op, size);
  if (state == Connected && socket && socket->is_open()) {
    ((*metrics).*side.begin)(size);
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s %s: %zu bytes", name_text().c_str(), side.busy, size);
    // The strong reference keeps the connection alive while the operation is pending, and the
    // handler is stored by value because the caller's reference may end before then.
    start([self = shared_from_this(), side = &side, handler](const boost::system::error_code& ec,
                                                             std::size_t bytes) {
      self->IoCallback(*side, ec, bytes, handler);
    });
    return;
  }
  OZN_NET_LOG(ozn::OZN_ERROR)
      .tag(side.error_code)
      .put("%s Couldn't %s data - %s", name_text().c_str(), side.verb,
           state == Connected ? "socket is closed" : "not connected");
  // Posted rather than called: the mutex is held, and a handler that starts another operation
  // would block on it. The connection keeps its state.
  if (handler) dispatcher.Post(boost::bind(handler, generic_error(ENOTCONN), std::size_t(0)));
}

void StreamConnection::WriteInternal(const const_buffer_ptr& buffer, const cbyte_array_view& view,
                                     const io_handler& handler) {
  StartIo(kWriteSide, buffer ? buffer->size() : 0, handler, [&](auto&& done) {
    // The view does not own its bytes, so the completion holds the buffer until the write has
    // finished.
    socket->async_write(boost::asio::const_buffer(view.data(), view.size()),
                        kept_completion([done = std::move(done), buffer](const boost::system::error_code& ec,
                                                                         std::size_t bytes) { done(ec, bytes); }));
  });
}

void StreamConnection::ReadInternal(const buffer_ptr& buffer, const byte_array_view& view,
                                    bool read_all, const io_handler& handler) {
  StartIo(kReadSide, buffer ? buffer->size() : 0, handler, [&](auto&& done) {
    // Holds the buffer as the write does, since the socket fills that memory later. The mode
    // decides whether the read waits for the whole view or completes with what has arrived.
    socket->async_read(boost::asio::mutable_buffer(view.data(), view.size()),
                       kept_completion([done = std::move(done), buffer](const boost::system::error_code& ec,
                                                                        std::size_t bytes) { done(ec, bytes); }),
                       read_all ? SocketReadMode::ReadAll : SocketReadMode::ReadSome);
  });
}

// Ends a read or a write: success goes to the handler, and a failure closes the connection first
// and then goes to the handler.
void StreamConnection::IoCallback(const IoSide& side, const boost::system::error_code& ec,
                                  std::size_t bytes, const io_handler& handler) {
  // These are destroyed in reverse order: the mutex is released, then the transport forgets the
  // connection, and the user's handler runs last. There is no swapper, because the connect handler
  // was already taken when Connected was entered and a close from here leaves nothing pending.
  deferred_io_call user;
  handler_executor unregister;
  boost::lock_guard<boost::mutex> guard(mutex);
  OZN_NET_LOG(ozn::OZN_TRACE)
      .put("%s %sCallback(status: %i-%s, %s: %zu)", name_text().c_str(), side.op, ec.value(),
           ec.message().c_str(), side.bytes_done, bytes);
  // A cancelled operation reaches the metrics but not the user's handler.
  if (is_aborted(ec)) {
    ((*metrics).*side.end)(ec, bytes);
    return;
  }
  if (!is_eof(ec)) ((*metrics).*side.end)(ec, bytes);
  // With a read and a write pending, the first to fail closes the connection. The second then ends
  // here, without a call to its handler and without a second close.
  if (state != Connected) {
    OZN_NET_LOG(ozn::OZN_DEBUG).put("%s Ignoring %sCallback in non-connected state", name_text().c_str(),
                                    side.op);
    return;
  }
  // A transfer can succeed on a socket that has been closed in the meantime. It is treated as a
  // failure with ENOTCONN, though the handler still gets the byte count.
  const bool open = socket && socket->is_open();
  if (!ec && open) {
    if (handler) {
      OZN_NET_LOG(ozn::OZN_TRACE).put("%s %sCallback - calling handler", name_text().c_str(), side.op);
      user.set(handler, ec, bytes);
    }
    return;
  }
  OZN_LIB_LOG(library_log_level, is_eof(ec) ? ozn::OZN_DEBUG : ozn::OZN_WARNING)
      .s2comp(kLogComponent)
      .put("%s %sCallback - closing connection (error: %i-%s, socket: %s)", name_text().c_str(), side.op,
           ec.value(), ec.message().c_str(), open ? "open" : "closed");
  // Set before CloseLocked, because entering Closed logs it.
  error = ec ? ec : generic_error(ENOTCONN);
  if (handler) {
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s %sCallback - calling handler", name_text().c_str(), side.op);
    user.set(handler, error, bytes);
  }
  CloseLocked(is_eof(ec) ? CloseReason::BY_PEER : CloseReason::NETWORK_ERROR);
  // Binding copies the weak pointer, so the reset below does not affect this call; it just keeps a
  // later close from unregistering again. The call waits for the executor because it takes the
  // mutex.
  unregister.fn = boost::bind(&StreamConnection::UnregisterFromTransport, shared_from_this(),
                              transport);
  transport.reset();
}

}  // namespace ozn::net
