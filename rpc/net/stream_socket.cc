/*
 * Takes one stream socket, TCP or Unix, plain or TLS, through opening, connecting or accepting,
 * reading, writing and closing. One template serves the four kinds and picks their differences at
 * compile time. State changes go through ChangeState, which moves the metrics along and marks the
 * cached name stale; outside construction and destruction this happens under mutex_. Connect and
 * accept handlers are called after mutex_ is released. TLS reads, writes and closes run in the
 * session's strand, and one guard timer limits first the server handshake and later the shutdown.
 * A close cancels pending work, enters Closing and finishes in a posted step.
 */
#include "rpc/net/stream_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/core/strings.h"
#include "rpc/net/library_log_level.h"
#include "rpc/net/net_error.h"

namespace ozn::net {

namespace {
// Guards limits, which all TLS sockets of the process share.
std::mutex limits_mutex;
TlsHandshakeLimits limits;
}  // namespace

// Returns a copy, so the caller needs no lock afterwards. Sockets read the limits when they arm
// their timer, so a new value affects later handshakes and shutdowns, not a wait already running.
TlsHandshakeLimits GetTlsHandshakeLimits() {
  std::lock_guard<std::mutex> guard(limits_mutex);
  return limits;
}

void SetTlsHandshakeLimits(const TlsHandshakeLimits& value) {
  std::lock_guard<std::mutex> guard(limits_mutex);
  limits = value;
}

namespace {

// The longest IPv4 text: 6 for the scheme, 15 for the address, 1 for the colon and 5 for the port
// make 27 characters. The subtraction drops the terminating zero, which the buffer does not hold.
constexpr std::size_t kTcpTextMax = sizeof("tcp://255.255.255.255:65535") - 1;

// Writes `value` (below 100000: an octet or a port) at `out` and returns
// the end.
char* put_decimal(char* out, unsigned value) {
  // Counting starts at one, so that 0 still gets a digit. For 443, rest is 44 and then 4, which
  // gives n = 3.
  std::size_t n = 1;
  for (unsigned rest = value / 10; rest != 0; rest /= 10) ++n;
  char* end = out + n;
  // Digits come out lowest first, so they are filled in from the right: 443 writes 3, 4, 4. Since
  // out itself does not move, out + n is the end of the text.
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (end != out);
  return out + n;
}

// "tcp://%s:%u" of the address's text and the port. Both ends of every
// set-up are named, so the IPv4 form is written in one buffer.
std::string tcp_text(const boost::asio::ip::tcp::endpoint& ep) {
  const boost::asio::ip::address address = ep.address();
  // Only the dotted form is sure to fit the fixed buffer, so any other address is built in a
  // growing string.
  if (!address.is_v4()) {
    std::string text = "tcp://" + address.to_string();
    text += ':';
    detail::append_decimal(text, ep.port());
    return text;
  }
  char buffer[kTcpTextMax];
  char* out = buffer;
  std::memcpy(out, "tcp://", 6);
  out += 6;
  const boost::asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *out++ = '.';
    out = put_decimal(out, bytes[i]);
  }
  *out++ = ':';
  out = put_decimal(out, ep.port());
  // The buffer is not zero-terminated, so the string is made from its two ends.
  return std::string(buffer, out);
}

template <typename Query>
std::string tcp_query(const boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec,
                      Query query) {
  // A closed socket reports EBADF without a system call. Both failures return the text "error" and
  // set ec, so callers should test ec and not the text.
  if (!socket.is_open()) {
    ec = boost::system::error_code(EBADF, boost::system::system_category());
    return "error";
  }
  const boost::asio::ip::tcp::endpoint ep = query(ec);
  if (ec) return "error";
  return tcp_text(ep);
}

}  // namespace

std::string socket_local_endpoint(const boost::asio::ip::tcp::socket& socket,
                                  boost::system::error_code& ec) {
  return tcp_query(socket, ec, [&](boost::system::error_code& e) { return socket.local_endpoint(e); });
}

std::string socket_remote_endpoint(const boost::asio::ip::tcp::socket& socket,
                                   boost::system::error_code& ec) {
  return tcp_query(socket, ec,
                   [&](boost::system::error_code& e) { return socket.remote_endpoint(e); });
}

