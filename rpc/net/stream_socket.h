// Stream sockets over TCP and Unix-domain sockets, plain or under TLS, behind
// one interface; each keeps a small state machine shown in its name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>

#include "common/metrics/owner.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/net_metrics.h"
#include "rpc/net/tls_security.h"

namespace ozn::net {

enum class SocketReadMode : int { ReadAll = 0, ReadSome = 1 };

// Selects TLS over the plain protocol P.
template <typename P>
struct ssl_protocol {};

// Endpoint texts of TCP sockets: "tcp://%s:%u", or "error" with `ec` set.
std::string socket_local_endpoint(const boost::asio::ip::tcp::socket& socket,
                                  boost::system::error_code& ec);
std::string socket_remote_endpoint(const boost::asio::ip::tcp::socket& socket,
                                   boost::system::error_code& ec);

// "*" is the IPv4 any-address; other hosts must be numeric. Unix paths of
// 108 bytes or more fail with ENAMETOOLONG.
template <typename T>
T endpoint_cast(const Endpoint& endpoint);
template <>
boost::asio::ip::tcp::endpoint endpoint_cast<boost::asio::ip::tcp::endpoint>(
    const Endpoint& endpoint);
template <>
boost::asio::local::stream_protocol::endpoint
endpoint_cast<boost::asio::local::stream_protocol::endpoint>(const Endpoint& endpoint);

// Bounds on TLS handshakes run for accepted peers, so that peers that
// connect and never finish a handshake cannot pin sockets for ever, and a
// bound on the close-notify exchange of a shutdown.
struct TlsHandshakeLimits {
  std::chrono::milliseconds server_handshake_timeout{10000};
  // Per listening endpoint; accepts beyond it are refused at once.
  uint32_t max_pending_server_handshakes = 128;
  std::chrono::milliseconds shutdown_timeout{2000};
};
TlsHandshakeLimits GetTlsHandshakeLimits();
void SetTlsHandshakeLimits(const TlsHandshakeLimits& limits);

class StreamSocket {
 public:
  typedef boost::function<void(const boost::system::error_code&)> connect_handler;
  typedef boost::function<void(const boost::system::error_code&, std::size_t)> io_handler;

  explicit StreamSocket(uint32_t id) : id_(id) {}
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  virtual void open(const Endpoint& endpoint) = 0;
  virtual void on_accept(const boost::system::error_code& result, const connect_handler& done) = 0;
  virtual void async_connect(const Endpoint& endpoint, const connect_handler& done) = 0;
  // The handler is taken by value so that callers handing over a temporary
  // pay for one handler, not a second copy per operation.
  virtual void async_read(const boost::asio::mutable_buffer& buffer, io_handler done,
                          SocketReadMode mode) = 0;
  virtual void async_write(const boost::asio::const_buffer& buffer, io_handler done) = 0;
  // Sends what the kernel takes at once, without blocking, on the calling
  // thread; 0 when nothing went (full, closed, or a TLS kind, whose session
  // only its strand may drive). The caller keeps async writes off the
  // socket meanwhile.
  virtual std::size_t try_send(const boost::asio::const_buffer& /*buffer*/) { return 0; }
  virtual void async_close(bool shutdown) = 0;
  virtual bool is_open() const = 0;
  virtual std::string local_endpoint() = 0;
  virtual std::string remote_endpoint() = 0;
  // The protocol socket: P::socket for plain kinds, ssl_socket<P> for TLS.
  virtual void* socket() = 0;
  // A TLS server socket is made before its peer comes: once accepted, and
  // before its handshake, it takes the context in force now. Plain kinds
  // ignore it.
  virtual void use_security_context(const boost::intrusive_ptr<SecurityContext>& /*context*/) {}
  virtual ~StreamSocket() = default;

  // The TLS connection object, null for plain sockets.
  virtual SSL* ssl_native_handle() { return nullptr; }
  // The display name, "StreamSocket[...]".
  virtual std::string name() const = 0;

  uint32_t id() const { return id_; }

