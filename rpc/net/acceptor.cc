#include "rpc/net/acceptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "common/core/strings.h"
#include "rpc/net/library_log_level.h"

namespace ozn::net {

std::atomic<uint32_t> StreamAcceptor::ID{0};

namespace detail {

namespace {
// Socket paths bound by this process and the bind that owns each. A claim
// keeps the endpoint whose text its key views, so no path is copied.
struct SocketFileClaim {
  Endpoint endpoint;
  uint64_t bind;
};
std::mutex socket_files_mutex;
std::unordered_map<std::string_view, SocketFileClaim>& socket_files() {
  static std::unordered_map<std::string_view, SocketFileClaim> files;
  return files;
}
}  // namespace

std::string_view socket_file_path(const Endpoint& endpoint) {
  const boost::string_ref path = endpoint.path();
  if (path.empty()) return std::string_view("");
  return std::string_view(path.data(), path.size());
}

void claim_socket_file(const Endpoint& endpoint, uint64_t bind) {
  const std::string_view path = socket_file_path(endpoint);
  std::lock_guard<std::mutex> guard(socket_files_mutex);
  auto [claim, added] = socket_files().try_emplace(path, SocketFileClaim{endpoint, bind});
  // A claim made before keeps its endpoint, whose text its key views.
  if (!added) claim->second.bind = bind;
}

// `name()` gives the caller's name for the log lines, built only for a line
// that is written.
template <typename Name>
bool unlink_named_socket_file(const Name& name, std::string_view path, const char* when,
                              const std::optional<FileIdentity>& only) {
  // NUL-terminated: a view of an endpoint's text, which it ends.
  const char* file = path.data();
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Attempting to unlink file %s", name().c_str(), when);
  struct stat st;
  if (::lstat(file, &st) != 0) {
    if (errno == ENOENT) return true;
    const int err = errno;
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET31")
        .put("%s Failed to unlink file %s (error: %i)", name().c_str(), when, err);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    // Never remove what is not ours to remove: a regular file, directory or
    // link at the path stays, and listening there fails.
    OZN_NET_LOG(ozn::OZN_ERROR)
        .tag("errorCode:NET31")
        .put("%s Failed to unlink file %s (error: %i): '%s' is not a socket", name().c_str(), when,
             EEXIST, file);
    return false;
  }
  std::unique_lock<std::mutex> files_guard(socket_files_mutex, std::defer_lock);
  if (only) {
    files_guard.lock();
    auto owner = socket_files().find(path);
    const bool ours_here = owner == socket_files().end() || owner->second.bind == only->bind;
    if (!ours_here || st.st_dev != only->device || st.st_ino != only->inode) {
      OZN_NET_LOG(ozn::OZN_DEBUG)
          .put("%s Not unlinking file %s: '%s' is another listener's now", name().c_str(), when,
               file);
      return true;
    }
    if (owner != socket_files().end()) socket_files().erase(owner);
  }
  if (::unlink(file) == 0 || errno == ENOENT) return true;
  const int err = errno;
  OZN_NET_LOG(ozn::OZN_ERROR)
      .tag("errorCode:NET31")
      .put("%s Failed to unlink file %s (error: %i)", name().c_str(), when, err);
  return false;
}

bool unlink_socket_file(const std::string& name, const Endpoint& endpoint, const char* when,
                        const std::optional<FileIdentity>& only) {
  return unlink_named_socket_file([&name]() -> const std::string& { return name; },
                                  socket_file_path(endpoint), when, only);
}

}  // namespace detail

template <typename P>
StreamAcceptorImpl<P>::StreamAcceptorImpl(boost::asio::io_service& io, const Endpoint& endpoint,
                                          DesiredState desired,
                                          AcceptorMetrics metrics,
                                          const AcceptorOptions& options)
    : StreamAcceptor(endpoint),
      options_(options),
      metrics_(std::move(metrics)),
      acceptor_(io),
      io_(io),
      socket_path_(traits::unix_domain ? detail::socket_file_path(this->endpoint()) : std::string_view()) {
  if constexpr (traits::tls) pending_handshakes_ = std::make_shared<std::atomic<uint32_t>>(0);
  // Not locked: no other thread can reach the acceptor before it is made.
  update_name_str();
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Is being created", name_str().c_str());
  before_create();
  switch (desired) {
    case CREATED:
      break;
    case OPENED: {
      acceptor_.open(address().protocol());
      ChangeState(Open);
      break;
    }
    case LISTENING: {
      // As the listening constructor of the asio acceptor does it, with the
      // same errors.
      acceptor_.open(address().protocol());
      acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
      acceptor_.bind(address());
      acceptor_.listen(boost::asio::socket_base::max_listen_connections);
      after_bind();
      ChangeState(Listening);
      break;
    }
    default:
      throw std::invalid_argument(
          ozn::string_format("StreamAcceptor: unknown desired state %i", static_cast<int>(desired)));
  }
  metrics_.on_create();
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Created", name_str().c_str());
}

template <typename P>
StreamAcceptorImpl<P>::~StreamAcceptorImpl() {
  // Not locked: its accepts hold strong references, so no other thread can
  // reach the acceptor once the last one is gone.
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Is being destroyed", name_str().c_str());
  if (state_ != Closing && state_ != Closed) {
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s Attempting to close from destructor", name_str().c_str());
    Cancel();
    ChangeState(Closing);
    DoClose();
  } else {
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s Not closing - already scheduled", name_str().c_str());
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s Destroyed", name_str().c_str());
  }
  ChangeState(Deleted);
}

template <typename P>
const char* StreamAcceptorImpl<P>::to_cstr(State state) {
  switch (state) {
    case Init:
      return "Init";
    case Open:
      return "Open";
    case Listening:
      return "Listening";
    case Closing:
      return "Closing";
    case Closed:
      return "Closed";
    case Deleted:
      return "Deleted";
  }
  return "<StreamAcceptor::State::INVALID>";
}

template <typename P>
typename StreamAcceptorImpl<P>::State StreamAcceptorImpl<P>::state() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

template <typename P>
std::string StreamAcceptorImpl<P>::name() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return name_str();
}