// Tries the cheap forms first: "*", then a dotted quad, then the general IPv4 parser, then
// make_address for the rest. Nothing is resolved here, so a host name such as "localhost" ends in
// the system_error that make_address throws.
template <>
boost::asio::ip::tcp::endpoint endpoint_cast<boost::asio::ip::tcp::endpoint>(
    const Endpoint& endpoint) {
  const boost::string_ref host = endpoint.host();
  if (host == "*") {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), endpoint.port());
  }
  boost::string_ref literal = host;
  // "[::1]" becomes "::1", as the parser takes no brackets. The size test leaves "[]" whole, to be
  // rejected by make_address, instead of reducing it to an empty string.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  // Every open and connect casts its endpoint, nearly always an IPv4 one.
  boost::asio::ip::address_v4::bytes_type bytes;
  if (detail::parse_dotted_quad(literal, bytes)) {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4(bytes), endpoint.port());
  }
  const std::string text = ozn::to_string(literal);
  // Text without a colon can only be IPv4, which the general parser tries
  // second, after failing at IPv6.
  if (text.find(':') == std::string::npos) {
    boost::system::error_code ec;
    const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(text, ec);
    // A failure here is not final: the text falls through to make_address, which raises the error
    // for the caller.
    if (!ec) return boost::asio::ip::tcp::endpoint(v4, endpoint.port());
  }
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(text), endpoint.port());
}

template <>
boost::asio::local::stream_protocol::endpoint
endpoint_cast<boost::asio::local::stream_protocol::endpoint>(const Endpoint& endpoint) {
  const boost::string_ref path = endpoint.path();
  // Linux gives a Unix socket address 108 bytes for its path, terminating zero included, so 107
  // characters is the longest accepted here.
  if (path.size() >= 108) {
    throw boost::system::system_error(
        boost::system::error_code(ENAMETOOLONG, boost::system::system_category()),
        "endpoint_cast");
  }
  // The length is passed along because a string_ref need not be zero-terminated.
  return boost::asio::local::stream_protocol::endpoint(std::string_view(path.data(), path.size()));
}

// ---------------------------------------------------------------------------

namespace {

// `peer`, when known, is the address the accept returned, which spares a
// getpeername.
std::string peer_text(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint* peer,
                      const std::string_view* /*own_path*/, boost::system::error_code& ec) {
  if (peer != nullptr) return tcp_text(*peer);
  return socket_remote_endpoint(s, ec);
}
// `own_path`, when known, is the listener's path, which spares a
// getsockname.
std::string peer_text(boost::asio::local::stream_protocol::socket& s,
                      const boost::asio::local::stream_protocol::endpoint* peer,
                      const std::string_view* own_path, boost::system::error_code& ec) {
  if (peer == nullptr) return socket_remote_endpoint(s, ec);
  // No call on this path can set ec, so it stays as the caller passed it.
  if (own_path != nullptr) {
    return detail::socket_remote_endpoint_bound_at(*peer, *own_path, s.native_handle());
  }
  // The peer is known but our own path is not, and the helper needs both, so the socket is asked
  // for its address.
  const boost::asio::local::stream_protocol::endpoint own = s.local_endpoint(ec);
  if (ec) return "error";
  return detail::socket_remote_endpoint(*peer, own, s.native_handle());
}
template <typename Lowest>
std::string own_text(Lowest& s, boost::system::error_code& ec) {
  return socket_local_endpoint(s, ec);
}

}  // namespace

#define SOCK_LOG(level) OZN_NET_LOG(level)

template <typename P>
StreamSocketImpl<P>::StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool server,
                                      boost::asio::io_service& io, SocketMetrics metrics)
    : StreamSocket(id),
      endpoint_(endpoint),
      server_(server),
      io_(io),
      metrics_(std::move(metrics)) {
  // Thrown before on_create(), so the metrics do not count a socket that was not made. The
  // destructor does not run for it either.
  if constexpr (traits::tls) throw exception("StreamSocket: a TLS socket needs a security context");
  // Not locked: no other thread can reach the socket before it is made.
  update_name_str();
  // The name is built here with f:-1, as there is no socket_ yet. It stays right for the next
  // trace, because the new socket has no descriptor until it is opened or accepted.
  SOCK_LOG(ozn::OZN_TRACE).put("%s Is being created", name_str().c_str());
  // Shared, because the handlers of running reads and writes hold references of their own.
  if constexpr (!traits::tls) socket_ = boost::make_shared<socket_type>(io_);
  metrics_.on_create();
  SOCK_LOG(ozn::OZN_TRACE).put("%s Created", name_str().c_str());
}

