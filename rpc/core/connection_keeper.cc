/*
 * Drives a state machine that obtains a connection, holds it and replaces it after a failure or
 * close. Connect posts ConnectImpl to the asio dispatcher; Attempt asks the transport, and the
 * result returns through OnConnection to ConnectHandler, which either retains the connection or
 * arms a timer that attempts again. A close comes back through OnClose to ReconnectMaybe, which
 * starts the cycle over if the policy allows. One mutex guards the changing fields, and
 * ConnectImpl, ConnectHandler and TimerCallback check the state first because it may have moved on
 * since they were set up.
 */
#include "rpc/core/connection_keeper.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "rpc/core/library_log_level.h"
#include "rpc/core/transport.h"

namespace ozn::rpc {

namespace {

// Process-wide, so that two keepers for the same endpoint still have different names in the log.
std::atomic<uint32_t> keeper_ids{0};

}  // namespace

// Every asynchronous step holds a weak reference and a copy of the name, so
// pending work never keeps a dropped keeper alive.
class ConnectionKeeper::impl : public boost::enable_shared_from_this<ConnectionKeeper::impl> {
 public:
  typedef boost::weak_ptr<impl> weak;

  impl(const net::Endpoint& endpoint, const RetryPolicy& retry_policy, const ReconnectPolicy& reconnect_policy,
       const net::ConnectionOptions& net_options, const RpcConnectionOptions& rpc_options,
       const connect_callback& connect_cb, const close_callback& close_cb, const failure_callback& failure_cb,
       const RpcInternals& internals)
      : id(keeper_ids.fetch_add(1)),
        name("ConnectionKeeper[" + std::to_string(id) + " " + endpoint.to_string() + "]"),
        internals(internals),
        endpoint(endpoint),
        net_options(net_options),
        rpc_options(rpc_options),
        retry_policy(retry_policy),
        reconnect_policy(reconnect_policy),
        connect_cb(connect_cb),
        close_cb(close_cb),
        failure_cb(failure_cb) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s created with %s", name.c_str(), this->retry_policy.ToString().c_str());
  }