 private:
  const uint32_t id_;
};

// A TLS session may be driven by one thread at a time only, while its
// reads and writes complete on any thread of the io pool: every step of an
// operation on the stream (handshake, read, write, shutdown) runs in the
// socket's strand.
template <typename P>
class ssl_socket {
 public:
  typedef typename P::socket next_layer_type;
  typedef boost::asio::ssl::stream<next_layer_type> stream_type;
  // The plain stream socket under the TLS stream.
  typedef next_layer_type lowest_layer_type;
  typedef boost::asio::strand<boost::asio::io_service::executor_type> strand_type;

  ssl_socket(boost::asio::io_service& io, boost::asio::ssl::context& context)
      : stream_(io, context), strand_(io.get_executor()) {}

  stream_type& stream() { return stream_; }
  const strand_type& strand() const { return strand_; }
  lowest_layer_type& lowest_layer() { return stream_.next_layer(); }
  const lowest_layer_type& lowest_layer() const { return stream_.next_layer(); }
  bool handshake_completed() const { return handshake_completed_.load(); }

  template <typename Callback>
  void on_accept(const Callback& callback) {
    boost::asio::dispatch(strand_, [this, callback] {
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              boost::asio::bind_executor(strand_, [this, callback](const boost::system::error_code& r) {
                                handle_handshake(callback, r);
                              }));
    });
  }

  template <typename Callback>
  void handle_connect(const Callback& callback, const boost::system::error_code& result) {
    if (result) {
      callback(result);
      return;
    }
    boost::asio::dispatch(strand_, [this, callback] {
      stream_.async_handshake(boost::asio::ssl::stream_base::client,
                              boost::asio::bind_executor(strand_, [this, callback](const boost::system::error_code& r) {
                                handle_handshake(callback, r);
                              }));
    });
  }

  // The callback leaves the strand: what it starts (and any wait of its
  // own) must not hold the session's other operations back.
  template <typename Callback>
  void handle_handshake(const Callback& callback, const boost::system::error_code& result) {
    if (!result) handshake_completed_.store(true);
    boost::asio::defer(strand_.get_inner_executor(), [callback, result] { callback(result); });
  }

 private:
  stream_type stream_;
  strand_type strand_;
  std::atomic<bool> handshake_completed_{false};
};

namespace detail {
template <typename P>
struct socket_traits;

template <>
struct socket_traits<boost::asio::ip::tcp> {
  typedef boost::asio::ip::tcp protocol;
  typedef boost::asio::ip::tcp::socket socket_type;
  typedef boost::asio::ip::tcp::socket lowest_type;
  static constexpr bool tls = false;
  static constexpr bool unix_domain = false;
  static lowest_type& lowest(socket_type& s) { return s; }
};

template <>
struct socket_traits<boost::asio::local::stream_protocol> {
  typedef boost::asio::local::stream_protocol protocol;
  typedef boost::asio::local::stream_protocol::socket socket_type;
  typedef boost::asio::local::stream_protocol::socket lowest_type;
  static constexpr bool tls = false;
  static constexpr bool unix_domain = true;
  static lowest_type& lowest(socket_type& s) { return s; }
};

template <typename P>
struct socket_traits<ssl_protocol<P>> {
  typedef P protocol;
  typedef ssl_socket<P> socket_type;
  typedef typename ssl_socket<P>::lowest_layer_type lowest_type;
  static constexpr bool tls = true;
  static constexpr bool unix_domain = socket_traits<P>::unix_domain;
  static lowest_type& lowest(socket_type& s) { return s.lowest_layer(); }
};

}  // namespace detail