template <typename P>
StreamSocketImpl<P>::StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool server,
                                      boost::asio::io_service& io,
                                      const boost::intrusive_ptr<SecurityContext>& context,
                                      SocketMetrics metrics)
    : StreamSocket(id),
      endpoint_(endpoint),
      server_(server),
      context_(context),
      io_(io),
      metrics_(std::move(metrics)) {
  // Refuses a plain kind as well as a null context, again before the metrics count the socket.
  if (!traits::tls || !context_) {
    throw exception("StreamSocket: a TLS socket needs a security context");
  }
  // Not locked: no other thread can reach the socket before it is made.
  update_name_str();
  SOCK_LOG(ozn::OZN_TRACE).put("%s Is being created", name_str().c_str());
  if constexpr (traits::tls) {
    socket_ = boost::make_shared<socket_type>(io_, context_->ssl_context());
    // Made only for TLS kinds; in plain kinds the pointer stays null, which is why on_accept_done
    // tests it.
    guard_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
  }
  metrics_.on_create();
  SOCK_LOG(ozn::OZN_TRACE).put("%s Created", name_str().c_str());
}

template <typename P>
StreamSocketImpl<P>::~StreamSocketImpl() {
  // An exception leaving a destructor would end the process without a trace of its cause, so it is
  // caught and logged first.
  try {
    // Not locked: every handler of ours holds a strong reference, so no
    // other thread can reach the socket once the last one is gone.
    SOCK_LOG(ozn::OZN_TRACE).put("%s Is being destroyed", name_str().c_str());
    if (state_ != Closing && state_ != Closed) {
      SOCK_LOG(ozn::OZN_TRACE).put("%s Attempting to close from destructor", name_str().c_str());
      Cancel();
      // DoClose does nothing outside Closing, so the state has to change before the call.
      ChangeState(Closing);
      // Closes at once without a shutdown. The TLS shutdown path calls shared_from_this(), which
      // throws once the last strong reference is gone.
      DoClose(false);
    } else {
      SOCK_LOG(ozn::OZN_TRACE).put("%s Not closing - already scheduled", name_str().c_str());
      SOCK_LOG(ozn::OZN_TRACE).put("%s Destroyed", name_str().c_str());
    }
    // Takes the socket out of the metrics of its last state and counts it as destroyed.
    ChangeState(Deleted);
    guard_timer_.reset();
    socket_.reset();
    // The session was built from the context's SSL context, so the context is released last.
    context_.reset();
  } catch (...) {
    ::ozn::LogExceptionAndAbort("~StreamSocketImpl", "errorCode:NET9999", kLogComponent, library_log_level);
  }
}

template <typename P>
const char* StreamSocketImpl<P>::to_cstr(State state) {
  // Without a default label the compiler can warn about a state that was added but not named here.
  // A value outside the enum falls through to the text below.
  switch (state) {
    case Init:
      return "Init";
    case Open:
      return "Open";
    case Accepting:
      return "Accepting";
    case Connected:
      return "Connected";
    case Closing:
      return "Closing";
    case Closed:
      return "Closed";
    case Deleted:
      return "Deleted";
  }
  return "<StreamSocket::State::INVALID>";
}

template <typename P>
int StreamSocketImpl<P>::get_inode(int fd) {
  // Values below 1 come back unchanged, so a missing descriptor, -1, shows as -1 without a system
  // call.
  if (fd < 1) return fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  // Narrowed to 32 bits, so a large inode number loses its upper part: 4294967301 shows as 5.
  return static_cast<int32_t>(st.st_ino);
}

template <typename P>
typename StreamSocketImpl<P>::State StreamSocketImpl<P>::state() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

template <typename P>
std::string StreamSocketImpl<P>::name() const {
  // Copies the name while locked, as name_str() returns a reference into the cache that another
  // thread may rebuild.
  std::lock_guard<std::mutex> guard(mutex_);
  return name_str();
}

template <typename P>
void StreamSocketImpl<P>::update_name_str() {
  // Must follow a change of state_, local_ or remote_. The descriptor is looked at only when the
  // name is rebuilt, so opening and closing rely on the ChangeState after them to refresh it.
  name_stale_ = true;
}