template <typename P>
void StreamAcceptorImpl<P>::update_name_str() {
  name_stale_ = true;
}

// Built when first read after a change: an acceptor goes through most of
// its states without any line naming it.
template <typename P>
const std::string& StreamAcceptorImpl<P>::name_str() const {
  if (name_stale_) {
    name_stale_ = false;
    name_ = ozn::string_format("StreamAcceptor[%u %s %s]", id(), to_cstr(state_),
                               endpoint().c_str());
  }
  return name_;
}

// The endpoint never changes, and open and bind both need its address.
template <typename P>
const typename StreamAcceptorImpl<P>::address_type& StreamAcceptorImpl<P>::address() {
  if (!address_) address_ = endpoint_cast<address_type>(endpoint());
  return *address_;
}

template <typename P>
void StreamAcceptorImpl<P>::ChangeState(State state) {
  if (state == state_) return;
  OnExit(state_);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s Changing state to %s", name_str().c_str(), to_cstr(state));
  state_ = state;
  update_name_str();
  OnEnter(state);
}

template <typename P>
void StreamAcceptorImpl<P>::OnEnter(State state) {
  switch (state) {
    case Listening:
      metrics_.on_listening(true);
      break;
    case Closing:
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
void StreamAcceptorImpl<P>::OnExit(State state) {
  switch (state) {
    case Listening:
      metrics_.on_listening(false);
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

template <typename P>
void StreamAcceptorImpl<P>::before_create() {
  if constexpr (traits::unix_domain) {
    // Claimed before the bind: a previous listener's close that runs between
    // our bind and a later claim would take our file for its own.
    static std::atomic<uint64_t> binds{0};
    bind_number_ = ++binds;
    detail::claim_socket_file(endpoint(), bind_number_);
    auto name = [this]() -> const std::string& { return name_str(); };
    if (!detail::unlink_named_socket_file(name, socket_path_, "before create", std::nullopt)) {
      const char* path = socket_path_.data();
      struct stat st;
      if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        throw boost::system::system_error(
            boost::system::error_code(EEXIST, boost::system::system_category()),
            ozn::string_format("'%s' exists and is not a socket", path));
      }
    }
  }
}

template <typename P>
void StreamAcceptorImpl<P>::after_bind() {
  if constexpr (traits::unix_domain) {
    // The kernel keeps a bound path up to its first NUL: only a path without
    // one is the name accepted sockets report as their own.
    bound_here_ = !socket_path_.empty() && socket_path_.find('\0') == std::string_view::npos;
    struct stat st;
    if (::lstat(socket_path_.data(), &st) == 0) {
      bound_file_ = detail::FileIdentity{st.st_dev, st.st_ino, bind_number_};
    }
  }
}

template <typename P>
void StreamAcceptorImpl<P>::after_stop() {
  if constexpr (traits::unix_domain) {
    // A listener that never bound has no file to remove.
    auto name = [this]() -> const std::string& { return name_str(); };
    if (bound_file_) detail::unlink_named_socket_file(name, socket_path_, "after stop", bound_file_);
  }
}

template <typename P>
void StreamAcceptorImpl<P>::open() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_ != Init) return;
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s open", name_str().c_str());
  acceptor_.open(address().protocol());
  ChangeState(Open);
}

template <typename P>
void StreamAcceptorImpl<P>::bind() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_ != Open) return;
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s bind", name_str().c_str());
  acceptor_.bind(address());
  after_bind();
}

template <typename P>
void StreamAcceptorImpl<P>::listen() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_ != Open) return;
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s listen", name_str().c_str());
  acceptor_.listen(options_.backlog ? static_cast<int>(*options_.backlog) : 128);
  ChangeState(Listening);
}

