#include "rpc/core/transport.h"

#include "rpc/core/library_log_level.h"
#include "rpc/net/connection.h"
#include "rpc/net/stream_connection.h"

namespace ozn::rpc {

typedef boost::system::error_code error_code;

RpcTransport::RpcTransport(unsigned int id, const boost::shared_ptr<ChannelFactory>& factory,
                           const boost::shared_ptr<RpcServiceRegistry>& registry, Dispatcher& dispatcher,
                           AsioDispatcher& asio_dispatcher, TimerFactory& timers, net::Transport& net,
                           bool flow_control_disabled, const boost::shared_ptr<RpcMetrics>& metrics)
    : name_("RpcTransport[" + std::to_string(id) + "]"),
      factory_(factory),
      registry_(registry),
      dispatcher_(dispatcher),
      asio_dispatcher_(asio_dispatcher),
      timers_(timers),
      net_(net),
      flow_control_disabled_(flow_control_disabled),
      metrics_(metrics) {}

RpcTransport::~RpcTransport() = default;

void RpcTransport::AddLocalEndpointId(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_ids_.insert(id);
}

bool RpcTransport::HasLocalEndpoint(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_ids_.count(id) != 0;
}

void RpcTransport::GetConnection(const net::Endpoint& endpoint, const connection_handler& handler,
                                 const net::ConnectionOptions& net_options, const RpcConnectionOptions& options) {
  std::set<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) {
      dispatcher_.Post([handler] { handler(error::make_error_code(error::shut_down), nullptr); });
      return;
    }
    for (const auto& [cid, c] : connections_) {
      if (c->type() == RpcConnection::ConnectionType::CLIENT && c->endpoint() == endpoint.to_string() &&
          c->state() == RpcConnection::CONNECTION_STATE_CONNECTED) {
        boost::shared_ptr<RpcConnection> found = c;
        dispatcher_.Post([handler, found] { handler(error_code(), found); });
        return;
      }
    }
    ids = local_ids_;
  }
  net::ConnectionOptions connect_options = net_options;
  // The net layer reads "no timeout" as "no limit"; RPC clients never wait
  // for a connect forever.
  if (!connect_options.timeout || connect_options.timeout->count() <= 0) {
    connect_options.timeout = net::kDefaultConnectTimeout;
  }
  ozn::result<boost::shared_ptr<net::Connection>> created = net_.NewConnection(endpoint, connect_options);
  if (!created.has_value()) {
    const error_code ec = created.error_code() ? created.error_code() : error::make_error_code(error::unknown);
    dispatcher_.Post([handler, ec] { handler(ec, nullptr); });
    return;
  }
  boost::shared_ptr<RpcConnection> connection(new RpcConnection(
      NextId(), factory_, shared_from_this(), created.get_impl(), endpoint, RpcConnection::ConnectionType::CLIENT,
      options, dispatcher_, asio_dispatcher_, timers_, flow_control_disabled_, MetricsFor(endpoint)));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connection->id] = connection;
  }
  boost::weak_ptr<RpcConnection> weak = connection;
  connection->InternalAsyncConnect(
      [weak, handler, ids](const error_code& ec) {
        boost::shared_ptr<RpcConnection> c = weak.lock();
        if (ec || !c) {
          if (c) c->Close(CloseReason::NETWORK_ERROR);
          handler(ec ? ec : error::make_error_code(error::unknown), nullptr);
          return;
        }
        c->SecretStart(ids);
      },
      [weak, handler](const error_code& ec) { handler(ec, ec ? nullptr : weak.lock()); });
}

void RpcTransport::Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                          const RpcConnectionOptions& options) {
  ListenWith(endpoint, net_options, options, connection_handler());
}

void RpcTransport::Listen(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                          const connection_handler& accepted) {
  ListenWith(endpoint, net_options, RpcConnectionOptions(), accepted);
}