// Built when first read after a change: most sockets go through all their
// states without any line naming them.
template <typename P>
const std::string& StreamSocketImpl<P>::name_str() const {
  // Although const, this writes the cached name, so the caller holds mutex_, except during
  // construction and destruction.
  if (!name_stale_) return name_;
  name_stale_ = false;
  int fd = -1;
  if (socket_) {
    auto& lowest = traits::lowest(*socket_);
    if (lowest.is_open()) fd = static_cast<int>(lowest.native_handle());
  }
  // The fstat runs only when the descriptor number differs from the last one seen, so a plain
  // state change costs no system call.
  if (fd != name_fd_) {
    name_fd_ = fd;
    name_inode_ = get_inode(fd);
  }
  const int inode = name_inode_;
  const char* state_text = to_cstr(state_);
  // A server reads "own endpoint <- peer" and a client "local address -> target", with "?" for a
  // side not known yet. A client that has not connected ends in "? -> " and its target.
  if constexpr (!traits::unix_domain) {
    name_ = ozn::string_format("StreamSocket[%u %s f:%i i:%i", id(), state_text, fd, inode);
    if (server_) {
      if (!remote_.empty()) {
        const Endpoint remote(remote_);
        ozn::string_append(name_, " %s <- %s:%u", endpoint_.c_str(),
                           ozn::to_string(remote.host()).c_str(),
                           static_cast<unsigned>(remote.port()));
      } else {
        ozn::string_append(name_, " %s <- ?", endpoint_.c_str());
      }
    } else if (!local_.empty()) {
      const Endpoint local(local_);
      ozn::string_append(name_, " %s:%u -> %s", ozn::to_string(local.host()).c_str(),
                         static_cast<unsigned>(local.port()), endpoint_.c_str());
    } else {
      ozn::string_append(name_, " ? -> %s", endpoint_.c_str());
    }
  } else {
    // Unix paths have no port to split off and are printed whole. The space at the end of the
    // format separates them from the inode.
    name_ = ozn::string_format("StreamSocket[%u %s f:%i i:%i ", id(), state_text, fd, inode);
    if (server_) {
      ozn::string_append(name_, "%s <- %s", endpoint_.c_str(),
                         remote_.empty() ? "?" : remote_.c_str());
    } else {
      ozn::string_append(name_, "%s -> %s", local_.c_str(), endpoint_.c_str());
    }
  }
  name_ += "]";
  return name_;
}

template <typename P>
void StreamSocketImpl<P>::ChangeState(State state) {
  // Entering the same state twice would repeat its metrics, so it counts as no change.
  if (state == state_) return;
  OnExit(state_);
  // Logged before the assignment, so the name shows the old state and the text the new one.
  SOCK_LOG(ozn::OZN_TRACE).put("%s Changing state to %s", name_str().c_str(), to_cstr(state));
  state_ = state;
  // Marked after the assignment and before OnEnter, so a name built from here on shows the new
  // state.
  update_name_str();
  OnEnter(state);
}

template <typename P>
void StreamSocketImpl<P>::OnEnter(State state) {
  switch (state) {
    case Open:
      // The second argument is true for a client and false for a server; OnExit passes the same
      // value, so the two calls match.
      metrics_.on_open(true, !server_);
      break;
    case Connected:
      metrics_.on_connected(true);
      break;
    case Closing:
      // Closing counts one close event and also marks the socket as being in this state. The
      // reason is UNKNOWN because async_close is given only a shutdown flag.
      metrics_.on_close(CloseReason::UNKNOWN);
      metrics_.on_closing(true);
      break;
    case Closed:
      metrics_.on_closed(true);
      break;
    case Deleted:
      metrics_.on_destroyed();
      break;
    default:
      break;
  }
}

template <typename P>
void StreamSocketImpl<P>::OnExit(State state) {
  // Undoes the true calls of OnEnter with false. The close and destroy events have no counterpart,
  // as they are not states to leave.
  switch (state) {
    case Open:
      metrics_.on_open(false, !server_);
      break;
    case Connected:
      metrics_.on_connected(false);
      break;
    case Closing:
      metrics_.on_closing(false);
      break;
    case Closed:
      metrics_.on_closed(false);
      break;
    default:
      break;
  }
}

// TCP needs the address to choose between IPv4 and IPv6, while a Unix socket opens without one, so
// a path that is too long shows up only in async_connect. A failed cast or open throws before
// ChangeState and leaves the state as it was.
template <typename P>
void StreamSocketImpl<P>::open(const Endpoint& endpoint) {
  std::lock_guard<std::mutex> guard(mutex_);
  SOCK_LOG(ozn::OZN_TRACE).put("%s open", name_str().c_str());
  if constexpr (traits::unix_domain) {
    lowest_layer().open(boost::asio::local::stream_protocol());
  } else {
    lowest_layer().open(cast(endpoint).protocol());
  }
  ChangeState(Open);
}

template <typename P>
void StreamSocketImpl<P>::async_connect(const Endpoint& endpoint, const connect_handler& done) {
  std::lock_guard<std::mutex> guard(mutex_);
  SOCK_LOG(ozn::OZN_TRACE).put("%s async_connect", name_str().c_str());
  // Moved into the connect below: each copy would clone the handler and
  // count the reference once more.
  auto completion = [self = this->shared_from_this(), done](const boost::system::error_code& result) {
    self->on_connect(result, done);
  };
  peer_address address;
  // The failure is posted, not called directly: on_connect locks mutex_, which is held here and is
  // not recursive.
  try {
    address = cast(endpoint);
  } catch (const boost::system::system_error& e) {
    // A Unix path too long for a socket address: a failed connect, reported
    // like any other, not an exception on an I/O thread.
    boost::asio::post(io_, [completion, ec = e.code()] { completion(ec); });
    return;
  }
  if constexpr (traits::tls) {
    // A bare pointer is enough: the completion captured next to it holds a strong reference to
    // this object, which owns the session.
    socket_type* tls = socket_.get();
    lowest_layer().async_connect(address, [tls, completion = std::move(completion)](const boost::system::error_code& r) {
      tls->handle_connect(completion, r);
    });
  } else {
    lowest_layer().async_connect(address, std::move(completion));
  }
}

