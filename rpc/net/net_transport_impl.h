// The network transport's implementation: its tables of connections and
// listeners. Only the library and tests that look at those tables use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/timer.h"
#include "rpc/net/net_transport.h"

namespace ozn::net {

class StreamAcceptor;
class SecurityContext;

class NetTransport::impl : public Transport, public boost::enable_shared_from_this<NetTransport::impl> {
 public:
  impl(unsigned int id, boost::asio::io_service& io, ozn::Dispatcher& dispatcher,
       ozn::TimerFactory& timers, const boost::shared_ptr<NetMetrics>& metrics,
       HostNameResolver& resolver, NetSecurityManager& security);
  ~impl() override;

  ozn::result<boost::shared_ptr<StreamSocket>> NewStreamSocket(
      const Endpoint& endpoint, const ConnectionOptions& options) override;
  void StopListening(const Endpoint& endpoint) override;
  void UnregisterConnection(unsigned int id) override;

  ozn::result<boost::shared_ptr<Connection>> NewConnectionImpl(
      const Endpoint& endpoint, const ConnectionOptions& options) override;
  void GetConnectionImpl(const Endpoint& endpoint, const connection_callback& callback) override;
  void ListenImpl(const Endpoint& endpoint, const ConnectionOptions& options,
                  const accept_handler& handler) override;
  void ShutdownImpl() override;

  // Client side: an empty name is the default context. Throws
  // ozn::net::exception when there is none.
  boost::intrusive_ptr<SecurityContext> GetSecurityContext(const std::string& name, bool client);

  const std::string& tag() const { return tag_; }
  unsigned int id() const override { return id_; }
  std::size_t connection_count();
  bool is_listening(const Endpoint& endpoint);
  // The acceptor listening on `endpoint`, empty when none.
  boost::shared_ptr<StreamAcceptor> acceptor(const Endpoint& endpoint);

  struct EndpointAcceptor {
    accept_handler handler;
    boost::shared_ptr<StreamAcceptor> acceptor;
    // Set while accepting pauses for want of descriptors or memory.
    boost::shared_ptr<Timer> pause;
  };

  // How long accepting pauses after EMFILE, ENFILE, ENOBUFS or ENOMEM: the
  // pending peer stays queued, and re-arming at once would only fail again.
  static constexpr std::chrono::milliseconds kAcceptPause{250};
  // At most one line per this interval about such failures.
  static constexpr std::chrono::seconds kShortageLogInterval{10};

  static std::atomic<uint32_t> CONN_ID;

 private:
  enum Side { CLIENT_SIDE = 1, SERVER_SIDE = 2 };

  ozn::result<boost::shared_ptr<StreamSocket>> NewStreamSocket_(uint32_t id,
                                                                const Endpoint& endpoint,
                                                                const ConnectionOptions& options,
                                                                int side);
  ozn::result<boost::shared_ptr<Connection>> NewConnection_(const Endpoint& endpoint,
                                                            const ConnectionOptions& options,
                                                            int side);
  boost::shared_ptr<StreamAcceptor> CreateAcceptor(const Endpoint& endpoint,
                                                   const ConnectionOptions& options);
  void ArmAccept(const Endpoint& endpoint, const ConnectionOptions& options,
                 EndpointAcceptor& entry);

  void AcceptHandler(const boost::system::error_code& status,
                     const boost::shared_ptr<StreamAcceptor>& acceptor,
                     const ConnectionOptions& options);
  void AcceptConnectHandler(const boost::system::error_code& status, const Endpoint& endpoint,
                            const accept_handler& handler,
                            const boost::shared_ptr<Connection>& connection);
  static void AcceptHandler_(const boost::weak_ptr<impl>& self, const std::string& tag,
                             const boost::system::error_code& status,
                             const boost::shared_ptr<StreamAcceptor>& acceptor,
                             const ConnectionOptions& options);
  static void AcceptConnectHandler_(const boost::weak_ptr<impl>& self, const std::string& tag,
                                    const boost::system::error_code& status,
                                    const Endpoint& endpoint, const accept_handler& handler,
                                    const boost::shared_ptr<Connection>& connection);
  void ResumeAccept(const boost::shared_ptr<StreamAcceptor>& acceptor, const ConnectionOptions& options);
  // True when the line about a failed accept may be written now; counts the
  // lines held back meanwhile into `*held_back`.
  bool ShortageLogDue(uint64_t* held_back);
  accept_action Invoke(const accept_handler& handler, const boost::system::error_code& status,
                       const Endpoint& endpoint, const boost::shared_ptr<Connection>& connection,
                       accept_action default_action);

  class acceptors_guard;

  const unsigned int id_;
  const std::string tag_;
  boost::mutex mutex_;
  bool shut_down_ = false;
  boost::asio::io_service& io_;
  ozn::Dispatcher& dispatcher_;
  ozn::TimerFactory& timers_;
  boost::shared_ptr<NetMetrics> metrics_;
  HostNameResolver& resolver_;
  NetSecurityManager& security_;
  std::unordered_map<unsigned int, boost::weak_ptr<Connection>> connections_;
  std::unordered_map<Endpoint, EndpointAcceptor> listening_;
  std::chrono::steady_clock::time_point last_shortage_log_{};
  uint64_t shortage_lines_held_back_ = 0;
};

}  // namespace ozn::net