  // Detaches the close handler first, so this close starts no reconnect and no user callback. The
  // connection is moved out before Reset, which then only clears state, policy and timer. Close
  // and Unretain run in a posted task with its own copies of connection and name, since the keeper
  // may be gone by then.
  ~impl() {
    try {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (connection) {
          connection->RegisterOnClose(Connection::close_handler());
          boost::shared_ptr<RpcConnection> held;
          held.swap(connection);
          const std::string n = name;
          internals.asio_dispatcher.Post([held, n] {
            OZN_RPC_LOG(OZN_INFO).put("%s closing and releasing connection cid:%u", n.c_str(), held->id);
            held->Close(CloseReason::CLOSED_BY_USER);
            held->Unretain();
          });
        }
        Reset();
      }
      OZN_RPC_LOG(OZN_DEBUG).put("%s destroyed", name.c_str());
    } catch (...) {
      AbortOnException("~impl");
    }
  }

  void Connect() {
    OZN_RPC_LOG(OZN_DEBUG).put("%s posting ConnectImpl", name.c_str());
    weak self = shared_from_this();
    const std::string n = name;
    internals.asio_dispatcher.Post([self, n] {
      if (auto keeper = self.lock()) {
        keeper->ConnectImpl();
      } else {
        OZN_RPC_LOG(OZN_DEBUG).put("%s was destroyed before connect impl had a chance to run", n.c_str());
      }
    });
  }

  State CurrentState() {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
  }

  // Declared before name, because members are initialised in declaration order and name is built
  // from id.
  const uint32_t id;
  const std::string name;

 private:
  // Only Idle, Failed and Connected lead to a new attempt. In the other two states an attempt is
  // running or already scheduled, and a second one would compete for the same connection field.
  void ConnectImpl() {
    std::lock_guard<std::mutex> lock(mutex);
    switch (state) {
      case WaitingToRetry:
        OZN_RPC_LOG(OZN_WARNING)
            .put("%s is waiting for the backoff timer to expire. Ignoring this connection request", name.c_str());
        return;
      case Connecting:
        OZN_RPC_LOG(OZN_WARNING)
            .put("%s is already trying to connect. Ignoring this extra connection request", name.c_str());
        return;
      case Connected:
        OZN_RPC_LOG(OZN_WARNING)
            .put("%s already has (potentially broken) connection. Closing the current one and will be opening a "
                 "new one",
                 name.c_str());
        // Detaches the old close handler before closing, so this close does not call back into the
        // keeper while the new attempt is under way.
        Reset();
        break;
      case Idle:
      case Failed:
        break;
    }
    state = Connecting;
    OZN_RPC_LOG(OZN_INFO).put("%s attempting connection", name.c_str());
    Attempt();
  }

  // Under the mutex. The completion comes back through the asio dispatcher,
  // so it can never run on this stack while the mutex is held.
  void Attempt() {
    weak self = shared_from_this();
    const std::string n = name;
    AsioDispatcher& asio = internals.asio_dispatcher;
    internals.transport.GetConnection(
        endpoint,
        [self, n, &asio](const boost::system::error_code& error, const boost::shared_ptr<RpcConnection>& c) {
          asio.Post([self, n, error, c] { OnConnection(self, n, error, c); });
        },
        net_options, rpc_options);
  }

  // Static because the keeper may already be gone. The strong reference from lock() lasts until
  // ConnectHandler has returned and let go of the mutex, so if it turns out to be the last one,
  // ~impl can still take that mutex.
  static void OnConnection(const weak& self, const std::string& n, const boost::system::error_code& error,
                           const boost::shared_ptr<RpcConnection>& c) {
    auto keeper = self.lock();
    if (!keeper) {
      if (!error && c) {
        OZN_RPC_LOG(OZN_WARNING).put("%s was destroyed before connect handler, closing connection id:%u", n.c_str(),
                                     c->id);
        c->Close(CloseReason::CLOSED_BY_USER);
      } else {
        OZN_RPC_LOG(OZN_DEBUG).put("%s was destroyed before connect handler, error:%i-%s", n.c_str(), error.value(),
                                   error.message().c_str());
      }
      return;
    }
    keeper->ConnectHandler(error, c);
  }

  // Settles one attempt: success ends in Connected, while an error, a null connection or a refused
  // close handler goes on to the back-off at the end.
  void ConnectHandler(const boost::system::error_code& error, const boost::shared_ptr<RpcConnection>& c) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != Connecting) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s is in the wrong state (%d), ignoring connect callback", name.c_str(),
                                 static_cast<int>(state));
      return;
    }
    if (!error && c) {
      OZN_RPC_LOG(OZN_INFO).put("%s established connection cid:%u", name.c_str(), c->id);
      state = Connected;
      connection = c;
      // Paired with the Unretain in Reset, ReleaseShared or the destructor, whichever lets the
      // connection go.
      connection->Retain();
      // Stays true when nobody needs to hear of a close: with neither a reconnecting policy nor a
      // close callback, no handler is registered and the connection is accepted as it is.
      bool registered = true;
      if (reconnect_policy.reconnects() || close_cb) {
        weak self = shared_from_this();
        const std::string n = name;
        const net::Endpoint ep = endpoint;
        const close_callback cb = close_cb;
        Dispatcher& user = internals.dispatcher;
        AsioDispatcher& asio = internals.asio_dispatcher;
        registered = connection->RegisterOnClose(
            [self, n, ep, cb, &user, &asio](CloseReason reason) { OnClose(self, n, ep, cb, user, asio, reason); });
      }
      if (registered) {
        PostConnect();
        return;
      }
      OZN_RPC_LOG(OZN_WARNING)
          .put("%s failed to register an OnClose callback: discarding connection in bad state", name.c_str());
      ReleaseShared();
    }
    // A negative delay means no further attempt. A delay of 0 still goes through the timer, so a
    // retry starts from TimerCallback and not from this stack.
    const int64_t delay = retry_policy.NextDelay();
    if (delay < 0) {
      state = Failed;
      OZN_RPC_LOG(OZN_INFO).put("%s maximum number of connection attempt reached, not retrying", name.c_str());
      PostFailure();
      return;
    }
    state = WaitingToRetry;
    OZN_RPC_LOG(OZN_INFO).put("%s scheduling connection attempt in %li ms", name.c_str(), static_cast<long>(delay));
    ScheduleTimer(delay);
  }

  // Under the mutex.
  void ScheduleTimer(int64_t delay) {
    weak self = shared_from_this();
    const std::string n = name;
    // The callback locks the same mutex, so even a timer that fires at once on another thread
    // finds retry_timer already stored.
    retry_timer = internals.timers.Schedule(std::chrono::milliseconds(delay), [self, n] {
      if (auto keeper = self.lock()) {
        keeper->TimerCallback();
      } else {
        OZN_RPC_LOG(OZN_DEBUG).put("%s was destroyed before TimerCallback had a chance to run", n.c_str());
      }
    });
  }

  void TimerCallback() {
    boost::shared_ptr<Timer> done;
    std::lock_guard<std::mutex> lock(mutex);
    // After a Reset that leaves the keeper Idle, a callback already on its way stops here.
    if (state != WaitingToRetry || !retry_timer) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s is in the wrong state, ignoring timer callback", name.c_str());
      return;
    }
    // Released after the mutex (declared before the guard): the handle may be
    // the timer's last owner.
    done.swap(retry_timer);
    state = Connecting;
    OZN_RPC_LOG(OZN_INFO).put("%s attempting connection from timer callback", name.c_str());
    Attempt();
  }

  // Called once by the connection; takes no keeper lock and reads only what
  // never changes.
  static void OnClose(const weak& self, const std::string& n, const net::Endpoint& ep, const close_callback& cb,
                      Dispatcher& user, AsioDispatcher& asio, CloseReason reason) {
    // A keeper that is gone neither reconnects nor reports the close to the user.
    if (self.expired()) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s was destroyed before OnClose_ was called", n.c_str());
      return;
    }
    OZN_RPC_LOG(OZN_DEBUG).put("%s posting ReconnectMaybe_", n.c_str());
    asio.Post([self, n] {
      if (auto keeper = self.lock()) {
        keeper->ReconnectMaybe();
      } else {
        OZN_RPC_LOG(OZN_DEBUG).put("%s was destroyed before ReconnectMaybe_ had a chance to run", n.c_str());
      }
    });
    if (cb) {
      OZN_RPC_LOG(OZN_DEBUG).put("%s posting close into user dispatcher", n.c_str());
      user.Post([cb, ep, reason] { cb(ep, reason); });
    }
  }

  // Lets go of the closed connection in either case; without reconnecting, the keeper rests in
  // Idle until the next Connect(). Otherwise the first delay comes from the reconnect policy, and
  // if that attempt fails, ConnectHandler takes later delays from the retry policy, which Reset
  // has just reset. A delay of 500 gives WaitingToRetry, a 500 ms timer, then Connecting; a delay
  // of -1 gives Failed and the failure callback.
  void ReconnectMaybe() {
    std::lock_guard<std::mutex> lock(mutex);
    const bool again = reconnect_policy.reconnects();
    OZN_RPC_LOG(OZN_INFO).put("%s resetting connection, will %sreconnect", name.c_str(), again ? "" : "NOT ");
    Reset();
    if (!again) return;
    state = WaitingToRetry;
    const int64_t delay = reconnect_policy.NextRetryPolicyDelay();
    if (delay < 0) {
      state = Failed;
      OZN_RPC_LOG(OZN_INFO).put("%s maximum number of reconnection attempts reached, not retrying", name.c_str());
      PostFailure();
      return;
    }
    OZN_RPC_LOG(OZN_INFO).put("%s scheduling reconnection attempt in %li ms", name.c_str(), static_cast<long>(delay));
    ScheduleTimer(delay);
  }

  // Under the mutex.
  void Reset() {
    state = Idle;
    retry_policy.Reset();
    retry_timer.reset();
    if (!connection) return;
    OZN_RPC_LOG(OZN_INFO).put("%s closing and releasing connection cid:%u", name.c_str(), connection->id);
    // Emptying the field and clearing the handler before Close keep this close from returning
    // through OnClose as a reconnect. Unretain comes last, so the keeper's hold lasts until Close
    // has been called.
    boost::shared_ptr<RpcConnection> held;
    held.swap(connection);
    held->RegisterOnClose(Connection::close_handler());
    held->Close(CloseReason::CLOSED_BY_USER);
    held->Unretain();
  }

  // Under the mutex. The transport hands out one connection per endpoint, so
  // a close handler already set is another keeper's: clearing it and closing
  // the connection, as Reset does, would leave that keeper "connected" to a
  // closed connection that never tells it so. The connection goes back as it is.
  void ReleaseShared() {
    state = Idle;
    retry_policy.Reset();
    retry_timer.reset();
    if (!connection) return;
    OZN_RPC_LOG(OZN_INFO).put("%s releasing connection cid:%u", name.c_str(), connection->id);
    boost::shared_ptr<RpcConnection> held;
    held.swap(connection);
    held->Unretain();
  }

  // Under the mutex: the info is taken now, the callback runs later.
  void PostConnect() {
    if (!connect_cb) return;
    OZN_RPC_LOG(OZN_DEBUG).put("%s posting connect handler onto user dispatcher", name.c_str());
    const ConnectionInfo info = connection->GetInfo();
    const connect_callback cb = connect_cb;
    internals.dispatcher.Post([cb, info] { cb(info); });
  }

  // The callback is copied into the task, so it can run even if the keeper is destroyed first.
  void PostFailure() {
    if (!failure_cb) return;
    OZN_RPC_LOG(OZN_DEBUG).put("%s posting failure handler onto user dispatcher", name.c_str());
    const failure_callback cb = failure_cb;
    internals.dispatcher.Post([cb] { cb(MaxAttemptsReached); });
  }

  const RpcInternals internals;
  const net::Endpoint endpoint;
  const net::ConnectionOptions net_options;
  const RpcConnectionOptions rpc_options;
  // Unlike the fields above, the two policies are not const: they are reset or asked for the next
  // delay as attempts go by, under the mutex.
  RetryPolicy retry_policy;
  ReconnectPolicy reconnect_policy;
  const connect_callback connect_cb;
  const close_callback close_cb;
  const failure_callback failure_cb;

  // Guards the two policies, state, connection and retry_timer; the const members are read without
  // it.
  std::mutex mutex;
  State state = Idle;
  // Held from a successful attempt until Reset, ReleaseShared or the destructor. A non-null value
  // does not prove that the connection is open: a close is noticed only if a handler was
  // registered, and then only once ReconnectMaybe has run.
  boost::shared_ptr<RpcConnection> connection;
  boost::shared_ptr<Timer> retry_timer;
};