// A client opens and then connects to its own endpoint: that address is
// cast once (mutex_ held). Any other endpoint is cast each time.
template <typename P>
typename StreamSocketImpl<P>::peer_address StreamSocketImpl<P>::cast(const Endpoint& endpoint) {
  if (endpoint != endpoint_) return endpoint_cast<peer_address>(endpoint);
  // Filled by the first cast that succeeds; a cast that throws leaves it empty, so the next call
  // tries again.
  if (!cast_address_) cast_address_ = endpoint_cast<peer_address>(endpoint_);
  return *cast_address_;
}

// Requests and replies are single small writes waiting on each other: Nagle's
// algorithm would hold the next one back until the last was acknowledged.
template <typename P>
void StreamSocketImpl<P>::set_no_delay() {
  if constexpr (!traits::unix_domain) {
    // A failure is ignored because the connection still works without the option, only with
    // possible delays. Unix sockets have no such algorithm.
    boost::system::error_code ignored;
    lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }
}

// The inner block ends the lock before done is called, so done may call straight back into this
// socket. A failed connect leaves the state unchanged and is reported through done.
template <typename P>
void StreamSocketImpl<P>::on_connect(const boost::system::error_code& result,
                                     const connect_handler& done) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    SOCK_LOG(ozn::OZN_TRACE).put("%s on_connect %i-%s", name_str().c_str(), result.value(),
                                 result.message().c_str());
    metrics_.on_connect(result);
    if (!result) {
      set_no_delay();
      boost::system::error_code ec;
      std::string text = own_text(lowest_layer(), ec);
      // Our own address is read only now, since the system usually picks the port during the
      // connect. Failing to read it does not fail the connect: the name shows "error" and the
      // socket still becomes Connected.
      local_ = ec ? std::string("error") : (traits::tls ? "ssl-" + text : std::move(text));
      update_name_str();
      if (ec) {
        OZN_NET_LOG(ozn::OZN_ERROR)
            .tag("errorCode:NET30")
            .put("%s failed to get local endpoint: %i-%s", name_str().c_str(), ec.value(),
                 ec.message().c_str());
      }
      ChangeState(Connected);
    }
  }
  if (done) done(result);
}

// For callers without the peer's address; the null pointers make peer_text ask the system for it.
template <typename P>
void StreamSocketImpl<P>::on_accept(const boost::system::error_code& result,
                                    const connect_handler& done) {
  on_accept(result, nullptr, nullptr, done);
}

template <typename P>
void StreamSocketImpl<P>::on_accept(const boost::system::error_code& result,
                                    const peer_address* peer, const std::string_view* own_path,
                                    const connect_handler& done) {
  // A unique_lock, because each path has to release it by hand before calling done.
  std::unique_lock<std::mutex> lock(mutex_);
  SOCK_LOG(ozn::OZN_TRACE).put("%s on_accept %i-%s", name_str().c_str(), result.value(),
                               result.message().c_str());
  // A failed accept leaves the state, the name and the socket options as they are.
  if (result) {
    lock.unlock();
    if (done) done(result);
    return;
  }
  set_no_delay();
  boost::system::error_code ec;
  std::string text = peer_text(lowest_layer(), peer, own_path, ec);
  remote_ = ec ? std::string("error") : (traits::tls ? "ssl-" + text : std::move(text));
  update_name_str();
  if (ec) {
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET30")
        .put("%s failed to get remote endpoint: %i-%s", name_str().c_str(), ec.value(),
             ec.message().c_str());
  }
  // A plain socket is ready as soon as it is accepted. A TLS one stays in Accepting until
  // on_accept_done hears that the handshake succeeded.
  if constexpr (!traits::tls) {
    ChangeState(Connected);
    lock.unlock();
    if (done) done(result);
  } else {
    ChangeState(Accepting);
    boost::shared_ptr<StreamSocketImpl> self = this->shared_from_this();
    // The strong reference keeps this object alive until the handshake ends, whatever the caller
    // does with its own.
    socket_->on_accept([self, done](const boost::system::error_code& r) {
      self->on_accept_done(r, done);
    });
    // A peer that connects and never finishes its handshake is cut off.
    guard_fired_ = false;
    guard_timer_->expires_after(GetTlsHandshakeLimits().server_handshake_timeout);
    // Weak, so that a waiting timer does not prolong the socket's life.
    boost::weak_ptr<StreamSocketImpl> weak = self;
    guard_timer_->async_wait(boost::asio::bind_executor(socket_->strand(), [weak](const boost::system::error_code& e) {
      if (e) return;
      boost::shared_ptr<StreamSocketImpl> s = weak.lock();
      if (!s) return;
      std::lock_guard<std::mutex> g(s->mutex_);
      // Cancelling a timer cannot call back a handler that is already queued, so this one may run
      // after the handshake has ended and must then do nothing.
      if (s->state_ != Accepting) return;
      s->guard_fired_ = true;
      SOCK_LOG(ozn::OZN_DEBUG).put("%s TLS handshake timed out", s->name_str().c_str());
      boost::system::error_code ignored;
      // Breaking the connection makes the handshake fail, which leads to on_accept_done. The timer
      // does not call done itself, so done is not called twice.
      s->lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
      s->lowest_layer().cancel(ignored);
    }));
  }
}

