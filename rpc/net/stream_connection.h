// The stream implementation of Connection: resolves its target, connects
// each resolved address in turn under a guard timer, accepts, records the
// TLS peer, closes with a reason, and moves bytes once connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "common/core/timer.h"
#include "common/metrics/owner.h"
#include "rpc/net/connection.h"
#include "rpc/net/connection_options.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/host_name_resolver.h"
#include "rpc/net/net_metrics.h"

namespace ozn {

// Swaps the two functions when the scope ends.
class scope_exit_swapper {
 public:
  // Keeps references, not copies, so both functions must outlive the swapper. Nothing is swapped
  // here; that happens in the destructor.
  scope_exit_swapper(boost::function<void()>& a, boost::function<void()>& b) : a_(a), b_(b) {}
  // A copy would swap the same pair a second time and so undo the first swap.
  scope_exit_swapper(const scope_exit_swapper&) = delete;
  scope_exit_swapper& operator=(const scope_exit_swapper&) = delete;
  // With a holding f and b holding g, tmp takes f, a takes g and b takes f. Being noexcept, an
  // exception from a move would end the process.
  ~scope_exit_swapper() noexcept {
    boost::function<void()> tmp(std::move(a_));
    a_ = std::move(b_);
    b_ = std::move(tmp);
  }

 private:
  boost::function<void()>& a_;
  boost::function<void()>& b_;
};

}  // namespace ozn