// Copies of a ConnectionKeeper share one impl, so destroying one copy does not close the
// connection while another remains.
ConnectionKeeper::ConnectionKeeper(const net::Endpoint& endpoint, const RetryPolicy& retry_policy,
                                   const ReconnectPolicy& reconnect_policy, const net::ConnectionOptions& net_options,
                                   const RpcConnectionOptions& rpc_options, const connect_callback& connect_cb,
                                   const close_callback& close_cb, const failure_callback& failure_cb,
                                   const RpcInternals& internals)
    : impl_(new impl(endpoint, retry_policy, reconnect_policy, net_options, rpc_options, connect_cb, close_cb,
                     failure_cb, internals)) {}

void ConnectionKeeper::Connect() { impl_->Connect(); }

std::string ConnectionKeeper::ToString() const { return impl_->name; }

ConnectionKeeper::State ConnectionKeeper::state() const { return impl_->CurrentState(); }

// Reconnecting is opt-in: until setReconnectPolicy is called, the builder hands out keepers with
// NoReconnect.
ConnectionKeeperBuilder::ConnectionKeeperBuilder(const ConnectionKeeper::RpcInternals& internals,
                                                 const net::Endpoint& endpoint)
    : internals_(internals),
      endpoint_(endpoint),
      reconnect_policy_(ReconnectPolicy::NoReconnect, RetryPolicy()) {}