template <typename P>
void StreamSocketImpl<P>::on_accept_done(const boost::system::error_code& result,
                                         const connect_handler& done) {
  boost::system::error_code reported = result;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    SOCK_LOG(ozn::OZN_TRACE).put("%s on_accept_done %i-%s", name_str().c_str(), result.value(),
                                 result.message().c_str());
    if (guard_timer_) guard_timer_->cancel();
    // The handshake's own error would only tell of a broken connection, so when the guard caused
    // it the caller is told timed_out instead.
    if (result && guard_fired_) reported = error::make_error_code(error::timed_out);
    // A failed handshake leaves the state at Accepting; this method does not close the socket.
    if (!result) ChangeState(Connected);
  }
  if (done) done(reported);
}

// ReadAll completes once the buffer is full or an error occurs; the other mode completes with
// whatever arrives first. The buffer describes memory of the caller, which has to stay valid until
// done runs.
template <typename P>
void StreamSocketImpl<P>::async_read(const boost::asio::mutable_buffer& buffer, io_handler done,
                                     SocketReadMode mode) {
  std::lock_guard<std::mutex> guard(mutex_);
  SOCK_LOG(ozn::OZN_TRACE).put("%s async_read", name_str().c_str());
  // Counts the bytes asked for, which can be more than the read delivers.
  metrics_.on_rx_begin(buffer.size());
  // A composed read goes on touching the asio socket after each part; the
  // handler keeps it alive, since a close may drop our last reference first.
  if constexpr (traits::tls) {
    in_strand(std::move(done), [buffer, mode](socket_type& tls, auto&& finish) {
      if (mode == SocketReadMode::ReadAll) {
        boost::asio::async_read(tls.stream(), buffer, std::move(finish));
      } else {
        tls.stream().async_read_some(buffer, std::move(finish));
      }
    });
  } else {
    auto handler = [keep = socket_, done = std::move(done)](const boost::system::error_code& ec,
                                                            std::size_t n) { done(ec, n); };
    if (mode == SocketReadMode::ReadAll) {
      boost::asio::async_read(*socket_, buffer, std::move(handler));
    } else {
      socket_->async_receive(buffer, std::move(handler));
    }
  }
}

// Completes once the whole buffer is sent or an error occurs. The caller keeps the bytes valid
// until then, and starts no other write meanwhile, as the parts of two composed writes could mix
// on the stream.
template <typename P>
void StreamSocketImpl<P>::async_write(const boost::asio::const_buffer& buffer,
                                      io_handler done) {
  std::lock_guard<std::mutex> guard(mutex_);
  SOCK_LOG(ozn::OZN_TRACE).put("%s async_write", name_str().c_str());
  metrics_.on_tx_begin(buffer.size());
  if constexpr (traits::tls) {
    in_strand(std::move(done), [buffer](socket_type& tls, auto&& finish) {
      boost::asio::async_write(tls.stream(), buffer, std::move(finish));
    });
  } else {
    // Holds socket_ for the same reason as in async_read: a composed write starts further sends
    // after the first.
    auto handler = [keep = socket_, done = std::move(done)](const boost::system::error_code& ec,
                                                            std::size_t n) { done(ec, n); };
    boost::asio::async_write(*socket_, buffer, std::move(handler));
  }
}