template <typename P>
class StreamSocketImpl : public StreamSocket,
                         public boost::enable_shared_from_this<StreamSocketImpl<P>> {
 public:
  typedef detail::socket_traits<P> traits;
  typedef typename traits::socket_type socket_type;
  typedef typename traits::lowest_type lowest_type;
  typedef typename traits::protocol::endpoint peer_address;

  enum State : int {
    Init = 0,
    Open = 1,
    Accepting = 2,
    Connected = 3,
    Closing = 4,
    Closed = 5,
    Deleted = 6,
  };

  // Plain kinds.
  StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool server,
                   boost::asio::io_service& io, SocketMetrics metrics);
  StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool server,
                   boost::asio::io_service& io, ozn::owner<SocketMetrics*> metrics)
      : StreamSocketImpl(id, endpoint, server, io, take_handle(metrics)) {}
  // TLS kinds.
  StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool server,
                   boost::asio::io_service& io,
                   const boost::intrusive_ptr<SecurityContext>& context, SocketMetrics metrics);
  StreamSocketImpl(uint32_t id, const Endpoint& endpoint, bool server,
                   boost::asio::io_service& io,
                   const boost::intrusive_ptr<SecurityContext>& context,
                   ozn::owner<SocketMetrics*> metrics)
      : StreamSocketImpl(id, endpoint, server, io, context, take_handle(metrics)) {}
  ~StreamSocketImpl() override;

  void open(const Endpoint& endpoint) override;
  void on_accept(const boost::system::error_code& result, const connect_handler& done) override;
  // The same, given the peer's address as the accept returned it and, for
  // Unix kinds, the path the listener bound, which is the accepted socket's
  // own (null: ask the socket).
  void on_accept(const boost::system::error_code& result, const peer_address* peer,
                 const std::string_view* own_path, const connect_handler& done);
  // Where an acceptor's accept stores the peer's address; kept here, as the
  // accept needs it until it completes.
  peer_address& accepted_peer() { return accepted_peer_; }
  void async_connect(const Endpoint& endpoint, const connect_handler& done) override;
  void async_read(const boost::asio::mutable_buffer& buffer, io_handler done,
                  SocketReadMode mode) override;
  void async_write(const boost::asio::const_buffer& buffer, io_handler done) override;
  std::size_t try_send(const boost::asio::const_buffer& buffer) override;
  void async_close(bool shutdown) override;
  bool is_open() const override;
  std::string local_endpoint() override { return local_; }
  std::string remote_endpoint() override { return remote_; }
  void* socket() override { return socket_.get(); }
  void use_security_context(const boost::intrusive_ptr<SecurityContext>& context) override;
  SSL* ssl_native_handle() override;
  std::string name() const override;

  State state() const;
  lowest_type& lowest_layer() { return traits::lowest(*socket_); }
  socket_type& protocol_socket() { return *socket_; }

  static const char* to_cstr(State state);
  static int get_inode(int fd);

 private:
  void Cancel();
  void Close(bool shutdown);
  void DoClose(bool shutdown);
  void FinishClose();
  void ChangeState(State state);
  void OnEnter(State state);
  void OnExit(State state);
  template <typename Start>
  void in_strand(io_handler done, Start start);
  void on_connect(const boost::system::error_code& result, const connect_handler& done);
  peer_address cast(const Endpoint& endpoint);
  void set_no_delay();
  void on_accept_done(const boost::system::error_code& result, const connect_handler& done);
  // Marks the name for rebuilding; name_str() builds it (mutex_ held).
  void update_name_str();
  const std::string& name_str() const;

  const Endpoint endpoint_;
  const bool server_;
  mutable std::mutex mutex_;
  State state_ = Init;
  mutable std::string name_;
  mutable bool name_stale_ = true;
  std::string local_;
  std::string remote_;
  boost::intrusive_ptr<SecurityContext> context_;
  boost::shared_ptr<socket_type> socket_;
  boost::asio::io_service& io_;
  // Held in place: a handle of its own would be one more allocation per socket.
  SocketMetrics metrics_;
  // TLS kinds only: guards the server handshake and the shutdown.
  std::unique_ptr<boost::asio::steady_timer> guard_timer_;
  bool guard_fired_ = false;
  // The inode shown in the name, looked up once per descriptor rather than
  // with an fstat on every state change.
  mutable int name_fd_ = -1;
  mutable int name_inode_ = -1;
  peer_address accepted_peer_;
  std::optional<peer_address> cast_address_;
};

extern template class StreamSocketImpl<boost::asio::ip::tcp>;
extern template class StreamSocketImpl<boost::asio::local::stream_protocol>;
extern template class StreamSocketImpl<ssl_protocol<boost::asio::ip::tcp>>;
extern template class StreamSocketImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

typedef StreamSocketImpl<boost::asio::ip::tcp> TcpStreamSocket;
typedef StreamSocketImpl<boost::asio::local::stream_protocol> UnixStreamSocket;
typedef StreamSocketImpl<ssl_protocol<boost::asio::ip::tcp>> SslTcpStreamSocket;
typedef StreamSocketImpl<ssl_protocol<boost::asio::local::stream_protocol>> SslUnixStreamSocket;


}  // namespace ozn::net