namespace ozn::net {

class Transport;
class StreamSocket;

// The object has to be owned by a boost::shared_ptr before shared_from_this() is used, so the
// constructor and destructor cannot call it.
class StreamConnection : public Connection,
                         public boost::enable_shared_from_this<StreamConnection> {
 public:
  enum ConnectionState : int {
    Init = 0,
    Accepting = 1,
    Resolving = 2,
    Resolved = 3,
    Connecting = 4,
    Connected = 5,
    Closing = 6,
    Closed = 7,
    Error = 8,
    Deleted = 9,
  };
  static const char* ConnectionStateToCStr(ConnectionState state);

  // The dispatcher, timer factory and resolver are held by reference and have to outlive the
  // connection. The transport is held weakly: it must be locked before use, and the lock can come
  // back empty.
  struct InternalDeps {
    InternalDeps(Dispatcher& d, TimerFactory& t, HostNameResolver& r,
                 const boost::weak_ptr<Transport>& tr)
        : dispatcher(d), timers(t), resolver(r), transport(tr) {}
    Dispatcher& dispatcher;
    TimerFactory& timers;
    HostNameResolver& resolver;
    boost::weak_ptr<Transport> transport;
  };

  // Runs its function when destroyed, outside any lock of the connection;
  // an exception from it ends the process.
  class handler_executor {
   public:
    handler_executor() = default;
    handler_executor(const handler_executor&) = delete;
    handler_executor& operator=(const handler_executor&) = delete;
    ~handler_executor();
    // Declare the executor before the lock guard: locals are destroyed in reverse order, so the
    // mutex is then released before this function runs.
    boost::function<void()> fn;
  };

  // The connection takes over metrics, which it keeps in a unique_ptr, so the caller must not
  // delete it.
  StreamConnection(unsigned id, const boost::shared_ptr<StreamSocket>& socket,
                   const Endpoint& endpoint, const ConnectionOptions& options, Type type,
                   ozn::owner<ConnectionMetrics*> metrics, InternalDeps deps);
  ~StreamConnection() override;

  boost::shared_ptr<StreamSocket> Socket() const override;
  Endpoint LocalEndpoint() const override;
  Endpoint RemoteEndpoint() const override;
  PeerAuthentication GetRemoteAuthentication() const override;
  ConnectionInfo GetInfo() const override;
  // Must not be called with the connection's mutex held.
  std::string Name() const;
  // Returns a snapshot; another thread can move the connection on before the caller looks at it.
  ConnectionState State() const;

 protected:
  void ConnectImpl(const connect_handler& handler) override;
  void AcceptImpl() override;
  void CloseImpl(CloseReason reason) override;
  void WriteImpl(const const_buffer_ptr& buffer, const cbyte_array_view& view,
                 const io_handler& handler) override;
  void ReadImpl(const buffer_ptr& buffer, const byte_array_view& view, bool read_all,
                const io_handler& handler) override;
  std::size_t WriteNowImpl(const cbyte_array_view& view) override;

 public:
  // Incomplete here, so this header can only pass it by reference. It is public so that code
  // outside the class can name it.
  struct IoSide;  // a write or a read (stream_connection.cc)

 private:
  void ConnectInternal(const connect_handler& handler);
  void CloseInternal(CloseReason reason);
  // Static and given a weak pointer, so a pending resolve does not keep the connection alive and
  // its answer may come after the connection is gone.
  static void ResolveHandler_(const boost::weak_ptr<StreamConnection>& self,
                              const std::string& name,
                              const boost::optional<HostNameResolver::address_list>& addresses,
                              const boost::system::error_code& error);
  void ResolveHandler(const boost::optional<HostNameResolver::address_list>& addresses,
                      const boost::system::error_code& error);
  void GetSocket();
  void ConnectCallback(const boost::system::error_code& ec, uint64_t attempt);
  void TryNextResolvedEndpoint();
  void CloseLocked(CloseReason reason);
  void ReleaseSocket();
  void UnregisterFromTransport(const boost::weak_ptr<Transport>& transport);
  void ScheduleConnectHandler(const boost::system::error_code& ec);
  void CleanupAfterResolving();
  void UpdateNameString();
  // Returns a reference into the cached string, which a later rebuild overwrites, so use it only
  // while the mutex is held. Name() hands out a copy instead.
  const std::string& name_text() const;
  std::string UpdatePeerAuth();
  void ChangeState(ConnectionState next);
  void OnEnter(ConnectionState s);
  void OnExit(ConnectionState s);

  void WriteInternal(const const_buffer_ptr& buffer, const cbyte_array_view& view,
                     const io_handler& handler);
  void ReadInternal(const buffer_ptr& buffer, const byte_array_view& view, bool read_all,
                    const io_handler& handler);
  // Declared without a body, so it can be instantiated only where its definition is visible.
  template <typename Start>
  void StartIo(const IoSide& side, std::size_t size, const io_handler& handler, Start&& start);
  void IoCallback(const IoSide& side, const boost::system::error_code& ec, std::size_t bytes,
                  const io_handler& handler);

  // Mutable so that const methods can lock it. It is not recursive: a method holding it must not
  // call one that locks it.
  mutable boost::mutex mutex;
  // The const fields are set at construction and do not change, so reading them needs no lock.
  const Type type;
  const Endpoint endpoint;
  std::vector<Endpoint> resolved_endpoints;
  // An unset value is distinct from index 0, the first resolved address.
  boost::optional<std::size_t> next_resolved;
  Endpoint local_endpoint;
  Endpoint remote_endpoint;
  ConnectionState state = Init;
  boost::system::error_code error;
  boost::optional<CloseReason> close_reason;
  // Rebuilt by name_text() (mutex held) after UpdateNameString() marks it.
  mutable std::string name;
  // Starts true, so the first read builds the name.
  mutable bool name_stale = true;
  boost::shared_ptr<StreamSocket> socket;
  PeerAuthentication peer_auth;
  const ConnectionOptions options;
  // The pointer is fixed for the life of the connection, while the metrics behind it can still
  // change.
  const std::unique_ptr<ConnectionMetrics> metrics;
  Dispatcher& dispatcher;
  TimerFactory& timers;
  boost::shared_ptr<Timer> connect_guard_timer;
  HostNameResolver& resolver;
  boost::weak_ptr<Transport> transport;
  // The trailing underscore keeps the field apart from the type connect_handler.
  connect_handler connect_handler_;
  // Has the type that handler_executor::fn takes, so an action can be moved out under the mutex
  // and run after it is released.
  boost::function<void()> pending_action;
  // Tells the completions of an earlier connect attempt from the current one.
  uint64_t connect_attempt = 0;
};

}  // namespace ozn::net