// TLS kinds. `start(session, finish)` issues the operation in the strand;
// `finish`, bound to the strand, keeps the session alive until the last
// step and hands `done` out of the strand (deferred: it runs on this
// thread once the strand's turn is over), so that the caller's handler
// (which often hands on many frames, or starts the next operation) never
// holds the session's other direction back.
template <typename P>
template <typename Start>
void StreamSocketImpl<P>::in_strand(io_handler done, Start start) {
  // An SSL session must not be used by two threads at once, and a read and a write both work on
  // it, so both are started and continued in its strand.
  if constexpr (traits::tls) {
    const auto& strand = socket_->strand();
    auto finish = boost::asio::bind_executor(
        strand, [keep = socket_, done = std::move(done)](const boost::system::error_code& ec, std::size_t n) mutable {
          boost::asio::defer(keep->strand().get_inner_executor(), [done = std::move(done), ec, n] { done(ec, n); });
        });
    // Dispatch runs the function at once if the caller is already in the strand. In that case
    // start runs with mutex_ held by async_read or async_write, so it must not lock it.
    boost::asio::dispatch(strand, [keep = socket_, start = std::move(start), finish = std::move(finish)]() mutable {
      start(*keep, std::move(finish));
    });
  }
}

template <typename P>
std::size_t StreamSocketImpl<P>::try_send(const boost::asio::const_buffer& buffer) {
  // TLS bytes have to pass through the session, so nothing can be sent directly; 0 tells the
  // caller that all of the buffer is still to be sent.
  if constexpr (traits::tls) {
    return 0;
  } else {
    // Under the mutex, so the descriptor cannot be closed (and reused) while
    // the send runs.
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != Connected || !socket_->is_open()) return 0;
    // Neither blocks on a full send buffer nor raises SIGPIPE if the peer is gone. It may take
    // only a part: if 1000 of 4096 bytes fit, 1000 is returned and the other 3096 remain the
    // caller's to send.
    const ssize_t n =
        ::send(socket_->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full buffer and an error both give 0, so the caller cannot tell them apart here.
    if (n <= 0) return 0;
    // Counts only what was accepted, so that sending the rest through async_write does not count
    // these bytes again.
    metrics_.on_tx_begin(static_cast<uint64_t>(n));
    return static_cast<std::size_t>(n);
  }
}

// Pending operations end with operation_aborted, and their handlers still run. An error from the
// cancel itself is only logged. Called with mutex_ held, or from the destructor.
template <typename P>
void StreamSocketImpl<P>::Cancel() {
  boost::system::error_code ec;
  lowest_layer().cancel(ec);
  SOCK_LOG(ozn::OZN_TRACE).put("%s socket.cancel(): %i-%s", name_str().c_str(), ec.value(),
                               ec.message().c_str());
}

template <typename P>
void StreamSocketImpl<P>::async_close(bool shutdown) {
  std::lock_guard<std::mutex> guard(mutex_);
  SOCK_LOG(ozn::OZN_TRACE).put("%s async_close", name_str().c_str());
  // The first close wins: a later call changes nothing, even if it passes a different shutdown
  // flag.
  if (state_ == Closing || state_ == Closed) {
    SOCK_LOG(ozn::OZN_DEBUG).put("%s Not closing - already scheduled", name_str().c_str());
    return;
  }
  Cancel();
  // Set at once and not in the posted step, so that try_send refuses from here on and a second
  // async_close returns early.
  ChangeState(Closing);
  SOCK_LOG(ozn::OZN_TRACE).put("%s Posting async close (shutdown=%s)", name_str().c_str(),
                               shutdown ? "true" : "false");
  // Keeps the object alive until the posted step has run. Posting, unlike dispatching, does not
  // run the step inside this call, where Close would wait for the mutex_ already held.
  boost::shared_ptr<StreamSocketImpl> self = this->shared_from_this();
  if constexpr (traits::tls) {
    // The close-notify is a write of the session.
    boost::asio::post(socket_->strand(), [self, shutdown] { self->Close(shutdown); });
  } else {
    boost::asio::post(io_, [self, shutdown] { self->Close(shutdown); });
  }
}

// The locked entry for the posted step. The destructor calls DoClose directly, without the lock.
template <typename P>
void StreamSocketImpl<P>::Close(bool shutdown) {
  std::lock_guard<std::mutex> guard(mutex_);
  DoClose(shutdown);
}