void RpcTransport::CloseConnection(uint32_t id) {
  OZN_RPC_LOG(OZN_DEBUG).put("%s Closing connection id:%u", name_.c_str(), id);
  boost::shared_ptr<RpcConnection> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end()) found = it->second;
  }
  if (!found) {
    OZN_RPC_LOG(OZN_DEBUG).put("%s Couldn't close connection id:%u - not registered", name_.c_str(), id);
    return;
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Closing connection %s", name_.c_str(), found->ToString().c_str());
  found->Close(CloseReason::CLOSED_BY_USER);
}

void RpcTransport::ListenWith(const net::Endpoint& endpoint, const net::ConnectionOptions& net_options,
                              const RpcConnectionOptions& options, const connection_handler& accepted) {
  boost::weak_ptr<RpcTransport> weak = shared_from_this();
  net_.Listen(endpoint, net_options,
              [weak, options, accepted](const error_code& status, const net::Endpoint& ep,
                              const boost::shared_ptr<net::Connection>& stream) {
                boost::shared_ptr<RpcTransport> self = weak.lock();
                if (status || !stream || !self) return net::accept_action::DROP;
                std::set<std::string> ids;
                {
                  std::lock_guard<std::mutex> lock(self->mutex_);
                  if (self->shut_down_) return net::accept_action::DROP;
                  ids = self->local_ids_;
                }
                boost::shared_ptr<RpcConnection> connection(new RpcConnection(
                    self->NextId(), self->factory_, self, stream, ep, RpcConnection::ConnectionType::SERVER, options,
                    self->dispatcher_, self->asio_dispatcher_, self->timers_, self->flow_control_disabled_,
                    self->MetricsFor(ep)));
                if (accepted) accepted(error_code(), connection);
                {
                  std::lock_guard<std::mutex> lock(self->mutex_);
                  self->connections_[connection->id] = connection;
                }
                connection->Accept([](const error_code&) {});
                connection->SecretStart(ids);
                return net::accept_action::ACCEPT;
              });
  std::lock_guard<std::mutex> lock(mutex_);
  listening_.insert(endpoint);
}

void RpcTransport::StopListening(const net::Endpoint& endpoint) {
  net_.StopListening(endpoint);
  std::lock_guard<std::mutex> lock(mutex_);
  listening_.erase(endpoint);
}

void RpcTransport::UnregisterConnection(const boost::shared_ptr<RpcConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(connection->id);
  if (it != connections_.end() && it->second == connection) connections_.erase(it);
}

void RpcTransport::OnConnectionSettings(const boost::shared_ptr<RpcConnection>&) {}

std::vector<boost::shared_ptr<RpcConnection>> RpcTransport::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<boost::shared_ptr<RpcConnection>> out;
  for (const auto& entry : connections_) out.push_back(entry.second);
  return out;
}

void RpcTransport::EnumerateConnections(const boost::function<void(const ConnectionInfo&)>& fn) const {
  if (!fn) return;
  for (const auto& c : Snapshot()) fn(c->GetInfo());
}

size_t RpcTransport::EnumerateStreams(const boost::function<void(const StreamInfo&)>& fn) const {
  if (!fn) return 0;
  size_t n = 0;
  for (const auto& c : Snapshot()) {
    for (const auto& channel : c->Channels()) {
      fn(channel->GetInfo());
      ++n;
    }
  }
  return n;
}

void RpcTransport::Shutdown() {
  std::set<net::Endpoint> listening;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) {
      OZN_RPC_LOG(OZN_INFO).put("%s Not shutting down transport that is already shutdown", name_.c_str());
      return;
    }
    shut_down_ = true;
    listening.swap(listening_);
  }
  OZN_RPC_LOG(OZN_DEBUG).put("%s Posting shutdown request", name_.c_str());
  for (const auto& ep : listening) net_.StopListening(ep);
  for (const auto& c : Snapshot()) c->Close(CloseReason::SHUTDOWN);
}

}  // namespace ozn::rpc
