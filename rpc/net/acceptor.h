// Acceptors: one per listening endpoint, accepting one connection per
// request into a stream socket; Unix kinds own their socket file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>

#include "common/metrics/owner.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/net_metrics.h"
#include "rpc/net/stream_socket.h"

namespace ozn::net {

// Accepts into the lowest layer of a TLS stream of P.
template <typename P>
using ssl_acceptor = typename P::acceptor;

class StreamAcceptor {
 public:
  typedef boost::function<void(const boost::system::error_code&)> handler;

  explicit StreamAcceptor(const Endpoint& endpoint) : id_(ID.fetch_add(1)), endpoint_(endpoint) {}
  StreamAcceptor(const StreamAcceptor&) = delete;
  StreamAcceptor& operator=(const StreamAcceptor&) = delete;

  virtual void open() = 0;
  virtual void bind() = 0;
  virtual void listen() = 0;
  virtual void async_accept(const boost::shared_ptr<StreamSocket>& socket,
                            const handler& accept_handler, const handler& connect_handler) = 0;
  virtual void async_close() = 0;
  virtual ~StreamAcceptor() = default;

  uint32_t id() const { return id_; }
  const Endpoint& endpoint() const { return endpoint_; }

  static std::atomic<uint32_t> ID;

 private:
  const uint32_t id_;
  const Endpoint endpoint_;
};

namespace detail {
// Which file a listener bound: its device and inode, and the bind's own
// number. A file replaced at once can get the freed inode back, so within
// one process the number decides which listener owns the path.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t bind = 0;
};

// The endpoint's path as a view of its text: the path ends the text, so
// the view is NUL-terminated and goes to the system calls as it is.
std::string_view socket_file_path(const Endpoint& endpoint);

// Records that the bind numbered `bind` now owns the endpoint's path.
void claim_socket_file(const Endpoint& endpoint, uint64_t bind);

// Removes the socket file at the endpoint's path, but only a socket: any
// other kind of file is left alone and reported (false). With `only`, the
// file goes only while it is still that one (another listener may have
// bound the path since); a different file is left alone quietly (true).
bool unlink_socket_file(const std::string& name, const Endpoint& endpoint, const char* when,
                        const std::optional<FileIdentity>& only = std::nullopt);

template <typename P>
struct acceptor_traits;
template <>
struct acceptor_traits<boost::asio::ip::tcp> {
  typedef boost::asio::ip::tcp protocol;
  typedef boost::asio::ip::tcp::acceptor acceptor_type;
  static constexpr bool tls = false;
  static constexpr bool unix_domain = false;
};
template <>
struct acceptor_traits<boost::asio::local::stream_protocol> {
  typedef boost::asio::local::stream_protocol protocol;
  typedef boost::asio::local::stream_protocol::acceptor acceptor_type;
  static constexpr bool tls = false;
  static constexpr bool unix_domain = true;
};
template <typename P>
struct acceptor_traits<ssl_protocol<P>> {
  typedef P protocol;
  typedef ssl_acceptor<P> acceptor_type;
  static constexpr bool tls = true;
  static constexpr bool unix_domain = acceptor_traits<P>::unix_domain;
};
}  // namespace detail

template <typename P>
class StreamAcceptorImpl : public StreamAcceptor,
                           public boost::enable_shared_from_this<StreamAcceptorImpl<P>> {
 public:
  typedef detail::acceptor_traits<P> traits;
  typedef typename traits::acceptor_type acceptor_type;
  typedef typename traits::protocol::endpoint address_type;

  enum State : int { Init = 0, Open = 1, Listening = 2, Closing = 3, Closed = 4, Deleted = 5 };
  enum DesiredState : int { CREATED = 0, OPENED = 1, LISTENING = 2 };

  StreamAcceptorImpl(boost::asio::io_service& io, const Endpoint& endpoint, DesiredState desired,
                     AcceptorMetrics metrics, const AcceptorOptions& options);
  StreamAcceptorImpl(boost::asio::io_service& io, const Endpoint& endpoint, DesiredState desired,
                     ozn::owner<AcceptorMetrics*> metrics, const AcceptorOptions& options)
      : StreamAcceptorImpl(io, endpoint, desired, take_handle(metrics), options) {}
  ~StreamAcceptorImpl() override;

  void open() override;
  void bind() override;
  void listen() override;
  void async_accept(const boost::shared_ptr<StreamSocket>& socket, const handler& accept_handler,
                    const handler& connect_handler) override;
  void async_close() override;

  acceptor_type& acceptor_impl() { return acceptor_; }
  State state() const;
  std::string name() const;
  static const char* to_cstr(State state);

 private:
  void Cancel();
  void Close();
  void DoClose();
  void ChangeState(State state);
  void OnEnter(State state);
  void OnExit(State state);
  // Marks the name for rebuilding; name_str() builds it (mutex_ held).
  void update_name_str();
  const std::string& name_str() const;
  // The endpoint's address, cast once (mutex_ held).
  const address_type& address();
  void before_create();
  void after_bind();
  void after_stop();
  void on_accept(const boost::system::error_code& result,
                 const boost::shared_ptr<StreamSocketImpl<P>>& socket,
                 const handler& accept_handler, const handler& connect_handler);

  mutable std::mutex mutex_;
  const AcceptorOptions options_;
  State state_ = Init;
  mutable std::string name_;
  mutable bool name_stale_ = true;
  // Held in place: a handle of its own would be one more allocation.
  AcceptorMetrics metrics_;
  // Held in place: its accepts hold the acceptor itself, not this alone.
  acceptor_type acceptor_;
  boost::asio::io_service& io_;
  // Unix kinds: the endpoint's path, which every guard of the file names
  // (socket_file_path: a view of endpoint_'s text).
  const std::string_view socket_path_;
  std::optional<address_type> address_;
  // Unix kinds: set once this acceptor bound its endpoint's path itself;
  // sockets accepted here then take it as their own path.
  bool bound_here_ = false;
  // Unix kinds: the socket file this listener bound, removed at close only
  // while the path still names it.
  std::optional<detail::FileIdentity> bound_file_;
  uint64_t bind_number_ = 0;
  // TLS kinds: server handshakes now running on sockets accepted here (null
  // for the plain kinds).
  std::shared_ptr<std::atomic<uint32_t>> pending_handshakes_;
};

extern template class StreamAcceptorImpl<boost::asio::ip::tcp>;
extern template class StreamAcceptorImpl<boost::asio::local::stream_protocol>;
extern template class StreamAcceptorImpl<ssl_protocol<boost::asio::ip::tcp>>;
extern template class StreamAcceptorImpl<ssl_protocol<boost::asio::local::stream_protocol>>;

typedef StreamAcceptorImpl<boost::asio::ip::tcp> TcpStreamAcceptor;
typedef StreamAcceptorImpl<boost::asio::local::stream_protocol> UnixStreamAcceptor;
typedef StreamAcceptorImpl<ssl_protocol<boost::asio::ip::tcp>> SslTcpStreamAcceptor;
typedef StreamAcceptorImpl<ssl_protocol<boost::asio::local::stream_protocol>> SslUnixStreamAcceptor;

}  // namespace ozn::net