template <typename P>
void StreamSocketImpl<P>::DoClose(bool shutdown) {
  SOCK_LOG(ozn::OZN_TRACE).put("%s DoClose", name_str().c_str());
  // Only a socket in Closing goes further, so callers set that state first.
  if (state_ != Closing) {
    SOCK_LOG(ozn::OZN_TRACE).put("%s Not closing - already closed", name_str().c_str());
    return;
  }
  if (shutdown) {
    SOCK_LOG(ozn::OZN_TRACE).put("%s calling socket.shutdown(both)", name_str().c_str());
    if constexpr (traits::tls) {
      // The close-notify exchange runs asynchronously under a time limit, so a
      // peer that never answers cannot hold an io thread.
      boost::shared_ptr<StreamSocketImpl> self = this->shared_from_this();
      // Called in the strand (Close).
      socket_->stream().async_shutdown(
          boost::asio::bind_executor(socket_->strand(), [self](const boost::system::error_code& ec) {
            std::lock_guard<std::mutex> g(self->mutex_);
            SOCK_LOG(ozn::OZN_TRACE).put("%s socket.shutdown(): %i-%s", self->name_str().c_str(),
                                         ec.value(), ec.message().c_str());
            // Stops the time limit. If it has already run out, this has no effect.
            self->guard_timer_->cancel();
            // Runs whatever the result, so a peer that has gone or does not answer still leads to
            // a closed descriptor.
            self->FinishClose();
          }));
      // The timer is the one that guarded the handshake. Setting a new expiry cancels a wait still
      // pending, whose handler then gets an error and returns.
      guard_timer_->expires_after(GetTlsHandshakeLimits().shutdown_timeout);
      boost::weak_ptr<StreamSocketImpl> weak = self;
      guard_timer_->async_wait(boost::asio::bind_executor(socket_->strand(), [weak](const boost::system::error_code& e) {
        if (e) return;
        boost::shared_ptr<StreamSocketImpl> s = weak.lock();
        if (!s) return;
        std::lock_guard<std::mutex> g(s->mutex_);
        boost::system::error_code ignored;
        // Does not close the socket: breaking the connection ends the pending async_shutdown,
        // whose handler then calls FinishClose.
        s->lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
        s->lowest_layer().cancel(ignored);
      }));
      // The descriptor has to stay open for the exchange, so closing is left to the handler above.
      return;
    } else {
      boost::system::error_code ec;
      lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
      SOCK_LOG(ozn::OZN_TRACE).put("%s socket.shutdown(): %i-%s", name_str().c_str(), ec.value(),
                                   ec.message().c_str());
    }
  }
  FinishClose();
}

template <typename P>
void StreamSocketImpl<P>::FinishClose() {
  // Closes only once, and only after Closing was entered.
  if (state_ != Closing) return;
  SOCK_LOG(ozn::OZN_TRACE).put("%s calling socket.close()", name_str().c_str());
  boost::system::error_code ec;
  lowest_layer().close(ec);
  SOCK_LOG(ozn::OZN_TRACE).put("%s socket.close(): %i-%s", name_str().c_str(), ec.value(),
                               ec.message().c_str());
  // Entered even if close() reported an error, which is only logged.
  ChangeState(Closed);
}

template <typename P>
bool StreamSocketImpl<P>::is_open() const {
  const auto& lowest = traits::lowest(*socket_);
  // A TLS socket counts as open only after its handshake, so a connected descriptor alone is not
  // enough.
  if constexpr (traits::tls) {
    return lowest.is_open() && socket_->handshake_completed();
  } else {
    return lowest.is_open();
  }
}

template <typename P>
void StreamSocketImpl<P>::use_security_context(const boost::intrusive_ptr<SecurityContext>& context) {
  if constexpr (traits::tls) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A null context or the one already in use changes nothing. Plain kinds ignore the call
    // altogether.
    if (!context || context == context_) return;
    // The session then verifies its peer with the new context's trust store
    // and callback, and presents the new context's certificate.
    if (SSL_set_SSL_CTX(socket_->stream().native_handle(), context->ssl_context().native_handle()) == nullptr) return;
    // Replaced only after the session took the new context, so context_ still names the one in use
    // when the switch fails.
    context_ = context;
  }
}

// The session keeps ownership of the handle, so it must not be freed by the caller or used after
// the socket is gone. Plain kinds have no session and return null.
template <typename P>
SSL* StreamSocketImpl<P>::ssl_native_handle() {
  if constexpr (traits::tls) {
    return socket_->stream().native_handle();
  } else {
    return nullptr;
  }
}

// The member definitions are in this source file, so the kinds used elsewhere have to be
// instantiated here. A new protocol needs its own line, or linking fails.
template class StreamSocketImpl<boost::asio::ip::tcp>;
template class StreamSocketImpl<boost::asio::local::stream_protocol>;
template class StreamSocketImpl<ssl_protocol<boost::asio::ip::tcp>>;
template class StreamSocketImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

}  // namespace ozn::net