template <typename P>
void StreamAcceptorImpl<P>::async_accept(const boost::shared_ptr<StreamSocket>& socket,
                                         const handler& accept_handler,
                                         const handler& connect_handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (state_ == Init) return;
  if (state_ == Closing || state_ == Closed) {
    OZN_NET_LOG(ozn::OZN_DEBUG)
        .put("%s Ignoring async_accept - already closing", name_str().c_str());
    if (accept_handler) {
      boost::asio::post(io_, [accept_handler] {
        accept_handler(boost::system::error_code(boost::asio::error::operation_aborted));
      });
    }
    return;
  }
  boost::shared_ptr<StreamSocketImpl<P>> typed =
      boost::dynamic_pointer_cast<StreamSocketImpl<P>>(socket);
  if (typed == nullptr) {
    throw std::invalid_argument(
        ozn::string_format("%s async_accept - socket of another kind", name_str().c_str()));
  }
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s async_accept", name_str().c_str());
  StreamSocketImpl<P>& into = *typed;
  acceptor_.async_accept(into.lowest_layer(), into.accepted_peer(),
                          [self = this->shared_from_this(), typed = std::move(typed), accept_handler,
                           connect_handler](
                              const boost::system::error_code& result) {
                            self->on_accept(result, typed, accept_handler, connect_handler);
                          });
}

template <typename P>
void StreamAcceptorImpl<P>::on_accept(const boost::system::error_code& result,
                                      const boost::shared_ptr<StreamSocketImpl<P>>& socket,
                                      const handler& accept_handler,
                                      const handler& connect_handler) {
  metrics_.on_accept(result);
  if (accept_handler) accept_handler(result);
  // The accept filled in the peer's address only when it succeeded.
  const auto* peer = result ? nullptr : &socket->accepted_peer();
  const std::string_view* own_path = bound_here_ ? &socket_path_ : nullptr;
  if constexpr (traits::tls) {
    if (!result) {
      // Bounds the handshakes in progress on this endpoint; each pending one
      // holds a socket until it finishes or times out.
      const uint32_t limit = GetTlsHandshakeLimits().max_pending_server_handshakes;
      std::shared_ptr<std::atomic<uint32_t>> pending = pending_handshakes_;
      if (pending->fetch_add(1) >= limit) {
        pending->fetch_sub(1);
        OZN_NET_LOG(ozn::OZN_WARNING)
            .put("%s Refusing connection - %u TLS handshakes pending", name().c_str(), limit);
        socket->on_accept(boost::system::errc::make_error_code(
                              boost::system::errc::resource_unavailable_try_again),
                          connect_handler);
        return;
      }
      socket->on_accept(result, peer, own_path,
                        [pending, connect_handler](const boost::system::error_code& ec) {
                          pending->fetch_sub(1);
                          if (connect_handler) connect_handler(ec);
                        });
      return;
    }
  }
  socket->on_accept(result, peer, own_path, connect_handler);
}

template <typename P>
void StreamAcceptorImpl<P>::async_close() {
  std::lock_guard<std::mutex> guard(mutex_);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s async_close", name_str().c_str());
  if (state_ == Closing || state_ == Closed) {
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s Not closing - already scheduled", name_str().c_str());
    return;
  }
  Cancel();
  ChangeState(Closing);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s posting async close", name_str().c_str());
  boost::shared_ptr<StreamAcceptorImpl> self = this->shared_from_this();
  boost::asio::post(io_, [self] { self->Close(); });
}

template <typename P>
void StreamAcceptorImpl<P>::Cancel() {
  boost::system::error_code ec;
  acceptor_.cancel(ec);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s acceptor.cancel(): %i-%s", name_str().c_str(), ec.value(),
                                  ec.message().c_str());
}

template <typename P>
void StreamAcceptorImpl<P>::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  DoClose();
}

template <typename P>
void StreamAcceptorImpl<P>::DoClose() {
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s DoClose", name_str().c_str());
  if (state_ != Closing) {
    OZN_NET_LOG(ozn::OZN_TRACE).put("%s Not closing - already closed", name_str().c_str());
    return;
  }
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s calling acceptor.close()", name_str().c_str());
  boost::system::error_code ec;
  acceptor_.close(ec);
  OZN_NET_LOG(ozn::OZN_TRACE).put("%s acceptor.close(): %i-%s", name_str().c_str(), ec.value(),
                                  ec.message().c_str());
  ChangeState(Closed);
  after_stop();
}

template class StreamAcceptorImpl<boost::asio::ip::tcp>;
template class StreamAcceptorImpl<boost::asio::local::stream_protocol>;
template class StreamAcceptorImpl<ssl_protocol<boost::asio::ip::tcp>>;
template class StreamAcceptorImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

}  // namespace ozn::net