// Like the other setters, replaces the earlier value and returns the builder for chaining. Keepers
// already built have their own copy and do not change.
ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRetryPolicy(const RetryPolicy& policy) {
  retry_policy_ = policy;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setReconnectPolicy(const ReconnectPolicy& policy) {
  reconnect_policy_ = policy;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setNetConnectionOptions(const net::ConnectionOptions& options) {
  net_options_ = options;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setRpcConnectionOptions(const RpcConnectionOptions& options) {
  rpc_options_ = options;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setConnectCallback(const ConnectionKeeper::connect_callback& cb) {
  connect_cb_ = cb;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setCloseCallback(const ConnectionKeeper::close_callback& cb) {
  close_cb_ = cb;
  return *this;
}

ConnectionKeeperBuilder& ConnectionKeeperBuilder::setFailureCallback(const ConnectionKeeper::failure_callback& cb) {
  failure_cb_ = cb;
  return *this;
}

// Leaves the builder unchanged, so it can be called again; each call makes a separate keeper with
// its own id and state.
ConnectionKeeper ConnectionKeeperBuilder::build() const {
  return ConnectionKeeper(endpoint_, retry_policy_, reconnect_policy_, net_options_, rpc_options_, connect_cb_,
                          close_cb_, failure_cb_, internals_);
}

}  // namespace ozn::rpc
